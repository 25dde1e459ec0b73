// The notice popup view in Chromium: transparent, its texts from the address and from the
// "notice" event, and its entry animation replayed for each notice.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { emit, expectPicture, openPage, settle, text } from './harness.mjs';

const address = (title, body) =>
  `/index.html?view=notice&title=${encodeURIComponent(title)}&body=${encodeURIComponent(body)}`;

describe('notice view', () => {
  test('a transparent popup with the texts of its address', async () => {
    const page = await openPage({ path: address('Laptop joined', "They're playing on your PC now."), width: 400, height: 120 });
    try {
      assert.equal(await text(page, '[data-test=title]'), 'Laptop joined');
      assert.equal(await text(page, '[data-test=body]'), "They're playing on your PC now.");
      assert.deepEqual(await page.evaluate(() => {
        const style = getComputedStyle(document.body);
        return [document.documentElement.classList.contains('popup-view'), style.backgroundColor, style.overflow];
      }), [true, 'rgba(0, 0, 0, 0)', 'hidden']);
      assert.equal(await page.locator('.rail').count(), 0);
      await expectPicture(page, 'notice', { omitBackground: true });
      assert.deepEqual(page.problems, []);
    } finally {
      await page.closeAll();
    }
  });

  test('a "notice" event replaces the texts and plays the entry animation again', async () => {
    const page = await openPage({ path: address('Laptop joined', 'x'), width: 400, height: 120, reducedMotion: 'no-preference' });
    try {
      await page.evaluate(() => {
        window.__first = document.querySelector('[data-test=notice]');
        for (const animation of window.__first.getAnimations()) animation.finish();
        // Recorded as it starts: on a busy machine the short animation may be over before
        // the page is read.
        window.__started = [];
        document.addEventListener('animationstart', (event) => window.__started.push([event.target, event.animationName]));
      });
      await emit(page, 'notice', { title: 'Living room PC wants to join', body: 'Open Ombrafell to allow or refuse.' });
      await settle(page, 50);
      assert.equal(await text(page, '[data-test=title]'), 'Living room PC wants to join');
      assert.equal(await text(page, '[data-test=body]'), 'Open Ombrafell to allow or refuse.');
      assert.deepEqual(await page.evaluate(() => {
        const now = document.querySelector('[data-test=notice]');
        const started = window.__started.filter(([target]) => target === now).map(([, name]) => name);
        return [now !== window.__first, window.__first.isConnected, started.length === 1 && /^enter/.test(started[0])];
      }), [true, false, true]);
    } finally {
      await page.closeAll();
    }
  });

  test('a hostile name in a notice shows as text and runs nothing', async () => {
    const name = '<img src=x onerror=alert(1)>';
    const page = await openPage({ path: address(`${name} joined`, 'x'), width: 400, height: 120 });
    try {
      assert.equal(await text(page, '[data-test=title]'), `${name} joined`);
      await emit(page, 'notice', { title: `${name} wants to join`, body: name });
      await settle(page);
      assert.equal(await text(page, '[data-test=title]'), `${name} wants to join`);
      assert.equal(await text(page, '[data-test=body]'), name);
      await page.waitForTimeout(200);
      assert.equal(await page.locator('img').count(), 0);
      assert.deepEqual(page.problems, []);
    } finally {
      await page.closeAll();
    }
  });
});
