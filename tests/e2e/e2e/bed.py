# SPDX-License-Identifier: Apache-2.0
"""The scenario API: one VM per group of scenarios, the daemon's log and PAM logins.

A group is a unittest.TestCase subclass run by main(); every test method is a scenario
on the group's running VM:

    class Daemon(bed.Group):
        korvel = True

        def test_signed_command_runs(self):
            stick = self.stick(Fat({"command.json": self.key.command("/bin/true")}))
            lines = self.daemon.cycle(stick)
            self.assertEqual(lines, [*self.daemon.head("/dev/sda1"), ...])
"""

import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys
import time
import traceback
import unittest
from dataclasses import dataclass, field
from pathlib import Path

from . import initramfs, vm as vmmod
from .envelope import KorvelctlKey, SigningKey
from .sticks import Stick

AWAIT = vmmod.AWAIT
KORVEL = "/usr/sbin/korvel"
PAM_DIR = "/usr/lib/x86_64-linux-gnu/security"
PASS_SERVICE = "/usr/libexec/tovra-pass"
PASS_SOCKET = "/run/tovra/pass.socket"


def pass_parts(pam):
    """The pass service and the pass library built beside the module pam (build tree)."""
    pam = Path(pam)
    return pam.parent.parent / "tovra-pass" / "tovra-pass", pam.with_name("tovra-pass.so")


class PassService:
    """The pass service as the guest's init would run it (busybox init has no socket
    activation): root, its own session, on the socket the module reaches."""

    def __init__(self, vm):
        self.vm = vm

    def start(self):
        self.vm.run(f"mkdir -p /run/tovra; setsid {PASS_SERVICE} --listen {PASS_SOCKET} "
                    f"</dev/null >/run/e2e/pass.out 2>&1 & echo $! >/run/e2e/pass.pid")
        self.vm.wait_until(f"test -S {PASS_SOCKET}", "the pass service to listen",
                           watch="/run/tovra")
        self.pid = int(self.vm.get("/run/e2e/pass.pid"))
        return self
USERS = {"alice": (1000, "correct horse"), "bob": (1001, "battery staple")}
# auth: pam_unix asks for the password and leaves it in PAM_AUTHTOK, whatever it thinks
# of it; the module under test then decides alone.
PAM_SERVICE = "tovra"
PAM_STACK = "auth optional pam_unix.so nodelay\nauth required pam_tovra.so\n"
# The setuid su of util-linux, as a pam-auth-update profile sets it up: pam_unix must accept the
# password and the module then decides too; nodelay spares every failed attempt two seconds.
SU_STACK = ("auth required pam_unix.so nodelay\nauth required pam_tovra.so\n"
            "account required pam_permit.so\nsession required pam_permit.so\n")


def _shadow_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                          capture_output=True, check=True).stdout.strip()


