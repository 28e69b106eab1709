#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The daemon at rest: resident memory and wake-ups per second of the real korvel process.

korvel runs as it would on a machine: root, started with a verification key, in a private
mount namespace in which /etc/korvel is a directory of ours (korvel_bench_nsrun). Once it has
logged "Ctx is" it is left alone; then VmRSS is read from /proc/PID/status and the voluntary
context switches of all its threads (/proc/PID/task/*/status) are counted over a window: each
one is a sleep that ended, that is one wake-up. With perf installed, perf's own count of
context switches over a second window is given beside it.
"""

import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def status_fields(path):
    fields = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def kib(value):
    return int(value.split()[0])


def switches(pid):
    """Per thread: (voluntary, nonvoluntary); threads that ended meanwhile are skipped."""
    counts = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            f = status_fields(task / "status")
        except OSError:
            continue
        counts[task.name] = (int(f["voluntary_ctxt_switches"]), int(f["nonvoluntary_ctxt_switches"]))
    return counts


def rss_by_mapping(pid, top=8):
    """Resident KiB per mapped file (or [heap], [stack], anonymous), largest first."""
    sizes, current = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                current = parts[5] if len(parts) > 5 else "[anonymous]"
            elif parts[0] == "Rss:":
                sizes[current] = sizes.get(current, 0) + int(parts[1])
    return sorted(sizes.items(), key=lambda kv: -kv[1])[:top]


def rollup(pid):
    """Pss and private (unshared) KiB: the part of VmRSS that is this process's alone."""
    f = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup_file:
        for line in rollup_file:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                f[parts[0][:-1]] = int(parts[1])
    return {"pss_kib": f.get("Pss", 0), "private_kib": f.get("Private_Clean", 0) + f.get("Private_Dirty", 0)}


def wait_for_line(proc, text, timeout):
    deadline = time.monotonic() + timeout
    seen = b""
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            if text.encode() in seen:
                return seen.decode(errors="replace")
    raise SystemExit(f"daemon_idle: korvel did not log {text!r} (rc={proc.poll()}); it said:\n"
                     f"{seen.decode(errors='replace')}{proc.stderr.read().decode(errors='replace') if proc.poll() is not None else ''}")


def perf_switches(pid, seconds):
    perf = shutil.which("perf")
    if not perf:
        return None
    res = subprocess.run([perf, "stat", "-x,", "-e", "context-switches", "-p", str(pid), "--", "sleep", str(seconds)],
                         capture_output=True, text=True)
    for line in res.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "context-switches" and fields[0].isdigit():
            return int(fields[0]) / seconds
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the build directory of scripts/bench.sh")
    ap.add_argument("--out", required=True)
    ap.add_argument("--window", type=float, default=10.0, help="seconds of counting")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds left alone first")
    args = ap.parse_args()
    build = Path(args.build)
    korvel = build / "src/korvel/korvel"
    nsrun = build / "bench/korvel_bench_nsrun"
    korvelctl = build / "tools/korvelctl/korvelctl"

    with tempfile.TemporaryDirectory(prefix="korvel-bench-daemon.") as tmp:
        tmp = Path(tmp)
        etc, logs, scratch = tmp / "korvel", tmp / "log", tmp / "scratch"
        for d in (etc, logs, scratch):
            d.mkdir()
        subprocess.run([korvelctl, "keygen", "--private-key", tmp / "private.pem", "--public-key", etc / "public.pem"],
                       check=True, capture_output=True)
        (etc / "korvel.conf").write_text(f"LOG_DIR = {logs}\n")
        proc = subprocess.Popen([nsrun, scratch, f"{etc}:/etc/korvel", "--", korvel],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            said = wait_for_line(proc, "Ctx is", 30)
            time.sleep(args.settle)
            pid = proc.pid
            st = status_fields(f"/proc/{pid}/status")
            before, t0 = switches(pid), time.monotonic()
            time.sleep(args.window)
            after, t1 = switches(pid), time.monotonic()
            seconds = t1 - t0
            voluntary = sum(after[t][0] - before[t][0] for t in after if t in before)
            involuntary = sum(after[t][1] - before[t][1] for t in after if t in before)
            per_thread = {t: (after[t][0] - before[t][0]) / seconds for t in after if t in before}
            result = {
                "pid": pid,
                "log": said.strip().splitlines(),
                "threads": len(after),
                "vm_rss_kib": kib(st["VmRSS"]),
                "vm_hwm_kib": kib(st["VmHWM"]),
                "rss_anon_kib": kib(st["RssAnon"]),
                "rss_file_kib": kib(st["RssFile"]),
                "rss_shmem_kib": kib(st["RssShmem"]),
                **rollup(pid),
                "rss_by_mapping_kib": rss_by_mapping(pid),
                "window_s": seconds,
                "voluntary_switches": voluntary,
                "involuntary_switches": involuntary,
                "wakeups_per_s": voluntary / seconds,
                "wakeups_per_s_by_thread": per_thread,
                "perf_context_switches_per_s": perf_switches(pid, min(args.window, 5.0)),
            }
            if proc.poll() is not None:
                raise SystemExit(f"daemon_idle: korvel ended during the measurement (rc={proc.returncode})")
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    Path(args.out).write_text(json.dumps(result, indent=2) + "\n")
    print(f"daemon: VmRSS {result['vm_rss_kib']} KiB, {result['wakeups_per_s']:.2f} wake-ups/s over "
          f"{seconds:.1f} s ({result['threads']} threads)", file=sys.stderr)


if __name__ == "__main__":
    main()
