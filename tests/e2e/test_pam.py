#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""pam_tovra in a real PAM stack (pamtester), reading sticks that udev knows as USB."""

import itertools
import json
import socket
import struct
import subprocess
import time

from e2e import bed
from e2e.envelope import SigningKey, fingerprint, named, password_digest
from e2e.sticks import Exfat, Fat, Stick

USER, PASSWORD = "alice", bed.USERS["alice"][1]
OTHER = "bob"
TOKENS = "/etc/korvel/tokens"
SUCCESS = "pamtester: successfully authenticated"
# The guest's machine id, and the identity korvel --print-machine-id derives from it.
MACHINE_ID, IDENTITY = "0123456789abcdef0123456789abcdef", "0747fff30b0648a5afcf8cb8b7214f49"
_tokens = itertools.count(1)


def fresh_token():
    return f"token-{next(_tokens)}"


WAIT = 10
INSERT = "Insert your USB stick"
# The group's stack with module arguments, one service each.
SERVICES = {"tovra_wait": f"wait={WAIT}", "tovra_deny": "deny_remote", "tovra_conv": "conv"}


def utmp_record(line, host, address=None, kind=7):
    """A glibc utmp record (7: USER_PROCESS) as sshd or login writes it."""
    addr = socket.inet_aton(address) + bytes(12) if address else bytes(16)
    return struct.pack("<h2xi32s4s32s256shhiii16s20s", kind, 4242, line.encode(), b"", b"alice",
                       host.encode(), 0, 0, 0, 0, 0, addr, b"")


