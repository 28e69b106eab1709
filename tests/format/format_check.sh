#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a tracked C or C++ source is not laid out as .clang-format says. Another
# clang-format than 14 lays out differently, so it and a tree without git are skipped
# (exit 77), except in CI (CI=true), which has both.
# usage: format_check.sh SOURCE_DIR
set -euo pipefail
src=$1
skip() { if [ "${CI:-}" = true ]; then echo "FAIL: must run in CI (CI=true): $*" >&2; exit 1; fi; echo "SKIP: $*"; exit 77; }

command -v git >/dev/null || skip "git not found"
command -v clang-format >/dev/null || skip "clang-format not found (Debian package clang-format)"
version=$(clang-format --version)
[[ $version =~ version\ 14\. ]] || skip "needs clang-format 14, found: $version"
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || skip "$src is not a git checkout"

cd "$src"
mapfile -d '' files < <(git ls-files -z '*.cpp' '*.hpp' '*.c')
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no C or C++ source tracked in $src" >&2; exit 1; }
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "FAIL: not formatted; run: clang-format -i \$(git ls-files '*.cpp' '*.hpp' '*.c')" >&2
  exit 1
fi
echo "${#files[@]} sources formatted as .clang-format says"
