#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Hostile sticks for korvel and pam_tovra: generated, truncated and mutated envelope files,
the size and depth bounds, signed payloads that ask for trouble, odd names, huge
directories, file systems other than FAT, and sticks pulled in the middle of a session.

Every partition's session is checked line by line. After every stick the daemon still
runs with the pid it started with, nothing is mounted on /tmp/usb* or /tmp/pam*, no such
directory is left, and no command ran that must not. A good partition closes every stick
for the daemon, and a good stick follows the pulled ones: its command runs and its log copy
comes back. The module's hostile sticks never log in, and a good one afterwards logs in
exactly once.

The generator's seed is printed at the start; E2E_SEED=<seed> repeats a run.
"""

import base64
import hashlib
import itertools
import json
import os
import random
import re
import shlex
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

from e2e import bed
from e2e.envelope import SigningKey, b64url, command_payload, password_digest
from e2e.hostile import (ENVELOPE_BOUND, MAX_DEPTH, MOUNT_EINVAL, Accepted, BadSign, ControlNames,
                         FullFat, Generator, LyingSize, ManyFiles, ModuleView, Multi, Part,
                         PayloadRefused, Raw, Refused, Rejected, Runs, TooLarge,
                         depth_error_offset, envelope_text, nested)
from e2e.sticks import Blank, Ext2, Fat, Stick

RAN = "/run/e2e/ran"              # what the commands that must not run would create
HELD = "/run/e2e/held"            # the pid of a command that waits for the host
GO = "/run/e2e/go"                # lets such a command go on
LOG_DIR = "/var/log/korvel"
TOKENS = "/etc/korvel/tokens"
SPENT = "hostile-spent-token"     # put into the token file before the module's cases
USER, PASSWORD = "alice", bed.USERS["alice"][1]
SUCCESS = "pamtester: successfully authenticated"
LOG_NAME = re.compile(r"log_command\.\d+\.log")
PER_STICK = 11                    # hostile partitions on one stick, before a good one
MIB = 1 << 20
INVALID_AT_0 = re.compile(r"invalid character .* at offset 0", re.S)


def _shown_as_escapes(path="/usr/share/unicode/UnicodeData.txt"):
    """The code points the programs write as \\uXXXX (commons/util/escape.hpp), read from the
    Unicode data here on its own: C1 controls, format characters, line and paragraph
    separators, spaces but U+0020, private use, noncharacters."""
    points, first = set(range(0xFDD0, 0xFDF0)), None
    points.update(p << 16 | low for p in range(17) for low in (0xFFFE, 0xFFFF))
    with open(path, encoding="ascii") as data:
        for line in data:
            code, name, category = line.split(";")[:3]
            cp = int(code, 16)
            if name.endswith(", First>"):
                first = cp
                continue
            if category in {"Cc", "Cf", "Zl", "Zp", "Zs", "Co"} and cp >= 0x80:
                points.update(range(first if name.endswith(", Last>") else cp, cp + 1))
    return points


DECEPTIVE = _shown_as_escapes()


def escaped(name):
    """A name as the daemon logs it: control characters as escapes, so that a name from a
    stick cannot start a line of its own, and C1 controls, direction marks, invisible
    format characters and spaces as \\uXXXX, so that it cannot read as another name."""
    out = []
    for c in name:
        if c in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[c])
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append(f"\\x{ord(c):02x}")
        elif ord(c) in DECEPTIVE:
            out.append(f"\\u{ord(c):04x}" if ord(c) < 0x10000 else f"\\U{ord(c):08x}")
        else:
            out.append(c)
    return "".join(out)


def depth_error(text):
    return f"exceeded max depth at offset {depth_error_offset(text, MAX_DEPTH)}"


def der(raw):
    """A raw r||s signature in the DER form many ECDSA tools write."""
    def integer(b):
        b = b.lstrip(b"\0") or b"\0"
        if b[0] & 0x80:
            b = b"\0" + b
        return b"\x02" + bytes([len(b)]) + b
    body = integer(raw[:66]) + integer(raw[66:])
    return b"\x30\x81" + bytes([len(body)]) + body


def shown(actual, expected):
    """`expected` with every pattern that matches its actual line replaced by that line, so
    that assertEqual(actual, shown(...)) reports only real differences."""
    out = []
    for i, want in enumerate(expected):
        got = actual[i] if i < len(actual) else None
        if isinstance(want, tuple):
            level, text = want
            if isinstance(text, re.Pattern):
                matched = got and got[0] == level and text.fullmatch(got[1])
                text = got[1] if matched else f"/{text.pattern}/"
            out.append((level, text))
        elif isinstance(want, re.Pattern):
            out.append(got if got is not None and want.fullmatch(got) else f"/{want.pattern}/")
        else:
            out.append(want)
    return out


@dataclass
class Case:
    """One partition: its maker, the top-level names the kernel lists for it as (name, is a
    directory) or None when it holds no FAT, and what the reader or the check makes of the
    envelope file on it (command.json for the daemon, auth.json for the module)."""
    kind: str
    part: Part
    names: list = None
    outcome: object = None


def listing(entries):
    return [(name, isinstance(value, dict)) for name, value in entries.items()]


def on_fat(kind, entries, outcome=None):
    size = sum(len(v) for v in entries.values() if isinstance(v, bytes))
    return Case(kind, Part(Fat(entries), 2 + size // MIB), listing(entries), outcome)


def not_fat(kind, maker, mib=2):
    return Case(kind, Part(maker, mib))


MOUNT_FAILS = ModuleView([("err", f"Error during mount : {MOUNT_EINVAL}"),
                          ("err", f"Error : {MOUNT_EINVAL}")])


class DaemonLog:
    """korvel's standard output read from where the last read stopped: sessions over huge
    directories log tens of thousands of lines, which must not be fetched again and again."""

    def __init__(self, vm, daemon):
        self.vm, self.daemon = vm, daemon
        self.offset = int(vm.run(f"stat -c %s {bed.Daemon.LOG}").text)
        self.partial = b""  # the start of a line still being written
        self.exited = False

    def read(self, wait=None):
        """The whole lines after the last read; with `wait` (seconds), once there is more."""
        more, self.exited = self.daemon.output(self.offset + len(self.partial), wait)
        data = self.partial + more
        end = data.rfind(b"\n") + 1
        self.offset += end
        self.partial = data[end:]
        return [line.decode(errors="replace") for line in data[:end].split(b"\n")[:-1]]

    def wait(self, match, count, what, lines=None, timeout=60):
        """Reads on until `count` lines of `lines` and what follows them match."""
        lines = [] if lines is None else lines
        deadline = time.monotonic() + timeout
        lines += self.read()
        while True:
            if sum(1 for line in lines if match(line)) >= count:
                return lines
            if self.exited:
                raise AssertionError(f"korvel exited while waiting for {what}; its last lines:\n"
                                     + "\n".join(lines[-40:]))
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {count} {what} within {timeout}s; the last lines:\n"
                                     + "\n".join(lines[-40:]))
            lines += self.read(left)


class Hostile(bed.Group):
    korvel = True
    needs_pam = True
    tally = {"korvel": Counter(), "pam_tovra": Counter()}  # partitions by kind, per program

    @classmethod
    def setUpClass(cls):
        cls.seed = int(os.environ.get("E2E_SEED") or random.SystemRandom().randrange(1 << 32))
        print(f"\nhostile: seed {cls.seed} (E2E_SEED={cls.seed} repeats this run)", flush=True)
        cls.pool = ThreadPoolExecutor(8)
        cls.log = DaemonLog(cls.bed.vm, cls.bed.daemon)
        cls.descriptors = cls.open_files()
        cls.goods = itertools.count(1)
        cls.tokens = itertools.count(1)

    @classmethod
    def tearDownClass(cls):
        cls.pool.shutdown(cancel_futures=True)
        for program, tally in cls.tally.items():
            print(f"\nhostile: partitions for {program}, by kind:", flush=True)
            for kind, n in sorted(tally.items()):
                print(f"  {n:5d}  {kind}", flush=True)
            print(f"  {sum(tally.values()):5d}  in all", flush=True)

    def setUp(self):
        super().setUp()
        self.log.read()  # what an earlier scenario left unread is not this one's

    def tearDown(self):
        if not self.vm.broken:
            # A command still waiting for the host would hold up every later event.
            self.vm.run(f"[ -s {HELD} ] && kill $(cat {HELD}); touch {GO}; rm -f {RAN} {HELD}",
                        check=False)
        super().tearDown()
        if not self.vm.broken:
            self.vm.run(f"rm -f {GO}")

    # -- making sticks ------------------------------------------------------------------

    def generator(self, signed):
        """Seeded per scenario, so that one scenario repeats alone with -k."""
        return Generator(f"{self.seed}:{self._testMethodName}", signed)

    def rng(self):
        return random.Random(f"{self.seed}:{self._testMethodName}:fixed")

    def signed(self, payload, **members):
        return envelope_text(payload, b64url(self.key.sign(payload)), **members)

    def built(self, groups):
        """Images for lists of cases, made in the background while earlier ones are plugged."""
        futures = [(self.pool.submit(Multi.build, self.bed.image_path(), [c.part for c in cases]),
                    cases) for cases in groups]
        for future, cases in futures:
            yield future.result(), cases

    def good(self):
        n = next(self.goods)
        return on_fat("good", {"command.json": self.key.command("/bin/echo", f"good {n}")},
                      Runs("<nil>", f"good {n}\n".encode()))

    # -- what must hold -------------------------------------------------------------------

    @classmethod
    def open_files(cls):
        """What korvel holds open: the same after every stick, or it leaks."""
        pid = cls.bed.daemon.pid
        return cls.bed.vm.run(f"cd /proc/{pid}/fd && for fd in *; do echo \"$fd $(readlink $fd)\"; "
                              "done", check=False).lines

    def assert_clean(self, what):
        pid = self.daemon.pid
        res = self.vm.run(
            f"test -d /proc/{pid} || echo 'korvel (pid {pid}) has gone'\n"
            "grep -E ' /tmp/(usb|pam)' /proc/mounts\n"
            "ls -d /tmp/usb* /tmp/pam* 2>/dev/null\n"
            f"test ! -e {RAN} || echo 'a command ran that must not'\n"
            f"ps -o pid,ppid,stat,args | awk '$2 == {pid} {{print \"left running:\", $0}}'",
            check=False)
        self.assertEqual(res.lines, [], f"after {what}")
        self.assertEqual(self.open_files(), self.descriptors, f"korvel's open files after {what}")

    def korvel_body(self, case, mp):
        """The daemon's lines for a partition after its "About to mount" line."""
        if case is None or case.names is None:
            return [f"Error during mount : {MOUNT_EINVAL}"]
        lines = [f"parse {mp}"]
        for name, is_dir in sorted(case.names, key=lambda n: n[0].encode()):
            lines.append(f"walk {mp}/{escaped(name)}")
            if name == "command.json" and not is_dir:
                return lines + case.outcome.korvel(mp) + [f"Unmount {mp}"]
        return lines + [f"Unmount {mp}"]

    def module_view(self, case, mp):
        if case is None or case.names is None:
            return MOUNT_FAILS
        if ("auth.json", False) in case.names:
            return case.outcome.module(mp)
        return ModuleView([("warn", "no JSON named auth.json found"), ("info", f"Unmount {mp}")])

    def host_logs(self):
        return set(self.vm.run(f"ls {LOG_DIR}").lines)

    def check_sessions(self, lines, nodes, cases):
        mp = self.daemon.mount_dir
        removes = [line for line in lines if line.startswith("remove:")]
        sessions = []
        for line in lines:
            if line.startswith("remove:"):
                continue
            if line.startswith("add:") or not sessions:
                sessions.append([])
            sessions[-1].append(line)
        self.assertEqual([s[0] for s in sessions], [f"add:{node}" for node, _ in nodes])
        for (node, i), session in zip(nodes, sessions):
            case = None if i is None else cases[i]
            with self.subTest(kind=case.kind if case else "extended partition", node=node):
                expected = [*self.daemon.head(node), *self.korvel_body(case, mp)]
                self.assertEqual(session, shown(session, expected))
        self.assertEqual(removes, [f"remove:{node}" for node, _ in nodes])

    def check_runs(self, stick, cases, before):
        """Every command that ran left its output in a new log and in a copy on its stick."""
        outputs = []
        for i, case in enumerate(cases):
            if isinstance(case.outcome, Runs) and ("command.json", False) in (case.names or ()):
                fat = stick.fat(i + 1)
                copies = [fat.get("/" + n) for n in fat.names() if LOG_NAME.fullmatch(n)]
                copied = case.outcome.copied
                self.assertEqual(copies, [] if copied is None else [copied],
                                 f"log copies of {case.kind}")
                outputs.append(case.outcome.output)
        new = sorted(self.host_logs() - before)
        self.assertEqual(sorted(self.vm.get(f"{LOG_DIR}/{n}") for n in new), sorted(outputs),
                         f"new logs in {LOG_DIR}: {new}")

    def cycle(self, stick, cases, during=None, program="korvel"):
        """Plugs a stick, waits for the daemon's session on every partition, runs `during`
        with the nodes, pulls the stick; checks the sessions and what must hold after it."""
        before = self.host_logs()
        disk = self.vm.plug(stick.path, "STICK0")
        nodes = stick.nodes(disk)
        lines = self.log.wait(self.daemon.session_end, len(nodes), "session ends")
        self.daemon.settled(lines)
        if during:
            during(nodes)
        self.vm.unplug("STICK0")
        lines = self.log.wait(lambda line: line.startswith("remove:"), len(nodes), "removes", lines)
        self.check_sessions(lines, nodes, cases)
        self.assert_clean(f"a stick with {', '.join(sorted({c.kind for c in cases}))}")
        self.check_runs(stick, cases, before)
        self.tally[program].update(c.kind for c in cases)
        self.tally[program]["extended partition"] += len(nodes) - len(cases)

    def korvel_sticks(self, cases):
        groups = [cases[i:i + PER_STICK] + [self.good()] for i in range(0, len(cases), PER_STICK)]
        for stick, group in self.built(groups):
            self.cycle(stick, group)

    # -- the daemon -----------------------------------------------------------------------

    def test_korvel_generated_envelope_files(self):
        gen = self.generator(self.key.command("/bin/touch", RAN))
        self.korvel_sticks([on_fat(f.kind, {"command.json": f.data}, f.outcome)
                            for f in gen.batch(154)])

    def test_korvel_bounds_and_hostile_payloads(self):
        touch = command_payload("/bin/touch", RAN)

        def sh(script, *args):
            return command_payload("/bin/sh", "-c", script, "sh", *args)

        def deep_payload(depth):
            return ('{"command": "/bin/sh", "args": ["-c", "echo payload depth"], "x": '
                    + nested(depth) + "}")

        at_bound = self.signed(sh("echo at the bound"))
        at_bound += b" " * (ENVELOPE_BOUND - len(at_bound))
        deep_envelope = self.signed(sh("echo envelope depth"),
                                    extra=', "x": ' + nested(MAX_DEPTH - 1))
        too_deep = self.signed(touch, extra=', "x": ' + nested(MAX_DEPTH))
        padded = ('{"command": "/bin/sh", "args": ["-c", "echo escaped"], "pad": "'
                  + "p" * 170000 + '"}')
        all_escaped = ('{"payload": "' + "".join(f"\\u{ord(c):04x}" for c in padded)
                       + f'", "sign": "{b64url(self.key.sign(padded))}"}}').encode()
        twice = sh("echo the last sign")

        def payload(**members):
            return self.signed(json.dumps(members))

        rows = [
            ("at the size bound", at_bound, Runs("<nil>", b"at the bound\n")),
            ("past the size bound", at_bound + b" ", TooLarge()),
            ("3 MiB of random bytes", self.rng().randbytes(3 * MIB), TooLarge()),
            ("3 MiB deep", b"[" * (3 * MIB), TooLarge()),
            ("1 MiB deep", b"[" * ENVELOPE_BOUND,
             Refused(f"exceeded max depth at offset {MAX_DEPTH}")),
            ("empty file", b"", Refused("unexpected end of JSON input at offset 0")),
            ("1 MiB of white space", b" \t\r\n" * (ENVELOPE_BOUND // 4),
             Refused(f"unexpected end of JSON input at offset {ENVELOPE_BOUND}")),
            ("NUL bytes", b"\0" * 1000, Refused(INVALID_AT_0)),
            ("byte-order mark first", b"\xef\xbb\xbf" + self.signed(touch), Refused(INVALID_AT_0)),
            ("envelope at the depth bound", deep_envelope, Runs("<nil>", b"envelope depth\n")),
            ("envelope past the depth bound", too_deep, Refused(depth_error(too_deep.decode()))),
            ("payload at the depth bound", self.signed(deep_payload(MAX_DEPTH - 1)),
             Runs("<nil>", b"payload depth\n")),
            ("payload past the depth bound", self.signed(deep_payload(MAX_DEPTH)),
             PayloadRefused()),
            ("payload 900000 deep",
             self.signed('{"command": "/bin/touch", "args": ' + "[" * 900000), PayloadRefused()),
            ("payload escaped throughout", all_escaped, Runs("<nil>", b"escaped\n")),
            ("100000 arguments", self.signed(sh("echo $#", *[""] * 100000)),
             Runs("<nil>", b"100000\n")),
            ("an argument of 200000 bytes", self.signed(sh(f"touch {RAN}", "a" * 200000)),
             Runs("fork/exec /bin/sh: argument list too long", b"")),
            ("NUL in the command", self.signed(command_payload("/bin/touch\0x", RAN)),
             Runs("fork/exec /bin/touch\\x00x: invalid argument", b"")),
            ("NUL in an argument", self.signed(command_payload("/bin/touch", RAN + "\0.x")),
             Runs("fork/exec /bin/touch: invalid argument", b"")),
            ("lone surrogates", self.signed(sh('printf %s "$1"', "\ud800|\udc00|\ud83d\ude00")),
             Runs("<nil>", "\ufffd|\ufffd|\U0001f600".encode())),
            ("keys folded and repeated", self.signed(
                f'{{"command": "/bin/touch", "args": ["{RAN}"], "x": {{"y": [1, 2.5e300, null, '
                '{"z": "\\u0000"}]}, "COMMAND": "/bin/sh", "ARGS": ["-c", "echo last wins"]}'),
             Runs("<nil>", b"last wins\n")),
            ("args an object", payload(command="/bin/touch", args={"0": RAN}), PayloadRefused()),
            ("args holding a number", payload(command="/bin/touch", args=[RAN, 5]),
             PayloadRefused()),
            ("command an array", payload(command=["/bin/touch"], args=[RAN]), PayloadRefused()),
            ("payload null", self.signed("null"), Runs("exec: no command", b"")),
            ("payload empty", self.signed(""), PayloadRefused()),
            ("payload after a byte-order mark", self.signed("\ufeff" + touch), PayloadRefused()),
            ("command path of 5000 bytes", self.signed(command_payload("/" + "a" * 4999)),
             Runs(f"fork/exec /{'a' * 4999}: file name too long", b"")),
            ("command name with quotes", self.signed(command_payload('no such "prog"')),
             Runs('exec: "no such \\"prog\\"": executable file not found in $PATH', b"")),
            ("command name forging a line", self.signed(command_payload("evil\nsign mismatch")),
             Runs('exec: "evil\\nsign mismatch": executable file not found in $PATH', b"")),
            ("members in capitals and unknown ones", self.signed(
                sh("echo capitals"), payload_key="PAYLOAD", sign_key="Sign",
                extra=', "comment": {"a": [1, null, "\\u0000"]}'), Runs("<nil>", b"capitals\n")),
            ("sign twice, the good one first", self.signed(touch, extra=', "sign": "AAAA"'),
             BadSign()),
            ("sign twice, the good one last",
             envelope_text(twice, "AAAA", extra=f', "SIGN": "{b64url(self.key.sign(twice))}"'),
             Runs("<nil>", b"the last sign\n")),
            ("signature in DER form", envelope_text(touch, b64url(der(self.key.sign(touch)))),
             BadSign()),
        ]
        self.korvel_sticks([on_fat(kind, {"command.json": data}, outcome)
                            for kind, data, outcome in rows])

    def test_korvel_names_directories_and_file_systems(self):
        touch = self.key.command("/bin/touch", RAN)
        # Names as mtools stores them; "é" * 130 is 260 bytes of UTF-8, more than a Linux
        # name may hold, but a FAT long name holds it.
        odd = {name: b"" for name in [
            " lead", "$HOME", "%s%d%v%n", "-", "[br]", "`x`", "a b c", "quo'te", "a;b", "a=b+c,d",
            "\u00e9 \u00fc \u4e2d\u6587", "\u2603.json", "L" * 255, "\u00e9" * 130, ".hidden",
            "..dots", "del\x7fx", "c1\u009bx", "rlo\u202enosj.txt", "nb\u00a0sp", "zz-last"]}
        odd.update({"command.json": {"command.json": touch}, "command.json.": touch,
                    "command.json..": touch, "cmd\u200b.json": touch})
        control = ControlNames({"nl#sign mismatch": b"", "esc^[2Jclear": b"",
                                "cr`sign mismatch": b"", "command.json#": touch})
        many = ManyFiles(5000, {"command.json": self.key.command("/bin/echo", "after 5000"),
                                "zz-after-1": b"", "zz-after-2": b""})
        huge = ManyFiles(30000)
        echo_full = self.key.command("/bin/echo", "full")
        slots = ManyFiles(510, {"command.json": echo_full}, room=512)
        copy = rf"{self.daemon.mount_dir}/log_command\.\d+\.log"
        rng = self.rng()
        cases = [
            on_fat("odd names", odd),
            on_fat("name in capitals", {"COMMAND.JSON": touch, "Command.Json.txt": touch}),
            Case("control characters in names", Part(control),
                 [(n, False) for n in control.names()]),
            Case("5000 files before command.json", Part(many, 16),
                 [(n, False) for n in many.names()] + listing(many.entries),
                 Runs("<nil>", b"after 5000\n")),
            Case("30000 files", Part(huge, 32), [(n, False) for n in huge.names()]),
            Case("file longer than its clusters", Part(LyingSize("command.json", touch, 100000)),
                 [("command.json", False)],
                 Refused(re.compile(r"read /tmp/usb\d+/command\.json: input/output error"))),
            # No room for the log copy: no free cluster, or no free slot in the top directory.
            Case("stick full", Part(FullFat({"command.json": echo_full})),
                 [("command.json", False), ("filler", False)],
                 Runs(re.compile(rf"write {copy}: no space left on device"), b"full\n", b"")),
            Case("top directory full", Part(slots, 16),
                 [(n, False) for n in slots.names()] + listing(slots.entries),
                 Runs(re.compile(rf"open {copy}: no space left on device"), b"full\n", None)),
            not_fat("ext2", Ext2({"command.json": touch})),
            not_fat("blank", Blank()),
            not_fat("random bytes", Raw(rng.randbytes(256 * 1024))),
        ]
        # A FAT on the whole disk gives no partition event, so no session.
        whole = Stick.whole_fat(self.bed.image_path(), {"command.json": touch})
        self.vm.plug(whole.path, "WHOLE")
        self.korvel_sticks(cases)
        self.vm.unplug("WHOLE")
        self.tally["korvel"]["FAT on the whole disk"] += 1

    def test_korvel_stick_pulled_mid_session(self):
        mp = self.daemon.mount_dir
        # A stick copy made after the pull fails, and its error stands for the run's result.
        result = re.compile(rf"command finished with (signal: terminated|<nil>|"
                            rf"(open|write) {mp}/log_command\.\d+\.log: .+)")

        def pulled(stick, body, when, then, what):
            before = self.host_logs()
            lines = []
            disk = self.vm.plug(stick.path, "STICK0")
            node = f"{disk}1"
            when(lines)
            self.vm.unplug("STICK0")
            if then:
                self.vm.run(then)
            lines = self.log.wait(lambda line: line.startswith("remove:"), 1, "the remove", lines)
            self.assertEqual(lines[:len(self.daemon.head(node))], self.daemon.head(node))
            self.assertEqual(lines[-2:], [f"Unmount {mp}", f"remove:{node}"])
            body(lines[len(self.daemon.head(node)):-2])
            self.assert_clean(what)
            self.tally["korvel"][what] += 1
            return sorted(self.host_logs() - before)

        def started(_lines=None):
            self.vm.wait_until(f"test -s {HELD}", "the command to start", watch=bed.Daemon.DIR)

        ran = ["parse " + mp, f"walk {mp}/command.json", "Valid json : proceed",
               "Log Dir not set, use default instead"]

        def ran_and_ended(body):
            self.assertEqual(body[:-1], ran)
            self.assertRegex(body[-1], result)

        # While the command runs: the command is then ended.
        sleeper = self.key.command("/bin/sh", "-c",
                                   f"echo started; echo $$ >{HELD}; exec sleep 120")
        new = pulled(Multi.build(self.bed.image_path(), [Part(Fat({"command.json": sleeper}))]),
                     ran_and_ended, started, f"kill $(cat {HELD})", "pulled while a command sleeps")
        self.assertEqual([self.vm.get(f"{LOG_DIR}/{n}") for n in new], [b"started\n"])
        self.vm.run(f"rm -f {HELD}")

        # While the command runs: it goes on to write 2 MB, copied to a stick that is gone.
        writer = self.key.command("/bin/sh", "-c", f"echo $$ >{HELD}; {bed.AWAIT} -t 30 "
                                  f"{bed.Daemon.DIR} -- test -e {GO}; "
                                  "yes 0123456789abcdef | head -c 2000000")
        new = pulled(Multi.build(self.bed.image_path(), [Part(Fat({"command.json": writer}))]),
                     ran_and_ended, started, f"touch {GO}", "pulled before a big log is copied")
        self.assertEqual(self.vm.run(f"stat -c %s {LOG_DIR}/{new[0]}").text.strip(), "2000000")

        # While 30000 names are being listed. FAT takes a directory block it cannot read for
        # the end of the directory, so the listing may come out short; and it skips a block
        # whose read failed while read-ahead may have brought later ones in, so whole runs of
        # names may be missing from its middle or its start. What is listed is still the
        # stick's names, each once, in the stick's order.
        huge = ManyFiles(30000)
        walks = [f"walk {mp}/{n}" for n in huge.names()]
        place = {walk: i for i, walk in enumerate(walks)}

        def listed_or_failed(body):
            self.assertEqual(body[:1], [f"parse {mp}"])
            if body[1:] != [f"Error reading dir {mp}"]:
                strays = [line for line in body[1:] if line not in place]
                self.assertEqual(strays, [])
                order = [place[line] for line in body[1:]]
                self.assertEqual(order, sorted(set(order)))

        def listing(lines):
            self.log.wait(lambda line: line == f"parse {mp}", 1, "the listing", lines)

        pulled(Multi.build(self.bed.image_path(), [Part(huge, 32)]), listed_or_failed, listing,
               None, "pulled while a big directory is listed")

        # While the first partition's command runs and the others' events wait in the queue:
        # by the time they are taken, their nodes are gone.
        self.vm.run(f"rm -f {HELD} {GO}")
        held = self.key.command("/bin/sh", "-c", f"echo $$ >{HELD}; {bed.AWAIT} -t 30 "
                                f"{bed.Daemon.DIR} -- test -e {GO}; echo held")
        queued = Multi.build(self.bed.image_path(), [Part(Fat({"command.json": held}))] + [
            Part(Fat({"command.json": self.key.command("/bin/touch", RAN)})) for _ in range(7)])
        disk = self.vm.plug(queued.path, "STICK0")
        nodes = queued.nodes(disk)
        started()
        self.vm.unplug("STICK0")
        self.vm.run(f"touch {GO}")
        lines = self.log.wait(lambda line: line.startswith("remove:"), len(nodes), "removes")
        expected = [*self.daemon.head(nodes[0][0]), *ran, result, f"Unmount {mp}"]
        for node, _ in nodes[1:]:
            expected += [*self.daemon.head(node), "Error during mount : error during mount : 2"]
        expected += [f"remove:{node}" for node, _ in nodes]
        self.assertEqual(lines, shown(lines, expected))
        self.assert_clean("a stick pulled with sessions queued")
        self.tally["korvel"]["pulled with sessions queued"] += len(nodes)

        # And the next stick is handled as ever.
        good = self.good()
        self.cycle(Multi.build(self.bed.image_path(), [good.part]), [good])

    # -- the module -----------------------------------------------------------------------

    def expected_login(self, login, nodes, cases, ok=False):
        """The records and lines of a pass over the nodes, in the order the pass took them."""
        mp = f"/tmp/pam{login.pid}"
        order = [text.split()[2] for _, text in login.texts() if text.startswith("Looking into ")]
        self.assertEqual(sorted(order), sorted(node for node, _ in nodes),
                         "the partitions looked at")
        index = dict(nodes)
        records = [("info", "path not set, use default instead"),
                   ("info", f"Token store is {TOKENS}")]
        out, found = [], False
        for node in order:
            i = index[node]
            view = self.module_view(None if i is None else cases[i], mp)
            records += [("info", f"Looking into {node} for json files"),
                        ("info", f"About to mount {node} into {mp}"), *view.records]
            out += view.out
            found |= view.found
        if not found:
            records.append(("warn", "No auth.json file found"))
            out.append("No auth.json file found")
        records.append(("info", "Auth success") if ok else ("err", "Auth ERROR"))
        out += ["Auth OK", SUCCESS] if ok else ["Auth Error"]
        return records, out

    def assert_login(self, login, nodes, cases, ok=False):
        records, out = self.expected_login(login, nodes, cases, ok)
        self.assertEqual(login.rc, 0 if ok else 1, f"pamtester: {login.err}")
        self.assertEqual(login.texts(), shown(login.texts(), records))
        self.assertEqual(login.out, shown(login.out, out))

    def module_sticks(self, cases):
        """Hostile partitions, a stick at a time: one login each, which must fail."""
        groups = [cases[i:i + PER_STICK] for i in range(0, len(cases), PER_STICK)]
        for stick, group in self.built(groups):
            def login(nodes, group=group):
                self.assert_login(self.pam.login(USER, PASSWORD), nodes, group)
            self.cycle(stick, group, login, "pam_tovra")

    def tokens_file(self):
        return self.vm.run(f"cat {TOKENS} 2>/dev/null", check=False).out

    def fresh_token(self):
        return f"hostile-{next(self.tokens)}"

    def good_login(self):
        """A good stick after the hostile ones logs in exactly once."""
        token = self.fresh_token()
        case = on_fat("good", {"auth.json": self.key.auth(USER, PASSWORD, token)}, Accepted())
        again = Case(case.kind, case.part, case.names, Rejected("token already used"))

        def twice(nodes):
            self.assert_login(self.pam.login(USER, PASSWORD), nodes, [case], ok=True)
            self.assert_login(self.pam.login(USER, PASSWORD), nodes, [again])
        self.cycle(Multi.build(self.bed.image_path(), [case.part]), [case], twice, "pam_tovra")
        self.assertEqual(self.vm.run(f"grep -cxF {token} {TOKENS}").text.strip(), "1")

    def test_module_hostile_auth_files(self):
        self.vm.run(f"echo {SPENT} >>{TOKENS}")
        tokens_before = self.tokens_file()
        gen = self.generator(self.key.auth(USER, PASSWORD, self.fresh_token()))
        digest = password_digest(PASSWORD)
        stranger = SigningKey(self.bed.run_dir / "stranger")

        def auth(**fields):
            payload = {"username": USER, "sha256": digest, "token": self.fresh_token(), **fields}
            return self.signed(json.dumps(payload))

        good = self.key.auth(USER, PASSWORD, self.fresh_token())
        too_big = good + b" " * (ENVELOPE_BOUND + 1 - len(good))
        good_payload, good_sign = json.loads(good)["payload"], json.loads(good)["sign"]
        too_deep = envelope_text(good_payload, good_sign,
                                 extra=', "x": ' + nested(MAX_DEPTH))
        deep_payload = (f'{{"username": "{USER}", "sha256": "{digest}", '
                        f'"token": "{self.fresh_token()}", "x": {nested(MAX_DEPTH)}}}')
        unparsable = "impossible to parse payload as auth payload : "
        rows = [
            ("user with a NUL after it", auth(username=USER + "\0"), Rejected("username mismatch")),
            ("user in other case", auth(username=USER.capitalize()), Rejected("username mismatch")),
            ("user with a trailing space", auth(username=USER + " "),
             Rejected("username mismatch")),
            ("payload null", self.signed("null"), Rejected("username mismatch")),
            ("digest of the password and a line end", auth(sha256=password_digest(PASSWORD + "\n")),
             Rejected("password mismatch")),
            ("digest in standard base64", auth(sha256=base64.b64encode(
                hashlib.sha256(PASSWORD.encode()).digest()).decode()),
             Rejected("password mismatch")),
            ("digest with a NUL after it", auth(sha256=digest + "\0"),
             Rejected("password mismatch")),
            ("token with a line feed", auth(token=f"{self.fresh_token()}\n{SPENT}x"),
             Rejected("token cannot be stored")),
            ("token ending in CR", auth(token=self.fresh_token() + "\r"),
             Rejected("token cannot be stored")),
            ("token of 65536 bytes", auth(token="t" * 65536), Rejected("token cannot be stored")),
            ("token used before", auth(token=SPENT), Rejected("token already used")),
            ("token a number", auth(token=5), Rejected(re.compile(re.escape(unparsable) + (
                r"cannot unmarshal number into field token of type string at offset \d+")))),
            ("payload an array", self.signed("[]"), Rejected(re.compile(
                re.escape(unparsable) + r"cannot unmarshal array into .* at offset \d+"))),
            ("payload past the depth bound", self.signed(deep_payload),
             Rejected(unparsable + depth_error(deep_payload))),
            ("signed by another key", stranger.auth(USER, PASSWORD, self.fresh_token()), BadSign()),
            ("signature in DER form",
             envelope_text(good_payload, b64url(der(self.key.sign(good_payload)))), BadSign()),
            ("sign twice, the good one first",
             envelope_text(good_payload, good_sign, extra=', "sign": "AAAA"'), BadSign()),
            ("past the size bound", too_big, TooLarge()),
            ("envelope past the depth bound", too_deep, Refused(depth_error(too_deep.decode()))),
        ]
        holding_good = {"auth.json": good}
        cases = [on_fat(kind, {"auth.json": data}, outcome) for kind, data, outcome in rows] + [
            on_fat("a directory named auth.json", {"auth.json": holding_good, "zz": b""}),
            on_fat("name in capitals", {"AUTH.JSON": good}),
            on_fat("odd names", {"auth.json.": good, "auth.json..": good, " auth.json": good}),
            Case("file longer than its clusters", Part(LyingSize("auth.json", good, 100000)),
                 [("auth.json", False)],
                 Refused(re.compile(r"read /tmp/pam\d+/auth\.json: input/output error"))),
            not_fat("ext2", Ext2(holding_good)),
            not_fat("blank", Blank()),
            not_fat("random bytes", Raw(self.rng().randbytes(256 * 1024))),
        ] + [on_fat(f.kind, {"auth.json": f.data}, f.outcome) for f in gen.batch(66)]
        # A whole USB disk is not a partition: the pass passes over it, valid envelope or not.
        whole = Stick.whole_fat(self.bed.image_path(), holding_good)
        self.vm.plug(whole.path, "WHOLE")
        self.module_sticks(cases)
        self.vm.unplug("WHOLE")
        self.tally["pam_tovra"]["FAT on the whole disk"] += 1
        self.assertEqual(self.tokens_file(), tokens_before, "tokens recorded by hostile sticks")
        self.good_login()

    def pulled_during_pass(self, stick, what):
        """Starts a login in the background, pulls the stick once the pass mounts it, and
        checks that the login failed cleanly."""
        disk = self.vm.plug(stick.path, "STICK0")
        nodes = stick.nodes(disk)
        self.daemon.settled(self.log.wait(self.daemon.session_end, len(nodes),
                                          "the daemon's sessions"))
        bg = "/run/e2e/bg"
        since = len(self.pam.syslog.lines())
        login = f"echo $$ >{bg}/pid; exec pamtester {bed.PAM_SERVICE} {USER} authenticate"
        self.vm.run(f"rm -rf {bg}; mkdir {bg}; (printf '%s\\n' {shlex.quote(PASSWORD)} | "
                    f"sh -c {shlex.quote(login)} >{bg}/out 2>{bg}/err; echo $? >{bg}/rc) "
                    ">/dev/null 2>&1 &")
        self.vm.wait_until(f"test -s {bg}/pid", "pamtester to start", watch=bg)
        pid = int(self.vm.get(f"{bg}/pid"))
        self.vm.wait_until(f"grep -q 'pam-tovra\\[{pid}\\]: About to mount ' {bed.Syslog.FILE}",
                           "the pass to mount the stick", watch="/var/log")
        self.vm.unplug("STICK0")
        self.vm.wait_until(f"test -s {bg}/rc", "pamtester to end", timeout=60, watch=bg)
        self.assertEqual(self.vm.get(f"{bg}/rc"), b"1\n", self.vm.get(f"{bg}/err"))
        self.assertEqual(self.vm.get(f"{bg}/out").decode().splitlines()[-1:], ["Auth Error"])
        self.pam.syslog.flush()
        records = [text for _, _, text in self.pam.syslog.records(bed.Pam.TAG, pid, since)]
        self.assertEqual(records[-1:], ["Auth ERROR"])
        self.assertNotIn("Auth success", records)
        self.log.wait(lambda line: line.startswith("remove:"), len(nodes), "the removes")
        self.assert_clean(what)
        self.tally["pam_tovra"][what] += len(nodes)

    def test_module_stick_pulled_mid_pass(self):
        stranger = SigningKey(self.bed.run_dir / "stranger")
        refused = stranger.auth(USER, PASSWORD, self.fresh_token())
        huge = [Part(ManyFiles(30000, {"auth.json": refused}), 32)]
        self.pulled_during_pass(Multi.build(self.bed.image_path(), huge),
                                "pulled while a pass lists 30000 files")
        several = [Part(Fat({"auth.json": refused})) for _ in range(8)]
        self.pulled_during_pass(Multi.build(self.bed.image_path(), several),
                                "pulled with partitions left to a pass")
        self.good_login()


if __name__ == "__main__":
    bed.main(Hostile)
