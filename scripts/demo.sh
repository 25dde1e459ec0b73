#!/usr/bin/env bash
# The main job: installs what the build needs, builds the engine (optimised) and runs it
# on this machine in a fresh data folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRAFELL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target ombrafell-stream ombrafell-test-guest ombrafell-pad-driver \
  ombrafell-screen-painter ombrafell-host-demo ombrafell-setup-stand-in

engine=build/release/bin/ombrafell-stream
test_guest=build/release/bin/ombrafell-test-guest
pad_driver=build/release/bin/ombrafell-pad-driver
painter=build/release/bin/ombrafell-screen-painter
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

echo "== the host's screen: a private X server (1280x720) that keeps its picture between clients"
Xvfb -displayfd 3 -screen 0 1280x720x24 -noreset -nolisten tcp 3>"$data/display" 2>"$data/xvfb.log" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$data/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$data/display")"
echo "   DISPLAY=$DISPLAY"

echo "== a private sound server with one output device, whose sound the host shares"
pulse_dir="$data/pulse"
mkdir -p "$pulse_dir"
XDG_RUNTIME_DIR="$pulse_dir" HOME="$pulse_dir" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --realtime=no --high-priority=no \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse_dir/native" \
  -L "module-null-sink sink_name=demo rate=48000" 2>"$data/pulse.log" &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$pulse_dir/native" ] && break; sleep 0.1; done
export PULSE_SERVER="unix:$pulse_dir/native"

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
echo "== a picture moves on the host's screen for 3 seconds, then stays still"
"$painter" --seconds 3 --fps 30 >"$data/painter.out" &
painter_pid=$!
echo "== the guest streams the screen for 5 seconds (H.264, 720 lines): it decodes every frame,"
echo "   asks for a key frame, sends a key, a click and a gamepad button, and pings the host; the"
echo "   host plugs the guest's gamepad into the driver as a virtual controller. At the end the"
echo "   guest compares its last decoded picture with the host's screen (psnr_db)"
"$test_guest" "127.0.0.1:$port" --data-dir "$guest_data" --name "Demo guest" --seconds 5 --input \
  --codec h264 --height 720 --fps 30 --kbps 8000 --decode --compare-display "$DISPLAY" --keyframe-after 2 \
  >"$data/stream.out" &
guest_pid=$!
sleep 1.5
echo "== the host's status while the guest streams"
ask '{"id":202,"cmd":"status"}'
wait "$guest_pid"
wait "$painter_pid"
cat "$data/painter.out"
cat "$data/stream.out"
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
mkdir -p "$app/gamepad-driver/tools" "$app/gamepad-driver/driver" "$data/stand-ins"
ln -s "$(realpath "$engine")" "$app/ombrafell-stream"
ln -s "$setup_stand_in" "$app/gamepad-driver/tools/BrellmoorVhfGamepadDeviceSetup"
echo "; driver" >"$app/gamepad-driver/driver/BrellmoorVhfGamepad.inf"
echo "certificate" >"$app/gamepad-driver/ombrafell-driver.cer"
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
