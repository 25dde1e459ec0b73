// The host screen in each of its phases and forms, with its dialogs, at every window size.
import { describe } from 'node:test';

import { act, answer, emit, fixtures, settle } from './harness.mjs';
import { sceneTests } from './window-sizes.mjs';

const EXPLANATION = 'Friends reach this PC on one network port (UDP 47910). Windows will ask for administrator permission.';

async function hostScreen(page) {
  await page.click('[data-test=rail-host]');
  await settle(page);
}

async function hosting(page) {
  await hostScreen(page);
  await act(page, 'host', 'start', false);
  await settle(page);
  await emit(page, 'host-pin', { pin: '042917', validSeconds: 180 });
  await settle(page);
}

describe('host screen at every window size', () => {
  sceneTests([
    // With an update on offer, so that its banner shows above the screen.
    ['host-idle', { answers: { update_check: fixtures.updateStatus } }, hostScreen],
    ['host-consent', {}, async (page) => {
      await answer(page, 'host_prepare', { error: { code: 'needs-consent', message: EXPLANATION,
        consent: { id: 'open-firewall', explanation: EXPLANATION } } });
      await hostScreen(page);
      await act(page, 'host', 'start', false);
      await settle(page);
    }],
    ['host-preparing', {}, async (page) => {
      await answer(page, 'host_prepare', { hold: true });
      await hostScreen(page);
      await act(page, 'host', 'start', false);
      await settle(page);
    }],
    ['host-ready', {}, async (page) => {
      await hosting(page);
      await emit(page, 'host-paired', 'Laptop');
      await settle(page);
    }],
    ['host-asking', {}, async (page) => {
      await hosting(page);
      await emit(page, 'host-asking', 'Living room PC');
      await settle(page);
    }],
    ['host-sessions', { answers: { host_status: fixtures.hostStatus.streaming } }, async (page) => {
      await hosting(page);
      await page.locator('[data-test=session-details]').first().click();
      await settle(page);
    }],
    ['host-ports', {}, async (page) => {
      await hosting(page);
      await page.click('[data-test=host-ports]');
      await settle(page);
    }],
    ['host-stopping', {}, async (page) => {
      await hosting(page);
      await answer(page, 'host_stop', { hold: true });
      await act(page, 'host', 'stop');
      await settle(page);
    }],
  ]);
});
