#!/usr/bin/env bash
# The sensing soak: 256 channels at 1000 Hz from the device emulator through the
# exported functions, every sample set checked against the emulator's seeded
# source, with the loss counters and the process's memory watched.
#   scripts/soak.sh [seconds]     (default 600; CI runs a 4 s one as Soak.SensingShort)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target kest-sense-soak KestLib kest-ens-sim
exec build/release/bin/kest-sense-soak --seconds "${1:-600}"
