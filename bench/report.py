#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the one table of scripts/bench.sh from the result files of one run.

Every figure is read from what the benchmarks wrote in this run (Google Benchmark's JSON with
medians of its repetitions, and the JSON of daemon_idle.py and e2e_plug.py); a part that did
not run shows as not measured, with the log to read.
"""

import argparse
import json
import math
from pathlib import Path

UNIT_NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
# The token store must grow linearly: per-token time at each size at most this many times
# the per-token time at the size below (caches and the allocator allow some drift).
LINEAR_TOLERANCE = 1.5


def load(path):
    try:
        return json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None


def medians(gbench):
    """name -> the median run of each benchmark (or its only run)."""
    out = {}
    if not gbench:
        return out
    for b in gbench.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            out[name] = {"error": b.get("error_message", "error")}
        elif b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            out[name] = b
        elif b.get("run_type") != "aggregate" and name not in out:
            out[name] = b
    return out


def ns(b):
    return b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]


def fmt_time(value_ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if value_ns >= scale:
            return f"{value_ns / scale:.3g} {unit}" if value_ns / scale < 100 else f"{value_ns / scale:.0f} {unit}"
    return f"{value_ns:.3g} ns"


def verdict(ok):
    return "PASS" if ok else "MISS"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, measured="", goal="", judged=""):
        self.rows.append((name, measured, goal, judged))

    def missing(self, name, why):
        self.rows.append((name, "not measured", "", why))

    def print(self):
        head = ("benchmark", "measured", "goal", "ratio / verdict")
        widths = [max(len(r[i]) for r in [head, *self.rows]) for i in range(4)]
        line = "+".join("-" * (w + 2) for w in widths)
        fmt = " | ".join(f"{{:<{w}}}" for w in widths)
        print(fmt.format(*head))
        print(line)
        for r in self.rows:
            print(fmt.format(*r))


def core_rows(t, core, log):
    need = ["BM_Es512_CheckES512Sign", "BM_Es512_BareEvpDigestVerify"]
    if not core or any(n not in core or "error" in core[n] for n in need):
        t.missing("core benchmarks", f"see {log}")
        return
    ours, bare = ns(core[need[0]]), ns(core[need[1]])
    t.add("ES512 CheckES512Sign (r||s, 132 B)", fmt_time(ours))
    t.add("ES512 bare EVP_DigestVerify (DER)", fmt_time(bare))
    t.add("  CheckES512Sign / bare", f"{ours / bare:.3f}", "<= 1.05", f"{ours / bare:.3f} {verdict(ours / bare <= 1.05)}")
    for name, label in (("BM_LoadJson", "LoadJson, {file_bytes:.0f} B envelope (open+read+decode)"),
                        ("BM_CheckSign", "OrvanJson::CheckSign (base64url + ES512)"),
                        ("BM_LoadConfig", "LoadConfig, {file_bytes:.0f} B file"),
                        ("BM_LoadPublicKey", "LoadPublicKey, P-521 PEM")):
        b = core.get(name)
        if not b or "error" in b:
            t.missing(name, (b or {}).get("error", f"see {log}"))
            continue
        t.add(label.format(**b), fmt_time(ns(b)), "-", "info")

    for kind, label in (("Load", "NewTokenStore (load)"), ("CheckUsed", "IsValid, used token (check)")):
        previous = None
        for n in (1000, 10000, 100000):
            b = core.get(f"BM_TokenStore_{kind}/{n}")
            if not b or "error" in b:
                t.missing(f"TokenStore {label}, {n} tokens", (b or {}).get("error", f"see {log}"))
                previous = None
                continue
            per = ns(b) / n
            if previous is None:
                t.add(f"TokenStore {label}, {n // 1000}k tokens", f"{fmt_time(ns(b))} = {per:.0f} ns/token",
                      "linear", "")
            else:
                growth = per / previous
                t.add(f"TokenStore {label}, {n // 1000}k tokens", f"{fmt_time(ns(b))} = {per:.0f} ns/token",
                      f"ns/token <= {LINEAR_TOLERANCE}x of {n // 10000}k",
                      f"{growth:.2f}x {verdict(growth <= LINEAR_TOLERANCE)}")
            previous = per

    recs = [core.get(f"BM_TokenStore_Record/{n}/iterations:64") for n in (1000, 10000, 100000)]
    if all(r and "error" not in r for r in recs):
        wchar = [r["wchar_per_token"] for r in recs]
        growth = [r["growth_per_token"] for r in recs]
        line = recs[0]["token_line_bytes"]
        spread = max(wchar) / min(wchar) if min(wchar) > 0 else math.inf
        t.add("TokenStore bytes written per recorded token, 1k/10k/100k",
              f"{'/'.join(f'{w:.0f}' for w in wchar)} B (file +{'/'.join(f'{g:.0f}' for g in growth)} B)",
              f"constant (line = {line:.0f} B)", f"max/min {spread:.2f} {verdict(spread <= 1.05)}")
        t.add("TokenStore record time (incl. fsync), 1k/10k/100k",
              " / ".join(fmt_time(ns(r)) for r in recs), "-", "info")
    else:
        t.missing("TokenStore bytes written per recorded token", f"see {log}")


def sign_rows(t, sign, log):
    names = ["BM_Sign_SoftHsm2", "BM_Sign_FileKey"]
    if not sign or any(n not in sign or "error" in sign[n] for n in names):
        why = next((sign[n]["error"] for n in names if sign and "error" in sign.get(n, {})), f"see {log}")
        t.missing("korvelctl one signature, SoftHSM2 token / file key", why)
        return
    token, file = (ns(sign[n]) for n in names)
    # A key holder waits for each envelope: a tenth of a second goes unnoticed.
    t.add("korvelctl one signature, SoftHSM2 token / file key",
          f"{fmt_time(token)} / {fmt_time(file)} ({token / file:.1f}x)", "token <= 100 ms", verdict(token <= 100e6))


def pam_rows(t, pam, summary, log):
    names = ["BM_PamTransaction_Tovra", "BM_PamTransaction_Permit", "BM_PamAuthenticateLoaded_Tovra"]
    if not pam or any(n not in pam or "error" in pam[n] for n in names) or not summary:
        t.missing("PAM pass, no stick", f"see {log}")
        return
    tovra, permit, loaded = (ns(pam[n]) for n in names)
    lines = summary.get("module_lines", {})
    records = sum(summary.get("records_by_priority", {}).values())
    passes = lines.get("Auth Error", 0)
    t.add("PAM transaction, no stick: pam_tovra", fmt_time(tovra), "<= 3 ms", verdict(tovra <= 3e6))
    t.add("PAM transaction, pam_permit in its place", fmt_time(permit))
    t.add("  pam_tovra / pam_permit", f"{tovra / permit:.1f}x", "-", "info")
    t.add("PAM pass alone (module kept loaded)", fmt_time(loaded), "-",
          f"info ({records / passes:.1f} syslog records/pass)" if passes else "info")


def daemon_rows(t, d, log):
    if not d:
        t.missing("korvel idle", f"see {log}")
        return
    mib = d["vm_rss_kib"] / 1024
    t.add("korvel idle VmRSS", f"{mib:.2f} MiB (file {d['rss_file_kib'] / 1024:.2f}, anon {d['rss_anon_kib'] / 1024:.2f})",
          "<= 3 MiB", verdict(mib <= 3))
    t.add("  of it private / Pss", f"{d['private_kib'] / 1024:.2f} / {d['pss_kib'] / 1024:.2f} MiB", "-", "info")
    rate = d["wakeups_per_s"]
    perf = d.get("perf_context_switches_per_s")
    extra = f", perf {perf:.2f}/s" if perf is not None else ""
    # Over a window of W seconds a 1 s timer lands W or W+1 times.
    allowed = (math.floor(d["window_s"]) + 1) / d["window_s"]
    t.add(f"korvel idle wake-ups, {d['threads']} threads, {d['window_s']:.0f} s",
          f"{rate:.2f} /s{extra}", "1 /s", verdict(rate <= allowed))


def e2e_rows(t, e, log, skipped):
    if skipped:
        t.missing("plug -> command start (VM)", "skipped (--no-vm)")
        return
    if not e:
        t.missing("plug -> command start (VM)", f"see {log}")
        return
    warm = e["warm"]
    t.add(f"VM: plug -> kernel add uevent (median of {e['warm_cycles']})", fmt_time(warm["plug_to_kernel_add_s"] * 1e9))
    t.add("VM: plug -> udev broadcast", fmt_time(warm["plug_to_udev_add_s"] * 1e9))
    t.add("VM: plug -> command start", fmt_time(warm["plug_to_command_s"] * 1e9))
    t.add("  command start / kernel add", f"{warm['ratio']:.2f}", "<= 1.2",
          f"{warm['ratio']:.2f} {verdict(warm['ratio'] <= 1.2)}")
    cold = e["cold"]
    t.add("VM: first plug after boot, plug -> command start", fmt_time(cold["plug_to_command_s"] * 1e9), "-",
          f"info (ratio {cold['ratio']:.2f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results", help="the result directory of scripts/bench.sh")
    ap.add_argument("--no-vm", action="store_true")
    args = ap.parse_args()
    r = Path(args.results)
    t = Table()
    core = {}
    for part in sorted(r.glob("core*.json")):
        core.update(medians(load(part)))
    core_rows(t, core, r / "core.log")
    sign_rows(t, medians(load(r / "sign.json")), r / "sign.log")
    pam_rows(t, medians(load(r / "pam.json")), load(r / "pam-summary.json"), r / "pam.log")
    daemon_rows(t, load(r / "daemon.json"), r / "daemon.log")
    e2e_rows(t, load(r / "e2e.json"), r / "e2e.log", args.no_vm)
    t.print()


if __name__ == "__main__":
    main()
