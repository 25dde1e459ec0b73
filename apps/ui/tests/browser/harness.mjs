// What the browser tests share: the built page served from 127.0.0.1, Debian's Chromium, a
// page with the shell double installed before it loads, store access, and screenshots
// compared with the references kept beside the tests.
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

import { answersFrom } from '../../test/answers.js';
import { comparePictures, decodePng, encodePng } from './png.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..', '..');
const dist = process.env.OMBRAFELL_UI_DIST ?? join(ui, 'dist');
const output = process.env.OMBRAFELL_TEST_OUTPUT ?? join(ui, 'test-output');
const references = join(here, 'references');
const updateReferences = process.env.OMBRAFELL_UPDATE_REFERENCES === '1';
export const START_TIME = Date.UTC(2026, 11, 15, 9, 0, 0);

const doubleSource = readFileSync(join(ui, 'test', 'shell-double.js'), 'utf8');
const fixture = (name) => JSON.parse(readFileSync(join(ui, 'test', 'fixtures', `${name}.json`), 'utf8'));
export const fixtures = {
  appInfo: fixture('app-info'),
  settings: fixture('settings'),
  hostStatus: fixture('host-status'),
  localAddresses: fixture('local-addresses'),
  guests: fixture('guests'),
  updateStatus: fixture('update-status'),
  routerPorts: fixture('router-ports'),
  licences: fixture('licences'),
};

