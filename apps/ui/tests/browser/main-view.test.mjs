// The main view in Chromium with the shell double: frame, toast, update banner, dialogs,
// and texts from outside shown as text.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { act, answer, calls, emit, expectPicture, fixtures, openPage, pressPad, read, withPage, settle, text } from './harness.mjs';
import { comparePictures, decodePng } from './png.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

describe('frame', () => {
  // As a first start shows it (no recent hosts), so that the desktop app's window test can
  // compare its window with this picture.
  test('rail, start screen, no banner, at 1280 × 800 and at 900 px wide', () =>
    withPage({ answers: { settings_get: { ...fixtures.settings, recentHosts: [] } } }, async (page) => {
      assert.deepEqual(await page.locator('.rail .item .label').allTextContents(), ['Home', 'Host', 'Join', 'Settings', 'Quit']);
      assert.equal(await page.locator('[data-test=rail-start]').getAttribute('aria-current'), 'page');
      assert.equal(await page.locator('[data-test=screen-start]').isVisible(), true);
      assert.equal(await page.locator('[data-test=update-banner]').count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), 'start-host');
      assert.deepEqual((await calls(page, 'update_check')).length, 1);
      await expectPicture(page, 'frame-1280');
      await page.setViewportSize({ width: 900, height: 800 });
      await settle(page);
      assert.equal(await page.locator('.brand-name').isVisible(), false);
      await expectPicture(page, 'frame-900');
    }));

  test('the bar across the top of a narrow window hides what scrolls under it', () =>
    withPage({ width: 800, height: 560 }, async (page) => {
      await page.click('[data-test=rail-settings]');
      await settle(page);
      const bar = await page.locator('.rail').boundingBox();
      const shot = async (top) => {
        await page.evaluate((y) => window.scrollTo(0, y), top);
        return decodePng(await page.screenshot({ clip: { x: 0, y: 0, width: bar.width, height: bar.height } }));
      };
      const unscrolled = await shot(0);
      for (const top of [60, 180, 400]) {
        const result = comparePictures(await shot(top), unscrolled, { tolerance: 0, share: 0 });
        assert.ok(result.matches, `scrolled by ${top} px: ${result.reason}`);
      }
    }));

  test('the rail follows the screen and shows the live and playing lines', () =>
    withPage({ answers: { join_check: true } }, async (page) => {
      await page.click('[data-test=rail-host]');
      await settle(page);
      assert.equal(await page.locator('[data-test=screen-host]').isVisible(), true);
      assert.equal(await page.locator('.app').getAttribute('data-screen'), 'host');
      await act(page, 'host', 'start', false);
      await settle(page);
      assert.equal(await text(page, '[data-test=rail-live]'), 'Live · 2 friends');
      await answer(page, 'host_guests', { value: fixtures.guests.slice(0, 1) });
      await act(page, 'host', 'refreshGuests');
      await settle(page);
      assert.equal(await text(page, '[data-test=rail-live]'), 'Live · 1 friend');
      await act(page, 'join', 'connect', '10.0.0.5');
      await settle(page);
      assert.equal(await text(page, '[data-test=rail-playing]'), 'Playing · 10.0.0.5');
      await page.click('[data-test=rail-quit]');
      await settle(page);
      assert.equal((await calls(page, 'window.close')).length, 1);
    }));
});

describe('toast', () => {
  test('shows the host error before the join and app errors; Dismiss clears all three', () =>
    withPage({}, async (page) => {
      await answer(page, 'router_ports', { refuse: 'ports refused' });
      await answer(page, 'join_check', { error: { code: 'unreachable', message: 'no answer from 10.0.0.5' } });
      await answer(page, 'host_prepare', { error: { code: 'failed', message: 'ombrafell-stream: the engine is missing' } });
      const shown = [];
      await act(page, 'app', 'showPorts');
      await settle(page);
      shown.push(await text(page, '[data-test=toast-message]'));
      await act(page, 'join', 'connect', '10.0.0.5');
      await settle(page);
      shown.push(await text(page, '[data-test=toast-message]'));
      await act(page, 'host', 'start', false);
      await settle(page);
      shown.push(await text(page, '[data-test=toast-message]'));
      assert.deepEqual(shown, ['ports refused', 'no answer from 10.0.0.5', 'ombrafell-stream: the engine is missing']);
      assert.equal(await text(page, '[data-test=toast] strong'), 'Something went wrong');
      await expectPicture(page.locator('[data-test=toast]'), 'toast');
      await page.click('[data-test=toast-dismiss]');
      await settle(page);
      assert.equal(await page.locator('[data-test=toast]').count(), 0);
      assert.deepEqual([await read(page, 'host', 'error'), await read(page, 'join', 'error'), await read(page, 'app', 'error')],
        [null, null, null]);
    }));
});

