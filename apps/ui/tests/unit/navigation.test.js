import { describe, expect, it } from 'vitest';

import { bestCandidate, createRepeater, isTextField, padActions } from '../../src/navigation.js';

const button = (pressed) => ({ pressed, value: pressed ? 1 : 0 });
function pad({ buttons = [], axes = [0, 0], connected = true } = {}) {
  const list = Array.from({ length: 17 }, (_, i) => button(buttons.includes(i)));
  return { connected, buttons: list, axes };
}

describe('gamepad actions', () => {
  it.each([
    [[0], 'confirm'],
    [[1], 'back'],
    [[12], 'up'],
    [[13], 'down'],
    [[14], 'left'],
    [[15], 'right'],
  ])('button %j gives %s', (buttons, action) => {
    expect([...padActions([pad({ buttons })])]).toEqual([action]);
  });

  it.each([
    [[-0.5, 0], ['left']],
    [[-0.49, 0], []],
    [[0.49, 0], []],
    [[0.5, 0], ['right']],
    [[0, -0.5], ['up']],
    [[0, 0.5], ['down']],
    [[0.7], ['right']],
    [[], []],
  ])('stick %j gives %j', (axes, actions) => {
    expect([...padActions([pad({ axes })])]).toEqual(actions);
  });

  it('merges every connected pad into one set and skips empty slots and disconnected pads', () => {
    const held = padActions([
      pad({ buttons: [15] }),
      null,
      pad({ axes: [0.9, 0] }),
      pad({ buttons: [0], connected: false }),
    ]);
    expect([...held]).toEqual(['right']);
  });
});

describe('repeater', () => {
  // Runs a timeline of [time, held actions] and lists the firings as [time, action].
  function run(timeline) {
    const update = createRepeater();
    return timeline.flatMap(([time, held]) => update(new Set(held), time).map((action) => [time, action]));
  }
  const every = (from, to, step, held) => Array.from({ length: (to - from) / step + 1 }, (_, i) => [from + i * step, held]);

  it('a held direction fires at press, after 400 ms, then every 120 ms', () => {
    expect(run(every(0, 700, 20, ['right']))).toEqual([
      [0, 'right'],
      [400, 'right'],
      [520, 'right'],
      [640, 'right'],
    ]);
  });

  it('confirm and back fire once per press; a release restarts the count', () => {
    const timeline = [...every(0, 1000, 20, ['confirm', 'back']), [1020, []], [1040, ['confirm']], [1460, ['confirm']]];
    expect(run(timeline)).toEqual([
      [0, 'confirm'],
      [0, 'back'],
      [1040, 'confirm'],
    ]);
    expect(run([[0, ['down']], [100, []], [120, ['down']], [500, ['down']], [520, ['down']]])).toEqual([
      [0, 'down'],
      [120, 'down'],
      [520, 'down'],
    ]);
  });
});

describe('move-focus scoring', () => {
  const box = (x, y, width = 100, height = 40) => ({ left: x, top: y, width, height });
  const from = box(0, 0);

  it.each([
    ['a box 1 px to the right is never chosen', 'right', [box(1, 0)], -1],
    ['2 px along is enough', 'right', [box(1, 0), box(2, 0)], 1],
    ['a far box on the same row beats a nearer one two rows down', 'right', [box(150, 120), box(300, 0)], 1],
    ['across counts double: nearer box two rows down wins when its score is lower', 'right', [box(600, 0), box(150, 120)], 1],
    ['equal scores go to document order', 'down', [box(-50, 100), box(50, 100)], 0],
    ['nothing in that direction keeps focus', 'up', [box(0, 100), box(200, 0)], -1],
    ['left', 'left', [box(200, 0), box(-200, 0)], 1],
    ['up', 'up', [box(0, 100), box(0, -100)], 1],
  ])('%s', (_, direction, boxes, expected) => {
    expect(bestCandidate(from, boxes, direction)).toBe(expected);
  });
});

describe('text fields', () => {
  it.each([
    ['<input>', true],
    ['<input type="text">', true],
    ['<input type="search">', true],
    ['<textarea></textarea>', true],
    ['<input type="checkbox">', false],
    ['<button></button>', false],
    ['<select></select>', false],
  ])('%s is a text field: %s', (html, expected) => {
    const holder = document.createElement('div');
    holder.innerHTML = html;
    expect(isTextField(holder.firstElementChild)).toBe(expected);
  });
});
