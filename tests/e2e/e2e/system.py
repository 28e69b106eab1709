# SPDX-License-Identifier: Apache-2.0
"""A booted Debian 12 system in the test bed: systemd as PID 1, udev, the distribution's
own PAM stack, and our packages installed with apt as an administrator would.

The root image is an ext4 file system made (mkfs.ext4 -d, no loop mount) from the Debian
root tree of the package tests, with the host kernel's modules, a test user and the agent
as a systemd unit. It is cached; every boot runs on a throw-away snapshot of it. A small
busybox initramfs loads the drivers and switches to the image's systemd.
"""

import contextlib
import hashlib
import os
import shutil
import subprocess
import time
from pathlib import Path

from . import initramfs, vm as vmmod
from .bed import Bed, _shadow_hash
from .envelope import SigningKey

HERE = Path(__file__).resolve().parent
GUEST = HERE / "guest"
DEBIAN_ROOT = HERE.parents[1] / "package" / "debian_root.sh"
MODULES = initramfs.MODULES + ["virtio_blk", "ext4"]
IMAGE_MIB = 1024
USER, PASSWORD = "alice", "correct horse"
APPEND = ("console=ttyS0 panic=-1 quiet loglevel=4 cryptomgr.notests mitigations=off "
          "usb-storage.delay_use=0 systemd.show_status=false")
# Timers and one-shot jobs of a long-lived machine: they would only compete with the
# scenarios for the guest's two slow CPUs.
MASKED = ["apt-daily.timer", "apt-daily-upgrade.timer", "dpkg-db-backup.timer",
          "e2scrub_all.timer", "fstrim.timer", "systemd-tmpfiles-clean.timer",
          "e2scrub_reap.service"]


def _inputs_hash(root, version):
    h = hashlib.sha256(version.encode())
    h.update((root / ".ready").read_bytes())
    h.update(str((root / ".ready").stat().st_mtime_ns).encode())
    for f in [Path(__file__), GUEST / "agent", GUEST / "await.c",
              *sorted((GUEST / "system").iterdir())]:
        h.update(f.read_bytes())
    return h.hexdigest()[:16]


def _stage_image(stage, version):
    """Turns a copy of the Debian root into the bed's machine."""
    mods = initramfs.module_files(version, MODULES)
    moddir = f"usr/lib/modules/{version}"
    for m in mods:
        stage.copy(m, moddir + m[len(f"/lib/modules/{version}"):])
    for f in ["modules.order", "modules.builtin", "modules.builtin.modinfo"]:
        stage.copy(f"/{moddir}/{f}", f"{moddir}/{f}")
    subprocess.run(["depmod", "-b", str(stage.root), version], check=True)

    stage.write("etc/fstab", "/dev/vda / ext4 rw,noatime 0 0\n")
    stage.write("etc/hostname", "system\n")
    stage.write("etc/hosts", "127.0.0.1 localhost\n127.0.1.1 system\n")
    # A machine id of its own: without one systemd treats the boot as the first and asks.
    stage.write("etc/machine-id", hashlib.md5(b"korvel e2e system").hexdigest() + "\n", 0o444)
    stage.write("usr/local/sbin/e2e-agent", (GUEST / "agent").read_bytes(), 0o755)
    stage.write("usr/local/bin/usleep", (GUEST / "system" / "usleep").read_bytes(), 0o755)
    stage.copy(initramfs.guest_program("await", stage.root.parent), vmmod.AWAIT, 0o755)
    stage.write("etc/systemd/system/e2e-agent.service",
      (GUEST / "system" / "e2e-agent.service").read_bytes())
    stage.link("etc/systemd/system/multi-user.target.wants/e2e-agent.service",
               "/etc/systemd/system/e2e-agent.service")
    for unit in MASKED:
        stage.link(f"etc/systemd/system/{unit}", "/dev/null")
    subprocess.run(["chroot", str(stage.root), "useradd", "-m", "-s", "/bin/sh", "-p",
                    _shadow_hash(PASSWORD), USER], check=True)


