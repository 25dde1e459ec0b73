import { describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';

import SettingsScreen from '../../src/screens/SettingsScreen.vue';
import { useAppStore } from '../../src/stores/app.js';
import { fixtures } from '../../test/install.js';
import { useDouble } from './support.js';

const world = useDouble({ fakeTimers: false });

async function open(settings = {}, streamSettings = {}) {
  const record = { ...fixtures.settings, ...settings, stream: { ...fixtures.settings.stream, ...streamSettings } };
  world.double.answer('settings_get', { value: record });
  await useAppStore().load();
  const screen = mount(SettingsScreen, { attachTo: document.body });
  await flushPromises();
  world.double.clear();
  return screen;
}

const saved = () => world.double.argsOf('settings_set').map((args) => args.settings);
const group = (screen, label) => screen.find(`[role=group][aria-label="${label}"]`);
const pressed = (screen, label) => group(screen, label).findAll('button[aria-pressed=true]').map((b) => b.text());

describe('settings screen', () => {
  it('shows "720p" as chosen for the stored pair [1280, 720]', async () => {
    const screen = await open({}, { optimizeAutomatically: false, resolution: [1280, 720], fps: 120, bitrateKbps: 40_000 });
    expect(pressed(screen, 'Resolution')).toEqual(['✓720p']);
    expect(pressed(screen, 'Frame rate')).toEqual(['✓120']);
    expect(pressed(screen, 'Bitrate')).toEqual(['✓40 Mbps']);
    screen.unmount();
  });

  it.each([
    ['pyrowave', null, 'H.264', { codec: 'h264', bitrateKbps: null }],
    ['pyrowave', 200_000, 'H.264', { codec: 'h264', bitrateKbps: null }],
    ['h264', 20_000, 'PyroWave (wired home network)', { codec: 'pyrowave', bitrateKbps: null }],
    ['h264', 20_000, 'HEVC', { codec: 'hevc', bitrateKbps: 20_000 }],
  ])('codec %s at %s kbps, choosing %s, saves %j in one record', async (codec, bitrateKbps, label, expected) => {
    const screen = await open({}, { optimizeAutomatically: false, codec, bitrateKbps });
    const button = group(screen, 'Video codec').findAll('button').find((b) => b.text() === label);
    await button.trigger('click');
    await flushPromises();
    expect(saved()).toEqual([{ ...fixtures.settings, stream: { ...fixtures.settings.stream, optimizeAutomatically: false, ...expected } }]);
    screen.unmount();
  });

  it.each([
    ['a long name with spaces around', `  ${'0123456789'.repeat(4)}   `, '01234567890123456789012345678901'],
    ['an emoji on the 32nd place', ` ${'x'.repeat(31)}🎮🎮 `, `${'x'.repeat(31)}🎮`],
    ['an emptied field', '   ', null],
  ])('leaving the name field with %s saves the cleaned name', async (_, typed, name) => {
    const screen = await open();
    const field = screen.get('[data-test=settings-name]');
    await field.setValue(typed);
    await field.trigger('blur');
    await flushPromises();
    expect(saved().map((s) => s.displayName)).toEqual([name]);
    expect(field.element.value).toBe(name ?? '');
    // Leaving again with nothing changed saves nothing more.
    await field.trigger('blur');
    await flushPromises();
    expect(saved()).toHaveLength(1);
    screen.unmount();
  });

  it('a refused name keeps the stored one on screen', async () => {
    const screen = await open();
    world.double.answer('settings_set', { error: { code: 'invalid-settings', message: 'refused' } });
    const field = screen.get('[data-test=settings-name]');
    await field.setValue('Sofa PC');
    await field.trigger('blur');
    await flushPromises();
    expect(field.element.value).toBe('Desk PC');
    expect(useAppStore().error).toEqual({ code: 'invalid-settings', message: 'refused' });
    screen.unmount();
  });

  it.each([
    ['success', { value: null }, 'done', 'Removed. Close Ombrafell and delete its folder to finish.'],
    ['failure', { error: { code: 'failed', message: 'I/O error: access denied' } }, 'idle',
      'Not removed: I/O error: access denied'],
  ])('removal with %s', async (_, reply, state, text) => {
    const screen = await open();
    world.double.answer('remove_from_pc', { hold: true });
    await screen.get('[data-test=remove-ask]').trigger('click');
    expect(screen.find('[data-test=removal-text]').text()).toContain('This removes the controller driver');
    await screen.get('[data-test=remove-confirm]').trigger('click');
    expect(screen.get('[data-test=removal-text]').text()).toBe('Removing…');
    expect(screen.findAll('[data-test=settings-removal] button')).toHaveLength(0);
    if ('value' in reply) world.double.release('remove_from_pc', reply.value);
    else world.double.fail('remove_from_pc', reply.error);
    await flushPromises();
    expect(screen.get('[data-test=removal-text]').text()).toBe(text);
    expect(screen.find('[data-test=remove-ask]').exists()).toBe(state === 'idle');
    expect(world.double.names()).toEqual(['remove_from_pc']);
    screen.unmount();
  });
});
