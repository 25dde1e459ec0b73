// The host screen in Chromium with the shell double: each phase and form as it looks, and
// what its buttons send.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { act, answer, calls, emit, expectPicture, fixtures, pauseClockAhead, read, settle, text, withPage } from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const focused = (page) => page.evaluate(() => document.activeElement?.dataset.test ?? document.activeElement?.tagName);
const texts = async (page, selector) => (await page.locator(selector).allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim());

// The host screen with hosting started and its first status polled.
async function hosting(page) {
  await page.click('[data-test=rail-host]');
  await settle(page);
  await act(page, 'host', 'start', false);
  await settle(page);
  assert.equal(await read(page, 'host', 'phase'), 'ready');
}

const withStatus = (network) => ({ ...fixtures.hostStatus.settled, network: { ...fixtures.hostStatus.settled.network, ...network } });

async function showStatus(page, status, addresses) {
  await answer(page, 'host_status', { value: status });
  if (addresses) await answer(page, 'local_addresses', { value: addresses });
  await act(page, 'host', 'checkStreaming');
  await settle(page);
}

describe('host screen phases', () => {
  // Pages tall enough to show the whole screen.
  test('idle: the options, each saved at once; the switch; Start hosting focused first', () =>
    withPage({ height: 1300 }, async (page) => {
      await page.click('[data-test=rail-host]');
      await settle(page);
      assert.equal(await text(page, 'h1'), 'Share this PC');
      assert.equal(await focused(page), 'host-start');
      assert.deepEqual(await texts(page, '[data-test=host-options] .option-group .label'), [
        "Friends' controllers appear as", 'Frame rate limit', 'Stay awake while sharing', 'Allow new devices without asking',
      ]);
      // The fixture's settings: automatic, no limit, off, off.
      assert.deepEqual(await texts(page, '[data-test=host-options] [aria-pressed=true]'), ['✓Automatic', '✓No limit', '✓Off', '✓Off']);
      await expectPicture(page, 'host-idle');

      const cases = [
        ['hostControllers', 'DualSense', 'dual-sense'],
        ['hostMaxFps', '60', 60],
        ['hostStayAwake', 'On', true],
        ['hostAutoAllow', 'On', true],
        ['hostMaxFps', 'No limit', null],
      ];
      for (const [key, label, value] of cases) {
        await page.locator(`[data-test=host-option-${key}] button`, { hasText: label }).click();
        await settle(page);
        const sent = await calls(page, 'settings_set');
        assert.deepEqual(sent.at(-1).settings[key], value, key);
      }
      assert.equal((await calls(page, 'settings_set')).length, cases.length);
      assert.deepEqual(await texts(page, '[data-test=host-options] [aria-pressed=true]'), ['✓DualSense', '✓No limit', '✓On', '✓On']);

      const upnp = page.locator('[data-test=host-upnp]');
      assert.equal(await text(page, '[data-test=host-upnp]'), 'Open ports with UPnP: Off');
      await upnp.click();
      assert.equal(await text(page, '[data-test=host-upnp]'), 'Open ports with UPnP: On');
      assert.equal(await upnp.getAttribute('aria-checked'), 'true');
      await page.click('[data-test=host-ports]');
      await settle(page);
      assert.equal(await text(page, '[role=dialog] h1'), 'Router ports');
      await page.click('[data-test=ports-close]');
      await answer(page, 'host_prepare', { hold: true });
      await page.click('[data-test=host-start]');
      await settle(page);
      assert.deepEqual(await calls(page, 'host_prepare'), [{ direct: true, approved: [] }]);
      // The switch is kept for the page only.
      assert.equal((await calls(page, 'settings_set')).length, cases.length);

      assert.equal(await text(page, 'h1'), 'Getting ready…');
      assert.deepEqual(await texts(page, '[data-test=host-busy] p'),
        ['Setting up…', "The first time, Windows asks for permission to install the driver for friends' controllers."]);
      await expectPicture(page, 'host-preparing');
    }));

  test('ready: no PIN yet, then a PIN and who joined; stopping', () =>
    withPage({ height: 1250 }, async (page) => {
      await hosting(page);
      assert.equal(await text(page, 'h1'), 'Sharing this PC');
      assert.equal(await text(page, '[aria-current=step] .step-name'), 'Sharing');
      assert.deepEqual(await texts(page, '[data-test=pin-digits] .digit'), ['·', '·', '·', '·', '·', '·']);
      assert.equal(await text(page, '[data-test=pin-valid]'), 'Valid for 3 minutes. A new one appears after each friend joins.');
      assert.equal(await focused(page), 'copy');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Copy 192.168.1.20');
      await expectPicture(page, 'host-ready-no-pin');

      await emit(page, 'host-pin', { pin: '042917', validSeconds: 240 });
      await emit(page, 'host-paired', 'Laptop');
      await settle(page);
      assert.deepEqual(await texts(page, '[data-test=pin-digits] .digit'), ['0', '4', '2', '9', '1', '7']);
      assert.equal(await text(page, '[data-test=pin-valid]'), 'Valid for 4 minutes. A new one appears after each friend joins.');
      assert.equal(await text(page, '[data-test=pin-joined]'), 'Laptop joined');
      assert.deepEqual(await texts(page, '[data-test=friend-name]'), ['Laptop', 'Living room PC']);
      assert.equal(await text(page, '[data-test=friends-count]'), '2');
      await expectPicture(page, 'host-ready-pin');

      await page.setViewportSize({ width: 900, height: 1900 });
      await settle(page);
      const [pinCard, network] = await Promise.all(['[data-test=pin-offer]', '[data-test=network]']
        .map((s) => page.locator(s).boundingBox()));
      assert.ok(network.y > pinCard.y + pinCard.height, 'one column');
      await expectPicture(page, 'host-narrow');

      await page.locator('[data-test=friend-remove]').first().click();
      await settle(page);
      assert.deepEqual(await calls(page, 'host_remove_guest'), [{ id: fixtures.guests[0].id }]);
      assert.equal(await page.locator('[data-test=friend-remove]').first().getAttribute('aria-label'), 'Remove Laptop');

      await answer(page, 'host_stop', { hold: true });
      await page.click('[data-test=host-stop]');
      await settle(page);
      assert.equal(await text(page, 'h1'), 'Stopping…');
      assert.equal(await text(page, '[data-test=host-busy]'), 'Stopping…');
      await page.evaluate(() => window.__double.release('host_stop'));
      await settle(page);
      assert.equal(await read(page, 'host', 'phase'), 'idle');
      assert.equal(await focused(page), 'host-start');
    }));

  test('asking: Allow focused first, then answered; a pause counts down and the next PIN ends it', () =>
    withPage({ height: 1250 }, async (page) => {
      await hosting(page);
      await emit(page, 'host-asking', 'Living room PC');
      await settle(page);
      assert.equal(await text(page, '[data-test=pin-asking] .eyebrow'), 'Someone typed the PIN');
      assert.equal(await text(page, '[data-test=asking-name]'), 'Living room PC');
      assert.equal(await page.locator('[role=alertdialog]').count(), 1);
      assert.equal(await focused(page), 'asking-allow');
      await expectPicture(page, 'host-asking');
      await page.keyboard.press('Enter');
      await settle(page);
      assert.deepEqual(await calls(page, 'host_answer_guest'), [{ allow: true }]);
      assert.equal(await page.locator('[data-test=pin-asking]').count(), 0);
      assert.equal(await focused(page), 'copy');
      await emit(page, 'host-asking', 'Laptop');
      await settle(page);
      await page.click('[data-test=asking-refuse]');
      await settle(page);
      assert.deepEqual((await calls(page, 'host_answer_guest')).at(-1), { allow: false });

      // A pause that starts between two ticks of the screen's clock; the clock stands still
      // between steps so that only the test's own time counts.
      await pauseClockAhead(page, 300);
      try {
        await emit(page, 'host-paused', 30);
        await settle(page, 0);
        const countdown = [];
        for (let second = 0; second < 3; second += 1) {
          countdown.push(await text(page, '[data-test=paused-countdown]'));
          await settle(page, 1000);
        }
        assert.deepEqual(countdown, ['New PIN in 30 s', 'New PIN in 29 s', 'New PIN in 28 s']);
        assert.equal(await text(page, '[data-test=pin-paused] .eyebrow'), 'Pairing paused');
        await expectPicture(page.locator('[data-test=pin-paused]'), 'host-paused');
        await emit(page, 'host-pin', { pin: '551200', validSeconds: 180 });
        await settle(page, 0);
        assert.equal(await page.locator('[data-test=pin-paused]').count(), 0);
        assert.deepEqual(await texts(page, '[data-test=pin-digits] .digit'), ['5', '5', '1', '2', '0', '0']);
      } finally {
        await page.clock.resume();
      }
    }));

  test('sessions: chips, rows and a guest\'s details', () =>
    withPage({ height: 1850 }, async (page) => {
      await hosting(page);
      assert.equal(await page.locator('[data-test=sessions]').count(), 0);
      const session = fixtures.hostStatus.streaming.sessions[0];
      const status = {
        ...fixtures.hostStatus.streaming,
        activeSessions: 2,
        sessions: [
          { ...session, frames: 12345, connectedSecs: 3725, softwareDecode: false, hardwareCodecs: ['h264', 'hevc'] },
          { ...session, guest: 'Mia', address: '203.0.113.50:40000', homeNetwork: false, lost: 4, askedCodec: 'av1',
            askedHeight: 1080, askedBitrateKbps: 20000, shared: true, connectedSecs: 59 },
        ],
      };
      await showStatus(page, status);
      assert.equal(await text(page, '[data-test=sessions-count]'), '2');
      assert.deepEqual(await texts(page, '[data-test=sessions-chips] li'), ['1280×720', '60 fps', 'H.264', '12.0 Mbit/s', 'Automatic']);
      assert.deepEqual(await texts(page, '[data-test=session-line]'), [
        'Laptop · Home network · 11.8 Mbit/s arriving',
        'Mia · Internet · 11.8 Mbit/s arriving · 4 lost',
      ]);
      const details = page.locator('[data-test=session-details]');
      assert.equal(await details.nth(1).getAttribute('aria-label'), 'Details for Mia');
      await details.nth(0).click();
      await details.nth(1).click();
      await settle(page);
      assert.deepEqual(await texts(page, '[data-test=session-details]'), ['Hide', 'Hide']);
      // Each row as "label: value".
      const rows = (n) => page.locator('[data-test=session-table]').nth(n).locator('tr')
        .evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim()).join(': ')));
      assert.deepEqual(await rows(0), [
        'Picture: 1280×720, 60 fps',
        'Codec: H.264, decoded on the graphics card (libx264)',
        'Bitrate: 12.0 Mbit/s sent, 11.8 Mbit/s arriving',
        'Connection: Home network, 192.168.1.31:50112; queueing adds 1.5 ms',
        'Frames: 12,345 received, 3 repaired by error correction (10%), 0 lost',
        'Asked for: automatic codec, 720p, 60 fps, automatic bitrate',
        'Decodes in hardware: H.264, HEVC',
        'Playing for: 62 min 5 s',
      ]);
      assert.deepEqual((await rows(1)).slice(1), [
        'Codec: H.264, decoded on the processor (libx264)',
        'Bitrate: 12.0 Mbit/s sent, 11.8 Mbit/s arriving',
        'Connection: Internet or VPN, 203.0.113.50:40000; queueing adds 1.5 ms',
        'Frames: 1,200 received, 3 repaired by error correction (10%), 4 lost',
        'Asked for: AV1, 1080p, 60 fps, 20.0 Mbit/s · joined a stream another friend started, so their settings apply',
        'Decodes in hardware: none',
        'Playing for: 59 s',
      ]);
      await details.nth(1).click();
      await settle(page);
      await expectPicture(page, 'host-sessions');

      // Without a running encode: no chips, an empty picture, "?" for codec and bitrate.
      await showStatus(page, { ...status, live: { ...status.live, frameSkipping: true } });
      assert.equal((await rows(0))[0], 'Picture: 1280×720, 60 fps (skipping frames while the connection catches up)');
      await showStatus(page, { ...status, live: null });
      assert.equal(await page.locator('[data-test=sessions-chips]').count(), 0);
      assert.deepEqual((await rows(0)).slice(0, 3), ['Picture: ', 'Codec: ?, decoded on the graphics card', 'Bitrate: ? sent, 11.8 Mbit/s arriving']);
      await showStatus(page, { ...status, activeSessions: 0, sessions: [] });
      assert.equal(await page.locator('[data-test=sessions]').count(), 0);
    }));
});

