// The app at every window size from the desktop window's smallest up: each scene of a table is
// set up once, then the window takes each size in turn. At each size the page must not scroll
// sideways, every control must lie whole inside the window and inside whatever clips it, no
// label may be cut short, the rail's items must stay in the window, and the window must look
// as its reference picture does.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { expectPicture, settle, withPage } from './harness.mjs';

export const WINDOW_SIZES = [[800, 560], [960, 600], [1024, 768], [1280, 800], [1920, 1080]];

// What is wrong with the layout shown now, as sentences (none when it is sound).
function layoutFaults(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const faults = [];
    if (root.scrollWidth > root.clientWidth) {
      faults.push(`the page is ${root.scrollWidth} px wide in a window ${root.clientWidth} px wide`);
    }
    const shown = (element) => element.getClientRects().length > 0;
    const controls = [...document.querySelectorAll('button, input, select, textarea, summary, a[href]')].filter(shown);
    for (const control of controls) {
      const name = control.dataset.test ?? control.getAttribute('aria-label') ?? control.textContent.trim().slice(0, 40);
      const box = control.getBoundingClientRect();
      if (box.left < -0.5 || box.right > root.clientWidth + 0.5) {
        faults.push(`"${name}" spans ${Math.round(box.left)}–${Math.round(box.right)} px in a window ${root.clientWidth} px wide`);
      }
      for (let outer = control.parentElement; outer && outer !== root; outer = outer.parentElement) {
        if (getComputedStyle(outer).overflowX === 'visible') continue;
        const frame = outer.getBoundingClientRect();
        if (box.left < frame.left - 0.5 || box.right > frame.right + 0.5) {
          faults.push(`"${name}" is cut by its ${outer.tagName.toLowerCase()}.${outer.className}`);
        }
      }
      if (['INPUT', 'TEXTAREA', 'SELECT'].includes(control.tagName)) continue;
      for (const part of [control, ...control.querySelectorAll('*')]) {
        if (part.clientWidth > 0 && part.scrollWidth > part.clientWidth + 1) {
          faults.push(`"${name}" shows ${part.scrollWidth} px of content in ${part.clientWidth} px`);
          break;
        }
      }
    }
    // The rail is the frame: whatever the screen scrolls to, its items stay in the window.
    for (const name of ['rail-start', 'rail-host', 'rail-join', 'rail-settings']) {
      const box = document.querySelector(`[data-test=${name}]`)?.getBoundingClientRect();
      if (!box || box.top < -0.5 || box.bottom > root.clientHeight + 0.5) {
        faults.push(`the rail's "${name}" spans ${Math.round(box?.top)}–${Math.round(box?.bottom)} px in a window ${root.clientHeight} px high`);
      }
    }
    return faults;
  });
}

// Takes the page through every window size: at each, the view a person gets on opening the
// window at that size (the top of the page, moved only as far as the focused element needs),
// checked and compared with references/sizes/NAME-WxH.png.
export async function atEverySize(page, name) {
  for (const [width, height] of WINDOW_SIZES) {
    await page.setViewportSize({ width, height });
    await settle(page, 50);
    await page.evaluate(() => {
      window.scrollTo(0, 0);
      const focused = document.activeElement;
      if (focused && focused !== document.body) focused.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    });
    const picture = `sizes/${name}-${width}x${height}`;
    assert.deepEqual(await layoutFaults(page), [], picture);
    await expectPicture(page, picture, { steady: true });
  }
}

// One test per scene of the table: [name, page options, set-up of the scene]. With
// OMBRAFELL_SIZES_PART set to "k/n", only every n-th scene from the k-th runs, so that a long
// table can run as n tests side by side.
export function sceneTests(scenes) {
  const [part, parts] = (process.env.OMBRAFELL_SIZES_PART ?? '1/1').split('/').map(Number);
  for (const [index, [name, options, setUp]] of scenes.entries()) {
    if (index % parts !== part - 1) continue;
    test(name, () =>
      withPage(options, async (page) => {
        await setUp(page);
        await atEverySize(page, name);
      }));
  }
}
