// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { startMainView } from '../../src/startup.js';
import { useAppStore } from '../../src/stores/app.js';
import { useUpdateStore } from '../../src/stores/update.js';
import { fixtures } from '../../test/install.js';
import { settle, useDouble } from './support.js';

const world = useDouble();

describe('start-up of the main view', () => {
  it.each([
    [false, ['app_info', 'settings_get', 'focus', 'update_check']],
    [true, ['app_info', 'settings_get', 'focus']],
  ])('with noUpdateChecks %s: load, focus, then the update checks', async (off, order) => {
    world.double.answer('settings_get', { value: { ...fixtures.settings, noUpdateChecks: off } });
    await startMainView({
      app: useAppStore(),
      update: useUpdateStore(),
      focus: () => world.double.calls.push({ name: 'focus' }),
    });
    await settle();
    expect(world.double.names()).toEqual(order);
    useUpdateStore().stopAutomaticChecks();
  });
});
