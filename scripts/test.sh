#!/usr/bin/env bash
# Installs what is missing, builds KestLib and runs every test:
#   1. the release build and all test programs (unit, end-to-end, the C programs, export check,
#      the examples built against an installed copy), then the Debian packages;
#   2. the same tests under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the concurrency tests under ThreadSanitizer;
#   4. every libFuzzer target for a bounded time (about a minute in all).
# Build folders live under build/. Set KEST_TEST_STAGES="release asan tsan fuzz" to choose stages.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
stages=${KEST_TEST_STAGES:-"release asan tsan fuzz"}
export CTEST_OUTPUT_ON_FAILURE=1

stage() { printf '\n=== %s ===\n' "$*"; }

for s in $stages; do
  case $s in
    release)
      stage "release build and tests"
      cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON >/dev/null
      cmake --build build/release -j "$jobs"
      ctest --test-dir build/release -j "$jobs" --timeout 300
      stage "Debian packages"
      cmake --build build/release --target package >/dev/null
      ls build/release/packages/*.deb
      ;;
    asan)
      stage "address and undefined-behaviour sanitizers"
      cmake -S . -B build/asan -G Ninja -DKEST_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DKEST_SANITIZE=address,undefined \
        -DKEST_BUILD_BENCH=OFF >/dev/null
      cmake --build build/asan -j "$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build/asan -j "$jobs" --timeout 600
      ;;
    tsan)
      stage "thread sanitizer (concurrency tests)"
      cmake -S . -B build/tsan -G Ninja -DKEST_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_SANITIZE=thread \
        -DKEST_BUILD_BENCH=OFF >/dev/null
      targets=$(ninja -C build/tsan -t targets all | sed -n 's/^\(kest_[a-z_]*_tests\): .*/\1/p' | sort -u)
      cmake --build build/tsan -j "$jobs" --target $targets kest-ens-sim KestLib
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-libzmq.supp \
        ctest --test-dir build/tsan -j "$jobs" -L concurrency --timeout 600
      ;;
    fuzz)
      stage "fuzz targets (bounded)"
      CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DKEST_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKEST_BUILD_FUZZ=ON -DKEST_SANITIZE=address,undefined -DKEST_BUILD_TESTS=OFF \
        -DKEST_BUILD_BENCH=OFF >/dev/null
      targets=$(ninja -C build/fuzz -t targets all | sed -n 's/^\(kest_fuzz_[a-z_]*\): .*/\1/p' | sort -u)
      if [[ -z $targets ]]; then echo "no fuzz targets"; continue; fi
      cmake --build build/fuzz -j "$jobs" --target $targets
      count=$(wc -w <<<"$targets")
      budget=$(( ${KEST_FUZZ_SECONDS:-60} / count )); ((budget < 5)) && budget=5
      for t in $targets; do
        name=${t#kest_fuzz_}
        work=build/fuzz/corpus/$name; mkdir -p "$work" build/fuzz/artifacts
        seeds=tests/fuzz/corpus/$name; [[ -d $seeds ]] || seeds=
        echo "fuzzing $name for ${budget}s"
        build/fuzz/fuzz/$t -max_total_time="$budget" -timeout=10 -rss_limit_mb=2048 \
          -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 "$work" $seeds 2>&1 | tail -n 3
      done
      ;;
    *) echo "unknown stage $s" >&2; exit 2 ;;
  esac
done
stage "all tests passed"
