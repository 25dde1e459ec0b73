// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { watch } from 'vue';

import { useHostStore } from '../../src/stores/host.js';
import { fixtures } from '../../test/install.js';
import { settle, useDouble } from './support.js';

const world = useDouble();
const status = fixtures.hostStatus;
const needs = (id) => ({ error: { code: 'needs-consent', message: `explain ${id}`, consent: { id, explanation: `explain ${id}` } } });

async function startedHost(direct = false) {
  const host = useHostStore();
  await host.start(direct);
  expect(host.phase).toBe('ready');
  world.double.clear();
  return host;
}

describe('host store: start', () => {
  it('runs the start steps in order, then polls', async () => {
    const host = useHostStore();
    await host.start(true);
    expect(world.double.calls.filter((c) => c.name !== 'listen')).toEqual([
      { name: 'host_prepare', args: { direct: true, approved: [] } },
      { name: 'local_addresses', args: {} },
      { name: 'host_guests', args: {} },
      { name: 'host_start_pairing', args: {} },
      { name: 'host_status', args: {} },
      { name: 'local_addresses', args: {} },
    ]);
    // The subscriptions come right after the preparation, before anything else.
    expect(world.double.names().slice(1, 6)).toEqual(Array(5).fill('listen'));
    expect(world.double.argsOf('listen').map((a) => a.event)).toEqual([
      'host-pin', 'host-paired', 'host-asking', 'host-paused', 'host-pairing-failed',
    ]);
    expect(host).toMatchObject({ phase: 'ready', direct: true, addresses: fixtures.localAddresses, guests: fixtures.guests,
      network: status.settled.network, streaming: 0, error: null });
    world.double.clear();
    await vi.advanceTimersByTimeAsync(3000);
    expect(world.double.names()).toEqual(['host_status', 'local_addresses']);
  });

  it('subscribes once per page, after the first successful preparation', async () => {
    world.double.answer('host_prepare', { error: { code: 'failed', message: 'engine missing' } }, { value: null });
    const host = useHostStore();
    await host.start(false);
    expect(host).toMatchObject({ phase: 'idle', error: { code: 'failed', message: 'engine missing' } });
    expect(world.double.names()).toEqual(['host_prepare']);
    await host.start(false);
    await host.stop();
    await host.start(false);
    expect(world.double.names().filter((n) => n === 'listen')).toHaveLength(5);
    expect(host.error).toBeNull();
  });

  // A step after a successful preparation fails while the engine serves: hosting is stopped
  // (the phase shows it) before the store goes back to idle, and the toast says so.
  const stuck = { error: { code: 'failed', message: 'engine stuck' } };
  it.each([
    ['a later step fails', { host_start_pairing: { error: { code: 'unreachable', message: 'no answer from the engine' } } },
      { code: 'unreachable', message: 'no answer from the engine. Hosting was stopped.' }, true],
    ['the addresses cannot be read', { local_addresses: { refuse: 'no interfaces' } },
      { code: 'internal', message: 'no interfaces. Hosting was stopped.' }, true],
    ['the guests cannot be read', { host_guests: { error: { code: 'timeout', message: 'the streaming program did not answer' } } },
      { code: 'timeout', message: 'the streaming program did not answer. Hosting was stopped.' }, true],
    ['a later step and the stop fail', { host_start_pairing: { refuse: 'no pairing' }, host_stop: stuck },
      { code: 'internal', message: 'no pairing. Stopping hosting failed too: engine stuck' }, true],
    ['the preparation fails', { host_prepare: { error: { code: 'failed', message: 'engine missing' } } },
      { code: 'failed', message: 'engine missing' }, false],
    ['consent needed without a request', { host_prepare: { error: { code: 'needs-consent', message: 'x' } } },
      { code: 'needs-consent', message: 'x' }, false],
  ])('%s: back to idle with the error', async (_, answers, error, stopped) => {
    for (const [name, answer] of Object.entries(answers)) world.double.answer(name, answer);
    const host = useHostStore();
    const phases = [];
    watch(() => host.phase, (phase) => phases.push(phase), { flush: 'sync' });
    await host.start(false);
    expect(host).toMatchObject({ phase: 'idle', consent: null, error });
    expect(phases).toEqual(stopped ? ['preparing', 'stopping', 'idle'] : ['preparing', 'idle']);
    expect(world.double.names().filter((n) => n === 'host_stop')).toHaveLength(stopped ? 1 : 0);
    if (stopped) expect(world.double.names().at(-1)).toBe('host_stop');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(world.double.names().filter((n) => n === 'host_status')).toHaveLength(0);
  });

  it('a subscription that could not be made is made again, whole, by the next start', async () => {
    const events = ['host-pin', 'host-paired', 'host-asking', 'host-paused', 'host-pairing-failed'];
    world.double.answer('listen host-paused', { refuse: 'the page is closing' }, { value: null });
    const host = useHostStore();
    await host.start(false);
    expect(host).toMatchObject({ phase: 'idle', error: { code: 'internal', message: 'the page is closing. Hosting was stopped.' } });
    expect(events.map((event) => world.double.listening(event))).toEqual([0, 0, 0, 0, 0]);
    await host.start(false);
    expect(host.phase).toBe('ready');
    expect(events.map((event) => world.double.listening(event))).toEqual([1, 1, 1, 1, 1]);
    vi.setSystemTime(Date.UTC(2026, 0, 1));
    world.double.emit('host-paused', 30);
    expect(host.pausedUntil).toBe(Date.UTC(2026, 0, 1) + 30_000);
  });
});

