#!/usr/bin/env python3
"""Measures a stream between two X displays on this machine: `serve` on display A, where a
picture moves at the stream's frame rate, and `play` on display B. For each processor count
(all of them, then 2; every program of the run is held to those processors) it streams for
--seconds after a one-second start and prints:

- shown_fps: pictures the guest presented per second, from the statistics line the guest
  makes each second (its window title with --statistics), mean and lowest over the run;
- frames_lost: what the guest's receiver counted as lost (none is expected on loopback);
- total_ms, and the stages host, network, decode, display: medians (and p95 of the total)
  of the time from capture on the host to presentation on the guest, from the stream's own
  clock samples (the guest's report file);
- minor_faults_per_s: the minor page faults of `serve` and of `play` per second over the
  stream's seconds (from /proc/PID/stat);
- present_mode, and the machine's load average before and after the run.

The host's screen (an Xvfb screen) is --width x --height, and the guest asks for --height.

Usage: python3 scripts/measure/play.py [--bin build/release/bin] [--seconds 10] [--fps 60]
                                         [--cores 0 2] (0 = all processors)
                                         [--width 1280] [--height 720]
Build first (Release):
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRAFELL_TESTS=OFF
  cmake --build build/release --target ombrafell-stream ombrafell-screen-painter
"""
import argparse, json, os, re, select, shutil, signal, statistics, subprocess, sys, tempfile, threading, time


class Run:
    """Everything one measurement starts, stopped by process id, newest first."""

    def __init__(self, cpus, size):
        self.cpus = cpus
        self.size = size  # (width, height) of the X screens
        self.procs = []
        self.dir = tempfile.mkdtemp(prefix="ombrafell-measure-")

    def start(self, args, env=None, **kw):
        full = dict(os.environ)
        full.update(env or {})
        cpus = self.cpus
        p = subprocess.Popen(args, env=full, preexec_fn=lambda: os.sched_setaffinity(0, cpus), **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def xvfb(self):
        r, w = os.pipe()
        width, height = self.size
        server = self.start(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-noreset",
                             "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        # Xvfb writes the number and its newline apart, once it takes connections: read up to
        # the newline, with the pipe open until then (a closed pipe ends Xvfb at the newline).
        answer = b""
        deadline = time.monotonic() + 30
        try:
            while not answer.endswith(b"\n"):
                if not select.select([r], [], [], max(deadline - time.monotonic(), 0))[0]:
                    raise RuntimeError("Xvfb gave no display number within 30 s")
                chunk = os.read(r, 64)
                if not chunk:
                    raise RuntimeError(f"Xvfb ended without a display number (status {server.wait()})")
                answer += chunk
        finally:
            os.close(r)
        return ":" + answer.decode().strip()

    def pulse(self, name):
        folder = os.path.join(self.dir, name)
        os.makedirs(folder)
        socket = os.path.join(folder, "native")
        self.start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    "--realtime=no", "--high-priority=no", "-L",
                    f"module-native-protocol-unix auth-anonymous=1 socket={socket}", "-L",
                    "module-null-sink sink_name=measure rate=48000"],
                   env={"XDG_RUNTIME_DIR": folder, "HOME": folder}, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(socket):
                break
            time.sleep(0.1)
        return "unix:" + socket


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def minor_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[7])  # field 10, counted after the name


def window_id(display, title):
    for _ in range(600):
        r = subprocess.run(["xwininfo", "-display", display, "-name", title], capture_output=True, text=True)
        m = re.search(r"Window id: (0x[0-9a-f]+)", r.stdout)
        if m:
            return m.group(1)
        time.sleep(0.05)
    raise RuntimeError("the guest's window did not appear")


