#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A local user against the stick: alice (uid 1000) runs the setuid su of util-linux, whose
stack is pam_unix then pam_tovra, both required, as a pam-auth-update profile makes it. She
types a wrong password, so pam_unix fails and the module runs with her real uid: she may
stop it (SIGSTOP) or kill it (SIGKILL) at any instant, and start many. The pass itself runs
in the pass service, which she can neither signal, trace nor read: a stopped su holds no stick and
no lock, korvel's command on the stick runs, and Argon2id derivations stay within their
memory bound however many she starts. As a host of her own (pamtester run as alice) she may
check only her own user. The daemon's mounts are root's alone too, a stick that someone
else's mount already holds is refused by both programs (korvel tries it again until it is
let go), and the daemon stops cleanly on SIGTERM and SIGINT.
"""

import itertools
import json
import re
import subprocess
import time

from e2e import bed, initramfs
from e2e.hostile import ManyFiles, Multi, Part
from e2e.sticks import Fat

ALICE_UID = bed.USERS["alice"][0]
PASSWORD = bed.USERS["alice"][1]
TOKENS = "/etc/korvel/tokens"
SU = "/run/e2e/su"            # alice's su: its pid, output and exit status
HELD = "/run/e2e/held"        # the pid of a command that waits
CHILD = "/run/e2e/child"      # the pid of a process that command started
PEEK = "/mnt/peek"            # root's own look at a partition
IN_CGROUP = "/usr/lib/e2e/in_cgroup"  # runs a program in the cgroup DIR: in_cgroup DIR PROGRAM...
UPTIME = "cut -d' ' -f1 /proc/uptime"
LOG_NAME = re.compile(r"log_command\.\d+\.log")
_tokens = itertools.count(1)


def as_alice(script):
    return (f"/usr/bin/setpriv --reuid={ALICE_UID} --regid={ALICE_UID} --clear-groups "
            f"sh -c {bed._q(script)}")


# The highest memory accepted, one pass: what one derivation costs the pass service at most.
ARGON2ID_256M = "$argon2id$v=19$m=262144,t=1,p=1$" + "A" * 22 + "$" + "A" * 43
TRACE_ATTACH = "/usr/lib/e2e/trace_attach"
OWN_HOST = "tovra_user"  # a host that runs as the user, as a screen locker does


class LocalUser(bed.Group):
    needs_pam = True
    korvel = True

    @classmethod
    def overlay(cls, overlay, bed_):
        overlay.file(f"/etc/pam.d/{OWN_HOST}", bed.PAM_STACK)
        overlay.elf(initramfs.guest_program("trace_attach", bed_.run_dir), TRACE_ATTACH)
        overlay.file(IN_CGROUP, "#!/bin/sh\n# in_cgroup DIR PROGRAM...: into the cgroup DIR, then PROGRAM in this process\n"
                     'echo $$ >"$1/cgroup.procs" && shift && exec "$@"\n', 0o755)

    @classmethod
    def setUpClass(cls):
        # Long to list, so that a pass holds it mounted for a while; its authorization is
        # bob's, whose password alice does not know.
        bob = cls.bed.key.auth("bob", bed.USERS["bob"][1], "bob-token")
        cls.big = Multi.build(cls.bed.image_path(), [Part(ManyFiles(20000, {"auth.json": bob}), 32)])
        cls.bed.daemon.stop()  # each daemon scenario starts its own

    def setUp(self):
        super().setUp()
        self.vm.run(f"rm -rf {SU} {HELD} {CHILD}; mkdir -p {SU} {PEEK}; chmod 777 {SU}")

    def tearDown(self):
        if not self.vm.broken:
            self.vm.run(f"[ -s {SU}/pid ] && kill -KILL $(cat {SU}/pid); "
                        f"[ -s {SU}/sleep ] && kill -KILL $(cat {SU}/sleep); umount {PEEK}; true",
                        check=False)
            if self.daemon.alive():
                self.daemon.stop("KILL")
        super().tearDown()

    # -- alice's side -----------------------------------------------------------------

    def alice_su(self, target="bob", password="a guess", setsid=False):
        """alice starts `su target` with a wrong password; returns su's pid. setsid: in a
        session of its own, so without a controlling terminal."""
        inner = f"echo $$ >{SU}/pid; exec /usr/bin/su {target} -c true"
        if setsid:
            inner = f"exec setsid sh -c {bed._q(inner)}"
        self.vm.run(f"(printf '%s\\n' {bed._q(password)} | {as_alice(inner)} >{SU}/out "
                    f"2>{SU}/err; echo $? >{SU}/rc) >/dev/null 2>&1 &")
        self.vm.wait_until(f"test -s {SU}/pid", "su to start", watch=SU)
        return int(self.vm.get(f"{SU}/pid"))

    def alice_signals(self, pid, signal):
        self.vm.run(as_alice(f"kill -{signal} {pid}"))

    def wait_stopped(self, pid, what):
        # Polled: a process stops with no word to anyone but its parent, and su is not ours.
        self.vm.wait_until(f"grep -q '^State:.T' /proc/{pid}/status", what)

    def stopped_at_the_mount(self):
        """alice's su, stopped by her as soon as its pass says it mounts the big stick."""
        pid = self.alice_su()
        self.vm.wait_until(f"grep -q 'pam-tovra\\[{pid}\\]: About to mount ' {bed.Syslog.FILE}",
                           "the pass to mount the stick", watch="/var/log")
        self.alice_signals(pid, "STOP")
        self.wait_stopped(pid, "su to stop")
        return pid

    def held_by(self, pid):
        """The descriptors of the process that lead into a stick (a directory holding an
        auth.json), as root sees them."""
        return self.vm.run(f"for f in /proc/{pid}/fd/*; do [ -f \"$f/auth.json\" ] && echo \"$f\"; done; true",
                           check=False).lines

    def service_pid(self):
        return self.bed.pass_service.pid

    def alice_host(self, user, password):
        """pamtester run as alice with a service of its own: (exit status, its pid, its
        records, seconds it took)."""
        since = len(self.pam.syslog.lines())
        inner = f"echo $$ >{SU}/host.pid; exec pamtester {OWN_HOST} {user} authenticate"
        res = self.vm.run(f"a=$({UPTIME}); printf '%s\\n' {bed._q(password)} | {as_alice(inner)} >/dev/null 2>&1; "
                          f"echo $? $a $({UPTIME})")
        rc, start, end = res.text.split()
        pid = int(self.vm.get(f"{SU}/host.pid"))
        self.pam.syslog.flush()
        texts = [(level, text) for _, level, text in self.pam.syslog.records("pam-tovra", pid, since)]
        return int(rc), pid, texts, float(end) - float(start)

    def alice_reaches(self, paths):
        """What alice can read or list of the paths."""
        tries = " ".join(f"'{p}'" for p in paths)
        script = (f"for p in {tries}; do cat \"$p\" >/dev/null 2>&1 && echo \"read $p\"; "
                  "ls \"$p\" >/dev/null 2>&1 && echo \"listed $p\"; done; true")
        return self.vm.run(as_alice(script)).lines

    # -- root's side ------------------------------------------------------------------

    def timed_login(self, user, password):
        """A login by root through pamtester: (exit status, seconds it took in the guest)."""
        res = self.vm.run(f"a=$({UPTIME}); printf '%s\\n' {bed._q(password)} | "
                          f"pamtester {bed.PAM_SERVICE} {user} authenticate >/dev/null 2>&1; "
                          f"rc=$?; echo $rc $a $({UPTIME})")
        rc, start, end = res.text.split()
        return int(rc), float(end) - float(start)

    def good_stick(self, serial="STICK1"):
        token = f"local-{next(_tokens)}"
        stick = self.stick(Fat({"auth.json": self.key.auth("alice", PASSWORD, token)}))
        self.vm.plug(stick.path, serial)
        return token

    def used(self, token):
        return self.vm.run(f"grep -cxF {token} {TOKENS}", check=False).text.strip()

    def superblock_owner(self, node):
        """The owner a fresh mount with uid=1000 shows: 1000 unless a superblock of the
        partition lives on (then its options win)."""
        return self.vm.run(f"mount -t vfat -o ro,uid=1000 {node} {PEEK} && stat -c %u {PEEK}; "
                           f"umount {PEEK}").text.strip()

    # -- the module -------------------------------------------------------------------

    def test_pass_stopped_at_the_mount_holds_no_login_up(self):
        self.vm.plug(self.big.path, "BIG")
        pid = self.stopped_at_the_mount()
        fds = self.vm.run(f"ls -l /proc/{pid}/fd | sed 's/.* -> //'").lines
        print(f"\nlocal_user: su stopped at the mount holds {', '.join(fds)}", flush=True)
        self.assertEqual(self.alice_reaches([f"/proc/{pid}/fd", f"/tmp/pam{pid}"]), [])
        # Stopped with its token store loaded, where a lock was once taken for the whole
        # pass: another login still goes through at once.
        self.vm.unplug("BIG")  # its 20000 names would take the other login a while to list
        token = self.good_stick()
        rc, took = self.timed_login("alice", PASSWORD)
        print(f"local_user: a login beside the stopped pass took {took:.2f}s", flush=True)
        self.assertEqual(rc, 0)
        self.assertLess(took, 1.0)
        self.assertEqual(self.used(token), "1")

    def test_su_stopped_mid_pass_holds_no_stick_and_korvel_runs_its_command(self):
        # The stick is plugged while korvel is busy (stopped here), as when another stick's
        # command runs; alice stops her su as soon as its pass mounts the stick.
        self.vm.run("rm -f /run/e2e/ran")
        bob = self.key.auth("bob", bed.USERS["bob"][1], f"local-{next(_tokens)}")
        stick = self.stick(Fat({"auth.json": bob, "command.json": self.key.command("/bin/touch", "/run/e2e/ran")}))
        self.daemon.start()
        self.vm.run(f"kill -STOP {self.daemon.pid}")
        disk = self.vm.plug(stick.path, "STICK0")
        pid = self.stopped_at_the_mount()
        self.assertEqual(self.held_by(pid), [])
        self.assertEqual(self.alice_reaches([f"/proc/{pid}/fd", f"/tmp/pam{pid}"]), [])
        mark = self.daemon.mark()
        self.vm.run(f"kill -CONT {self.daemon.pid}")
        lines = self.daemon.wait_for(self.daemon.session_end, mark, timeout=60)
        self.daemon.settled(lines)
        self.assertEqual(lines[-2:], ["command finished with <nil>", f"Unmount {self.daemon.mount_dir}"])
        self.assertTrue(self.vm.exists("/run/e2e/ran"), "the command did not run")
        self.wait_stopped(pid, "su to be still stopped")
        self.alice_signals(pid, "KILL")
        self.vm.wait_until(f"test -s {SU}/rc", "su to be reaped", watch=SU)
        self.assertEqual(self.vm.run(f"grep -c ' /tmp/\\|^{disk}' /proc/mounts", check=False).lines, ["0"])

    def test_su_stopped_while_its_token_is_recorded_holds_no_lock(self):
        # alice's own login, with her password and her stick, long to list: she stops su
        # while the pass goes on, and the token is recorded under the store's lock, which
        # only the pass service ever takes.
        token = f"local-{next(_tokens)}"
        mine = ManyFiles(20000, {"auth.json": self.key.auth("alice", PASSWORD, token)})
        self.vm.plug(Multi.build(self.bed.image_path(), [Part(mine, 32)]).path, "STICK0")
        pid = self.alice_su("alice", PASSWORD)
        self.vm.wait_until(f"grep -q 'pam-tovra\\[{pid}\\]: About to mount ' {bed.Syslog.FILE}",
                           "the pass to mount the stick", watch="/var/log")
        self.alice_signals(pid, "STOP")
        self.wait_stopped(pid, "su to stop")
        self.vm.wait_until(f"grep -qxF {token} {TOKENS}", "the pass to record the token",
                           watch="/etc/korvel")
        self.assertEqual(self.vm.run(f"grep -c ' {pid} ' /proc/locks", check=False).lines, ["0"])
        self.vm.unplug("STICK0")
        other = self.good_stick("STICK1")
        rc, took = self.timed_login("alice", PASSWORD)
        print(f"\nlocal_user: a login beside the stopped su took {took:.2f}s", flush=True)
        self.assertEqual((rc, self.used(other)), (0, "1"))
        self.assertLess(took, 1.0)
        self.alice_signals(pid, "CONT")
        self.vm.wait_until(f"test -s {SU}/rc", "su to end", watch=SU)
        self.assertEqual(self.vm.get(f"{SU}/rc").decode().strip(), "0", "her own login, once let go on")

    def test_fifty_su_at_once_all_stopped_hold_nothing(self):
        # alice starts fifty su at once against a stick and stops every process of hers
        # (kill -STOP -1) while their passes run: no stick mount, no lock and no login of
        # someone else waits for them, and past her four connections the service turns them away.
        disk = self.vm.plug(self.big.path, "BIG")
        # Only lines after this one are theirs: earlier scenarios' passes mounted sticks too.
        self.pam.syslog.flush()
        seen = int(self.vm.run(f"wc -l <{bed.Syslog.FILE}").text.strip())
        self.vm.run(f"""for i in $(seq 50); do
            (printf 'a guess\\n' | {as_alice('exec /usr/bin/su bob -c true')} >/dev/null 2>&1) >/dev/null 2>&1 &
            done""")
        self.vm.wait_until(f"tail -n +{seen + 1} {bed.Syslog.FILE} | grep -q 'pam-tovra\\[[0-9]*\\]: About to mount '",
                           "a pass to mount the stick", watch="/var/log")
        self.vm.run(as_alice("kill -STOP -1 2>/dev/null; true"))
        try:
            stopped = self.vm.run("grep -l '^State:.T' /proc/[0-9]*/status 2>/dev/null | wc -l").text.strip()
            print(f"\nlocal_user: {stopped} of alice's processes stopped", flush=True)
            # Polled: a thread's end is the kernel's own business, told to no other process.
            self.vm.wait_until(f"[ $(ls /proc/{self.service_pid()}/task | wc -l) -eq 1 ]",
                               "the pass service to be done with the stopped passes", timeout=90)
            self.assertEqual(self.vm.run("grep -c 'FLOCK' /proc/locks", check=False).text.strip(), "0")
            self.assertEqual(self.superblock_owner(f"{disk}1"), "1000", "a pass's superblock lives on")
            self.vm.unplug("BIG")
            token = self.good_stick()
            rc, took = self.timed_login("alice", PASSWORD)
            print(f"local_user: a login beside fifty stopped su took {took:.2f}s", flush=True)
            self.pam.syslog.flush()
            capped = self.vm.run(f"grep -c 'Pass refused : caller uid {ALICE_UID} has 4 connections open' "
                                 f"{bed.Syslog.FILE}", check=False).text.strip()
            print(f"local_user: {capped} of alice's su refused past her four connections", flush=True)
            self.assertEqual((rc, self.used(token)), (0, "1"))
            # Her su are root to the service, yet count as hers: they never fill its places.
            self.assertGreater(int(capped), 0)
        finally:
            self.vm.run(as_alice("kill -KILL -1 2>/dev/null; true"))

    def test_alice_can_neither_signal_nor_read_the_pass_service(self):
        svc = self.service_pid()
        tries = self.vm.run(as_alice(f"for s in STOP KILL TERM; do kill -$s {svc} 2>/dev/null || echo refused $s; done; "
                                     f"ls /proc/{svc}/fd >/dev/null 2>&1 || echo no fd; "
                                     f"cat /proc/{svc}/environ >/dev/null 2>&1 || echo no environ")).lines
        self.assertEqual(tries, ["refused STOP", "refused KILL", "refused TERM", "no fd", "no environ"])
        self.assertEqual(self.vm.run(f"grep '^State:' /proc/{svc}/status").text.split()[1], "S")

    def test_alice_cannot_trace_the_pass_service(self):
        # A child of her own she may trace: the refusal is the service's, not the tool's.
        self.assertEqual(self.vm.run(as_alice(f"{TRACE_ATTACH} child")).lines, ["attached"])
        traced = self.vm.run(as_alice(f"{TRACE_ATTACH} {self.service_pid()}"), check=False)
        self.assertEqual((traced.rc, traced.lines), (1, ["refused: EPERM"]))

    def test_argon2id_at_the_highest_cost_four_at_once_stay_within_the_bound(self):
        # 256 MiB each, on a 1 GiB machine: the bound (a quarter of memory, at least one such
        # derivation) lets one run at a time; four at once would start the OOM killer.
        payload = f'{{"username": "bob", "argon2id": "{ARGON2ID_256M}", "token": "local-{next(_tokens)}"}}'
        self.vm.plug(self.stick(Fat({"auth.json": self.key.envelope(payload)})).path, "STICK0")
        self.vm.run(f"""for i in 1 2 3 4; do mkdir -p {SU}/$i; chmod 777 {SU}/$i
            (printf 'a guess\\n' | {as_alice('exec /usr/bin/su bob -c true')} >/dev/null 2>&1
             echo $? >{SU}/$i/rc) >/dev/null 2>&1 &
            done""")
        for i in range(1, 5):
            self.vm.wait_until(f"test -s {SU}/{i}/rc", f"su {i} to end", timeout=120,
                               watch=f"{SU}/{i}")
        self.pam.syslog.flush()
        mismatches = self.vm.run(f"grep -c 'pam-tovra\\[[0-9]*\\]: Error : password mismatch' {bed.Syslog.FILE}",
                                 check=False).text.strip()
        self.assertEqual(mismatches, "4")
        hwm = int(self.vm.run(f"grep VmHWM /proc/{self.service_pid()}/status").text.split()[1])
        print(f"\nlocal_user: the pass service's peak memory {hwm // 1024} MiB", flush=True)
        self.assertLess(hwm, 400 * 1024)
        self.assertEqual(self.vm.run("dmesg | grep -c 'Out of memory'", check=False).text.strip(), "0")

    # -- a host that runs as the user --------------------------------------------------

    def test_a_host_running_as_alice_checks_alice_only(self):
        token = self.good_stick("STICK0")
        rc, pid, texts, _ = self.alice_host("alice", PASSWORD)
        self.assertEqual(rc, 0, texts)
        self.assertEqual(texts[-1], ("info", "Auth success"))
        self.assertEqual(self.used(token), "1")

        bobs = f"local-{next(_tokens)}"
        self.vm.unplug("STICK0")
        self.vm.plug(self.stick(Fat({"auth.json": self.key.auth("bob", bed.USERS["bob"][1], bobs)})).path, "STICK1")
        rc, pid, texts, _ = self.alice_host("bob", bed.USERS["bob"][1])
        refusal = "Pass refused : caller uid 1000 is user alice, not bob"
        self.assertEqual((rc, texts), (1, [("err", refusal), ("err", "Auth ERROR")]))
        self.assertEqual(self.used(bobs), "0")
        self.assertIn(("err", refusal), [(level, text) for _, level, text in
                                         self.pam.syslog.records("pam-tovra", self.service_pid())])

        rc, pid, texts, took = self.alice_host("alice", "a guess")
        print(f"\nlocal_user: alice's own failed check took {took:.2f}s", flush=True)
        self.assertEqual(rc, 1)
        self.assertGreaterEqual(took, 2.0, "a failure of a host that is not root must be held back")

    def test_store_made_by_alice_s_su_is_root_s(self):
        # su runs as root with alice's group: the first login makes the token file and its lock.
        self.vm.run(f"rm -f {TOKENS} {TOKENS}.lock")
        token = f"local-{next(_tokens)}"
        bob_password = bed.USERS["bob"][1]
        self.vm.plug(self.stick(Fat({"auth.json": self.key.auth("bob", bob_password, token)})).path, "STORE")
        self.alice_su("bob", bob_password)
        self.vm.wait_until(f"test -s {SU}/rc", "su to end", watch=SU)
        self.assertEqual(int(self.vm.get(f"{SU}/rc")), 0, self.vm.get(f"{SU}/err"))
        self.assertEqual(self.used(token), "1")
        self.assertEqual(self.vm.run(f"stat -c '%n %U:%G %a' {TOKENS} {TOKENS}.lock").lines,
                         [f"{TOKENS} root:root 644", f"{TOKENS}.lock root:root 600"])

    def test_su_without_a_terminal_is_refused_under_deny_remote(self):
        """ssh -T, then su with its password through a pipe: no terminal, no utmp record, so
        nothing shows a local session, and deny_remote refuses it. Without deny_remote the same
        su opens its login."""
        token = self.good_stick()
        stack = bed.SU_STACK.replace("pam_tovra.so\n", "pam_tovra.so deny_remote\n")
        self.vm.put("/etc/pam.d/su", stack)
        try:
            since = len(self.pam.syslog.lines())
            pid = self.alice_su("alice", PASSWORD, setsid=True)
            self.vm.wait_until(f"test -s {SU}/rc", "su to end", watch=SU)
            self.assertNotEqual(int(self.vm.get(f"{SU}/rc")), 0)
            self.assertEqual(self.vm.run(f"cat /proc/{pid}/stat", check=False).rc, 1)
            self.pam.syslog.flush()
            records = [(level, text) for _, level, text in self.pam.syslog.records(bed.Pam.TAG, pid, since)]
            self.assertEqual(records, [
                ("warn", 'Remote login refused (PAM_RHOST "", PAM_TTY "") : no evidence of a local '
                 "session: no logind session, and PAM_TTY is neither a virtual console nor a local display"),
                ("err", "Auth ERROR")])
            self.assertIn(self.used(token), ("", "0"))  # "": no store made yet
        finally:
            self.vm.put("/etc/pam.d/su", bed.SU_STACK)
        self.vm.run(f"rm -rf {SU}; mkdir -p {SU}; chmod 777 {SU}")
        self.alice_su("alice", PASSWORD, setsid=True)
        self.vm.wait_until(f"test -s {SU}/rc", "su to end", watch=SU)
        self.assertEqual(int(self.vm.get(f"{SU}/rc")), 0, self.vm.get(f"{SU}/err"))
        self.assertEqual(self.used(token), "1")

    # -- both programs and a superblock that is not root's ------------------------------

    def test_stick_held_by_someone_elses_mount_is_refused_by_both(self):
        # rw: korvel's check refuses it and the module's read-only mount cannot share it; ro:
        # the other way round, and korvel tries the busy stick again until it is let go.
        cases = [("rw,uid=1000", "check", "busy"), ("ro,uid=1000", "busy", "check")]
        for options, korvel_sees, module_sees in cases:
            with self.subTest(options=options):
                try:
                    self.refused_by_both(options, korvel_sees, module_sees)
                finally:
                    self.vm.run(f"[ -s {SU}/sleep ] && kill -KILL $(cat {SU}/sleep); true")
                    if self.daemon.alive():
                        self.daemon.stop("KILL")

    def refused_by_both(self, options, korvel_sees, module_sees):
        self.vm.unplug_all()
        self.vm.run(f"rm -f {SU}/sleep /run/e2e/ran")
        token = f"local-{next(_tokens)}"
        stick = self.stick(Fat({"command.json": self.key.command("/bin/touch", "/run/e2e/ran"),
                                "auth.json": self.key.auth("alice", PASSWORD, token)}))
        self.daemon.start()
        self.vm.run(f"kill -STOP {self.daemon.pid}")  # the event waits until alice holds it
        disk = self.vm.plug(stick.path, "STICK0")
        node = f"{disk}1"
        # As a desktop automounter would mount it for alice, with her descriptor kept open.
        self.vm.run(f"mkdir -p /mnt/alice; mount -t vfat -o {options} {node} /mnt/alice")
        self.vm.run(f"({as_alice(f'cd /mnt/alice && echo $$ >{SU}/sleep && exec sleep 1000')}) >/dev/null 2>&1 &\n"
                    f"{bed.AWAIT} -t 30 {SU} -- test -s {SU}/sleep\n"
                    "umount -l /mnt/alice")
        mark = self.daemon.mark()
        self.vm.run(f"kill -CONT {self.daemon.pid}")
        mp = self.daemon.mount_dir
        if korvel_sees == "check":
            lines = self.daemon.wait_for(self.daemon.session_end, mark)
            self.assertEqual(lines, [*self.daemon.head(node), "Error during mount : "
                                     f"mount {mp}: not root's alone (uid 1000, mode 0755)"])
        else:
            busy = f"Mount of {node} busy (try 1), again in 1 s"
            self.assertEqual(self.daemon.wait_for(busy, mark), [*self.daemon.head(node), busy])

        login = self.pam.login("alice", PASSWORD)
        why = (f"mount /tmp/pam{login.pid}: not root's alone (uid 1000, mode 0755)"
               if module_sees == "check" else "error during mount : 16")
        self.assertIn(("err", f"Error during mount : {why}"), login.texts())
        self.assertEqual(login.rc, 1)
        self.assertEqual(self.used(token), "0")

        self.vm.run(f"kill -KILL $(cat {SU}/sleep)")
        if korvel_sees == "busy":
            # Let go, the stick is mounted at the next try and its command runs, late.
            lines = self.daemon.wait_for(self.daemon.session_end, mark)
            self.assertRegex(lines[-1], "^Unmount ")
            tries = [line for line in lines if " busy (try " in line]
            self.assertEqual(tries, [f"Mount of {node} busy (try {n}), again in 1 s"
                                     for n in range(1, len(tries) + 1)])
            self.daemon.settled(lines)
        self.assertEqual(self.daemon.stop(), 0)
        ran = ["/run/e2e/ran"] if korvel_sees == "busy" else []
        self.assertEqual(self.vm.run(f"ls -d {mp} /run/e2e/ran; grep -c ' /tmp/' /proc/mounts",
                                     check=False).lines, [*ran, "0"])
        self.vm.unplug("STICK0")
        logs = [n for n in stick.fat().names() if LOG_NAME.fullmatch(n)]
        self.assertEqual(len(logs), len(ran), "a log copy only where the stick was root's alone")

    # -- the daemon ---------------------------------------------------------------------

    def test_daemon_mount_is_root_s_alone_and_sigterm_ends_the_command(self):
        waits = self.key.command("/bin/sh", "-c", f"echo $$ >{HELD}; sleep 100 & echo $! >{CHILD}; wait")
        stick = self.stick(Fat({"command.json": waits}))
        self.daemon.start()
        mark = self.daemon.mark()
        disk = self.vm.plug(stick.path, "STICK0")
        self.vm.wait_until(f"test -s {CHILD}", "the command to start", watch="/run/e2e")
        mp = self.daemon.mount_dir
        self.assertEqual(self.alice_reaches([mp, f"{mp}/", f"{mp}/command.json"]), [])
        mounts = self.vm.run(f"grep ' {mp} ' /proc/mounts").text
        print(f"\nlocal_user: korvel's mount: {mounts.strip()}", flush=True)
        self.assertRegex(mounts, rf"^{disk}1 {mp} vfat rw,nosuid,nodev,.*fmask=0077,dmask=0077,")

        pids = f"$(cat {HELD}) $(cat {CHILD})"
        self.assertEqual(self.daemon.stop("TERM"), 0)
        lines = self.daemon.lines()[mark:]
        self.assertEqual(lines[-2:], ["command finished with signal: terminated", f"Unmount {mp}"])
        self.assertEqual(self.vm.run(f"ls -d {mp}; grep -c ' /tmp/' /proc/mounts; "
                                     f"for p in {pids}; do grep -s '^State' /proc/$p/status | "
                                     "grep -v zombie; done", check=False).lines, ["0"])

    def leaves_a_process_on_the_stick(self, then=""):
        """A command that starts a process of a session of its own, its working directory on
        the stick, then runs `then`; and alice's authorization beside it."""
        token = f"local-{next(_tokens)}"
        mp = self.daemon.mount_dir
        leave = self.key.command("/bin/sh", "-c", f"cd {mp} && setsid sleep 1000 </dev/null >/dev/null 2>&1 & "
                                 f"echo $! >{CHILD}; {then or 'true'}")
        return self.stick(Fat({"command.json": leave, "auth.json": self.key.auth("alice", PASSWORD, token)})), token

    def left_alive(self):
        return self.vm.run(f"grep -s '^State' /proc/$(cat {CHILD})/status | grep -v zombie",
                           check=False).lines

    def test_a_command_s_leftovers_end_with_it_in_a_delegated_cgroup(self):
        """In the test bed no service manager delegates a cgroup: korvel says so, a process the
        command leaves holds the stick, which is then detached, and the next login cannot mount
        it. Given a cgroup2 subtree of its own, korvel ends what a command leaves, at its end and
        at a stop: the stick unmounts plainly and the next login reads it."""
        note = "No delegated cgroup, what a command leaves behind is not ended : in the root cgroup"
        self.vm.run("mountpoint -q /sys/fs/cgroup || mount -t cgroup2 cgroup2 /sys/fs/cgroup")
        try:
            self.daemon.start()
            self.assertEqual(self.vm.get("/run/e2e/korvel.err").decode(), note + "\n")
            stick, token = self.leaves_a_process_on_the_stick()
            mark = self.daemon.mark()
            self.vm.plug(stick.path, "STICK0")
            mp = self.daemon.mount_dir
            lines = self.daemon.wait_for(self.daemon.session_end, mark)
            self.assertEqual(lines[-3:], ["command finished with <nil>", f"Unmount {mp}",
                                          f"Unmount {mp} busy : detaching"])
            self.daemon.settled(lines)
            self.assertNotEqual(self.left_alive(), [])
            self.assertIn(("err", "Error during mount : error during mount : 16"),
                          self.pam.login("alice", PASSWORD).texts())
            self.vm.run(f"kill -KILL $(cat {CHILD})")
            self.daemon.stop("KILL")
            self.vm.unplug("STICK0")

            self.vm.run("mkdir -p /sys/fs/cgroup/korvel")
            self.daemon.start(env=f"{IN_CGROUP} /sys/fs/cgroup/korvel")
            self.assertEqual(self.vm.get("/run/e2e/korvel.err").decode(), "")
            stick, token = self.leaves_a_process_on_the_stick()
            mark = self.daemon.mark()
            self.vm.plug(stick.path, "STICK0")
            mp = self.daemon.mount_dir
            lines = self.daemon.wait_for(self.daemon.session_end, mark)
            self.assertEqual(lines[-2:], ["command finished with <nil>", f"Unmount {mp}"])
            self.daemon.settled(lines)
            self.assertEqual(self.left_alive(), [])
            self.assertEqual(self.vm.run("ls /sys/fs/cgroup/korvel | grep command-", check=False).lines, [])
            login = self.pam.login("alice", PASSWORD)
            self.assertEqual(login.rc, 0, login.texts())
            self.assertIn(("info", "Auth success"), login.texts())
            self.assertEqual(self.used(token), "1")
            self.vm.unplug("STICK0")

            # Stopped while the command runs: its process group and its leftover both end.
            stick, _ = self.leaves_a_process_on_the_stick(then=f"echo $$ >{HELD}; sleep 1000")
            self.vm.run(f"rm -f {CHILD} {HELD}")
            self.vm.plug(stick.path, "STICK0")
            self.vm.wait_until(f"test -s {HELD} && test -s {CHILD}", "the command to start",
                               watch="/run/e2e")
            self.assertEqual(self.daemon.stop("TERM"), 0)
            self.assertEqual(self.left_alive(), [])
            self.assertEqual(self.vm.run(f"ls -d {mp}; grep -c ' /tmp/' /proc/mounts", check=False).lines, ["0"])
        finally:
            self.vm.run(f"[ -s {CHILD} ] && kill -KILL $(cat {CHILD}); "
                        "rmdir /sys/fs/cgroup/korvel/command-* /sys/fs/cgroup/korvel; "
                        "umount /sys/fs/cgroup; true", check=False)

    def test_power_cut_keeps_the_log_a_token_and_a_jti(self):
        """The state on a journalled disk; QEMU killed the instant "command finished" appears.
        After fsck and a new boot the disk holds the login's token, the command's jti and its
        log whole, and the stick its copy."""
        disk = self.bed.run_dir / "state.img"
        subprocess.run(["mkfs.ext4", "-q", "-F", str(disk), "32M"], check=True, capture_output=True)
        node = self.vm.plug(disk, "STATE")
        self.vm.run(f"mkdir -p /state && mount -t ext4 {node} /state && mkdir -m 700 /state/log /state/lib\n"
                    "printf 'LOG_DIR = /state/log\\nJTI_STORE = /state/lib/jti\\n' >/etc/korvel/korvel.conf\n"
                    "mkdir -p /etc/security && printf 'TOKEN_STORE = /state/tokens\\n' >/etc/security/pam_tovra.conf")
        token = self.good_stick()
        self.assertEqual(self.timed_login("alice", PASSWORD)[0], 0)
        self.vm.unplug("STICK1")
        jti = "e2e-power-cut"
        payload = json.dumps({"command": "/usr/bin/seq", "args": ["1", "3000"], "jti": jti})
        stick = self.stick(Fat({"command.json": self.key.envelope(payload)}))
        self.daemon.start()
        mark = self.daemon.mark()
        self.vm.plug(stick.path, "STICK0")
        self.daemon.wait_for("command finished with <nil>", mark)
        self.bed.cut_power()

        fsck = subprocess.run(["e2fsck", "-fy", str(disk)], capture_output=True, text=True)
        self.assertIn(fsck.returncode, (0, 1), fsck.stdout + fsck.stderr)  # 1: errors mended
        output = "".join(f"{i}\n" for i in range(1, 3001)).encode()
        self.assertEqual([v for n, v in stick.files().items() if LOG_NAME.fullmatch(n)], [output])
        self.bed.boot_again()
        node = self.vm.plug(disk, "STATE")
        found = self.vm.run(f"mkdir -p /state && mount -t ext4 {node} /state; cat /state/log/*; "
                            f"grep -cxF {jti} /state/lib/jti; grep -cxF {token} /state/tokens; umount /state").out
        self.vm.unplug("STATE")
        self.assertEqual(found, output + b"1\n1\n")
        self.assertNotIn(b"\0", found)

    def test_idle_daemon_stops_on_sigint(self):
        self.daemon.start()
        self.assertEqual(self.daemon.stop("INT"), 0)


if __name__ == "__main__":
    bed.main(LocalUser)
