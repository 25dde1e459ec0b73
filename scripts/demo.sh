#!/usr/bin/env bash
# The main job: installs what the build needs, builds the engine (optimised) and runs it
# on this machine in a fresh data folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRAFELL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target ombrafell-stream

engine=build/release/stream/ombrafell-stream
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

echo "== paired guests of a fresh host (data folder $data)"
"$engine" --data-dir "$data" guests
echo "== removing a guest that was never paired"
"$engine" --data-dir "$data" guests --remove 0000000000000000000000000000000000000000000000000000000000000000
echo "== the engine's version"
"$engine" --version
echo "== a host in a fresh data folder: ready line, then guests, status and quit on stdin"
host_data="$data/host"
printf '%s\n' '{"id":1,"cmd":"guests"}' '{"id":2,"cmd":"status"}' '{"id":3,"cmd":"quit"}' |
  "$engine" --data-dir "$host_data" serve --port 0 --name "Demo host"
echo "== the host's identity files"
ls "$host_data"
