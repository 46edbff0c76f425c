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
  libedf-dev python3-mne
  python3-venv python3-setuptools python3-wheel
  dpkg-dev file
  libzmq3-dev cppzmq-dev libsodium-dev python3-zmq
  iproute2 nftables vde2 util-linux mount
  passwd  # useradd, groupadd: the shared-memory ring's group-member test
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
echo "install-deps: ${#missing[@]} packages to install: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: reading the package lists (apt-get update)..." >&2
$SUDO apt-get update -qq
echo "install-deps: downloading and installing (this takes a few minutes on a fresh system)..." >&2
# apt's own lines, shortened to one per package as it is unpacked and set up,
# so a long installation shows what it is doing.
set +o pipefail
$SUDO apt-get install -y --no-install-recommends "${missing[@]}" 2>&1 |
  awk '/^Unpacking /{print "install-deps: unpacking " $2; fflush()}
       /^Setting up /{print "install-deps: set up " $3; fflush()}
       /^(E|W): /{print; fflush()}' >&2
status=${PIPESTATUS[0]}
set -o pipefail
if ((status != 0)); then
  echo "install-deps: apt-get install failed (exit status $status)" >&2
  exit "$status"
fi
echo "install-deps: done" >&2
