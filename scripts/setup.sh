#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that the build, the tests, the VM test bed and the benchmarks
# need, then configures and builds into build/. Safe to run again: apt-get skips what is there.
#
# usage: scripts/setup.sh [--fuzz] [--no-build]
#   --fuzz      also the libFuzzer toolchain that scripts/fuzz.sh uses (clang-19)
#   --no-build  install only
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz=0
build=1
for arg in "$@"; do
  case $arg in
    --fuzz) fuzz=1 ;;
    --no-build) build=0 ;;
    *) sed -n '6,8p' "$0" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake pkg-config g++ git python3
  libssl-dev libargon2-dev openssl libudev-dev libsystemd-dev libpam0g-dev libp11-kit-dev softhsm2
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  umockdev libumockdev-dev libpamtest0-dev libpam-wrapper libnss-wrapper
  debhelper lintian qemu-system-x86 linux-image-amd64 busybox-static kmod udev pamtester
  libpam-modules libpam-runtime mtools dosfstools exfatprogs e2fsprogs cpio debootstrap dpkg-dev file
  systemd clang-format unicode-data zsh
  gnuplot-nox  # the benchmarks' plot (scripts/bench.sh)
)
[ "$fuzz" -eq 0 ] || packages+=(clang-19 libclang-rt-19-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "$build" -eq 1 ] || exit 0
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
