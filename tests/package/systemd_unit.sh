#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The units must pass systemd's own checks; the binary paths are pointed at the build.
set -euo pipefail
korvel=$1 pass=$2
units=$(cd "$(dirname "$0")/../.." && pwd)/packaging/systemd
unit=$units/korvel.service
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
sed "s#^ExecStart=.*#ExecStart=$korvel#" "$unit" > "$tmp/korvel.service"
sed "s#^ExecStart=.*#ExecStart=$pass#" "$units/tovra-pass.service" > "$tmp/tovra-pass.service"
cp "$units/tovra-pass.socket" "$tmp/"
for u in korvel.service tovra-pass.socket tovra-pass.service; do
  out=$(systemd-analyze verify --man=no "$tmp/$u" 2>&1) || { echo "$out"; exit 1; }
  [ -z "$out" ] || { echo "$out"; exit 1; }
done
# The pass service is reached only through its socket, which every user may connect to.
grep -q '^ListenStream=/run/tovra/pass.socket$' "$units/tovra-pass.socket"
grep -q '^SocketMode=0666$' "$units/tovra-pass.socket"
grep -q '^ExecStart=/usr/libexec/tovra-pass$' "$units/tovra-pass.service"
grep -q '^RestartPreventExitStatus=2' "$unit"
! grep -q '^PrivateDevices=yes' "$unit"
grep -q '^PrivateMounts=yes' "$unit"
echo "unit verified"
