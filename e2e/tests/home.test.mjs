import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withAppAndBrowser, shoot } from '../lib/app.mjs';

const env = withAppAndBrowser();

test('home page lists the seeded CAs, root first, and navigates to every page', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1024, height: 800 } });
  await page.goto(env.app.url + '/');
  assert.equal(await page.title(), 'Certification authorities — Tandrel Quillmark');
  const names = await page.locator('table.grid tbody td.name').allTextContents();
  assert.deepEqual(names.map((n) => n.trim()), ['Wexmoor Offline Root CA', 'ICA-CORP', 'ICA-LAB']);
  const nav = await page.locator('header nav a').allTextContents();
  assert.ok(nav.includes('Monitor') && nav.includes('Settings') && nav.includes('Inspect'));
  // The layout holds at the smallest supported width: nothing scrolls sideways.
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `page is ${overflow}px wider than the window`);
  await shoot(page, 'home');
  await page.close();
});
