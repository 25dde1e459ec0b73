// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';

import { DAY_MS, useUpdateStore } from '../../src/stores/update.js';
import { fixtures } from '../../test/install.js';
import { settle, useDouble } from './support.js';

const world = useDouble();
const checks = () => world.double.names().filter((n) => n === 'update_check').length;

describe('update store: checks', () => {
  it('stores the status; a failure keeps the message text; checking is cleared either way', async () => {
    const update = useUpdateStore();
    world.double.answer('update_check', { value: fixtures.updateStatus }, { error: { code: 'update-failed', message: 'the manifest signature is invalid' } });
    await update.check();
    expect(update).toMatchObject({ status: fixtures.updateStatus, checking: false, error: null });
    await update.check();
    expect(update).toMatchObject({ status: fixtures.updateStatus, checking: false, error: 'the manifest signature is invalid' });
  });

  it.each([
    ['a check runs', 'checking'],
    ['an installation runs', 'installing'],
  ])('check does nothing while %s', async (_, flag) => {
    const update = useUpdateStore();
    update[flag] = true;
    await update.check();
    expect(checks()).toBe(0);
  });

  it.each([
    ['on', true, [1, 2, 3, 3]],
    ['off (noUpdateChecks)', false, [0, 0, 1, 1]],
  ])('automatic checks %s: at start, on the daily tick, "Check now", after stopping', async (_, enabled, counts) => {
    const update = useUpdateStore();
    const seen = [];
    update.startAutomaticChecks(() => enabled);
    await settle();
    seen.push(checks());
    await vi.advanceTimersByTimeAsync(DAY_MS);
    seen.push(checks());
    await update.check();
    seen.push(checks());
    update.stopAutomaticChecks();
    await vi.advanceTimersByTimeAsync(DAY_MS);
    seen.push(checks());
    expect(seen).toEqual(counts);
  });

  it('the setting is read afresh at each tick', async () => {
    let enabled = false;
    const update = useUpdateStore();
    update.startAutomaticChecks(() => enabled);
    await vi.advanceTimersByTimeAsync(DAY_MS);
    expect(checks()).toBe(0);
    enabled = true;
    await vi.advanceTimersByTimeAsync(DAY_MS);
    expect(checks()).toBe(1);
    update.stopAutomaticChecks();
  });
});

describe('update store: install', () => {
  it('follows the progress events and ends the subscription', async () => {
    const update = useUpdateStore();
    await update.check();
    world.double.answer('update_install', { hold: true });
    const installing = update.install();
    await settle();
    expect(update).toMatchObject({ installing: true, progress: 0 });
    const seen = [];
    for (const [done, total] of [[0, 0], [370, 1000], [1000, 1000]]) {
      world.double.emit('update-progress', { done, total });
      seen.push(update.progress);
    }
    expect(seen).toEqual([0, 0.37, 1]);
    await update.install(); // a second install while one runs does nothing
    world.double.fail('update_install', { code: 'update-failed', message: 'the package is damaged' });
    await installing;
    expect(update).toMatchObject({ installing: false, error: 'the package is damaged' });
    expect(world.double.names().filter((n) => n === 'update_install')).toHaveLength(1);
    expect(world.double.listening('update-progress')).toBe(0);
  });

  it('does nothing without an available update', async () => {
    world.double.answer('update_check', { value: { ...fixtures.updateStatus, available: null } });
    const update = useUpdateStore();
    await update.install();
    await update.check();
    await update.install();
    expect(world.double.names()).toEqual(['update_check']);
  });

  it('Later remembers the available version', async () => {
    const update = useUpdateStore();
    await update.check();
    update.dismiss();
    expect(update.dismissed).toBe('0.0.3');
  });

  it('a release-notes failure is left to the caller', async () => {
    world.double.answer('update_open_notes', { error: { code: 'internal', message: 'no release notes to open' } });
    await expect(useUpdateStore().openNotes()).rejects.toMatchObject({ message: 'no release notes to open' });
  });
});
