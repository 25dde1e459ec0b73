#!/usr/bin/env bash
# The main job: installs what the build needs, builds the engine (optimised) and runs it
# on this machine in a fresh data folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRAFELL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target ombrafell-stream ombrafell-play-with-pad ombrafell-pad-driver \
  ombrafell-screen-painter ombrafell-window-shot ombrafell-host-demo ombrafell-setup-stand-in

engine=build/release/bin/ombrafell-stream
play_with_pad=build/release/bin/ombrafell-play-with-pad
pad_driver=build/release/bin/ombrafell-pad-driver
painter=build/release/bin/ombrafell-screen-painter
window_shot=build/release/bin/ombrafell-window-shot
shot=build/demo/guest-window.png
host_demo=build/release/bin/ombrafell-host-demo
setup_stand_in=$(realpath build/release/bin/ombrafell-setup-stand-in)
data=$(mktemp -d)
pids=()
cleanup() {  # stops what the job started, by process id, newest first
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$data"
}
trap cleanup EXIT

start_display() {  # a private X server (1280x720) that keeps its picture between clients
  Xvfb -displayfd 3 -screen 0 1280x720x24 -noreset -nolisten tcp 3>"$data/display-$1" 2>"$data/xvfb-$1.log" &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$data/display-$1" ] && break; sleep 0.1; done
}
start_sound() {  # a private sound server with one output device, its socket in $data/pulse-NAME
  local dir="$data/pulse-$1"
  mkdir -p "$dir"
  XDG_RUNTIME_DIR="$dir" HOME="$dir" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --realtime=no --high-priority=no \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    -L "module-null-sink sink_name=demo rate=48000" 2>"$data/pulse-$1.log" &
  pids+=($!)
  for _ in $(seq 1 100); do [ -S "$dir/native" ] && break; sleep 0.1; done
}

echo "== the host's screen (display A) and the guest's (display B): two private X servers"
start_display host
host_display=":$(head -n 1 "$data/display-host")"
start_display guest
guest_display=":$(head -n 1 "$data/display-guest")"
export DISPLAY=$host_display
echo "   A: $host_display   B: $guest_display"

echo "== a private sound server for each side, with one output device each"
start_sound host
export PULSE_SERVER="unix:$data/pulse-host/native"
start_sound guest
guest_sound="unix:$data/pulse-guest/native"

echo "== the virtual gamepad driver, serving its device interface on a local socket"
export OMBRAFELL_PAD_DRIVER="$data/pad-driver"
"$pad_driver" --socket "$OMBRAFELL_PAD_DRIVER" --hid-dir "$data/pads" >"$data/driver.out" &
pids+=($!)
for _ in $(seq 1 100); do grep -q '"ready"' "$data/driver.out" 2>/dev/null && break; sleep 0.1; done
head -n 1 "$data/driver.out"

host_data="$data/host"
guest_data="$data/guest"
pin=246810

echo "== a host in a fresh data folder (its identity is created), sharing screen 0 of $DISPLAY"
coproc HOST { "$engine" --data-dir "$host_data" serve --port 0 --name "Demo host"; }
host_pid=$HOST_PID
host_out=${HOST[0]}
host_in=${HOST[1]}
read -r ready <&"$host_out"
echo "$ready"
port=$(sed -E 's/.*"port":([0-9]+).*/\1/' <<<"$ready")

ask() {  # one request to the host, its reply printed
  echo "$1" >&"$host_in"
  read -r reply <&"$host_out"
  echo "$reply"
}

echo "== the host shows PIN $pin; a guest pairs with it"
ask "{\"id\":1,\"cmd\":\"pin\",\"pin\":\"$pin\"}"
"$engine" --data-dir "$guest_data" pair "127.0.0.1:$port" --pin "$pin" --name "Demo guest" >"$data/pair.out" &
pair_pid=$!
for i in $(seq 2 100); do
  echo "{\"id\":$i,\"cmd\":\"pin\",\"pin\":\"$pin\"}" >&"$host_in"
  read -r reply <&"$host_out"
  if [[ $reply == *asking* ]]; then
    echo "$reply"
    break
  fi
  sleep 0.1
