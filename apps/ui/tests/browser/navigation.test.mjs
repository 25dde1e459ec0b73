// Driving the main view with the keyboard and with a scripted gamepad, as a person would.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { act, answer, calls, focused, holdPad as hold, pauseClockAhead, read, settle, withPage } from './harness.mjs';

const FRAME_MS = 16;

async function openConsent(page) {
  const explanation = 'Friends reach this PC on one network port.';
  await answer(page, 'host_prepare', { error: { code: 'needs-consent', message: explanation, consent: { id: 'open-firewall', explanation } } });
  await page.click('[data-test=rail-host]');
  await settle(page);
  await act(page, 'host', 'start', false);
  await settle(page);
  assert.equal(await focused(page), 'consent-continue');
}

describe('keyboard navigation', () => {
  test('the first arrow with nothing focused focuses the default element; arrows then move by position', () =>
    withPage({}, async (page) => {
      await page.evaluate(() => document.activeElement.blur());
      assert.equal(await focused(page), 'BODY');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(page), 'start-host');
      // Left reaches the rail item nearest to the Host card's row.
      await page.keyboard.press('ArrowLeft');
      assert.equal(await focused(page), 'rail-settings');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(page), 'rail-host');
      await page.keyboard.press('ArrowDown');
      assert.equal(await focused(page), 'rail-join');
      // Enter keeps its own meaning on the focused button.
      await page.keyboard.press('Enter');
      await settle(page);
      assert.equal(await read(page, 'app', 'screen'), 'join');
    }));

  test('in a text field left and right move the caret; down leaves the field', () =>
    withPage({}, async (page) => {
      await page.evaluate(() => {
        const field = document.createElement('input');
        field.dataset.test = 'field';
        field.value = 'abcdef';
        document.querySelector('.screen-area').prepend(field);
        field.focus();
        field.setSelectionRange(3, 3);
      });
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowRight');
      assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.test, document.activeElement.selectionStart]),
        ['field', 2]);
      await page.keyboard.press('ArrowDown');
      assert.notEqual(await focused(page), 'field');
    }));

  test('with the consent dialog open focus stays on its two buttons', () =>
    withPage({}, async (page) => {
      await openConsent(page);
      const seen = [];
      for (const key of ['ArrowRight', 'ArrowRight', 'ArrowLeft', 'ArrowLeft', 'ArrowUp', 'ArrowDown']) {
        await page.keyboard.press(key);
        seen.push(await focused(page));
      }
      assert.deepEqual(seen, ['consent-cancel', 'consent-cancel', 'consent-continue', 'consent-continue',
        'consent-continue', 'consent-continue']);
    }));

  test('Escape goes back: ports dialog, consent, then the start screen', () =>
    withPage({}, async (page) => {
      await openConsent(page);
      await act(page, 'app', 'showPorts');
      await settle(page);
      const after = [];
      for (let i = 0; i < 4; i += 1) {
        await page.keyboard.press('Escape');
        await settle(page);
        after.push([await read(page, 'app', 'ports') !== null, await read(page, 'host', 'phase'), await read(page, 'app', 'screen')]);
      }
      assert.deepEqual(after, [
        [false, 'consent', 'host'],
        [false, 'idle', 'host'],
        [false, 'idle', 'start'],
        [false, 'idle', 'start'],
      ]);
    }));

  test('Escape on the PIN step returns to the address step, then to the start screen', () =>
    withPage({ answers: { join_check: false } }, async (page) => {
      await page.click('[data-test=rail-join]');
      await act(page, 'join', 'connect', '10.0.0.5');
      await settle(page);
      assert.equal(await read(page, 'join', 'phase'), 'pin');
      await page.keyboard.press('Escape');
      await settle(page);
      assert.deepEqual([await read(page, 'join', 'phase'), await read(page, 'app', 'screen')], ['address', 'join']);
      await page.keyboard.press('Escape');
      await settle(page);
      assert.equal(await read(page, 'app', 'screen'), 'start');
    }));

  test('F11 toggles full screen through the window', () =>
    withPage({}, async (page) => {
      await page.keyboard.press('F11');
      await settle(page);
      await page.keyboard.press('F11');
      await settle(page);
      assert.deepEqual((await calls(page, 'window.setFullscreen')).map((c) => c.on), [true, false]);
    }));
});

