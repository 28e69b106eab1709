#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""korvel's device sessions on real sticks: the lines it logs, what runs, what it leaves."""

import base64
import gzip
import hashlib
import json
import re
import shutil
import subprocess
import time
from pathlib import Path

from e2e import bed, initramfs
from e2e.envelope import (SigningKey, TokenKey, b64url, command_payload, envelope, fingerprint,
                          named, openssl_verifies, softhsm2_module)
from e2e.sticks import Blank, Exfat, Ext2, Fat, Stick

LOG_DIR = "/var/log/korvel"
RAN = "/run/e2e/ran"  # the commands that must not run would create it
LOG_NAME = re.compile(r"log_command\.(0|[1-9][0-9]{0,9})\.log")
RECEIPT_NAME = re.compile(r"receipt\.[0-9]+\.json")
MACHINE_KEY = "/var/lib/korvel/machine-key.pem"
MACHINE_ID = "0123456789abcdef0123456789abcdef"  # the guest's /etc/machine-id
JTI_STORE = "/var/lib/korvel/jti"
REVOKED_KEYS = "/etc/korvel/revoked-keys"
CRASH_AT_SPAWN = "/usr/lib/e2e/crash_at_spawn.so"


def log_names(names):
    return [n for n in names if LOG_NAME.fullmatch(n) and int(n.split(".")[1]) < 2**32]


RCVBUF_SHIM = "/usr/lib/e2e/rcvbuf_shim.so"
LOOP_MODULE = "/usr/lib/e2e/loop.ko"
DISK_IMAGE = "/run/e2e/disk.img"