class Daemon:
    """korvel in the guest; its standard output is the log the scenarios read."""

    DIR = "/run/e2e"
    LOG = f"{DIR}/korvel.out"
    PID = f"{DIR}/korvel.pid"
    RC = f"{DIR}/korvel.rc"

    def __init__(self, vm):
        self.vm = vm
        self.pid = None

    def start(self, timeout=30, env=""):
        """env: assignments put before the command, as in "A=1 B=2"."""
        # A subshell waits for korvel, so that its exit status can be read once it has gone.
        self.vm.run(f"rm -f {self.RC} {self.PID}; ({env} {KORVEL} >{self.LOG} "
                    f"2>/run/e2e/korvel.err </dev/null & echo $! >{self.PID}; wait $!; "
                    f"echo $? >{self.RC}) >/dev/null 2>&1 &")
        self.vm.wait_until(f"test -s {self.PID}", "korvel to start", timeout, self.DIR)
        self.pid = int(self.vm.get(self.PID))
        self.mount_dir = f"/tmp/usb{self.pid}"
        self.wait_for(lambda line: line.startswith("Ctx is "), since=0, timeout=timeout)
        return self

    def lines(self):
        text = self.vm.get(self.LOG).decode(errors="replace")
        return text.splitlines()[:text.count("\n")]  # whole lines only

    def mark(self):
        return len(self.lines())

    def output(self, offset, wait=None):
        """(the log from byte `offset` on, whether korvel had exited before it was read); with
        `wait` (seconds), once the log holds more than that, korvel has exited or time is up."""
        grown = f"[ $(stat -c %s {self.LOG}) -gt {offset} ] || [ -s {self.RC} ]"
        awaited = "" if wait is None else f"{grown} || {AWAIT} -t {wait:.3f} {self.DIR} -- sh -c '{grown}'\n"
        res = self.vm.run(f"{awaited}[ -s {self.RC} ] && echo exited >&2\n"
                          f"tail -c +{offset + 1} {self.LOG}", timeout=(wait or 0) + 10)
        return res.out, res.err == b"exited\n"

    def wait_for(self, match, since, count=1, timeout=30):
        """Waits until `count` lines after `since` match (a text or a predicate); returns
        the lines after `since`."""
        pred = match if callable(match) else (lambda line: line == match)
        deadline = time.monotonic() + timeout
        data, exited = self.output(0)
        while True:
            lines = data.decode(errors="replace").splitlines()[:data.count(b"\n")][since:]
            if sum(1 for line in lines if pred(line)) >= count:
                return lines
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {count} daemon line(s) matching {match!r} within "
                                     f"{timeout}s; its lines since the mark:\n"
                                     + "\n".join(lines))
            if exited:
                raise AssertionError("korvel exited; its lines since the mark:\n"
                                     + "\n".join(lines) + "\nstderr: "
                                     + self.vm.get("/run/e2e/korvel.err").decode())
            more, exited = self.output(len(data), left)
            data += more

    def alive(self):
        return self.vm.exists(f"/proc/{self.pid}")

    def stop(self, signal="TERM", timeout=30):
        """Signals korvel and waits for its end; its exit status."""
        self.vm.run(f"kill -{signal} {self.pid}")
        self.vm.wait_until(f"test -s {self.RC}", "korvel to exit", timeout, self.DIR)
        return int(self.vm.get(self.RC))

    def head(self, node):
        """The first lines of every session, up to the mount."""
        return [f"add:{node}", f"PId {self.pid} : {self.pid}", f"MPath {self.mount_dir}",
                f"About to mount {node} into {self.mount_dir}"]

    def session_end(self, line):
        return (line == f"Unmount {self.mount_dir}"
                or line.startswith("Error during mount : ")
                or line.startswith("Error during mkdir "))

    def settled(self, lines, timeout=30):
        """Waits until the session whose end line is the last one of `lines` has done its
        last steps. "Unmount" is logged before the unmount, which is what writes the log
        copy onto the stick: a stick pulled at that line loses the copy. The directory goes
        only after the unmount; a session that found it there made nothing to wait for."""
        ends = [line for line in lines if self.session_end(line)]
        if ends and not ends[-1].startswith("Error during mkdir "):
            self.vm.wait_until(f"[ ! -e {self.mount_dir} ]",
                               f"the session to remove {self.mount_dir}", timeout, "/tmp")

    def cycle(self, stick, serial="STICK0", sessions=None, timeout=30):
        """Plugs the stick, waits for the end of a session per partition, pulls it, waits
        for a remove per partition; returns the daemon's lines from plug to last remove.
        The events come one at a time, so the removes come after the sessions."""
        n = len(stick.partitions) if sessions is None else sessions
        mark = self.mark()
        self.vm.plug(stick.path, serial)
        self.settled(self.wait_for(self.session_end, mark, n, timeout), timeout)
        self.vm.unplug(serial)
        return self.wait_for(lambda line: line.startswith("remove:"), mark, n, timeout)

    def leftovers(self):
        """Mounts of sticks and the mount directory, which no session may leave behind."""
        res = self.vm.run(f"grep ' {self.mount_dir} \\|^/dev/sd' /proc/mounts; "
                          f"ls -d {self.mount_dir} 2>/dev/null", check=False)
        return res.lines


