// Shared set-up of the store tests: a fresh Pinia and the shell double per test.
import { afterEach, beforeEach, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

import { installDouble, removeDouble } from '../../test/install.js';

// The store tests run without a document: the page's window is the global object.
globalThis.window ??= globalThis;

// Lets every pending promise chain run (no timers involved).
export async function settle() {
  for (let i = 0; i < 100; i += 1) await Promise.resolve();
}

// A fresh store world per test; `context.double` is the installed shell double.
export function useDouble({ fakeTimers = true } = {}) {
  const context = {};
  beforeEach(() => {
    if (fakeTimers) vi.useFakeTimers();
    setActivePinia(createPinia());
    context.double = installDouble();
  });
  afterEach(() => {
    removeDouble();
    if (fakeTimers) vi.useRealTimers();
  });
  return context;
}