async function walkRight(page) {
  await page.evaluate(() => {
    window.__moves = [];
    document.addEventListener('focusin', () => window.__moves.push(performance.now()));
    document.querySelector('[data-test=rail-start]').focus();
    window.__moves.length = 0;
    window.__start = performance.now();
  });
  await hold(page, [15]);
  await page.clock.runFor(700);
  await hold(page);
  const moves = await page.evaluate(() => window.__moves.map((t) => t - window.__start));
  assert.equal(moves.length, 4, `moves at ${moves}`);
  const gaps = moves.slice(1).map((t, i) => t - moves[i]);
  assert.ok(moves[0] <= 2 * FRAME_MS, `first move at ${moves[0]}`);
  assert.ok(gaps[0] >= 400 && gaps[0] <= 400 + FRAME_MS, `repeat after ${gaps[0]}`);
  for (const gap of gaps.slice(1)) assert.ok(gap >= 120 && gap <= 120 + FRAME_MS, `gaps ${gaps}`);
  assert.equal(await focused(page), 'rail-quit');
}

describe('gamepad navigation', () => {
  test('a held d-pad right repeats after 400 ms then every 120 ms', () =>
    withPage({ width: 900 }, async (page) => {
      // At 900 px the rail lies in a row, so right walks along it. The clock stands still
      // between steps so that only frames count.
      await pauseClockAhead(page, 1000);
      try {
        await walkRight(page);
      } finally {
        await page.clock.resume();
      }
    }));

  test('a stick at 0.5 moves, at 0.49 it does not; B declines the consent request', () =>
    withPage({}, async (page) => {
      await openConsent(page);
      await hold(page, [], [0.49, 0]);
      await settle(page, 100);
      assert.equal(await focused(page), 'consent-continue');
      await hold(page, [], [0.5, 0]);
      await settle(page, 100);
      assert.equal(await focused(page), 'consent-cancel');
      await hold(page);
      await settle(page, 100);
      await hold(page, [1]);
      await settle(page, 100);
      await hold(page);
      await settle(page);
      assert.equal(await read(page, 'host', 'phase'), 'idle');
      assert.equal(await read(page, 'app', 'screen'), 'host');
    }));

  // The page loses the focus for real: the browser's own focus, with another page in front.
  test('pads act only while the page has the focus; A held when it comes back presses nothing', () =>
    withPage({}, async (page) => {
      const press = async (buttons) => {
        await hold(page, buttons);
        await settle(page, 100);
        await hold(page);
        await settle(page, 100);
      };
      const state = () => page.evaluate(() => [window.__clicks, document.activeElement?.dataset.test]);
      await page.evaluate(() => {
        window.__clicks = 0;
        const rail = document.querySelector('[data-test=rail-quit]');
        rail.addEventListener('click', () => { window.__clicks += 1; });
        rail.focus();
      });
      const browserFocus = await page.context().newCDPSession(page);
      await browserFocus.send('Emulation.setFocusEmulationEnabled', { enabled: false });
      const other = await page.context().newPage();
      try {
        await other.bringToFront();
        assert.equal(await page.evaluate(() => document.hasFocus()), false);
        await press([0]);
        await press([12]);
        assert.deepEqual(await state(), [0, 'rail-quit']);
        await hold(page, [0]);
        await settle(page, 100);
        await page.bringToFront();
        assert.equal(await page.evaluate(() => document.hasFocus()), true);
        await settle(page, 100);
        assert.deepEqual(await state(), [0, 'rail-quit']);
        await hold(page);
        await settle(page, 100);
        await press([0]);
        assert.deepEqual(await state(), [1, 'rail-quit']);
      } finally {
        await other.close();
        await browserFocus.send('Emulation.setFocusEmulationEnabled', { enabled: true });
        await browserFocus.detach();
        await page.bringToFront();
      }
    }));

  test('holding A clicks the focused button once', () =>
    withPage({}, async (page) => {
      await page.evaluate(() => {
        window.__clicks = 0;
        const rail = document.querySelector('[data-test=rail-quit]');
        rail.addEventListener('click', () => { window.__clicks += 1; });
        rail.focus();
      });
      await hold(page, [0]);
      await settle(page, 1000);
      await hold(page);
      await settle(page, 100);
      assert.equal(await page.evaluate(() => window.__clicks), 1);
      assert.equal((await calls(page, 'window.close')).length, 1);
    }));
});
