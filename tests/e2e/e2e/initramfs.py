# SPDX-License-Identifier: Apache-2.0
"""Boot media for the test VM: the Debian kernel as a PVH vmlinux and a newc initramfs.

The initramfs comes in two layers that the kernel unpacks one after the other: a base
image made only of installed Debian packages (cached, rebuilt when its inputs change)
and a small overlay of project binaries and configuration, made for every run.
"""

import fcntl
import glob
import gzip
import hashlib
import io
import lzma
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

GUEST_DIR = Path(__file__).resolve().parent / "guest"

# Loaded in this order in the guest; resolved with modprobe so that dependencies
# come first. arch/x86/crypto is left out: TCG's CPU lacks the instructions those need.
MODULES = ["xhci_pci", "usb_storage", "sd_mod", "vfat", "exfat", "nls_cp437", "nls_ascii",
           "nls_utf8", "nls_iso8859_1", "virtio_pci", "virtio_console",
           "ext4"]  # a journalled disk for the state, as on a real machine, for the power cuts

# Binaries of the base image, by path on the host.
BASE_ELVES = ["/usr/bin/udevadm", "/usr/bin/kmod", "/usr/bin/pamtester"]
# util-linux programs that replace busybox applets of the same name: su, setuid root, so that a
# local user's login runs the module with the user's real uid, and setpriv to become that user.
UTIL_LINUX = {"/usr/bin/su": 0o4755, "/usr/bin/setpriv": 0o755}
KMOD_LINKS = ["sbin/modprobe", "sbin/insmod", "sbin/rmmod", "sbin/depmod", "sbin/lsmod",
              "bin/modinfo"]
PAM_MODULES = ["pam_unix.so", "pam_permit.so", "pam_deny.so"]
DLOPENED = ["libnss_files.so.2"]
MULTIARCH = "/usr/lib/x86_64-linux-gnu"

# Debian's fixed system groups that the udev rules name, plus the groups systemd
# would create on a full system; without them udevd warns for every rule.
GROUPS = [("root", 0), ("tty", 5), ("disk", 6), ("lp", 7), ("kmem", 15), ("dialout", 20),
          ("cdrom", 24), ("floppy", 25), ("tape", 26), ("audio", 29), ("video", 44),
          ("users", 100), ("input", 101), ("kvm", 102), ("render", 103), ("sgx", 104)]


class BuildError(Exception):
    pass


def newest_kernel():
    """The newest Debian kernel in /boot: (version, path)."""
    found = []
    for p in glob.glob("/boot/vmlinuz-*-amd64"):
        version = p[len("/boot/vmlinuz-"):]
        key = [int(x) if x.isdigit() else x for x in re.split(r"[.-]", version)]
        found.append((key, version, p))
    if not found:
        raise BuildError("no /boot/vmlinuz-*-amd64: install linux-image-amd64")
    found.sort()
    return found[-1][1], found[-1][2]


class _Lock:
    """An exclusive lock on a file, so that parallel test groups share one cache."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.fd = os.open(self.path, os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def _atomic_write(path, data):
    tmp = path.with_name(path.name + f".tmp{os.getpid()}")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def vmlinux(cache_dir, bzimage):
    """The ELF kernel inside a Debian bzImage, for QEMU's faster PVH entry. Cached."""
    cache_dir = Path(cache_dir)
    cache_dir.mkdir(parents=True, exist_ok=True)
    st = os.stat(bzimage)
    out = cache_dir / f"vmlinux-{Path(bzimage).name}-{st.st_size}-{int(st.st_mtime)}"
    with _Lock(cache_dir / "vmlinux.lock"):
        if out.exists():
            return out
        for old in cache_dir.glob("vmlinux-*"):
            old.unlink()
        data = Path(bzimage).read_bytes()
        start = data.find(b"\xfd7zXZ\x00")
        if start < 0:
            raise BuildError(f"{bzimage}: no XZ stream")
        dec = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        elf = dec.decompress(data[start:])
        if not elf.startswith(b"\x7fELF"):
            raise BuildError(f"{bzimage}: the XZ stream is not an ELF kernel")
        _atomic_write(out, elf)
        return out


class Cpio:
    """A newc archive written in memory."""

    def __init__(self):
        self.buf = io.BytesIO()
        self.ino = 1
        self.names = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name = name.lstrip("/")
        self.names.add(name)
        namez = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(namez), 0]
        self.ino += 1
        self.buf.write(b"070701" + b"".join(b"%08x" % f for f in fields))
        self.buf.write(namez + b"\0" * (-(110 + len(namez)) % 4))
        self.buf.write(data + b"\0" * (-len(data) % 4))

    def dir(self, name, mode=0o755):
        self._entry(name, stat.S_IFDIR | mode)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def chardev(self, name, major, minor, mode=0o600):
        self._entry(name, stat.S_IFCHR | mode, rdev=(major, minor))

    def tree(self, root):
        """Adds a staged directory tree, parents before children."""
        root = Path(root)
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for n in sorted(dirnames) + sorted(filenames):
                p = Path(dirpath) / n
                rel = str(p.relative_to(root))
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    self.symlink(rel, os.readlink(p))
                elif stat.S_ISDIR(st.st_mode):
                    self.dir(rel, stat.S_IMODE(st.st_mode))
                else:
                    self.file(rel, p.read_bytes(), stat.S_IMODE(st.st_mode))

    def gzip(self):
        self._entry("TRAILER!!!", 0)
        return gzip.compress(self.buf.getvalue(), compresslevel=6, mtime=0)


