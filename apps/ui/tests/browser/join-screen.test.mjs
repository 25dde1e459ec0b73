// The join screen in Chromium with the shell double: every phase, driven with the keyboard
// and with a scripted gamepad.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { act, answer, calls, emit, expectPicture, fixtures, focused, pressPad, read, settle, text, withPage } from './harness.mjs';

const FIVE = ['192.168.1.20', '10.0.0.5', '100.64.0.9', '203.0.113.7', '192.168.1.31'];
const HOSTILE = '<img src=x onerror=alert(1)>';
const withRecent = (recentHosts) => ({ settings_get: { ...fixtures.settings, recentHosts } });

async function openJoin(page) {
  await page.click('[data-test=rail-join]');
  await settle(page);
}

// Opens the join screen and connects to its first recent host.
async function joinFirstChip(page) {
  await openJoin(page);
  await page.click('[data-test=join-chip]');
  await settle(page);
}

const typePin = async (page, digits) => {
  for (const key of digits) await page.click(`[data-test=join-pin] .key[aria-label="${key}"]`);
};
const title = (page) => text(page, '.page-header h1');
const step = (page) => text(page, '.steps [aria-current=step] .step-name');
const shell = (page) => page.evaluate(() => window.__double.names().filter((n) => n.startsWith('join_')));
const pinShown = (page) => page.locator('[data-test=pin-boxes] .box').allTextContents();
const pairButton = (page) => page.locator('[data-test=join-pin] .submit');

