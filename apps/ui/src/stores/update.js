// Updates of the app: checks (at start, daily and on demand), installation and its progress.
import { defineStore } from 'pinia';
import { ref } from 'vue';

import { toUiError, updates } from '../api.js';

export const DAY_MS = 86_400_000;

export const useUpdateStore = defineStore('update', () => {
  const status = ref(null);
  const checking = ref(false);
  const installing = ref(false);
  const progress = ref(0);
  const error = ref(null);
  const dismissed = ref(null);

  let daily = null;

  async function check() {
    if (checking.value || installing.value) return;
    checking.value = true;
    error.value = null;
    try {
      status.value = await updates.check();
    } catch (failure) {
      error.value = toUiError(failure).message;
    } finally {
      checking.value = false;
    }
  }

  // `enabled` is asked afresh before each automatic check.
  function startAutomaticChecks(enabled) {
    if (enabled()) check();
    if (daily !== null) return;
    daily = setInterval(() => {
      if (enabled()) check();
    }, DAY_MS);
  }

  function stopAutomaticChecks() {
    if (daily !== null) clearInterval(daily);
    daily = null;
  }

  async function install() {
    if (installing.value || !status.value?.available) return;
    installing.value = true;
    progress.value = 0;
    error.value = null;
    let unsubscribe = null;
    try {
      unsubscribe = await updates.onProgress((done, total) => {
        progress.value = total ? done / total : 0;
      });
      await updates.install();
    } catch (failure) {
      error.value = toUiError(failure).message;
    } finally {
      installing.value = false;
      if (unsubscribe) unsubscribe();
    }
  }

  // A failure is left to the framework's error hook, which logs it.
  function openNotes() {
    return updates.openNotes();
  }

  function dismiss() {
    dismissed.value = status.value?.available?.version ?? null;
  }

  return {
    status,
    checking,
    installing,
    progress,
    error,
    dismissed,
    check,
    startAutomaticChecks,
    stopAutomaticChecks,
    install,
    openNotes,
    dismiss,
  };
});
