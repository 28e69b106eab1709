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
                        ("BM_AcceptClaims", "AcceptClaims, every claim (decode + check)"),
                        ("BM_ReadAuthorization_Once", "authorization payload read once (record, claims, argon2id)"),
                        ("BM_ReadAuthorization_Apart", "  the same by three decoders apart"),
                        ("BM_LoadConfig", "LoadConfig, {file_bytes:.0f} B file"),
                        ("BM_LoadPublicKey", "LoadPublicKey, P-521 PEM, bytes unchanged (kept key)"),
                        ("BM_ParsePublicKeyPem", "ParsePublicKeyPem, P-521 (new bytes, first load)")):
        b = core.get(name)
        if not b or "error" in b:
            t.missing(name, (b or {}).get("error", f"see {log}"))
            continue
        t.add(label.format(**b), fmt_time(ns(b)), "-", "info")

    keyring_rows(t, core, log)

    fast, slow = core.get("BM_PasswordGuess_Sha256"), core.get("BM_PasswordGuess_Argon2id/real_time")
    if fast and slow and "error" not in fast and "error" not in slow:
        # What a lost stick's holder pays per guess, and what one login pays at the default cost.
        cost = f"{slow['memory_kib'] / 1024:.0f} MiB, t={slow['passes']:.0f}, p={slow['lanes']:.0f}"
        t.add(f"one password guess: sha256 / argon2id ({cost})",
              f"{fmt_time(ns(fast))} / {fmt_time(ns(slow))} ({ns(slow) / ns(fast):,.0f}x)", "argon2id <= 1 s (a login)",
              verdict(ns(slow) <= 1e9))
    else:
        t.missing("one password guess: sha256 / argon2id", ((slow or {}) if "error" in (slow or {}) else fast or {}).get("error", f"see {log}"))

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


KEYRING_SIZES = (1, 16, 64)


def find_signer(core, keys, last, kid):
    return core.get(f"BM_FindSigner_Keyring/keys:{keys}/last:{int(last)}/kid:{int(kid)}")


def keyring_rows(t, core, log):
    """The signer search with 64 keyring keys: signed by the first or the last, named or not."""
    runs = {(last, kid): find_signer(core, 64, last, kid) for last in (False, True) for kid in (False, True)}
    if any(not b or "error" in b for b in runs.values()):
        t.missing("FindSigner, 64 keyring keys", next((b["error"] for b in runs.values() if b and "error" in b),
                                                      f"see {log}"))
        return
    check = core.get("BM_CheckSign")
    one = ns(check) if check and "error" not in check else None
    for last, where in ((False, "first"), (True, "last")):
        named, unnamed = ns(runs[(last, True)]), ns(runs[(last, False)])
        t.add(f"FindSigner, signed by the {where} of 64 keyring keys: with kid / without",
              f"{fmt_time(named)} / {fmt_time(unnamed)}")
        if one:
            # Named, the search is the one check of the signer's key.
            ratio_row(t, f"  with kid / one CheckSign ({where} key)", named, one, "<= 1.2", lambda r: r <= 1.2)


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


def ratio_row(t, name, ours, peer, goal, ok):
    r = ours / peer if peer else math.inf
    t.add(name, f"{r:.2f}", goal, f"{r:.2f} {verdict(ok(r))}")


