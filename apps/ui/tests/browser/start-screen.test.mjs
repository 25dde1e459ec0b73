// The start screen in Chromium with the shell double, driven with the keyboard and with a
// scripted gamepad.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { act, calls, expectPicture, fixtures, focused, pressPad, read, settle, text, withPage } from './harness.mjs';

const FIVE = ['192.168.1.20', '10.0.0.5', '100.64.0.9', '203.0.113.7', '192.168.1.31'];
const withRecent = (recentHosts) => ({ settings_get: { ...fixtures.settings, recentHosts } });

describe('start screen', () => {
  test('choices and "Join again"; Host focused first; the live lines while hosting and playing', () =>
    withPage({ answers: withRecent(FIVE.slice(0, 2)) }, async (page) => {
      assert.equal(await focused(page), 'start-host');
      assert.equal(await text(page, '[data-test=start-host-text]'),
        "Share this PC's screen; friends' controllers become players here");
      assert.equal(await text(page, '[data-test=start-join-text]'), "Play on a friend's PC with your controller");
      assert.deepEqual(await page.locator('[data-test=start-chip]').allTextContents(), FIVE.slice(0, 2));
      await expectPicture(page, 'start');

      await act(page, 'host', 'start', false);
      await settle(page);
      await page.evaluate(() => window.__double.answer('join_check', { value: true }));
      await act(page, 'join', 'connect', '10.0.0.5');
      await settle(page);
      assert.equal(await text(page, '[data-test=start-host-text]'), 'You are hosting · open to see the PIN');
      assert.equal(await text(page, '[data-test=start-join-text]'), 'Playing on 10.0.0.5');
      await page.locator('[data-test=start-host]').focus();
      await expectPicture(page, 'start-live');
    }));

  test('no recent hosts: no "Join again"; narrow windows stack the choices', () =>
    withPage({ width: 900, answers: withRecent([]) }, async (page) => {
      assert.equal(await page.locator('[data-test=join-again]').count(), 0);
      const [host, join] = await page.locator('.choice').evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().top));
      assert.ok(join > host, `join card at ${join}, host card at ${host}`);
      await expectPicture(page, 'start-900');
    }));

  test('five recent hosts: three chips; the keyboard reaches a chip, which opens the join screen and connects', () =>
    withPage({ answers: { ...withRecent(FIVE), join_check: false } }, async (page) => {
      assert.deepEqual(await page.locator('[data-test=start-chip]').allTextContents(), FIVE.slice(0, 3));
      // Down from the Host card lands on the nearest chip below it.
      await page.keyboard.press('ArrowDown');
      assert.equal(await text(page, ':focus'), FIVE[1]);
      await page.keyboard.press('ArrowRight');
      assert.equal(await text(page, ':focus'), FIVE[2]);
      await page.keyboard.press('Enter');
      await settle(page);
      assert.equal(await read(page, 'app', 'screen'), 'join');
      assert.deepEqual(await calls(page, 'join_check'), [{ address: FIVE[2] }]);
      assert.equal(await read(page, 'join', 'phase'), 'pin');
    }));

  test('while a stream plays a chip only opens the join screen, which shows the stream', () =>
    withPage({ answers: { ...withRecent(FIVE.slice(0, 2)), join_check: true } }, async (page) => {
      await act(page, 'join', 'connect', '10.0.0.5');
      await settle(page);
      await page.locator('[data-test=start-chip]').first().click();
      await settle(page);
      assert.equal(await read(page, 'app', 'screen'), 'join');
      assert.deepEqual(await calls(page, 'join_check'), [{ address: '10.0.0.5' }]);
      assert.deepEqual([await read(page, 'join', 'phase'), await read(page, 'join', 'address')], ['streaming', '10.0.0.5']);
      assert.equal(await focused(page), 'join-stop');
    }));

  test('the gamepad moves between the choices and A opens one; B comes back', () =>
    withPage({}, async (page) => {
      await pressPad(page, 'right');
      assert.equal(await focused(page), 'start-join');
      await pressPad(page, 'left');
      assert.equal(await focused(page), 'start-host');
      await pressPad(page, 'right', 'a');
      assert.equal(await read(page, 'app', 'screen'), 'join');
      await pressPad(page, 'b');
      assert.equal(await read(page, 'app', 'screen'), 'start');
      assert.equal(await focused(page), 'start-host');
      await pressPad(page, 'a');
      assert.equal(await read(page, 'app', 'screen'), 'host');
    }));

  test('a host address made of markup shows as text', () =>
    withPage({ answers: withRecent(['<img src=x onerror=alert(1)>']) }, async (page) => {
      assert.deepEqual(await page.locator('[data-test=start-chip]').allTextContents(), ['<img src=x onerror=alert(1)>']);
      assert.equal(await page.locator('[data-test=screen-start] img').count(), 0);
    }));
});