describe('join screen: phases', () => {
  test('each phase with its title, step, card and default focus', () =>
    withPage({ answers: withRecent(FIVE.slice(0, 2)) }, async (page) => {
      await openJoin(page);
      assert.deepEqual([await title(page), await step(page)], ['Choose a host', 'Host']);
      assert.equal(await text(page, ':focus'), FIVE[0]);
      assert.equal(await text(page, '[data-test=join-quality] span'), 'Quality: Optimize automatically, favoring frame rate');
      assert.deepEqual(await page.locator('[data-test=join-address-field]').evaluate((field) =>
        ['inputmode', 'autocomplete', 'spellcheck', 'placeholder', 'aria-label'].map((name) => field.getAttribute(name))),
      ['decimal', 'off', 'false', '192.168.1.20', 'Host address']);
      await expectPicture(page, 'join-address');

      await answer(page, 'join_check', { hold: true });
      await page.fill('[data-test=join-address-field]', '10.0.0.77');
      await page.press('[data-test=join-address-field]', 'Enter');
      await settle(page);
      assert.deepEqual([await title(page), await step(page)], ['Connecting…', 'Host']);
      assert.equal(await text(page, '[data-test=join-checking] .busy-title'), 'Connecting to 10.0.0.77…');
      await expectPicture(page, 'join-checking');

      await page.evaluate(() => window.__double.release('join_check', false));
      await settle(page);
      assert.deepEqual([await title(page), await step(page)], ['Pair with the host', 'PIN']);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '1');
      assert.equal(await page.locator('[data-test=join-pin] input').count(), 0);
      await typePin(page, '42');
      assert.deepEqual(await pinShown(page), ['4', '2', '', '', '', '']);
      await expectPicture(page, 'join-pin');

      await answer(page, 'join_pair', { hold: true });
      await typePin(page, '1337');
      await pairButton(page).click();
      await settle(page);
      assert.deepEqual([await title(page), await step(page)], ['Pairing…', 'PIN']);
      assert.equal(await focused(page), 'join-cancel');
      await expectPicture(page, 'join-pairing');

      await page.evaluate(() => window.__double.release('join_pair'));
      await settle(page);
      assert.deepEqual([await title(page), await step(page)], ['Playing', 'Play']);
      assert.equal(await text(page, '[data-test=join-streaming] .busy-title'), 'Playing on 10.0.0.77');
      assert.equal(await focused(page), 'join-stop');
      await expectPicture(page, 'join-streaming');
      assert.deepEqual(await calls(page, 'join_pair'), [{ address: '10.0.0.77', pin: '421337' }]);

      await page.click('[data-test=join-stop]');
      await emit(page, 'join-stream-ended', { reason: 'cancelled', error: null });
      await settle(page);
      assert.deepEqual([await title(page), await step(page)], ['Stream ended', 'Play']);
      assert.equal(await text(page, '[data-test=join-ended-lead]'), 'The stream ended.');
      assert.equal(await focused(page), 'join-again');
      assert.equal(await page.locator('[data-test=toast]').count(), 0);
      await expectPicture(page, 'join-ended');
      assert.deepEqual(await shell(page), ['join_check', 'join_pair', 'join_stream', 'join_cancel']);

      await page.click('[data-test=join-home]');
      await settle(page);
      assert.equal(await read(page, 'app', 'screen'), 'start');
    }));

  test('a failed stream: its lead, and its message in the toast', () =>
    withPage({ answers: { join_check: true } }, async (page) => {
      await joinFirstChip(page);
      const error = { code: 'failed', message: 'ombrafell-stream: no Vulkan device can show video' };
      await emit(page, 'join-stream-ended', { reason: 'failed', error });
      await settle(page);
      assert.equal(await text(page, '[data-test=join-ended-lead]'), 'The stream stopped with an error.');
      assert.equal(await text(page, '[data-test=toast-message]'), error.message);
      await expectPicture(page, 'join-failed');
    }));

  test('"Play again" checks the pairing again before streaming; "Another host" goes back to the address', () =>
    withPage({ answers: { join_check: true } }, async (page) => {
      await joinFirstChip(page);
      await emit(page, 'join-stream-ended', { reason: 'closed', error: null });
      await settle(page);
      await page.evaluate(() => window.__double.clear());
      await page.keyboard.press('Enter');
      await settle(page);
      assert.deepEqual(await shell(page), ['join_check', 'join_stream']);
      assert.deepEqual(await calls(page, 'join_check'), [{ address: '192.168.1.20' }]);
      assert.equal(await read(page, 'join', 'phase'), 'streaming');
      await emit(page, 'join-stream-ended', { reason: 'closed', error: null });
      await settle(page);
      await page.click('[data-test=join-another]');
      await settle(page);
      assert.equal(await read(page, 'join', 'phase'), 'address');
    }));

  test('Cancel while pairing returns to the PIN step with no error shown', () =>
    withPage({ answers: { join_check: false } }, async (page) => {
      await joinFirstChip(page);
      await answer(page, 'join_pair', { hold: true });
      await typePin(page, '123456');
      await pairButton(page).click();
      await settle(page);
      await page.click('[data-test=join-cancel]');
      assert.equal((await calls(page, 'join_cancel')).length, 1);
      await page.evaluate(() => window.__double.fail('join_pair', { code: 'cancelled', message: 'cancelled: pairing' }));
      await settle(page);
      assert.equal(await read(page, 'join', 'phase'), 'pin');
      assert.equal(await title(page), 'Pair with the host');
      assert.equal(await page.locator('[data-test=toast]').count(), 0);
      assert.equal(await read(page, 'join', 'error'), null);
    }));

  test('a refused PIN keeps the PIN step and shows why; Back returns to the address', () =>
    withPage({ answers: { join_check: false } }, async (page) => {
      await answer(page, 'join_pair', { error: { code: 'pairing-failed', message: 'the host refused the PIN' } });
      await joinFirstChip(page);
      await typePin(page, '123456');
      await pairButton(page).click();
      await settle(page);
      assert.equal(await read(page, 'join', 'phase'), 'pin');
      assert.equal(await text(page, '[data-test=toast-message]'), 'the host refused the PIN');
      await page.click('[data-test=join-back]');
      await settle(page);
      assert.equal(await read(page, 'join', 'phase'), 'address');
    }));
});