describe('update banner', () => {
  const available = { update_check: fixtures.updateStatus };
  const line = (page) => text(page, '[data-test=update-line]');
  const updateNow = (page) => page.locator('[data-test=update-now]');

  test('available, busy while hosting is not idle, downloading, failed', () =>
    withPage({ answers: available }, async (page) => {
      assert.equal(await text(page, '[data-test=update-banner] strong'), 'Ombrafell 0.0.3 is available.');
      assert.equal(await line(page), "48 MB; the app restarts when it's done.");
      assert.equal(await updateNow(page).isEnabled(), true);
      await expectPicture(page.locator('[data-test=update-banner]'), 'banner-available');

      // Preparing, ready and stopping all count as busy.
      await answer(page, 'host_prepare', { hold: true });
      await act(page, 'host', 'start', false);
      await settle(page);
      assert.equal(await read(page, 'host', 'phase'), 'preparing');
      assert.equal(await line(page), 'Stop sharing or streaming to update.');
      assert.equal(await updateNow(page).isDisabled(), true);
      await expectPicture(page.locator('[data-test=update-banner]'), 'banner-busy');
      await page.evaluate(() => window.__double.release('host_prepare'));
      await settle(page);
      assert.equal(await read(page, 'host', 'phase'), 'ready');
      await answer(page, 'host_stop', { hold: true });
      await act(page, 'host', 'stop');
      await settle(page);
      assert.equal(await read(page, 'host', 'phase'), 'stopping');
      assert.equal(await line(page), 'Stop sharing or streaming to update.');
      assert.equal(await updateNow(page).isDisabled(), true);
      await page.evaluate(() => window.__double.release('host_stop'));
      await settle(page);
      assert.equal(await updateNow(page).isEnabled(), true);

      await answer(page, 'update_install', { hold: true });
      await updateNow(page).click();
      await settle(page);
      await emit(page, 'update-progress', { done: 17_834_000, total: 48_200_000 });
      await settle(page);
      assert.equal(await line(page), 'Downloading… 37%');
      assert.equal(await text(page, '[data-test=update-now]'), 'Updating…');
      assert.equal(await updateNow(page).isDisabled(), true);
      assert.equal(await page.locator('[data-test=update-later]').isDisabled(), true);
      await expectPicture(page.locator('[data-test=update-banner]'), 'banner-downloading');

      await page.evaluate(() => window.__double.fail('update_install',
        { code: 'update-failed', message: 'the package signature does not match' }));
      await settle(page);
      assert.equal(await line(page), 'the package signature does not match');
      assert.equal(await text(page, '[data-test=update-now]'), 'Update now');
      await expectPicture(page.locator('[data-test=update-banner]'), 'banner-error');
    }));

  test('a stream on this PC also disables "Update now"', () =>
    withPage({ answers: { ...available, join_check: true } }, async (page) => {
      await act(page, 'join', 'connect', '10.0.0.5');
      await settle(page);
      assert.equal(await line(page), 'Stop sharing or streaming to update.');
      assert.equal(await updateNow(page).isDisabled(), true);
    }));

  test('"Later" hides that version only; a newer one shows again', () =>
    withPage({ answers: available }, async (page) => {
      await page.click('[data-test=update-later]');
      await settle(page);
      assert.equal(await page.locator('[data-test=update-banner]').count(), 0);
      await act(page, 'update', 'check');
      await settle(page);
      assert.equal(await page.locator('[data-test=update-banner]').count(), 0);
      await answer(page, 'update_check', { value: { ...fixtures.updateStatus, available: { ...fixtures.updateStatus.available, version: '0.0.4', hasNotes: false } } });
      await act(page, 'update', 'check');
      await settle(page);
      assert.equal(await text(page, '[data-test=update-banner] strong'), 'Ombrafell 0.0.4 is available.');
      const buttons = await page.locator('[data-test=update-banner] button').allTextContents();
      assert.deepEqual(buttons.map((t) => t.trim()), ['Update now', 'Later']);
    }));
});

