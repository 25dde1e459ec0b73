#!/usr/bin/env bash
# Installs what the build needs, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in one build (the benchmarks too, so they keep compiling; their
# figures come from an optimised build made by hand), runs every test and every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRAFELL_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DOMBRAFELL_BENCHMARKS=ON >/dev/null
cmake --build build/test -j "$jobs"

# ctest starts the tests it knows to be long first when it has their earlier durations; a fresh
# build has none, so it is given the long ones (a test missing from the list simply starts later).
costs=build/test/Testing/Temporary/CTestCostData.txt
if [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp scripts/ctest-costs.txt "$costs"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 300

# Every fuzz target (a separate clang build): its seeds and a fixed set of mutations.
bash scripts/fuzz.sh

