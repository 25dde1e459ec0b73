// Driving the main view from a gamepad or the keyboard's arrows: focus moves between
// controls by their position on screen, A presses the focused one, B goes back.
import { defaultElement, focusable, navigationRoot } from './focus.js';

export const DIRECTIONS = ['up', 'down', 'left', 'right'];
export const REPEAT_DELAY_MS = 400;
export const REPEAT_EVERY_MS = 120;
const STICK_THRESHOLD = 0.5;

// Buttons of the standard gamepad layout, by index.
const BUTTONS = { 0: 'confirm', 1: 'back', 12: 'up', 13: 'down', 14: 'left', 15: 'right' };

function pressed(button) {
  return typeof button === 'object' ? Boolean(button?.pressed) : button === 1;
}

// The actions held on every connected pad, as one set.
export function padActions(pads) {
  const held = new Set();
  for (const pad of pads ?? []) {
    if (!pad || pad.connected === false) continue;
    for (const [index, action] of Object.entries(BUTTONS)) {
      if (pressed(pad.buttons?.[index])) held.add(action);
    }
    const x = pad.axes?.[0] ?? 0;
    const y = pad.axes?.[1] ?? 0;
    if (x <= -STICK_THRESHOLD) held.add('left');
    if (x >= STICK_THRESHOLD) held.add('right');
    if (y <= -STICK_THRESHOLD) held.add('up');
    if (y >= STICK_THRESHOLD) held.add('down');
  }
  return held;
}

// Turns held actions into firings: once at press; directions again after the delay, then
// at the repeat interval while held.
export function createRepeater() {
  const state = new Map(); // action -> { pressedAt, firedAt }
  return function update(held, now) {
    for (const action of state.keys()) {
      if (!held.has(action)) state.delete(action);
    }
    const fire = [];
    for (const action of held) {
      const entry = state.get(action);
      if (!entry) {
        state.set(action, { pressedAt: now, firedAt: now });
        fire.push(action);
      } else if (
        DIRECTIONS.includes(action) &&
        now - entry.pressedAt >= REPEAT_DELAY_MS &&
        now - entry.firedAt >= REPEAT_EVERY_MS
      ) {
        entry.firedAt = now;
        fire.push(action);
      }
    }
    return fire;
  };
}

function centre(box) {
  return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
}

// The index of the box that `direction` moves to from `from`, or -1. Boxes are in document
// order, so the first of equal scores is the earlier element.
export function bestCandidate(from, boxes, direction) {
  const origin = centre(from);
  let best = -1;
  let bestScore = Infinity;
  boxes.forEach((box, index) => {
    const point = centre(box);
    const dx = point.x - origin.x;
    const dy = point.y - origin.y;
    const [along, across] = {
      left: [-dx, dy],
      right: [dx, dy],
      up: [-dy, dx],
      down: [dy, dx],
    }[direction];
    if (along <= 1) return;
    const score = along + 2 * Math.abs(across);
    if (score < bestScore) {
      bestScore = score;
      best = index;
    }
  });
  return best;
}

export function moveFocus(direction, doc = document) {
  const root = navigationRoot(doc);
  if (!root) return;
  const focused = doc.activeElement;
  if (!focused || focused === doc.body || !root.contains(focused)) {
    defaultElement(root)?.focus();
    return;
  }
  const candidates = focusable(root).filter((element) => element !== focused);
  const index = bestCandidate(
    focused.getBoundingClientRect(),
    candidates.map((element) => element.getBoundingClientRect()),
    direction,
  );
  if (index >= 0) candidates[index].focus();
}

const TEXT_TYPES = new Set(['text', 'search', 'url', 'email', 'password', 'tel', 'number', '']);

export function isTextField(element) {
  if (!element) return false;
  if (element.tagName === 'TEXTAREA') return true;
  return element.tagName === 'INPUT' && TEXT_TYPES.has((element.getAttribute('type') ?? '').toLowerCase());
}

const ARROWS = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' };

// Installs the keyboard rules and the gamepad loop on `win`; returns their removal.
export function installNavigation(win, { back }) {
  const doc = win.document;

  function run(action) {
    if (action === 'back') back();
    else if (action === 'confirm') {
      const focused = doc.activeElement;
      if (focused && focused !== doc.body) focused.click();
    } else moveFocus(action, doc);
  }

  function onKey(event) {
    const direction = ARROWS[event.key];
    if (direction) {
      if ((direction === 'left' || direction === 'right') && isTextField(doc.activeElement)) return;
      event.preventDefault();
      moveFocus(direction, doc);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      back();
    }
  }

  // Pads act only while this page has the focus: pad input that reaches a window in the
  // background (a game played meanwhile) presses nothing here. A button still held when the
  // focus comes back counts as already pressed.
  const repeat = createRepeater();
  let frame = null;
  function loop(now) {
    const pads = win.navigator.getGamepads?.() ?? [];
    const fire = repeat(padActions(pads), now);
    if (doc.hasFocus()) for (const action of fire) run(action);
    frame = win.requestAnimationFrame(loop);
  }

  win.addEventListener('keydown', onKey);
  frame = win.requestAnimationFrame(loop);
  return () => {
    win.removeEventListener('keydown', onKey);
    if (frame !== null) win.cancelAnimationFrame(frame);
  };
}
