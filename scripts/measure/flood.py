#!/usr/bin/env python3
"""The engine under floods. For each scenario a fresh `serve` (synthetic media) pairs a guest,
the test guest streams from it, ombrafell-flood floods for --seconds, and meanwhile `paired`
is asked again and again (a new run as soon as the last one has answered, after a pause of
--pause seconds). One JSON line per scenario:

- paired: the checks, how many failed (no answer, or not "paired"), and the time from the
  start of each run to its answer: median and largest, in milliseconds;
- stream: the frames the streaming guest received whole, and those lost (frames missing
  from the numbering between the first and the last received, and frames its reassembler
  gave up);
- flood: what ombrafell-flood sent; load: the machine's load average before and after.

Scenarios (all of them unless --scenario is given):
- own-address: 8 Initials a second whose source is the guest's own address (127.0.0.1, as a
  neighbour behind the same NAT or a forged source would be); they hear nothing;
- retrying: an attacker that answers from 8 addresses (so it completes the Retry round trip)
  starts 400 handshakes every 2 s and never finishes them;
- stalling: 100 handshakes a second from one address (127.0.0.10), each a real QUIC client that
  answers the Retry, hears the host and stops after the first packet of its last handshake
  flight (its certificate is too large for one), so the host has heard from it at the
  handshake level and the handshake never finishes;
- no-hello: connections from one address (127.0.0.2) that finish their handshake and never send
  their Hello: one new every 30 ms while fewer than 80 are open or opening, each opened again
  when the host closes or refuses it;
- stalling-own, no-hello-own: the same as stalling and no-hello, from the address of the
  `paired` checks and the streaming guest (127.0.0.1), as a neighbour behind the same NAT or a
  forged source would send them;
- guest-port: datagrams of the video kind from 127.0.0.2 at the streaming guest's port, as
  fast as the system takes them.

Usage: python3 scripts/measure/flood.py BUILD_DIR [--seconds N] [--scenario NAME ...]
  BUILD_DIR holds bin/ombrafell-stream, bin/ombrafell-test-guest and bin/ombrafell-flood.
  The floods from the probes' own address alone: --scenario stalling-own no-hello-own
Build first (Release):
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRAFELL_SANITIZE=OFF
  cmake --build build/release --target ombrafell-stream ombrafell-test-guest ombrafell-flood
"""
import argparse, json, os, shutil, statistics, subprocess, sys, tempfile, threading, time

# The address of the `paired` checks and the streaming guest.
PROBES = "127.0.0.1"


def stalling(source):
    """Handshakes that stall, from `source` (None: the flood's own 127.0.0.10)."""
    where = ["--from", source] if source else []
    return lambda port, guest_port, seconds: [
        "handshakes", str(port), *where, "--sources", "1", "--silent", "0", "--stalling",
        "--burst", "100", "--every-ms", "1000", "--seconds", str(seconds)]


def no_hello(source):
    return lambda port, guest_port, seconds: [
        "connections", str(port), "--from", source, "--count", "80", "--every-ms", "30",
        "--seconds", str(seconds)]


SCENARIOS = {
    "own-address": lambda port, guest_port, seconds: [
        "handshakes", str(port), "--from", PROBES, "--sources", "1", "--silent", "1",
        "--burst", "8", "--every-ms", "1000", "--seconds", str(seconds)],
    "retrying": lambda port, guest_port, seconds: [
        "handshakes", str(port), "--sources", "8", "--silent", "0",
        "--burst", "400", "--every-ms", "2000", "--seconds", str(seconds)],
    "stalling": stalling(None),
    "stalling-own": stalling(PROBES),
    "no-hello": no_hello("127.0.0.2"),
    "no-hello-own": no_hello(PROBES),
    "guest-port": lambda port, guest_port, seconds: [
        "media", str(guest_port), "--from", "127.0.0.2", "--seconds", str(seconds)],
}

# How long one `paired` run may take before it counts as failed.
PAIRED_LIMIT_S = 20


def loadavg():
    return os.getloadavg()[0]