describe('host store: consent', () => {
  it('approved ids are sent with every later preparation of the page', async () => {
    world.double.answer('host_prepare', needs('install-driver'), needs('open-firewall'), { value: null });
    const host = useHostStore();
    await host.start(true);
    expect(host).toMatchObject({ phase: 'consent', consent: { id: 'install-driver', explanation: 'explain install-driver' } });
    await host.approve();
    expect(host).toMatchObject({ phase: 'consent', consent: { id: 'open-firewall' } });
    await host.approve();
    expect(host).toMatchObject({ phase: 'ready', consent: null, direct: true });
    await host.stop();
    await host.start(false);
    expect(world.double.argsOf('host_prepare')).toEqual([
      { direct: true, approved: [] },
      { direct: true, approved: ['install-driver'] },
      { direct: true, approved: ['install-driver', 'open-firewall'] },
      { direct: false, approved: ['install-driver', 'open-firewall'] },
    ]);
  });

  it('declining clears the request and goes idle without asking the shell', async () => {
    world.double.answer('host_prepare', needs('install-driver'));
    const host = useHostStore();
    await host.start(false);
    host.decline();
    expect(host).toMatchObject({ phase: 'idle', consent: null, error: null });
    expect(world.double.names()).toEqual(['host_prepare']);
    await host.start(false);
    expect(world.double.argsOf('host_prepare')[1]).toEqual({ direct: false, approved: [] });
  });
});

describe('host store: events', () => {
  it.each([
    ['host-pin', { pin: '123456', validSeconds: 180 }, { pin: { pin: '123456', validSeconds: 180 }, asking: null, pausedUntil: null }],
    ['host-paired', 'Laptop', { lastPaired: 'Laptop', asking: null }],
    ['host-asking', 'Living room PC', { asking: 'Living room PC' }],
    ['host-paused', 30, { pausedUntil: Date.UTC(2026, 0, 1) + 30_000 }],
    ['host-pairing-failed', { code: 'timeout', message: 'the streaming program did not answer' },
      { error: { code: 'timeout', message: 'the streaming program did not answer' } }],
    ['host-pairing-failed', 'gone', { error: { code: 'internal', message: 'gone' } }],
  ])('%s %j', async (event, payload, expected) => {
    vi.setSystemTime(Date.UTC(2026, 0, 1));
    const host = await startedHost();
    host.asking = 'Someone';
    host.pausedUntil = 5;
    world.double.emit(event, payload);
    await settle();
    expect(host).toMatchObject(expected);
    if (event === 'host-paired') expect(world.double.names()).toEqual(['host_guests']);
  });
});