@contextlib.contextmanager
def _fresh(cache, out, kind, builds):
    """Under kind's lock in the cache: whether out is built already; if not, the older builds
    (the files the pattern builds names) are gone, so that the cache holds one of each kind."""
    with initramfs._Lock(cache / f"{kind}.lock"):
        if out.exists():
            yield True
            return
        for old in cache.glob(builds):
            old.unlink()
        yield False


def root_image(build, cache):
    """The cached ext4 image of the machine: its path."""
    cache = Path(cache)
    cache.mkdir(parents=True, exist_ok=True)
    root = Path(subprocess.run([str(DEBIAN_ROOT), str(build)], check=True, text=True,
                               stdout=subprocess.PIPE).stdout.strip())
    version, _ = initramfs.newest_kernel()
    out = cache / f"system-{_inputs_hash(root, version)}.img"
    with _fresh(cache, out, "system", "system-*.img") as built:
        if built:
            return out
        stage = initramfs.Stage(cache / "system-stage")
        stage_dir = stage.root
        subprocess.run(["cp", "-a", f"{root}/.", str(stage_dir)], check=True)
        (stage_dir / ".ready").unlink()
        _stage_image(stage, version)
        tmp = out.with_name(out.name + ".tmp")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", str(stage_dir), str(tmp),
                        f"{IMAGE_MIB}M"], check=True)
        os.replace(tmp, out)
        shutil.rmtree(stage_dir)
        return out


def switch_initrd(cache):
    """The cached initramfs that loads the drivers and starts the image's systemd."""
    cache = Path(cache)
    version, _ = initramfs.newest_kernel()
    h = hashlib.sha256(version.encode() + (GUEST / "system" / "init").read_bytes()
                       + Path(__file__).read_bytes() + Path("/usr/bin/busybox").read_bytes())
    out = cache / f"switch-{h.hexdigest()[:16]}.cpio.gz"
    with _fresh(cache, out, "switch", "switch-*.cpio.gz") as built:
        if built:
            return out
        stage = initramfs.Stage(cache / "switch-stage")
        stage.merged_usr()
        stage.copy("/usr/bin/busybox", "usr/bin/busybox", 0o755)
        for applet in ["sh", "mount", "umount", "insmod", "usleep", "switch_root", "poweroff"]:
            stage.link(f"usr/bin/{applet}", "busybox")
        mods = initramfs.module_files(version, MODULES)
        for m in mods:
            stage.copy(m, f"usr/lib/modules/{version}" + m[len(f"/lib/modules/{version}"):])
        stage.write("etc/e2e/modules",
                    "".join(f"/usr/lib/modules/{version}{m[len(f'/lib/modules/{version}'):]}\n"
                            for m in mods))
        stage.write("init", (GUEST / "system" / "init").read_bytes(), 0o755)
        for d in ["proc", "sys", "root"]:
            stage.path(d).mkdir()
        cpio = initramfs.Cpio()
        cpio.dir("dev")
        cpio.chardev("dev/console", 5, 1)
        cpio.tree(stage.root)
        initramfs._atomic_write(out, cpio.gzip())
        shutil.rmtree(stage.root)
        return out


class SystemBed(Bed):
    """The booted machine of a system group: a bed whose VM boots the packaged Debian system."""

    def __init__(self, name, work, build):
        super().__init__(name, work, None, None)
        self.build = Path(build)
        self.debs = self.build / "deb"

    def boot(self, korvel=False, overlay=None):
        t = time.monotonic()
        _, bzimage = initramfs.newest_kernel()
        kernel = initramfs.vmlinux(self.cache, bzimage)
        image = root_image(self.build, self.cache)
        initrd = switch_initrd(self.cache)
        self.key = SigningKey(self.run_dir / "key")
        self.timings["image"] = time.monotonic() - t
        # snapshot=on: the guest's writes go to a temporary file QEMU drops at exit.
        disk = ["-drive", f"file={image},format=raw,if=none,id=root,snapshot=on",
                "-device", "virtio-blk-pci,drive=root"]
        self.vm = vmmod.Vm(kernel, initrd, self.logdir, append=APPEND, extra=disk).start()
        self.timings["boot"] = self.vm.timings["boot"]

    def guest_logs(self):
        return {"journal.log": "journalctl -b --no-pager",
                "systemd-analyze.txt": "systemd-analyze; systemd-analyze blame"}
