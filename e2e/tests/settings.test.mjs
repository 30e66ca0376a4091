import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { withAppAndBrowser, shoot } from '../lib/app.mjs';

const env = withAppAndBrowser();

test('operator clears all data and gets the default CAs back', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1280, height: 900 } });
  // Something to lose: a CA of our own.
  await page.goto(env.app.url + '/cas/new');
  await page.locator('#name').fill('Lab CA to forget');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.goto(env.app.url + '/');
  assert.match(await page.locator('table.grid').textContent(), /Lab CA to forget/);

  await page.goto(env.app.url + '/settings');
  assert.equal((await page.locator('#data-dir').textContent()).trim(), env.app.stateDir);
  assert.equal((await page.locator('#cas-count').textContent()).trim(), '4');
  await shoot(page, 'settings');
  await page.locator('#confirm').fill('DELETE');
  await page.getByRole('button', { name: 'Delete all data' }).click();
  await page.waitForLoadState();

  await page.goto(env.app.url + '/');
  const names = (await page.locator('table.grid tbody td.name').allTextContents()).map((n) => n.trim());
  assert.deepEqual(names, ['Wexmoor Offline Root CA', 'ICA-CORP', 'ICA-LAB']);
  assert.ok(existsSync(path.join(env.app.stateDir, 'cas.json')));
  assert.ok(!readdirSync(env.app.stateDir).includes('exports'));
  await page.close();
});