done
echo "== the host's user allows the guest"
ask '{"id":200,"cmd":"answer","allow":true}'
wait "$pair_pid"
cat "$data/pair.out"
echo "== the guest checks its pairing"
"$engine" --data-dir "$guest_data" paired "127.0.0.1:$port"
echo "== the host's paired guests"
ask '{"id":201,"cmd":"guests"}'
echo "== a picture moves on the host's screen (display A)"
"$painter" --seconds 30 --fps 30 >"$data/painter.out" &
painter_pid=$!
pids+=("$painter_pid")
echo "== the guest plays the host's screen in a window on display B, with its statistics over the"
echo "   picture; the host's sound goes to the guest's sound server. A gamepad is plugged in on the"
echo "   guest (a virtual SDL pad holding A), which the host plugs into its driver as a controller"
DISPLAY=$guest_display PULSE_SERVER=$guest_sound "$play_with_pad" --data-dir "$guest_data" play "127.0.0.1:$port" \
  --name "Demo guest" --codec h264 --height 720 --fps 30 --statistics --report "$data/report.json" \
  >"$data/play.out" 2>"$data/play.log" &
play_pid=$!
pids+=("$play_pid")
for _ in $(seq 1 300); do grep -q '"streaming"' "$data/play.out" 2>/dev/null && break; sleep 0.1; done
head -n 1 "$data/play.out"
sleep 6
echo "== the host's status while the guest streams"
ask '{"id":202,"cmd":"status"}'
echo "== a screenshot of the guest's window"
mkdir -p "$(dirname "$shot")"
"$window_shot" --display "$guest_display" "$shot"
echo "== the guest's user ends the stream (Ctrl+C in its console)"
kill -INT "$play_pid"
wait "$play_pid"
tail -n +2 "$data/play.out"
statistics=$(grep -E ' fps  ' "$data/play.log" | tail -n 1 | sed -E 's/^.*render: //')
echo "== the guest's report"
cat "$data/report.json"
echo
kill "$painter_pid" 2>/dev/null || true
echo "== the driver's virtual controllers while the guest streamed"
sleep 0.5
tail -n +2 "$data/driver.out"
echo "== the host's status after the guest left, and quit"
ask '{"id":203,"cmd":"status"}'
ask '{"id":204,"cmd":"quit"}'
wait "$host_pid"

echo "== the desktop app's core hosts: its host backend sets the PC up and shares it on the"
echo "   engine's port 47910, offers a PIN, and its client backend pairs a guest engine. The"
echo "   set-up's outside programs (PowerShell, netsh, the driver's device-setup tool) are"
echo "   recording stand-ins; it runs in a private network namespace, so its router search and"
echo "   public-address lookup stay on this machine"
app="$data/app"
mkdir -p "$app" "$data/stand-ins"
ln -s "$(realpath "$engine")" "$app/ombrafell-stream"
# The driver package as the build staged it: the elevated set-up checks its files' hashes.
cp -R "$(dirname "$setup_stand_in")/gamepad-driver" "$app/"
ln -s "$setup_stand_in" "$data/stand-ins/powershell"
ln -s "$setup_stand_in" "$data/stand-ins/netsh"
echo '{"rule":null,"elevation":true,"hang":"","tool":{"status":1,"install":0,"remove":0}}' >"$data/scenario.json"
if unshare -rn true 2>/dev/null; then
  PATH="$data/stand-ins:$PATH" OMBRAFELL_STAND_IN_RECORD="$data/stand-ins.jsonl" \
    OMBRAFELL_STAND_IN_SCENARIO="$data/scenario.json" \
    unshare -rn sh -c 'ip link set lo up && exec "$@"' sh \
    "$host_demo" "$app" "$data/app-host" "$data/app-guest" 2>"$data/host-demo.log"
  echo "== what the set-up's stand-ins were asked (encoded scripts shortened)"
  sed -E 's/[A-Za-z0-9+\/=]{60,}/.../g' "$data/stand-ins.jsonl"
else
  echo "   skipped: this machine makes no private network namespace (unshare -rn)"
fi

echo "== the guest's window while it streamed: $shot"
echo "== the guest's statistics line: $statistics"
