import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withAppAndBrowser, shoot } from '../lib/app.mjs';
import { makePki, tlsServer } from '../lib/pki.mjs';

const env = withAppAndBrowser();
let server;
before(async () => {
  server = await tlsServer(makePki());
});
after(() => {
  server?.close();
});

test('operator watches a TLS endpoint, sees its bucket, snoozes and deletes it', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(env.app.url + '/monitor');
  await page.locator('input[name=host]').fill('127.0.0.1');
  await page.locator('input[name=port]').fill(String(server.port));
  await page.locator('input[name=label]').fill('Intranet portal');
  await page.getByRole('button', { name: 'Add and scan' }).click();

  const row = page.locator('table.monitor tbody tr', { hasText: 'Intranet portal' });
  await row.waitFor();
  // The leaf expires in 20 days: the 30-day bucket.
  assert.equal((await row.locator('td').nth(1).locator('.badge').textContent()).trim(), '30d');
  assert.match(await row.textContent(), /portal\.corp\.example/);
  assert.match(await row.textContent(), /E2E Issuing CA/);
  await shoot(page, 'monitor');

  await row.getByRole('button', { name: 'Snooze' }).click();
  assert.match(await page.locator('table.monitor tbody tr', { hasText: 'Intranet portal' }).textContent(), /snooze/i);

  await page.locator('table.monitor tbody tr', { hasText: 'Intranet portal' }).getByRole('button', { name: 'Delete' }).click();
  await page.waitForLoadState();
  assert.equal(await page.locator('table.monitor tbody tr', { hasText: 'Intranet portal' }).count(), 0);
  await page.close();
});
