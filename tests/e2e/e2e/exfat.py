# SPDX-License-Identifier: Apache-2.0
"""Files in and out of an exFAT file system that mkfs.exfat made, without root or a driver:
no host tool writes into exFAT the way mtools does FAT, and the host kernel has no exFAT.

Only what the tests need: files (not directories) in the top directory, each written into
clusters of its own in one contiguous run (the "no FAT chain" form that the kernel writes too),
and read back whichever form the kernel used.
"""

import struct

END = 0xFFFFFFFF
FILE, STREAM, NAME, BITMAP = 0x85, 0xC0, 0xC1, 0x81
ATTR_DIRECTORY, ATTR_ARCHIVE = 0x10, 0x20
# 2026-01-01 00:00:00, in exFAT's timestamp layout (years from 1980, month, day; time zero).
STAMP = (2026 - 1980) << 25 | 1 << 21 | 1 << 16


def _checksum(data, skip=()):
    total = 0
    for i, b in enumerate(data):
        if i not in skip:
            total = (((total & 1) << 15) | (total >> 1)) + b & 0xFFFF
    return total


def _name_hash(name):
    # The up-case table maps ASCII as str.upper does; other names are not needed here.
    if not name.isascii():
        raise ValueError(f"{name!r}: only ASCII names are written")
    return _checksum(name.upper().encode("utf-16-le"))


class ExfatDir:
    """The top directory of the exFAT file system at a byte offset of an image."""

    def __init__(self, image, offset):
        self.image, self.offset = image, offset
        with open(image, "rb") as f:
            f.seek(offset)
            boot = f.read(512)
        if boot[3:11] != b"EXFAT   ":
            raise ValueError(f"{image}@{offset}: no exFAT boot sector")
        fat_offset, _, heap, self.clusters, self.root = struct.unpack_from("<IIIII", boot, 80)
        self.sector = 1 << boot[108]
        self.cluster = self.sector << boot[109]
        self.fat_at = offset + fat_offset * self.sector
        self.heap_at = offset + heap * self.sector

    def _at(self, cluster):
        return self.heap_at + (cluster - 2) * self.cluster

    def _read(self, f, at, size):
        f.seek(at)
        return f.read(size)

    def _chain(self, f, first, size, contiguous):
        count = -(-size // self.cluster)
        if contiguous:
            return list(range(first, first + count))
        chain = [first]
        while True:
            nxt = struct.unpack("<I", self._read(f, self.fat_at + 4 * chain[-1], 4))[0]
            if nxt == END or nxt < 2:
                return chain
            chain.append(nxt)

    def _root_entries(self, f):
        """(absolute offset, 32 bytes) of each slot of the top directory, in order."""
        for cluster in self._chain(f, self.root, 0, False):
            at = self._at(cluster)
            raw = self._read(f, at, self.cluster)
            for i in range(0, self.cluster, 32):
                yield at + i, raw[i:i + 32]

    def _sets(self, f):
        """(name, attributes, stream entry) of each file set of the top directory."""
        slots = list(self._root_entries(f))
        for i, (_, entry) in enumerate(slots):
            if entry[0] == 0:
                return
            if entry[0] != FILE:
                continue
            count, attributes = entry[1], struct.unpack_from("<H", entry, 4)[0]
            stream = slots[i + 1][1]
            length = stream[3]
            name = b"".join(slots[i + 2 + k][1][2:32] for k in range(count - 1))
            yield name.decode("utf-16-le")[:length], attributes, stream

    def _bitmap(self, f):
        for _, entry in self._root_entries(f):
            if entry[0] == BITMAP:
                first, size = struct.unpack_from("<IQ", entry, 20)
                return self._at(first), size
            if entry[0] == 0:
                break
        raise ValueError(f"{self.image}: no allocation bitmap")

    def names(self, path="/"):
        if path != "/":
            raise ValueError("only the top directory is read")
        with open(self.image, "rb") as f:
            return sorted(n + ("/" if a & ATTR_DIRECTORY else "") for n, a, _ in self._sets(f))

    def get(self, path):
        with open(self.image, "rb") as f:
            for name, _, stream in self._sets(f):
                if name != path.lstrip("/"):
                    continue
                flags, first, size = stream[1], *struct.unpack_from("<IQ", stream, 20)
                if size == 0:
                    return b""
                data = b"".join(self._read(f, self._at(c), self.cluster)
                                for c in self._chain(f, first, size, flags & 2))
                return data[:size]
        raise FileNotFoundError(path)

    def _allocate(self, f, count):
        """The first cluster of count free clusters in a row, marked used in the bitmap."""
        at, size = self._bitmap(f)
        bits = bytearray(self._read(f, at, size))
        run = 0
        for i in range(self.clusters):
            run = 0 if bits[i // 8] >> (i % 8) & 1 else run + 1
            if run == count:
                for k in range(i - count + 1, i + 1):
                    bits[k // 8] |= 1 << (k % 8)
                f.seek(at)
                f.write(bits)
                return i - count + 1 + 2
        raise ValueError(f"{self.image}: no {count} free clusters in a row")

    def _entry_set(self, name, first, size):
        units = name.encode("utf-16-le")
        parts = [units[i:i + 30] for i in range(0, len(units), 30)]
        primary = bytearray(32)
        struct.pack_into("<BBHHHIII", primary, 0, FILE, 1 + len(parts), 0, ATTR_ARCHIVE, 0,
                         STAMP, STAMP, STAMP)
        stream = bytearray(32)
        struct.pack_into("<BBBBHHQIIQ", stream, 0, STREAM, 3 if size else 1, 0, len(name),
                         _name_hash(name), 0, size, 0, first, size)
        names = [struct.pack("<BB30s", NAME, 0, p) for p in parts]
        raw = bytes(primary) + bytes(stream) + b"".join(names)
        struct.pack_into("<H", primary, 2, _checksum(raw, skip=(2, 3)))
        return bytes(primary) + raw[32:]

    def put(self, path, data):
        name = path.lstrip("/")
        if "/" in name or len(name) > 255:
            raise ValueError(f"{path}: only names in the top directory are written")
        with open(self.image, "r+b") as f:
            if any(n == name for n, _, _ in self._sets(f)):
                raise FileExistsError(path)
            first = self._allocate(f, -(-len(data) // self.cluster)) if data else 0
            if data:
                f.seek(self._at(first))
                f.write(data)
            entries = self._entry_set(name, first, len(data))
            self._place(f, entries)

    def _place(self, f, entries):
        """Writes the entry set into the first free slots in a row of the top directory."""
        need, run, start = len(entries) // 32, 0, None
        for at, entry in self._root_entries(f):
            if entry[0] & 0x80:
                run, start = 0, None
                continue
            start = at if run == 0 else start
            run += 1
            if run == need:
                contiguous = start + 32 * (need - 1) == at  # one cluster: the slots are adjacent
                if not contiguous:
                    raise ValueError(f"{self.image}: entry set across clusters is not written")
                f.seek(start)
                f.write(entries)
                return
        raise ValueError(f"{self.image}: top directory full")

    def mkdir(self, path):
        raise ValueError("directories are not written on exFAT sticks")
