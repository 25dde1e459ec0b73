// The script injected at document start into pages of the app's own origin.
#include "apps/ui/shell/gtk/bridge_script.hpp"

namespace ombrafell_app::gtk {

// Installs the page-side bridge only on the app's own scheme, and only once per page. Each request
// goes to the `ombrafell` message handler as JSON text. The first character of the answer picks
// the outcome: "v" resolves with the parsed value, "e" rejects with the parsed error, and anything
// else rejects with the remaining text. Listeners live only in the page. `__OMBRAFELL_EMIT__`
// parses the payload once and walks a copy of the listeners, so a callback may unsubscribe. A
// callback's error is rethrown from a timer, so later listeners still run.
const char* const bridge_script = R"js(
(function () {
  if (location.protocol !== 'ombrafell:' || window.__OMBRAFELL__) return;
  const handler = window.webkit.messageHandlers.ombrafell;
  const send = (message) =>
    handler.postMessage(JSON.stringify(message)).then((answer) => {
      const kind = answer.charAt(0);
      const text = answer.slice(1);
      if (kind === 'v') return JSON.parse(text);
      if (kind === 'e') throw JSON.parse(text);
      throw text;
    });
  const listeners = new Map();
  let next = 1;
  Object.defineProperty(window, '__OMBRAFELL__', {
    value: Object.freeze({
      invoke: (name, args) => send({ kind: 'invoke', name: String(name), args: args === undefined ? {} : args }),
      listen: (event, callback) => {
        const id = next++;
        listeners.set(id, { event: String(event), callback });
        return Promise.resolve(() => {
          listeners.delete(id);
        });
      },
      window: Object.freeze({
        minimize: () => send({ kind: 'window', op: 'minimize' }),
        isFullscreen: () => send({ kind: 'window', op: 'isFullscreen' }),
        setFullscreen: (on) => send({ kind: 'window', op: 'setFullscreen', on: Boolean(on) }),
        close: () => send({ kind: 'window', op: 'close' }),
      }),
    }),
  });
  Object.defineProperty(window, '__OMBRAFELL_EMIT__', {
    value: (event, payload) => {
      const value = JSON.parse(payload);
      for (const listener of [...listeners.values()]) {
        if (listener.event !== event) continue;
        try {
          listener.callback({ event, payload: value });
        } catch (error) {
          setTimeout(() => {
            throw error;
          });
        }
      }
    },
  });
})();
)js";

}  // namespace ombrafell_app::gtk
