import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, flushPromises } from '@vue/test-utils';

import { invoke, toUiError } from '../../src/api.js';
import { forwardLogs } from '../../src/logForward.js';
import MainView from '../../src/views/MainView.vue';

function fakeShell(answers) {
  const calls = [];
  window.__OMBRAFELL__ = {
    invoke: vi.fn((name, args) => {
      calls.push({ name, args });
      const answer = answers[name];
      return answer && typeof answer === 'object' && 'reject' in answer ? Promise.reject(answer.reject) : Promise.resolve(answer);
    }),
    listen: vi.fn(() => Promise.resolve(() => {})),
    window: {},
  };
  return calls;
}

afterEach(() => {
  delete window.__OMBRAFELL__;
});

describe('failures', () => {
  it.each([
    [{ code: 'failed', message: 'I/O error: gone' }, { code: 'failed', message: 'I/O error: gone' }],
    ['command nope not found', { code: 'internal', message: 'command nope not found' }],
    [new Error('boom'), { code: 'internal', message: 'boom' }],
    [{ code: 'failed' }, { code: 'internal', message: '[object Object]' }],
  ])('%o becomes %o', (failure, expected) => {
    expect(toUiError(failure)).toEqual(expected);
  });

  it('rejects a command with the record', async () => {
    fakeShell({ licences: { reject: { code: 'failed', message: 'I/O error: x' } } });
    await expect(invoke('licences')).rejects.toMatchObject({ code: 'failed', message: 'I/O error: x' });
  });
});

describe('main view', () => {
  it('shows the version from app_info', async () => {
    fakeShell({ app_info: { version: '0.0.2', demo: false } });
    const view = mount(MainView);
    await flushPromises();
    expect(view.get('[data-test=version]').text()).toBe('Version 0.0.2');
  });
});

describe('log forwarding', () => {
  it('sends uncaught errors and rejections at error level', () => {
    const calls = fakeShell({ log_ui: null });
    const target = new EventTarget();
    forwardLogs(target, null);
    const error = new Event('error');
    Object.assign(error, { message: 'x is undefined', filename: 'ombrafell://app/a.js', lineno: 3, colno: 7 });
    target.dispatchEvent(error);
    const rejection = new Event('unhandledrejection');
    rejection.reason = { message: 'no host' };
    target.dispatchEvent(rejection);
    expect(calls).toEqual([
      { name: 'log_ui', args: { level: 'error', message: 'x is undefined (ombrafell://app/a.js:3:7)' } },
      { name: 'log_ui', args: { level: 'error', message: 'unhandled rejection: no host' } },
    ]);
  });

  it('does nothing outside the shell', () => {
    const target = new EventTarget();
    forwardLogs(target, null);
    target.dispatchEvent(new Event('error'));
  });
});
