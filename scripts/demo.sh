#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job, end to end in a VM: a command signed with a fresh key runs from a stick
# and korvel copies its log onto the stick; then a signed one-time login is accepted
# once and refused the second time. Assumes scripts/setup.sh ran (packages installed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "== Configuring $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "== Building korvel, pam_tovra.so and korvelctl in $build"
cmake --build "$build" -j"$(nproc)" --target korvel pam_tovra korvelctl >/dev/null

PYTHONDONTWRITEBYTECODE=1 exec python3 tests/e2e/demo.py --work "$build/tests/e2e" \
  --korvel "$build/src/korvel/korvel" --pam "$build/src/pam-tovra/pam_tovra.so" \
  --korvelctl "$build/tools/korvelctl/korvelctl"