class Host:
    """A `serve` with synthetic media and a guest folder paired with it."""

    def __init__(self, engine, folder):
        self.engine = engine
        self.guest_data = os.path.join(folder, "guest")
        env = dict(os.environ, OMBRAFELL_MEDIA="synthetic")
        self.proc = subprocess.Popen([engine, "--data-dir", os.path.join(folder, "host"), "serve", "--port", "0"],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.ids = iter(range(1, 1 << 30))
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.where = f"127.0.0.1:{self.port}"

    def ask(self, request):
        request["id"] = next(self.ids)
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def pair(self):
        pin = "246810"
        self.ask({"cmd": "pin", "pin": pin})
        pair = subprocess.Popen([self.engine, "--data-dir", self.guest_data, "pair", self.where, "--pin", pin],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        while self.ask({"cmd": "pin", "pin": pin})["pin"]["state"] != "asking":
            time.sleep(0.1)
        self.ask({"cmd": "answer", "allow": True})
        out, _ = pair.communicate(timeout=60)
        if '"paired"' not in out:
            raise RuntimeError(f"pairing failed: {out}")

    def quit(self):
        try:
            self.ask({"cmd": "quit"})
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except (OSError, ValueError, subprocess.TimeoutExpired, json.JSONDecodeError):
            self.proc.kill()
            self.proc.wait()


def paired_check(engine, guest_data, where):
    """Seconds from the start of a `paired` run to its answer, and whether it said paired."""
    start = time.monotonic()
    p = subprocess.Popen([engine, "--data-dir", guest_data, "paired", where], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    timer = threading.Timer(PAIRED_LIMIT_S, p.kill)
    timer.start()
    line = p.stdout.readline()
    answered = time.monotonic() - start
    p.communicate()
    timer.cancel()
    try:
        said = json.loads(line)
    except ValueError:
        said = {}
    return answered, p.returncode == 0 and said.get("paired") is True


def run(build, scenario, seconds, pause):
    engine = os.path.join(build, "bin", "ombrafell-stream")
    test_guest = os.path.join(build, "bin", "ombrafell-test-guest")
    flood = os.path.join(build, "bin", "ombrafell-flood")
    folder = tempfile.mkdtemp(prefix="ombrafell-flood-")
    load_before = loadavg()
    host = Host(engine, folder)
    procs = []
    try:
        host.pair()
        stream = subprocess.Popen([test_guest, host.where, "--data-dir", host.guest_data,
                                   "--seconds", str(seconds + 6)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(stream)
        streaming = json.loads(stream.stdout.readline())
        if streaming.get("event") != "streaming":
            raise RuntimeError(f"no stream: {streaming}")
        time.sleep(2)
        flooder = subprocess.Popen([flood] + SCENARIOS[scenario](host.port, streaming["port"], seconds),
                                   stdout=subprocess.PIPE, text=True)
        procs.append(flooder)
        answers, failed = [], 0
        while flooder.poll() is None:
            took, ok = paired_check(engine, host.guest_data, host.where)
            answers.append(took)
            failed += 0 if ok else 1
            time.sleep(pause)
        flood_out = flooder.stdout.read().strip()
        received = [json.loads(l) for l in stream.communicate(timeout=60)[0].splitlines() if l.startswith("{")]
        last = received[-1] if received else {}
        ms = lambda v: round(v * 1000, 1)
        return {
            "scenario": scenario,
            "paired": {"checks": len(answers), "failed": failed,
                       "median_ms": ms(statistics.median(answers)) if answers else None,
                       "max_ms": ms(max(answers)) if answers else None},
            "stream": {"frames": last.get("frames"), "missing": last.get("missing"), "lost": last.get("lost"),
                       "ended": last.get("ended")},
            "flood": json.loads(flood_out) if flood_out else None,
            "load": {"before": load_before, "after": loadavg()},
        }
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                p.wait()
        host.quit()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--pause", type=float, default=0.2, help="seconds between `paired` runs")
    ap.add_argument("--scenario", nargs="+", choices=sorted(SCENARIOS), default=list(SCENARIOS))
    args = ap.parse_args()
    for scenario in args.scenario:
        print(json.dumps(run(args.build, scenario, args.seconds, args.pause)))
        sys.stdout.flush()


main()
