#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the .deb, installs it into a minimal Debian 12 chroot with apt (so its declared
# dependencies are what makes it run), checks that every file lands where Debian puts it and
# that the programs start, then removes and purges it and checks that nothing is left.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
root="$build/package-chroot"
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then [ "${CI:-}" != true ] || fail "needs root for the chroot, which CI has"; echo "SKIP: needs root for the chroot"; exit 77; fi

rm -rf "$build/pkg"
cpack --config "$build/CPackConfig.cmake" -B "$build/pkg" >/dev/null
deb=$(ls "$build"/pkg/korvel_*.deb)
echo "package: $(basename "$deb")"
dpkg-deb -I "$deb" | sed -n 's/^ Depends: /depends: /p'

if [ ! -f "$root/.ready" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$build/debootstrap.log" 2>&1 ||
    fail "debootstrap failed, see $build/debootstrap.log"
  touch "$root/.ready"
fi
mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null || true' EXIT
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

cp "$deb" "$root/tmp/korvel.deb"
in_root apt-get install -y -qq /tmp/korvel.deb >"$build/package-install.log" 2>&1 ||
  fail "apt-get install failed, see $build/package-install.log"

files=(
  /usr/sbin/korvel
  /usr/bin/korvelctl
  /usr/lib/x86_64-linux-gnu/security/pam_tovra.so
  /etc/korvel/korvel.conf
  /etc/security/pam_tovra.conf
  /usr/lib/systemd/system/korvel.service
  /usr/share/pam-configs/tovra
  /usr/share/man/man8/korvel.8
  /usr/share/man/man8/pam_tovra.8
  /usr/share/man/man1/korvelctl.1
)
for f in "${files[@]}"; do [ -e "$root$f" ] || fail "$f is not installed"; done
in_root dpkg -L korvel | grep -q '^/usr/local' && fail "files under /usr/local"
in_root korvelctl --help | grep -q sign-command || fail "korvelctl does not run in the chroot"
set +e
err=$(in_root korvel 2>&1 >/dev/null); rc=$?
set -e
[ "$rc" -eq 2 ] && [ "$err" = "Error when loading public key" ] || fail "korvel without a key: status $rc, '$err'"
in_root grep -q "pam_tovra.so" /usr/share/pam-configs/tovra || fail "profile lacks the module"
! grep -q pam_tovra "$root/etc/pam.d/common-auth" 2>/dev/null || fail "profile enabled by default"

in_root dpkg -r korvel >/dev/null
for f in /usr/sbin/korvel /usr/bin/korvelctl /usr/lib/x86_64-linux-gnu/security/pam_tovra.so; do
  [ ! -e "$root$f" ] || fail "$f left after remove"
done
[ -e "$root/etc/korvel/korvel.conf" ] || fail "configuration removed before purge"
in_root dpkg -P korvel >/dev/null
[ ! -e "$root/etc/korvel/korvel.conf" ] || fail "configuration left after purge"
[ ! -e "$root/etc/security/pam_tovra.conf" ] || fail "module configuration left after purge"
echo "installed, checked, removed and purged cleanly"
