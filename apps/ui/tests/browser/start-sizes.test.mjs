// The start screen at every window size.
import { describe } from 'node:test';

import { act, answer, fixtures, settle } from './harness.mjs';
import { sceneTests } from './window-sizes.mjs';

const withRecent = (recentHosts) => ({ settings_get: { ...fixtures.settings, recentHosts } });
const THREE = ['192.168.1.20', '10.0.0.5', '100.64.0.9'];

describe('start screen at every window size', () => {
  sceneTests([
    ['start', { answers: withRecent(THREE) }, async () => {}],
    ['start-live', { answers: { ...withRecent(THREE), join_check: true } }, async (page) => {
      await act(page, 'host', 'start', false);
      await act(page, 'join', 'connect', '10.0.0.5');
      await settle(page);
    }],
  ]);
});
