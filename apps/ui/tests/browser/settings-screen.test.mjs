// The settings screen and its controllers card in Chromium with the shell double, driven
// with the keyboard and with a scripted gamepad.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { act, answer, calls, expectPicture, fixtures, focused, pressPad, read, settle, text, withPage } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const CONTROLLERS = [
  { name: 'Xbox Wireless Controller', key: '045e:02ea' },
  { name: 'DualSense Wireless Controller', key: '054c:0ce6' },
  { name: 'Arcade Stick', key: null },
];
const withStream = (stream, more = {}) => ({
  settings_get: { ...fixtures.settings, ...more, stream: { ...fixtures.settings.stream, ...stream } },
  controllers_list: CONTROLLERS,
});

async function openSettings(page) {
  await page.click('[data-test=rail-settings]');
  await settle(page);
}

const saved = async (page) => (await calls(page, 'settings_set')).map((args) => args.settings);
const group = (page, label) => page.locator(`[role=group][aria-label="${label}"]`);
const pressed = (page, label) => group(page, label).locator('button[aria-pressed=true]').allTextContents();
const choose = (page, label, option) => group(page, label).locator('button', { hasText: option }).first().click();

describe('settings screen: stream', () => {
  test('automatic on, then off with the keyboard; the manual groups save their fields', () =>
    withPage({ answers: withStream({}) }, async (page) => {
      await openSettings(page);
      assert.equal(await focused(page), 'settings-optimize');
      assert.equal(await page.locator('[data-test=settings-optimize]').getAttribute('aria-checked'), 'true');
      assert.deepEqual(await pressed(page, 'Favor'), ['✓Frame rate']);
      assert.equal(await page.locator('[data-test=settings-manual] button:disabled').count(),
        await page.locator('[data-test=settings-manual] button').count());
      await expectPicture(page, 'settings-automatic');

      await page.keyboard.press('Enter');
      await settle(page);
      assert.equal(await page.locator('[data-test=settings-optimize]').getAttribute('aria-checked'), 'false');
      assert.equal(await page.locator('[role=group][aria-label=Favor]').count(), 0);
      assert.match(await text(page, '[data-test=settings-manual-warning]'), /^Manual: your choices below are used as they are/);
      await expectPicture(page.locator('[data-test=settings-quality]'), 'settings-manual');

      await choose(page, 'Resolution', '720p');
      await choose(page, 'Frame rate', '120');
      await choose(page, 'Bitrate', '40 Mbps');
      await choose(page, 'Window', 'Fullscreen');
      await choose(page, 'V-Sync', 'Off');
      await choose(page, 'Performance overlay', 'On');
      await choose(page, 'Fill the screen', 'Off');
      await settle(page);
      const last = (await saved(page)).at(-1);
      assert.deepEqual(last, { ...fixtures.settings, stream: { ...fixtures.settings.stream, optimizeAutomatically: false,
        resolution: [1280, 720], fps: 120, bitrateKbps: 40_000, displayMode: 'fullscreen', vsync: false,
        performanceOverlay: true, cutBlackBars: false } });
      assert.deepEqual(await pressed(page, 'Resolution'), ['✓720p']);
    }));

  test('PyroWave: its bitrates and hint; the codec change rule on screen', () =>
    withPage({ answers: withStream({ optimizeAutomatically: false, codec: 'pyrowave', bitrateKbps: 200_000 }) }, async (page) => {
      await openSettings(page);
      assert.deepEqual(await group(page, 'Bitrate').locator('button').allTextContents(),
        ['Adapt', '100 Mbps', '150 Mbps', '✓200 Mbps', '250 Mbps', '300 Mbps', '400 Mbps', '500 Mbps']);
      assert.equal(await text(page, '[data-test=settings-pyrowave]'),
        'PyroWave uses 100 to 500 Mbps for the lowest delay: for a wired home network.');
      await expectPicture(page.locator('[data-test=settings-manual]'), 'settings-pyrowave');
      await choose(page, 'Video codec', 'H.264');
      await settle(page);
      assert.deepEqual(await pressed(page, 'Bitrate'), ['✓Adapt']);
      assert.equal(await page.locator('[data-test=settings-pyrowave]').count(), 0);
      await choose(page, 'Bitrate', '20 Mbps');
      await choose(page, 'Video codec', 'PyroWave');
      await settle(page);
      assert.deepEqual((await saved(page)).map((s) => [s.stream.codec, s.stream.bitrateKbps]),
        [['h264', null], ['h264', 20_000], ['pyrowave', null]]);
    }));

  test('while a stream plays: the note, four groups dimmed and disabled, About usable', () =>
    withPage({ answers: { ...withStream({}), join_check: true } }, async (page) => {
      await act(page, 'join', 'connect', '10.0.0.5');
      await settle(page);
      await openSettings(page);
      assert.match(await text(page, '[data-test=settings-locked]'), /^Settings are disabled while you are streaming/);
      const groups = page.locator('[data-test=settings-groups]');
      assert.equal(await groups.evaluate((element) => getComputedStyle(element).opacity), '0.5');
      assert.equal(await groups.locator('button:enabled, input:enabled').count(), 0);
      assert.ok(await groups.locator('button').count() > 20);
      assert.equal(await page.locator('[data-test=remove-ask]').isDisabled(), true);
      assert.equal(await page.locator('[data-test=open-licences]').isEnabled(), true);
      assert.equal(await page.locator('[data-test=settings-check]').isEnabled(), true);
      await expectPicture(page, 'settings-streaming');
    }));
});

