#!/usr/bin/env bash
# The demonstration runs as scripts/demo.sh runs it and its plot has axes:
# device time in s, each channel's values in the device's digital units.
# Usage: demo_test.sh <kest-demo> <source folder>
set -euo pipefail
demo=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kest-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$source"
KEST_DATA_DIR=$work "$demo" >"$work/out.txt" || { cat "$work/out.txt"; exit 1; }
grep -q "Everything worked." "$work/out.txt"
svg=$work/demo-sense-plot.svg
for text in "device time (s)" "channel 1 (digital units)" "channel 4 (digital units)"; do
  grep -qF "$text" "$svg" || { echo "the plot lacks \"$text\"" >&2; exit 1; }
done
if grep -qF "channel 0" "$svg"; then
  echo "the plot numbers channels from 0" >&2
  exit 1
fi
