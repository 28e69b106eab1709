#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer harnesses with clang-19 (ASan + UBSan) in build-fuzz/ and runs the
# chosen targets side by side, each for the given time, then merges the inputs that add
# coverage into fuzz/corpus/<target>/ (a greedy set cover, so the corpus stays small). Crashes are left in build-fuzz/fuzz-runs/<target>/;
# minimise one with: build-fuzz/fuzz/<target>_fuzz -minimize_crash=1 -runs=10000 <crash>
#
# usage: scripts/fuzz.sh [-t SECONDS] [-j WORKERS] [-n] [TARGET...]
#   -t  time per target (default 600)
#   -j  worker processes per target (default 3)
#   -n  do not merge into the corpus
#   TARGET: json config key tokens pass phc escape machine_id args remote revocations receipt (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=600
workers=3
merge=1
while getopts "t:j:n" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) workers=$OPTARG ;;
    n) merge=0 ;;
    *) sed -n '2,11p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json config key tokens pass phc escape machine_id args remote revocations receipt)

# The largest input worth trying: a few times what a real file of the kind holds, and enough
# for nesting and reference chains at their limits; a PHC string of the largest salt and tag,
# a few dozen module arguments, a utmp of a few records.
declare -A max_len=([json]=4096 [config]=4096 [key]=4096 [tokens]=4096 [pass]=20000 [phc]=512 [escape]=4096
  [machine_id]=128 [args]=1024 [remote]=4096 [revocations]=4096 [receipt]=4096)

"$root/scripts/setup.sh" --fuzz --no-build
build=$root/build-fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEL_FUZZ=ON -DKORVEL_SANITIZE=ON -DKORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

# A sanitizer report must end the run, and a leak is a finding like any other.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The token harness syncs a real file for every token it records: on tmpfs that costs nothing.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

pids=()
for t in "${targets[@]}"; do
  [ -n "${max_len[$t]:-}" ] || { echo "fuzz.sh: unknown target $t" >&2; exit 2; }
  run=$build/fuzz-runs/$t
  rm -rf "$run"
  mkdir -p "$run/new" "$run/artifacts"
  # New inputs go to run/new; the checked-in corpus is only read until the merge.
  "$build/fuzz/${t}_fuzz" -fork="$workers" -max_total_time="$seconds" -max_len="${max_len[$t]}" \
    -dict="$root/fuzz/dict/$t.dict" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$run/artifacts/" "$run/new" "$root/fuzz/corpus/$t" >"$run/log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

for t in "${targets[@]}"; do
  run=$build/fuzz-runs/$t
  if [ "$merge" = 1 ]; then
    "$build/fuzz/${t}_fuzz" -set_cover_merge=1 -max_len="${max_len[$t]}" -timeout=10 \
      "$root/fuzz/corpus/$t" "$run/new" >"$run/merge.log" 2>&1 || status=1
  fi
  last=$(grep -E '^#[0-9]+:? .*cov:' "$run/log" | tail -n 1 || true)
  crashes=$(find "$run/artifacts" -type f | wc -l)
  echo "$t: ${last:-no progress line} | corpus $(find "$root/fuzz/corpus/$t" -type f | wc -l) files | artifacts $crashes"
done
exit $status
