#!/usr/bin/env bash
# Builds the benchmarks in a Release tree and runs them: the codec
# micro-benchmarks, the history's memory, then the relay benchmark (which
# prints the table).
# Arguments go to relay_bench, e.g. bench/run.sh -n 50000 -c 128.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}
JOBS=${JOBS:-2}
# -O2: g++ 12 at -O3 reports a false -Wrestrict in std::string code.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fernloop-cli relay_bench codec_bench history_bench
"$BUILD/bin/codec_bench" --benchmark_min_time=0.5
"$BUILD/bin/history_bench"
"$BUILD/bin/relay_bench" "$@"
