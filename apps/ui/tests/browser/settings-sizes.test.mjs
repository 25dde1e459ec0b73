// The settings screen, its states and the licences dialog at every window size.
import { describe } from 'node:test';

import { act, fixtures, settle } from './harness.mjs';
import { sceneTests } from './window-sizes.mjs';

const CONTROLLERS = [
  { name: 'Xbox Wireless Controller', key: '045e:02ea' },
  { name: 'Arcade Stick', key: null },
];
const withStream = (stream) => ({
  settings_get: { ...fixtures.settings, stream: { ...fixtures.settings.stream, ...stream } },
  controllers_list: CONTROLLERS,
});

async function settingsScreen(page) {
  await page.click('[data-test=rail-settings]');
  await settle(page);
}

describe('settings screen at every window size', () => {
  sceneTests([
    ['settings', { answers: withStream({}) }, settingsScreen],
    ['settings-manual', { answers: withStream({ optimizeAutomatically: false, codec: 'pyrowave', bitrateKbps: 200_000 }) },
      settingsScreen],
    ['settings-streaming', { answers: { ...withStream({}), join_check: true } }, async (page) => {
      await act(page, 'join', 'connect', '10.0.0.5');
      await settle(page);
      await settingsScreen(page);
    }],
    ['settings-licences', { answers: withStream({}) }, async (page) => {
      await settingsScreen(page);
      await page.click('[data-test=open-licences]');
      await settle(page);
      await page.locator('[data-test=licences-group] summary').first().click();
      await page.locator('[data-test=licences-close]').focus();
      await settle(page);
    }],
  ]);
});
