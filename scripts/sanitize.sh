#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds everything with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer (g++)
# in build-asan/ (or DIR) and runs the fast tests there: ctest label "unit" (unit tests, host
# PAM-stack tests, fuzz corpus replays), without the VM tests of label "e2e". The run fails when
# a target does not build, a test fails, or a sanitizer report shows in the output of any test,
# a passing one included. When nothing failed but a test skipped, it exits with 77, which the
# ctest test sanitizer_unit_tests (tests/sanitize, run with a build directory of its own) reports
# as skipped. Extra arguments go to ctest, e.g. -L pam or -R json.
#
# usage: scripts/sanitize.sh [--build-dir DIR] [CTEST-ARG...]
set -uo pipefail
cd "$(dirname "$0")/.."

build=build-asan
if [ "${1:-}" = --build-dir ]; then
  [ $# -ge 2 ] || { echo "sanitize.sh: --build-dir needs a directory" >&2; exit 2; }
  build=$2
  shift 2
fi
jobs=$(nproc)
started=$SECONDS
# Under ctest this runs for minutes and ctest shows none of a passing test's output (only
# with -V): a line now and then goes to the terminal too, when there is one.
progress() {
  echo "$*"
  [ -t 1 ] || { echo "$*" >/dev/tty; } 2>/dev/null || true
}
# Passes ctest's lines on, with a progress line at most every 30 s.
ticker() {
  local said=$SECONDS line
  while IFS= read -r line; do
    echo "$line"
    if [ $((SECONDS - said)) -ge 30 ] && [[ $line =~ ^\ *([0-9]+/[0-9]+)\ Test ]]; then
      said=$SECONDS
      progress "sanitizer_unit_tests: ${BASH_REMATCH[1]} tests, $((SECONDS - started)) s"
    fi
  done
}
progress "sanitizer_unit_tests: building with the sanitizers in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON -DKORVEL_TESTS=ON >/dev/null || exit 1
# Keep going past a target that does not build, so one broken area does not hide the
# findings of the others; the run still fails below.
cmake --build "$build" -j"$jobs" -- -k
built=$?
progress "sanitizer_unit_tests: built in $((SECONDS - started)) s; running the unit tests"

# Reports abort the test (UBSan included, see cmake/Policy.cmake); leaks are checked at exit.
# Children that tests start inherit these, so an instrumented daemon or PAM host checks too.
# The test beds (umockdev, pam_wrapper, nss_wrapper) are preloaded ahead of the sanitizer
# runtime, which is harmless as they do not replace malloc; their libpam and NSS modules must
# not be opened with RTLD_DEEPBIND, which the runtime cannot intercept (pam_wrapper 1.1.4
# reads its switch under the name UID_WRAPPER_DISABLE_DEEPBIND).
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export PAM_WRAPPER_DISABLE_DEEPBIND=1 UID_WRAPPER_DISABLE_DEEPBIND=1 NSS_WRAPPER_DISABLE_DEEPBIND=1
rm -f "$build/Testing/Temporary/LastTest.log"
ctest --test-dir "$build" -L unit -LE e2e --no-tests=error --output-on-failure -j"$jobs" "$@" | tee "$build/ctest.out" | ticker
tested=${PIPESTATUS[0]}

# A report that no test noticed fails the run too: one of a child whose exit status goes
# unchecked, say. ctest keeps the output of passing tests in its log as well. (log_path cannot
# send the reports to files instead: it crashes processes with umockdev preloaded at start.)
pattern='ERROR: [A-Za-z]+Sanitizer|SUMMARY: [A-Za-z]+Sanitizer|:[0-9]+:[0-9]+: runtime error: '
log=$build/Testing/Temporary/LastTest.log
found=0
if grep -E -q "$pattern" "$log" 2>/dev/null; then
  found=1
  echo "sanitize.sh: sanitizer reports in the test output ($log):" >&2
  grep -E -B2 -A20 "$pattern" "$log" >&2
fi

[ "$built" -eq 0 ] || echo "sanitize.sh: some targets did not build (see above)" >&2
[ "$found" -eq 0 ] || echo "sanitize.sh: sanitizer reports (see above)" >&2
[ "$built" -eq 0 ] && [ "$tested" -eq 0 ] && [ "$found" -eq 0 ] || exit 1
if grep -q '(Skipped)$' "$build/ctest.out"; then
  echo "sanitize.sh: some tests skipped (see above)" >&2
  exit 77
fi
