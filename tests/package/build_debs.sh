#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from a copy of the tree, as a maintainer would
# (dpkg-buildpackage -us -uc -b), into BUILD/deb, and holds them to lintian: no error and no
# warning. The copy keeps the tree clean and the results in the build directory; an
# unchanged tree reuses the last packages.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
out="$build/deb"
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
stage="$out/korvel-$version"
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9

rm -rf "$stage"
mkdir -p "$stage"
tar -C "$src" --exclude-vcs --exclude=./build --exclude='./build-*' --exclude='./obj-*' \
    --exclude=__pycache__ -cf - . | tar -C "$stage" -xf -
tree=$(cd "$stage" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum)
debs=(korvel korvelctl libpam-tovra korvel-dbgsym korvelctl-dbgsym libpam-tovra-dbgsym)
built=yes
for p in "${debs[@]}"; do [ -f "$out/${p}_${version}_amd64.deb" ] || built=no; done
if [ "$built" = yes ] && [ "$(cat "$out/.tree" 2>/dev/null)" = "$tree" ]; then
  echo "packages of this tree already built"
else
  rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out/.tree"
  start=$SECONDS
  (cd "$stage" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
    >"$out/build.log" 2>&1 || { tail -n 30 "$out/build.log"; fail "dpkg-buildpackage failed, see $out/build.log"; }
  echo "dpkg-buildpackage: $((SECONDS - start)) s"
  echo "$tree" >"$out/.tree"
fi
rm -rf "$stage"
for p in "${debs[@]}"; do [ -f "$out/${p}_${version}_amd64.deb" ] || fail "no package $p"; done

for f in "$out"/*.deb; do printf '%8d  %s\n' "$(stat -c %s "$f")" "$(basename "$f")"; done
changes="$out/korvel_${version}_amd64.changes"
set +e
lint=$(lintian --fail-on error,warning --show-overrides "$changes" 2>&1); rc=$?
set -e
# Root is how this project's tests run; lintian says so on every run and nothing else.
lint=$(grep -v '^running with root privileges is not recommended!$' <<<"$lint" || true)
[ "$rc" -eq 0 ] || { echo "$lint"; fail "lintian reports errors or warnings"; }
echo "lintian: ${lint:-no tags}"
