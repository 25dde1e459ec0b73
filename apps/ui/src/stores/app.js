// The app's own state: the screen shown, the app's version, the settings, the local
// controllers and the router ports dialog.
import { defineStore } from 'pinia';
import { ref } from 'vue';

import { api, appWindow, toUiError } from '../api.js';

export const SETTINGS_PLACEHOLDER = Object.freeze({
  stream: {
    optimizeAutomatically: true,
    favor: 'frame-rate',
    resolution: null,
    fps: 60,
    bitrateKbps: null,
    displayMode: 'borderless',
    codec: 'auto',
    vsync: null,
    performanceOverlay: false,
    unsharedControllers: [],
    cutBlackBars: true,
  },
  hostControllers: 'automatic',
  recentHosts: [],
});

const copy = (value) => JSON.parse(JSON.stringify(value));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// What `next` changes against `base`, as a change that can be applied to a newer record:
// top-level keys, and the keys of `stream` one by one.
function changeBetween(base, next) {
  return (record) => {
    for (const key of Object.keys(next)) {
      if (key === 'stream' && next.stream && typeof next.stream === 'object') {
        const from = base.stream ?? {};
        record.stream = record.stream ?? {};
        for (const field of Object.keys(next.stream)) {
          if (!same(from[field], next.stream[field])) record.stream[field] = copy(next.stream[field]);
        }
      } else if (!same(base[key], next[key])) {
        record[key] = copy(next[key]);
      }
    }
    return record;
  };
}

export const useAppStore = defineStore('app', () => {
  const screen = ref('start');
  const info = ref(null);
  const settings = ref(copy(SETTINGS_PLACEHOLDER));
  const controllers = ref(null);
  const ports = ref(null);
  const error = ref(null);

  // Reads and writes of the settings run one at a time, in the order asked: each change is
  // applied to the newest record the shell has confirmed, so no change undoes another, and a
  // read after the shell changed the file is not overtaken by an older write.
  let settingsQueue = Promise.resolve();
  function serialised(step) {
    const run = settingsQueue.then(step);
    settingsQueue = run.catch(() => {});
    return run;
  }

  async function readSettings() {
    settings.value = await api.settingsGet();
  }

  async function load() {
    const loading = [
      api.appInfo().then((value) => {
        info.value = value;
      }),
      serialised(readSettings),
    ];
    const results = await Promise.allSettled(loading);
    const failed = results.find((result) => result.status === 'rejected');
    if (failed) error.value = toUiError(failed.reason);
  }

  // Reads the settings again after the shell changed them (the host lists after a join).
  function reloadSettings() {
    return serialised(readSettings).catch(() => {});
  }

  // `change` is a function that edits a copy of the newest record.
  function changeSettings(change) {
    return serialised(async () => {
      const record = change(copy(settings.value));
      try {
        await api.settingsSet(record);
        settings.value = record;
      } catch (failure) {
        error.value = toUiError(failure);
      }
    });
  }

  // Saves a whole record made from the shown settings: what it changes is applied to the
  // newest record when its turn comes.
  function saveSettings(next) {
    return changeSettings(changeBetween(copy(settings.value), copy(next)));
  }

  function go(next) {
    screen.value = next;
  }

  async function loadControllers() {
    controllers.value = null;
    try {
      controllers.value = await api.controllersList();
    } catch (failure) {
      controllers.value = [];
      error.value = toUiError(failure);
    }
  }

  function setControllerShared(key, shared) {
    return changeSettings((record) => {
      const list = (record.stream.unsharedControllers ?? []).filter((k) => k !== key);
      if (!shared) list.push(key);
      record.stream.unsharedControllers = list;
      return record;
    });
  }

  function setHostControllers(value) {
    return changeSettings((record) => {
      record.hostControllers = value;
      return record;
    });
  }

  async function showPorts() {
    try {
      ports.value = await api.routerPorts();
    } catch (failure) {
      error.value = toUiError(failure);
    }
  }

  function closePorts() {
    ports.value = null;
  }

  async function toggleFullscreen() {
    try {
      await appWindow.windowToggleFullscreen();
    } catch (failure) {
      error.value = toUiError(failure);
    }
  }

  function quit() {
    return appWindow.quit().catch(() => {});
  }

  return {
    screen,
    info,
    settings,
    controllers,
    ports,
    error,
    load,
    reloadSettings,
    changeSettings,
    saveSettings,
    go,
    loadControllers,
    setControllerShared,
    setHostControllers,
    showPorts,
    closePorts,
    toggleFullscreen,
    quit,
  };
});