def pam_rows(t, pam, more, summary, loops, log):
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
    u2f = pam.get("BM_PamTransaction_U2f")
    if u2f and "error" not in u2f:
        t.add("PAM transaction, no key: pam_u2f (peer, same stack)", fmt_time(ns(u2f)))
        ratio_row(t, "  pam_tovra / pam_u2f", tovra, ns(u2f), "<= 1.00", lambda r: r <= 1.0)
    else:
        t.missing("PAM transaction, pam_u2f (peer)", (u2f or {}).get("error", f"see {log}"))
    first, u2f_first = pam.get("BM_PamFirstTransaction_Tovra/manual_time"), pam.get("BM_PamFirstTransaction_U2f/manual_time")
    if first and "error" not in first and u2f_first and "error" not in u2f_first:
        t.add("PAM first transaction of a fresh process (su, sudo): pam_tovra / pam_u2f",
              f"{fmt_time(ns(first))} / {fmt_time(ns(u2f_first))}")
        ratio_row(t, "  pam_tovra / pam_u2f, fresh process", ns(first), ns(u2f_first), "<= 1.00", lambda r: r <= 1.0)
    else:
        t.missing("PAM first transaction of a fresh process", (first or u2f_first or {}).get("error", f"see {log}"))
    t.add("PAM pass alone (module kept loaded)", fmt_time(loaded), "-",
          f"info ({records / passes:.1f} syslog records/pass)" if passes else "info")
    full, full_loaded = pam.get("BM_PamTransaction_Tovra_Keyring64"), pam.get("BM_PamAuthenticateLoaded_Tovra_Keyring64")
    if full and full_loaded and "error" not in full and "error" not in full_loaded:
        t.add("PAM transaction, no stick, 64 keyring keys", fmt_time(ns(full)), "<= 3 ms", verdict(ns(full) <= 3e6))
        t.add("  pass alone with them / without", f"{fmt_time(ns(full_loaded))} / {fmt_time(loaded)}", "-", "info")
    else:
        t.missing("PAM transaction, 64 keyring keys", (full or full_loaded or {}).get("error", f"see {log}"))
    u2f_loaded = pam.get("BM_PamAuthenticateLoaded_U2f")
    if u2f_loaded and "error" not in u2f_loaded:
        t.add("  pam_u2f pass alone (kept loaded)", fmt_time(ns(u2f_loaded)), "-", "info")
    block_device_rows(t, pam, more, loops, log)


# Each count of block devices, and the most the pass may grow by from the first.
BLOCK_DEVICE_GOALS = ((202, 1.2), (1002, 1.5))


def block_device_rows(t, pam, more, loops, log):
    """The transaction with no stick as the machine has more block devices, beside pam_u2f."""
    base, base_u2f = pam.get("BM_PamTransaction_Tovra"), pam.get("BM_PamTransaction_U2f")
    have = (loops.get(12) or {}).get("block_devices", "?")
    for n, goal in BLOCK_DEVICE_GOALS:
        runs = more.get(n) or {}
        ours, u2f = runs.get("BM_PamTransaction_Tovra"), runs.get("BM_PamTransaction_U2f")
        if not ours or "error" in ours:
            t.missing(f"PAM transaction, no stick, {n} block devices", f"see {log.parent / f'pam-{n}.log'}")
            continue
        count = (loops.get(n) or {}).get("block_devices", "?")
        peer = f" / pam_u2f {fmt_time(ns(u2f))}" if u2f and "error" not in u2f else ""
        t.add(f"PAM transaction, no stick, {count} block devices: pam_tovra{' / pam_u2f' if peer else ''}",
              fmt_time(ns(ours)) + peer)
        ratio_row(t, f"  pam_tovra at {count} / at {have} block devices", ns(ours), ns(base), f"<= {goal}",
                  lambda r, goal=goal: r <= goal)
        if peer and base_u2f and "error" not in base_u2f:
            t.add(f"  pam_u2f at {count} / at {have} block devices", f"{ns(u2f) / ns(base_u2f):.2f}", "-", "info")


def pass_service_rows(t, pam):
    """The pass service's own cost per pass, and the other shape it could have taken: a root
    helper started for every pass (fork and exec), timed in the same fresh process."""
    loaded, helper = pam.get("BM_PamAuthenticateLoaded_Tovra"), pam.get("BM_PamFirstTransaction_Tovra_FreshHelper/manual_time")
    if loaded and "error" not in loaded:
        own = ns(loaded) - loaded["cpu_time"] * UNIT_NS[loaded.get("time_unit", "ns")]
        t.add("  of which the pass service (round trip and its pass)", fmt_time(max(own, 0)), "-", "info")
    first = pam.get("BM_PamFirstTransaction_Tovra/manual_time")
    if helper and first and "error" not in helper and "error" not in first:
        t.add("PAM first transaction, a root helper started per pass instead / the service",
              f"{fmt_time(ns(helper))} / {fmt_time(ns(first))}", "-", "info")


