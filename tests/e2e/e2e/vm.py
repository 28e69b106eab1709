# SPDX-License-Identifier: Apache-2.0
"""The test VM: QEMU under TCG with the Debian kernel, driven over QMP and a guest agent.

Every wait here has a deadline. A guest that panics (QEMU exits, thanks to panic=-1 and
-no-reboot) or hangs raises GuestError with the console tail, and the VM is then
unusable, so later calls fail at once instead of waiting again.
"""

import atexit
import base64
import ctypes
import json
import os
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

BOOT_DEADLINE = 180  # seconds; a quiet machine needs under ten
SLACK = 20           # what the host adds to a guest-side time limit before it gives up
APPEND = "console=ttyS0 panic=-1 quiet loglevel=4 cryptomgr.notests mitigations=off"

# Guest files that tell what happened, fetched into the log folder.
GUEST_LOGS = {
    "syslog.log": "cat /var/log/messages",
    "udevd.log": "cat /run/e2e/udevd.log",
    "udev-monitor.log": "cat /run/e2e/udev-monitor.log",
    "dmesg.log": "dmesg",
    "mounts.txt": "cat /proc/mounts; echo; ls -la /tmp",
    "ps.txt": "ps -o pid,ppid,stat,args",
}


# The guest's event-driven wait (guest/await.c), in both beds.
AWAIT = "/usr/lib/e2e/await"


def stick_link(serial):
    """udev's name for the disk of the stick QEMU plugs with this serial."""
    return f"/dev/disk/by-id/usb-QEMU_QEMU_HARDDISK_{serial}-0:0"


class GuestError(AssertionError):
    """The guest died, hung or broke the protocol; the message carries the console tail."""


class GuestCommandFailed(AssertionError):
    pass


@dataclass
class Result:
    rc: int
    out: bytes
    err: bytes

    @property
    def text(self):
        return self.out.decode(errors="replace")

    @property
    def lines(self):
        return self.text.splitlines()


def _die_with_parent(parent):
    """preexec_fn: the kernel kills QEMU when the driver goes, however it goes."""
    def set_pdeathsig():
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # the driver died before prctl took effect
            os._exit(1)
    return set_pdeathsig


_live = set()


def _kill_all():
    for vm in list(_live):
        vm.kill()


atexit.register(_kill_all)


def _on_signal(signum, _frame):
    _kill_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


class _Channel:
    """A byte stream from QEMU, read against deadlines while QEMU is watched."""

    def __init__(self, vm, sock, name):
        self.vm, self.sock, self.name = vm, sock, name
        self.buf = b""

    def _fill(self, deadline, waiting_for):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            self.vm.fail(f"timed out waiting for {waiting_for} on {self.name}")
        ready, _, _ = select.select([self.sock], [], [], min(remaining, 0.5))
        if not ready:
            if self.vm.proc.poll() is not None:
                self.vm.fail(f"QEMU exited ({self.vm.proc.returncode}) while waiting for "
                             f"{waiting_for} on {self.name}")
            return
        data = self.sock.recv(65536)
        if not data:
            self.vm.fail(f"{self.name} closed while waiting for {waiting_for}")
        self.buf += data

    def line(self, deadline, waiting_for):
        while b"\n" not in self.buf:
            self._fill(deadline, waiting_for)
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace")

    def exactly(self, n, deadline, waiting_for):
        while len(self.buf) < n:
            self._fill(deadline, waiting_for)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def send(self, data):
        self.sock.sendall(data)


