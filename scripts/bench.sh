#!/usr/bin/env bash
# Installs what is missing, builds the release configuration, runs every
# benchmark (bench/*.cpp) and prints one table: each figure with the baseline
# measured in the same run (memcpy of the same bytes, a raw socket exchange of
# the same bytes) and their ratio, against its target. The raw results are kept
# in build/bench-results/*.json. Arguments are passed to every benchmark. Then the
# Python package's benchmarks (python/bench/) print their own tables.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
export KEST_SIM_PATH=$PWD/build/release/bin/kest-ens-sim
export KEST_DATA_DIR=${KEST_DATA_DIR:-$PWD/build/bench-data}
mkdir -p "$KEST_DATA_DIR" build/bench-results
rm -f build/bench-results/*.json
for b in build/release/bench/kest_bench_*; do
  name=${b##*/kest_bench_}
  echo "running $name ..." >&2
  if ! "$b" --benchmark_out="build/bench-results/$name.json" --benchmark_out_format=json "$@" \
      >"build/bench-results/$name.log" 2>&1; then
    cat "build/bench-results/$name.log" >&2
    exit 1
  fi
done
model=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
hypervisor=$(lscpu | sed -n 's/^Hypervisor vendor: *//p' | head -n 1)
printf '\n%s%s, %s cores, load average %s\n\n' "$model" "${hypervisor:+ ($hypervisor guest)}" \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
python3 scripts/bench_table.py build/bench-results/*.json
# The Python package's figures (python/bench/), with an interpreter that has numpy.
py=python3
[[ -x /usr/bin/python3 ]] && py=/usr/bin/python3
"$py" python/bench/read_rate.py
"$py" python/bench/ring_cpu.py
