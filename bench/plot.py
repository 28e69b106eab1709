#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the one plot of scripts/bench.sh, beside its table, from the result files of one run.

  plot.py RESULTS OUT.svg

Two panels, from the same medians the table takes: the PAM transaction with no stick against
the number of block devices on the machine, ours beside pam_u2f; and the search for the key
that signed an envelope against the number of keyring keys, signed by the first key or the
last, with its "kid" and without. gnuplot (Debian's gnuplot-nox) draws it; a series that was
not measured is left out.
"""

import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import report  # noqa: E402


def block_device_series(results):
    """name -> [(block devices, µs)] of the transaction with no stick."""
    runs = {12: report.medians(report.load(results / "pam.json"))}
    for n, _ in report.BLOCK_DEVICE_GOALS:
        runs[n] = report.medians(report.load(results / f"pam-{n}.json"))
    series = {}
    for label, name in (("pam_tovra", "BM_PamTransaction_Tovra"), ("pam_u2f", "BM_PamTransaction_U2f")):
        points = []
        for n, medians in runs.items():
            b = medians.get(name)
            count = (report.load(results / f"loops-{n}.json") or {}).get("block_devices", n)
            if b and "error" not in b:
                points.append((count, report.ns(b) / 1e3))
        if points:
            series[label] = points
    return series


def keyring_series(results):
    """name -> [(keyring keys, ms)] of the signer search."""
    core = {}
    for part in sorted(results.glob("core*.json")):
        core.update(report.medians(report.load(part)))
    series = {}
    for last, kid, label in ((True, False, "last key, no kid"), (True, True, "last key, kid"),
                             (False, False, "first key, no kid"), (False, True, "first key, kid")):
        points = [(n, report.ns(b) / 1e6) for n in report.KEYRING_SIZES
                  if (b := report.find_signer(core, n, last, kid)) and "error" not in b]
        if points:
            series[label] = points
    return series


def data_block(name, points):
    return f"${name} << EOD\n" + "".join(f"{x} {y:.6g}\n" for x, y in points) + "EOD\n"


def panel(title, xlabel, ylabel, series, prefix):
    blocks = "".join(data_block(f"{prefix}{i}", points) for i, points in enumerate(series.values()))
    plots = ", ".join(f'${prefix}{i} using 1:2 with linespoints title "{label}"' for i, label in enumerate(series))
    return (blocks + f'set title "{title}"\nset xlabel "{xlabel}"\nset ylabel "{ylabel}"\n' +
            ("plot " + plots + "\n" if plots else 'set label 1 "not measured" at graph 0.4, 0.5\nplot 1/0 notitle\n'))


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.strip().splitlines()[2].strip())
    results, out = Path(sys.argv[1]), Path(sys.argv[2])
    script = ("set terminal svg size 1100,450 dynamic font 'sans,11'\n"
              f"set output '{out}'\nset termoption noenhanced\nset multiplot layout 1,2\nset key top left\nset grid\n"
              "set logscale x\nset xrange [10:2000]\nset yrange [0:*]\n" +
              panel("PAM transaction, no stick", "block devices on the machine", "µs", block_device_series(results),
                    "b") +
              "unset label 1\nset logscale y\nset xrange [0.8:80]\nset yrange [*:*]\n" +
              panel("Finding the signing key", "keyring keys", "ms", keyring_series(results), "k") +
              "unset multiplot\n")
    (results / "plot.gp").write_text(script)
    done = subprocess.run(["gnuplot", str(results / "plot.gp")], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"plot: gnuplot failed: {done.stderr.strip()}")
    print(f"plot: {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