describe('settings screen: name', () => {
  test('typed with the keyboard and saved on Enter, cleaned; an emptied field saves null', () =>
    withPage({ answers: withStream({}) }, async (page) => {
      await openSettings(page);
      const field = page.locator('[data-test=settings-name]');
      assert.equal(await field.inputValue(), 'Desk PC');
      assert.deepEqual(await field.evaluate((f) => [f.placeholder, f.getAttribute('aria-label')]), ["This PC's name", 'Your name']);
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(page), 'settings-name');
      await page.keyboard.press('Control+a');
      await page.keyboard.type(`  ${'Living room sofa PC '.repeat(2)}  `);
      await page.keyboard.press('Enter');
      await settle(page);
      assert.notEqual(await focused(page), 'settings-name');
      assert.equal(await field.inputValue(), 'Living room sofa PC Living room');
      await field.fill('  ');
      await field.blur();
      await settle(page);
      assert.deepEqual((await saved(page)).map((s) => s.displayName), ['Living room sofa PC Living room', null]);
      // The field follows the stored name.
      await act(page, 'app', 'saveSettings', { ...fixtures.settings, displayName: 'Den' });
      await settle(page);
      assert.equal(await field.inputValue(), 'Den');
    }));
});

describe('settings screen: controllers', () => {
  test('loaded when shown; shared or not per key; a pad without a key; Refresh; an empty list', () =>
    withPage({ answers: withStream({}) }, async (page) => {
      await answer(page, 'controllers_list', { hold: true });
      await openSettings(page);
      assert.equal(await text(page, '[data-test=controllers-state]'), 'Looking for controllers…');
      await page.evaluate((list) => window.__double.release('controllers_list', list), CONTROLLERS);
      await settle(page);
      assert.deepEqual(await pressed(page, 'Xbox Wireless Controller'), ['✓Not shared']);
      assert.deepEqual(await pressed(page, 'DualSense Wireless Controller'), ['✓Shared']);
      assert.equal(await text(page, '[data-test=controller-row]:nth-child(3)'),
        'Arcade Stick: always shared (Windows reports no device ID).');
      await expectPicture(page.locator('[data-test=controllers]'), 'settings-controllers');

      await choose(page, 'Xbox Wireless Controller', 'Shared');
      await settle(page);
      await choose(page, 'DualSense Wireless Controller', 'Not shared');
      await settle(page);
      assert.deepEqual((await saved(page)).map((s) => s.stream.unsharedControllers), [[], ['054c:0ce6']]);

      await answer(page, 'controllers_list', { value: [] });
      await page.click('[data-test=controllers-refresh]');
      await settle(page);
      assert.equal(await text(page, '[data-test=controllers-state]'), 'No controllers found. Connect one and select Refresh.');
      // Shown again, the card loads again.
      await page.click('[data-test=rail-start]');
      await settle(page);
      await openSettings(page);
      assert.equal((await calls(page, 'controllers_list')).length, 3);
    }));

  test('controller names made of markup show as text', () =>
    withPage({ answers: { ...withStream({}), controllers_list: [{ name: HOSTILE, key: 'k1' }, { name: `${HOSTILE}2`, key: null }] } },
      async (page) => {
        await openSettings(page);
        assert.equal(await text(page, '[data-test=controllers] .option-group .label'), HOSTILE);
        assert.equal(await text(page, '[data-test=controller-row]:nth-child(2)'),
          `${HOSTILE}2: always shared (Windows reports no device ID).`);
        assert.equal(await page.locator('[data-test=controllers] img').count(), 0);
      }));
});

