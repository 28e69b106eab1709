#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks and what they measure (Release, in build-bench/), runs them all and
# prints one table: each figure, its goal and the verdict. Needs root (mount namespaces, and
# the VM test bed) and the packages of scripts/setup.sh.
#
#   ./scripts/bench.sh            everything, the VM plug timing included (a minute or two)
#   ./scripts/bench.sh --no-vm    everything but the VM
#
# Raw results and logs of every part stay in build-bench/bench-results/, beside the plot
# cost.svg: the PAM pass against the machine's block devices, the key search against keyring keys.
set -uo pipefail
cd "$(dirname "$0")/.."

vm=1
for arg in "$@"; do
  case "$arg" in
    --no-vm) vm=0 ;;
    *) echo "usage: $0 [--no-vm]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: needs root, for private mount namespaces and the daemon" >&2
  exit 2
fi

build=build-bench
results=$build/bench-results
say() { echo "bench: $*" >&2; }

say "building into $build/"
mkdir -p "$build"
# The tests are not needed here, and a half-finished one elsewhere in the tree must not stop
# the benchmarks.
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF -DKORVEL_BENCH=ON >"$build/bench-configure.log" 2>&1 ||
   ! cmake --build "$build" -j"$(nproc)" --target korvel_bench_core korvel_bench_sign korvel_bench_pam korvel_bench_pam_run \
       korvel_bench_nsrun korvel_bench_stamp korvel korvelctl pam_tovra >"$build/bench-build.log" 2>&1; then
  echo "bench: the build failed; see $build/bench-configure.log and $build/bench-build.log" >&2
  tail -20 "$build/bench-build.log" >&2 2>/dev/null
  exit 1
fi
rm -rf "$results"
mkdir -p "$results"

# Repetitions in random order, so that a slow spell of this shared machine spreads over all
# benchmarks instead of landing on one; the table takes medians.
gbench=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_out_format=json)
failed=0

say "core: ES512, envelope, configuration, key"
"$build/bench/korvel_bench_core" "${gbench[@]}" --benchmark_min_time=0.2 --benchmark_filter=-TokenStore \
  --benchmark_out="$results/core.json" >"$results/core.log" 2>&1 || { say "core failed, see $results/core.log"; failed=1; }

# One process per token-file size: whether the allocator hands back the store's large buffers
# to the kernel between calls depends on what ran before in the same process, so sizes run
# side by side would measure each other's heap.
say "core: token store at 1k, 10k and 100k tokens"
for name in Load CheckUsed Record; do
  for n in 1000 10000 100000; do
    "$build/bench/korvel_bench_core" "${gbench[@]}" --benchmark_min_time=0.2 \
      --benchmark_filter="^BM_TokenStore_$name/$n(/|\$)" --benchmark_out="$results/core-tokens-$name-$n.json" \
      >>"$results/core.log" 2>&1 || { say "token store $name/$n failed, see $results/core.log"; failed=1; }
  done
done

say "sign: one signature with the key in a file and in a SoftHSM2 token"
"$build/bench/korvel_bench_sign" "${gbench[@]}" --benchmark_min_time=0.2 \
  --benchmark_out="$results/sign.json" >"$results/sign.log" 2>&1 || { say "sign failed, see $results/sign.log"; failed=1; }

