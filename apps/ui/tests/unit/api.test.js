// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { api, invoke, listen, toUiError, updates } from '../../src/api.js';
import { describe as describeError, forwardLogs } from '../../src/logForward.js';
import { installDouble, removeDouble } from '../../test/install.js';

globalThis.window ??= globalThis;

let double;
beforeEach(() => {
  double = installDouble();
});
afterEach(() => {
  removeDouble();
});

describe('failures', () => {
  it.each([
    [{ code: 'failed', message: 'I/O error: gone' }, { code: 'failed', message: 'I/O error: gone' }],
    [{ code: 'needs-consent', message: 'E', consent: { id: 'open-firewall', explanation: 'E' } },
      { code: 'needs-consent', message: 'E', consent: { id: 'open-firewall', explanation: 'E' } }],
    ['command nope not found', { code: 'internal', message: 'command nope not found' }],
    [new Error('boom'), { code: 'internal', message: 'boom' }],
    [{ code: 'failed' }, { code: 'internal', message: '[object Object]' }],
    [{ message: 'only a message' }, { code: 'internal', message: 'only a message' }],
    [{ code: 7, message: 'numeric code' }, { code: 'internal', message: 'numeric code' }],
    [null, { code: 'internal', message: 'null' }],
    [undefined, { code: 'internal', message: 'undefined' }],
  ])('%o becomes %o', (failure, expected) => {
    expect(toUiError(failure)).toEqual(expected);
  });

  it.each([
    [{ error: { code: 'failed', message: 'I/O error: x' } }, { code: 'failed', message: 'I/O error: x' }],
    [{ refuse: 'invalid args `address` for command `join_check`' },
      { code: 'internal', message: 'invalid args `address` for command `join_check`' }],
  ])('a command refused with %o rejects with %o', async (answer, expected) => {
    double.answer('join_check', answer);
    await expect(api.joinCheck('x')).rejects.toEqual(expected);
  });

  it('a bridge that throws instead of rejecting still gives a record', async () => {
    window.__OMBRAFELL__ = { invoke: () => { throw new TypeError('not callable'); } };
    await expect(invoke('app_info')).rejects.toEqual({ code: 'internal', message: 'not callable' });
  });
});

describe('wrapper', () => {
  it.each([
    [() => api.hostNetworkAction('retry-forwarding'), 'host_network_action', { action: 'retry-forwarding' }],
    [() => api.hostPrepare(true, ['install-driver']), 'host_prepare', { direct: true, approved: ['install-driver'] }],
    [() => api.hostAnswerGuest(false), 'host_answer_guest', { allow: false }],
    [() => api.hostRemoveGuest('ab12'), 'host_remove_guest', { id: 'ab12' }],
    [() => api.joinPair('10.0.0.5', '123456'), 'join_pair', { address: '10.0.0.5', pin: '123456' }],
    [() => api.settingsSet({ hostControllers: 'xbox' }), 'settings_set', { settings: { hostControllers: 'xbox' } }],
    [() => api.logUi('warn', 'w'), 'log_ui', { level: 'warn', message: 'w' }],
    [() => updates.install(), 'update_install', {}],
  ])('%s sends %s with its named arguments', async (call, name, args) => {
    await call();
    expect(double.calls).toEqual([{ name, args }]);
  });

  it('events hand the payload to the handler until unsubscribed', async () => {
    const seen = [];
    const stop = await listen('host-paired', (name) => seen.push(name));
    const progress = await updates.onProgress((done, total) => seen.push([done, total]));
    double.emit('host-paired', 'Laptop');
    double.emit('update-progress', { done: 5, total: 10 });
    stop();
    progress();
    double.emit('host-paired', 'Again');
    expect(seen).toEqual(['Laptop', [5, 10]]);
  });
});

describe('log forwarding', () => {
  function page() {
    const target = new EventTarget();
    const app = { config: {} };
    forwardLogs(target, app);
    return { target, app, logged: () => double.argsOf('log_ui') };
  }

  it('sends the four kinds with their message forms', async () => {
    const { target, app, logged } = page();
    const error = new Event('error');
    Object.assign(error, { message: 'x is undefined', filename: 'ombrafell://app/a.js', lineno: 3, colno: 7 });
    target.dispatchEvent(error);
    const rejection = new Event('unhandledrejection');
    rejection.reason = { code: 'internal', message: 'no release notes to open' };
    target.dispatchEvent(rejection);
    const thrown = new Error('render broke');
    const console = vi.spyOn(globalThis.console, 'error').mockImplementation(() => {});
    app.config.errorHandler(thrown, null, 'render function');
    expect(console).toHaveBeenCalledWith(thrown);
    console.mockRestore();
    app.config.warnHandler('Invalid prop: type check failed', null, '\n  at <OptionGroup>\n  at <App>');
    expect(logged()).toEqual([
      { level: 'error', message: 'x is undefined (ombrafell://app/a.js:3:7)' },
      { level: 'error', message: 'unhandled rejection: no release notes to open' },
      { level: 'error', message: `render function: render broke\n${thrown.stack}` },
      { level: 'warn', message: 'Invalid prop: type check failed\n  at <OptionGroup>\n  at <App>' },
    ]);
  });

  it.each([
    [Object.assign(new Error('e'), { stack: 'Error: e\n  at f' }), 'e\nError: e\n  at f'],
    [{ message: 'm' }, 'm'],
    ['text', 'text'],
    [42, '42'],
  ])('an error %o is written as %j', (error, text) => {
    expect(describeError(error)).toBe(text);
  });

  it('a failure to send is ignored', async () => {
    double.answer('log_ui', { refuse: 'no' });
    const { target } = page();
    target.dispatchEvent(new Event('error'));
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

  it('does nothing outside the shell', () => {
    removeDouble();
    const target = new EventTarget();
    const app = { config: {} };
    forwardLogs(target, app);
    target.dispatchEvent(new Event('error'));
    expect(app.config.errorHandler).toBeUndefined();
  });
});