def ldd_closure(paths):
    """Every shared object the ELF files load at start, by the path the loader uses."""
    libs = set()
    for path in paths:
        res = subprocess.run(["ldd", str(path)], capture_output=True, text=True)
        if res.returncode != 0 and "not a dynamic executable" in res.stdout + res.stderr:
            continue
        for line in res.stdout.splitlines():
            line = line.strip()
            if "not found" in line:
                raise BuildError(f"{path}: {line}")
            m = re.match(r"\S+ => (/\S+) \(", line) or re.match(r"(/\S+) \(", line)
            if m:
                libs.add(m.group(1))
    return sorted(libs)


class Stage:
    """A merged-/usr root tree being put together on disk."""

    def __init__(self, root):
        self.root = Path(root)
        if self.root.exists():
            shutil.rmtree(self.root)
        self.root.mkdir(parents=True)

    def merged_usr(self):
        for d in ["usr/bin", "usr/sbin", "usr/lib", "usr/lib64"]:
            (self.root / d).mkdir(parents=True, exist_ok=True)
        for link in ["bin", "sbin", "lib", "lib64"]:
            os.symlink(f"usr/{link}", self.root / link)

    def path(self, guest_path):
        return self.root / str(guest_path).lstrip("/")

    def copy(self, host_path, guest_path=None, mode=None):
        dst = self.path(guest_path or host_path)
        dst.parent.mkdir(parents=True, exist_ok=True)
        if dst.is_symlink() or dst.exists():
            dst.unlink()
        shutil.copyfile(host_path, dst)  # dereferences: the guest gets the file itself
        os.chmod(dst, mode if mode is not None else stat.S_IMODE(os.stat(host_path).st_mode))

    def write(self, guest_path, data, mode=0o644):
        dst = self.path(guest_path)
        dst.parent.mkdir(parents=True, exist_ok=True)
        dst.write_bytes(data if isinstance(data, bytes) else data.encode())
        os.chmod(dst, mode)

    def link(self, guest_path, target):
        dst = self.path(guest_path)
        dst.parent.mkdir(parents=True, exist_ok=True)
        if dst.is_symlink() or dst.exists():
            dst.unlink()
        os.symlink(target, dst)

    def elves(self, paths):
        """Copies ELF files with their loader closure."""
        for p in paths:
            if not os.path.exists(p):
                raise BuildError(f"missing {p}")
        for lib in ldd_closure(paths):
            self.copy(lib)
        for p in paths:
            if not self.path(p).exists():
                self.copy(p)


def guest_program(name, out_dir, shared=False):
    """guest/NAME.c compiled for the guest, whose libraries are the host's: a program (static:
    under TCG a dynamic one's start costs milliseconds), or with shared a library to preload.
    Its path on the host."""
    out = Path(out_dir) / (f"{name}.so" if shared else name)
    flags = ["-shared", "-fPIC"] if shared else ["-static"]
    subprocess.run(["cc", "-O2", "-Wall", *flags, "-o", out, GUEST_DIR / f"{name}.c", "-ldl"],
                   check=True)
    return out


def module_files(version, names=MODULES):
    files = []
    for name in names:
        res = subprocess.run(["modprobe", "-S", version, "--show-depends", name],
                             capture_output=True, text=True, check=True)
        for line in res.stdout.splitlines():
            parts = line.split()
            if parts[:1] == ["insmod"] and "/arch/x86/crypto/" not in parts[1] \
                    and parts[1] not in files:
                files.append(parts[1])
    return files


def _is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def _base_inputs(version):
    """What the base image is made of, for its cache key."""
    files = ["/usr/bin/busybox", *BASE_ELVES, *UTIL_LINUX, "/etc/udev/udev.conf", __file__]
    files += [f"{MULTIARCH}/security/{m}" for m in PAM_MODULES]
    files += [f"{MULTIARCH}/{m}" for m in DLOPENED]
    files += sorted(str(p) for p in GUEST_DIR.iterdir())
    files += sorted(str(p) for p in Path("/usr/lib/udev").rglob("*")
                    if p.is_file() and "hwdb" not in p.name)
    files += module_files(version)
    return files


