// The rules behind the start, join and settings screens, kept apart from their markup.

export const NAME_MAX = 32;
export const ADDRESS_MAX = 64;
export const PIN_LENGTH = 6;
export const START_CHIPS = 3;

const mbps = (list) => list.map((n) => ({ value: n * 1000, label: `${n} Mbps` }));
const ADAPT = { value: null, label: 'Adapt' };

// The bitrates offered for a codec: PyroWave needs far more than the others.
export function bitrateOptions(codec) {
  return [ADAPT, ...(codec === 'pyrowave' ? mbps([100, 150, 200, 250, 300, 400, 500]) : mbps([5, 10, 15, 20, 40, 80]))];
}

// The stream settings after choosing `codec`: the bitrate stays only when the new codec
// offers it.
export function withCodec(stream, codec) {
  const kept = bitrateOptions(codec).some((option) => option.value === (stream.bitrateKbps ?? null));
  return { ...stream, codec, bitrateKbps: kept ? (stream.bitrateKbps ?? null) : null };
}

export const RESOLUTIONS = [
  { value: null, label: 'This screen' },
  { value: [1280, 720], label: '720p' },
  { value: [2560, 1440], label: '1440p' },
  { value: [3840, 2160], label: '4K' },
];

export const FRAME_RATES = [
  { value: null, label: 'This screen' },
  { value: 30, label: '30' },
  { value: 60, label: '60' },
  { value: 120, label: '120' },
];

export const CODECS = [
  { value: 'auto', label: 'Best available' },
  { value: 'h264', label: 'H.264' },
  { value: 'hevc', label: 'HEVC' },
  { value: 'pyrowave', label: 'PyroWave (wired home network)' },
];

export const FAVOR = [
  { value: 'frame-rate', label: 'Frame rate' },
  { value: 'quality', label: 'Quality' },
];

export const WINDOW_MODES = [
  { value: 'borderless', label: 'Borderless' },
  { value: 'fullscreen', label: 'Fullscreen' },
  { value: 'windowed', label: 'Window' },
];

export const VSYNC = [
  { value: null, label: 'Default' },
  { value: true, label: 'On' },
  { value: false, label: 'Off' },
];

export const OFF_ON = [
  { value: false, label: 'Off' },
  { value: true, label: 'On' },
];

// The join screen's quality line after "Quality: ": the bold part and what follows it.
export function qualityLine(stream) {
  if (!stream?.optimizeAutomatically) return { strong: 'manual', rest: ' settings' };
  return {
    strong: 'Optimize automatically',
    rest: `, favoring ${stream.favor === 'quality' ? 'picture quality' : 'frame rate'}`,
  };
}

// The name field's text when it is left: trimmed and cut to 32 characters, counted as code
// points so that no character is split. Blanks left at the end by the cut go too, as the
// shell drops them when it saves the name.
export function cleanName(text) {
  return Array.from(String(text ?? '').trim()).slice(0, NAME_MAX).join('').trimEnd();
}

// What leaving the name field does: the text to show, and whether to save it (as null when
// empty). A missing stored name counts as empty.
export function leaveName(text, stored) {
  const shown = cleanName(text);
  return { shown, save: shown !== (stored ?? ''), value: shown === '' ? null : shown };
}

// Removing the app from this PC: idle → confirm → working → done, or back to idle with the
// failure's text. Events that do not apply in a state leave it as it is.
export const REMOVAL_IDLE = Object.freeze({ state: 'idle', failure: null });

export function removalStep(removal, event) {
  switch (`${removal.state}:${event.type}`) {
    case 'idle:ask':
      return { state: 'confirm', failure: removal.failure };
    case 'confirm:cancel':
      return { state: 'idle', failure: removal.failure };
    case 'confirm:remove':
      return { state: 'working', failure: null };
    case 'working:succeeded':
      return { state: 'done', failure: null };
    case 'working:failed':
      return { state: 'idle', failure: `Not removed: ${event.message}` };
    default:
      return removal;
  }
}

// The About group's update line.
export function updateLine(update) {
  if (update.error) return update.error;
  const status = update.status;
  if (status?.available) return `Version ${status.available.version} is available (you have ${status.current}).`;
  if (status) return `You have the latest version (${status.current}).`;
  return 'Once a day, Ombrafell checks its website for a new version. Nothing about you is sent.';
}

// Whether the switch, "Check now" and the update line show: not when the last status says
// this build does not check (no status yet counts as checking).
export function updatesShown(status) {
  return status?.enabled !== false;
}

// The PIN's six boxes: each digit entered so far, and which box is the next to fill.
export function pinBoxes(pin) {
  const digits = Array.from(pin ?? '').slice(0, PIN_LENGTH);
  return Array.from({ length: PIN_LENGTH }, (_, index) => ({ digit: digits[index] ?? '', next: index === digits.length }));
}