@dataclass
class Record:
    level: str   # busybox syslogd's name of the severity: info, warn, err, crit
    text: str


@dataclass
class Login:
    rc: int
    pid: int
    out: list              # pamtester's standard output, line by line
    records: list = field(default_factory=list)  # this process's records, tag pam-tovra
    err: str = ""

    def texts(self):
        return [(r.level, r.text) for r in self.records]


# busybox syslogd -O: "Mmm dd hh:mm:ss HOST facility.level TAG[PID]: TEXT"; the time is
# the client's own when its record carries an RFC 3164 one.
SYSLOG_LINE = re.compile(r"^[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d (\S+) (\w+)\.(\w+) (.*)$")


class Syslog:
    FILE = "/var/log/messages"

    def __init__(self, vm):
        self.vm = vm
        self.marks = itertools.count()

    def lines(self):
        text = self.vm.get(self.FILE).decode(errors="replace")
        return text.splitlines()[:text.count("\n")]

    def flush(self, timeout=30):
        """All records sent so far are in the file: a marker sent after them is there."""
        mark = f"e2e-barrier-{next(self.marks)}"
        self.vm.run(f"logger -t e2e {mark}")
        self.vm.wait_until(f"grep -q 'e2e: {mark}$' {self.FILE}", f"syslog marker {mark}",
                           timeout, "/var/log")

    def records(self, tag, pid, since=0):
        """(facility, level, text) of the records of one process, with a bad line kept as
        it is so that a comparison shows it."""
        out = []
        prefix = f"{tag}[{pid}]: "
        for line in self.lines()[since:]:
            m = SYSLOG_LINE.match(line)
            if m and m.group(4).startswith(prefix):
                out.append((m.group(2), m.group(3), m.group(4)[len(prefix):]))
            elif prefix in line:
                out.append(("?", "?", line))
        return out


