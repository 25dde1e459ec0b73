// Opens the built page in Debian's Chromium with a small double of the shell's bridge: the
// main view shows what app_info answers, and an uncaught error reaches log_ui once.
// Usage: node tests/browser/run.mjs DIST_FOLDER [SCREENSHOT.png]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const dist = process.argv[2] ?? 'dist';
const screenshot = process.argv[3];
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

const server = createServer(async (request, response) => {
  const path = normalize(new URL(request.url, 'http://127.0.0.1').pathname);
  try {
    const body = await readFile(join(dist, path === '/' ? 'index.html' : path));
    response.writeHead(200, { 'Content-Type': types[extname(path)] ?? 'text/html' });
    response.end(body);
  } catch {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(() => {
    window.__calls = [];
    window.__OMBRAFELL__ = {
      invoke: (name, args) => {
        window.__calls.push({ name, args });
        if (name === 'app_info') return Promise.resolve({ version: '0.0.2', demo: false });
        return Promise.resolve(null);
      },
      listen: () => Promise.resolve(() => {}),
      window: {},
    };
  });
  await page.goto(`${origin}/index.html`);
  const version = page.locator('[data-test=version]');
  await version.waitFor();
  assert.equal(await version.textContent(), 'Version 0.0.2');

  await page.evaluate(() => setTimeout(() => {
    throw new Error('the page broke');
  }));
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'log_ui'));
  await page.waitForTimeout(100);
  const logged = await page.evaluate(() => window.__calls.filter((c) => c.name === 'log_ui'));
  assert.equal(logged.length, 1);
  assert.equal(logged[0].args.level, 'error');
  assert.match(logged[0].args.message, /the page broke \(.*:\d+:\d+\)/);
  if (screenshot) await page.screenshot({ path: screenshot });
  console.log('browser test passed');
} finally {
  await browser.close();
  server.close();
}
