// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { useAppStore, SETTINGS_PLACEHOLDER } from '../../src/stores/app.js';
import { useJoinStore } from '../../src/stores/join.js';
import { fixtures } from '../../test/install.js';
import { settle, useDouble } from './support.js';

const world = useDouble();

describe('app store: load', () => {
  it('asks app_info and settings_get together and keeps both', async () => {
    const app = useAppStore();
    expect(app.settings).toEqual(SETTINGS_PLACEHOLDER);
    await app.load();
    expect(world.double.names()).toEqual(['app_info', 'settings_get']);
    expect(app.info).toEqual(fixtures.appInfo);
    expect(app.settings).toEqual(fixtures.settings);
    expect(app.error).toBeNull();
  });

  it.each([
    ['app_info', { refuse: 'command app_info not found' }, { code: 'internal', message: 'command app_info not found' }],
    ['settings_get', { error: { code: 'failed', message: 'no data folder' } }, { code: 'failed', message: 'no data folder' }],
  ])('a failure of %s is stored and the other answer kept', async (name, answer, expected) => {
    world.double.answer(name, answer);
    const app = useAppStore();
    await app.load();
    expect(app.error).toEqual(expected);
    if (name === 'app_info') expect(app.settings).toEqual(fixtures.settings);
    else expect(app.info).toEqual(fixtures.appInfo);
  });
});

describe('app store: saving settings', () => {
  it.each([
    ['accepted', { value: null }, 30, null],
    ['refused', { error: { code: 'invalid-settings', message: 'fps must be 1 to 360' } }, 60,
      { code: 'invalid-settings', message: 'fps must be 1 to 360' }],
    ['refused as text', { refuse: 'invalid args `settings`' }, 60, { code: 'internal', message: 'invalid args `settings`' }],
  ])('a save that is %s', async (_, answer, shownFps, error) => {
    const app = useAppStore();
    await app.load();
    world.double.answer('settings_set', answer);
    await app.saveSettings({ ...app.settings, stream: { ...app.settings.stream, fps: 30 } });
    const [sent] = world.double.argsOf('settings_set');
    expect(sent.settings).toEqual({ ...fixtures.settings, stream: { ...fixtures.settings.stream, fps: 30 } });
    expect(app.settings.stream.fps).toBe(shownFps);
    expect(app.error).toEqual(error);
  });

  it.each([
    [['a', 'b'], 'a', false, ['b', 'a']],
    [['a', 'b'], 'a', true, ['b']],
    [[], 'c', false, ['c']],
    [['a'], 'c', true, ['a']],
  ])('unshared %j, %s shared=%s sends %j', async (before, key, shared, after) => {
    world.double.answer('settings_get', { value: { ...fixtures.settings, stream: { ...fixtures.settings.stream, unsharedControllers: before } } });
    const app = useAppStore();
    await app.load();
    await app.setControllerShared(key, shared);
    expect(world.double.argsOf('settings_set')[0].settings.stream.unsharedControllers).toEqual(after);
    expect(app.settings.stream.unsharedControllers).toEqual(after);
  });

  it('host controllers are saved in the whole record', async () => {
    const app = useAppStore();
    await app.load();
    await app.setHostControllers('dual-sense');
    expect(world.double.argsOf('settings_set')).toEqual([{ settings: { ...fixtures.settings, hostControllers: 'dual-sense' } }]);
  });

  // Two quick changes whose answers come back newest first: neither may undo the other.
  it('two quick changes both reach the file and the screen', async () => {
    const app = useAppStore();
    await app.load();
    world.double.answer('settings_set', { hold: true });
    const first = app.saveSettings({ ...app.settings, stream: { ...app.settings.stream, fps: 30 } });
    const second = app.setHostControllers('xbox');
    await settle();
    while (world.double.held('settings_set').length > 0) {
      const held = world.double.held('settings_set');
      world.double.release('settings_set');
      if (held.length > 1) throw new Error('two saves in flight');
      await settle();
    }
    await Promise.all([first, second]);
    const sent = world.double.argsOf('settings_set');
    expect(sent.at(-1).settings.stream.fps).toBe(30);
    expect(sent.at(-1).settings.hostControllers).toBe('xbox');
    expect(app.settings.stream.fps).toBe(30);
    expect(app.settings.hostControllers).toBe('xbox');
  });

  it('a refused change is not carried into the next one', async () => {
    const app = useAppStore();
    await app.load();
    world.double.answer('settings_set', { error: { code: 'invalid-settings', message: 'no' } }, { value: null });
    const bad = app.saveSettings({ ...app.settings, stream: { ...app.settings.stream, fps: 361 } });
    const good = app.setHostControllers('xbox');
    await Promise.all([bad, good]);
    expect(world.double.argsOf('settings_set')[1].settings.stream.fps).toBe(60);
    expect(app.settings).toEqual({ ...fixtures.settings, hostControllers: 'xbox' });
  });

  // The shell changes the host lists in the file during a join; a later change keeps them.
  it('a change after a join keeps the host lists the shell wrote', async () => {
    const joined = { ...fixtures.settings, recentHosts: ['10.0.0.5', '192.168.1.20'], pairedHosts: ['192.168.1.20'] };
    world.double.answer('settings_get', { value: fixtures.settings }, { value: joined });
    world.double.answer('join_check', { value: false });
    const app = useAppStore();
    await app.load();
    await useJoinStore().connect('10.0.0.5');
    expect(app.settings.recentHosts[0]).toBe('10.0.0.5');
    await app.setHostControllers('xbox');
    expect(world.double.argsOf('settings_set')[0].settings).toEqual({ ...joined, hostControllers: 'xbox' });
  });
});