describe('host store: polling', () => {
  const at = () => world.double.names().filter((n) => n === 'host_status').length;

  it.each([
    ['network missing', { ...status.settled, network: null }, 500],
    ['lookup checking', status.checking, 500],
    ['forwarding trying', status.trying, 500],
    ['settled', status.settled, 3000],
  ])('%s: next poll after %i ms', async (_, answer, delay) => {
    world.double.answer('host_status', { value: answer });
    await startedHost();
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(at()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(at()).toBe(1);
    await vi.advanceTimersByTimeAsync(delay);
    expect(at()).toBe(2);
  });

  it('falls back to 3,000 ms once the lookup has settled', async () => {
    world.double.answer('host_status', { value: status.checking }, { value: status.checking }, { value: status.settled });
    await startedHost();
    await vi.advanceTimersByTimeAsync(500);
    expect(at()).toBe(1);
    await vi.advanceTimersByTimeAsync(500);
    expect(at()).toBe(2);
    await vi.advanceTimersByTimeAsync(2999);
    expect(at()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(at()).toBe(3);
  });

  it('never overlaps: the next timer is set when a slow poll ends; failures are ignored', async () => {
    const host = await startedHost();
    world.double.answer('host_status', { delay: 10_000, then: { error: { code: 'timeout', message: 'slow' } } }, { value: status.settled });
    await vi.advanceTimersByTimeAsync(3000);
    expect(at()).toBe(1);
    await vi.advanceTimersByTimeAsync(9999);
    expect(at()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.error).toBeNull();
    expect(host.network).toEqual(status.settled.network);
    // the failed poll kept the last network state, so the next one is 3,000 ms later
    await vi.advanceTimersByTimeAsync(2999);
    expect(at()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(at()).toBe(2);
  });

  it('minimises the window once per rise of streaming guests from 0', async () => {
    const host = await startedHost();
    world.double.answer('host_status', { value: status.streaming }, { value: status.streaming }, { value: status.settled },
      { value: status.streaming }, { value: status.settled });
    const minimised = [];
    for (let i = 0; i < 4; i += 1) {
      await vi.advanceTimersByTimeAsync(3000);
      minimised.push(world.double.names().filter((n) => n === 'window.minimize').length);
    }
    expect(minimised).toEqual([1, 1, 1, 2]);
    expect(host.streaming).toBe(1);
    expect(host.live).toEqual(status.streaming.live);
    expect(host.sessions).toEqual(status.streaming.sessions);
    // The window goes down before the state shows the stream.
    const names = world.double.names();
    expect(names.indexOf('window.minimize')).toBe(names.indexOf('host_status') + 1);
  });

  // Answers of a check that began before a stop, or before a newer check, are dropped.
  it.each([
    ['while the status is asked', 'host_status', ['host_status', 'host_stop']],
    ['while the window goes down', 'window.minimize', ['host_status', 'window.minimize', 'host_stop']],
  ])('a check in flight when hosting stops leaves the stopped state alone: stopped %s', async (_, held, calls) => {
    const host = await startedHost();
    world.double.answer('host_status', held === 'host_status' ? { hold: true } : { value: status.streaming });
    world.double.answer('window.minimize', { hold: true });
    await vi.advanceTimersByTimeAsync(3000);
    await host.stop();
    if (held === 'host_status') world.double.release('host_status', status.streaming);
    else world.double.release('window.minimize');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(host).toMatchObject({ phase: 'idle', streaming: 0, live: null, sessions: [], network: null });
    expect(world.double.names()).toEqual(calls);
  });

  it('an older check answering after a newer one is dropped', async () => {
    const host = await startedHost();
    world.double.answer('host_status', { hold: true });
    await vi.advanceTimersByTimeAsync(3000);
    const action = host.networkAction('check-public-ip');
    await vi.advanceTimersByTimeAsync(0);
    const [older, newer] = world.double.held('host_status');
    newer.resolve(status.streaming);
    await vi.advanceTimersByTimeAsync(0);
    older.resolve(status.settled);
    await action;
    await vi.advanceTimersByTimeAsync(0);
    expect(host).toMatchObject({ streaming: 1, live: status.streaming.live, sessions: status.streaming.sessions });
    expect(world.double.names().filter((n) => n === 'window.minimize')).toHaveLength(1);
  });

  it('"Check again" while a timed check minimises the window does not minimise it again', async () => {
    const host = await startedHost();
    world.double.answer('host_status', { value: status.streaming });
    world.double.answer('window.minimize', { hold: true });
    await vi.advanceTimersByTimeAsync(3000);
    const action = host.networkAction('check-public-ip');
    await vi.advanceTimersByTimeAsync(0);
    while (world.double.held('window.minimize').length > 0) world.double.release('window.minimize');
    await action;
    expect(world.double.names().filter((n) => n === 'window.minimize')).toHaveLength(1);
    expect(host.streaming).toBe(1);
  });

  it('a network action that ends after hosting stopped checks nothing', async () => {
    const host = await startedHost();
    world.double.answer('host_network_action', { hold: true });
    const action = host.networkAction('retry-forwarding');
    await host.stop();
    world.double.release('host_network_action');
    await action;
    expect(world.double.names()).toEqual(['host_network_action', 'host_stop']);
    expect(host).toMatchObject({ phase: 'idle', network: null });
  });

  it('a minimise failure does not stop the poll', async () => {
    world.double.answer('window.minimize', { refuse: 'no window' });
    world.double.answer('host_status', { value: status.streaming });
    const host = await startedHost();
    await vi.advanceTimersByTimeAsync(3000);
    expect(host.streaming).toBe(1);
    expect(host.error).toBeNull();
  });
});

describe('host store: stop and other operations', () => {
  it.each([
    ['succeeds', { hold: true }, null],
    ['fails', { hold: true }, { code: 'failed', message: 'engine stuck' }],
  ])('stop clears in order when host_stop %s', async (_, answer, error) => {
    world.double.answer('host_status', { value: status.streaming });
    const host = await startedHost();
    world.double.emit('host-pin', { pin: '123456', validSeconds: 180 });
    world.double.emit('host-asking', 'Laptop');
    world.double.emit('host-paused', 30);
    await settle();
    world.double.answer('host_stop', answer);
    const stopping = host.stop();
    await settle();
    expect(host).toMatchObject({ phase: 'stopping', streaming: 0, live: null, sessions: [], network: null,
      pin: { pin: '123456' }, asking: 'Laptop' });
    if (error) world.double.fail('host_stop', error);
    else world.double.release('host_stop');
    await stopping;
    expect(host).toMatchObject({ phase: 'idle', pin: null, asking: null, pausedUntil: null, error });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(world.double.names()).toEqual(['host_stop']);
  });

  it('answer clears the asking guest first; a failure is stored', async () => {
    const host = await startedHost();
    host.asking = 'Laptop';
    world.double.answer('host_answer_guest', { hold: true });
    const answering = host.answer(true);
    expect(host.asking).toBeNull();
    world.double.fail('host_answer_guest', { code: 'failed', message: 'nobody asked' });
    await answering;
    expect(world.double.argsOf('host_answer_guest')).toEqual([{ allow: true }]);
    expect(host.error).toEqual({ code: 'failed', message: 'nobody asked' });
  });

  it('removing a guest reloads the guests, also after a failure', async () => {
    const host = await startedHost();
    world.double.answer('host_remove_guest', { error: { code: 'failed', message: 'no such guest' } });
    world.double.answer('host_guests', { value: [fixtures.guests[1]] });
    await host.removeGuest('abc');
    expect(world.double.calls).toEqual([
      { name: 'host_remove_guest', args: { id: 'abc' } },
      { name: 'host_guests', args: {} },
    ]);
    expect(host.guests).toEqual([fixtures.guests[1]]);
    expect(host.error).toEqual({ code: 'failed', message: 'no such guest' });
  });

  it('a network action is followed by one status poll', async () => {
    const host = await startedHost();
    world.double.answer('host_status', { value: status.checking });
    await host.networkAction('check-public-ip');
    expect(world.double.names()).toEqual(['host_network_action', 'host_status', 'local_addresses']);
    expect(world.double.argsOf('host_network_action')).toEqual([{ action: 'check-public-ip' }]);
    expect(host.network.lookup).toBe('checking');
  });
});
