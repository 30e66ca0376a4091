import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { withAppAndBrowser, shoot } from '../lib/app.mjs';
import { makePki } from '../lib/pki.mjs';

const env = withAppAndBrowser();
let pki;
before(async () => {
  pki = makePki();
});

test('operator inspects a bundle against its anchor and starts a renewal CSR', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(env.app.url + '/inspect');
  await page.locator('input[name=cert_file]').setInputFiles(pki.file('bundle.pem'));
  await page.locator('input[name=trust_anchor]').setInputFiles(pki.file('root.pem'));
  await page.getByRole('button', { name: 'Inspect', exact: true }).click();
  await page.locator('#source-name').waitFor();
  assert.equal((await page.locator('#source-name').textContent()).trim(), 'bundle.pem');
  assert.match(await page.locator('.banner.ok').textContent(), /Chain verified/);
  const text = await page.locator('main').textContent();
  assert.match(text, /portal\.corp\.example/);
  assert.match(text, /E2E Issuing CA/);
  await shoot(page, 'inspect');

  await page.locator('#renew-link').click();
  await page.waitForURL(/\/csr\?/);
  const form = page.locator('form');
  assert.equal(await page.locator('input[name=cn]').inputValue(), 'portal.corp.example');
  assert.equal(await page.locator('input[name=o]').inputValue(), 'Wexmoor');
  const sans = await page.locator('[name=sans]').inputValue();
  assert.match(sans, /DNS:portal\.corp\.example/);
  assert.match(sans, /IP:127\.0\.0\.1/);
  assert.doesNotMatch(sans, /URI:/);  // a renewal carries the names a CSR can ask for again
  assert.equal(await page.locator('input[name=ou]').inputValue(), 'Portal');  // the last of two OUs
  assert.ok(await form.count() >= 1);
  await page.close();
});
