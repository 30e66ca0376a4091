import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withAppAndBrowser, shoot, freePort } from '../lib/app.mjs';

const env = withAppAndBrowser();

test('operator adds a CA, tests it against a closed port and reads the diagnosis', async () => {
  const closed = await freePort();
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(env.app.url + '/cas/new');
  await page.locator('#name').fill('ICA-TEST');
  await page.locator('#base_url').fill(`https://127.0.0.1:${closed}`);
  await page.locator('#domain').fill('TEST');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.waitForLoadState();
  assert.match(await page.content(), /ICA-TEST/);

  await page.goto(env.app.url + '/cas/test/ICA-TEST');
  await page.getByLabel('LDAPS probe and certificate templates').uncheck();
  await page.locator('#password').fill('not-stored');
  await page.getByRole('button', { name: 'Run the test' }).click();
  const result = page.locator('#https-result');
  await result.waitFor();
  const text = await result.textContent();
  assert.match(text, /connection actively refused \(no listener on this port, or firewall RST\)/);
  assert.match(text, new RegExp(`TCP connect to 127\\.0\\.0\\.1:${closed} failed`));
  assert.doesNotMatch(await page.content(), /not-stored/);
  await shoot(page, 'ca-test');
  await page.close();
});