async function openLicences(page) {
  await page.click('[data-test=rail-settings]');
  await settle(page);
  await page.click('[data-test=open-licences]');
  await settle(page);
}

describe('dialogs', () => {
  test('consent: the explanation, Continue focused first, Cancel declines', () =>
    withPage({}, async (page) => {
      const explanation = 'Friends reach this PC on one network port (UDP 47910). Windows will ask for administrator permission.';
      await answer(page, 'host_prepare', { error: { code: 'needs-consent', message: explanation, consent: { id: 'open-firewall', explanation } } });
      await page.click('[data-test=rail-host]');
      await settle(page);
      await act(page, 'host', 'start', false);
      await settle(page);
      assert.equal(await text(page, '[role=dialog] h1'), 'Permission needed');
      assert.equal(await text(page, '[data-test=consent-explanation]'), explanation);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), 'consent-continue');
      await expectPicture(page, 'dialog-consent');
      await page.click('[data-test=consent-cancel]');
      await settle(page);
      assert.equal(await page.locator('[role=dialog]').count(), 0);
      assert.equal(await read(page, 'host', 'phase'), 'idle');
    }));

  test('ports: the first LAN address, or words for it when there is none', () =>
    withPage({}, async (page) => {
      await page.click('[data-test=rail-host]');
      await act(page, 'host', 'start', false);
      await settle(page);
      await act(page, 'app', 'showPorts');
      await settle(page);
      assert.equal(await text(page, '[role=dialog] h1'), 'Router ports');
      assert.equal(await text(page, '[data-test=ports-forward]'),
        'Share the host’s public IPv4 from its Host screen. Try Open ports with UPnP, or forward this on your router to 192.168.1.20:');
      assert.deepEqual(await page.locator('[role=dialog] td').allTextContents(),
        ['UDP 47910', 'Everything: control, video, sound and input (encrypted)']);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), 'ports-close');
      await expectPicture(page, 'dialog-ports');
      await page.click('[data-test=ports-close]');
      await settle(page);
      assert.equal(await read(page, 'app', 'ports'), null);
      await answer(page, 'local_addresses', { value: fixtures.localAddresses.filter((a) => a.kind !== 'lan') });
      await act(page, 'host', 'checkStreaming');
      await act(page, 'app', 'showPorts');
      await settle(page);
      assert.equal(await text(page, '[data-test=ports-address]'), "this PC's home-network address");
    }));

  test('ports before hosting: the dialog asks for this PC\'s addresses and names its LAN address', () =>
    withPage({}, async (page) => {
      await page.click('[data-test=rail-host]');
      await settle(page);
      await page.click('[data-test=host-ports]');
      await settle(page);
      assert.equal(await text(page, '[data-test=ports-address]'), '192.168.1.20');
      assert.equal((await calls(page, 'local_addresses')).length, 1);
      assert.equal(await read(page, 'host', 'phase'), 'idle');
    }));

  test('licences: groups by size with ties in order of first occurrence, each text once', () =>
    withPage({}, async (page) => {
      await openLicences(page);
      assert.deepEqual(await page.locator('[data-test=licences-group] summary .licence').allTextContents(), ['MIT', 'ISC', 'BSD-3-Clause']);
      assert.deepEqual(await page.locator('[data-test=licences-group] summary .count').allTextContents(), ['2', '2', '1']);
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), 'licences-close');
      await expectPicture(page, 'dialog-licences');
      const mit = page.locator('[data-test=licences-group]').first();
      await mit.locator('summary').click();
      assert.deepEqual(await mit.locator('li strong').allTextContents(), ['alpha', 'zeta']);
      assert.deepEqual(await mit.locator('pre').allTextContents(), ['MIT licence text of zeta.']);
      await page.click('[data-test=licences-close]');
      await settle(page);
      assert.equal(await page.locator('[role=dialog]').count(), 0);
    }));

  test('licences: the arrows and a gamepad reach each group\'s header, and Enter or A opens it', () =>
    withPage({}, async (page) => {
      await openLicences(page);
      const opened = () => page.locator('[role=dialog] details').evaluateAll((groups) =>
        groups.filter((group) => group.open).map((group) => group.querySelector('summary strong').textContent));
      const header = () => page.evaluate(() => document.activeElement.closest('summary')?.querySelector('strong').textContent);
      await pressPad(page, 'up');
      assert.equal(await header(), 'BSD-3-Clause');
      await pressPad(page, 'a');
      assert.deepEqual(await opened(), ['BSD-3-Clause']);
      for (const key of ['ArrowUp', 'ArrowUp', 'ArrowUp']) await page.keyboard.press(key);
      assert.equal(await header(), 'Ombrafell');
      await page.keyboard.press('Enter');
      assert.deepEqual(await opened(), ['Ombrafell', 'BSD-3-Clause']);
      await pressPad(page, 'a');
      assert.deepEqual(await opened(), ['BSD-3-Clause']);
    }));

  test('licences that cannot be read show the reason', () =>
    withPage({}, async (page) => {
      const parserMessage = await page.evaluate(() => {
        try {
          JSON.parse('{"own": ');
        } catch (error) {
          return error.message;
        }
        return null;
      });
      const cases = [
        [{ value: '{"own": ' }, parserMessage],
        [{ error: { code: 'failed', message: 'I/O error: No such file or directory' } }, 'I/O error: No such file or directory'],
      ];
      await page.click('[data-test=rail-settings]');
      for (const [reply, reason] of cases) {
        await answer(page, 'licences', reply);
        await page.click('[data-test=open-licences]');
        await settle(page);
        assert.equal(await text(page, '[data-test=licences-failure]'), `The licences could not be read: ${reason}`);
        await page.click('[data-test=licences-close]');
        await settle(page);
      }
    }));
});

