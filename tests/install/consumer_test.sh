#!/usr/bin/env bash
# A program needs only the installed files: installs the build into a temporary
# prefix, builds the two examples against that prefix alone (one with
# find_package, one with pkg-config) and runs both; the find_package one runs a
# session with the emulator that the installed library finds by itself.
# Usage: consumer_test.sh <build folder> <source folder> <cmake generator>
set -euo pipefail
build=$1 source=$2 generator=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/kest-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
if readelf -S "$prefix/lib/libKestLib.so.1" | grep -q '\.debug_info'; then
  echo "the installed library carries debug information" >&2
  exit 1
fi

# Nothing of the build or source tree may help: no emulator path, no build folders.
unset KEST_SIM_PATH
export KEST_DATA_DIR=$work/data KEST_WIFI_LISTEN_ADDRESS=127.0.0.1

echo "== find_package"
cmake -S "$source/examples/find-package" -B "$work/find-package" -G "$generator" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log"
cmake --build "$work/find-package" >"$work/build.log"
"$work/find-package/session-with-emulator"

echo "== pkg-config"
mkdir "$work/pkg-config"
PKG_CONFIG_PATH=$prefix/lib/pkgconfig make -s -C "$work/pkg-config" \
  -f "$source/examples/pkg-config/Makefile" SRC_DIR="$source/examples/pkg-config"
LD_LIBRARY_PATH=$prefix/lib "$work/pkg-config/result-codes"
