# SPDX-License-Identifier: Apache-2.0
"""USB stick images, made and read without root: an MBR or a GPT of our own, mkfs, mtools
(for exFAT, exfat.py).

    stick = Stick.mbr(path, Fat({"command.json": data}), Ext2({"f": b"x"}))
    stick = Stick.mbr(path, Exfat({"auth.json": data}))
    stick = Stick.whole_fat(path, {"auth.json": data})
    stick.files()            # {name: bytes} of partition 1's top directory
"""

import os
import struct
import subprocess
import tempfile
import uuid
import zlib
from pathlib import Path

from .exfat import ExfatDir

SECTOR = 512
FIRST = 2048          # 1 MiB aligned, as partitioning tools do
PART_MIB = 8

MTOOLS_ENV = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}


def _run(cmd, **kw):
    res = subprocess.run(cmd, capture_output=True, env=MTOOLS_ENV, **kw)
    if res.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))}: {res.stderr.decode(errors='replace')}")
    return res.stdout


class Fat:
    """A FAT file system; entries are files (bytes) or directories (a dict, maybe empty)."""
    kind, mbr_type = "fat", 0x0C

    def __init__(self, entries=None):
        self.entries = entries or {}

    def make(self, image, offset, size):
        _run(["mkfs.fat", "--invariant", f"--offset={offset // SECTOR}", "-h",
              str(offset // SECTOR), "-i", "E2E00001", str(image), str(size // 1024)])
        put_entries(FatDir(image, offset), "", self.entries)


class Exfat:
    """An exFAT file system made by mkfs.exfat; files in its top directory only (exfat.py)."""
    kind, mbr_type = "exfat", 0x07

    def __init__(self, entries=None):
        self.entries = entries or {}

    def make(self, image, offset, size):
        with tempfile.NamedTemporaryFile() as f:
            f.truncate(size)
            _run(["mkfs.exfat", "-L", "E2E", f.name])
            with open(image, "r+b") as out:
                out.seek(offset)
                out.write(Path(f.name).read_bytes())
        put_entries(ExfatDir(image, offset), "", self.entries)


class Ext2:
    kind, mbr_type = "ext2", 0x83

    def __init__(self, entries=None):
        self.entries = entries or {}

    def make(self, image, offset, size):
        with tempfile.TemporaryDirectory() as d:
            _write_tree(Path(d), self.entries)
            _run(["mkfs.ext2", "-q", "-F", "-b", "1024", "-d", d, "-E", f"offset={offset}",
                  str(image), str(size // 1024)])


class Blank:
    kind, mbr_type = "blank", 0x83

    def make(self, image, offset, size):
        pass  # the image is zeros already


def _write_tree(root, entries):
    for name, value in entries.items():
        if isinstance(value, dict):
            (root / name).mkdir()
            _write_tree(root / name, value)
        else:
            (root / name).write_bytes(value)


def put_entries(fat, prefix, entries):
    for name, value in entries.items():
        path = f"{prefix}/{name}"
        if isinstance(value, dict):
            fat.mkdir(path)
            put_entries(fat, path, value)
        else:
            fat.put(path, value)


class FatDir:
    """mtools on a FAT file system at a byte offset of an image."""

    def __init__(self, image, offset):
        self.drive = f"{image}@@{offset}"

    def put(self, path, data):
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            _run(["mcopy", "-D", "o", "-i", self.drive, f.name, f"::{path}"])

    def mkdir(self, path):
        _run(["mmd", "-i", self.drive, f"::{path}"])

    def names(self, path="/"):
        """Top-level names of a directory, as stored (directories end in "/")."""
        out = _run(["mdir", "-b", "-i", self.drive, f"::{path}"]).decode()
        prefix = "::" + path.rstrip("/") + "/"
        return sorted(line[len(prefix):] for line in out.splitlines() if line.startswith(prefix))

    def get(self, path):
        return _run(["mcopy", "-n", "-i", self.drive, f"::{path}", "-"])


class Stick:
    def __init__(self, path, partitions, offsets, size):
        self.path = Path(path)
        self.partitions = partitions
        self.offsets = offsets
        self.size = size

    @classmethod
    def mbr(cls, path, *partitions, part_mib=PART_MIB):
        """An MBR with the given partitions, each part_mib large, from sector 2048."""
        part = part_mib * 1024 * 1024
        size = FIRST * SECTOR + part * len(partitions) + 1024 * 1024
        mbr = bytearray(SECTOR)
        struct.pack_into("<I", mbr, 440, 0xE2E0E2E0)  # disk signature
        offsets = []
        for i, p in enumerate(partitions):
            start = FIRST + i * part // SECTOR
            struct.pack_into("<B3sB3sII", mbr, 446 + 16 * i, 0, b"\xfe\xff\xff", p.mbr_type,
                             b"\xfe\xff\xff", start, part // SECTOR)
            offsets.append(start * SECTOR)
        mbr[510:512] = b"\x55\xaa"
        cls._blank(path, size)
        with open(path, "r+b") as f:
            f.write(mbr)
        for p, off in zip(partitions, offsets):
            p.make(path, off, part)
        return cls(path, list(partitions), offsets, size)

    @classmethod
    def gpt(cls, path, first, extra, extra_sectors=64, part_mib=PART_MIB):
        """A GPT of our own with `first` as partition 1, part_mib large, and `extra` small
        blank partitions after it: one plug then yields a burst of partition events."""
        part = part_mib * 1024 * 1024 // SECTOR
        count = extra + 1
        table = -(-count * 128 // SECTOR)  # sectors of the entry array
        total = FIRST + part + extra * extra_sectors + 2048
        cls._blank(path, total * SECTOR)
        ranges = [(FIRST, FIRST + part - 1)] + [
            (FIRST + part + i * extra_sectors, FIRST + part + (i + 1) * extra_sectors - 1)
            for i in range(extra)]
        basic_data = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7").bytes_le
        entries = b"".join(
            struct.pack("<16s16sQQQ72s", basic_data, uuid.UUID(int=0xE2E0 << 64 | i).bytes_le,
                        lo, hi, 0, f"p{i + 1}".encode("utf-16-le"))
            for i, (lo, hi) in enumerate(ranges)).ljust(table * SECTOR, b"\0")

        def header(mine, other, array):
            fields = [b"EFI PART", 0x10000, 92, 0, 0, mine, other, 2 + table, total - 2 - table,
                      uuid.UUID(int=0xE2E0E2E0).bytes_le, array, count, 128, zlib.crc32(entries[:count * 128])]
            raw = struct.pack("<8sIIIIQQQQ16sQIII", *fields)
            fields[3] = zlib.crc32(raw)
            return struct.pack("<8sIIIIQQQQ16sQIII", *fields).ljust(SECTOR, b"\0")

        mbr = bytearray(SECTOR)  # protective: one partition of type 0xEE over the whole disk
        struct.pack_into("<B3sB3sII", mbr, 446, 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1,
                         min(total - 1, 0xFFFFFFFF))
        mbr[510:512] = b"\x55\xaa"
        with open(path, "r+b") as f:
            f.write(bytes(mbr) + header(1, total - 1, 2) + entries)
            f.seek((total - 1 - table) * SECTOR)
            f.write(entries + header(total - 1, 1, total - 1 - table))
        first.make(path, FIRST * SECTOR, part * SECTOR)
        return cls(path, [first] + [Blank() for _ in range(extra)], [FIRST * SECTOR], total * SECTOR)

    @classmethod
    def whole_fat(cls, path, entries=None, mib=PART_MIB):
        """FAT on the whole disk, with no partition table."""
        size = mib * 1024 * 1024
        cls._blank(path, size)
        _run(["mkfs.fat", "--invariant", "--mbr=n", "-i", "E2E00002", str(path),
              str(size // 1024)])
        fat = Fat(entries)
        put_entries(FatDir(path, 0), "", fat.entries)
        return cls(path, [fat], [0], size)

    @classmethod
    def blank(cls, path, mib=PART_MIB):
        cls._blank(path, mib * 1024 * 1024)
        return cls(path, [], [], mib * 1024 * 1024)

    @staticmethod
    def _blank(path, size):
        with open(path, "wb") as f:
            f.truncate(size)

    def fat(self, part=1):
        p = self.partitions[part - 1]
        if p.kind != "fat":
            raise ValueError(f"partition {part} of {self.path} is {p.kind}")
        return FatDir(self.path, self.offsets[part - 1])

    def volume(self, part=1):
        """The FAT or exFAT partition's files, each read the same way."""
        p = self.partitions[part - 1]
        if p.kind == "exfat":
            return ExfatDir(self.path, self.offsets[part - 1])
        return self.fat(part)

    def files(self, part=1):
        """{name: bytes} of the files in a FAT or exFAT partition's top directory; read it
        only while the stick is unplugged."""
        volume = self.volume(part)
        return {n: volume.get("/" + n) for n in volume.names() if not n.endswith("/")}

    def names(self, part=1):
        return self.volume(part).names()