def measure(engine, painter, seconds, fps, cpus, size):
    run = Run(cpus, size)
    load_before = loadavg()
    try:
        host_display, guest_display = run.xvfb(), run.xvfb()
        host_sound, guest_sound = run.pulse("host-sound"), run.pulse("guest-sound")
        host_data, guest_data = os.path.join(run.dir, "host"), os.path.join(run.dir, "guest")
        host = run.start([engine, "--data-dir", host_data, "serve", "--port", "0", "--name", "Measure host"],
                         env={"DISPLAY": host_display, "PULSE_SERVER": host_sound}, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = json.loads(host.stdout.readline())["port"]

        def ask(request):
            host.stdin.write(json.dumps(request) + "\n")
            host.stdin.flush()
            return json.loads(host.stdout.readline())

        pin = "135790"
        ask({"id": 1, "cmd": "pin", "pin": pin})
        pair = run.start([engine, "--data-dir", guest_data, "pair", f"127.0.0.1:{port}", "--pin", pin, "--name",
                          "Measure guest"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for i in range(2, 300):
            if ask({"id": i, "cmd": "pin", "pin": pin})["pin"]["state"] == "asking":
                break
            time.sleep(0.05)
        ask({"id": 300, "cmd": "answer", "allow": True})
        if pair.wait(timeout=60) != 0:
            raise RuntimeError("pairing failed")

        run.start([painter, "--display", host_display, "--seconds", str(seconds + 30), "--fps", str(fps)],
                  stdout=subprocess.DEVNULL)
        report = os.path.join(run.dir, "report.json")
        play = run.start([engine, "--data-dir", guest_data, "play", f"127.0.0.1:{port}", "--codec", "h264",
                          "--height", str(size[1]), "--fps", str(fps), "--statistics", "--report", report],
                         env={"DISPLAY": guest_display, "PULSE_SERVER": guest_sound}, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
        streaming = json.loads(play.stdout.readline())
        if streaming.get("event") != "streaming":
            raise RuntimeError(f"no stream: {streaming}")

        # The statistics line of every second, as the window title shows it.
        titles = []
        wid = window_id(guest_display, "Measure host - Ombrafell")
        spy = run.start(["xprop", "-display", guest_display, "-id", wid, "-spy", "WM_NAME"], stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=lambda: [titles.append(line) for line in spy.stdout], daemon=True).start()

        time.sleep(1)
        faults_before = [minor_faults(p.pid) for p in (host, play)]
        time.sleep(seconds)
        faults_per_s = [(minor_faults(p.pid) - n) / seconds for p, n in zip((host, play), faults_before)]
        time.sleep(0.5)
        play.send_signal(signal.SIGINT)
        rest = play.stdout.read()
        status = play.wait(timeout=60)
        ended = [json.loads(line) for line in rest.splitlines() if line.strip()]
        with open(report) as f:
            figures = json.load(f)
        ask({"id": 301, "cmd": "quit"})
        host.wait(timeout=60)
    finally:
        run.stop()
    per_second = [float(m.group(1)) for m in (re.search(r"\| (\d+) fps ", t) for t in titles) if m]
    # The first line covers the start; the stream's own seconds follow.
    shown = per_second[1:seconds + 1]
    stages = figures["stages"]
    return {
        "processors": len(cpus),
        "load_before": load_before,
        "load_after": loadavg(),
        "exit_status": status,
        "ended": ended,
        "stream": f'{streaming["info"]["encoder"]} {streaming["info"]["width"]}x{streaming["info"]["height"]} '
                  f'{streaming["info"]["fps"]} fps',
        "minor_faults_per_s": {"serve": round(faults_per_s[0]), "play": round(faults_per_s[1])},
        "present_mode": figures["present_mode"],
        "shown_fps": {"mean": round(statistics.mean(shown), 1) if shown else None,
                      "lowest": min(shown) if shown else None, "seconds": len(shown)},
        "frames_lost": figures["frames_lost"],
        "total_ms": {"median": stages["total"]["p50_ms"], "p95": stages["total"]["p95_ms"],
                     "samples": stages["total"]["count"]},
        "stage_medians_ms": {k: stages[k]["p50_ms"] for k in ("host", "network", "decode", "display")},
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/release/bin")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--fps", type=int, default=60)
    ap.add_argument("--cores", type=int, nargs="+", default=[0, 2])
    ap.add_argument("--width", type=int, default=1280)
    ap.add_argument("--height", type=int, default=720)
    args = ap.parse_args()
    engine = os.path.join(args.bin, "ombrafell-stream")
    painter = os.path.join(args.bin, "ombrafell-screen-painter")
    available = sorted(os.sched_getaffinity(0))
    for cores in args.cores:
        cpus = set(available if cores == 0 else available[:cores])
        result = measure(engine, painter, args.seconds, args.fps, cpus, (args.width, args.height))
        print(json.dumps(result))
        sys.stdout.flush()


main()