describe('join screen: entering', () => {
  test('five recent hosts give five chips; the quality line follows the settings', () =>
    withPage({ answers: withRecent(FIVE) }, async (page) => {
      await openJoin(page);
      assert.deepEqual(await page.locator('[data-test=join-chip]').allTextContents(), FIVE);
      const line = () => text(page, '[data-test=join-quality] span');
      const lines = [];
      for (const stream of [{ favor: 'quality' }, { optimizeAutomatically: false }]) {
        await act(page, 'app', 'saveSettings', { ...fixtures.settings, stream: { ...fixtures.settings.stream, ...stream } });
        await settle(page);
        lines.push(await line());
      }
      assert.deepEqual(lines, ['Quality: Optimize automatically, favoring picture quality', 'Quality: manual settings']);
      await page.click('[data-test=join-change]');
      await settle(page);
      assert.equal(await read(page, 'app', 'screen'), 'settings');
    }));

  test('the PIN keypad refuses a seventh digit; "Pair" is disabled while no digit is entered', () =>
    withPage({ answers: { join_check: false } }, async (page) => {
      await joinFirstChip(page);
      assert.equal(await pairButton(page).isDisabled(), true);
      assert.equal(await page.locator('[data-test=join-pin] .key[aria-label=Dot]').count(), 0);
      await page.click('[data-test=join-pin] .key[aria-label="5"]');
      assert.equal(await pairButton(page).isEnabled(), true);
      await page.click('[data-test=join-pin] .key[aria-label=Delete]');
      assert.equal(await pairButton(page).isDisabled(), true);
      await typePin(page, '9876543');
      assert.deepEqual(await pinShown(page), ['9', '8', '7', '6', '5', '4']);
      assert.equal(await read(page, 'join', 'pin'), '987654');
      assert.equal(await page.locator('[data-test=pin-boxes] .next').count(), 0);
    }));

  test('the address keypad types with its dot, up to 64 characters, and connects', () =>
    withPage({ answers: { ...withRecent([]), join_check: false } }, async (page) => {
      await openJoin(page);
      assert.equal(await focused(page), 'join-address-field');
      const keypad = (key) => page.click(`[data-test=join-address] .key[aria-label="${key}"]`);
      for (const key of ['1', '2', '7', 'Dot', '0', 'Dot', '0', 'Dot', '1', '1', 'Delete']) await keypad(key);
      assert.equal(await page.inputValue('[data-test=join-address-field]'), '127.0.0.1');
      await page.fill('[data-test=join-address-field]', '1'.repeat(63));
      await keypad('2');
      await keypad('3');
      assert.equal(await read(page, 'join', 'address'), `${'1'.repeat(63)}2`);
      await page.fill('[data-test=join-address-field]', '  ');
      await page.press('[data-test=join-address-field]', 'Enter');
      assert.equal((await calls(page, 'join_check')).length, 0);
      await page.fill('[data-test=join-address-field]', '10.1.1.1');
      await page.click('[data-test=join-address] .submit');
      await settle(page);
      assert.deepEqual(await calls(page, 'join_check'), [{ address: '10.1.1.1' }]);
    }));

  test('with a gamepad: a chip, the PIN typed on the keypad, "Pair", then Stop stream', () =>
    withPage({ answers: { join_check: false } }, async (page) => {
      await openJoin(page);
      assert.equal(await text(page, ':focus'), '192.168.1.20');
      await pressPad(page, 'a');
      assert.equal(await read(page, 'join', 'phase'), 'pin');
      // Focus starts on "1"; the keys lie in rows of three.
      await pressPad(page, 'a', 'right', 'a', 'right', 'a', 'down', 'a', 'left', 'a', 'left', 'a');
      assert.equal(await read(page, 'join', 'pin'), '123654');
      await pressPad(page, 'down', 'down', 'down');
      assert.equal(await text(page, ':focus'), 'Pair');
      await pressPad(page, 'a');
      assert.deepEqual(await calls(page, 'join_pair'), [{ address: '192.168.1.20', pin: '123654' }]);
      assert.equal(await focused(page), 'join-stop');
      await pressPad(page, 'a');
      assert.equal((await calls(page, 'join_cancel')).length, 1);
      // B on the PIN step goes back to the address step.
      await emit(page, 'join-stream-ended', { reason: 'cancelled', error: null });
      await settle(page);
      await answer(page, 'join_check', { value: false });
      await pressPad(page, 'a');
      assert.equal(await read(page, 'join', 'phase'), 'pin');
      await pressPad(page, 'b');
      assert.equal(await read(page, 'join', 'phase'), 'address');
    }));

  test('a host address made of markup shows as text', () =>
    withPage({ answers: withRecent([HOSTILE]) }, async (page) => {
      await answer(page, 'join_check', { hold: true });
      await openJoin(page);
      assert.deepEqual(await page.locator('[data-test=join-chip]').allTextContents(), [HOSTILE]);
      await page.click('[data-test=join-chip]');
      await settle(page);
      assert.equal(await text(page, '[data-test=join-checking] .busy-title'), `Connecting to ${HOSTILE}…`);
      await page.evaluate(() => window.__double.release('join_check', true));
      await settle(page);
      assert.equal(await text(page, '[data-test=join-streaming] .busy-title'), `Playing on ${HOSTILE}`);
      assert.equal(await page.locator('[data-test=screen-join] img').count(), 0);
    }));
});