class Pam(bed.Group):
    needs_pam = True

    @classmethod
    def overlay(cls, overlay, bed_):
        overlay.file("/etc/machine-id", MACHINE_ID + "\n", 0o444)
        if bed_.tool:
            overlay.elf(bed_.tool, "/usr/bin/korvelctl")
        for service, arguments in SERVICES.items():
            overlay.file(f"/etc/pam.d/{service}",
                         bed.PAM_STACK.replace("pam_tovra.so", f"pam_tovra.so {arguments}"))

    def expected(self, pid, nodes, rejections=(), outcome="success", note=None):
        """The records of one pass over the given partitions, in the order looked at:
        rejections are the errors the check gave, in the same order."""
        mp = f"/tmp/pam{pid}"
        records = [("info", "path not set, use default instead"),
                   ("info", f"Token store is {TOKENS}")]
        for node in nodes:
            records += [("info", f"Looking into {node} for json files"),
                        ("info", f"About to mount {node} into {mp}"), ("info", f"Unmount {mp}")]
        records += [("err", f"Error : {why}") for why in rejections]
        if note:
            records.append(("warn", note))
        records.append(("info", "Auth success") if outcome == "success" else ("err", "Auth ERROR"))
        return records

    def assert_login(self, login, nodes, rejections=(), ok=True, note=None):
        self.assertEqual(login.texts(), self.expected(
            login.pid, nodes, rejections, "success" if ok else "error", note), login.err)
        self.assertEqual(login.out, [*rejections, *([note] if note else []),
                                     *(["Auth OK", SUCCESS] if ok else ["Auth Error"])])
        self.assertEqual(login.rc, 0 if ok else 1)

    def used(self, token):
        """How often the token file holds the token."""
        return self.vm.run(f"cat {TOKENS} 2>/dev/null | grep -cxF {token}",
                           check=False).text.strip()

    def test_a_stick_logs_in_once(self):
        token = fresh_token()
        stick = self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, token)}))
        self.vm.plug(stick.path, "STICK0")
        self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"])
        self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"],
                          ["token already used"], ok=False)
        self.assertEqual(self.used(token), "1")
        self.assertEqual(self.vm.run("ls -d /tmp/pam* 2>/dev/null; grep -c ' /tmp/' /proc/mounts",
                                     check=False).lines, ["0"], "left behind by the pass")

    def test_exfat_stick_logs_in_once_filesystems_allows_it(self):
        """Refused by name under the default, its token unused; with FILESYSTEMS naming both,
        an exFAT stick beside a FAT one: each is read, and the exFAT one's authorization opens
        one login."""
        token = fresh_token()
        exfat = self.stick(Exfat({"auth.json": self.key.auth(USER, PASSWORD, token)}))
        image = exfat.path.read_bytes()
        self.vm.plug(exfat.path, "STICK0")
        login = self.pam.login(USER, PASSWORD)
        why = "mount /dev/sda1: exfat not allowed (FILESYSTEMS)"
        mp = f"/tmp/pam{login.pid}"
        self.assertEqual(login.texts(), [
            ("info", "path not set, use default instead"), ("info", f"Token store is {TOKENS}"),
            ("info", "Looking into /dev/sda1 for json files"),
            ("info", f"About to mount /dev/sda1 into {mp}"), ("err", f"Error during mount : {why}"),
            ("err", f"Error : {why}"), ("warn", "No auth.json file found"), ("err", "Auth ERROR")])
        self.assertEqual(self.used(token), "0")
        self.vm.put("/etc/security/pam_tovra.conf", "FILESYSTEMS = vfat,exfat\n")
        try:
            other = fresh_token()
            fat = self.bed.image_path()
            Stick.mbr(fat, Fat({"auth.json": self.key.auth(USER, PASSWORD, other)}))
            self.vm.plug(fat, "STICK1")
            login = self.pam.login(USER, PASSWORD)
            self.assertEqual(login.rc, 0, login.err)
            # In the enumerator's order, which is not the order of plugging.
            self.assertEqual(sorted(t for _, t in login.texts() if t.startswith("Looking into")),
                             ["Looking into /dev/sda1 for json files",
                              "Looking into /dev/sdb1 for json files"])
            self.assertEqual((self.used(token), self.used(other)), ("1", "1"))
            again = self.pam.login(USER, PASSWORD)
            self.assertEqual((again.rc, again.out),
                             (1, ["token already used", "token already used", "Auth Error"]))
            # A read-only mount: after three logins the image is byte for byte what was plugged.
            self.vm.unplug("STICK0")
            self.assertEqual(exfat.path.read_bytes(), image, "the module wrote onto the exFAT stick")
        finally:
            self.vm.run("rm -f /etc/security/pam_tovra.conf")

    def test_rejections_leave_the_token_unused(self):
        token = fresh_token()
        stick = self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, token)}))
        self.vm.plug(stick.path, "STICK0")
        cases = [(USER, "wrong password", "password mismatch"),
                 (USER, PASSWORD + "\t", "password mismatch"),
                 (OTHER, PASSWORD, "username mismatch")]
        for user, password, why in cases:
            with self.subTest(user=user, password=password):
                self.assert_login(self.pam.login(user, password), ["/dev/sda1"], [why],
                                  ok=False)
                self.assertEqual(self.used(token), "0")
        self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"])

    def argon2id_auth(self, token, *cost):
        """An authorization that korvelctl signs with the group's key, carrying the slow
        digest of the password."""
        if not self.bed.tool:
            self.cannot_run("needs korvelctl (--korvelctl)")
        out = self.bed.run_dir / f"{token}.json"
        subprocess.run([self.bed.tool, "sign-auth", "--private-key", str(self.key.private),
                        "--user", USER, "--token", token, "--password-stdin", "--out", str(out),
                        "--argon2id", *cost],
                       input=PASSWORD.encode() + b"\n", check=True, capture_output=True)
        return out.read_bytes()

    def test_argon2id_stick_logs_in_once(self):
        """korvelctl's default cost: a wrong password is refused and keeps the token, the
        right one logs in once."""
        token = fresh_token()
        self.vm.plug(self.stick(Fat({"auth.json": self.argon2id_auth(token)})).path, "STICK0")
        self.assert_login(self.pam.login(USER, "wrong password"), ["/dev/sda1"],
                          ["password mismatch"], ok=False)
        self.assertEqual(self.used(token), "0")
        self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"])
        self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"],
                          ["token already used"], ok=False)
        self.assertEqual(self.used(token), "1")

    def test_argon2id_beyond_the_bounds_is_refused_before_deriving(self):
        token = fresh_token()
        phc = "$argon2id$v=19$m=1048576,t=3,p=4$" + "A" * 22 + "$" + "A" * 43
        payload = json.dumps({"username": USER, "argon2id": phc, "token": token})
        self.vm.plug(self.stick(Fat({"auth.json": self.key.envelope(payload)})).path, "STICK0")
        self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"],
                          ["argon2id refused : m=1048576 out of bounds (8*p to 262144 KiB)"],
                          ok=False)
        self.assertEqual(self.used(token), "0")

    def test_envelope_of_another_key_is_refused(self):
        stranger = SigningKey(self.bed.run_dir / "stranger")
        token = fresh_token()
        self.vm.plug(self.stick(Fat({"auth.json": stranger.auth(USER, PASSWORD, token)})).path,
                     "STICK0")
        self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"],
                          ["json signature mismatch"], ok=False)
        self.assertEqual(self.used(token), "0")

    def test_key_pair_replaced_through_the_keyring(self):
        """The README's "Replacing the key pair", step by step, with logins: the module reads
        the key and the keyring at every pass, so no step needs a restart."""
        new = SigningKey(self.bed.run_dir / "new")
        stale_token = fresh_token()
        stale = self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, stale_token)}))
        try:
            self.vm.run("mkdir -m 0755 /etc/korvel/keys.d")
            self.vm.put("/etc/korvel/keys.d/new.pem", new.public_pem)
            for key in (self.key, new):
                with self.subTest(fingerprint=fingerprint(key.public_pem)):
                    self.vm.plug(self.stick(Fat({"auth.json": key.auth(USER, PASSWORD, fresh_token())})).path,
                                 "STICK0")
                    login = self.pam.login(USER, PASSWORD)
                    self.vm.unplug("STICK0")
                    self.assertEqual(login.texts(), self.expected(login.pid, ["/dev/sda1"]) + [
                        ("info", f"Signature verified with key {fingerprint(key.public_pem)}")])
                    self.assertEqual(login.out, ["Auth OK", SUCCESS])
                    self.assertEqual(login.rc, 0)
            # Named after the new key, an authorization is checked under it alone: signed with
            # the main key, which would verify it, it is refused and its token stays unused.
            misnamed_token = fresh_token()
            misnamed = named(self.key.auth(USER, PASSWORD, misnamed_token), fingerprint(new.public_pem))
            self.vm.plug(self.stick(Fat({"auth.json": misnamed})).path, "STICK0")
            self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"], ["json signature mismatch"], ok=False)
            self.vm.unplug("STICK0")
            self.assertEqual(self.used(misnamed_token), "0")
            # The old key is gone: the new one is the main key and the keyring is empty.
            self.vm.put("/etc/korvel/public.pem", new.public_pem)
            self.vm.run("rm /etc/korvel/keys.d/new.pem")
            self.vm.plug(self.stick(Fat({"auth.json": new.auth(USER, PASSWORD, fresh_token())})).path,
                         "STICK0")
            self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"])
            self.vm.unplug("STICK0")
            self.vm.plug(stale.path, "STICK0")
            self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"],
                              ["json signature mismatch"], ok=False)
            self.assertEqual(self.used(stale_token), "0")
        finally:
            self.vm.put("/etc/korvel/public.pem", self.key.public_pem)
            self.vm.run("rm -rf /etc/korvel/keys.d")

    def test_a_command_key_opens_no_login(self):
        """A keyring key named NAME.commands.pem signs commands only: its authorization is
        refused as unsigned, naming the key, and leaves its token unused."""
        ops = SigningKey(self.bed.run_dir / "ops")
        token = fresh_token()
        try:
            self.vm.run("mkdir -m 0755 /etc/korvel/keys.d")
            self.vm.put("/etc/korvel/keys.d/ops.commands.pem", ops.public_pem)
            self.vm.plug(self.stick(Fat({"auth.json": ops.auth(USER, PASSWORD, token)})).path, "STICK0")
            self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"], [
                f"json signature mismatch : key {fingerprint(ops.public_pem)} is for commands only"],
                ok=False)
            self.assertEqual(self.used(token), "0")
        finally:
            self.vm.run("rm -rf /etc/korvel/keys.d")

    def test_no_stick(self):
        self.assert_login(self.pam.login(USER, PASSWORD), [], ok=False,
                          note="No USB Device found")

    def test_two_sticks_with_one_token(self):
        envelope = self.key.auth(USER, PASSWORD, fresh_token())
        for serial in ("STICK0", "STICK1"):
            self.vm.plug(self.stick(Fat({"auth.json": envelope})).path, serial)
        login = self.pam.login(USER, PASSWORD)
        # The pass goes in libudev's order; whichever comes first is accepted.
        order = [text.split()[2] for level, text in login.texts()
                 if text.startswith("Looking into ")]
        self.assertEqual(sorted(order), ["/dev/sda1", "/dev/sdb1"])
        self.assert_login(login, order, ["token already used"])

    def test_racing_logins_share_one_token(self):
        token = fresh_token()
        self.vm.plug(self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, token)})).path,
                     "STICK0")
        logins = self.pam.race(32, USER, PASSWORD)
        winners = [l for l in logins if l.rc == 0]
        self.assertEqual(len(winners), 1, [(l.rc, l.out) for l in logins])
        self.assertEqual(winners[0].out, ["Auth OK", SUCCESS])
        self.assertEqual(sum(("info", "Auth success") in l.texts() for l in logins), 1)
        for login in logins:
            if login.rc != 0:
                self.assertEqual(login.out, ["token already used", "Auth Error"])
        self.assertEqual(self.used(token), "1")

    def mounts(self):
        """Partitions mounted and mount directories of the module, which must be none."""
        return self.vm.run("grep '^/dev/sd\\| /tmp/pam' /proc/mounts; ls -d /tmp/pam* 2>/dev/null",
                           check=False).lines

    def test_wait_takes_a_stick_plugged_in_during_the_wait(self):
        token = fresh_token()
        stick = self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, token)}))
        started = time.monotonic()
        pending = self.pam.start(USER, PASSWORD, "tovra_wait")
        pending.wait_for_line(INSERT)
        # Not a poll: the stick comes two seconds into the wait, so that the wait is measured.
        time.sleep(max(0.0, started + 2 - time.monotonic()))
        plugging = time.monotonic()
        self.vm.plug(stick.path, "STICK0")
        plugged = time.monotonic()
        login = pending.finish()
        ended = time.monotonic()
        print(f"\n  wait: plug call {plugged - plugging:.2f}s, plug done to login end "
              f"{ended - plugged:.2f}s, start to end {ended - started:.2f}s", flush=True)
        self.assertEqual(login.out, [INSERT, "Auth OK", SUCCESS], login.err)
        self.assertEqual(login.texts(), self.expected(login.pid, ["/dev/sda1"]))
        self.assertEqual(login.rc, 0)
        self.assertEqual(self.used(token), "1")
        self.assertEqual(self.mounts(), [])

    def test_wait_gives_up_after_its_time(self):
        started = time.monotonic()
        login = self.pam.login(USER, PASSWORD, "tovra_wait")
        elapsed = time.monotonic() - started
        print(f"\n  wait: refused after {elapsed:.2f}s", flush=True)
        self.assertGreaterEqual(elapsed, WAIT)
        self.assertEqual(login.out, [INSERT, "No USB Device found", "Auth Error"], login.err)
        self.assertEqual(login.texts(), self.expected(login.pid, [], outcome="error",
                                                      note="No USB Device found"))
        self.assertEqual(login.rc, 1)

    def test_a_stopped_waiting_login_holds_nothing(self):
        """The caller of a setuid host may stop it in the wait: another login goes on as
        if it were not there, and killing it leaves nothing behind."""
        token = fresh_token()
        stick = self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, token)}))
        pending = self.pam.start(USER, PASSWORD, "tovra_wait")
        pending.wait_for_line(INSERT)
        self.vm.run(f"kill -STOP {pending.pid}")
        try:
            self.vm.plug(stick.path, "STICK0")
            self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"])
        finally:
            self.vm.run(f"kill -KILL {pending.pid}", check=False)
        self.assertEqual(pending.finish().rc, 137)
        self.assertEqual(self.used(token), "1")
        self.assertEqual(self.mounts(), [])

    def test_conv_speaks_through_the_conversation(self):
        """pamtester's conversation prints information on its standard output and errors
        on its standard error; the module itself writes nothing."""
        token = fresh_token()
        self.vm.plug(self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, token)})).path,
                     "STICK0")
        refused = self.pam.login(USER, "wrong password", "tovra_conv")
        self.assertEqual(refused.texts(), self.expected(refused.pid, ["/dev/sda1"],
                                                        ["password mismatch"], "error"))
        self.assertEqual(refused.out, [])
        self.assertIn("password mismatch\nAuth Error\n", refused.err)
        self.assertEqual(refused.rc, 1)
        accepted = self.pam.login(USER, PASSWORD, "tovra_conv")
        self.assertEqual(accepted.texts(), self.expected(accepted.pid, ["/dev/sda1"]))
        self.assertEqual(accepted.out, ["Auth OK", SUCCESS], accepted.err)
        self.assertNotIn("Auth", accepted.err)
        self.assertEqual(self.used(token), "1")

    def test_deny_remote_refuses_without_mounting(self):
        token = fresh_token()
        stick = self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, token)}))
        self.vm.plug(stick.path, "STICK0")
        # su inside an ssh session: only the terminal, whose session sshd recorded.
        self.vm.put("/var/run/utmp", utmp_record("pts/7", "192.0.2.9", "192.0.2.9")
                    + utmp_record("pts/8", "tmux(99).%0"))
        # Without logind only a console or a local display shows a local session: a terminal
        # of tmux, whose record carries no address, or none at all is no evidence.
        none = (" : no evidence of a local session: no logind session, and PAM_TTY is neither "
                "a virtual console nor a local display")
        cases = [({"rhost": "192.0.2.7"}, '"192.0.2.7", PAM_TTY "")'),
                 ({"rhost": "192.0.2.7", "tty": "pts/0"}, '"192.0.2.7", PAM_TTY "pts/0")'),
                 ({"tty": "ssh"}, '"", PAM_TTY "ssh")'),
                 ({"tty": "pts/7"}, '"", PAM_TTY "pts/7")'),
                 ({"tty": "pts/8"}, '"", PAM_TTY "pts/8")' + none),
                 ({}, '"", PAM_TTY "")' + none)]
        for items, shown in cases:
            with self.subTest(items=items):
                login = self.pam.login(USER, PASSWORD, "tovra_deny", items=items)
                self.assertEqual(login.texts(), [
                    ("warn", f"Remote login refused (PAM_RHOST {shown}"), ("err", "Auth ERROR")])
                self.assertEqual(login.out, ["Remote login refused", "Auth Error"], login.err)
                self.assertEqual(login.rc, 1)
                self.assertEqual(self.used(token), "0")
                self.assertEqual(self.mounts(), [])
        # The same stick opens a login on a console through the same service.
        self.assert_login(self.pam.login(USER, PASSWORD, "tovra_deny", items={"tty": "tty1"}),
                          ["/dev/sda1"])
        self.assertEqual(self.used(token), "1")
        self.vm.run("rm /var/run/utmp")


    # Claims: the machines an authorization is for, and its time; and revoked tokens.

    def bound(self, token, claims):
        return self.key.envelope(json.dumps({**claims, "username": USER, "token": token,
                                             "sha256": password_digest(PASSWORD)}))

    def test_claims_decide_whether_an_authorization_opens_a_login(self):
        now = int(self.vm.run("date +%s").text)
        other = "6d3f5be1a0c24c2e8a8b9a1e0f7b2c11"
        cases = [
            ({"aud": other}, "authorization not for this machine"),
            ({"aud": []}, "authorization not for this machine"),
            ({"exp": now - 1}, "authorization expired"),
            ({"nbf": now + 3600}, "authorization not yet valid"),
            ({"exp": 1.5}, "authorization refused : impossible to parse claims : cannot unmarshal "
             "number into field exp of type integer at offset 8"),
        ]
        for claims, why in cases:
            with self.subTest(claims=claims):
                token = fresh_token()
                self.vm.plug(self.stick(Fat({"auth.json": self.bound(token, claims)})).path,
                             "STICK0")
                self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"], [why], ok=False)
                self.assertEqual(self.used(token), "0")
                self.vm.unplug("STICK0")
        token = fresh_token()
        self.vm.plug(self.stick(Fat({"auth.json": self.bound(
            token, {"aud": [other, IDENTITY], "nbf": now - 60, "exp": now + 3600})})).path, "STICK0")
        self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"])
        self.assertEqual(self.used(token), "1")

    def test_required_claims_refuse_an_authorization_without_them(self):
        """REQUIRE_CLAIMS of the module's own file, read at the next login: an authorization
        without exp is refused and its token stays unused; one with it opens the login."""
        now = int(self.vm.run("date +%s").text)
        try:
            self.vm.put("/etc/security/pam_tovra.conf", "REQUIRE_CLAIMS = exp, jti\n")
            token = fresh_token()
            self.vm.plug(self.stick(Fat({"auth.json": self.bound(token, {})})).path, "STICK0")
            self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"],
                              ["authorization refused : required claim exp missing"], ok=False)
            self.assertEqual(self.used(token), "0")
            self.vm.unplug("STICK0")
            self.vm.plug(self.stick(Fat({"auth.json": self.bound(token, {"exp": now + 3600})})).path,
                         "STICK0")
            self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"])
        finally:
            self.vm.run("rm -f /etc/security/pam_tovra.conf")

    def test_a_clock_wound_back_under_the_floor_refuses_a_timed_authorization(self):
        floor = "/etc/korvel/time-floor"
        now = int(self.vm.run("date +%s").text)
        try:
            self.vm.put("/etc/security/pam_tovra.conf", f"TIME_FLOOR = {floor}\n")
            self.vm.plug(self.stick(Fat({"auth.json": self.bound(
                fresh_token(), {"iat": now, "exp": now + 7 * 86400})})).path, "STICK0")
            self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"])
            self.vm.unplug("STICK0")
            self.assertEqual(self.vm.run(f"cat {floor}").lines, [str(now)])
            self.vm.run(f"date -s @{now - 86400} >/dev/null")
            token = fresh_token()
            self.vm.plug(self.stick(Fat({"auth.json": self.bound(token, {"exp": now + 7 * 86400})})).path,
                         "STICK0")
            self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"],
                              ["authorization refused : clock behind"], ok=False)
            self.assertEqual(self.used(token), "0")
        finally:
            self.vm.run(f"date -s @{int(time.time())} >/dev/null; rm -f {floor} /etc/security/pam_tovra.conf")

    def test_a_revoked_token_is_refused(self):
        if not self.bed.tool:
            self.fail("needs korvelctl (--korvelctl) in the guest")
        token = fresh_token()
        self.assertEqual(self.vm.run(f"korvelctl revoke --token {token}").text,
                         f"revoked token {token} in {TOKENS}\n")
        self.vm.plug(self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, token)})).path,
                     "STICK0")
        self.assert_login(self.pam.login(USER, PASSWORD), ["/dev/sda1"], ["token already used"],
                          ok=False)
        self.assertEqual(self.used(token), "1")

    def test_a_token_revoked_by_a_list_on_the_stick_is_refused(self):
        """The stick's revocations.json names the token of its own auth.json: the list is
        applied first, and the login finds the token used."""
        token = fresh_token()
        revocations = self.key.envelope(json.dumps({"version": 1, "tokens": [token]}))
        try:
            self.vm.plug(self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, token),
                                         "revocations.json": revocations})).path, "STICK0")
            login = self.pam.login(USER, PASSWORD)
            expected = self.expected(login.pid, ["/dev/sda1"], ["token already used"], "error")
            expected.insert(4, ("info", "Revocation list version 1 applied : 0 jti, 1 tokens, 0 keys"))
            self.assertEqual(login.texts(), expected)
            self.assertEqual(login.out, ["token already used", "Auth Error"])
            self.assertEqual(self.used(token), "1")
        finally:
            self.vm.run("rm -f /etc/korvel/revoked-keys")


if __name__ == "__main__":
    bed.main(Pam)
