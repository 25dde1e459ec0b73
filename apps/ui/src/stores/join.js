// Joining another PC: the address, the pairing check, the PIN and the stream.
import { defineStore } from 'pinia';
import { ref } from 'vue';

import { api, toUiError } from '../api.js';
import { useAppStore } from './app.js';

// The more telling of two stream ends: a failure before a normal end before a cancellation.
const weight = { failed: 2, closed: 1, cancelled: 0 };
function worse(a, b) {
  if (!a) return b;
  return (weight[b?.reason] ?? 0) > (weight[a?.reason] ?? 0) ? b : a;
}

export const useJoinStore = defineStore('join', () => {
  const phase = ref('address');
  const address = ref('');
  const pin = ref('');
  const ended = ref(null);
  const error = ref(null);

  let subscription = null;
  // Streams this page started (or is starting) whose end has not arrived yet. Each stream
  // sends exactly one end, and the ends carry nothing that tells two streams apart, so the
  // page leaves the streaming phase only once every stream it started has ended.
  let running = 0;
  let heldEnd = null;

  function keep(failure) {
    const record = toUiError(failure);
    if (record.code !== 'cancelled') error.value = record;
  }

  function showEnd(payload) {
    ended.value = payload ?? null;
    error.value = payload?.error ? toUiError(payload.error) : null;
    phase.value = 'ended';
  }

  function onEnded(payload) {
    if (running === 0) {
      showEnd(payload);
      return;
    }
    running -= 1;
    heldEnd = worse(heldEnd, payload);
    if (running > 0) return;
    const shown = heldEnd;
    heldEnd = null;
    showEnd(shown);
  }

  // Subscribes once; a subscription that could not be made is tried again by the next stream.
  function subscribe() {
    subscription ??= api.onStreamEnded(onEnded).catch((failure) => {
      subscription = null;
      throw failure;
    });
    return subscription;
  }

  async function startStream() {
    await subscribe();
    ended.value = null;
    running += 1;
    try {
      await api.joinStream(address.value);
    } catch (failure) {
      running -= 1;
      if (running === 0) heldEnd = null;
      throw failure;
    }
    // The end may have arrived before the answer.
    if (running > 0) phase.value = 'streaming';
  }

  async function connect(to = address.value) {
    address.value = String(to ?? '').trim();
    error.value = null;
    phase.value = 'checking';
    const app = useAppStore();
    try {
      let paired;
      try {
        paired = await api.joinCheck(address.value);
      } finally {
        await app.reloadSettings();
      }
      if (paired) {
        await startStream();
      } else {
        pin.value = '';
        phase.value = 'pin';
      }
    } catch (failure) {
      phase.value = 'address';
      keep(failure);
    }
  }

  async function submitPin() {
    error.value = null;
    phase.value = 'pairing';
    const app = useAppStore();
    try {
      try {
        await api.joinPair(address.value, pin.value);
      } finally {
        await app.reloadSettings();
      }
      await startStream();
    } catch (failure) {
      phase.value = 'pin';
      keep(failure);
    }
  }

  async function cancel() {
    try {
      await api.joinCancel();
    } catch (failure) {
      keep(failure);
    }
  }

  function reset() {
    phase.value = 'address';
    pin.value = '';
    ended.value = null;
    error.value = null;
  }

  return { phase, address, pin, ended, error, connect, submitPin, cancel, reset };
});
