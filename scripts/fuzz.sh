#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs them all at once from their
# checked-in seeds (fuzz/corpus/TARGET). Fails when any target finds a crash; the crashing
# input is kept in build/fuzz/findings/TARGET (add it to the seeds once mended).
#
# Usage: bash scripts/fuzz.sh            every seed, then a fixed number of mutations from a
#                                        fixed random seed: the same inputs on every run
#        bash scripts/fuzz.sh SECONDS    explore for SECONDS per target from a fresh seed
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-}

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DOMBRAFELL_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)"

# Mutations per target in the fixed run: a few seconds each on one core.
runs_for() {
  case "$1" in
    tuning_file) echo 2000 ;;
    stdin_requests | peers_file) echo 20000 ;;
    *) echo 100000 ;;
  esac
}

targets=$(ls fuzz/corpus)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
pids=()
for t in $targets; do
  work=build/fuzz/findings/$t
  rm -rf "$work" && mkdir -p "$work/corpus"
  if [ -n "$seconds" ]; then
    limit=(-max_total_time="$seconds")
  else
    limit=(-seed=1 -runs="$(runs_for "$t")")
  fi
  # New inputs go to the scratch corpus; the checked-in seeds are only read.
  build/fuzz/bin/fuzz_"$t" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 &
  pids+=("$!:$t")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  t=${entry#*:}
  if wait "$pid"; then
    echo "fuzz $t: clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/findings/$t/log" | grep -o '[0-9]*$') runs)"
  else
    failed=1
    echo "fuzz $t: FAILED, see build/fuzz/findings/$t/log" >&2
    tail -30 "build/fuzz/findings/$t/log" >&2
  fi
done
exit "$failed"
