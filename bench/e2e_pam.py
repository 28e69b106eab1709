#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The PAM pass with a stick beside the pass with none, in the QEMU test bed of tests/e2e.

The guest's own pamtester runs the module's service (pam_unix for the password, then
pam_tovra) again and again; each login is timed inside the guest with korvel_bench_stamp's
CLOCK_MONOTONIC before and after, so the agent's round trips are left out. First with no stick;
then with a stick whose auth.json is signed for the user: the first login with it opens (its
token is recorded), every later one does the same work (mount, read, verify, token check) and
is refused for the used token. Medians; the first, successful login is shown on its own.
"""

import argparse
import json
import re
import statistics
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from e2e import bed as bedmod  # noqa: E402
from e2e.sticks import Fat, Stick  # noqa: E402

STAMP = "/usr/bin/korvel-bench-stamp"
USER = "alice"
PASSWORD = bedmod.USERS[USER][1]


def timed_logins(vm, n):
    """(seconds, exit status) of n logins, one after the other."""
    script = f"""
        for i in $(seq {n}); do
            a=$({STAMP} | head -n 1)
            printf '%s\\n' '{PASSWORD}' | pamtester {bedmod.PAM_SERVICE} {USER} authenticate >/dev/null 2>&1
            rc=$?
            b=$({STAMP} | head -n 1)
            echo "$a $b $rc"
        done"""
    out = []
    for line in vm.run(script, timeout=60 + 10 * n).lines:
        m = re.fullmatch(r"monotonic=(\S+) monotonic=(\S+) (\d+)", line)
        if m:
            out.append((float(m.group(2)) - float(m.group(1)), int(m.group(3))))
    if len(out) != n:
        raise AssertionError(f"{len(out)} of {n} logins timed")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, help="a directory for the VM's kernel, images and logs")
    ap.add_argument("--pam", required=True, help="pam_tovra.so")
    ap.add_argument("--stamp", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--logins", type=int, default=15)
    args = ap.parse_args()

    b = bedmod.Bed("bench-pam", args.work, None, args.pam)
    ok = False
    try:
        b.boot(overlay=lambda ov, _bed: ov.elf(args.stamp, STAMP))
        timed_logins(b.vm, 2)  # code the emulator has not translated yet
        none = timed_logins(b.vm, args.logins)
        stick = Stick.mbr(b.image_path(), Fat({"auth.json": b.key.auth(USER, PASSWORD, "bench-token-1")}))
        b.vm.plug(stick.path, "BENCHPAM")
        with_stick = timed_logins(b.vm, args.logins + 1)
        b.vm.unplug("BENCHPAM")
        ok = True
    finally:
        b.finish(ok)
    if any(rc == 0 for _, rc in none) or with_stick[0][1] != 0 or any(rc == 0 for _, rc in with_stick[1:]):
        raise SystemExit(f"e2e_pam: unexpected outcomes: none {[rc for _, rc in none]}, "
                         f"stick {[rc for _, rc in with_stick]}")
    result = {
        "logins": args.logins,
        "none_s": statistics.median(t for t, _ in none),
        "stick_used_token_s": statistics.median(t for t, _ in with_stick[1:]),
        "stick_first_s": with_stick[0][0],
        "none": none,
        "stick": with_stick,
    }
    Path(args.out).write_text(json.dumps(result, indent=2) + "\n")
    print(f"pam in the VM: {result['none_s'] * 1e3:.1f} ms with no stick, {result['stick_used_token_s'] * 1e3:.1f} ms "
          f"with one (median of {args.logins})", file=sys.stderr)


if __name__ == "__main__":
    main()
