#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for longer than CI does, and
# reports what each learned. Outside CI; docs/fuzzing.md has the method.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--merge] [--coverage] [target ...]
#
#   --time      seconds per target (default 180; 0: no run, only --merge/--coverage)
#   --jobs      targets run at once (default: half the processors)
#   --merge     afterwards, add to the committed seeds (tests/fuzz/corpus/NAME)
#               the inputs that reach code the seeds do not (libFuzzer -merge=1)
#   --coverage  afterwards, build a coverage variant (clang source-based
#               coverage) and report, per target, the share of its parser's own
#               source file that the committed seeds reach
#
# Build folders: build/fuzz (ASan+UBSan), build/fuzz-cov (KEST_BUILD_JOBS compile
# jobs, default all processors). What a run learns stays
# in build/fuzz/corpus/NAME and is used again by the next run; crashes are
# written to build/fuzz/artifacts/. Logs: build/fuzz/logs/NAME.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=180
jobs=$(( $(nproc) / 2 )); ((jobs < 1)) && jobs=1
merge=0
coverage=0
names=()
while (($#)); do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    --coverage) coverage=1; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done

# The parser each target is for (its own source file, for the coverage share).
declare -A parser=(
  [cert_stores]=src/trust/CertificateStores.cpp
  [config_file]=src/config/KestConfigFile.cpp
  [csv]=src/sense/CsvFileReader.cpp
  [raw_transaction]=src/engineering/TestInterfaceImpl.cpp
  [response_processing]=src/protocol/ResponseProcessor.cpp
  [sense_stream]=src/protocol/SenseStreamProcessor.cpp
  [settings]=src/base/ProfileFile.cpp
  [sim_control_commands]=tools/sim/ControlCommands.cpp
  [sim_recording]=tools/sim/RecordingReader.cpp
  [sim_transaction_framer]=tools/sim/TransactionFramer.cpp
  [splitter]=src/transport/TransactionSplitter.cpp
  [stim_channel_file]=src/stim/StimChannel.cpp
  [trim_file]=src/engineering/TrimFile.cpp
  [trust_handshake]=src/trust/TrustSequence.cpp
)
# A second file a target is for.
declare -A parser2=(
  [settings]=src/base/INIFile3.cpp
  [sense_stream]=src/sense/SenseDataQueue3.cpp
  [raw_transaction]=src/engineering/DeviceExchange.cpp
)

configure() {  # folder, extra cmake arguments...
  local dir=$1; shift
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DKEST_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKEST_BUILD_FUZZ=ON -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF "$@" >/dev/null
}
targetsOf() {
  ninja -C "$1" -t targets all | sed -n 's/^kest_fuzz_\([a-z_]*\): .*/\1/p' | sort -u
}

configure build/fuzz -DKEST_SANITIZE=address,undefined
all=$(targetsOf build/fuzz)
((${#names[@]})) || read -r -a names <<<"$(echo $all)"
for n in "${names[@]}"; do grep -qx "$n" <<<"$all" || { echo "no fuzz target $n" >&2; exit 2; }; done
cmake --build build/fuzz -j "${KEST_BUILD_JOBS:-$(nproc)}" --target "${names[@]/#/kest_fuzz_}"
mkdir -p build/fuzz/logs build/fuzz/artifacts

run() {  # name
  local n=$1 work=build/fuzz/corpus/$1
  mkdir -p "$work"
  build/fuzz/fuzz/kest_fuzz_$n -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/artifacts/$n- -print_final_stats=1 "$work" tests/fuzz/corpus/$n \
    >build/fuzz/logs/$n.log 2>&1 || true
}
if ((seconds > 0)); then
echo "fuzzing ${#names[@]} targets for ${seconds}s each, $jobs at a time"
running=0
for n in "${names[@]}"; do
  run "$n" &
  running=$((running + 1))
  if ((running >= jobs)); then wait -n; running=$((running - 1)); fi
done
wait

printf '\n%-24s %12s %9s %17s %19s %s\n' target execs exec/s "cov start→end" "ft start→end" crashes
for n in "${names[@]}"; do
  log=build/fuzz/logs/$n.log
  start=$(grep -m1 -E 'INITED' "$log" | sed -n 's/.*cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p')
  end=$(grep -E 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n1 | sed -n 's/.*cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p')
  execs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -n1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: //p' "$log" | tail -n1)
  crashes=$(find build/fuzz/artifacts -name "$n-*" | wc -l)
  read -r c0 f0 <<<"${start:-? ?}"
  read -r c1 f1 <<<"${end:-? ?}"
  printf '%-24s %12s %9s %17s %19s %s\n' "$n" "${execs:-?}" "${rate:-?}" "$c0→$c1" "$f0→$f1" "$crashes"
done
fi

if ((merge)); then
  echo
  for n in "${names[@]}"; do
    before=$(ls tests/fuzz/corpus/$n 2>/dev/null | wc -l)
    mkdir -p tests/fuzz/corpus/$n
    # Edges only (no hit counts): few seeds, each reaching code the others do not.
    build/fuzz/fuzz/kest_fuzz_$n -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 tests/fuzz/corpus/$n \
      build/fuzz/corpus/$n >>build/fuzz/logs/$n.merge.log 2>&1
    echo "merged $n: $before → $(ls tests/fuzz/corpus/$n | wc -l) seeds"
  done
fi

if ((coverage)); then
  configure build/fuzz-cov -DKEST_SANITIZE= \
    "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
    "-DCMAKE_C_FLAGS=-fprofile-instr-generate -fcoverage-mapping"
  cmake --build build/fuzz-cov -j "${KEST_BUILD_JOBS:-$(nproc)}" --target "${names[@]/#/kest_fuzz_}"
  mkdir -p build/fuzz-cov/profiles
  printf '\n%-24s %-42s %s\n' target "parser file" "lines covered by the seeds"
  for n in "${names[@]}"; do
    exe=build/fuzz-cov/fuzz/kest_fuzz_$n
    LLVM_PROFILE_FILE=build/fuzz-cov/profiles/$n.profraw $exe -runs=0 tests/fuzz/corpus/$n \
      >/dev/null 2>&1 || true
    llvm-profdata merge -sparse build/fuzz-cov/profiles/$n.profraw -o build/fuzz-cov/profiles/$n.profdata
    for f in ${parser[$n]:-} ${parser2[$n]:-}; do
      line=$(llvm-cov report "$exe" -instr-profile=build/fuzz-cov/profiles/$n.profdata "$PWD/$f" |
        awk -v f="$f" 'index($1, f) { print $(NF-3) " of lines, " $(NF-9) " of regions" }')
      printf '%-24s %-42s %s\n' "$n" "$f" "${line:-?}"
    done
  done
fi
