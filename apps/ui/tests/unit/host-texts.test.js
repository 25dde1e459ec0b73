// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  avatarLetter,
  bitrateText,
  codecLabel,
  forwardingText,
  grouped,
  pinDigits,
  playingFor,
  publicAddresses,
  publicSource,
  requestSummary,
  secondsLeft,
  validMinutes,
} from '../../src/screens/host/texts.js';

describe('host screen texts', () => {
  const now = 1_000_000;
  it.each([
    [null, 0],
    [now + 30_000, 30],
    [now + 29_001, 30],
    [now + 29_000, 29],
    [now + 1, 1],
    [now, 0],
    [now - 5_000, 0],
  ])('paused until %j leaves %i s', (until, seconds) => {
    expect(secondsLeft(until, now)).toBe(seconds);
  });

  it.each([
    [12000, '12.0 Mbit/s'],
    [11850, '11.9 Mbit/s'],
    [800, '0.8 Mbit/s'],
    [0, '0.0 Mbit/s'],
  ])('%i kbit/s is %s', (kbps, text) => {
    expect(bitrateText(kbps)).toBe(text);
  });

  it.each([
    ['h264', 'H.264'],
    ['hevc', 'HEVC'],
    ['av1', 'AV1'],
    ['vp9', 'vp9'],
  ])('codec %s is labelled %s', (codec, label) => {
    expect(codecLabel(codec)).toBe(label);
  });

  it.each([
    [{ askedCodec: null, askedHeight: 720, askedFps: 60, askedBitrateKbps: null }, 'automatic codec, 720p, 60 fps, automatic bitrate'],
    [{ askedCodec: 'hevc', askedHeight: 1080, askedFps: 120, askedBitrateKbps: 25000 }, 'HEVC, 1080p, 120 fps, 25.0 Mbit/s'],
    [{ askedCodec: 'av2', askedHeight: 480, askedFps: 30, askedBitrateKbps: 1500 }, 'av2, 480p, 30 fps, 1.5 Mbit/s'],
  ])('request %j reads %s', (session, text) => {
    expect(requestSummary(session)).toBe(text);
  });

  it.each([
    [0, '0 s'],
    [59, '59 s'],
    [60, '1 min 0 s'],
    [3725, '62 min 5 s'],
  ])('playing for %i s reads %s', (secs, text) => {
    expect(playingFor(secs)).toBe(text);
  });

  it('groups frame counts by the locale', () => {
    expect([grouped(12345, 'en'), grouped(999, 'en'), grouped(1234567, 'en'), grouped(12345, 'de')]).toEqual([
      '12,345', '999', '1,234,567', '12.345',
    ]);
  });

  it.each([
    ['Living room PC', 'C'],
    ['a', 'A'],
    ['', ''],
    [null, ''],
    ['Mia 🎮', '🎮'],
  ])('the avatar of %j is %j', (name, letter) => {
    expect(avatarLetter(name)).toBe(letter);
  });

  it.each([
    [null, 3, ['·', '·', '·', '·', '·', '·']],
    [{ pin: '042917', validSeconds: 180 }, 3, ['0', '4', '2', '9', '1', '7']],
    [{ pin: '123456', validSeconds: 90 }, 2, ['1', '2', '3', '4', '5', '6']],
    [{ pin: '123456', validSeconds: 600 }, 10, ['1', '2', '3', '4', '5', '6']],
  ])('PIN %j is valid for %i minutes', (pin, minutes, digits) => {
    expect(validMinutes(pin)).toBe(minutes);
    expect(pinDigits(pin)).toEqual(digits);
  });

  it.each([
    [null, 'Automatic port forwarding is off.'],
    [{ forwarding: 'off' }, 'Automatic port forwarding is off.'],
    [{ forwarding: 'trying' }, 'Trying automatic port forwarding… Hosting is running.'],
    [{ forwarding: 'mapped' }, 'Router forwarding configured. Internet reachability is not verified.'],
    [{ forwarding: 'existing' }, 'An existing router rule forwards this port. It will be left unchanged.'],
    [{ forwarding: 'failed' }, 'Automatic port forwarding failed. Hosting continues over LAN or VPN.'],
    [{ forwarding: 'failed', forwardingMessage: 'the router refused the rule' }, 'the router refused the rule'],
    [{ forwarding: 'mapped', forwardingMessage: '' }, 'Router forwarding configured. Internet reachability is not verified.'],
  ])('forwarding %j reads %s', (network, text) => {
    expect(forwardingText(network)).toBe(text);
  });

  const lan = { ip: '192.168.1.20', kind: 'lan' };
  const pub = (ip) => ({ ip, kind: 'public' });
  it.each([
    ['found by both once', { publicIp: '203.0.113.7' }, [lan, pub('203.0.113.7')], ['203.0.113.7']],
    ['the lookup first, then other local ones', { publicIp: '203.0.113.7' }, [pub('198.51.100.2'), lan], ['203.0.113.7', '198.51.100.2']],
    ['only local ones', { publicIp: null }, [pub('198.51.100.2')], ['198.51.100.2']],
    ['none', null, [lan], []],
  ])('public addresses: %s', (_, network, addresses, listed) => {
    expect(publicAddresses(network, addresses)).toEqual(listed);
  });

  const verified = ' Reachability is not verified.';
  it.each([
    [{ publicIp: '203.0.113.7', source: 'router', lookup: 'detected' }, [], 'Reported by your router.' + verified, false],
    [{ publicIp: '203.0.113.7', source: 'internet-lookup', lookup: 'stale' }, [],
      'Internet exit address reported by ipify; a VPN or proxy may change it.' + verified, false],
    [null, [], 'Looking up your public IPv4…', true],
    [{ publicIp: null, lookup: 'idle' }, [], 'Looking up your public IPv4…', true],
    [{ publicIp: null, lookup: 'checking' }, [pub('198.51.100.2')], 'Looking up your public IPv4…', true],
    [{ publicIp: null, lookup: 'failed' }, [lan], 'Public IPv4 not detected.', false],
    [{ publicIp: null, lookup: 'failed' }, [pub('198.51.100.2')], null, null],
  ])('public source of %j with %j', (network, addresses, text, looking) => {
    expect(publicSource(network, addresses)).toEqual(text === null ? null : { text, looking });
  });
});
