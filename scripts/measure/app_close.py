#!/usr/bin/env python3
"""How long the desktop app takes to end after its window is closed while its commands still
work: a pairing attempt waiting on a host that does not answer, and an update whose download a
slow local server holds half-way. Each run is one pass of the app's closing tests (they start
their own Xvfb, engine and update server, close the real window from its title bar and time
the app until it is gone); this prints, per case, the median and the largest time in ms and the
load average before and after.

Build the tests first, preferably without sanitizers, e.g.
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target app_hosting_tests ombrafell-app-hooked
Usage: python3 scripts/measure/app_close.py BUILD_DIR [--runs N]
"""
import argparse, json, os, re, statistics, subprocess, sys


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tests = os.path.join(build, "bin", "app_hosting_tests")
    figures_file = os.path.join(build, "test-output", "app-close.txt")
    os.makedirs(os.path.dirname(figures_file), exist_ok=True)
    env = dict(os.environ, OMBRAFELL_BUILD_DIR=build)
    line = re.compile(r"^(?P<case>.*): the app ended (?P<ms>\d+) ms after its window was closed")
    times, failures = {}, 0
    load_before = load()
    for _ in range(args.runs):
        start = os.path.getsize(figures_file) if os.path.exists(figures_file) else 0
        run = subprocess.run([tests, "--gtest_filter=Closing.*"], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            failures += 1
            sys.stderr.write(run.stdout[-4000:] + run.stderr[-4000:])
        with open(figures_file) as f:
            f.seek(start)
            for text in f:
                m = line.match(text)
                if m:
                    times.setdefault(m["case"], []).append(int(m["ms"]))
    print(json.dumps({
        "runs": args.runs, "failed": failures, "load_before": load_before, "load_after": load(),
        "ms": {case: {"median": statistics.median(v), "max": max(v), "n": len(v)} for case, v in times.items()},
    }, indent=1))


main()
