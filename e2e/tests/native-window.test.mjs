// The native window: the executable in its default mode under Xvfb with GTK and WebKitGTK.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { exe, freePort, repo, screenshots } from '../lib/app.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] });
    xvfb.stdout.once('data', (d) => resolve({ xvfb, display: ':' + String(d).trim() }));
    xvfb.once('error', reject);
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

function windowGeometry(env, title) {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { env, encoding: 'utf8' });
  const line = tree.split('\n').find((l) => l.includes(`"${title}":`));
  if (!line) return null;
  const m = line.match(/\s(\d+)x(\d+)[+-]/);
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
}

test('native mode draws the home page in a titled window and exits 0 when it is closed', { timeout: 90000 }, async () => {
  const { xvfb, display } = await startXvfb();
  const home = mkdtempSync(path.join(os.tmpdir(), 'qm-window-'));
  const env = { ...process.env, DISPLAY: display, HOME: home, BROWSER: 'false' };
  delete env.WAYLAND_DISPLAY;
  const port = await freePort();
  const app = spawn(exe, ['--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  app.stdout.on('data', (d) => { output += d; });
  app.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((r) => app.once('exit', (code) => r(code)));
  try {
    let geometry = null;
    for (let i = 0; i < 300 && !geometry; i++) {
      await sleep(100);
      geometry = windowGeometry(env, 'Tandrel Quillmark');
    }
    assert.ok(geometry, `no window titled "Tandrel Quillmark" appeared; output:\n${output}`);
    assert.ok(geometry.width >= 1024 && geometry.height >= 700, `window is ${geometry.width}x${geometry.height}`);
    assert.match(output, new RegExp(`GUI window starting on http://127\\.0\\.0\\.1:${port}/`));
    assert.doesNotMatch(output, /Falling back/);

    // The page is drawn once the window shows more than one colour where the page lies.
    mkdirSync(screenshots, { recursive: true });
    const shot = path.join(screenshots, 'native-window.png');
    let spread = 0;
    for (let i = 0; i < 100 && spread < 0.05; i++) {
      await sleep(200);
      execFileSync('import', ['-window', 'root', '-crop', '1280x900+0+0', shot], { env });
      spread = Number(execFileSync('convert', [shot, '-colorspace', 'Gray', '-format', '%[fx:standard_deviation]', 'info:'], { encoding: 'utf8' }));
    }
    assert.ok(spread >= 0.05, `the window stayed blank (spread ${spread})`);

    execFileSync('/usr/bin/python3', [path.join(repo, 'e2e', 'lib', 'close_window.py'), 'Tandrel Quillmark'], { env });
    const code = await Promise.race([exited, sleep(20000).then(() => 'still running')]);
    assert.equal(code, 0, `output:\n${output}`);
  } finally {
    if (app.exitCode === null) app.kill('SIGKILL');
    xvfb.kill();
    rmSync(home, { recursive: true, force: true });
  }
});
