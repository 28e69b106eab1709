# SPDX-License-Identifier: Apache-2.0
"""Hostile sticks: many partitions on one image, odd file systems, and a seeded generator
of envelope files, each with what korvel and pam_tovra must make of it.

    gen = Generator(seed, key.command("/bin/touch", "/run/e2e/ran"))
    files = gen.batch(40)                       # [Envelope(kind, data, outcome)]
    stick = Multi.build(path, [Part(Fat({"command.json": f.data})) for f in files])
    stick.nodes("/dev/sda")                     # the kernel's partition nodes, in event order

An outcome knows the daemon's lines after the walk of the envelope file (`korvel`) and the
module's records for its partition (`module`); texts are exact strings or compiled patterns.
"""

import json
import random
import re
import struct
import subprocess
from dataclasses import dataclass, field

from .sticks import SECTOR, MTOOLS_ENV, Fat, FatDir, Stick

MIB_SECTORS = 1024 * 1024 // SECTOR
ENVELOPE_BOUND = 1 << 20  # the largest envelope file the reader takes
MAX_DEPTH = 512           # the deepest nesting the reader takes
MOUNT_EINVAL = "error during mount : 22"


def _run(cmd):
    res = subprocess.run(cmd, capture_output=True, env=MTOOLS_ENV)
    if res.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))}: {res.stderr.decode(errors='replace')}")
    return res.stdout


# -- what the programs make of a file ----------------------------------------------------

def _prefixed(prefix, text):
    if isinstance(text, re.Pattern):
        return re.compile(re.escape(prefix) + text.pattern, re.S)
    return prefix + text


@dataclass
class ModuleView:
    """A partition as the module reports it: records after its "About to mount" record,
    the lines it prints, and whether it counts as an envelope found."""
    records: list
    out: list = field(default_factory=list)
    found: bool = False


class Refused:
    """The reader turns the file down; `error` is its text."""

    def __init__(self, error):
        self.error = error

    def korvel(self, mp):
        return [_prefixed("err : ", self.error)]

    def module(self, mp):
        return ModuleView([("err", _prefixed("Error reading json : ", self.error)),
                           ("info", f"Unmount {mp}"), ("err", _prefixed("Error : ", self.error))])


class TooLarge(Refused):
    """Past the envelope bound: refused before anything is decoded."""

    def __init__(self):
        super().__init__(None)

    def _error(self, mp, name):
        return f"read {mp}/{name}: file is larger than {ENVELOPE_BOUND} bytes"

    def korvel(self, mp):
        return [f"err : {self._error(mp, 'command.json')}"]

    def module(self, mp):
        error = self._error(mp, "auth.json")
        return ModuleView([("err", f"Error reading json : {error}"), ("info", f"Unmount {mp}"),
                           ("err", f"Error : {error}")])


class Null:
    """The literal null: no envelope, and nothing said about it."""

    def korvel(self, mp):
        return []

    def module(self, mp):
        return ModuleView([("info", f"Unmount {mp}")])


class BadSign:
    """An envelope whose signature does not hold."""

    def korvel(self, mp):
        return ["sign mismatch"]

    def module(self, mp):
        return Rejected("json signature mismatch").module(mp)


class Rejected:
    """A signed authorization the check turns down (module only)."""

    def __init__(self, reason):
        self.reason = reason

    def module(self, mp):
        return ModuleView([("info", f"Unmount {mp}"), ("err", _prefixed("Error : ", self.reason))],
                          [self.reason], True)


class Accepted:
    """A signed authorization the check takes (module only)."""

    def module(self, mp):
        return ModuleView([("info", f"Unmount {mp}")], [], True)


class PayloadRefused:
    """Signed, but the command payload doesn't decode: nothing runs, nothing more is said."""

    def korvel(self, mp):
        return ["Valid json : proceed"]


class Runs:
    """Signed and decoded: the runner's result, the output the log holds, and what the
    stick's copy holds (None: there is no copy)."""

    def __init__(self, result, output, copied=...):
        self.result, self.output = result, output
        self.copied = output if copied is ... else copied

    def korvel(self, mp):
        return ["Valid json : proceed", "Log Dir not set, use default instead",
                _prefixed("command finished with ", self.result)]


# -- partitions ----------------------------------------------------------------------------

