// The join screen in each of its phases at every window size.
import { describe } from 'node:test';

import { act, answer, emit, fixtures, settle } from './harness.mjs';
import { sceneTests } from './window-sizes.mjs';

const withRecent = (recentHosts) => ({ settings_get: { ...fixtures.settings, recentHosts } });
const THREE = ['192.168.1.20', '10.0.0.5', '100.64.0.9'];

// The join screen, then `connect` to the first recent host, the double answering `paired`.
async function joined(page, paired) {
  await answer(page, 'join_check', paired === null ? { hold: true } : { value: paired });
  await page.click('[data-test=rail-join]');
  await settle(page);
  await act(page, 'join', 'connect', THREE[0]);
  await settle(page);
}

async function pinTyped(page) {
  await joined(page, false);
  for (const key of '42') await page.click(`[data-test=join-pin] .key[aria-label="${key}"]`);
  await page.locator('[data-test=join-pin] .key[aria-label="1"]').focus();
}

describe('join screen at every window size', () => {
  sceneTests([
    ['join-address', { answers: withRecent(THREE) }, async (page) => {
      await page.click('[data-test=rail-join]');
      await settle(page);
    }],
    ['join-address-first', { answers: withRecent([]) }, async (page) => {
      await page.click('[data-test=rail-join]');
      await settle(page);
    }],
    ['join-checking', { answers: withRecent(THREE) }, (page) => joined(page, null)],
    ['join-pin', { answers: withRecent(THREE) }, pinTyped],
    ['join-pairing', { answers: withRecent(THREE) }, async (page) => {
      await pinTyped(page);
      await answer(page, 'join_pair', { hold: true });
      await act(page, 'join', 'submitPin');
      await settle(page);
    }],
    ['join-streaming', { answers: withRecent(THREE) }, (page) => joined(page, true)],
    ['join-ended', { answers: withRecent(THREE) }, async (page) => {
      await joined(page, true);
      await emit(page, 'join-stream-ended', { reason: 'closed', error: null });
      await settle(page);
    }],
    ['join-failed', { answers: withRecent(THREE) }, async (page) => {
      await joined(page, true);
      await emit(page, 'join-stream-ended', {
        reason: 'failed',
        error: { code: 'failed', message: 'ombrafell-stream failed: no Vulkan device can show video on this PC' },
      });
      await settle(page);
    }],
  ]);
});
