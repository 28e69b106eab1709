#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs a command while the host has at least COUNT block devices, adding loop devices for the
ones it lacks, then takes away the ones it added.

  loop_devices.py COUNT -- COMMAND [ARGUMENTS...]

With BENCH_LOOP_NOTE set, the counts are written to that file as JSON. Loop devices are made
through /dev/loop-control and are never bound to a file: they are block devices that are not
on USB, so the PAM pass must pass them over. Only the devices this script added are removed
again, and only while unbound (one that someone bound meanwhile stays).
"""

import fcntl
import os
import re
import signal
import subprocess
import sys

LOOP_CTL_ADD = 0x4C80
LOOP_CTL_REMOVE = 0x4C81


def loop_indices():
    return {int(m.group(1)) for name in os.listdir("/sys/class/block") if (m := re.fullmatch(r"loop(\d+)", name))}


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        raise SystemExit(__doc__.strip().splitlines()[3].strip())
    count, command = int(sys.argv[1]), sys.argv[3:]
    added = []
    control = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        present = loop_indices()
        index, lacking = 0, count - len(os.listdir("/sys/class/block"))
        while len(added) < lacking:
            if index not in present:
                try:
                    fcntl.ioctl(control, LOOP_CTL_ADD, index)
                    added.append(index)
                except OSError:
                    pass  # taken meanwhile by someone else
            index += 1
        have, block = len(loop_indices()), len(os.listdir("/sys/class/block"))
        print(f"loop_devices: {have} loop devices ({len(added)} added), {block} block devices", file=sys.stderr)
        if note := os.environ.get("BENCH_LOOP_NOTE"):
            with open(note, "w") as f:
                f.write(f'{{"loop_devices": {have}, "block_devices": {block}}}\n')
        return subprocess.run(command).returncode
    finally:
        for i in added:
            try:
                fcntl.ioctl(control, LOOP_CTL_REMOVE, i)
            except OSError as e:
                print(f"loop_devices: loop{i} left in place: {e.strerror}", file=sys.stderr)
        os.close(control)


if __name__ == "__main__":
    sys.exit(main())
