#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs every
# benchmark (bench/*.cpp). Each prints its figures as ratios to a baseline
# measured in the same run (memcpy of the same bytes, a raw socket ping-pong).
# Arguments are passed to every benchmark, e.g. --benchmark_min_time=0.5
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON >/dev/null
cmake --build build/release -j "$(nproc)"
export KEST_SIM_PATH=$PWD/build/release/bin/kest-ens-sim
export KEST_DATA_DIR=${KEST_DATA_DIR:-$PWD/build/bench-data}
for b in build/release/bench/kest_bench_*; do
  printf '\n=== %s ===\n' "${b##*/kest_bench_}"
  "$b" --benchmark_counters_tabular=true "$@"
done