describe('settings screen: About', () => {
  const about = (page) => page.locator('[data-test=settings-about]');

  test('the update line by status; "Check now"; the switch; a build that does not check', () =>
    withPage({ answers: withStream({}) }, async (page) => {
      await openSettings(page);
      assert.equal(await text(page, '[data-test=settings-version]'), 'Ombrafell 0.0.2');
      assert.equal(await text(page, '[data-test=settings-update-line]'), 'You have the latest version (0.0.2).');
      await expectPicture(about(page), 'settings-about-latest');

      await answer(page, 'update_check', { hold: true });
      await page.click('[data-test=settings-check]');
      await settle(page);
      assert.equal(await text(page, '[data-test=settings-check]'), 'Checking…');
      assert.equal(await page.locator('[data-test=settings-check]').isDisabled(), true);
      await page.evaluate((status) => window.__double.release('update_check', status), fixtures.updateStatus);
      await settle(page);
      assert.equal(await text(page, '[data-test=settings-update-line]'), 'Version 0.0.3 is available (you have 0.0.2).');
      await expectPicture(about(page), 'settings-about-available');

      await answer(page, 'update_check', { error: { code: 'update-failed', message: 'no answer from the update site' } });
      await page.click('[data-test=settings-check]');
      await settle(page);
      assert.equal(await text(page, '[data-test=settings-update-line]'), 'no answer from the update site');
      await expectPicture(about(page), 'settings-about-failed');

      await page.click('[data-test=settings-update-switch]');
      await settle(page);
      assert.equal(await page.locator('[data-test=settings-update-switch]').getAttribute('aria-checked'), 'false');
      assert.deepEqual((await saved(page)).map((s) => s.noUpdateChecks), [true]);

      await answer(page, 'update_check', { value: { ...fixtures.updateStatus, enabled: false, available: null } });
      await page.click('[data-test=settings-check]');
      await settle(page);
      for (const name of ['settings-update-switch', 'settings-check', 'settings-update-line']) {
        assert.equal(await page.locator(`[data-test=${name}]`).count(), 0, name);
      }
      await expectPicture(about(page), 'settings-about-disabled');
    }));

  test('removal with the gamepad: confirm, cancel, then a failure and a success', () =>
    withPage({ answers: withStream({}) }, async (page) => {
      await openSettings(page);
      await page.locator('[data-test=remove-ask]').focus();
      await pressPad(page, 'a');
      assert.equal(await focused(page), 'remove-cancel');
      await expectPicture(about(page), 'settings-about-confirm');
      await pressPad(page, 'a');
      assert.equal(await focused(page), 'remove-ask');

      await answer(page, 'remove_from_pc', { error: { code: 'failed', message: 'I/O error: access denied' } }, { value: null });
      await pressPad(page, 'a', 'left', 'a');
      assert.equal(await text(page, '[data-test=removal-text]'), 'Not removed: I/O error: access denied');
      assert.equal(await page.locator('[data-test=removal-text]').getAttribute('role'), 'alert');
      await expectPicture(about(page), 'settings-about-failure');
      await pressPad(page, 'a', 'left', 'a');
      assert.equal(await text(page, '[data-test=removal-text]'), 'Removed. Close Ombrafell and delete its folder to finish.');
      assert.equal(await page.locator('[data-test=settings-removal] button').count(), 0);
      assert.equal((await calls(page, 'remove_from_pc')).length, 2);
      // Leaving the screen forgets the removal state.
      await pressPad(page, 'b');
      await page.click('[data-test=rail-settings]');
      await settle(page);
      assert.equal(await page.locator('[data-test=remove-ask]').count(), 1);
      assert.equal(await read(page, 'app', 'screen'), 'settings');
    }));
});
