#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian 12 root tree both package tests start from, made once with debootstrap and kept
# in the build directory: minbase plus what a booted machine of ours runs (systemd as PID 1,
# udev, kmod, logind with its bus and pam_systemd) and what the tests drive it with
# (pamtester). The packages' own dependencies are in it too, so that installing them needs no
# network. Prints the tree's path. Callers copy it; nobody changes it.
set -euo pipefail
build=$(cd "$1" && pwd)
root="$build/debian-root"
include=systemd,systemd-sysv,udev,kmod,pamtester,libssl3,libargon2-1,libp11-kit0,dbus,libpam-systemd
suite=bookworm

# The mirror this machine's apt takes the suite's main component from, as apt itself reads its
# sources (sources.list, sources.list.d/*.list and *.sources, "Enabled: no" left out): the
# first that serves it, whether or not apt-get update has fetched its lists yet.
mirror() {
  apt-get --no-release-info indextargets --format '$(RELEASE) $(COMPONENT) $(REPO_URI)' 'Created-By: Packages' |
    awk -v suite="$suite" '$1 == suite && $2 == "main" { print $3; exit }'
}

exec 9>"$build/debian-root.lock"
flock 9
if [ "$(cat "$root/.ready" 2>/dev/null)" != "$include" ]; then
  rm -rf "$root"
  start=$SECONDS
  from=$(mirror)
  [ -n "$from" ] || { echo "FAIL: the apt sources of this machine have no $suite main" >&2; exit 1; }
  debootstrap --variant=minbase --include="$include" "$suite" "$root" "$from" \
    >"$build/debootstrap.log" 2>&1 || { echo "FAIL: debootstrap failed, see $build/debootstrap.log" >&2; exit 1; }
  rm -rf "$root"/var/cache/apt/archives/*.deb
  echo "debootstrap: $((SECONDS - start)) s" >&2
  echo "$include" >"$root/.ready"
fi
echo "$root"
