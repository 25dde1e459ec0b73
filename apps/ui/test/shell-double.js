// A double of the shell's script bridge for the front end's tests, in Node (Vitest) and in a
// browser page (injected before the page loads). It offers what the bridge offers: invoke,
// listen and the window operations, and lets the test script each command's answers, read
// the calls made, and push events.
//
// Answers, per command (or 'listen EVENT'), taken in order (the last one repeats):
//   { value: V }            resolves with V
//   { error: { code, message } } rejects with that record
//   { refuse: 'text' }      rejects with plain text, as the shell does for a refused call
//   { delay: ms, then: A }  answers A after ms (through setTimeout, so fake timers drive it)
//   { hold: true }          a promise the test settles: see `held(name)`
// Commands without a script answer from `defaults` (the fixtures), or null.
(function (root) {
  function create(options) {
    const defaults = Object.assign({}, (options && options.defaults) || {});
    const scripts = new Map();
    const listeners = new Map();
    const pending = [];
    const calls = [];
    let nextListener = 1;
    let fullscreen = false;

    function copy(value) {
      return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
    }

    function settle(answer, name) {
      if (!answer) return Promise.resolve(name in defaults ? copy(defaults[name]) : null);
      if ('delay' in answer) {
        return new Promise((resolve) => setTimeout(resolve, answer.delay)).then(() => settle(answer.then, name));
      }
      if ('value' in answer) return Promise.resolve(copy(answer.value));
      if ('error' in answer) return Promise.reject(copy(answer.error));
      if ('refuse' in answer) return Promise.reject(String(answer.refuse));
      if (answer.hold) {
        return new Promise((resolve, reject) => {
          pending.push({ name, resolve, reject });
        });
      }
      return Promise.resolve(null);
    }

    function next(name) {
      const list = scripts.get(name);
      if (!list || list.length === 0) return undefined;
      return list.length > 1 ? list.shift() : list[0];
    }

    function record(name, args) {
      calls.push({ name, args: copy(args) });
    }

    const bridge = {
      invoke(name, args) {
        record(name, args === undefined ? {} : args);
        return settle(next(name), name);
      },
      // A subscription can be scripted as 'listen EVENT': it is made once its answer
      // resolves, and not at all when the answer fails.
      listen(event, callback) {
        record('listen', { event: String(event) });
        const subscribe = () => {
          const id = nextListener++;
          listeners.set(id, { event: String(event), callback });
          return () => {
            listeners.delete(id);
          };
        };
        const scripted = next(`listen ${event}`);
        return scripted ? settle(scripted, `listen ${event}`).then(subscribe) : Promise.resolve(subscribe());
      },
      window: {
        minimize() {
          record('window.minimize', {});
          return settle(next('window.minimize'), 'window.minimize');
        },
        isFullscreen() {
          record('window.isFullscreen', {});
          const scripted = next('window.isFullscreen');
          return scripted ? settle(scripted, 'window.isFullscreen') : Promise.resolve(fullscreen);
        },
        setFullscreen(on) {
          record('window.setFullscreen', { on: Boolean(on) });
          const scripted = next('window.setFullscreen');
          if (!scripted) fullscreen = Boolean(on);
          return settle(scripted, 'window.setFullscreen');
        },
        close() {
          record('window.close', {});
          return settle(next('window.close'), 'window.close');
        },
      },
    };

    return {
      bridge,
      calls,
      // Scripts the answers of one command (or window operation, as 'window.minimize').
      answer(name, ...answers) {
        scripts.set(name, answers);
        return this;
      },
      // The calls of one command, their arguments in order.
      argsOf(name) {
        return calls.filter((c) => c.name === name).map((c) => c.args);
      },
      names() {
        return calls.map((c) => c.name);
      },
      clear() {
        calls.length = 0;
      },
      // Calls answered with { hold: true } that the test has not settled yet, oldest first.
      held(name) {
        return pending.filter((p) => !name || p.name === name);
      },
      release(name, value) {
        const at = pending.findIndex((p) => p.name === name);
        if (at < 0) throw new Error(`no held call of ${name}`);
        const [call] = pending.splice(at, 1);
        call.resolve(copy(value === undefined ? null : value));
      },
      fail(name, failure) {
        const at = pending.findIndex((p) => p.name === name);
        if (at < 0) throw new Error(`no held call of ${name}`);
        const [call] = pending.splice(at, 1);
        call.reject(copy(failure));
      },
      // Pushes an event to its listeners as the shell does ({event, payload}).
      emit(event, payload) {
        for (const listener of [...listeners.values()]) {
          if (listener.event === event) listener.callback({ event, payload: copy(payload) });
        }
      },
      listening(event) {
        return [...listeners.values()].filter((l) => l.event === event).length;
      },
    };
  }

  root.OmbrafellShellDouble = { create };
})(typeof globalThis !== 'undefined' ? globalThis : window);