// The page starts without an available update unless a test says otherwise.
export function defaultAnswers() {
  return { ...answersFrom(fixtures), update_check: { ...fixtures.updateStatus, available: null } };
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
let shared = null;

async function start() {
  const server = createServer((request, response) => {
    const path = normalize(new URL(request.url, 'http://127.0.0.1').pathname);
    try {
      const body = readFileSync(join(dist, path === '/' ? 'index.html' : path));
      response.writeHead(200, { 'Content-Type': types[extname(path)] ?? 'text/html' });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return { server, browser, origin: `http://127.0.0.1:${server.address().port}` };
}

after(async () => {
  if (!shared) return;
  const { server, browser } = await shared;
  await browser.close();
  server.close();
});

// The page the tests share: a new renderer costs seconds on a busy machine, so each test
// loads the page anew in the same tab instead. The double's answers for a load travel in
// the address's fragment, which the page itself never reads.
async function sharedPage() {
  const { browser } = await (shared ??= start());
  if (shared.page) return shared.page;
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(error.message));
  page.on('dialog', (dialog) => {
    page.problems.push(`a dialog opened: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  await page.clock.install({ time: START_TIME });
  await page.addInitScript({ content: doubleSource });
  await page.addInitScript(() => {
    const defaults = JSON.parse(decodeURIComponent(location.hash.slice(1)) || '{}');
    window.__double = globalThis.OmbrafellShellDouble.create({ defaults });
    window.__OMBRAFELL__ = window.__double.bridge;
    // Scripted gamepads: tests put pads into `__pads`; none are connected by default. Pads
    // put into `__tap` are read once, in place of `__pads`.
    window.__pads = [];
    window.__tap = null;
    navigator.getGamepads = () => {
      const pads = window.__tap ?? window.__pads;
      window.__tap = null;
      return pads;
    };
    window.__store = (name) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(name);
  });
  shared.page = page;
  return page;
}

let loads = 0;

// Loads the page with the double answering `answers` over the fixtures' defaults.
export async function openPage({ path = '/index.html', width = 1280, height = 800, answers = {}, reducedMotion = 'reduce' } = {}) {
  const page = await sharedPage();
  const { origin } = await shared;
  page.problems.length = 0;
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ reducedMotion });
  const url = new URL(path, origin);
  url.searchParams.set('load', String((loads += 1)));
  url.hash = encodeURIComponent(JSON.stringify({ ...defaultAnswers(), ...answers }));
  await page.goto(url.href);
  await page.waitForFunction(() => document.querySelector('#app')?.__vue_app__, null, { polling: 50 });
  await settle(page);
  page.closeAll = async () => {};
  return page;
}

// Runs `body` on a freshly loaded page, which must end without page errors or dialogs.
export async function withPage(options, body) {
  const page = await openPage(options);
  try {
    await body(page);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.closeAll();
  }
}

// Lets the page's timers and animation frames run for a while of page time.
export async function settle(page, ms = 500) {
  await page.clock.runFor(ms);
}

// Stops the page clock a little ahead of its present time: the clock then stands still between
// the test's steps, so that only the test's own time counts. The page clock runs on in real time
// until then, so a machine slower than `ahead` between reading it and stopping it reads it again.
export async function pauseClockAhead(page, ahead) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (!/past/i.test(String(e?.message))) throw e;
    }
  }
}

// Scripts answers of the double: answer(page, 'update_check', { value: ... }, ...).
export function answer(page, name, ...answers) {
  return page.evaluate(([n, a]) => {
    window.__double.answer(n, ...a);
  }, [name, answers]);
}

export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => {
    window.__double.emit(e, p);
  }, [event, payload]);
}

export function calls(page, name) {
  return page.evaluate((n) => window.__double.argsOf(n), name);
}

// Starts a store operation without waiting for it (it may wait on a held answer).
export function act(page, store, operation, ...args) {
  return page.evaluate(([s, o, a]) => {
    window.__store(s)[o](...a);
  }, [store, operation, args]);
}

export function read(page, store, key) {
  return page.evaluate(([s, k]) => JSON.parse(JSON.stringify(window.__store(s)[k])), [store, key]);
}

// The focused element's test name, else its tag.
export function focused(page) {
  return page.evaluate(() => document.activeElement?.dataset.test ?? document.activeElement?.tagName);
}

// One scripted pad with the given buttons held (and optionally a stick), or none when nothing is.
function padsHolding(buttons, axes = [0, 0]) {
  const list = Array.from({ length: 17 }, (_, i) => ({ pressed: buttons.includes(i), touched: buttons.includes(i), value: buttons.includes(i) ? 1 : 0 }));
  return buttons.length || axes.some((v) => v) ? [{ index: 0, connected: true, mapping: 'standard', buttons: list, axes }] : [];
}

// Holds the given buttons on one scripted pad (and optionally a stick), or releases everything.
export function holdPad(page, buttons = [], axes = [0, 0]) {
  return page.evaluate((pads) => {
    window.__pads = pads;
  }, padsHolding(buttons, axes));
}

export const PAD = { a: 0, b: 1, up: 12, down: 13, left: 14, right: 15 };

// Presses and releases pad buttons one after another, e.g. pressPad(page, 'right', 'a'). Each
// button is held for one read of the pads, the shortest press there is, so that each press
// fires once: the page clock runs on between the test's steps, and a hold that outlasts the
// repeat delay on a slow machine would fire a direction again.
export async function pressPad(page, ...names) {
  for (const name of names) {
    await page.evaluate((pads) => {
      window.__tap = pads;
    }, padsHolding([PAD[name]]));
    await settle(page, 200);
    assert.equal(await page.evaluate(() => window.__tap), null, `the pad's ${name} was never read`);
  }
}

export function text(page, selector) {
  return page.locator(selector).evaluate((element) => element.textContent.replace(/\s+/g, ' ').trim());
}

// A screenshot taken again until two in a row are the same: right after the window changes
// size, the browser may still show a part of the page as it was drawn before.
async function steadyScreenshot(target, shot) {
  let png = await target.screenshot({ animations: 'disabled', ...shot });
  for (let tries = 0; tries < 5; tries += 1) {
    const again = await target.screenshot({ animations: 'disabled', ...shot });
    if (again.equals(png)) break;
    png = again;
  }
  return png;
}

// Compares a screenshot with references/NAME.png (written instead when asked to). With
// `steady`, the screenshot is one that the browser drew twice alike.
export async function expectPicture(target, name, options = {}) {
  const { tolerance, share, steady, ...shot } = options;
  const png = steady ? await steadyScreenshot(target, shot) : await target.screenshot({ animations: 'disabled', ...shot });
  const file = join(references, `${name}.png`);
  if (updateReferences || !existsSync(file)) {
    if (!updateReferences) assert.fail(`no reference picture ${file}; run with OMBRAFELL_UPDATE_REFERENCES=1 to make it`);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, png);
    return;
  }
  const result = comparePictures(decodePng(png), decodePng(readFileSync(file)), { tolerance, share });
  if (!result.matches) {
    mkdirSync(dirname(join(output, name)), { recursive: true });
    writeFileSync(join(output, `${name}.actual.png`), png);
    if (result.diff) writeFileSync(join(output, `${name}.diff.png`), encodePng(result.diff));
    assert.fail(`${name}: ${result.reason} (pictures in ${output})`);
  }
}