class Vm:
    def __init__(self, kernel, initrd, logdir, memory=1024, cpus=2, append=APPEND, extra=()):
        """`append` is the kernel's command line; `extra` more QEMU arguments (a disk)."""
        self.kernel, self.initrd = Path(kernel), Path(initrd)
        self.append, self.extra = append, list(extra)
        self.logdir = Path(logdir)
        self.memory, self.cpus = memory, cpus
        self.proc = None
        self.broken = None
        self.sticks = {}
        self._id = 0
        self._events = []
        self.timings = {}

    # -- life cycle -------------------------------------------------------------------

    def start(self):
        self.logdir.mkdir(parents=True, exist_ok=True)
        self.sockdir = tempfile.mkdtemp(prefix="e2e-vm-")  # short: sun_path has 108 bytes
        listeners = {}
        for name in ("qmp", "agent"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(f"{self.sockdir}/{name}.sock")
            s.listen(1)
            listeners[name] = s
        # We listen, QEMU connects: nothing to race for at start-up.
        cmd = [
            "qemu-system-x86_64", "-accel", "tcg", "-machine", "pc",
            "-m", str(self.memory), "-smp", str(self.cpus),
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", str(self.kernel), "-initrd", str(self.initrd), "-append", self.append,
            "-chardev", f"file,id=console,path={self.logdir / 'console.log'}",
            "-serial", "chardev:console",
            "-chardev", f"socket,id=qmp,path={self.sockdir}/qmp.sock",
            "-mon", "chardev=qmp,mode=control",
            "-chardev", f"socket,id=agent,path={self.sockdir}/agent.sock",
            "-device", "virtio-serial-pci,id=vser",
            "-device", "virtserialport,bus=vser.0,chardev=agent,name=test.agent",
            "-device", "qemu-xhci,id=xhci",
            *self.extra,
        ]
        started = time.monotonic()
        self.qemu_log = open(self.logdir / "qemu.log", "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.qemu_log,
                                     stderr=subprocess.STDOUT,
                                     preexec_fn=_die_with_parent(os.getpid()))
        _live.add(self)
        deadline = started + BOOT_DEADLINE
        try:
            conns = {}
            for name, s in listeners.items():
                while name not in conns:
                    if time.monotonic() > deadline:
                        self.fail(f"QEMU did not connect {name}")
                    if self.proc.poll() is not None:
                        self.fail(f"QEMU exited ({self.proc.returncode}) at start")
                    if select.select([s], [], [], 0.2)[0]:
                        conns[name] = s.accept()[0]
        finally:
            for s in listeners.values():
                s.close()
        self.qmp = _Channel(self, conns["qmp"], "QMP")
        self.agent = _Channel(self, conns["agent"], "the agent port")
        self._qmp_message(deadline, "the QMP greeting")
        self.qmp_command("qmp_capabilities")
        line = self.agent.line(deadline, "READY from the guest agent")
        if line != "READY":
            self.fail(f"the agent said {line!r} instead of READY")
        self.timings["boot"] = time.monotonic() - started
        return self

    def fail(self, why):
        if not self.broken:
            self.broken = why
            self.kill()
        raise GuestError(f"{why}\n--- console tail ---\n{self.console_tail()}")

    def console_tail(self, n=40):
        try:
            lines = (self.logdir / "console.log").read_text(errors="replace").splitlines()
        except OSError:
            return "(no console log)"
        return "\n".join(lines[-n:])

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        _live.discard(self)
        if getattr(self, "sockdir", None):
            shutil.rmtree(self.sockdir, ignore_errors=True)

    def halt(self, timeout=30):
        """Powers the guest off cleanly; kills QEMU if it doesn't go."""
        if self.proc is None or self.proc.poll() is not None or self.broken:
            self.kill()
            return
        try:
            self.agent.send(b"HALT\n")
            self.proc.wait(timeout)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.kill()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.halt()

    # -- QMP ----------------------------------------------------------------------------

    def _qmp_message(self, deadline, waiting_for):
        return json.loads(self.qmp.line(deadline, waiting_for))

    def qmp_command(self, name, args=None, timeout=30):
        self._check_usable()
        self._id += 1
        msg = {"execute": name, "id": self._id}
        if args is not None:
            msg["arguments"] = args
        self.qmp.send(json.dumps(msg).encode() + b"\n")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._qmp_message(deadline, f"the reply to {name}")
            if "event" in reply:
                self._events.append(reply)
            elif reply.get("id") == self._id:
                if "error" in reply:
                    raise GuestCommandFailed(f"QMP {name} {args}: {reply['error']}")
                return reply.get("return")

    def qmp_event(self, name, data, timeout=30):
        """Waits for an event whose data holds the given items."""
        deadline = time.monotonic() + timeout
        while True:
            for ev in self._events:
                if ev["event"] == name and data.items() <= ev.get("data", {}).items():
                    self._events.remove(ev)
                    return ev
            reply = self._qmp_message(deadline, f"the QMP event {name} {data}")
            if "event" in reply:
                self._events.append(reply)

    # -- the agent ----------------------------------------------------------------------

    def _check_usable(self):
        if self.broken:
            raise GuestError(f"the VM is unusable: {self.broken}")

    def run(self, script, timeout=30, check=True):
        """Runs a shell script in the guest (busybox sh) and returns its Result."""
        self._check_usable()
        self._id += 1
        data = script.encode() if isinstance(script, str) else script
        if not data.endswith(b"\n"):
            data += b"\n"
        self.agent.send(f"RUN {self._id} {int(timeout)} {len(data)}\n".encode() + data)
        deadline = time.monotonic() + timeout + SLACK
        what = f"the answer to: {script.strip()[:200]!r}"
        words = self.agent.line(deadline, what).split()
        if len(words) != 5 or words[0] != "DONE" or words[1] != str(self._id):
            self.fail(f"the agent said {' '.join(words)!r} instead of DONE {self._id}")
        rc, nout, nerr = (int(w) for w in words[2:])
        res = Result(rc, self.agent.exactly(nout, deadline, what),
                     self.agent.exactly(nerr, deadline, what))
        if check and rc != 0:
            raise GuestCommandFailed(
                f"guest script failed with {rc} (137 means it hit its {timeout}s limit):\n"
                f"{script.strip()}\n--- stdout ---\n{res.text}\n--- stderr ---\n"
                f"{res.err.decode(errors='replace')}")
        return res

    def put(self, path, data, mode=0o644):
        data = data.encode() if isinstance(data, str) else data
        q = shlex.quote(path)
        self.run(f"mkdir -p \"$(dirname {q})\"\nbase64 -d > {q} <<'EOF'\n"
                 f"{base64.b64encode(data).decode()}\nEOF\nchmod {mode:o} {q}")

    def get(self, path):
        return self.run(f"cat {shlex.quote(path)}").out

    def exists(self, path):
        return self.run(f"test -e {shlex.quote(path)}", check=False).rc == 0

    def wait_until(self, condition, what, timeout=30, watch=None):
        """Waits for a shell condition in the guest, tested again at every change of the paths
        in `watch` (the forms of guest/await.c); fails when it isn't true in time. Without
        `watch` it is polled: for the states that give no event, such as the kernel's own."""
        if watch is None:
            script = f"until {condition}; do usleep 20000; done"
        else:  # most often true at once: tested first by the shell itself, which is cheaper
            watch = [watch] if isinstance(watch, str) else watch
            script = (f"{condition} || {AWAIT} -t {timeout} "
                      f"{' '.join(shlex.quote(w) for w in watch)} -- sh -c {shlex.quote(condition)}")
        res = self.run(script, timeout=timeout + (0 if watch is None else 5), check=False)
        if res.rc != 0:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}"
                                 if res.rc in (1, 137) else
                                 f"cannot wait for {what}: {res.err.decode(errors='replace')}")

    # -- USB sticks -----------------------------------------------------------------------

    def plug(self, image, serial, timeout=30):
        """Hot-plugs an image as a USB stick; returns its disk node once udev is done."""
        node, dev = f"blk-{serial}", f"usb-{serial}"
        self.qmp_command("blockdev-add", {
            "node-name": node, "driver": "raw", "read-only": False,
            "file": {"driver": "file", "filename": str(Path(image).resolve())}})
        self.qmp_command("device_add", {
            "driver": "usb-storage", "id": dev, "drive": node, "bus": "xhci.0",
            "removable": False, "serial": serial})
        self.sticks[serial] = image
        # Names follow probe order, so the stick is found by the serial we gave it.
        link = stick_link(serial)
        res = self.run(f"udevadm wait --settle --timeout={timeout} {link} && readlink -f {link}",
                       timeout=timeout + SLACK, check=False)
        if res.rc != 0:
            raise AssertionError(f"stick {serial} did not appear in the guest in {timeout}s")
        return res.text.strip()

    def unplug(self, serial, timeout=30):
        """Pulls a stick and waits until QEMU and the guest are done with it."""
        node, dev = f"blk-{serial}", f"usb-{serial}"
        self.qmp_command("device_del", {"id": dev})
        self.qmp_event("DEVICE_DELETED", {"device": dev}, timeout)
        self.qmp_command("blockdev-del", {"node-name": node})
        del self.sticks[serial]
        res = self.run(f"udevadm wait --removed --settle --timeout={timeout} {stick_link(serial)}",
                       timeout=timeout + SLACK, check=False)
        if res.rc != 0:
            raise AssertionError(f"stick {serial} stayed in the guest for {timeout}s")

    def unplug_all(self):
        for serial in list(self.sticks):
            self.unplug(serial)

    # -- logs -----------------------------------------------------------------------------

    def collect_logs(self, extra=None):
        """Copies the guest's logs into the log folder, as far as the guest still answers."""
        for name, cmd in {**GUEST_LOGS, **(extra or {})}.items():
            if self.broken:
                return
            try:
                res = self.run(cmd, timeout=10, check=False)
                (self.logdir / name).write_bytes(res.out + res.err)
            except (GuestError, OSError):
                return
