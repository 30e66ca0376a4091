import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { withAppAndBrowser, shoot } from '../lib/app.mjs';
import { makePki } from '../lib/pki.mjs';

const env = withAppAndBrowser();
let pki;
before(async () => {
  pki = makePki();
});

test('operator converts a PKCS#12 to PEM, finds it among the exports and deletes it', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(env.app.url + '/convert');
  await page.locator('input[name=cert_file]').setInputFiles(pki.file('leaf.p12'));
  await page.locator('input[name=passphrase_in]').fill('s3cret');
  await page.locator('select[name=output_format]').selectOption('pem');
  await page.getByRole('button', { name: 'Convert and save' }).click();
  await page.locator('#saved-name').waitFor();
  assert.equal((await page.locator('#saved-name').textContent()).trim(), 'leaf.pem');
  const saved = path.join(env.app.stateDir, 'exports', 'leaf.pem');
  const subjects = execFileSync('openssl', ['storeutl', '-noout', '-certs', saved], { encoding: 'utf8' });
  assert.match(subjects, /2 certificates|Total found: 2/);
  await shoot(page, 'convert');

  await page.goto(env.app.url + '/exports');
  const row = page.locator('table.exports tbody tr', { hasText: 'leaf.pem' });
  await row.waitFor();
  await shoot(page, 'exports');
  await row.getByRole('button', { name: 'Delete' }).click();
  await page.waitForLoadState();
  assert.equal(await page.locator('table.exports tbody tr', { hasText: 'leaf.pem' }).count(), 0);
  assert.ok(!existsSync(saved));
  await page.close();
});

test('a PKCS#12 with a wrong passphrase shows the error and the passphrase hint', async () => {
  const page = await env.browser.newPage();
  await page.goto(env.app.url + '/convert');
  await page.locator('input[name=cert_file]').setInputFiles(pki.file('leaf.p12'));
  await page.locator('input[name=passphrase_in]').fill('wrong');
  await page.getByRole('button', { name: 'Convert and save' }).click();
  await page.locator('.banner.error').waitFor();
  assert.match(await page.locator('.banner.error').textContent(), /^\s*Conversion failed: /);
  assert.ok(await page.locator('#pkcs12-hint').isVisible());
  await page.close();
});
