#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The main job, shown in a VM: a signed command run from a stick, then a one-time login.

Run through scripts/demo.sh, which builds the binaries first.
"""

import argparse
import json
import sys

from e2e import bed
from e2e.sticks import Fat, Stick

USER = "alice"
PASSWORD = bed.USERS[USER][1]


def say(title):
    print(f"\n== {title}", flush=True)


def show(lines, indent="   "):
    for line in lines:
        print(f"{indent}{line}")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--korvel", required=True)
    ap.add_argument("--pam", required=True)
    ap.add_argument("--korvelctl", required=True)
    args = ap.parse_args()

    demo = bed.Bed("demo", args.work, args.korvel, args.pam, korvelctl=args.korvelctl)
    ok = False
    try:
        say("Booting a VM (Debian kernel, udev, QEMU without KVM) with korvel and pam_tovra.so")
        demo.boot(korvel=True)
        print(f"   ready in {demo.timings['boot']:.1f}s; `korvelctl keygen` made a fresh P-521 key, "
              "and the VM holds only its public half in /etc/korvel/public.pem")
        print("   korvel started and logged:")
        show(demo.daemon.lines())
        ok = command_on_a_stick(demo) & login_once(demo)
    finally:
        demo.finish(ok)
    say("Done" if ok else "Something went wrong: see the lines above")
    return 0 if ok else 1


def show_envelope(data):
    env = json.loads(data)
    print(f"   payload: {env['payload']}")
    print(f"   sign:    {env['sign'][:32]}... ({len(env['sign'])} characters: ES512 r||s, "
          "base64url)")


def command_on_a_stick(demo):
    say("korvelctl sign-command: a command for the stick's command.json")
    script = 'echo "hello from $(uname -n)"; echo "this went to stderr" >&2; uname -sr'
    envelope = demo.key.command("/bin/sh", "-c", script)
    show_envelope(envelope)
    stick = Stick.mbr(demo.image_path(), Fat({"command.json": envelope}))

    say("Plugging the stick in; korvel's lines until the stick is pulled out again")
    show(demo.daemon.cycle(stick))

    say("The stick, read back on this machine after unplugging")
    files = stick.files()
    logs = [name for name in files if name.startswith("log_command.")]
    for name in sorted(files):
        print(f"   {name} ({len(files[name])} bytes)")
    for name in logs:
        print(f"   --- {name}:")
        show(files[name].decode(errors="replace").splitlines(), "   | ")
    return len(logs) == 1 and b"hello from" in files[logs[0]]


def login_once(demo):
    say(f"korvelctl sign-auth: a one-time login for {USER} in the stick's auth.json")
    print(f"   (the password typed at the login will be {PASSWORD!r})")
    envelope = demo.key.auth(USER, PASSWORD)
    show_envelope(envelope)
    stick = Stick.mbr(demo.image_path(), Fat({"auth.json": envelope}))
    mark = demo.daemon.mark()
    demo.vm.plug(stick.path, "LOGIN")
    demo.daemon.wait_for(demo.daemon.session_end, mark)  # korvel looks at every stick too

    results = []
    for attempt in ("first", "second"):
        say(f"{attempt.capitalize()} login: pamtester {bed.PAM_SERVICE} {USER} authenticate")
        login = demo.pam.login(USER, PASSWORD)
        print("   standard output:")
        show(login.out, "   | ")
        print("   system log (pam-tovra):")
        show([f"{r.level:5} {r.text}" for r in login.records], "   | ")
        print(f"   => {'accepted' if login.rc == 0 else 'refused'}")
        results.append(login.rc)
    demo.vm.unplug("LOGIN")
    return results[0] == 0 and results[1] != 0


if __name__ == "__main__":
    sys.exit(main())
