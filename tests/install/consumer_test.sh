#!/usr/bin/env bash
# A program needs only the installed files: installs the build into a temporary
# prefix, builds the two examples against that prefix alone (one with
# find_package, one with pkg-config) and runs both; the find_package one runs a
# session with the emulator that the installed library finds by itself.
# Then runs the installed kest command, which must find the package, the
# library and the emulator of that prefix.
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
codes=$(LD_LIBRARY_PATH=$prefix/lib "$work/pkg-config/result-codes")
echo "$codes"
# kestlib_ext.h is installed beside kestlib.h and its functions are exported.
grep -q "0xFF000014 *SESSION_NOT_STARTED_ERROR" <<<"$codes"

echo "== stream subscriber (libzmq only)"
mkdir "$work/stream-subscriber"
make -s -C "$work/stream-subscriber" -f "$source/examples/stream-subscriber/Makefile" \
  SRC_DIR="$source/examples/stream-subscriber"
test -x "$work/stream-subscriber/stream-subscriber"

echo "== kest"
# The installed command finds its package, and the package the library and the
# emulator of the same prefix, with nothing of the build or source tree.
test -f "$prefix/lib/udev/rules.d/60-kest-ens.rules"
if /usr/bin/python3 -c "import numpy" 2>/dev/null; then
  versions=$(env -u PYTHONPATH -u KEST_LIB_PATH "$prefix/bin/kest" version)
  echo "$versions"
  grep -qx "libKestLib [0-9.]* $prefix/lib/libKestLib.so.[0-9.]*" <<<"$versions"
  grep -qx "kest-ens-sim $prefix/libexec/kestlib/kest-ens-sim" <<<"$versions"
else
  echo "kest not run: /usr/bin/python3 has no numpy (scripts/install-deps.sh installs it)"
fi
