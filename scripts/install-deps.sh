#!/usr/bin/env bash
# Installs the Debian packages needed to build and test KestLib. Safe to run
# again: it asks apt only for what is missing and prints nothing when all is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libasio-dev libssl-dev openssl libspdlog-dev libfmt-dev libftdi1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 procps
  python3-numpy python3-pytest python3-matplotlib
  dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]} == 0)) && exit 0

if [[ $(id -u) != 0 ]]; then
  if command -v sudo >/dev/null; then SUDO=sudo; else
    echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
else
  SUDO=
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
