#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The packages on a booted Debian 12 system, used as an administrator would: apt, systemctl,
journalctl, pam-auth-update, logins through common-auth, remove and purge.

The scenarios run in order on one machine, each starting from where the last one left it.
"""

import json
import os
import re
import shlex
import sys
import unittest

from e2e import bed
from e2e.envelope import fingerprint
from e2e.sticks import Fat
from e2e.system import PASSWORD, USER, SystemBed

COMMON = "/etc/pam.d/common-auth /etc/pam.d/common-account /etc/pam.d/common-password " \
         "/etc/pam.d/common-session /etc/pam.d/common-session-noninteractive"
LOG_NAME = re.compile(r"log_command\.[0-9]+\.log")
# systemd names the unmet condition in the status until its next daemon-reload (libpam-tovra's
# units bring one when it is set up after korvel), and in the journal for good.
NOT_MET = ("ConditionPathExists=/etc/korvel/public.pem was not met",
           "unmet condition check (ConditionPathExists=/etc/korvel/public.pem)")
# The daemon's journal events (korvel(8)).
MESSAGE_IDS = {"accepted": "a485e9ace46b4d848996367d6dfd1111", "refused": "0a1dda074c6d4aa0a1f41c4cf07e8ed2",
               "run": "0fd6065b178e4f84a181cd64754d14bb", "ended": "1934f2f9866c466a94b7b2f4d1b692bb"}


class System(bed.Group):
    state = {}

    @classmethod
    def make_bed(cls, name, args):
        return SystemBed(name, args.work, args.build)

    # -- helpers ------------------------------------------------------------------------

    def sh(self, script, timeout=60, check=True):
        return self.vm.run(script, timeout=timeout, check=check)

    def journal(self):
        """The daemon's lines in the journal, this boot."""
        return self.sh("journalctl -b -u korvel -o cat --no-pager").lines

    def main_pid(self):
        return int(self.sh("systemctl show -P MainPID korvel").text)

    def wait_journal(self, line, timeout=60, count=1):
        """The daemon's lines once `count` of them are `line`; looked at again whenever
        journald writes (it wakes its readers through inotify on its directories)."""
        seen = f"[ $(journalctl -b -u korvel -o cat --no-pager | grep -cxF -e {shlex.quote(line)}) -ge {count} ]"
        res = self.sh(f"{bed.AWAIT} -t {timeout} $(ls -d /run/log/journal/*/ /var/log/journal/*/ "
                      f"2>/dev/null) -- sh -c {shlex.quote(seen)}", timeout=timeout + 10, check=False)
        lines = self.journal()
        if res.rc != 0:
            self.fail(f"no {line!r} from korvel in the journal within {timeout}s:\n"
                      + "\n".join(lines) + res.err.decode(errors="replace"))
        return lines

    def unmounted(self, pid):
        """The session's unmount is logged before it is done: wait for the kernel's word, in
        the daemon's own mount namespace."""
        self.vm.wait_until(f"! grep -q ' /tmp/usb{pid} ' /proc/{pid}/mounts", "the unmount",
                           watch=f"/proc/{pid}/mounts")

    def login(self, password=PASSWORD, service="login"):
        """One authentication through the distribution's own service file and common-auth."""
        return self.sh(f"printf '%s\\n' '{password}' | pamtester -v {service} {USER} authenticate",
                       check=False)

    def leftovers(self):
        """Sticks still mounted anywhere, and mount directories left in /tmp."""
        return self.sh("grep '^/dev/sd' /proc/*/mounts | sort -u; ls -d /tmp/usb* /tmp/pam* "
                       "2>/dev/null", check=False).lines

    # -- scenarios, in order --------------------------------------------------------------

    def test_1_install_before_any_key(self):
        self.state["common"] = self.sh(f"sha256sum {COMMON}").text
        for deb in sorted(self.bed.debs.glob("*.deb")):
            if "dbgsym" not in deb.name:
                self.vm.put(f"/root/debs/{deb.name}", deb.read_bytes())
        res = self.sh("cd /root/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y "
                      "./korvel_*.deb ./libpam-tovra_*.deb ./korvelctl_*.deb 2>&1", timeout=240)
        self.assertIn("Setting up korvel", res.text)
        self.assertEqual(self.sh("systemctl is-enabled korvel").text, "enabled\n")
        status = self.sh("systemctl status korvel --no-pager", check=False)
        self.assertEqual(status.rc, 3, status.text)  # inactive, not failed
        self.assertTrue(any(text in status.text for text in NOT_MET), status.text)
        self.assertEqual(self.sh("systemctl is-failed korvel", check=False).text, "inactive\n")
        # The pass service listens from the install on, and starts on its first connection.
        self.assertEqual(self.sh("systemctl is-enabled tovra-pass.socket").text, "enabled\n")
        self.assertEqual(self.sh("systemctl is-active tovra-pass.socket").text, "active\n")
        self.assertEqual(self.sh("stat -c '%a %U' /run/tovra/pass.socket").text, "666 root\n")
        self.assertEqual(self.sh(f"sha256sum {COMMON}").text, self.state["common"],
                         "the profile is on after install")
        self.assertIn("sign-command", self.sh("korvelctl --help").text)

    def test_2_key_enable_and_a_command(self):
        self.vm.put("/root/public.pem", self.key.public_pem)
        self.sh("install -m 0644 /root/public.pem /etc/korvel/public.pem && "
                "systemctl enable --now korvel")
        self.assertEqual(self.sh("systemctl is-active korvel").text, "active\n")
        pid = self.main_pid()
        stick = self.stick(Fat({"command.json": self.key.command("/bin/echo", "from the stick")}))
        node = self.vm.plug(stick.path, "STICK0") + "1"
        lines = self.wait_journal(f"Unmount /tmp/usb{pid}")
        self.unmounted(pid)
        self.vm.unplug("STICK0")
        lines = self.wait_journal(f"remove:{node}")
        for expected in [f"add:{node}", f"About to mount {node} into /tmp/usb{pid}",
                         "Valid json : proceed"]:
            self.assertIn(expected, lines)
        logs = self.sh("cd /var/log/korvel && for f in log_command.*.log; do echo \"$f\"; "
                       "cat \"$f\"; done").lines
        self.assertEqual(len(logs), 2, logs)
        self.assertRegex(logs[0], LOG_NAME)
        self.assertEqual(logs[1], "from the stick")
        copies = {n: data for n, data in stick.files().items() if LOG_NAME.fullmatch(n)}
        self.assertEqual(list(copies.values()), [b"from the stick\n"], copies)
        self.assertEqual(self.leftovers(), [])
        self.journal_fields_and_receipt(node, stick, copies)

    def journal_fields_and_receipt(self, node, stick, copies):
        """The packaged configuration turns receipts on; the journal's entries carry the event
        kinds and fields, found by MESSAGE_ID as a log pipeline would find them."""
        [copy] = copies
        self.assertIn(copy.replace("log_command", "receipt").replace(".log", ".json"), stick.files())
        fp = fingerprint(self.key.public_pem)
        machine_fp = self.sh("korvel --print-machine-id").lines[1]
        self.assertIn(f"Machine key {machine_fp} : /var/lib/korvel/machine-key.pem", self.journal())
        entries = {}
        for kind, mid in MESSAGE_IDS.items():
            found = self.sh(f"journalctl -b -u korvel MESSAGE_ID={mid} -o json --no-pager").lines
            entries[kind] = [json.loads(line) for line in found]
        self.assertEqual([e["MESSAGE"] for e in entries["accepted"]], ["Valid json : proceed"])
        self.assertEqual([e["MESSAGE"] for e in entries["run"]], ["command started : /bin/echo"])
        [ended] = entries["ended"]
        self.assertEqual(entries["refused"], [])
        self.assertEqual({k: ended.get(k) for k in ("MESSAGE", "KORVEL_DEVICE", "KORVEL_KEY_FINGERPRINT",
                                                    "KORVEL_EXIT_STATUS", "KORVEL_RECEIPT_COUNTER")},
                         {"MESSAGE": "command finished with <nil>", "KORVEL_DEVICE": node,
                          "KORVEL_KEY_FINGERPRINT": fp, "KORVEL_EXIT_STATUS": "0",
                          "KORVEL_RECEIPT_COUNTER": "1"})
        self.assertEqual(ended["_SYSTEMD_UNIT"], "korvel.service")

    def test_3_restart_in_the_middle_of_a_command(self):
        pid = self.main_pid()
        stick = self.stick(Fat({"command.json": self.key.command("/bin/sleep", "120")}))
        self.vm.plug(stick.path, "STICK1")
        self.wait_journal("Valid json : proceed", count=2)
        # Polled: a process starting is told to its parent alone, and korvel is not ours.
        self.vm.wait_until("grep -qx sleep /proc/[0-9]*/comm", "the command to run")
        self.sh("systemctl restart korvel", timeout=120)
        self.assertEqual(self.sh("systemctl is-active korvel").text, "active\n")
        self.assertNotEqual(self.main_pid(), pid)
        self.assertEqual(self.sh("grep -lx sleep /proc/[0-9]*/comm", check=False).lines, [],
                         "the command outlived the daemon")
        self.assertIn(f"Unmount /tmp/usb{pid}", self.journal())
        self.assertEqual(self.leftovers(), [])
        self.vm.unplug("STICK1")

    def test_3b_a_directory_planted_in_tmp_blocks_no_stick(self):
        # Any user may make the directory the daemon mounts on, its pid being public; in the
        # service's own /tmp it is out of their reach.
        pid = self.main_pid()
        self.sh(f"runuser -u {USER} -- mkdir /tmp/usb{pid}")
        stick = self.stick(Fat({"command.json": self.key.command("/bin/echo", "still served")}))
        self.vm.plug(stick.path, "STICK2")
        lines = self.wait_journal(f"Unmount /tmp/usb{pid}")
        self.unmounted(pid)
        self.vm.unplug("STICK2")
        self.assertNotIn(f"Error during mkdir mkdir /tmp/usb{pid}: file exists ", lines)
        copies = [data for n, data in stick.files().items() if LOG_NAME.fullmatch(n)]
        self.assertEqual(copies, [b"still served\n"])
        self.assertEqual(self.sh(f"stat -c %U /tmp/usb{pid}").text, f"{USER}\n")
        self.sh(f"rmdir /tmp/usb{pid}")
        self.assertEqual(self.leftovers(), [])

    def test_3c_a_command_runs_in_a_cgroup_of_its_own(self):
        """Under systemd the unit's cgroup is delegated: the command's cgroup is a child of it,
        and a process the command leaves with its working directory on the stick ends with it,
        so the stick unmounts plainly."""
        pid = self.main_pid()
        self.assertNotIn("No delegated cgroup", "\n".join(self.journal()))
        leaves = self.key.command("/bin/sh", "-c", f"cat /proc/self/cgroup; cd /tmp/usb{pid} && "
                                  "setsid sleep 1000 </dev/null >/dev/null 2>&1 &")
        stick = self.stick(Fat({"command.json": leaves}))
        sessions = self.journal().count(f"Unmount /tmp/usb{pid}")
        self.vm.plug(stick.path, "STICK3")
        lines = self.wait_journal(f"Unmount /tmp/usb{pid}", count=sessions + 1)
        self.unmounted(pid)
        self.vm.unplug("STICK3")
        self.assertNotIn(f"Unmount /tmp/usb{pid} busy : detaching", lines)
        self.assertEqual(self.sh("grep -lx sleep /proc/[0-9]*/comm", check=False).lines, [],
                         "the command's leftover outlived it")
        copies = [data for n, data in stick.files().items() if LOG_NAME.fullmatch(n)]
        self.assertRegex(copies[0].decode(), r"^0::/system\.slice/korvel\.service/command-[0-9]+\n$")
        self.assertEqual(self.sh("ls /sys/fs/cgroup/system.slice/korvel.service | grep command-",
                                 check=False).lines, [])
        self.assertEqual(self.leftovers(), [])

    def test_4_login_through_common_auth(self):
        self.sh("pam-auth-update --enable tovra")
        self.assertIn("pam_tovra.so", self.sh("cat /etc/pam.d/common-auth").text)
        stick = self.stick(Fat({"auth.json": self.key.auth(USER, PASSWORD, "system-token-1")}))
        self.vm.plug(stick.path, "STICK2")
        first = self.login()
        self.assertEqual(first.rc, 0, first.text + first.err.decode())
        again = self.login()
        self.assertNotEqual(again.rc, 0, again.text)
        records = self.sh("journalctl -b -t pam-tovra -o cat --no-pager").text
        self.assertIn("token already used", records)
        self.assertNotIn("absent, the pass runs in this process", records)
        self.assertEqual(self.sh("systemctl is-active tovra-pass.service").text, "active\n")
        self.assertEqual(self.sh("systemctl show -P User tovra-pass.service").text, "\n")  # root
        wrong = self.login("not the password")
        self.assertNotEqual(wrong.rc, 0, wrong.text)
        self.vm.unplug("STICK2")
        without = self.login()
        self.assertNotEqual(without.rc, 0, without.text)
        self.assertEqual(self.leftovers(), [])
        self.sh("pam-auth-update --disable tovra")
        self.assertNotIn("pam_tovra", self.sh("cat /etc/pam.d/common-auth").text)
        alone = self.login()
        self.assertEqual(alone.rc, 0, alone.text + alone.err.decode())
        self.assertNotEqual(self.login("not the password").rc, 0)

    def test_4b_deny_remote_on_a_machine_with_logind(self):
        """deny_remote where systemd runs (/run/systemd/seats is there): the module asks
        sd-login, which finds no session for a login started by a service (the agent); PAM_TTY
        then decides: a console is evidence of a local session, nothing is none."""
        self.sh("printf 'auth optional pam_unix.so nodelay\\nauth required pam_tovra.so deny_remote\\n' "
                ">/etc/pam.d/tovra-deny")
        logind = self.sh("ls -d /run/systemd/seats; systemctl is-active systemd-logind", check=False).text
        print(f"\nsystem: logind: {' '.join(logind.split())}", flush=True)
        try:
            since = len(self.sh("journalctl -b -t pam-tovra -o cat --no-pager").lines)
            login = f"printf '%s\\n' '{PASSWORD}' | pamtester -v"
            console = self.sh(f"{login} -I tty=tty1 tovra-deny {USER} authenticate", check=False)
            nothing = self.sh(f"{login} tovra-deny {USER} authenticate", check=False)
            # su opens a session of logind's (pam_systemd), not remote and at no seat: logind's
            # view decides, whatever PAM_TTY says.
            inside = self.sh(f"su - {USER} -c \"{login} -I tty=tty1 tovra-deny {USER} authenticate; "
                             "loginctl show-session --value -p Remote -p Seat -p Type \\$XDG_SESSION_ID\"",
                             check=False)
            records = self.sh("journalctl -b -t pam-tovra -o cat --no-pager").lines[since:]
        finally:
            self.sh("rm -f /etc/pam.d/tovra-deny")
        print(f"system: su's session: {' | '.join(inside.lines[-3:])}", flush=True)
        self.assertIn("Remote login refused\nAuth Error\n", inside.text)
        self.assertTrue(any(re.fullmatch(r'Remote login refused \(PAM_RHOST "", PAM_TTY "tty1"\) : logind session '
                                         r"\w+ has no seat", r) for r in records), records)
        self.assertEqual((console.rc, nothing.rc), (1, 1))
        self.assertIn("No USB Device found", console.text)  # the pass ran: no stick is plugged
        self.assertIn("Remote login refused\nAuth Error\n", nothing.text)
        self.assertIn('Remote login refused (PAM_RHOST "", PAM_TTY "") : no evidence of a local session: '
                      "no logind session, and PAM_TTY is neither a virtual console nor a local display", records)

    def test_5_remove_keeps_state_and_purge_leaves_nothing(self):
        # Enabled again, so that removing the module must take it out of the stack.
        self.sh("pam-auth-update --enable tovra")
        self.sh("DEBIAN_FRONTEND=noninteractive apt-get remove -y korvel libpam-tovra 2>&1",
                timeout=240)
        self.assertEqual(self.sh(f"sha256sum {COMMON}").text, self.state["common"])
        self.assertEqual(self.login().rc, 0, "the password alone no longer logs in")
        kept = self.sh("ls /etc/korvel/korvel.conf /etc/security/pam_tovra.conf "
                       "/etc/korvel/tokens /var/log/korvel/log_command.*.log", check=False)
        self.assertEqual(kept.rc, 0, kept.err.decode())
        self.assertNotEqual(self.sh("systemctl is-active korvel", check=False).text, "active\n")
        self.assertEqual(self.sh("ls /run/tovra/pass.socket", check=False).rc, 2, "the socket outlived its package")

        self.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y korvel libpam-tovra 2>&1",
                timeout=240)
        self.assertEqual(self.sh(f"sha256sum {COMMON}").text, self.state["common"])
        status = self.sh("systemctl status korvel --no-pager", check=False)
        self.assertEqual(status.rc, 4, status.text)  # no such unit
        gone = self.sh("ls -d /var/log/korvel /var/lib/korvel /etc/korvel/tokens* "
                       "/etc/security/pam_tovra.conf /etc/korvel/korvel.conf "
                       "/etc/systemd/system/*/korvel.service 2>/dev/null", check=False)
        self.assertEqual(gone.lines, [])
        self.assertEqual(self.leftovers(), [])
        self.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y korvelctl 2>&1", timeout=240)
        names = self.sh("find / -xdev \\( -name '*korvel*' -o -name '*tovra*' \\) "
                        "! -path '/root/debs/*'").lines
        # The administrator's own key stays where the administrator put it.
        self.assertEqual(names, ["/etc/korvel"])
        self.assertEqual(self.sh("ls -A /etc/korvel").lines, ["public.pem"])
        self.assertEqual(self.sh("grep -rl 'tovra\\|korvel' /etc/pam.d /var/lib/pam",
                                 check=False).lines, [])


if __name__ == "__main__":
    if os.geteuid() != 0:  # debootstrap, and an image whose files root owns
        if os.environ.get("CI") == "true":
            sys.exit("FAIL: the system image needs root, which CI has")
        print("SKIP: the system image needs root")
        sys.exit(77)
    bed.main(System)
