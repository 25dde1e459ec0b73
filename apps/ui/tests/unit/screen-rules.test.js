// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  REMOVAL_IDLE,
  bitrateOptions,
  cleanName,
  leaveName,
  pinBoxes,
  qualityLine,
  removalStep,
  updateLine,
  updatesShown,
  withCodec,
} from '../../src/screens/rules.js';

describe('bitrate options and the codec change rule', () => {
  it.each([
    ['auto', ['Adapt', '5 Mbps', '10 Mbps', '15 Mbps', '20 Mbps', '40 Mbps', '80 Mbps']],
    ['h264', ['Adapt', '5 Mbps', '10 Mbps', '15 Mbps', '20 Mbps', '40 Mbps', '80 Mbps']],
    ['hevc', ['Adapt', '5 Mbps', '10 Mbps', '15 Mbps', '20 Mbps', '40 Mbps', '80 Mbps']],
    ['pyrowave', ['Adapt', '100 Mbps', '150 Mbps', '200 Mbps', '250 Mbps', '300 Mbps', '400 Mbps', '500 Mbps']],
  ])('%s offers %j', (codec, labels) => {
    const options = bitrateOptions(codec);
    expect(options.map((o) => o.label)).toEqual(labels);
    expect(options[0].value).toBeNull();
    expect(options.slice(1).map((o) => o.value)).toEqual(labels.slice(1).map((l) => Number.parseInt(l, 10) * 1000));
  });

  it.each([
    ['PyroWave with Adapt to H.264 keeps Adapt', 'pyrowave', null, 'h264', null],
    ['200 Mbps to H.264 resets to Adapt', 'pyrowave', 200_000, 'h264', null],
    ['20 Mbps to PyroWave resets to Adapt', 'h264', 20_000, 'pyrowave', null],
    ['20 Mbps to HEVC stays', 'h264', 20_000, 'hevc', 20_000],
    ['100 Mbps to best available resets', 'pyrowave', 100_000, 'auto', null],
    ['500 Mbps stays with PyroWave', 'pyrowave', 500_000, 'pyrowave', 500_000],
    ['a bitrate no codec offers resets', 'auto', 12_345, 'h264', null],
    ['a missing bitrate counts as Adapt', 'auto', undefined, 'pyrowave', null],
  ])('%s', (_, from, bitrateKbps, to, expected) => {
    const stream = { codec: from, bitrateKbps, fps: 60, resolution: [1280, 720] };
    expect(withCodec(stream, to)).toEqual({ codec: to, bitrateKbps: expected, fps: 60, resolution: [1280, 720] });
  });
});

describe('quality line', () => {
  it.each([
    [{ optimizeAutomatically: true, favor: 'quality' }, 'Optimize automatically', ', favoring picture quality'],
    [{ optimizeAutomatically: true, favor: 'frame-rate' }, 'Optimize automatically', ', favoring frame rate'],
    [{ optimizeAutomatically: true }, 'Optimize automatically', ', favoring frame rate'],
    [{ optimizeAutomatically: false, favor: 'quality' }, 'manual', ' settings'],
  ])('%j reads "%s" then "%s"', (stream, strong, rest) => {
    expect(qualityLine(stream)).toEqual({ strong, rest });
  });
});