describe('addresses to share', () => {
  const sectionAddresses = (page, part) => texts(page, `[data-test=network-${part}] [data-test=address]`);

  test('a public address found by the lookup and the local list shows once; the lookup\'s states', () =>
    withPage({}, async (page) => {
      await hosting(page);
      const addresses = [...fixtures.localAddresses, { ip: '203.0.113.7', kind: 'public', interface: 'Ethernet' },
        { ip: '198.51.100.2', kind: 'public', interface: 'Wi-Fi' }];
      await showStatus(page, fixtures.hostStatus.settled, addresses);
      assert.deepEqual(await sectionAddresses(page, 'public'), ['203.0.113.7', '198.51.100.2']);
      assert.deepEqual(await sectionAddresses(page, 'lan'), ['192.168.1.20']);
      assert.deepEqual(await sectionAddresses(page, 'overlay'), ['100.101.102.103']);
      assert.equal(await text(page, '[data-test=public-source]'), 'Reported by your router. Reachability is not verified.');

      const cases = [
        [{ publicIp: null, lookup: 'checking' }, fixtures.localAddresses, [], 'Looking up your public IPv4…', true],
        [{ publicIp: null, lookup: 'failed', lookupMessage: 'the lookup service did not answer' }, fixtures.localAddresses,
          [], 'Public IPv4 not detected.', false],
        [{ source: 'internet-lookup', lookup: 'stale' }, [], ['203.0.113.7'],
          'Internet exit address reported by ipify; a VPN or proxy may change it. Reachability is not verified.', false],
      ];
      for (const [network, local, listed, source, checking] of cases) {
        await showStatus(page, withStatus(network), local);
        assert.deepEqual(await sectionAddresses(page, 'public'), listed, source);
        assert.equal(await text(page, '[data-test=public-source]'), source);
        assert.equal(await page.locator('[data-test=check-again]').isDisabled(), checking, source);
      }
      assert.equal(await text(page, '[data-test=public-stale]'), 'Last detected address; it may have changed. Check again.');
      assert.deepEqual(await texts(page, '[data-test=network] .none'), ['No address detected.', 'No address detected.']);
      await showStatus(page, withStatus({ publicIp: null, lookup: 'failed', lookupMessage: 'the lookup service did not answer' }));
      assert.equal(await text(page, '[data-test=lookup-message]'), 'the lookup service did not answer');
      await page.click('[data-test=check-again]');
      await settle(page);
      assert.deepEqual(await calls(page, 'host_network_action'), [{ action: 'check-public-ip' }]);
    }));

  test('the five forwarding states; only a failure offers a retry, which polls once', () =>
    withPage({}, async (page) => {
      await hosting(page);
      const states = [
        ['off', 'Automatic port forwarding is off.'],
        ['trying', 'Trying automatic port forwarding… Hosting is running.'],
        ['mapped', 'Router forwarding configured. Internet reachability is not verified.'],
        ['existing', 'An existing router rule forwards this port. It will be left unchanged.'],
        ['failed', 'Automatic port forwarding failed. Hosting continues over LAN or VPN.'],
      ];
      const seen = [];
      for (const [forwarding] of states) {
        await showStatus(page, withStatus({ forwarding }));
        seen.push([forwarding, await text(page, '[data-test=forwarding]'), await page.locator('[data-test=retry-forwarding]').count() === 1]);
      }
      assert.deepEqual(seen, states.map(([state, line]) => [state, line, state === 'failed']));
      assert.equal(await page.locator('[data-test=forwarding]').getAttribute('role'), 'status');
      await showStatus(page, withStatus({ forwarding: 'failed', forwardingMessage: 'the router refused the mapping' }));
      assert.equal(await text(page, '[data-test=forwarding]'), 'the router refused the mapping');

      // The regular poll is stopped so that only the retry's own poll counts.
      await act(page, 'host', 'stopPolling');
      await page.evaluate(() => window.__double.clear());
      await page.click('[data-test=retry-forwarding]');
      await settle(page, 100);
      const sent = await page.evaluate(() => window.__double.names());
      assert.deepEqual(sent, ['host_network_action', 'host_status', 'local_addresses']);
      assert.deepEqual(await calls(page, 'host_network_action'), [{ action: 'retry-forwarding' }]);
    }));

  test('copy: "Address copied", or how to copy by hand when the clipboard refuses', () =>
    withPage({}, async (page) => {
      await hosting(page);
      await page.evaluate(() => {
        window.__copied = [];
        window.__refuse = false;
        Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
          writeText: (t) => (window.__refuse ? Promise.reject(new DOMException('denied', 'NotAllowedError')) : (window.__copied.push(t), Promise.resolve())),
        } });
      });
      await page.click('[aria-label="Copy 100.101.102.103"]');
      await settle(page, 0);
      assert.equal(await text(page, '[data-test=copy-feedback]'), 'Address copied');
      assert.deepEqual(await page.evaluate(() => window.__copied), ['100.101.102.103']);
      await page.evaluate(() => { window.__refuse = true; });
      await page.click('[aria-label="Copy 203.0.113.7"]');
      await settle(page, 0);
      assert.equal(await text(page, '[data-test=copy-feedback]'), 'Select the address text to copy it.');
    }));
});

describe('guest names', () => {
  test('avatars of a one-character and an empty name; markup shown as text everywhere', () =>
    withPage({ answers: { host_guests: [{ id: 'a1', name: 'a' }, { id: 'e1', name: '' }, { id: 'h1', name: HOSTILE }] } },
      async (page) => {
        await hosting(page);
        assert.deepEqual(await texts(page, '[data-test=friend] [data-test=avatar]'), ['A', '', '>']);
        assert.deepEqual(await texts(page, '[data-test=friend-name]'), ['a', '', HOSTILE]);
        await emit(page, 'host-asking', HOSTILE);
        const session = fixtures.hostStatus.streaming.sessions[0];
        await showStatus(page, { ...fixtures.hostStatus.streaming, sessions: [{ ...session, guest: HOSTILE }] });
        assert.equal(await text(page, '[data-test=asking-name]'), HOSTILE);
        assert.equal(await text(page, '[data-test=session-guest]'), HOSTILE);
        assert.equal(await page.locator('[data-test=session-details]').getAttribute('aria-label'), `Details for ${HOSTILE}`);
        await page.waitForTimeout(200);
        assert.equal(await page.locator('img').count(), 0);
      }));
});