class Pam:
    """Logins through pamtester with the module's own service."""

    TAG = "pam-tovra"

    def __init__(self, vm):
        self.vm = vm
        self.syslog = Syslog(vm)

    def login(self, user, password, service=PAM_SERVICE, timeout=60, items=None):
        """items: PAM items for pamtester to set, such as {"rhost": "192.0.2.7"}."""
        since = len(self.syslog.lines())
        res = self.vm.run(
            f"printf '%s\\n' {_q(password)} | sh -c 'echo $$ >/run/e2e/login.pid; exec "
            f"pamtester -v{_items(items)} {service} {user} authenticate'", timeout=timeout,
            check=False)
        pid = int(self.vm.get("/run/e2e/login.pid"))
        self.syslog.flush()
        return Login(res.rc, pid, res.lines, self._records(pid, since),
                     res.err.decode(errors="replace"))

    def start(self, user, password, service=PAM_SERVICE, name="pending"):
        """Starts a login in the background; returns it as a Pending once its pid is known."""
        since = len(self.syslog.lines())
        d = f"/run/e2e/{name}"
        login = f"echo $$ >{d}/pid; exec pamtester -v {service} {user} authenticate"
        self.vm.run(f"rm -rf {d}; mkdir -p {d}\n"
                    f"(printf '%s\\n' {_q(password)} | sh -c {_q(login)} >{d}/out 2>{d}/err;"
                    f" echo $? >{d}/rc) </dev/null >/dev/null 2>&1 &\n"
                    f"{AWAIT} -t 30 {d} -- test -s {d}/pid")
        return Pending(self, d, int(self.vm.get(f"{d}/pid")), since)

    def _finish(self, pending, timeout):
        self.vm.wait_until(f"[ -s {pending.dir}/rc ]", f"the end of login {pending.pid}", timeout,
                           pending.dir)
        rc = int(self.vm.get(f"{pending.dir}/rc"))
        out = self.vm.get(f"{pending.dir}/out").decode(errors="replace").splitlines()
        self.syslog.flush()
        return Login(rc, pending.pid, out, self._records(pending.pid, pending.since),
                     self.vm.get(f"{pending.dir}/err").decode(errors="replace"))

    def _records(self, pid, since):
        out = []
        for facility, level, text in self.syslog.records(self.TAG, pid, since):
            if facility != "auth":
                level = f"{facility}.{level}"  # shows up as a mismatch
            out.append(Record(level, text))
        return out

    def race(self, n, user, password, service=PAM_SERVICE, timeout=120):
        """n logins at once; returns their Logins."""
        since = len(self.syslog.lines())
        login = f"echo $$ >pid.$0; exec pamtester {service} {user} authenticate"
        # All n wait on one FIFO and are let go together, once every one is waiting.
        script = f"""
            rm -rf /run/e2e/race; mkdir -p /run/e2e/race; cd /run/e2e/race
            mkfifo go; exec 3<>go
            for i in $(seq {n}); do
                (: >ready.$i; read -r _ <&3; exec 3>&-
                 printf '%s\\n' {_q(password)} | sh -c {_q(login)} $i >out.$i 2>err.$i
                 echo $? >rc.$i) &
            done
            {AWAIT} -t {timeout} . -- sh -c '[ "$(ls ready.* | wc -l)" -eq {n} ]'
            yes '' | head -n {n} >&3
            wait
        """
        self.vm.run(script, timeout=timeout)
        self.syslog.flush()
        listing = self.vm.run(f"""cd /run/e2e/race; for i in $(seq {n}); do
            echo "== $(cat pid.$i) $(cat rc.$i)"; cat out.$i; done""").lines
        logins = []
        for line in listing:
            if line.startswith("== "):
                pid, rc = map(int, line.split()[1:])
                logins.append(Login(rc, pid, [], self._records(pid, since)))
            else:
                logins[-1].out.append(line)
        return logins


@dataclass
class Pending:
    """A login running in the background (Pam.start)."""
    pam: Pam
    dir: str
    pid: int
    since: int

    def wait_for_line(self, text, timeout=30):
        """Waits until the login has written this line on its standard output."""
        self.pam.vm.wait_until(f"grep -qxF {_q(text)} {self.dir}/out",
                               f"{text!r} from login {self.pid}", timeout, self.dir)

    def finish(self, timeout=60):
        """Waits for the login to end; returns its Login."""
        return self.pam._finish(self, timeout)


def _items(items):
    return "".join(f" -I {_q(f'{k}={v}')}" for k, v in (items or {}).items())


def _q(text):
    return "'" + text.replace("'", "'\\''") + "'"


class Group(unittest.TestCase):
    """One VM for all scenarios of a subclass. Set korvel = True to have the daemon
    running; `bed` is the Bed, `vm` the Vm, `key` the signing key."""

    korvel = False
    needs_pam = False
    bed = None

    @classmethod
    def overlay(cls, overlay, bed):
        """Adds the group's own files to the guest's overlay (an initramfs.Overlay)."""

    @property
    def vm(self):
        return self.bed.vm

    @property
    def key(self):
        return self.bed.key

    @property
    def daemon(self):
        return self.bed.daemon

    @property
    def pam(self):
        return self.bed.pam

    def setUp(self):
        self.vm.run(f"logger -t e2e '=== {self.id()} ==='")

    def tearDown(self):
        # A failed scenario must not leave its sticks to the next one.
        if not self.vm.broken:
            self.vm.unplug_all()

    def cannot_run(self, why):
        """Ends a scenario that this host cannot run: skipped here, failed in CI, which
        has all a scenario needs."""
        if os.environ.get("CI") == "true":
            self.fail(f"must run in CI: {why}")
        self.skipTest(why)

    def stick(self, *partitions):
        """A stick image with an MBR and the given partitions, in the group's work dir."""
        return Stick.mbr(self.bed.image_path(), *partitions)

    def whole_fat(self, entries=None):
        return Stick.whole_fat(self.bed.image_path(), entries)


