#!/usr/bin/env bash
# Installs what is missing, builds KestLib and the device emulator, and runs the
# demonstration: a session with the emulator through the C functions: a waveform
# defined, assigned and run (its slot shown busy and free), then a few seconds of
# sensing and a plot of some channels (build/demo-data/demo-sense-plot.svg).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target KestLib kest-ens-sim kest-demo
export KEST_DATA_DIR=${KEST_DATA_DIR:-$PWD/build/demo-data}
exec build/release/bin/kest-demo "$@"
