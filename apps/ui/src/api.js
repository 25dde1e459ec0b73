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
  let answer;
  try {
    answer = Promise.resolve(shell.invoke(name, args));
  } catch (failure) {
    answer = Promise.reject(failure);
  }
  return answer.catch((failure) => {
    throw toUiError(failure);
  });
}

// Subscribes to one event; the promise gives the function that ends the subscription.
export function listen(event, handler) {
  const shell = bridge();
  if (!shell) return Promise.resolve(() => {});
  return Promise.resolve(shell.listen(event, (message) => handler(message.payload)));
}

export const api = {
  appInfo: () => invoke('app_info'),
  localAddresses: () => invoke('local_addresses'),
  hostStatus: () => invoke('host_status'),
  hostNetworkAction: (action) => invoke('host_network_action', { action }),
  hostPrepare: (direct, approved) => invoke('host_prepare', { direct, approved }),
  hostStartPairing: () => invoke('host_start_pairing'),
  hostAnswerGuest: (allow) => invoke('host_answer_guest', { allow }),
  hostGuests: () => invoke('host_guests'),
  hostRemoveGuest: (id) => invoke('host_remove_guest', { id }),
  hostStop: () => invoke('host_stop'),
  joinCheck: (address) => invoke('join_check', { address }),
  joinPair: (address, pin) => invoke('join_pair', { address, pin }),
  joinStream: (address) => invoke('join_stream', { address }),
  joinCancel: () => invoke('join_cancel'),
  controllersList: () => invoke('controllers_list'),
  routerPorts: () => invoke('router_ports'),
  licences: () => invoke('licences'),
  removeFromPc: () => invoke('remove_from_pc'),
  settingsGet: () => invoke('settings_get'),
  settingsSet: (settings) => invoke('settings_set', { settings }),
  logUi: (level, message) => invoke('log_ui', { level, message }),

  onPin: (handler) => listen('host-pin', handler),
  onPaired: (handler) => listen('host-paired', handler),
  onAsking: (handler) => listen('host-asking', handler),
  onPaused: (handler) => listen('host-paused', handler),
  onPairingFailed: (handler) => listen('host-pairing-failed', handler),
  onStreamEnded: (handler) => listen('join-stream-ended', handler),
  onNotice: (handler) => listen('notice', handler),
};

export const updates = {
  check: () => invoke('update_check'),
  install: () => invoke('update_install'),
  openNotes: () => invoke('update_open_notes'),
  onProgress: (handler) => listen('update-progress', (payload) => handler(payload?.done ?? 0, payload?.total ?? 0)),
};

function windowOperation(run) {
  const shell = bridge();
  if (!shell) return Promise.reject(toUiError('the shell is not available'));
  return Promise.resolve()
    .then(() => run(shell.window))
    .catch((failure) => {
      throw toUiError(failure);
    });
}

export const appWindow = {
  windowMinimize: () => windowOperation((w) => w.minimize()),
  windowToggleFullscreen: () =>
    windowOperation(async (w) => {
      const full = await w.isFullscreen();
      await w.setFullscreen(!full);
    }),
  quit: () => windowOperation((w) => w.close()),
};
