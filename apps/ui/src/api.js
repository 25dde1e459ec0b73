// The shell's commands, events and window operations, as the pages use them.

function bridge() {
  return typeof window !== 'undefined' ? window.__OMBRAFELL__ : undefined;
}

// Whether the page runs inside the shell.
export function inShell() {
  return bridge() !== undefined;
}

// A failure as the stores keep it: a record with both code and message stays as it is;
// anything else is an internal error with its message or text.
export function toUiError(failure) {
  if (failure && typeof failure === 'object' && typeof failure.code === 'string' && typeof failure.message === 'string') {
    return failure;
  }
  const message = failure && typeof failure === 'object' && 'message' in failure ? String(failure.message) : String(failure);
  return { code: 'internal', message };
}

export function invoke(name, args) {
  const shell = bridge();
  if (!shell) return Promise.reject(toUiError('the shell is not available'));
  return shell.invoke(name, args).catch((failure) => {
    throw toUiError(failure);
  });
}

export function listen(event, handler) {
  const shell = bridge();
  if (!shell) return Promise.resolve(() => {});
  return shell.listen(event, (message) => handler(message.payload));
}

export const api = {
  appInfo: () => invoke('app_info'),
  routerPorts: () => invoke('router_ports'),
  licences: () => invoke('licences'),
  logUi: (level, message) => invoke('log_ui', { level, message }),
  onNotice: (handler) => listen('notice', handler),
};

export const appWindow = {
  windowMinimize: () => bridge()?.window.minimize(),
  async windowToggleFullscreen() {
    const shell = bridge();
    if (!shell) return;
    const full = await shell.window.isFullscreen();
    await shell.window.setFullscreen(!full);
  },
  quit: () => bridge()?.window.close(),
};