# The peers run from their Debian packages unpacked into the build tree, never installed:
# installing usbguard would start a daemon that blocks every USB device plugged in afterwards.
# What they need beside themselves is what their packages depend on, less what this host has
# installed already (bench/peer_packages.py asks apt-cache), so no hand-kept list can miss one.
peers=$PWD/$build/peers
peer_roots=(usbguard libpam-u2f)
fetch_peers() {
  rm -rf "$peers" && mkdir -p "$peers/debs" "$peers/root" || return 1
  local packages
  packages=$(python3 bench/peer_packages.py "${peer_roots[@]}") || return 1
  echo "peers: unpacking" $packages
  # _apt cannot write into a root-owned build tree; the download then runs as root, unsandboxed.
  # shellcheck disable=SC2086
  ( cd "$peers/debs" && { apt-get download $packages || { apt-get update -qq && apt-get download $packages; }; } ) ||
    return 1
  for deb in "$peers"/debs/*.deb; do dpkg-deb -x "$deb" "$peers/root" || return 1; done
}
say "peers: fetching ${peer_roots[*]} and what they need that this host lacks, unpacking into $peers/"
peer_env=()
if fetch_peers >"$results/peers.log" 2>&1; then
  peer_env=(BENCH_PEER_PAM_U2F="$peers/root/lib/x86_64-linux-gnu/security/pam_u2f.so"
            BENCH_PEER_LIBS="$peers/root/lib/x86_64-linux-gnu:$peers/root/usr/lib/x86_64-linux-gnu")
else
  say "peers: not available, see $results/peers.log; ours is measured alone"
fi

# The machine's block devices other than USB ones must cost the pass nothing: the same pass
# with 12, 202 and 1,002 block devices on the host, (unbound) loop devices making up the count.
say "pam: the pass with no stick, through libpamtest, beside pam_u2f (12 block devices)"
env "${peer_env[@]}" BENCH_PAM_SUMMARY="$results/pam-summary.json" BENCH_LOOP_NOTE="$results/loops-12.json" \
  python3 bench/loop_devices.py 12 -- \
  "$build/bench/korvel_bench_pam" "${gbench[@]}" --benchmark_min_time=0.3 \
  --benchmark_out="$results/pam.json" >"$results/pam.log" 2>&1 || { say "pam failed, see $results/pam.log"; failed=1; }
for n in 202 1002; do
  say "pam: the same transaction with $n block devices"
  env "${peer_env[@]}" BENCH_LOOP_NOTE="$results/loops-$n.json" python3 bench/loop_devices.py "$n" -- \
    "$build/bench/korvel_bench_pam" "${gbench[@]}" --benchmark_min_time=0.3 --benchmark_filter='^BM_PamTransaction_(Tovra|U2f)$' \
    --benchmark_out="$results/pam-$n.json" >"$results/pam-$n.log" 2>&1 || { say "pam ($n) failed, see $results/pam-$n.log"; failed=1; }
done

say "daemon: start-up, memory and wake-ups at rest, beside usbguard-daemon"
python3 bench/daemon_idle.py --build "$build" $([ ${#peer_env[@]} -gt 0 ] && echo --peers "$peers/root") \
  --out "$results/daemon.json" >"$results/daemon.log" 2>&1 || { say "daemon failed, see $results/daemon.log"; failed=1; }

if [ "$vm" = 1 ]; then
  say "vm: plug to command start, in the QEMU test bed"
  mkdir -p "$build/bench-e2e"
  PYTHONDONTWRITEBYTECODE=1 python3 bench/e2e_plug.py --work "$build/bench-e2e" --korvel "$build/src/korvel/korvel" \
    --stamp "$build/bench/korvel_bench_stamp" --out "$results/e2e.json" >"$results/e2e.log" 2>&1 ||
    { say "vm failed, see $results/e2e.log"; failed=1; }
  say "vm: the PAM pass with a stick and with none, in the QEMU test bed"
  mkdir -p "$build/bench-e2e-pam"
  PYTHONDONTWRITEBYTECODE=1 python3 bench/e2e_pam.py --work "$build/bench-e2e-pam" --pam "$build/src/pam-tovra/pam_tovra.so" \
    --stamp "$build/bench/korvel_bench_stamp" --out "$results/e2e-pam.json" >"$results/e2e-pam.log" 2>&1 ||
    { say "vm pam failed, see $results/e2e-pam.log"; failed=1; }
fi

echo
python3 bench/report.py "$results" $([ "$vm" = 1 ] || echo --no-vm)
# Beside the table, the plot of how the costs grow, drawn from the same results.
if command -v gnuplot >/dev/null; then
  python3 bench/plot.py "$results" "$results/cost.svg" || failed=1
else
  say "plot: gnuplot is not installed (scripts/setup.sh installs it); no $results/cost.svg"
fi
exit "$failed"