class Bed:
    """Everything a group's VM is made of, under the build directory."""

    def __init__(self, name, work, korvel, pam, korvelctl=None):
        self.name = name
        self.korvelctl = korvelctl
        self.work = Path(work)
        self.korvel_bin, self.pam_bin = korvel, pam
        self.cache = self.work / "cache"
        self.logdir = self.work / "logs" / name
        self.run_dir = self.work / "run" / name
        for d in (self.logdir, self.run_dir):
            shutil.rmtree(d, ignore_errors=True)
            d.mkdir(parents=True)
        self.images = itertools.count()
        self.tool = None  # korvelctl for scenarios of their own; the key stays the group's
        self.vm = None
        self.daemon = None
        self.pam = None
        self.timings = {}

    def image_path(self):
        return self.run_dir / f"stick{next(self.images)}.img"

    def boot(self, korvel=False, overlay=None):
        t = time.monotonic()
        _, bzimage = initramfs.newest_kernel()
        kernel = initramfs.vmlinux(self.cache, bzimage)
        base, _ = initramfs.base_image(self.cache)
        self.key = (KorvelctlKey(self.run_dir / "key", self.korvelctl) if self.korvelctl
                    else SigningKey(self.run_dir / "key"))
        ov = initramfs.Overlay(self.run_dir / "overlay")
        ov.elf(initramfs.guest_program("await", self.run_dir), AWAIT)
        if self.korvel_bin:
            ov.elf(self.korvel_bin, KORVEL)
        if self.pam_bin:
            ov.elf(self.pam_bin, f"{PAM_DIR}/pam_tovra.so")
            service, library = pass_parts(self.pam_bin)
            ov.elf(str(service), PASS_SERVICE)
            ov.elf(str(library), f"{PAM_DIR}/tovra-pass.so")
        ov.file("/etc/korvel/public.pem", self.key.public_pem)
        ov.dir("/var/log/korvel")
        ov.file("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n" + "".join(
            f"{u}:x:{uid}:{uid}::/home/{u}:/bin/sh\n" for u, (uid, _) in USERS.items()))
        ov.file("/etc/shadow", "root:*:19000:0:99999:7:::\n" + "".join(
            f"{u}:{_shadow_hash(pw)}:19000:0:99999:7:::\n" for u, (_, pw) in USERS.items()),
            0o600)
        ov.file("/etc/group", "".join(f"{n}:x:{g}:\n" for n, g in initramfs.GROUPS)
                + "".join(f"{u}:x:{uid}:\n" for u, (uid, _) in USERS.items()))
        ov.file(f"/etc/pam.d/{PAM_SERVICE}", PAM_STACK)
        ov.file("/etc/pam.d/su", SU_STACK)
        if overlay:
            overlay(ov, self)
        initrd = ov.build(base, self.run_dir / "initrd.cpio.gz")
        self.timings["image"] = time.monotonic() - t
        self.kernel, self.initrd = kernel, initrd
        self.vm = vmmod.Vm(kernel, initrd, self.logdir).start()
        self.timings["boot"] = self.vm.timings["boot"]
        self.pam = Pam(self.vm)
        self.pass_service = PassService(self.vm).start() if self.pam_bin else None
        if korvel:
            self.daemon = Daemon(self.vm).start()

    def cut_power(self):
        """Kills QEMU at once: what the guest had not written out never reaches its disks,
        as in a power cut. The images are then the host's to look at, until boot_again."""
        self.vm.kill()
        console = self.logdir / "console.log"
        if console.exists():
            console.rename(self.logdir / "console.before-power-cut.log")

    def boot_again(self):
        """A new guest from the same image; the daemon (not started), the pass service (started,
        as its init would) and the logins are its."""
        self.vm = vmmod.Vm(self.kernel, self.initrd, self.logdir).start()
        self.pam = Pam(self.vm)
        self.pass_service = PassService(self.vm).start() if self.pam_bin else None
        if self.daemon:
            self.daemon = Daemon(self.vm)

    def guest_logs(self):
        """What the guest keeps beside its console and syslog, by the file name it is kept under:
        the daemon's output when the group runs it."""
        if not self.daemon:
            return None
        return {"korvel.out": f"cat {Daemon.LOG}", "korvel.err": "cat /run/e2e/korvel.err"}

    def finish(self, ok):
        if self.vm:
            self.vm.collect_logs(self.guest_logs())
            self.vm.halt()
        if ok and not os.environ.get("E2E_KEEP_LOGS"):
            shutil.rmtree(self.logdir, ignore_errors=True)
            shutil.rmtree(self.run_dir, ignore_errors=True)
        else:
            print(f"\nguest logs kept in {self.logdir}", flush=True)