describe('name cleaning on leaving the field', () => {
  const forty = 'abcdefghij'.repeat(4);
  const thirtyOne = 'x'.repeat(31);

  it.each([
    ['40 characters with spaces around: the first 32 after trimming', `   ${forty}  `, forty.slice(0, 32)],
    ['an emoji on the 32nd place is kept whole', `${thirtyOne}😀tail`, `${thirtyOne}😀`],
    ['an emoji on the 33rd place is dropped whole', `${thirtyOne}y😀`, `${thirtyOne}y`],
    ['emoji count as one character each', '🎮'.repeat(40), '🎮'.repeat(32)],
    ['a blank left at the end by the cut goes too', `${thirtyOne} and more`, thirtyOne],
    ['a short name stays', '  Desk PC ', 'Desk PC'],
    ['inner spaces stay', 'Living  room', 'Living  room'],
    ['blanks only become empty', ' \t ', ''],
  ])('%s', (_, text, cleaned) => {
    expect(cleanName(text)).toBe(cleaned);
    expect(Array.from(cleanName(text)).length).toBeLessThanOrEqual(32);
  });

  it.each([
    ['a changed name is saved', '  Sofa PC ', 'Desk PC', { shown: 'Sofa PC', save: true, value: 'Sofa PC' }],
    ['an emptied field is saved as null', '   ', 'Desk PC', { shown: '', save: true, value: null }],
    ['the same name after cleaning is not saved', ' Desk PC', 'Desk PC', { shown: 'Desk PC', save: false, value: 'Desk PC' }],
    ['an empty field with no stored name is not saved', '', undefined, { shown: '', save: false, value: null }],
    ['an empty field with a null name is not saved', ' ', null, { shown: '', save: false, value: null }],
  ])('%s', (_, text, stored, expected) => {
    expect(leaveName(text, stored)).toEqual(expected);
  });
});

describe('removal', () => {
  const run = (events) => events.reduce((removal, event) => removalStep(removal, event), REMOVAL_IDLE);

  it.each([
    ['ask, then cancel', [{ type: 'ask' }, { type: 'cancel' }], { state: 'idle', failure: null }],
    ['ask, remove, success', [{ type: 'ask' }, { type: 'remove' }, { type: 'succeeded' }], { state: 'done', failure: null }],
    ['ask, remove, failure', [{ type: 'ask' }, { type: 'remove' }, { type: 'failed', message: 'access denied' }],
      { state: 'idle', failure: 'Not removed: access denied' }],
    ['another try after a failure succeeds', [{ type: 'ask' }, { type: 'remove' }, { type: 'failed', message: 'access denied' },
      { type: 'ask' }, { type: 'remove' }, { type: 'succeeded' }], { state: 'done', failure: null }],
    ['a failure stays shown after asking and cancelling', [{ type: 'ask' }, { type: 'remove' },
      { type: 'failed', message: 'busy' }, { type: 'ask' }, { type: 'cancel' }], { state: 'idle', failure: 'Not removed: busy' }],
    ['remove without asking does nothing', [{ type: 'remove' }], { state: 'idle', failure: null }],
    ['nothing leaves working but its outcome', [{ type: 'ask' }, { type: 'remove' }, { type: 'cancel' }, { type: 'ask' }],
      { state: 'working', failure: null }],
    ['done is final', [{ type: 'ask' }, { type: 'remove' }, { type: 'succeeded' }, { type: 'ask' },
      { type: 'failed', message: 'late' }], { state: 'done', failure: null }],
  ])('%s', (_, events, expected) => {
    expect(run(events)).toEqual(expected);
  });
});

describe('About', () => {
  const available = { enabled: true, current: '0.0.2', available: { version: '0.0.3' } };
  const latest = { enabled: true, current: '0.0.2', available: null };

  it.each([
    ['an error comes first', { error: 'no answer from the update site', status: available },
      'no answer from the update site'],
    ['an available version', { error: null, status: available }, 'Version 0.0.3 is available (you have 0.0.2).'],
    ['the latest version', { error: null, status: latest }, 'You have the latest version (0.0.2).'],
    ['before any status', { error: null, status: null },
      'Once a day, Ombrafell checks its website for a new version. Nothing about you is sent.'],
  ])('update line: %s', (_, update, line) => {
    expect(updateLine(update)).toBe(line);
  });

  it.each([
    [null, true],
    [latest, true],
    [{ ...latest, enabled: false }, false],
  ])('status %j shows the update controls: %s', (status, shown) => {
    expect(updatesShown(status)).toBe(shown);
  });
});

describe('PIN boxes', () => {
  it.each([
    ['', ['', '', '', '', '', ''], 0],
    ['12', ['1', '2', '', '', '', ''], 2],
    ['123456', ['1', '2', '3', '4', '5', '6'], -1],
  ])('%j fills %j and marks box %i as next', (pin, digits, next) => {
    const boxes = pinBoxes(pin);
    expect(boxes.map((b) => b.digit)).toEqual(digits);
    expect(boxes.findIndex((b) => b.next)).toBe(next);
  });
});
