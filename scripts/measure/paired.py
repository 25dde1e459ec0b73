#!/usr/bin/env python3
"""Runs `paired` against a local host many times: how long each run takes to exit after
printing its answer (median, 90th percentile, largest) and how many runs wrote a sanitizer
report (build the engine with -fsanitize=thread to look for races).

Usage: python3 scripts/measure/paired.py ENGINE [--runs N]
"""
import argparse, json, os, statistics, subprocess, sys, tempfile, time

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engine")
    ap.add_argument("--runs", type=int, default=100)
    args = ap.parse_args()
    data = tempfile.mkdtemp()
    # The synthetic media source: the host needs no display for pairing checks.
    env = dict(os.environ, OMBRAFELL_MEDIA="synthetic")
    host = subprocess.Popen([args.engine, "--data-dir", os.path.join(data, "host"), "serve", "--port", "0"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = json.loads(host.stdout.readline())["port"]
        exits, answers, reports, failures = [], [], 0, 0
        for _ in range(args.runs):
            start = time.monotonic()
            p = subprocess.Popen([args.engine, "--data-dir", os.path.join(data, "guest"), "paired", f"127.0.0.1:{port}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = p.stdout.readline()
            answered = time.monotonic()
            _, err = p.communicate()
            done = time.monotonic()
            if '"pairing"' not in line or p.returncode != 0:
                failures += 1
            if "Sanitizer" in err:
                reports += 1
                sys.stderr.write(err)
            answers.append(answered - start)
            exits.append(done - answered)
        ms = lambda v: round(v * 1000, 1)
        exits.sort()
        print(json.dumps({
            "runs": args.runs, "failed": failures, "sanitizer_reports": reports,
            "exit_after_answer_ms": {"median": ms(statistics.median(exits)),
                                     "p90": ms(exits[int(len(exits) * 0.9) - 1]), "max": ms(exits[-1])},
            "answer_ms": {"median": ms(statistics.median(answers)), "max": ms(max(answers))},
        }))
    finally:
        host.stdin.write('{"id":1,"cmd":"quit"}\n')
        host.stdin.close()
        host.wait(timeout=30)

main()
