#!/usr/bin/env python3
"""A host under a flood of half-open handshakes: while a guest streams and ombrafell-flood
starts bursts of handshakes that never finish from several loopback addresses, `paired` is
asked again and again. Reports the slowest answer of `paired`, how many checks failed, and
the frames the streaming guest lost.

Usage: python3 scripts/measure/flood.py BUILD_DIR [--seconds N] [--burst N] [--every-ms N]
  BUILD_DIR holds bin/ombrafell-stream, bin/ombrafell-test-guest and bin/ombrafell-flood.
"""
import argparse, json, os, subprocess, tempfile, time

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--burst", type=int, default=200)
    ap.add_argument("--every-ms", type=int, default=2000)
    args = ap.parse_args()
    engine = os.path.join(args.build, "bin", "ombrafell-stream")
    test_guest = os.path.join(args.build, "bin", "ombrafell-test-guest")
    flood = os.path.join(args.build, "bin", "ombrafell-flood")
    data = tempfile.mkdtemp()
    guest_data = os.path.join(data, "guest")
    env = dict(os.environ, OMBRAFELL_MEDIA="synthetic")
    host = subprocess.Popen([engine, "--data-dir", os.path.join(data, "host"), "serve", "--port", "0"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ids = iter(range(1, 1 << 30))
    def ask(request):
        request["id"] = next(ids)
        host.stdin.write(json.dumps(request) + "\n")
        host.stdin.flush()
        return json.loads(host.stdout.readline())
    try:
        port = json.loads(host.stdout.readline())["port"]
        where = f"127.0.0.1:{port}"
        # Pair the guest with PIN 246810.
        ask({"cmd": "pin", "pin": "246810"})
        pair = subprocess.Popen([engine, "--data-dir", guest_data, "pair", where, "--pin", "246810"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        while "asking" not in json.dumps(ask({"cmd": "pin", "pin": "246810"})):
            time.sleep(0.1)
        ask({"cmd": "answer", "allow": True})
        pair.communicate(timeout=30)

        stream = subprocess.Popen([test_guest, where, "--data-dir", guest_data, "--seconds", str(args.seconds + 6)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(3)
        flooder = subprocess.Popen([flood, str(port), "--burst", str(args.burst), "--every-ms", str(args.every_ms),
                                    "--seconds", str(args.seconds)], stdout=subprocess.PIPE, text=True)
        answers, failed = [], 0
        while flooder.poll() is None:
            start = time.monotonic()
            p = subprocess.run([engine, "--data-dir", guest_data, "paired", where], capture_output=True, text=True)
            answers.append(time.monotonic() - start)
            if p.returncode != 0 or '"paired":true' not in p.stdout:
                failed += 1
            time.sleep(0.2)
        flood_out = flooder.stdout.read().strip()
        stream_out = [json.loads(l) for l in stream.communicate(timeout=60)[0].splitlines() if l.startswith("{")]
        status = ask({"cmd": "status"})
        print(json.dumps({
            "checks": len(answers), "failed_checks": failed,
            "slowest_answer_ms": round(max(answers) * 1000, 1),
            "median_answer_ms": round(sorted(answers)[len(answers) // 2] * 1000, 1),
            "flood": json.loads(flood_out) if flood_out else None,
            "stream": stream_out[-1] if stream_out else None,
        }))
    finally:
        host.stdin.write('{"id":0,"cmd":"quit"}\n')
        host.stdin.close()
        host.wait(timeout=30)

main()
