#!/usr/bin/env bash
# Builds everything with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer (g++)
# in build-asan/ and runs the fast tests there: ctest label "unit" (unit tests, host PAM-stack
# tests, fuzz corpus replays), without the VM tests of label "e2e". Any sanitizer report fails
# its test. Extra arguments go to ctest, e.g. -L pam or -R json.
#
# usage: scripts/sanitize.sh [CTEST-ARG...]
set -uo pipefail
cd "$(dirname "$0")/.."

build=build-asan
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE=ON -DKORVEL_TESTS=ON >/dev/null || exit 1
# Keep going past a target that does not build, so one broken area does not hide the
# findings of the others; the run still fails below.
cmake --build "$build" -j"$jobs" -- -k
built=$?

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
ctest --test-dir "$build" -L unit -LE e2e --output-on-failure -j"$jobs" "$@"
tested=$?

[ "$built" -eq 0 ] || echo "sanitize.sh: some targets did not build (see above)" >&2
[ "$built" -eq 0 ] && [ "$tested" -eq 0 ]
