#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the three packages into a fresh Debian 12 chroot with apt (so their declared
# dependencies are what makes them run), checks that every file lands where Debian puts it,
# stripped and compressed, and that the programs start; then removes and purges them and
# checks that remove keeps the configuration and state and purge leaves nothing.
set -euo pipefail
build=$(cd "$1" && pwd)
debs="$build/deb"
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then [ "${CI:-}" != true ] || fail "needs root for the chroot, which CI has"; echo "SKIP: needs root for the chroot"; exit 77; fi

base=$("$(dirname "$0")/debian_root.sh" "$build")
root="$build/package-chroot"
rm -rf "$root"
cp -a "$base" "$root"
mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null || true' EXIT
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

deb() { basename "$(ls "$debs/$1"_*_amd64.deb)"; }
for p in korvel libpam-tovra korvelctl; do
  cp "$debs/$(deb $p)" "$root/tmp/"
  echo "$p: $(dpkg-deb -f "$debs/$(deb $p)" Depends)"
done
dpkg-deb -f "$debs/$(deb korvelctl)" Depends | grep -Eq 'korvel |korvel$|libpam-tovra' &&
  fail "korvelctl depends on the daemon or the module"
auth_before=$(sha256sum "$root/etc/pam.d/common-auth")
# No recommends: udev is in the base already, and nothing else may be needed.
in_root apt-get install -y -qq --no-install-recommends /tmp/$(deb korvelctl) >"$build/package-install.log" 2>&1 ||
  fail "apt-get install korvelctl failed, see $build/package-install.log"
in_root dpkg -s korvel >/dev/null 2>&1 && fail "korvelctl pulled in the daemon"
in_root dpkg -s libpam-tovra >/dev/null 2>&1 && fail "korvelctl pulled in the module"
in_root apt-get install -y -qq --no-install-recommends /tmp/$(deb korvel) /tmp/$(deb libpam-tovra) \
  >>"$build/package-install.log" 2>&1 || fail "apt-get install failed, see $build/package-install.log"

binaries=(/usr/sbin/korvel /usr/bin/korvelctl /usr/lib/x86_64-linux-gnu/security/pam_tovra.so)
files=(
  "${binaries[@]}"
  /etc/korvel/korvel.conf
  /etc/security/pam_tovra.conf
  /lib/systemd/system/korvel.service
  /usr/share/pam-configs/tovra
  /usr/share/man/man8/korvel.8.gz
  /usr/share/man/man8/pam_tovra.8.gz
  /usr/share/man/man1/korvelctl.1.gz
  /usr/share/bash-completion/completions/korvelctl
  /usr/share/zsh/vendor-completions/_korvelctl
  /usr/share/doc/korvel/copyright
  /usr/share/doc/libpam-tovra/copyright
  /usr/share/doc/korvelctl/copyright
)
for f in "${files[@]}"; do [ -e "$root$f" ] || fail "$f is not installed"; done
for f in "${binaries[@]}"; do
  file -L "$root$f" | grep -q ', stripped' || fail "$f is not stripped"
done
for p in korvel libpam-tovra korvelctl; do
  in_root dpkg -L "$p" | grep -q '^/usr/local' && fail "$p has files under /usr/local"
done
[ "$(in_root dpkg-query -W -f='${Conffiles}' korvel | awk '{print $1}')" = /etc/korvel/korvel.conf ] ||
  fail "korvel.conf is not korvel's conffile"
[ "$(in_root dpkg-query -W -f='${Conffiles}' libpam-tovra | awk '{print $1}')" = /etc/security/pam_tovra.conf ] ||
  fail "pam_tovra.conf is not libpam-tovra's conffile"
in_root korvelctl --help | grep -q sign-command || fail "korvelctl does not run in the chroot"
set +e
err=$(in_root korvel 2>&1 >/dev/null); rc=$?
set -e
[ "$rc" -eq 2 ] && [ "$err" = "Error when loading public key" ] || fail "korvel without a key: status $rc, '$err'"
# No systemd runs in a chroot: the unit is enabled for the next boot, started by nobody.
[ -L "$root/etc/systemd/system/multi-user.target.wants/korvel.service" ] || fail "the unit is not enabled"
grep -q "pam_tovra.so" "$root/usr/share/pam-configs/tovra" || fail "profile lacks the module"
# Module arguments are each service's choice: the profile passes none.
grep -Eq "^[[:space:]]+required[[:space:]]+pam_tovra\.so[[:space:]]*$" "$root/usr/share/pam-configs/tovra" ||
  fail "profile passes module arguments"
grep -q pam_tovra "$root/etc/pam.d/common-auth" && fail "profile enabled by default"

# The install makes the used tokens' file and its lock, root's; the programs make the logs.
stores=$(cd "$root" && stat -c '%n %U:%G %a %s' etc/korvel/tokens etc/korvel/tokens.lock)
[ "$stores" = "$(printf 'etc/korvel/tokens root:root 644 0\netc/korvel/tokens.lock root:root 600 0')" ] ||
  fail "the token store after install: $stores"
mkdir -p "$root/var/log/korvel" "$root/var/lib/korvel"
echo x >"$root/var/log/korvel/log_command.1.log"
echo t >"$root/etc/korvel/tokens"
in_root pam-auth-update --enable tovra
grep -q pam_tovra "$root/etc/pam.d/common-auth" || fail "pam-auth-update --enable tovra did not enable it"

in_root apt-get remove -y -qq korvel libpam-tovra >>"$build/package-install.log" 2>&1 || fail "apt-get remove failed"
for f in /usr/sbin/korvel /usr/lib/x86_64-linux-gnu/security/pam_tovra.so /lib/systemd/system/korvel.service; do
  [ ! -e "$root$f" ] || fail "$f left after remove"
done
grep -q pam_tovra "$root/etc/pam.d/common-auth" && fail "common-auth names the removed module"
for f in /etc/korvel/korvel.conf /etc/security/pam_tovra.conf /var/log/korvel/log_command.1.log /etc/korvel/tokens; do
  [ -e "$root$f" ] || fail "$f removed before purge"
done
[ -e "$root/usr/bin/korvelctl" ] || fail "korvelctl went with the daemon"

in_root apt-get purge -y -qq korvel libpam-tovra >>"$build/package-install.log" 2>&1 || fail "apt-get purge failed"
for f in /etc/korvel /etc/security/pam_tovra.conf /var/log/korvel /var/lib/korvel \
         /etc/systemd/system/multi-user.target.wants/korvel.service; do
  [ ! -e "$root$f" ] || fail "$f left after purge"
done
[ "$(sha256sum "$root/etc/pam.d/common-auth")" = "$auth_before" ] || fail "common-auth differs from before install"
in_root apt-get purge -y -qq korvelctl >>"$build/package-install.log" 2>&1 || fail "apt-get purge korvelctl failed"
left=$(find "$root" -xdev \( -name '*korvel*' -o -name '*tovra*' \) ! -path "$root/tmp/*" | sed "s#^$root##")
[ -z "$left" ] || fail "left after purge: $left"
echo "installed, checked, removed and purged cleanly"
