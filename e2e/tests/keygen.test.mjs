import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { withAppAndBrowser, shoot } from '../lib/app.mjs';

const env = withAppAndBrowser();

test('operator generates an EC key with a self-signed certificate and copies its PEM', async () => {
  const context = await env.browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.app.url });
  const page = await context.newPage();
  await page.goto(env.app.url + '/keygen');
  await page.locator('#kind').selectOption('ec');
  await page.locator('#curve').selectOption('P-384');
  await page.locator('input[name=selfsigned]').check();
  await page.locator('#ss_cn').fill('lab-web.corp.example');
  await page.locator('#ss_sans').fill('DNS:lab-web.corp.example\nIP:10.0.0.7');
  await page.getByRole('button', { name: 'Generate' }).click();

  const keyBlock = page.locator('pre.pem[data-filename="private-key.pem"]');
  await keyBlock.waitFor();
  await page.locator('.pem-tools').first().getByRole('button', { name: 'Copy' }).click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, await keyBlock.textContent());
  assert.match(copied, /^-----BEGIN PRIVATE KEY-----\n/);
  const described = execFileSync('openssl', ['pkey', '-noout', '-text'], { input: copied, encoding: 'utf8' });
  assert.match(described, /NIST CURVE: P-384|secp384r1/);

  const cert = await page.locator('pre.pem[data-filename="certificate.pem"]').textContent();
  const text = execFileSync('openssl', ['x509', '-noout', '-text'], { input: cert, encoding: 'utf8' });
  assert.match(text, /Subject: CN ?= ?lab-web\.corp\.example/);
  assert.match(text, /DNS:lab-web\.corp\.example, IP Address:10\.0\.0\.7/);
  assert.match(text, /TLS Web Server Authentication, TLS Web Client Authentication/);
  await shoot(page, 'keygen');
  await context.close();
});
