#!/usr/bin/env bash
# Installs what is missing, builds the release configuration, runs every
# benchmark (bench/*.cpp) and prints one table: each figure with the baseline
# measured in the same run (a copy of the same bytes, a raw socket exchange of
# the same bytes), their ratio (median and p99), its target, and where its
# threads ran. The raw results are kept in build/bench-results/*.json.
# Arguments are passed to every benchmark. KEST_BENCH_RUNS=N (default 1) runs
# everything N times (results in build/bench-results/run-<k>/), prints each
# run's table and then the minimum, median and maximum of the main figures
# over the runs. Then the Python package's benchmarks (python/bench/) print
# their own tables.
#
# Where threads run: the benchmarks pin their threads to CPUs of those the
# script was started on (e.g. `taskset -c 2-12 scripts/bench.sh`), choosing
# pairs from the caches the CPUs share (printed below).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
export KEST_SIM_PATH=$PWD/build/release/bin/kest-ens-sim
export KEST_DATA_DIR=${KEST_DATA_DIR:-$PWD/build/bench-data}
runs=${KEST_BENCH_RUNS:-1}
mkdir -p "$KEST_DATA_DIR" build/bench-results
rm -rf build/bench-results/*.json build/bench-results/run-*

model=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
hypervisor=$(lscpu | sed -n 's/^Hypervisor vendor: *//p' | head -n 1)
describe_caches() {
  local cpus
  cpus=$(taskset -pc $$ | sed 's/.*: //')
  printf 'CPUs available to the benchmarks: %s; shared caches: ' "$cpus"
  local seen="" f
  for f in /sys/devices/system/cpu/cpu*/cache/index*/shared_cpu_list; do
    [[ -r $f ]] || continue
    local level list
    level=$(cat "${f%/shared_cpu_list}/level")
    list=$(cat "$f")
    [[ $list == *[,-]* ]] || continue  # private to one CPU
    case " $seen " in *" L$level:$list "*) continue ;; esac
    seen="$seen L$level:$list"
  done
  echo "${seen:- none between CPUs}"
}

for ((k = 1; k <= runs; k++)); do
  out=build/bench-results
  ((runs > 1)) && out=build/bench-results/run-$k && mkdir -p "$out"
  for b in build/release/bench/kest_bench_*; do
    name=${b##*/kest_bench_}
    echo "running $name${runs:+ (run $k of $runs)} ..." >&2
    if ! "$b" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" \
        >"$out/$name.log" 2>&1; then
      cat "$out/$name.log" >&2
      exit 1
    fi
  done
  printf '\n%s%s, %s cores, load average %s\n' "$model" "${hypervisor:+ ($hypervisor guest)}" \
    "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  describe_caches
  echo
  python3 scripts/bench_table.py "$out"/*.json
done
if ((runs > 1)); then
  echo
  python3 scripts/bench_table.py --summary build/bench-results/run-*
fi
# The Python package's figures (python/bench/), with an interpreter that has numpy.
py=python3
[[ -x /usr/bin/python3 ]] && py=/usr/bin/python3
"$py" python/bench/read_rate.py
"$py" python/bench/ring_cpu.py
