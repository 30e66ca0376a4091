import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withAppAndBrowser, shoot } from '../lib/app.mjs';

const env = withAppAndBrowser();

test('operator builds a smart-card CSR with a template name, saves it and inspects the file', async () => {
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(env.app.url + '/csr');
  await page.locator('#cn').fill('Alice Example');
  await page.locator('#o').fill('Wexmoor');
  await page.locator('#sans').fill('UPN:alice@corp.example\nemail:alice@corp.example, DNS:alice-pc.corp.example');
  await page.locator('input[name=ekus][value=clientAuth]').check();
  await page.locator('input[name=ekus][value=smartcardLogon]').check();
  await page.locator('#template_name').fill('SmartcardUser');
  await page.getByRole('button', { name: 'Build request' }).click();

  const csrBlock = page.locator('pre.pem[data-filename="request.csr"]');
  await csrBlock.waitFor();
  await shoot(page, 'csr');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('.pem-tools', { has: page.locator('xpath=.') }).nth(0).getByRole('button', { name: 'Save as file' }).click(),
  ]);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qm-csr-'));
  const saved = path.join(dir, download.suggestedFilename());
  await download.saveAs(saved);
  const pem = readFileSync(saved, 'utf8');
  assert.match(pem, /^-----BEGIN CERTIFICATE REQUEST-----\n/);
  const text = execFileSync('openssl', ['req', '-noout', '-text', '-verify'], { input: pem, encoding: 'utf8' });
  assert.match(text, /Microsoft Smartcard Login|Microsoft Smartcard Logon|1\.3\.6\.1\.4\.1\.311\.20\.2\.2/);
  assert.match(text, /1\.3\.6\.1\.4\.1\.311\.20\.2\b|Certificate Template Name/);
  assert.match(text, /UPN:?:?alice@corp\.example|othername:/);

  await page.goto(env.app.url + '/inspect');
  await page.locator('input[name=cert_file]').setInputFiles(saved);
  await page.getByRole('button', { name: 'Inspect', exact: true }).click();
  await page.locator('#source-name').waitFor();
  const facts = await page.locator('main').textContent();
  assert.match(facts, /Alice Example/);
  assert.match(facts, /email:alice@corp\.example/);
  assert.match(facts, /DNS:alice-pc\.corp\.example/);
  assert.match(facts, /smartcardLogon|msSmartcardLogin/);
  await context.close();
});
