#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The unit must pass systemd's own checks; the binary path is pointed at the build.
set -euo pipefail
korvel=$1
unit=$(cd "$(dirname "$0")/../.." && pwd)/packaging/systemd/korvel.service
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
sed "s#^ExecStart=.*#ExecStart=$korvel#" "$unit" > "$tmp/korvel.service"
out=$(systemd-analyze verify --man=no "$tmp/korvel.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
grep -q '^RestartPreventExitStatus=2' "$unit"
! grep -q '^PrivateDevices=yes' "$unit"
grep -q '^PrivateMounts=yes' "$unit"
echo "unit verified"
