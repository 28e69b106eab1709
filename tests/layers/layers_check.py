#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Keeps the include rules of HACKING.md true: each folder of the core includes only folders
of a lower layer (and itself), and each program includes only the core, itself and what the
table below lets it.

Usage: layers_check.py TOP        checks the tree at TOP; exit 1 listing each broken rule
       layers_check.py --self-test  checks that a planted break is found
"""
import pathlib
import re
import sys
import tempfile

# The core's folders, lowest first; a folder may include its own and those of a lower rank,
# never one of the same rank.
CORE_RANKS = {
    "util": 0,
    "config": 1, "crypto": 1, "json": 1,
    "onetimetoken": 2,
    "stick": 3,
    "verdict": 4,
    "fleet": 5,
}

# The programs: what each may include besides the core and itself. The pass service runs the
# module's pass library; nothing runs the other way.
PROGRAMS = {
    "src/korvel": set(),
    "src/pam-tovra": set(),
    "src/tovra-pass": {"pam-tovra"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = ("*.cpp", "*.hpp", "*.h", "*.c")


def sources(folder):
    for pattern in SOURCES:
        yield from sorted(folder.rglob(pattern))


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def core_breaks(top):
    core = top / "src" / "commons"
    # A folder that holds no source (one left behind by a move) has nothing to check.
    for folder in sorted(p for p in core.iterdir() if p.is_dir() and any(sources(p))):
        if folder.name not in CORE_RANKS:
            yield f"src/commons/{folder.name}: a folder with no layer (give it one in HACKING.md and tests/layers/layers_check.py)"
            continue
        rank = CORE_RANKS[folder.name]
        for path in sources(folder):
            for inc in includes(path):
                parts = inc.split("/")
                if parts[0] != "commons" or len(parts) < 3:
                    yield f"{path.relative_to(top)}: includes {inc}, outside the core"
                    continue
                other = parts[1]
                if other == folder.name:
                    continue
                if other not in CORE_RANKS:
                    yield f"{path.relative_to(top)}: includes {inc}, a folder with no layer"
                elif CORE_RANKS[other] >= rank:
                    yield f"{path.relative_to(top)}: includes {inc}, not below {folder.name}"


def program_breaks(top):
    for name, allowed in PROGRAMS.items():
        folder = top / name
        if not folder.is_dir():
            continue
        own = folder.name
        for path in sources(folder):
            for inc in includes(path):
                first = inc.split("/")[0]
                if "/" not in inc or first in ("commons", own) or first in allowed:
                    continue
                yield f"{path.relative_to(top)}: includes {inc}, another program's"


def breaks(top):
    return list(core_breaks(top)) + list(program_breaks(top))


def plant(top, relative, text):
    path = top / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def self_test():
    with tempfile.TemporaryDirectory() as scratch:
        top = pathlib.Path(scratch)
        plant(top, "src/commons/util/a.hpp", "#include <string>\n")
        plant(top, "src/commons/crypto/b.cpp", '#include "commons/util/a.hpp"\n#include "commons/json/c.hpp"\n')
        plant(top, "src/commons/json/c.hpp", '#include "commons/verdict/d.hpp"\n')
        plant(top, "src/commons/verdict/d.hpp", '#include "commons/stick/e.hpp"\n#include "korvel/f.hpp"\n')
        plant(top, "src/commons/gadgets/g.hpp", "")
        plant(top, "src/commons/empty/notes.txt", "")
        plant(top, "src/pam-tovra/h.cpp", '#include "tovra-pass/i.hpp"\n#include "commons/verdict/d.hpp"\n')
        plant(top, "src/tovra-pass/i.cpp", '#include "pam-tovra/h.hpp"\n')
        found = breaks(top)
        expected = [
            "src/commons/crypto/b.cpp: includes commons/json/c.hpp, not below crypto",
            f"src/commons/gadgets: a folder with no layer (give it one in HACKING.md and tests/layers/layers_check.py)",
            "src/commons/json/c.hpp: includes commons/verdict/d.hpp, not below json",
            "src/commons/verdict/d.hpp: includes korvel/f.hpp, outside the core",
            "src/pam-tovra/h.cpp: includes tovra-pass/i.hpp, another program's",
        ]
        if found != expected:
            print("self-test: expected", *expected, "found", *found, sep="\n  ")
            return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = breaks(pathlib.Path(argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