class Raw:
    """Bytes where a file system should be, in a partition that claims to be FAT."""
    kind, mbr_type = "raw", 0x0C

    def __init__(self, data):
        self.data = data

    def make(self, image, offset, size):
        with open(image, "r+b") as f:
            f.seek(offset)
            f.write(self.data[:size])


class _FatEntries:
    """The root directory of a FAT12/16 file system at a byte offset of an image."""

    def __init__(self, image, offset):
        with open(image, "rb") as f:
            f.seek(offset)
            boot = f.read(SECTOR)
        bps, _, reserved, fats, entries = struct.unpack_from("<HBHBH", boot, 11)
        per_fat = struct.unpack_from("<H", boot, 22)[0]
        if not entries or not per_fat:
            raise ValueError("not FAT12/16: the root directory has no fixed place")
        self.image = image
        self.start = offset + (reserved + fats * per_fat) * bps
        self.size = entries * 32

    def read(self):
        with open(self.image, "rb") as f:
            f.seek(self.start)
            return bytearray(f.read(self.size))

    def write(self, data):
        with open(self.image, "r+b") as f:
            f.seek(self.start)
            f.write(data)


class FullFat(Fat):
    """FAT whose every free byte goes to a file named "filler" after the entries."""

    def make(self, image, offset, size):
        super().make(image, offset, size)
        fat = FatDir(image, offset)
        listing = _run(["mdir", "-i", fat.drive, "::/"]).decode()
        free = int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))
        fat.put("/filler", b"f" * free)


