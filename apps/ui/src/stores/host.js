// Sharing this PC: preparation with its consents, pairing events, the status poll and stop.
import { defineStore } from 'pinia';
import { ref } from 'vue';

import { api, appWindow, toUiError } from '../api.js';

export const FAST_POLL_MS = 500;
export const SLOW_POLL_MS = 3000;

// The poll runs fast while the network state is still settling.
export function pollDelay(network) {
  if (!network || network.lookup === 'checking' || network.forwarding === 'trying') return FAST_POLL_MS;
  return SLOW_POLL_MS;
}

export const useHostStore = defineStore('host', () => {
  const phase = ref('idle');
  const direct = ref(false);
  const network = ref(null);
  const consent = ref(null);
  const pin = ref(null);
  const addresses = ref([]);
  const guests = ref([]);
  const lastPaired = ref(null);
  const asking = ref(null);
  const pausedUntil = ref(null);
  const streaming = ref(0);
  const live = ref(null);
  const sessions = ref([]);
  const error = ref(null);

  // Consent ids the user approved; kept for the life of the page.
  const approved = [];
  // The event subscriptions: the ends of all of them, once they are in place.
  let subscription = null;
  let pollTimer = null;
  let pollChain = 0;
  // Counts status checks and stops: a check's answer is used only while no newer check or
  // stop has begun since it began.
  let checkGeneration = 0;
  // Streaming guests in the newest answer, read before the window is minimised so that two
  // answers that overlap minimise it once.
  let seenStreaming = 0;
  let stops = 0;

  function fail(failure) {
    error.value = toUiError(failure);
  }

  async function checkStreaming() {
    checkGeneration += 1;
    const generation = checkGeneration;
    const current = () => generation === checkGeneration;
    try {
      const status = await api.hostStatus();
      if (!current()) return;
      const active = status?.activeSessions ?? 0;
      const rose = seenStreaming === 0 && active > 0;
      seenStreaming = active;
      if (rose) await appWindow.windowMinimize().catch(() => {});
      if (!current()) return;
      network.value = status?.network ?? null;
      streaming.value = active;
      live.value = status?.live ?? null;
      sessions.value = status?.sessions ?? [];
      const found = await api.localAddresses();
      if (current()) addresses.value = found ?? [];
    } catch {
      // a failed poll changes nothing; the next one tries again
    }
  }

  function stopPolling() {
    pollChain += 1;
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  }

  function startPolling() {
    stopPolling();
    const chain = pollChain;
    const schedule = () => {
      pollTimer = setTimeout(async () => {
        pollTimer = null;
        await checkStreaming();
        if (chain === pollChain) schedule();
      }, pollDelay(network.value));
    };
    schedule();
  }

  // Makes the event subscriptions unless they are in place or being made. If one cannot be
  // made, those that were are ended, so that the next start makes all of them again.
  function subscribe() {
    subscription ??= listenAll().catch((failure) => {
      subscription = null;
      throw failure;
    });
    return subscription;
  }

  async function listenAll() {
    const made = await Promise.allSettled([
      api.onPin((payload) => {
        pin.value = payload;
        asking.value = null;
        pausedUntil.value = null;
      }),
      api.onPaired((name) => {
        lastPaired.value = name;
        asking.value = null;
        refreshGuests();
      }),
      api.onAsking((name) => {
        asking.value = name;
      }),
      api.onPaused((seconds) => {
        pausedUntil.value = Date.now() + Number(seconds) * 1000;
      }),
      api.onPairingFailed((failure) => {
        fail(failure);
      }),
    ]);
    const failed = made.find((result) => result.status === 'rejected');
    if (failed) {
      for (const result of made) {
        if (result.status === 'fulfilled' && typeof result.value === 'function') result.value();
      }
      throw failed.reason;
    }
    return made.map((result) => result.value);
  }

  // After a step that follows a successful preparation fails, the engine serves and the
  // network may be open: hosting is stopped before the screen offers to start again.
  async function undoPreparation(record) {
    phase.value = 'stopping';
    let message = `${record.message}. Hosting was stopped.`;
    try {
      await api.hostStop();
    } catch (failure) {
      message = `${record.message}. Stopping hosting failed too: ${toUiError(failure).message}`;
    }
    pin.value = null;
    asking.value = null;
    pausedUntil.value = null;
    return { ...record, message };
  }

  async function start(wanted) {
    direct.value = Boolean(wanted);
    phase.value = 'preparing';
    consent.value = null;
    error.value = null;
    let prepared = false;
    try {
      await api.hostPrepare(direct.value, [...approved]);
      prepared = true;
      await subscribe();
      const [found, paired] = await Promise.all([api.localAddresses(), api.hostGuests()]);
      addresses.value = found ?? [];
      guests.value = paired ?? [];
      await api.hostStartPairing();
      await checkStreaming();
      phase.value = 'ready';
      startPolling();
    } catch (failure) {
      const record = toUiError(failure);
      if (record.code === 'needs-consent' && record.consent && !prepared) {
        consent.value = record.consent;
        phase.value = 'consent';
      } else {
        error.value = prepared ? await undoPreparation(record) : record;
        phase.value = 'idle';
      }
    }
  }

  function approve() {
    const request = consent.value;
    if (request && !approved.includes(request.id)) approved.push(request.id);
    return start(direct.value);
  }

  function decline() {
    consent.value = null;
    phase.value = 'idle';
  }

  async function answer(allow) {
    asking.value = null;
    try {
      await api.hostAnswerGuest(allow);
    } catch (failure) {
      fail(failure);
    }
  }

  async function refreshGuests() {
    try {
      guests.value = (await api.hostGuests()) ?? [];
    } catch (failure) {
      fail(failure);
    }
  }

  async function removeGuest(id) {
    try {
      await api.hostRemoveGuest(id);
    } catch (failure) {
      fail(failure);
    }
    await refreshGuests();
  }

  async function stop() {
    stopPolling();
    checkGeneration += 1;
    stops += 1;
    seenStreaming = 0;
    streaming.value = 0;
    live.value = null;
    sessions.value = [];
    network.value = null;
    phase.value = 'stopping';
    try {
      await api.hostStop();
    } catch (failure) {
      fail(failure);
    }
    pin.value = null;
    asking.value = null;
    pausedUntil.value = null;
    phase.value = 'idle';
  }

  // Reads the local addresses outside the start and the polls (the ports dialog names this
  // PC's LAN address before hosting). A failure leaves the list as it was.
  async function loadAddresses() {
    try {
      addresses.value = (await api.localAddresses()) ?? [];
    } catch {
      // the dialog names the address in words instead
    }
  }

  async function networkAction(action) {
    const stopsBefore = stops;
    try {
      await api.hostNetworkAction(action);
    } catch (failure) {
      fail(failure);
    }
    // No check once hosting has stopped meanwhile.
    if (stops === stopsBefore) await checkStreaming();
  }

  return {
    phase,
    direct,
    network,
    consent,
    pin,
    addresses,
    guests,
    lastPaired,
    asking,
    pausedUntil,
    streaming,
    live,
    sessions,
    error,
    approvedIds: () => [...approved],
    checkStreaming,
    startPolling,
    stopPolling,
    start,
    approve,
    decline,
    answer,
    refreshGuests,
    removeGuest,
    stop,
    networkAction,
    loadAddresses,
  };
});
