// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { useJoinStore } from '../../src/stores/join.js';
import { settle, useDouble } from './support.js';

const world = useDouble();
const unreachable = { code: 'unreachable', message: 'no answer from 10.0.0.5' };
const cancelled = { code: 'cancelled', message: 'cancelled' };

// Each row: the answers, what the user does, and where the store ends.
const transitions = [
  ['address → checking → streaming (already paired)', { join_check: { value: true } },
    (join) => join.connect('  10.0.0.5 '), { phase: 'streaming', address: '10.0.0.5', error: null }],
  ['address → checking → pin (not paired)', { join_check: { value: false } },
    (join) => join.connect('10.0.0.5'), { phase: 'pin', pin: '', error: null }],
  ['checking → address (failure, stored)', { join_check: { error: unreachable } },
    (join) => join.connect('10.0.0.5'), { phase: 'address', error: unreachable }],
  ['checking → address (cancelled, stored nowhere)', { join_check: { error: cancelled } },
    (join) => join.connect('10.0.0.5'), { phase: 'address', error: null }],
  ['checking → address (the stream cannot start)', { join_check: { value: true }, join_stream: { error: { code: 'invalid-address', message: 'bad' } } },
    (join) => join.connect('10.0.0.5'), { phase: 'address', error: { code: 'invalid-address', message: 'bad' } }],
  ['pin → pairing → streaming', { join_check: { value: false } },
    async (join) => { await join.connect('10.0.0.5'); join.pin = '123456'; await join.submitPin(); },
    { phase: 'streaming', error: null }],
  ['pairing → pin (failure, stored)', { join_check: { value: false }, join_pair: { error: { code: 'invalid-pin', message: 'six digits' } } },
    async (join) => { await join.connect('10.0.0.5'); join.pin = '12345'; await join.submitPin(); },
    { phase: 'pin', error: { code: 'invalid-pin', message: 'six digits' } }],
  ['pairing → pin (cancel, no message)', { join_check: { value: false }, join_pair: { error: cancelled } },
    async (join) => { await join.connect('10.0.0.5'); join.pin = '123456'; await join.submitPin(); },
    { phase: 'pin', error: null }],
  ['pin → address (back)', { join_check: { value: false } },
    async (join) => { await join.connect('10.0.0.5'); join.pin = '12'; join.reset(); },
    { phase: 'address', pin: '', ended: null, error: null }],
];

describe('join store: phases', () => {
  it.each(transitions)('%s', async (_, answers, act, expected) => {
    for (const [name, answer] of Object.entries(answers)) world.double.answer(name, answer);
    const join = useJoinStore();
    await act(join);
    expect(join).toMatchObject(expected);
  });

  it('a subscription that could not be made is made again by the next stream', async () => {
    world.double.answer('listen join-stream-ended', { refuse: 'no events' }, { value: null });
    world.double.answer('join_check', { value: true });
    const join = useJoinStore();
    await join.connect('10.0.0.5');
    expect(join).toMatchObject({ phase: 'address', error: { code: 'internal', message: 'no events' } });
    expect(world.double.names()).not.toContain('join_stream');
    await join.connect('10.0.0.5');
    expect(join).toMatchObject({ phase: 'streaming', error: null });
    world.double.emit('join-stream-ended', { reason: 'closed', error: null });
    expect(join.phase).toBe('ended');
  });

  it('joining calls the shell in order, subscribing once before the first stream', async () => {
    world.double.answer('join_check', { value: false }, { value: true });
    const join = useJoinStore();
    await join.connect('10.0.0.5');
    join.pin = '123456';
    await join.submitPin();
    world.double.emit('join-stream-ended', { reason: 'closed' });
    await join.connect();
    expect(world.double.calls).toEqual([
      { name: 'join_check', args: { address: '10.0.0.5' } },
      { name: 'settings_get', args: {} },
      { name: 'join_pair', args: { address: '10.0.0.5', pin: '123456' } },
      { name: 'settings_get', args: {} },
      { name: 'listen', args: { event: 'join-stream-ended' } },
      { name: 'join_stream', args: { address: '10.0.0.5' } },
      { name: 'join_check', args: { address: '10.0.0.5' } },
      { name: 'settings_get', args: {} },
      { name: 'join_stream', args: { address: '10.0.0.5' } },
    ]);
  });

  it.each([
    [{ reason: 'closed' }, { reason: 'closed' }, null],
    [{ reason: 'cancelled' }, { reason: 'cancelled' }, null],
    [{ reason: 'failed', error: unreachable }, { reason: 'failed', error: unreachable }, unreachable],
  ])('streaming → ended on %j', async (payload, ended, error) => {
    world.double.answer('join_check', { value: true });
    const join = useJoinStore();
    await join.connect('10.0.0.5');
    world.double.emit('join-stream-ended', payload);
    expect(join).toMatchObject({ phase: 'ended', ended, error });
    // Play again clears the last end; Another host goes back to the address.
    await join.connect();
    expect(join).toMatchObject({ phase: 'streaming', ended: null, error: null });
    world.double.emit('join-stream-ended', payload);
    join.reset();
    expect(join).toMatchObject({ phase: 'address', ended: null, error: null, pin: '' });
  });

  it('cancel asks join_cancel; the pairing then returns to the PIN without a message', async () => {
    world.double.answer('join_check', { value: false });
    world.double.answer('join_pair', { hold: true });
    const join = useJoinStore();
    await join.connect('10.0.0.5');
    join.pin = '123456';
    const pairing = join.submitPin();
    await settle();
    expect(join.phase).toBe('pairing');
    await join.cancel();
    world.double.fail('join_pair', cancelled);
    await pairing;
    expect(world.double.names()).toContain('join_cancel');
    expect(join).toMatchObject({ phase: 'pin', error: null });
  });
});

describe('join store: replaced streams', () => {
  async function twoStreams() {
    world.double.answer('join_check', { value: true });
    const join = useJoinStore();
    await join.connect('10.0.0.5');
    await join.connect('10.0.0.6');
    expect(join.phase).toBe('streaming');
    return join;
  }

  // The first stream's thread reports its cancellation after the second stream started.
  it('the end of the replaced stream leaves the new one on screen', async () => {
    const join = await twoStreams();
    world.double.emit('join-stream-ended', { reason: 'cancelled' });
    expect(join).toMatchObject({ phase: 'streaming', ended: null });
    world.double.emit('join-stream-ended', { reason: 'closed' });
    expect(join).toMatchObject({ phase: 'ended', ended: { reason: 'closed' } });
  });

  it.each([
    [[{ reason: 'failed', error: unreachable }, { reason: 'cancelled' }]],
    [[{ reason: 'cancelled' }, { reason: 'failed', error: unreachable }]],
  ])('ends arriving together show the failure (%j)', async (ends) => {
    const join = await twoStreams();
    for (const end of ends) world.double.emit('join-stream-ended', end);
    expect(join).toMatchObject({ phase: 'ended', ended: { reason: 'failed' }, error: unreachable });
  });

  it('an end that arrives before join_stream answers is not overwritten by the answer', async () => {
    world.double.answer('join_check', { value: true });
    world.double.answer('join_stream', { hold: true });
    const join = useJoinStore();
    const connecting = join.connect('10.0.0.5');
    await settle();
    world.double.emit('join-stream-ended', { reason: 'failed', error: unreachable });
    world.double.release('join_stream');
    await connecting;
    expect(join).toMatchObject({ phase: 'ended', error: unreachable });
  });
});
