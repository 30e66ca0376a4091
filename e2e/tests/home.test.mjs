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

test('every page fits 1024 px without sideways scrolling, in both colour schemes', async () => {
  const pages = {
    'cas': '/cas', 'ca-new': '/cas/new', 'ca-edit': '/cas/edit/ICA-CORP', 'ca-test-form': '/cas/test/ICA-CORP',
    'ca-submit': '/cas/submit/ICA-CORP', 'keygen-form': '/keygen', 'csr-form': '/csr', 'convert-form': '/convert',
    'exports-empty': '/exports', 'inspect-form': '/inspect', 'monitor-empty': '/monitor', 'settings-form': '/settings',
  };
  const page = await env.browser.newPage({ viewport: { width: 1024, height: 800 } });
  for (const [name, path] of Object.entries(pages)) {
    const res = await page.goto(env.app.url + path);
    assert.equal(res.status(), 200, path);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `${path} in ${scheme} is ${overflow}px wider than the window`);
    }
    await shoot(page, name);
  }
  await page.close();
});
