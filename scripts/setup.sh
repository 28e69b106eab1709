#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every Debian package the project needs (build, tests, VM test bed, fuzzing,
# benchmarks), then configures and builds. Safe to run again: apt-get skips what is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config g++ git python3
  libssl-dev openssl libudev-dev libpam0g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  umockdev libumockdev-dev libpamtest0-dev libpam-wrapper libnss-wrapper
  qemu-system-x86 linux-image-amd64 busybox-static kmod udev pamtester
  libpam-modules libpam-runtime mtools dosfstools e2fsprogs cpio debootstrap dpkg-dev file
  clang-19 libclang-rt-19-dev valgrind systemd
)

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

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