describe('app store: screens, controllers, ports and the window', () => {
  it('go sets the screen', () => {
    const app = useAppStore();
    expect(app.screen).toBe('start');
    app.go('join');
    expect(app.screen).toBe('join');
  });

  it('controllers are null while loading, then the list; a failure gives an empty list and the error', async () => {
    const app = useAppStore();
    world.double.answer('controllers_list', { hold: true }, { error: { code: 'failed', message: 'engine gone' } });
    const loading = app.loadControllers();
    await settle();
    expect(app.controllers).toBeNull();
    world.double.release('controllers_list', [{ name: 'Pad', key: '045e:02ea' }]);
    await loading;
    expect(app.controllers).toEqual([{ name: 'Pad', key: '045e:02ea' }]);
    await app.loadControllers();
    expect(app.controllers).toEqual([]);
    expect(app.error).toEqual({ code: 'failed', message: 'engine gone' });
  });

  it('the ports dialog holds router_ports until closed; a failure is stored', async () => {
    const app = useAppStore();
    await app.showPorts();
    expect(app.ports).toEqual(fixtures.routerPorts);
    app.closePorts();
    expect(app.ports).toBeNull();
    world.double.answer('router_ports', { refuse: 'not allowed' });
    await app.showPorts();
    expect(app.ports).toBeNull();
    expect(app.error).toEqual({ code: 'internal', message: 'not allowed' });
  });

  it('full screen reads the state and sets the opposite; quit closes the window', async () => {
    const app = useAppStore();
    await app.toggleFullscreen();
    await app.toggleFullscreen();
    await app.quit();
    expect(world.double.calls).toEqual([
      { name: 'window.isFullscreen', args: {} },
      { name: 'window.setFullscreen', args: { on: true } },
      { name: 'window.isFullscreen', args: {} },
      { name: 'window.setFullscreen', args: { on: false } },
      { name: 'window.close', args: {} },
    ]);
    expect(app.error).toBeNull();
  });

  it('a full-screen failure is stored', async () => {
    world.double.answer('window.setFullscreen', { refuse: 'no window' });
    const app = useAppStore();
    await app.toggleFullscreen();
    expect(app.error).toEqual({ code: 'internal', message: 'no window' });
  });
});