def daemon_rows(t, d, log):
    k = (d or {}).get("korvel")
    if not k:
        t.missing("korvel idle", f"see {log}")
        return
    peer = d.get("usbguard")
    n = len(k["rounds"])
    mib = k["vm_rss_kib"] / 1024
    t.add(f"korvel idle VmRSS (median of {n})",
          f"{mib:.2f} MiB (file {k['rss_file_kib'] / 1024:.2f}, anon {k['rss_anon_kib'] / 1024:.2f})",
          "<= 3 MiB", verdict(mib <= 3))
    t.add("  of it private / Pss", f"{k['private_kib'] / 1024:.2f} / {k['pss_kib'] / 1024:.2f} MiB", "-", "info")
    if peer:
        t.add("usbguard-daemon idle VmRSS / Pss (peer)",
              f"{peer['vm_rss_kib'] / 1024:.2f} / {peer['pss_kib'] / 1024:.2f} MiB", "-", "info")
        ratio_row(t, "  korvel / usbguard, VmRSS", k["vm_rss_kib"], peer["vm_rss_kib"], "< 1", lambda r: r < 1)
        ratio_row(t, "  korvel / usbguard, Pss", k["pss_kib"], peer["pss_kib"], "< 1", lambda r: r < 1)
    else:
        t.missing("usbguard-daemon (peer)", f"not unpacked, see {log.parent / 'peers.log'}")
    window = k["window_s"] * n
    t.add(f"korvel idle wake-ups, {k['threads']} threads, {window:.0f} s",
          f"{k['voluntary_switches'] / window:.2f} /s ({k['voluntary_switches']} in all)", "0 /s",
          verdict(k["voluntary_switches"] == 0))
    if peer:
        t.add(f"usbguard-daemon idle wake-ups, {peer['threads']} threads",
              f"{peer['voluntary_switches'] / (peer['window_s'] * n):.2f} /s", "-", "info")
    t.add("korvel start-up to ready (event socket bound)", fmt_time(k["ready_s"] * 1e9), "-", "info")
    if peer:
        t.add("  usbguard-daemon start-up to ready", fmt_time(peer["ready_s"] * 1e9), "-",
              f"info (ratio {k['ready_s'] / peer['ready_s']:.2f})")


def vm_result_missing(t, label, e, log, skipped):
    """Whether a VM part has no figures: one row under label that says why (not run, or its log)."""
    if skipped or not e:
        t.missing(label, "skipped (--no-vm)" if skipped else f"see {log}")
        return True
    return False


def e2e_rows(t, e, log, skipped):
    if vm_result_missing(t, "plug -> command start (VM)", e, log, skipped):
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


def e2e_pam_rows(t, e, log, skipped):
    if vm_result_missing(t, "VM: PAM login with a stick / with none", e, log, skipped):
        return
    t.add(f"VM: PAM login (pamtester), no stick (median of {e['logins']})", fmt_time(e["none_s"] * 1e9))
    t.add("VM: PAM login, stick with a used token", fmt_time(e["stick_used_token_s"] * 1e9), "-",
          f"info (first, accepted: {fmt_time(e['stick_first_s'] * 1e9)})")
    t.add("  with a stick / with none", f"{e['stick_used_token_s'] / e['none_s']:.2f}", "-", "info")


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
    counts = (12, *(n for n, _ in BLOCK_DEVICE_GOALS))
    loops = {n: load(r / f"loops-{n}.json") for n in counts}
    more = {n: medians(load(r / f"pam-{n}.json")) for n in counts[1:]}
    pam_rows(t, medians(load(r / "pam.json")), more, load(r / "pam-summary.json"), loops, r / "pam.log")
    pass_service_rows(t, medians(load(r / "pam.json")) or {})
    daemon_rows(t, load(r / "daemon.json"), r / "daemon.log")
    e2e_rows(t, load(r / "e2e.json"), r / "e2e.log", args.no_vm)
    e2e_pam_rows(t, load(r / "e2e-pam.json"), r / "e2e-pam.log", args.no_vm)
    t.print()


if __name__ == "__main__":
    main()
