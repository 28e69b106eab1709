#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints, one a line, the Debian packages the bench must unpack for its peers to run here.

  peer_packages.py PACKAGE...

They are the named packages and every package they depend on (Depends and Pre-Depends, as
apt-cache depends reads them from the archive's own lists), followed down, less those the
host already has installed: the unpacked tree then holds exactly what the host's loader cannot
find by itself. Of alternatives (A | B) one already installed is taken, else the first that
is a real package; a virtual package stands for its first provider. Nothing is installed.
"""

import subprocess
import sys


def installed(names):
    """Those of names that dpkg has installed."""
    if not names:
        return set()
    out = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev} ${Package}\n", *names],
                         capture_output=True, text=True).stdout
    return {line.split()[1] for line in out.splitlines() if line.startswith("ii ") and len(line.split()) > 1}


def dependency_groups(names):
    """package -> its groups of alternatives, each a list of (name, its providers)."""
    out = subprocess.run(["apt-cache", "depends", "--important", *sorted(names)], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"peer_packages: apt-cache depends failed: {out.stderr.strip()}")
    groups, package, open_group = {}, None, False
    for line in out.stdout.splitlines():
        if not line.startswith(" "):
            package, open_group = line.strip(), False
            groups.setdefault(package, [])
        elif line.startswith("    ") and groups.get(package):
            groups[package][-1][-1][1].append(line.strip())  # a provider of the name above
        elif ":" in line and package is not None:
            kind, target = line.strip().lstrip("|").split(":", 1)
            if kind not in ("Depends", "PreDepends"):
                continue
            entry = (target.strip(), [])
            if open_group:
                groups[package][-1].append(entry)
            else:
                groups[package].append([entry])
            open_group = line.startswith(" |")
    return groups


def choose(group, have):
    """The one package that satisfies a group of alternatives."""
    candidates = []
    for name, providers in group:
        candidates += [name] if not name.startswith("<") else []
        candidates += providers
    for name in candidates:
        if name in have:
            return name
    return candidates[0] if candidates else None


def closure(roots):
    """The packages to unpack: what an installed package depends on is installed already."""
    have = installed(set(roots))
    seen, todo = set(roots), set(roots)
    while todo:
        groups = [g for gs in dependency_groups(todo).values() for g in gs]
        names = {name.strip("<>") for g in groups for first, providers in g for name in [first, *providers]}
        have |= installed(names)
        todo = {c for g in groups if (c := choose(g, have))} - seen - have
        seen |= todo
    return sorted(name for name in seen if name in roots or name not in have)


def main():
    roots = sys.argv[1:]
    if not roots:
        raise SystemExit(__doc__.strip().splitlines()[2].strip())
    for name in closure(roots):
        print(name)


if __name__ == "__main__":
    main()