class ManyFiles:
    """FAT16 whose root directory holds `count` empty files F0000000.TXT, F0000001.TXT, ...
    with short names only, written straight into the directory (mtools needs minutes for
    tens of thousands), then `entries` put with mtools. The directory has `room` slots."""
    kind, mbr_type = "fat", 0x0E

    def __init__(self, count, entries=None, room=None):
        self.count, self.entries = count, entries or {}
        self.room = room or count + 16 * (len(entries or ()) + 1)

    def names(self):
        return [f"F{i:07d}.TXT" for i in range(self.count)]

    def make(self, image, offset, size):
        room = self.room
        _run(["mkfs.fat", "--invariant", "-F", "16", "-r", str(room),
              f"--offset={offset // SECTOR}", "-h", str(offset // SECTOR), "-i", "E2E00003",
              str(image), str(size // 1024)])
        root = _FatEntries(image, offset)
        data = root.read()
        at = next(i for i in range(0, len(data), 32) if data[i] == 0)
        for i in range(self.count):
            # Archive attribute, dated 1980-01-01, no cluster, empty.
            data[at:at + 32] = struct.pack("<11sBBBHHHHHHHI", f"F{i:07d}TXT".encode(), 0x20, 0, 0,
                                           0, 0x21, 0x21, 0, 0, 0x21, 0, 0)
            at += 32
        root.write(data)
        fat = FatDir(image, offset)
        for name, value in self.entries.items():
            fat.put("/" + name, value)


# A long-name character slot in a 32-byte long-name entry, by byte offset.
_LFN_SLOTS = (1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30)


class ControlNames:
    """FAT with long names that hold control characters. FAT forbids them and mtools refuses
    them, but a crafted stick carries whatever it likes: the names go on with placeholders,
    which are then patched in the long-name entries."""
    kind, mbr_type = "fat", 0x0C
    PLACEHOLDERS = {"#": "\n", "^": "\x1b", "`": "\r"}

    def __init__(self, entries):
        self.entries = entries  # keyed by names with placeholders

    def names(self):
        table = str.maketrans(self.PLACEHOLDERS)
        return [name.translate(table) for name in self.entries]

    def make(self, image, offset, size):
        _run(["mkfs.fat", "--invariant", "-F", "12", f"--offset={offset // SECTOR}", "-h",
              str(offset // SECTOR), "-i", "E2E00004", str(image), str(size // 1024)])
        fat = FatDir(image, offset)
        for name, value in self.entries.items():
            fat.put("/" + name, value)
        root = _FatEntries(image, offset)
        data = root.read()
        for entry in range(0, len(data), 32):
            if data[entry + 11] != 0x0F or data[entry] in (0, 0xE5):
                continue
            for slot in _LFN_SLOTS:
                at = entry + slot
                char = chr(struct.unpack_from("<H", data, at)[0])
                if char in self.PLACEHOLDERS:
                    struct.pack_into("<H", data, at, ord(self.PLACEHOLDERS[char]))
        root.write(data)


class LyingSize:
    """FAT12 with one file whose directory entry claims more bytes than its cluster chain
    holds, so that reading it runs off the end of the chain."""
    kind, mbr_type = "fat", 0x0C

    def __init__(self, name, data, claimed):
        self.name, self.data, self.claimed = name, data, claimed

    def make(self, image, offset, size):
        _run(["mkfs.fat", "--invariant", "-F", "12", f"--offset={offset // SECTOR}", "-h",
              str(offset // SECTOR), "-i", "E2E00005", str(image), str(size // 1024)])
        FatDir(image, offset).put("/" + self.name, self.data)
        root = _FatEntries(image, offset)
        data = root.read()
        # The file's own entry: the only one that is neither a long-name piece nor a label.
        entry = next(i for i in range(0, len(data), 32)
                     if data[i] not in (0, 0xE5) and not data[i + 11] & 0x08)
        struct.pack_into("<I", data, entry + 28, self.claimed)
        root.write(data)


@dataclass
class Part:
    maker: object      # a partition maker: make(image, offset, size), kind, mbr_type
    mib: int = 2


class Multi(Stick):
    """An MBR stick with one primary partition and the rest logical in an extended one, so
    that one plug brings a session per partition. The extended partition has a node too
    (number 2): two sectors of partition table that nobody can mount."""

    EXTENDED = 0x0F

    @classmethod
    def build(cls, path, parts):
        starts, cur = [], MIB_SECTORS
        table = bytearray(SECTOR)
        struct.pack_into("<I", table, 440, 0xE2E0E2E1)
        chs = b"\xfe\xff\xff"
        ebrs = []
        for i, part in enumerate(parts):
            if i > 0:
                ebrs.append(cur)
                cur += MIB_SECTORS
            starts.append(cur)
            cur += part.mib * MIB_SECTORS
        end = cur
        cls._blank(path, end * SECTOR + 1024 * 1024)
        with open(path, "r+b") as f:
            struct.pack_into("<B3sB3sII", table, 446, 0, chs, parts[0].maker.mbr_type, chs,
                             starts[0], parts[0].mib * MIB_SECTORS)
            if ebrs:
                ext = ebrs[0]
                struct.pack_into("<B3sB3sII", table, 462, 0, chs, cls.EXTENDED, chs, ext, end - ext)
                for k, ebr in enumerate(ebrs):
                    part = parts[k + 1]
                    record = bytearray(SECTOR)
                    struct.pack_into("<B3sB3sII", record, 446, 0, chs, part.maker.mbr_type, chs,
                                     starts[k + 1] - ebr, part.mib * MIB_SECTORS)
                    if k + 1 < len(ebrs):
                        following = ebrs[k + 1]
                        struct.pack_into("<B3sB3sII", record, 462, 0, chs, 0x05, chs,
                                         following - ext,
                                         starts[k + 2] + parts[k + 2].mib * MIB_SECTORS - following)
                    record[510:512] = b"\x55\xaa"
                    f.seek(ebr * SECTOR)
                    f.write(record)
            table[510:512] = b"\x55\xaa"
            f.seek(0)
            f.write(table)
        offsets = [s * SECTOR for s in starts]
        for part, off in zip(parts, offsets):
            part.maker.make(path, off, part.mib * 1024 * 1024)
        return cls(path, [p.maker for p in parts], offsets, end * SECTOR)

    def nodes(self, disk):
        """(node, partition index or None for the extended one) in the kernel's order."""
        out = [(f"{disk}1", 0)]
        if len(self.partitions) > 1:
            out.append((f"{disk}2", None))
            out += [(f"{disk}{4 + i}", i) for i in range(1, len(self.partitions))]
        return out


# -- envelope files ------------------------------------------------------------------------

@dataclass
class Envelope:
    kind: str
    data: bytes
    outcome: object


def envelope_text(payload, sign, sign_key="sign", payload_key="payload", extra=""):
    """An envelope file built by hand, so that members can be odd, repeated or padded."""
    return (f'{{{json.dumps(payload_key)}: {json.dumps(payload)}, '
            f'{json.dumps(sign_key)}: {json.dumps(sign)}{extra}}}').encode()


def nested(depth, inner="0"):
    """`depth` arrays inside each other."""
    return "[" * depth + inner + "]" * depth


def depth_error_offset(text, depth):
    """Where the reader stops a text that nests deeper than `depth`: the offset of the
    opening bracket that would be level `depth` + 1."""
    level = 0
    in_string = escaped = False
    for i, c in enumerate(text):
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            level += 1
            if level > depth:
                return i
        elif c in "]}":
            level -= 1
    raise ValueError("the text is not that deep")


# Member names the decoder matches to the envelope's fields, written in many ways; "ſign"
# (long s) folds to "sign".
FIELD_KEYS = ["payload", "PAYLOAD", "Payload", "pAyLoAd", "sign", "SIGN", "Sign", "\u017fign"]
OTHER_KEYS = ["comment", "", "x", "payloads", "signature", "pay load", "sign\u0000",
              "p\u0430yload", "\u00e9", "\U0001f600"]
NUMBERS = ["0", "-0", "1", "-12.5e-3", "1E+2", "1e308", "123456789012345678901234567890",
           "0.000001", "-9007199254740993"]
WS = [" ", "\t", "\r", "\n"]
ESCAPED = [0, 0x1F, 0x7F, 0xE9, 0x2028, 0xFEFF, 0xFFFF]  # code points written as \uXXXX
SIGN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
# Bytes no JSON value can start with.
BAD_FIRST = (b"}]:,'<>=;!@#%^&*()abcdeghijklmopqrsuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
             b"\x00\x01\x1b\x7f\x80\xc0\xfe\xff")


class Generator:
    """Envelope files from a seeded random source; `signed` is a real envelope whose
    payload must never be acted on (it is truncated and mutated here)."""

    def __init__(self, seed, signed):
        self.rng = random.Random(seed)
        self.signed = signed
        parsed = json.loads(signed)
        self.payload, self.sign = parsed["payload"], parsed["sign"]

    # JSON text, always well formed; bytes because strings may hold invalid UTF-8.

    def ws(self):
        return "".join(self.rng.choice(WS) for _ in range(self.rng.choice((0, 0, 0, 1, 3))))

    def string(self, text=None):
        """A JSON string: of `text`, escaped at random, or of random pieces."""
        r = self.rng
        if text is not None:
            return b'"' + b"".join(self._escaped(c) for c in text) + b'"'
        pieces = []
        for _ in range(r.randrange(0, 12)):
            pieces.append(r.choice([
                lambda: r.choice("abcXYZ019 -_./").encode(),
                lambda: r.choice([b'\\"', b"\\\\", b"\\/", b"\\b", b"\\f", b"\\n", b"\\r", b"\\t"]),
                lambda: f"\\u{r.choice(ESCAPED + [r.randrange(0x20, 0xd800)]):04x}".encode(),
                lambda: f"\\u{r.randrange(0xd800, 0xe000):04x}".encode(),   # lone surrogate
                lambda: b"\\ud83d\\ude00",                                    # a pair
                lambda: r.choice(["é", "中", "😀", "\u2028"]).encode(),
                lambda: r.choice([b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\xe2\x82"]),  # not UTF-8
            ])())
        return b'"' + b"".join(pieces) + b'"'

    def _escaped(self, c):
        if c in '"\\' or ord(c) < 0x20:
            return f"\\u{ord(c):04x}".encode()
        if self.rng.random() < 0.3 and ord(c) < 0x10000:
            return f"\\u{ord(c):04x}".encode()
        return c.encode()

    def value(self, depth=0):
        r = self.rng
        kinds = ["null", "true", "false", "number", "string"]
        if depth < 5:
            kinds += ["array", "object"] * 2
        kind = r.choice(kinds)
        if kind in ("null", "true", "false"):
            return kind.encode()
        if kind == "number":
            return r.choice(NUMBERS).encode()
        if kind == "string":
            return self.string()
        if kind == "array":
            items = [self.value(depth + 1) for _ in range(r.randrange(0, 5))]
            return self._container(b"[", b"]", items)
        members = [self.string() + (self.ws() + ":" + self.ws()).encode() + self.value(depth + 1)
                   for _ in range(r.randrange(0, 5))]
        return self._container(b"{", b"}", members)

    def _container(self, open_, close, items):
        sep = (self.ws() + "," + self.ws()).encode()
        return open_ + self.ws().encode() + sep.join(items) + self.ws().encode() + close

    # The kinds of file.

    def random_object(self):
        """An object whose members may name the envelope's fields in any spelling, with
        values of any type: a type error if a field gets anything but a string or null."""
        r = self.rng
        members, type_error = [], False
        for _ in range(r.randrange(0, 7)):
            if r.random() < 0.5:
                key = r.choice(FIELD_KEYS)
                if r.random() < 0.6:
                    value = r.choice([self.string(), b"null"])
                else:
                    value = r.choice([self.value(1), b"1", b"[]", b"{}", b"true"])
                    type_error |= value not in (b"null",) and not value.startswith(b'"')
            else:
                key = r.choice(OTHER_KEYS)
                value = self.value(1)
            members.append(self.string(key) + b":" + self.ws().encode() + value)
        text = self._container(b"{", b"}", members)
        outcome = Refused(re.compile(r"cannot unmarshal \w+ into field .* at offset \d+")) \
            if type_error else BadSign()
        return Envelope("random object", self._padded(text), outcome)

    def random_value(self):
        """A document that is not an object: null, or the wrong type for an envelope."""
        text = self.value(0)
        while text.startswith(b"{"):
            text = self.value(0)
        if text == b"null":
            return Envelope("random value", self._padded(text), Null())
        return Envelope("random value", self._padded(text), Refused(re.compile(
            r"cannot unmarshal \w+ into envelope of type object at offset \d+")))

    def _padded(self, text):
        return self.ws().encode() + text + self.ws().encode()

    def truncated(self):
        cut = self.rng.randrange(len(self.signed))
        return Envelope("truncated", self.signed[:cut],
                        Refused(f"unexpected end of JSON input at offset {cut}"))

    def garbage(self):
        r = self.rng
        lead = self.ws().encode()
        body = bytes([r.choice(BAD_FIRST)]) + r.randbytes(r.randrange(0, 3000))
        return Envelope("garbage", lead + body,
                        Refused(re.compile(rf"invalid character .* at offset {len(lead)}", re.S)))

    def trailing(self):
        """A well-formed document followed by more than white space."""
        r = self.rng
        doc = r.choice([self.signed, self.value(0)])
        gap = r.choice(WS).encode() + self.ws().encode()
        extra = r.choice([b"}", b"{}", b"null", b"1", b'"x"', b"\x00", r.randbytes(20)])
        while extra[:1] in (b" ", b"\t", b"\r", b"\n"):
            extra = b"x" + extra
        at = len(doc) + len(gap)
        return Envelope("trailing", doc + gap + extra,
                        Refused(re.compile(rf"invalid character .* at offset {at}", re.S)))

    def sign_mutated(self):
        """The real envelope with its signature changed in one place."""
        r = self.rng
        sign = list(self.sign)
        at = r.randrange(len(sign))
        how = r.choice(["swap", "swap", "alien", "pad", "cut"])
        if how == "swap":
            sign[at] = r.choice(SIGN_ALPHABET.replace(sign[at], ""))
        elif how == "alien":
            sign[at] = r.choice("+/=.!~ \u00e9")
        elif how == "pad":
            sign.append("=")
        else:
            del sign[at:]
        return Envelope("signature changed", envelope_text(self.payload, "".join(sign)), BadSign())

    def payload_mutated(self):
        """The real envelope with one letter or digit of its payload changed."""
        r = self.rng
        payload = list(self.payload)
        spots = [i for i, c in enumerate(payload) if c.isalnum()]
        at = r.choice(spots)
        payload[at] = r.choice([c for c in "abcdefxyzABCXYZ0123456789" if c != payload[at]])
        return Envelope("payload changed", envelope_text("".join(payload), self.sign), BadSign())

    def batch(self, n):
        makers = [self.random_object] * 5 + [self.random_value] * 2 + [self.truncated] * 4 + \
                 [self.garbage] * 3 + [self.trailing] * 2 + [self.sign_mutated] * 2 + \
                 [self.payload_mutated] * 2
        return [self.rng.choice(makers)() for _ in range(n)]
