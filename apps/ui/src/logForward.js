// Sends the page's script errors and framework warnings to the app's log.
import { api, inShell } from './api.js';

export function describe(error) {
  if (error instanceof Error) return `${error.message}\n${error.stack ?? ''}`;
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}

function send(level, message) {
  api.logUi(level, message).catch(() => {});
}

export function forwardLogs(target, app) {
  if (!inShell()) return;
  // An uncaught error is written with its own message; the event's text, which browsers
  // prefix ("Uncaught TypeError: …"), serves only when no error object carries one.
  target.addEventListener('error', (event) => {
    const error = event.error;
    const message = error && typeof error === 'object' && 'message' in error ? String(error.message) : event.message;
    send('error', `${message} (${event.filename}:${event.lineno}:${event.colno})`);
  });
  target.addEventListener('unhandledrejection', (event) => {
    send('error', `unhandled rejection: ${describe(event.reason)}`);
  });
  if (app) {
    app.config.errorHandler = (error, _instance, info) => {
      console.error(error);
      send('error', `${info}: ${describe(error)}`);
    };
    app.config.warnHandler = (message, _instance, trace) => {
      send('warn', `${message}${trace}`);
    };
  }
}
