#!/usr/bin/env python3
"""How long `serve` takes to answer the longest line its standard input takes (1 MiB) made of
as many values as fit (empty objects in an array), against a plain `status` line, each asked
--rounds times of a fresh `serve` with synthetic media. One JSON line: the median and the
largest reply time of each, in milliseconds, from the write to the whole answer read.

Usage: python3 scripts/measure/stdin_line.py BUILD_DIR [--rounds N]
  BUILD_DIR holds bin/ombrafell-stream (build it Release, as scripts/measure/flood.py says).
"""
import argparse, json, os, statistics, subprocess, sys, tempfile, time

MAX_LINE_BYTES = 1 << 20  # the engine's bound on one line, its newline included


def longest_line():
    line = '{"id":1,"cmd":"status","x":[{}'
    body = ",{}" * ((MAX_LINE_BYTES - len(line) - 3) // 3)
    return line + body + "]}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    engine = os.path.join(args.build, "bin", "ombrafell-stream")
    long_line = longest_line()
    assert len(long_line) + 1 <= MAX_LINE_BYTES
    with tempfile.TemporaryDirectory() as folder:
        proc = subprocess.Popen([engine, "--data-dir", folder, "serve", "--port", "0"],
                                env=dict(os.environ, OMBRAFELL_MEDIA="synthetic"), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            json.loads(proc.stdout.readline())  # the listening event

            def ask(line):
                start = time.monotonic()
                proc.stdin.write(line + "\n")
                proc.stdin.flush()
                reply = json.loads(proc.stdout.readline())
                return (time.monotonic() - start) * 1e3, reply

            long_ms, plain_ms, replies = [], [], set()
            for _ in range(args.rounds):
                ms, reply = ask(long_line)
                long_ms.append(ms)
                replies.add("ok" if reply.get("ok") else reply.get("error", "?"))
                ms, _ = ask('{"id":2,"cmd":"status"}')
                plain_ms.append(ms)
            proc.stdin.write('{"id":3,"cmd":"quit"}\n')
            proc.stdin.flush()
            proc.stdin.close()
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    print(json.dumps({
        "line_bytes": len(long_line) + 1,
        "longest_line": {"median_ms": round(statistics.median(long_ms), 1), "max_ms": round(max(long_ms), 1),
                         "each_ms": [round(ms) for ms in long_ms],
                         "answers": sorted(replies)},
        "status_line": {"median_ms": round(statistics.median(plain_ms), 1), "max_ms": round(max(plain_ms), 1)},
    }))


if __name__ == "__main__":
    sys.exit(main())