def _stage_base(stage, version):
    stage.merged_usr()
    for d in ["dev", "proc", "sys", "run", "tmp", "root", "etc", "var/log", "mnt"]:
        stage.path(d).mkdir(parents=True, exist_ok=True)
    os.chmod(stage.path("tmp"), 0o1777)

    stage.copy("/usr/bin/busybox")
    applets = subprocess.run(["/usr/bin/busybox", "--list-full"], capture_output=True,
                             text=True, check=True).stdout.split()
    for applet in applets:
        if Path(applet).name != "busybox":
            stage.link(applet, "/usr/bin/busybox")
    stage.link("init", "/usr/bin/busybox")

    udev_elves = []
    for p in sorted(Path("/usr/lib/udev").rglob("*")):
        rel = p.relative_to("/usr/lib/udev")
        # hwdb only adds *_FROM_DATABASE properties and costs boot time.
        if rel.parts[0].startswith("hwdb") or p.is_dir():
            continue
        stage.copy(p, Path("/usr/lib/udev") / rel)
        if _is_elf(p):
            udev_elves.append(str(p))
    stage.elves(BASE_ELVES + udev_elves + list(UTIL_LINUX))
    for path, mode in UTIL_LINUX.items():
        stage.copy(path, mode=mode)  # over busybox's link; the archive keeps the mode bits
    stage.link("usr/lib/systemd/systemd-udevd", "/usr/bin/udevadm")
    for link in KMOD_LINKS:
        stage.link(link, "/usr/bin/kmod")
    stage.copy("/etc/udev/udev.conf")

    stage.elves([f"{MULTIARCH}/security/{m}" for m in PAM_MODULES])
    stage.elves([f"{MULTIARCH}/{m}" for m in DLOPENED])

    moddir = f"/usr/lib/modules/{version}"
    mods = module_files(version)
    for m in mods:
        stage.copy(m, moddir + m[len(f"/lib/modules/{version}"):])
    for f in ["modules.order", "modules.builtin", "modules.builtin.modinfo"]:
        stage.copy(f"{moddir}/{f}")
    subprocess.run(["depmod", "-b", str(stage.root), version], check=True)
    order = [m[len(f"/lib/modules/{version}/"):] for m in mods]
    stage.write("etc/e2e/modules", "".join(f"{moddir}/{m}\n" for m in order))

    stage.write("etc/inittab", (GUEST_DIR / "inittab").read_bytes())
    stage.write("etc/init.d/rcS", (GUEST_DIR / "rcS").read_bytes(), 0o755)
    stage.write("usr/sbin/e2e-agent", (GUEST_DIR / "agent").read_bytes(), 0o755)
    stage.write("etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n")
    stage.write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
    stage.write("etc/shadow", "root:*:19000:0:99999:7:::\n", 0o600)
    stage.write("etc/group", "".join(f"{n}:x:{g}:\n" for n, g in GROUPS))
    stage.write("etc/hostname", "e2e\n")
    stage.write("etc/pam.d/other", "auth required pam_deny.so\naccount required pam_deny.so\n"
                "password required pam_deny.so\nsession required pam_deny.so\n")


def base_image(cache_dir):
    """The cached base layer: (path, kernel version)."""
    cache_dir = Path(cache_dir)
    cache_dir.mkdir(parents=True, exist_ok=True)
    version, _ = newest_kernel()
    h = hashlib.sha256(version.encode())
    for f in _base_inputs(version):
        st = os.stat(f)
        h.update(f"{f}\0{st.st_size}\0{st.st_mtime_ns}\0".encode())
    out = cache_dir / f"base-{h.hexdigest()[:16]}.cpio.gz"
    with _Lock(cache_dir / "base.lock"):
        if out.exists():
            return out, version
        for old in cache_dir.glob("base-*.cpio.gz"):
            old.unlink()
        stage = Stage(cache_dir / "base-stage")
        _stage_base(stage, version)
        cpio = Cpio()
        cpio.dir("dev")
        cpio.chardev("dev/console", 5, 1)
        cpio.tree(stage.root)
        _atomic_write(out, cpio.gzip())
        shutil.rmtree(stage.root)
        return out, version


class Overlay:
    """The project layer: binaries with their closure, configuration, users."""

    def __init__(self, stage_dir):
        self.stage = Stage(stage_dir)
        # The same layout as the base: an archive's directory where the base has a
        # symbolic link would replace the link.
        self.stage.merged_usr()

    def elf(self, host_path, guest_path):
        self.stage.elves([host_path])
        self.stage.copy(host_path, guest_path)
        return self

    def file(self, guest_path, data, mode=0o644):
        self.stage.write(guest_path, data, mode)
        return self

    def dir(self, guest_path, mode=0o755):
        self.stage.path(guest_path).mkdir(parents=True, exist_ok=True)
        os.chmod(self.stage.path(guest_path), mode)
        return self

    def build(self, base, out):
        cpio = Cpio()
        cpio.tree(self.stage.root)
        # The kernel unpacks concatenated archives in order: the overlay wins.
        Path(out).write_bytes(Path(base).read_bytes() + cpio.gzip())
        return Path(out)
