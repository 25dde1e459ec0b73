// The host screen's computed texts, as pure functions of the records it shows.

// Whole seconds until pairing resumes: rounded up, never below 0.
export function secondsLeft(pausedUntil, now) {
  if (pausedUntil === null || pausedUntil === undefined) return 0;
  return Math.ceil(Math.max(0, (pausedUntil - now) / 1000));
}

// Megabits with one decimal, rounded from the tenths (so 11,850 kbit/s is 11.9, not 11.8).
export function bitrateText(kbps) {
  return `${(Math.round(Number(kbps) / 100) / 10).toFixed(1)} Mbit/s`;
}

const CODECS = { h264: 'H.264', hevc: 'HEVC', av1: 'AV1' };

export function codecLabel(codec) {
  return CODECS[codec] ?? String(codec);
}

// What a guest asked for: codec, height, frame rate and bitrate.
export function requestSummary(session) {
  return [
    session.askedCodec ? codecLabel(session.askedCodec) : 'automatic codec',
    `${session.askedHeight}p`,
    `${session.askedFps} fps`,
    session.askedBitrateKbps ? bitrateText(session.askedBitrateKbps) : 'automatic bitrate',
  ].join(', ');
}

export function playingFor(seconds) {
  const secs = Math.max(0, Math.floor(Number(seconds) || 0));
  if (secs < 60) return `${secs} s`;
  return `${Math.floor(secs / 60)} min ${secs % 60} s`;
}

// A count with the locale's digit grouping (the page's own locale unless one is given).
export function grouped(count, locale = undefined) {
  return Number(count).toLocaleString(locale);
}

// A guest's avatar: the last character of the name, upper case; nothing for an empty name.
export function avatarLetter(name) {
  const characters = [...String(name ?? '')];
  return characters.length > 0 ? characters[characters.length - 1].toUpperCase() : '';
}

// The PIN's validity in whole minutes; 3 until the first PIN arrives.
export function validMinutes(pin) {
  return pin ? Math.round(Number(pin.validSeconds) / 60) : 3;
}

// The PIN as six boxes: its digits, or "·" while none has arrived.
export function pinDigits(pin) {
  const digits = pin ? [...String(pin.pin)] : [];
  return digits.length > 0 ? digits : Array(6).fill('·');
}

const FORWARDING = {
  off: 'Automatic port forwarding is off.',
  trying: 'Trying automatic port forwarding… Hosting is running.',
  mapped: 'Router forwarding configured. Internet reachability is not verified.',
  existing: 'An existing router rule forwards this port. It will be left unchanged.',
  failed: 'Automatic port forwarding failed. Hosting continues over LAN or VPN.',
};

// The forwarding line: the worker's own message, else the text of its state (no status is "off").
export function forwardingText(network) {
  if (network?.forwardingMessage) return network.forwardingMessage;
  return FORWARDING[network?.forwarding ?? 'off'] ?? FORWARDING.off;
}

// The public addresses to share: the looked-up one first, then every local public address
// that differs from it.
export function publicAddresses(network, addresses) {
  const looked = network?.publicIp ? [network.publicIp] : [];
  const local = (addresses ?? []).filter((a) => a.kind === 'public' && !looked.includes(a.ip)).map((a) => a.ip);
  return [...looked, ...local];
}

// What the public section says about its address, or about the lookup when there is none.
export function publicSource(network, addresses) {
  if (network?.publicIp) {
    const source = network.source === 'router'
      ? 'Reported by your router.'
      : 'Internet exit address reported by ipify; a VPN or proxy may change it.';
    return { text: `${source} Reachability is not verified.`, looking: false };
  }
  if (!network || network.lookup === 'checking' || network.lookup === 'idle') {
    return { text: 'Looking up your public IPv4…', looking: true };
  }
  if (!(addresses ?? []).some((a) => a.kind === 'public')) return { text: 'Public IPv4 not detected.', looking: false };
  return null;
}
