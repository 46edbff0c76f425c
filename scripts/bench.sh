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

# ---- Transaction manager round trips and session restarts ----
# Five runs (KEST_BENCH_TXN_RUNS) of the paced round trips (bench/link_round_trip.cpp)
# in two placements (the benchmark and the emulator it starts pinned with taskset to
# KEST_BENCH_TXN_CORES_A, then _B), and of the session restart with the emulator kept
# running (bench/session_restart.cpp); prints min / median / max of each figure
# against its target. Raw results: build/bench-results/txn/.
txn_runs=${KEST_BENCH_TXN_RUNS:-5}
txn_dir=build/bench-results/txn
rm -rf "$txn_dir" && mkdir -p "$txn_dir"
for placement in "${KEST_BENCH_TXN_CORES_A:-0-3}" "${KEST_BENCH_TXN_CORES_B:-0-1}"; do
  for i in $(seq 1 "$txn_runs"); do
    echo "running link_round_trip on cores $placement, run $i ..." >&2
    taskset -c "$placement" build/release/bench/kest_bench_link_round_trip \
      --benchmark_filter='paced:1' --benchmark_out="$txn_dir/round_trip_${placement}_$i.json" \
      --benchmark_out_format=json >"$txn_dir/round_trip_${placement}_$i.log" 2>&1
  done
done
for i in $(seq 1 "$txn_runs"); do
  echo "running session_restart, run $i ..." >&2
  build/release/bench/kest_bench_session_restart --benchmark_out="$txn_dir/restart_$i.json" \
    --benchmark_out_format=json >"$txn_dir/restart_$i.log" 2>&1
done
txn_py=python3
[[ -x /usr/bin/python3 ]] && txn_py=/usr/bin/python3
"$txn_py" - "$txn_dir" <<'PYEOF'
import glob, json, os, statistics, sys

folder = sys.argv[1]

def runs(pattern):
    out = []
    for path in sorted(glob.glob(os.path.join(folder, pattern))):
        with open(path) as f:
            out.append((os.path.basename(path), json.load(f).get("benchmarks", [])))
    return out

def spread(values):
    if not values:
        return "-"
    return "{:.2f} / {:.2f} / {:.2f}".format(min(values), statistics.median(values), max(values))

rows = []
placements = sorted({name.split("_")[2] for name, _ in runs("round_trip_*.json")})
for placement in placements:
    results = runs(f"round_trip_{placement}_*.json")
    for usb in (0, 1):
        for direct in (0, 1):
            key = f"BM_RoundTrip/usb:{usb}/direct:{direct}/paced:1"
            got = [b for _, bs in results for b in bs
                   if b.get("name", "").startswith(key) and "error_occurred" not in b]
            if not got:
                continue
            label = "{}, {}, paced 3 ms, cores {}".format(
                "virtual USB" if usb else "TCP", "direct" if direct else "queued", placement)
            def col(k):
                return spread([b[k] for b in got if k in b])
            rows.append((label + ": median ratio to raw", col("ratio"),
                         "<= 2" if not direct else ""))
            rows.append((label + ": p99 ratio to raw", col("ratio_p99"), ""))
            rows.append((label + ": median / raw median us",
                         col("median_us") + "  |  " + col("raw_median_us"), ""))
            rows.append((label + ": library CPU over raw, us per round trip",
                         col("cpu_over_raw_us"), "<= 50" if not direct else ""))
            if not direct:
                rows.append((label + ": idle wake-ups of the transaction thread in 5 s",
                             col("idle_wakeups"), "0"))
                rows.append((label + ": idle wake-ups of all library threads in 5 s",
                             col("idle_wakeups_all"), ""))
restarts = [b for _, bs in runs("restart_*.json") for b in bs
            if b.get("name", "").startswith("BM_SessionRestart") and "error_occurred" not in b]
if restarts:
    rows.append(("session restart with the emulator kept running, ms",
                 spread([b["median_ms"] for b in restarts]), "pause 300 + <= 20"))
    rows.append(("  of which beyond the start's own pause, ms",
                 spread([b["over_pause_ms"] for b in restarts]), "<= 20"))
    rows.append(("  session stop, ms", spread([b["stop_median_ms"] for b in restarts]), ""))
width = max(len(r[0]) for r in rows) if rows else 10
print("\nTransaction manager and restarts: min / median / max of {} runs".format(
    len(runs("restart_*.json")) or "the"))
for name, value, target in rows:
    print(f"{name:<{width}}  {value:<40}  {target}")
PYEOF
