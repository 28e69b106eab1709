#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The daemon at rest, beside its peer: start-up to ready, resident memory, threads and
wake-ups per second of the real korvel process and of Debian's usbguard-daemon.

korvel runs as it would on a machine: root, started with a verification key, in a private
mount namespace in which /etc/korvel is a directory of ours (korvel_bench_nsrun). The peer runs
from the tree scripts/bench.sh unpacked its Debian packages into (nothing is installed), with
its own configuration file, whose paths are moved into that tree; in its private mount
namespace /sys is read-only, so that it cannot authorize or block any device of this machine,
and where the machine has no USB bus at all it sees an empty one instead of none.

Ready: the process has bound its netlink socket for device events (/proc/net/netlink, protocol
15, with multicast groups), the point from which no event is missed. Then each is left alone
for a while; VmRSS comes from /proc/PID/status, Pss and private memory from smaps_rollup, and
the voluntary context switches of all its threads (/proc/PID/task/*/status) are counted over a
window: each one is a sleep that ended, that is one wake-up. Rounds alternate between the two;
the table takes medians.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

NETLINK_KOBJECT_UEVENT = 15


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


def listening_for_devices(pid):
    """Whether pid holds a bound netlink socket for device events."""
    try:
        inodes = {os.readlink(f"/proc/{pid}/fd/{fd}")[8:-1] for fd in os.listdir(f"/proc/{pid}/fd")
                  if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:[")}
    except OSError:
        return False
    if not inodes:
        return False
    with open("/proc/net/netlink") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if int(cols[1]) == NETLINK_KOBJECT_UEVENT and int(cols[3], 16) != 0 and cols[9] in inodes:
                return True
    return False


def wait_ready(proc, log, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        if listening_for_devices(proc.pid):
            return
        time.sleep(0.0005)
    raise SystemExit(f"daemon_idle: {proc.args[-1] if isinstance(proc.args, list) else proc.args} never got ready "
                     f"(rc={proc.poll()}); its output:\n{Path(log).read_text(errors='replace')}")


def measure(argv, env, log, settle, window):
    with open(log, "w") as out:
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_ready(proc, log)
        ready_s = time.monotonic() - t0
        time.sleep(settle)
        pid = proc.pid
        st = status_fields(f"/proc/{pid}/status")
        before, w0 = switches(pid), time.monotonic()
        time.sleep(window)
        after, w1 = switches(pid), time.monotonic()
        seconds = w1 - w0
        voluntary = sum(after[t][0] - before[t][0] for t in after if t in before)
        if proc.poll() is not None:
            raise SystemExit(f"daemon_idle: {argv[-1]} ended during the measurement (rc={proc.returncode})")
        return {
            "pid": pid,
            "ready_s": ready_s,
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
            "wakeups_per_s": voluntary / seconds,
            "wakeups_per_s_by_thread": {t: (after[t][0] - before[t][0]) / seconds for t in after if t in before},
        }
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def korvel_subject(build, tmp):
    korvel = build / "src/korvel/korvel"
    nsrun = build / "bench/korvel_bench_nsrun"
    korvelctl = build / "tools/korvelctl/korvelctl"
    etc, logs, scratch = tmp / "korvel", tmp / "log", tmp / "scratch"
    for d in (etc, logs, scratch):
        d.mkdir()
    subprocess.run([korvelctl, "keygen", "--private-key", tmp / "private.pem", "--public-key", etc / "public.pem"],
                   check=True, capture_output=True)
    (etc / "korvel.conf").write_text(f"LOG_DIR = {logs}\n")
    return [str(nsrun), str(scratch), f"{etc}:/etc/korvel", "--", str(korvel)], dict(os.environ)


def usbguard_subject(peers, tmp):
    """The peer's packaged configuration, its paths moved into our copy of its tree."""
    root = tmp / "usbguard"
    for d in ("rules.d", "IPCAccessControl.d"):
        (root / "etc/usbguard" / d).mkdir(parents=True)
    (root / "var/log/usbguard").mkdir(parents=True)
    rules = root / "etc/usbguard/rules.conf"
    rules.write_text("")
    rules.chmod(0o600)
    packaged = (peers / "etc/usbguard/usbguard-daemon.conf").read_text()
    conf = root / "usbguard-daemon.conf"
    conf.write_text(packaged.replace("=/etc/", f"={root}/etc/").replace("=/var/", f"={root}/var/"))
    conf.chmod(0o600)
    daemon = peers / "usr/sbin/usbguard-daemon"
    # As its service starts it (-s: log to syslog), but in the foreground, so that its process
    # is the one started here.
    shape = "mount -o bind,ro /sys /sys"
    if not Path("/sys/bus/usb/devices").is_dir():
        shape += " && mount -t tmpfs -o size=64k,mode=755 none /sys/bus && mkdir -p /sys/bus/usb/devices" \
                 " && mount -o remount,ro /sys/bus"
    # Debian 12 packages put libraries under both /lib and /usr/lib.
    env = dict(os.environ, LD_LIBRARY_PATH=f"{peers}/lib/x86_64-linux-gnu:{peers}/usr/lib/x86_64-linux-gnu")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'{shape} && exec "$0" -s -K -c "$1"', str(daemon), str(conf)], env


def summary(rounds):
    keys = ["ready_s", "threads", "vm_rss_kib", "rss_anon_kib", "rss_file_kib", "pss_kib", "private_kib", "wakeups_per_s"]
    out = {k: statistics.median(r[k] for r in rounds) for k in keys}
    out["window_s"] = sum(r["window_s"] for r in rounds) / len(rounds)
    out["voluntary_switches"] = sum(r["voluntary_switches"] for r in rounds)
    out["rss_by_mapping_kib"] = rounds[-1]["rss_by_mapping_kib"]
    out["rounds"] = rounds
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the build directory of scripts/bench.sh")
    ap.add_argument("--peers", help="the unpacked peer packages (no peer without it)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--window", type=float, default=8.0, help="seconds of counting")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds left alone first")
    args = ap.parse_args()
    build = Path(args.build)
    result = {}
    with tempfile.TemporaryDirectory(prefix="korvel-bench-daemon.") as tmp:
        tmp = Path(tmp)
        subjects = {"korvel": korvel_subject(build, tmp)}
        if args.peers and (Path(args.peers) / "usr/sbin/usbguard-daemon").exists():
            subjects["usbguard"] = usbguard_subject(Path(args.peers), tmp)
        rounds = {name: [] for name in subjects}
        for r in range(args.rounds):
            for name, (argv, env) in subjects.items():
                rounds[name].append(measure(argv, env, tmp / f"{name}-{r}.log", args.settle, args.window))
        for name in subjects:
            result[name] = summary(rounds[name])
    Path(args.out).write_text(json.dumps(result, indent=2) + "\n")
    for name, s in result.items():
        print(f"daemon: {name}: ready {s['ready_s'] * 1e3:.1f} ms, VmRSS {s['vm_rss_kib']} KiB, Pss {s['pss_kib']} KiB, "
              f"{s['wakeups_per_s']:.2f} wake-ups/s ({s['threads']} threads)", file=sys.stderr)


if __name__ == "__main__":
    main()
