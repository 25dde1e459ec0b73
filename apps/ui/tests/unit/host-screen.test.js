import { describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';

import HostScreen from '../../src/screens/HostScreen.vue';
import { useHostStore } from '../../src/stores/host.js';
import { settle, useDouble } from './support.js';

const world = useDouble();

async function readyScreen() {
  const host = useHostStore();
  await host.start(false);
  const screen = mount(HostScreen, { attachTo: document.body });
  await settle();
  return { host, screen };
}

describe('host screen', () => {
  it('counts a pause down once a second from its full length, and the next PIN ends it at once', async () => {
    const { screen } = await readyScreen();
    // The pause arrives between two ticks of the screen's clock.
    await vi.advanceTimersByTimeAsync(400);
    world.double.emit('host-paused', 30);
    await settle();
    const shown = [];
    for (let second = 0; second < 4; second += 1) {
      shown.push(screen.get('[data-test=paused-countdown]').text());
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(shown).toEqual(['New PIN in 30 s', 'New PIN in 29 s', 'New PIN in 28 s', 'New PIN in 27 s']);
    world.double.emit('host-pin', { pin: '042917', validSeconds: 180 });
    await settle();
    expect(screen.find('[data-test=pin-paused]').exists()).toBe(false);
    expect(screen.get('[data-test=pin-digits]').text()).toBe('042917');
    screen.unmount();
  });

  it('a pause that runs out shows the PIN form again', async () => {
    const { screen } = await readyScreen();
    world.double.emit('host-paused', 2);
    await settle();
    expect(screen.get('[data-test=paused-countdown]').text()).toBe('New PIN in 2 s');
    await vi.advanceTimersByTimeAsync(2000);
    expect(screen.find('[data-test=pin-paused]').exists()).toBe(false);
    expect(screen.get('[data-test=pin-digits]').text()).toBe('······');
    screen.unmount();
  });

  it('clears its clock when it goes', async () => {
    const host = useHostStore();
    const before = vi.getTimerCount();
    const screen = mount(HostScreen);
    expect(vi.getTimerCount()).toBe(before + 1);
    host.pausedUntil = Date.now() + 5000;
    await settle();
    expect(vi.getTimerCount()).toBe(before + 1);
    screen.unmount();
    expect(vi.getTimerCount()).toBe(before);
  });
});
