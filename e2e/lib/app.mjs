// Starts the real executable in browser mode with HOME in a fresh temporary folder, and a
// headless Debian Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const exe = process.env.QUILLMARK_EXE || path.join(repo, 'build', 'test', 'quillmark');
export const screenshots = path.join(repo, 'e2e', 'screenshots');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitForServer(port, child) {
  for (let i = 0; i < 400; i++) {
    if (child.exitCode !== null) throw new Error(`quillmark exited with ${child.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/static/quillmark.css`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('quillmark did not start');
}

// startApp returns { url, home, stateDir, stop() }.
export async function startApp(extraEnv = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'qm-e2e-'));
  const port = await freePort();
  const env = { ...process.env, HOME: home, BROWSER: 'true', ...extraEnv };
  delete env.WEXMOOR_PORTABLE;
  delete env.QUILLMARK_PORTABLE;
  const child = spawn(exe, ['--serve', '--no-browser', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  await waitForServer(port, child);
  return {
    url: `http://127.0.0.1:${port}`,
    home,
    stateDir: path.join(home, '.wexmoor', 'quillmark'),
    output: () => output,
    async stop() {
      child.kill('SIGINT');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    headless: true,
  });
}

// shoot saves a screenshot of the page in both colour schemes, for a reviewer to look at.
export async function shoot(page, name) {
  mkdirSync(screenshots, { recursive: true });
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(screenshots, `${name}-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// withAppAndBrowser starts the app and a browser before the file's tests and stops both after
// them; the returned object carries `app` and `browser` once the tests run.
export function withAppAndBrowser(extraEnv = {}) {
  const env = {};
  before(async () => {
    env.app = await startApp(extraEnv);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.app?.stop();
  });
  return env;
}