class Daemon(bed.Group):
    korvel = True

    @classmethod
    def overlay(cls, overlay, bed):
        for name, guest in (("rcvbuf_shim", RCVBUF_SHIM), ("crash_at_spawn", CRASH_AT_SPAWN)):
            overlay.elf(initramfs.guest_program(name, bed.run_dir, shared=True), guest)
        overlay.file("/etc/machine-id", MACHINE_ID + "\n", 0o444)
        version, _ = initramfs.newest_kernel()
        overlay.file(LOOP_MODULE, Path(f"/lib/modules/{version}/kernel/drivers/block/loop.ko").read_bytes())
        # losetup writes to the loop disk; udev's watch may then re-read its partition table
        # as its worker happens to be free or not, and the partition comes twice.
        overlay.file("/etc/udev/rules.d/99-e2e-loop.rules", 'ACTION!="remove", SUBSYSTEM=="block", '
                     'KERNEL=="loop[0-9]*", ENV{DEVTYPE}=="disk", OPTIONS+="nowatch"\n')
        overlay.dir("/var/lib/korvel", 0o700)
        if bed.tool:
            overlay.elf(bed.tool, "/usr/bin/korvelctl")

    def session(self, stick, **kw):
        """Plug, sessions, unplug; then nothing may be left mounted or in /tmp."""
        lines = self.daemon.cycle(stick, **kw)
        self.assertEqual(self.daemon.leftovers(), [], "left behind by the session")
        return lines

    def guest_logs(self):
        return set(self.vm.run(f"ls {LOG_DIR}").lines)

    def assert_nothing_ran(self):
        self.assertFalse(self.vm.exists(RAN), "a command ran")

    def tearDown(self):
        if not self.vm.broken:
            self.vm.run(f"rm -f {RAN}")
        super().tearDown()

    def test_start_up_lines(self):
        lines = self.daemon.lines()
        self.assertEqual(lines[0], "path not set, use default instead")
        self.assertRegex(lines[1], r"^Ctx is \S")

    def test_signed_command_runs_with_both_logs(self):
        mp = self.daemon.mount_dir
        cases = [  # arguments, the outcome logged, the output both log files hold
            (["/bin/sh", "-c", "echo hello; echo err >&2"], "<nil>", b"hello\nerr\n"),
            (["/bin/sh", "-c", "echo out; echo more >&2; exit 3"], "exit status 3",
             b"out\nmore\n"),
            (["no-such-program", "x"],
             'exec: "no-such-program": executable file not found in $PATH', b""),
        ]
        for args, outcome, output in cases:
            with self.subTest(args=args):
                signed = self.key.command(*args)
                before = self.guest_logs()
                stick = self.stick(Fat({"command.json": signed}))
                self.assertEqual(self.session(stick), [
                    *self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
                    "Valid json : proceed", "Log Dir not set, use default instead",
                    f"command finished with {outcome}", f"Unmount {mp}", "remove:/dev/sda1"])
                new = log_names(self.guest_logs() - before)
                self.assertEqual(len(new), 1, f"new files in {LOG_DIR}: {new}")
                self.assertEqual(self.vm.get(f"{LOG_DIR}/{new[0]}"), output)
                files = stick.files()
                copies = log_names(files)
                self.assertEqual(len(copies), 1, f"files on the stick: {sorted(files)}")
                self.assertEqual(files.pop(copies[0]), output)
                self.assertEqual(files, {"command.json": signed})

    def test_bad_signature_runs_nothing(self):
        mp = self.daemon.mount_dir
        payload = command_payload("/bin/touch", RAN)
        stranger = SigningKey(self.bed.run_dir / "stranger")
        cases = {
            "signed with another key": stranger.envelope(payload),
            "payload changed after signing": envelope(
                payload, b64url(self.key.sign(command_payload("/bin/touch", RAN + ".x")))),
        }
        for case, signed in cases.items():
            with self.subTest(case):
                before = self.guest_logs()
                stick = self.stick(Fat({"command.json": signed}))
                self.assertEqual(self.session(stick), [
                    *self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
                    "sign mismatch", f"Unmount {mp}", "remove:/dev/sda1"])
                self.assert_nothing_ran()
                self.assertEqual(self.guest_logs(), before)
                self.assertEqual(stick.files(), {"command.json": signed})

    def restart_daemon(self, public_pem):
        """korvel reads its key once, at start: a new key needs a new daemon."""
        self.daemon.stop()
        self.vm.put("/etc/korvel/public.pem", public_pem)
        self.bed.daemon = bed.Daemon(self.vm).start()

    def event_socket(self):
        """(bytes queued, datagrams dropped) of the daemon's bound event socket."""
        res = self.vm.run(f"ls -l /proc/{self.daemon.pid}/fd; cat /proc/net/netlink")
        inodes = set(re.findall(r"socket:\[(\d+)\]", res.text))
        for cols in (line.split() for line in res.lines):
            if len(cols) == 10 and cols[1] == "15" and cols[9] in inodes and int(cols[3], 16):
                return int(cols[4]), int(cols[8])
        raise AssertionError("korvel holds no bound event socket")

    def settle(self, timeout=180):
        """Waits until the daemon's socket is empty and its log still; returns its last state."""
        deadline, last = time.monotonic() + timeout, None
        while True:
            state = (self.event_socket(), self.daemon.mark())
            if state == last and state[0][0] == 0:
                return state[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"events left unread in korvel's socket (queued, dropped): {state[0]}")
            last = state
            time.sleep(2)  # the kernel tells no one when a socket's queue is read empty

    def test_overflowed_event_queue_is_reported_and_read_on(self):
        """A burst of 160 partitions against a 32 KiB receive buffer: the kernel drops events,
        korvel says so and takes every event still queued behind the overflow, with no later
        event to wake it."""
        lost = "Error during event reception : no buffer space available"
        go = "/run/e2e/burst-sent"
        self.daemon.stop()
        self.bed.daemon = bed.Daemon(self.vm).start(env=f"LD_PRELOAD={RCVBUF_SHIM} E2E_RCVBUF=32768")
        try:
            mark = self.daemon.mark()
            # The first partition's command holds the daemon until udev has broadcast the
            # whole burst.
            first = Fat({"command.json": self.key.command(
                bed.AWAIT, "/run/e2e", "--", "test", "-e", go)})
            stick = Stick.gpt(self.bed.image_path(), first, 159)
            self.vm.plug(stick.path, "BURST", timeout=180)
            self.vm.run(f"touch {go}")
            _, dropped = self.settle()
            lines = self.daemon.lines()[mark:]
            self.assertGreater(dropped, 0, "the burst did not overflow the buffer")
            self.assertIn(lost, lines)
            self.assertEqual(lines[0], "add:/dev/sda1")
            adds = [line for line in lines if line.startswith("add:")]
            self.assertLess(len(adds), 160)
            self.vm.unplug("BURST", timeout=180)
            self.settle()
        finally:
            self.vm.run(f"rm -f {go}", check=False)
            self.restart_daemon(self.key.public_pem)

    def restart_with(self, public_pem, keyring):
        """The key file and the keyring's files (name: PEM) as given, then a new daemon;
        returns its start-up lines."""
        self.vm.run("rm -rf /etc/korvel/keys.d; mkdir -m 0755 /etc/korvel/keys.d")
        for name, pem in keyring.items():
            self.vm.put(f"/etc/korvel/keys.d/{name}", pem)
        self.restart_daemon(public_pem)
        return self.daemon.lines()

    def runs_echo(self, key, extra, kid=None):
        """A stick whose command, signed with key, runs; extra: the lines after "Valid json".
        With kid, the envelope names that key beside its signature."""
        mp = self.daemon.mount_dir
        stick = self.stick(Fat({"command.json": named(key.command("/bin/echo", "rolled over"), kid)}))
        self.assertEqual(self.session(stick), [
            *self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
            "Valid json : proceed", *extra, "Log Dir not set, use default instead",
            "command finished with <nil>", f"Unmount {mp}", "remove:/dev/sda1"])

    def test_key_pair_replaced_through_the_keyring(self):
        """The README's "Replacing the key pair", step by step, on the daemon."""
        new = SigningKey(self.bed.run_dir / "new")
        old_print, new_print = fingerprint(self.key.public_pem), fingerprint(new.public_pem)
        try:
            # The new public key goes into the keyring beside the old main key.
            lines = self.restart_with(self.key.public_pem, {"new.pem": new.public_pem})
            self.assertEqual(lines[:2], ["path not set, use default instead",
                                         f"Keyring key {new_print} : /etc/korvel/keys.d/new.pem"])
            self.assertRegex(lines[2], r"^Ctx is \S")
            # Sticks of either key run, and the log names the key of each.
            self.runs_echo(self.key, [f"Signature verified with key {old_print}"])
            self.runs_echo(new, [f"Signature verified with key {new_print}"])
            # An envelope that names its key is checked under that key alone: named right it
            # runs, named after the other key it is refused, though that key is trusted too.
            self.runs_echo(new, [f"Signature verified with key {new_print}"], kid=new_print)
            mp = self.daemon.mount_dir
            misnamed = self.stick(Fat({"command.json": named(new.command("/bin/touch", RAN), old_print)}))
            self.assertEqual(self.session(misnamed), [
                *self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
                "sign mismatch", f"Unmount {mp}", "remove:/dev/sda1"])
            self.assert_nothing_ran()
            # The old key is gone: the new one is the main key, the keyring is empty again,
            # and the log is the one of a machine that never had a keyring.
            lines = self.restart_with(new.public_pem, {})
            self.assertEqual(lines[0], "path not set, use default instead")
            self.assertRegex(lines[1], r"^Ctx is \S")
            self.runs_echo(new, [])
            mp = self.daemon.mount_dir
            stale = self.stick(Fat({"command.json": self.key.command("/bin/touch", RAN)}))
            self.assertEqual(self.session(stale), [
                *self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
                "sign mismatch", f"Unmount {mp}", "remove:/dev/sda1"])
            self.assert_nothing_ran()
        finally:
            self.vm.run("rm -rf /etc/korvel/keys.d")
            self.restart_daemon(self.key.public_pem)

    def test_a_login_key_runs_no_command(self):
        """A keyring key named NAME.logins.pem signs logins only: its command is refused as
        unsigned, and the line names the key and why; a NAME.commands.pem key runs one."""
        desk, ops = SigningKey(self.bed.run_dir / "desk"), SigningKey(self.bed.run_dir / "ops")
        desk_print, ops_print = fingerprint(desk.public_pem), fingerprint(ops.public_pem)
        try:
            self.restart_with(self.key.public_pem, {"desk.logins.pem": desk.public_pem,
                                                    "ops.commands.pem": ops.public_pem})
            mp = self.daemon.mount_dir
            stick = self.stick(Fat({"command.json": desk.command("/bin/touch", RAN)}))
            self.assertEqual(self.session(stick), [
                *self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
                f"sign mismatch : key {desk_print} is for logins only", f"Unmount {mp}",
                "remove:/dev/sda1"])
            self.assert_nothing_ran()
            self.runs_echo(ops, [f"Signature verified with key {ops_print}"])
        finally:
            self.vm.run("rm -rf /etc/korvel/keys.d")
            self.restart_daemon(self.key.public_pem)

    def test_command_signed_in_a_token_on_the_host_runs(self):
        """The key made and kept in SoftHSM2 on the host by korvelctl; the machine holds its
        public key only, and no longer accepts the file key's envelopes."""
        module = softhsm2_module()
        if not self.bed.tool or not module:
            self.cannot_run("needs korvelctl (--korvelctl) and SoftHSM2 on the host")
        token = TokenKey(self.bed.run_dir / "token", self.bed.tool, module)
        self.restart_daemon(token.public_pem)
        try:
            mp = self.daemon.mount_dir
            signed = token.command("/bin/sh", "-c", "echo signed in a token")
            before = self.guest_logs()
            stick = self.stick(Fat({"command.json": signed}))
            self.assertEqual(self.session(stick), [
                *self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
                "Valid json : proceed", "Log Dir not set, use default instead",
                "command finished with <nil>", f"Unmount {mp}", "remove:/dev/sda1"])
            new = log_names(self.guest_logs() - before)
            self.assertEqual(len(new), 1, f"new files in {LOG_DIR}: {new}")
            self.assertEqual(self.vm.get(f"{LOG_DIR}/{new[0]}"), b"signed in a token\n")

            stale = self.key.command("/bin/touch", RAN)
            stick = self.stick(Fat({"command.json": stale}))
            self.assertEqual(self.session(stick), [
                *self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
                "sign mismatch", f"Unmount {mp}", "remove:/dev/sda1"])
            self.assert_nothing_ran()
        finally:
            self.restart_daemon(self.key.public_pem)

    def test_no_envelope_file_in_the_top_directory(self):
        mp = self.daemon.mount_dir
        runs = self.key.command("/bin/touch", RAN)
        cases = {  # the stick's entries, the names walked in order
            "only other files and one below": (
                {"notes.txt": b"x", "Sub": {"command.json": runs}}, ["Sub", "notes.txt"]),
            "a directory named command.json": (
                {"command.json": {"command.json": runs}, "zz.txt": b""},
                ["command.json", "zz.txt"]),
            "the name in other case": ({"Command.json": runs}, ["Command.json"]),
        }
        for case, (entries, walked) in cases.items():
            with self.subTest(case):
                self.assertEqual(self.session(self.stick(Fat(entries))), [
                    *self.daemon.head("/dev/sda1"), f"parse {mp}",
                    *(f"walk {mp}/{name}" for name in walked),
                    f"Unmount {mp}", "remove:/dev/sda1"])
                self.assert_nothing_ran()

    def test_partition_without_fat_is_not_mounted(self):
        signed = self.key.command("/bin/touch", RAN)
        for part in (Ext2({"command.json": signed}), Blank()):
            with self.subTest(part.kind):
                self.assertEqual(self.session(self.stick(part)), [
                    *self.daemon.head("/dev/sda1"),
                    "Error during mount : error during mount : 22", "remove:/dev/sda1"])
                self.assert_nothing_ran()

    def test_exfat_sticks_when_filesystems_allows_them(self):
        """Refused by name under the default; once FILESYSTEMS allows exFAT, its command runs
        on a mount as root's alone as a FAT one, and its log is copied back; a stick of each
        kind at once runs both."""
        signed = self.key.command("/bin/sh", "-c", "grep ' /tmp/usb' /proc/mounts; ls -ldn /tmp/usb*")
        self.assertEqual(self.session(self.stick(Exfat({"command.json": signed}))), [
            *self.daemon.head("/dev/sda1"),
            "Error during mount : mount /dev/sda1: exfat not allowed (FILESYSTEMS)",
            "remove:/dev/sda1"])
        self.vm.put("/etc/korvel/korvel.conf", "FILESYSTEMS = vfat, exfat\n")
        try:
            self.restart()
            stick = self.stick(Exfat({"command.json": signed}))
            lines = self.session(stick)
            files = stick.files()
            copies = log_names(files)
            self.assertEqual(len(copies), 1, f"files on the stick: {sorted(files)}")
            mount, listed = files.pop(copies[0]).decode().splitlines()
            self.assertEqual(lines, self.ran(stick), listed)
            self.assertEqual(files, {"command.json": signed})
            fs, options = mount.split()[2:4]
            self.assertEqual(fs, "exfat")
            # exfat leaves uid=0 and gid=0 out of the list: the listing's owner shows them.
            self.assertTrue({"rw", "nosuid", "nodev", "fmask=0077", "dmask=0077"}
                            <= set(options.split(",")), options)
            self.assertEqual(listed.split()[0:4:2] + listed.split()[3:4], ["drwx------", "0", "0"])

            # A stick of each kind at once, each telling with korvelctl check-stick whether
            # machines with the default settings read it.
            if not self.bed.tool:
                self.fail("needs korvelctl (--korvelctl) in the guest")
            check = self.key.command("/bin/sh", "-c", "korvelctl check-stick /tmp/usb*; echo rc=$?")
            both = self.stick(Fat({"command.json": check}), Exfat({"command.json": check}))
            self.session(both)
            size = len(check)
            for part, kind, verdict in (
                    (1, "file system: FAT, which every machine reads\n", "will read it\nrc=0\n"),
                    (2, "file system: exFAT\n", "will not read it as it is\nrc=1\n")):
                files = both.files(part)
                [report] = [files[n].decode() for n in log_names(files)]
                self.assertTrue(report.startswith(kind), report)
                self.assertIn(f"\ncommand.json: {size} bytes\nauth.json: none\n", report)
                self.assertTrue(report.endswith(
                    "stick: machines with the default settings " + verdict), report)
            self.assertIn("problem: exFAT is read only by machines whose FILESYSTEMS names exfat", report)
        finally:
            self.vm.run("rm -f /etc/korvel/korvel.conf")
            self.restart()

    def test_two_partitions_one_after_the_other(self):
        mp = self.daemon.mount_dir
        one, two = self.key.command("/bin/echo", "one"), self.key.command("/bin/echo", "two")
        stick = self.stick(Fat({"command.json": one}), Fat({"command.json": two}))

        def session(node):
            return [*self.daemon.head(node), f"parse {mp}", f"walk {mp}/command.json",
                    "Valid json : proceed", "Log Dir not set, use default instead",
                    "command finished with <nil>", f"Unmount {mp}"]

        self.assertEqual(self.session(stick), [*session("/dev/sda1"), *session("/dev/sda2"),
                                               "remove:/dev/sda1", "remove:/dev/sda2"])
        for part, output in ((1, b"one\n"), (2, b"two\n")):
            files = stick.files(part)
            self.assertEqual([files[n] for n in log_names(files)], [output], f"partition {part}")

    def test_existing_mount_directory_is_left_alone(self):
        mp = self.daemon.mount_dir
        self.vm.run(f"mkdir {mp} && echo mine >{mp}/keep")
        try:
            stick = self.stick(Fat({"command.json": self.key.command("/bin/touch", RAN)}))
            self.assertEqual(self.daemon.cycle(stick), [
                *self.daemon.head("/dev/sda1")[:3], f"Error during mkdir mkdir {mp}: file exists ",
                "remove:/dev/sda1"])
            self.assertEqual(self.vm.run(f"ls {mp}; grep -c ' {mp} ' /proc/mounts",
                                         check=False).lines, ["keep", "0"])
            self.assert_nothing_ran()
        finally:
            self.vm.run(f"rm -rf {mp}")


    # Claims: the machines an envelope is for, its time, and run-once.

    def bound(self, claims, *args):
        """A command with claims: by default it appends a line to RAN."""
        args = args or ("/bin/sh", "-c", f"echo ran >>{RAN}")
        return self.key.envelope(json.dumps({"command": args[0], "args": list(args[1:]), **claims}))

    def refused(self, stick, why):
        """The lines of a session that refuses the stick's command for its claims."""
        mp = self.daemon.mount_dir
        return [*self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
                "Valid json : proceed", why, f"Unmount {mp}", "remove:/dev/sda1"]

    def ran(self, stick):
        mp = self.daemon.mount_dir
        return [*self.daemon.head("/dev/sda1"), f"parse {mp}", f"walk {mp}/command.json",
                "Valid json : proceed", "Log Dir not set, use default instead",
                "command finished with <nil>", f"Unmount {mp}", "remove:/dev/sda1"]

    def runs(self):
        return self.vm.get(RAN).decode().count("ran\n") if self.vm.exists(RAN) else 0

    def restart(self, env=""):
        self.daemon.stop()
        self.bed.daemon = bed.Daemon(self.vm).start(env=env)

    def attach_image(self, stick):
        """The stick's image attached as /dev/loop0 with its partitions, as any user whom polkit
        lets set up a loop device can; returns the daemon's lines from there to the end of the
        partition's first session line or refusal."""
        self.vm.run(f"grep -q '^loop ' /proc/modules || insmod {LOOP_MODULE}")
        self.vm.put(DISK_IMAGE + ".gz", gzip.compress(stick.path.read_bytes()))
        self.vm.run(f"gunzip -f {DISK_IMAGE}.gz")
        mark = self.daemon.mark()
        self.vm.run(f"losetup -P /dev/loop0 {DISK_IMAGE}")
        lines = self.daemon.wait_for(
            lambda line: line.startswith("Refused ") or self.daemon.session_end(line), mark)
        self.daemon.settled(lines)
        self.vm.run("losetup -d /dev/loop0")
        # udev watches a loop device written to, and may report a change after the unmount.
        return [line for line in self.daemon.wait_for("remove:/dev/loop0p1", mark)
                if not line.startswith("change:")]

    def test_a_partition_of_a_disk_image_is_refused_unless_allowed(self):
        stick = Stick.mbr(self.bed.image_path(), Fat({"command.json": self.key.command(
            "/bin/sh", "-c", f"echo ran >>{RAN}")}), part_mib=1)
        self.assertEqual(self.attach_image(stick), [
            "add:/dev/loop0p1", "Refused /dev/loop0p1 : a partition of the virtual disk loop0",
            "remove:/dev/loop0p1"])
        self.assert_nothing_ran()
        self.assertEqual(self.daemon.leftovers(), [])
        try:
            self.vm.put("/etc/korvel/korvel.conf", "ALLOW_VIRTUAL_DISKS = yes\n")
            self.restart()
            mp = self.daemon.mount_dir
            self.assertEqual(self.attach_image(stick), [
                *self.daemon.head("/dev/loop0p1"), f"parse {mp}", f"walk {mp}/command.json",
                "Valid json : proceed", "Log Dir not set, use default instead",
                "command finished with <nil>", f"Unmount {mp}", "remove:/dev/loop0p1"])
            self.assertEqual(self.runs(), 1)
        finally:
            self.vm.run(f"rm -f /etc/korvel/korvel.conf {DISK_IMAGE}")
            self.restart()

    def test_claims_decide_whether_a_command_runs(self):
        here = self.vm.run(f"{bed.KORVEL} --print-machine-id").text.strip()
        self.assertRegex(here, r"^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$")
        self.assertNotIn(MACHINE_ID, here)
        now = int(self.vm.run("date +%s").text)
        other = "6d3f5be1a0c24c2e8a8b9a1e0f7b2c11"
        cases = [  # claims, the refusal or None when it runs
            ({"aud": [other, here]}, None),
            ({"aud": here, "nbf": now - 60, "exp": now + 3600}, None),
            ({"aud": other}, "command not for this machine"),
            ({"aud": here.upper()}, "command not for this machine"),
            ({"aud": []}, "command not for this machine"),
            ({"exp": now - 1}, "command expired"),
            ({"nbf": now + 3600}, "command not yet valid"),
            ({"exp": str(now + 3600)}, "command refused : impossible to parse claims : cannot "
             "unmarshal string into field exp of type integer at offset 73"),
        ]
        for claims, why in cases:
            with self.subTest(claims=claims):
                signed = self.bound(claims)
                before = self.guest_logs()
                stick = self.stick(Fat({"command.json": signed}))
                lines = self.session(stick)
                if why is None:
                    self.assertEqual(lines, self.ran(stick))
                    self.assertEqual(self.runs(), 1)
                    self.assertEqual(len(log_names(self.guest_logs() - before)), 1)
                else:
                    self.assertEqual(lines, self.refused(stick, why))
                    self.assert_nothing_ran()
                    self.assertEqual(self.guest_logs(), before)
                    self.assertEqual(stick.files(), {"command.json": signed})
                self.vm.run(f"rm -f {RAN}")

    def configured(self, text):
        """korvel.conf as given (None: none), then a new daemon reads it."""
        if text is None:
            self.vm.run("rm -f /etc/korvel/korvel.conf")
        else:
            self.vm.put("/etc/korvel/korvel.conf", text)
        self.restart()

    def test_required_claims_refuse_a_command_without_them(self):
        now = int(self.vm.run("date +%s").text)
        try:
            self.configured("REQUIRE_CLAIMS = exp, jti\n")
            bare = self.stick(Fat({"command.json": self.bound({"exp": now + 3600})}))
            self.assertEqual(self.session(bare),
                             self.refused(bare, "command refused : required claim jti missing"))
            self.assert_nothing_ran()
            bound = self.stick(Fat({"command.json": self.bound({"exp": now + 3600, "jti": "e2e-req-1"})}))
            self.assertEqual(self.session(bound), self.ran(bound))
            self.assertEqual(self.runs(), 1)
        finally:
            self.configured(None)

    def test_a_clock_wound_back_under_the_floor_is_refused(self):
        """With TIME_FLOOR, the iat of a command accepted is kept; a clock set back before it
        refuses what carries a time, and still runs what carries none."""
        floor = "/var/lib/korvel/time-floor"
        now = int(self.vm.run("date +%s").text)
        try:
            self.configured(f"TIME_FLOOR = {floor}\n")
            timed = self.bound({"iat": now, "exp": now + 7 * 86400})
            self.assertEqual(self.session(self.stick(Fat({"command.json": timed}))), self.ran(None))
            self.assertEqual(self.vm.run(f"cat {floor}").lines, [str(now)])
            self.vm.run(f"date -s @{now - 86400} >/dev/null")
            stick = self.stick(Fat({"command.json": timed}))
            self.assertEqual(self.session(stick), self.refused(stick, "command refused : clock behind"))
            self.assertEqual(self.runs(), 1)
            untimed = self.stick(Fat({"command.json": self.bound({})}))
            self.assertEqual(self.session(untimed), self.ran(untimed))
            self.assertEqual(self.runs(), 2)
        finally:
            self.vm.run(f"date -s @{int(time.time())} >/dev/null; rm -f {floor}")
            self.configured(None)

    def receipt(self, stick, known=()):
        """The stick's one receipt but those known: (its N, its payload as a dict), once the
        openssl command line has verified it with the machine's public key."""
        found = {n: v for n, v in stick.files().items()
                 if RECEIPT_NAME.fullmatch(n) and n.split(".")[1] not in known}
        self.assertEqual(len(found), 1, f"receipts on the stick: {sorted(stick.files())}")
        [(name, text)] = found.items()
        outer = json.loads(text)
        sign = base64.urlsafe_b64decode(outer["sign"] + "=" * (-len(outer["sign"]) % 4))
        self.assertTrue(openssl_verifies(self.machine_pem, outer["payload"].encode(), sign),
                        f"openssl does not verify {name}")
        return name.split(".")[1], json.loads(outer["payload"])

    def test_receipts_verify_with_openssl_and_tell_the_run(self):
        try:
            self.configured("RECEIPTS = on\n")
            self.receipted_runs()
        finally:
            self.configured(None)

    def receipted_runs(self):
        here, fp, *pem = self.vm.run(f"{bed.KORVEL} --print-machine-id").lines
        self.machine_pem = ("\n".join(pem) + "\n").encode()
        self.assertEqual(fingerprint(self.machine_pem), fp)
        self.assertEqual(self.vm.run(f"stat -c %a {MACHINE_KEY}").text.strip(), "600")
        self.assertIn(f"Machine key {fp} : {MACHINE_KEY}", self.daemon.lines())
        mp = self.daemon.mount_dir
        signed = self.bound({"jti": "e2e-receipt-1"}, "/bin/sh", "-c", "echo receipted; exit 3")
        stick = self.stick(Fat({"command.json": signed}))
        lines = self.session(stick)
        n, first = self.receipt(stick)
        self.assertEqual(lines[-4:-2], [f"Receipt {first['counter']} : {mp}/receipt.{n}.json",
                                        "command finished with exit status 3"])
        log = stick.files()[f"log_command.{n}.log"]
        self.assertEqual(log, b"receipted\n")
        self.assertLessEqual(first.pop("start"), first.pop("end"))
        self.assertEqual(first, {
            "machine": here, "key": fp, "counter": first["counter"],
            "command_sha256": hashlib.sha256(signed).hexdigest(), "jti": "e2e-receipt-1",
            "command": "/bin/sh", "args": ["-c", "echo receipted; exit 3"],
            "outcome": "exit status 3", "exit": 3, "log": f"log_command.{n}.log",
            "log_sha256": hashlib.sha256(log).hexdigest(), "log_size": len(log)})
        # The counter grows across a restart, and a refused envelope gets its receipt too.
        self.restart()
        self.session(stick)
        _, again = self.receipt(stick, known=(n,))
        self.assertEqual((again["counter"], again["refused"], again["jti"]),
                         (first["counter"] + 1, "command already run", "e2e-receipt-1"))
        self.assertEqual([n for n in stick.files() if LOG_NAME.fullmatch(n)], [f"log_command.{n}.log"])
        self.read_back(stick, here, fp, "\n".join([here, fp, *pem]) + "\n")
        self.full_stick_loses_only_the_receipt()

    def korvelctl_receipts(self, files, machines, *extra):
        d = self.bed.run_dir / "receipts"
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir()
        for name, data in files.items():
            (d / name).write_bytes(data)
        (self.bed.run_dir / "fleet.machines").write_text(machines)
        return subprocess.run([self.bed.tool, "receipts", "--machines", str(self.bed.run_dir / "fleet.machines"),
                               *extra, str(d)], capture_output=True, text=True)

    def read_back(self, stick, here, fp, printed):
        """korvelctl receipts on the host, with the key as --print-machine-id printed it: both
        receipts verify, the log matches; an edited log or receipt is reported."""
        if not self.bed.tool:
            self.fail("needs korvelctl (--korvelctl) on the host")
        files = stick.files()
        other = SigningKey(self.bed.run_dir / "other")  # a second machine of the fleet
        fleet = printed + f"{'ab' * 16}\n{fingerprint(other.public_pem)}\n" + other.public_pem.decode()
        res = self.korvelctl_receipts(files, fleet)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        rows = [line.split() for line in res.stdout.splitlines()]
        self.assertEqual(rows[0], ["MACHINE", "COMMAND", "START", "EXIT", "LOG"])
        self.assertEqual([(r[0], r[-2:]) for r in rows[1:]],
                         [(here, ["log", "verified"]), (here, ["no", "log"])])
        self.assertEqual(json.loads(self.korvelctl_receipts(files, fleet, "--json").stdout)[0]["exit"], 3)
        [log] = [n for n in files if LOG_NAME.fullmatch(n)]
        [first] = [n for n in files if n == log.replace("log_command", "receipt").replace(".log", ".json")]
        edited_payload = json.loads(files[first])
        edited_payload["payload"] = edited_payload["payload"].replace('"exit":3', '"exit":0')
        cases = [  # what is edited, the LOG column of the first receipt
            ({log: files[log] + b"more\n"}, "log altered"),
            ({first: json.dumps(edited_payload).encode()}, "receipt altered"),
        ]
        for edit, column in cases:
            with self.subTest(column):
                res = self.korvelctl_receipts({**files, **edit}, fleet)
                self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
                self.assertTrue(res.stdout.splitlines()[1].endswith(column), res.stdout)
        res = self.korvelctl_receipts(files, printed.replace(fp, fingerprint(other.public_pem)))
        self.assertEqual(res.returncode, 1)
        self.assertIn(f"the key of {here} has fingerprint {fp}", res.stderr)

    def full_stick_loses_only_the_receipt(self):
        """The command leaves one free cluster: the log copy takes it, and the receipt finds
        none."""
        mp = self.daemon.mount_dir
        fill = (f"echo out; cd {mp} && dd if=/dev/zero of=fill bs=4k 2>/dev/null; "
                "c=$(stat -f -c %S .); truncate -s $(( $(stat -c %s fill) - c )) fill")
        stick = self.stick(Fat({"command.json": self.key.command("/bin/sh", "-c", fill)}))
        lines = self.session(stick)
        copies = [n for n in stick.files() if LOG_NAME.fullmatch(n)]
        self.assertEqual(len(copies), 1)
        self.assertEqual(stick.files()[copies[0]], b"out\n")
        receipt = f"{mp}/receipt.{copies[0].split('.')[1]}.json"
        self.assertEqual(lines[-4:-2], [f"Error when writing receipt : write {receipt}: no space left on device",
                                        "command finished with <nil>"])
        self.assertEqual([n for n in stick.files() if RECEIPT_NAME.fullmatch(n)], [])

    def test_once_runs_on_the_first_plug_only_also_after_a_restart(self):
        jti = "e2e-once-1"
        # The command looks for its own id: it is on disk before the command starts.
        signed = self.bound({"jti": jti}, "/bin/sh", "-c",
                            f"grep -qx {jti} {JTI_STORE} && echo ran >>{RAN}")
        self.assertEqual(self.session(self.stick(Fat({"command.json": signed}))),
                         self.ran(None))
        self.assertEqual(self.runs(), 1)
        stick = self.stick(Fat({"command.json": signed}))
        self.assertEqual(self.session(stick), self.refused(stick, "command already run"))
        self.assertEqual(stick.files(), {"command.json": signed})
        self.restart()
        self.assertEqual(self.session(stick), self.refused(stick, "command already run"))
        self.assertEqual(self.runs(), 1)
        mode, *ids = self.vm.run(f"stat -c %a {JTI_STORE}; cat {JTI_STORE}").lines
        self.assertEqual((mode, ids.count(jti)), ("600", 1))

    def test_a_crash_between_record_and_start_costs_the_run_and_never_repeats_it(self):
        jti = "e2e-crash-1"
        signed = self.bound({"jti": jti})
        stick = self.stick(Fat({"command.json": signed}))
        self.restart(env=f"LD_PRELOAD={CRASH_AT_SPAWN}")
        crashed = self.daemon
        mark = crashed.mark()
        self.vm.plug(stick.path, "STICK0")
        self.vm.wait_until(f"test -s {bed.Daemon.RC}", "korvel to die at the start of the command",
                           watch=bed.Daemon.DIR)
        lines = crashed.lines()[mark:]
        self.assertEqual(lines[-2:], ["Valid json : proceed", "Log Dir not set, use default instead"])
        self.assertIn(jti, self.vm.run(f"cat {JTI_STORE}").lines)
        self.assertEqual(self.runs(), 0)
        # What a crash leaves: the stick mounted on the dead daemon's directory.
        self.vm.run(f"umount {crashed.mount_dir}; rmdir {crashed.mount_dir}")
        self.vm.unplug("STICK0")
        self.bed.daemon = bed.Daemon(self.vm).start()
        self.assertEqual(self.session(stick), self.refused(stick, "command already run"))
        self.assertEqual(self.runs(), 0)

    # Revocation lists: applied before anything else on the stick that carries one.

    def revocations(self, key, version, **lists):
        return key.envelope(json.dumps({"version": version, **lists}))

    def refused_after_list(self, list_line, why):
        mp = self.daemon.mount_dir
        return [*self.daemon.head("/dev/sda1"), f"parse {mp}", list_line, f"walk {mp}/command.json",
                "Valid json : proceed", why, f"Unmount {mp}", "remove:/dev/sda1"]

    def test_a_revocation_list_comes_first_whatever_the_order_of_the_files(self):
        try:
            for version, files in ((1, ("revocations.json", "command.json")),
                                   (2, ("command.json", "revocations.json"))):
                with self.subTest(order=files):
                    jti = f"e2e-listed-{version}"
                    content = {"revocations.json": self.revocations(self.key, version, jti=[jti]),
                               "command.json": self.bound({"jti": jti})}
                    stick = self.stick(Fat({name: content[name] for name in files}))
                    self.assertEqual(self.session(stick), self.refused_after_list(
                        f"Revocation list version {version} applied : 1 jti, 0 tokens, 0 keys",
                        "command already run"))
                    self.assert_nothing_ran()
            # A lower version changes nothing, and says so in one line; the command runs.
            stick = self.stick(Fat({"revocations.json": self.revocations(self.key, 1, jti=["e2e-low"]),
                                    "command.json": self.bound({})}))
            lines = self.session(stick)
            self.assertEqual(lines[len(self.daemon.head("/dev/sda1")) + 1],
                             "Revocation list version 1 ignored : version 2 applied already")
            self.assertEqual(self.runs(), 1)
            self.assertEqual(self.vm.run(f"cat {REVOKED_KEYS}").lines, ["version 1", "version 2"])
            self.assertNotIn("e2e-low", self.vm.run(f"cat {JTI_STORE}").lines)
        finally:
            self.vm.run(f"rm -f {REVOKED_KEYS}")

    def test_a_revoked_main_key_runs_nothing_more(self):
        """A list under a keyring key revokes the main key: from that plug on, nothing the main
        key signs runs, a list included, until the revoked keys are removed by hand."""
        spare = SigningKey(self.bed.run_dir / "spare")
        main_print = fingerprint(self.key.public_pem)
        try:
            self.restart_with(self.key.public_pem, {"spare.pem": spare.public_pem})
            mp = self.daemon.mount_dir
            stick = self.stick(Fat({"command.json": self.bound({}),
                                    "revocations.json": self.revocations(spare, 1, keys=[main_print])}))
            self.assertEqual(self.session(stick), [
                *self.daemon.head("/dev/sda1"), f"parse {mp}",
                "Revocation list version 1 applied : 0 jti, 0 tokens, 1 keys", f"walk {mp}/command.json",
                f"sign mismatch : key {main_print} is revoked", f"Unmount {mp}", "remove:/dev/sda1"])
            self.assert_nothing_ran()
            if self.bed.tool:  # what the key holder's tool says of it on this machine
                self.vm.put("/tmp/revoked.json", self.bound({}))
                verdict = self.vm.run("korvelctl verify --here /tmp/revoked.json", check=False)
                self.assertEqual(verdict.lines[-1], f"here: would refuse it: key {main_print} is revoked")
                self.assertEqual(verdict.rc, 1)
            again = self.stick(Fat({"revocations.json": self.revocations(self.key, 2)}))
            self.assertIn(f"Revocation list refused : key {main_print} is revoked", self.session(again))
        finally:
            self.vm.run(f"rm -rf /etc/korvel/keys.d {REVOKED_KEYS}")
            self.restart_daemon(self.key.public_pem)

    def test_a_revoked_jti_is_refused(self):
        if not self.bed.tool:
            self.fail("needs korvelctl (--korvelctl) in the guest")
        jti = "e2e-revoked-1"
        out = self.vm.run(f"korvelctl revoke --jti {jti}").text
        self.assertEqual(out, f"revoked jti {jti} in {JTI_STORE}\n")
        stick = self.stick(Fat({"command.json": self.bound({"jti": jti})}))
        self.assertEqual(self.session(stick), self.refused(stick, "command already run"))
        self.assert_nothing_ran()


if __name__ == "__main__":
    bed.main(Daemon)