PROGRESS_EVERY = 30  # seconds between two progress lines of a group


def progress(line):
    """A line on standard output and on the terminal the tests run from, if there is one:
    ctest shows a passing test's output only under -V, and a group runs for minutes."""
    print(line, flush=True)
    if sys.stdout.isatty():
        return
    try:
        with open("/dev/tty", "w") as tty:
            tty.write(line + "\n")
    except OSError:
        pass  # no controlling terminal (CI, a pipe): standard output has it


class ProgressResult(unittest.TextTestResult):
    """unittest's verbose result, with a progress line at most every PROGRESS_EVERY seconds."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.started = self.said = time.monotonic()

    def stopTest(self, test):
        super().stopTest(test)
        now = time.monotonic()
        if now - self.said >= PROGRESS_EVERY:
            self.said = now
            progress(f"{self.group}: {self.testsRun}/{self.total} scenarios, {now - self.started:.0f} s")


def main(group):
    """Entry of a group's script: boots one VM, runs the group's scenarios, powers off."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True, help="the build directory of the e2e tests")
    ap.add_argument("--korvel", required=group.korvel, help="the korvel binary")
    ap.add_argument("--pam", required=group.needs_pam, help="the pam_tovra.so module")
    ap.add_argument("--korvelctl", help="korvelctl, for the scenarios that sign with it")
    ap.add_argument("--build", help="the project's build directory (packages, Debian root)")
    ap.add_argument("-k", dest="pattern", help="run the scenarios whose name has this text")
    args = ap.parse_args()
    name = group.__name__.lower()
    bed = (group.make_bed(name, args) if hasattr(group, "make_bed")
           else Bed(name, args.work, args.korvel, args.pam))
    bed.tool = args.korvelctl
    ok, skipped = False, 0
    started = time.monotonic()
    try:
        bed.boot(group.korvel, group.overlay)
        loader = unittest.TestLoader()
        if args.pattern:
            loader.testNamePatterns = [f"*{args.pattern}*"]
        suite = loader.loadTestsFromTestCase(group)
        ProgressResult.group, ProgressResult.total = f"e2e_{name}", suite.countTestCases()
        progress(f"e2e_{name}: image {bed.timings['image']:.1f}s, boot {bed.timings['boot']:.1f}s, "
                 f"{ProgressResult.total} scenarios to run")
        group.bed = bed
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2, resultclass=ProgressResult).run(suite)
        ok = result.wasSuccessful() and result.testsRun > 0
        skipped = len(result.skipped)
    except Exception:
        traceback.print_exc()
    finally:
        bed.finish(ok)
    print(f"{name}: {'passed' if ok else 'FAILED'} in {time.monotonic() - started:.1f}s", flush=True)
    # As a test binary does: a group that passed with a scenario skipped shows as skipped in
    # ctest (SKIP_RETURN_CODE), not as passed.
    if ok and skipped:
        print(f"{name}: {skipped} scenario(s) skipped: exit status 77, which ctest reports as skipped", flush=True)
        sys.exit(77)
    sys.exit(0 if ok else 1)