describe('log forwarding', () => {
  // Errors thrown for real by a script of the page, as the browser reports them.
  test('an uncaught error is logged with its own message and where it was thrown', async () => {
    const page = await openPage();
    try {
      await page.addScriptTag({ content: "null.value;\n" });
      await page.addScriptTag({ content: "\n  throw new RangeError('the pad index 7 is out of range');" });
      await page.addScriptTag({ content: "throw 'a plain text';" });
      await settle(page);
      // Scripts added to the page have no file name, only their line and column.
      assert.deepEqual(await calls(page, 'log_ui'), [
        { level: 'error', message: "Cannot read properties of null (reading 'value') (:1:6)" },
        { level: 'error', message: 'the pad index 7 is out of range (:2:9)' },
        { level: 'error', message: 'Uncaught a plain text (:1:1)' },
      ]);
      assert.equal(page.problems.length, 3);
    } finally {
      await page.closeAll();
    }
  });
});

describe('texts from outside', () => {
  test('a hostile name in the toast and the rail shows as text and runs nothing', () =>
    withPage({ answers: { join_check: true } }, async (page) => {
      await act(page, 'host', 'start', false);
      await settle(page);
      await emit(page, 'host-pairing-failed', { code: 'pairing-failed', message: `${HOSTILE} typed a wrong PIN` });
      await act(page, 'join', 'connect', HOSTILE);
      await settle(page);
      assert.equal(await text(page, '[data-test=toast-message]'), `${HOSTILE} typed a wrong PIN`);
      assert.equal(await text(page, '[data-test=rail-playing]'), `Playing · ${HOSTILE}`);
      await page.waitForTimeout(200);
      assert.equal(await page.locator('img').count(), 0);
    }));
});
