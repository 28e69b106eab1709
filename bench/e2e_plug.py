#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""From plugging a stick to the start of its command, in the QEMU test bed of tests/e2e.

The real korvel runs in the guest under udev; each cycle plugs a FAT stick whose signed
command.json names a small static program (korvel_bench_stamp) that prints the guest's
CLOCK_MONOTONIC when it starts. The kernel's own plug-to-add time comes from the guest's udev
monitor (it runs from boot, see the test bed's rcS): its KERNEL[...] stamp of the partition's
add uevent, on the same clock, and its UDEV [...] stamp once udevd has broadcast the event,
which is what korvel listens to. The plug instant is the host's, just before QMP is told to
add the device, carried onto the guest clock by the quickest of several agent round trips.
"""

import argparse
import json
import re
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from e2e import bed as bedmod  # noqa: E402
from e2e.sticks import Fat, Stick  # noqa: E402

STAMP = "/usr/bin/korvel-bench-stamp"
MONITOR_LOG = "/run/e2e/udev-monitor.log"
LOG_DIR = "/var/log/korvel"
MONITOR_LINE = re.compile(r"^(KERNEL|UDEV)\s*\[(\d+\.\d+)\]\s+(\w+)\s+(\S+)\s+\((\w+)\)")


def guest_clock_offset(vm, rounds=7):
    """guest CLOCK_MONOTONIC minus host time.monotonic(), and its uncertainty (half the
    quickest round trip)."""
    best = None
    for _ in range(rounds):
        t0 = time.monotonic()
        out = vm.run(STAMP).text
        t1 = time.monotonic()
        guest = float(re.search(r"monotonic=(\S+)", out).group(1))
        sample = (t1 - t0, guest - (t0 + t1) / 2)
        if best is None or sample[0] < best[0]:
            best = sample
    return best[1], best[0] / 2


def monitor_events(vm, skip):
    """(source, time, action, devpath) of the monitor's lines after the first `skip`."""
    lines = vm.get(MONITOR_LOG).decode(errors="replace").splitlines()
    events = []
    for line in lines[skip:]:
        m = MONITOR_LINE.match(line)
        if m:
            events.append((m.group(1), float(m.group(2)), m.group(3), m.group(4)))
    return events, len(lines)


def first(events, source, action, suffix):
    for src, t, act, path in events:
        if src == source and act == action and path.endswith(suffix):
            return t
    raise AssertionError(f"no {source} {action} for *{suffix} in the udev monitor's log")


def new_log(vm, before):
    names = set(vm.run(f"ls {LOG_DIR}").lines) - before
    if len(names) != 1:
        raise AssertionError(f"expected one new command log, found {sorted(names)}")
    name = names.pop()
    return name, vm.get(f"{LOG_DIR}/{name}").decode(errors="replace")


def cycle(b, n):
    vm, daemon = b.vm, b.daemon
    serial = f"BENCH{n}"
    stick = Stick.mbr(b.image_path(), Fat({"command.json": b.key.command(STAMP)}))
    offset, uncertainty = guest_clock_offset(vm)
    _, seen = monitor_events(vm, 0)
    logs_before = set(vm.run(f"ls {LOG_DIR}").lines)
    mark = daemon.mark()
    plug_host = time.monotonic()
    vm.plug(stick.path, serial)
    lines = daemon.wait_for(daemon.session_end, mark, 1, timeout=60)
    if not any(line.startswith("command finished with <nil>") for line in lines):
        raise AssertionError("the command did not run cleanly:\n" + "\n".join(lines))
    # Device names follow probe order; the daemon's own line names the partition it handled.
    node = next(line[len("add:"):] for line in lines if line.startswith("add:"))
    _, log = new_log(vm, logs_before)
    started = float(re.search(r"monotonic=(\S+)", log).group(1))
    events, _ = monitor_events(vm, seen)
    name = "/" + node.rsplit("/", 1)[-1]
    kernel_add = first(events, "KERNEL", "add", name)
    udev_add = first(events, "UDEV", "add", name)
    vm.unplug(serial)
    daemon.wait_for(lambda line: line.startswith("remove:"), mark, 1, timeout=60)
    plug = plug_host + offset
    return {
        "plug_to_kernel_add_s": kernel_add - plug,
        "plug_to_udev_add_s": udev_add - plug,
        "plug_to_command_s": started - plug,
        "kernel_add_to_udev_add_s": udev_add - kernel_add,
        "udev_add_to_command_s": started - udev_add,
        "ratio": (started - plug) / (kernel_add - plug),
        "clock_uncertainty_s": uncertainty,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, help="a directory for the VM's kernel, images and logs")
    ap.add_argument("--korvel", required=True)
    ap.add_argument("--stamp", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--cycles", type=int, default=5, help="plugs counted after the first")
    args = ap.parse_args()

    b = bedmod.Bed("bench", args.work, args.korvel, None)
    ok = False
    try:
        b.boot(korvel=True, overlay=lambda ov, _bed: ov.elf(args.stamp, STAMP))
        # The first plug after boot is slower (code the emulator has not translated yet,
        # first FAT mount): reported on its own, not mixed into the median.
        cycles = [cycle(b, n) for n in range(args.cycles + 1)]
        ok = True
    finally:
        b.finish(ok)
    warm = cycles[1:]
    result = {
        "warm": {key: statistics.median(c[key] for c in warm) for key in warm[0]},
        "warm_cycles": len(warm),
        "cold": cycles[0],
        "cycles": cycles,
    }
    result["boot_s"] = b.timings.get("boot")
    Path(args.out).write_text(json.dumps(result, indent=2) + "\n")
    w = result["warm"]
    print(f"plug: {w['plug_to_command_s'] * 1000:.0f} ms to the command, kernel add after "
          f"{w['plug_to_kernel_add_s'] * 1000:.0f} ms (median of {len(warm)})", file=sys.stderr)


if __name__ == "__main__":
    main()
