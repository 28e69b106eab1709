# SPDX-License-Identifier: Apache-2.0
"""Signed envelopes for scenarios, made with the openssl command line at test time.

Independent of the project's own signing code on purpose: the VM checks that what the
system accepts is exactly ES512 over the payload text as an outside signer makes it.
"""

import base64
import hashlib
import json
import os
import subprocess
import tempfile
from pathlib import Path

HALF = 66  # bytes of a P-521 scalar


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _der_len(der, i):
    n = der[i]
    if n < 0x80:
        return n, i + 1
    k = n & 0x7F
    return int.from_bytes(der[i + 1:i + 1 + k], "big"), i + 1 + k


def der_to_raw(der):
    """ECDSA-Sig-Value (SEQUENCE of INTEGER r, s) to r||s, each left-padded to 66 bytes."""
    if der[0] != 0x30:
        raise ValueError("not a DER sequence")
    _, i = _der_len(der, 1)
    out = b""
    for _ in range(2):
        if der[i] != 0x02:
            raise ValueError("not a DER integer")
        n, i = _der_len(der, i + 1)
        value = der[i:i + n].lstrip(b"\0")
        if len(value) > HALF:
            raise ValueError("integer too long for P-521")
        out += value.rjust(HALF, b"\0")
        i += n
    return out


def raw_to_der(raw):
    """r||s (two 66-byte halves) to the ECDSA-Sig-Value DER that openssl dgst -verify takes."""
    def integer(half):
        value = half.lstrip(b"\0") or b"\0"
        if value[0] & 0x80:
            value = b"\0" + value
        return b"\x02" + _len(len(value)) + value
    body = integer(raw[:HALF]) + integer(raw[HALF:])
    return b"\x30" + _len(len(body)) + body


def _len(n):
    return bytes([n]) if n < 0x80 else b"\x81" + bytes([n])


def openssl_verifies(public_pem, payload, raw_signature):
    """Whether the openssl command line verifies the ES512 signature of the payload's bytes."""
    with tempfile.TemporaryDirectory() as d:
        Path(d, "key.pem").write_bytes(public_pem)
        Path(d, "payload").write_bytes(payload)
        Path(d, "sig").write_bytes(raw_to_der(raw_signature))
        res = subprocess.run(["openssl", "dgst", "-sha512", "-verify", f"{d}/key.pem",
                              "-signature", f"{d}/sig", f"{d}/payload"], capture_output=True)
        return res.returncode == 0 and res.stdout.strip() == b"Verified OK"


def command_payload(command, *args):
    return json.dumps({"command": command, "args": list(args)})


def password_digest(password):
    return b64url(hashlib.sha256(password.encode()).digest())


def auth_payload(username, password, token):
    return json.dumps({"username": username, "sha256": password_digest(password),
                       "token": token})


def fingerprint(public_pem):
    """How the machines and korvelctl name a key: the first 16 hex digits of the SHA-256 of
    its DER, computed here with the openssl command line."""
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=public_pem,
                         check=True, capture_output=True).stdout
    return hashlib.sha256(der).hexdigest()[:16]


def envelope(payload, sign):
    return json.dumps({"payload": payload, "sign": sign}).encode()


def named(data, kid):
    """An envelope's bytes with "kid", the name of a key, beside its signature (None: as is)."""
    return data if kid is None else json.dumps({**json.loads(data), "kid": kid}).encode()


class SigningKey:
    """A fresh P-521 key pair in a directory of its own."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.private = self.dir / "private.pem"
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-521", "-out", str(self.private)],
                       check=True, capture_output=True)
        self.public_pem = subprocess.run(
            ["openssl", "pkey", "-in", str(self.private), "-pubout"],
            check=True, capture_output=True).stdout

    def sign(self, payload):
        """The raw 132-byte ES512 signature of the payload text's UTF-8 bytes."""
        with tempfile.NamedTemporaryFile(dir=self.dir) as f:
            f.write(payload.encode())
            f.flush()
            der = subprocess.run(["openssl", "dgst", "-sha512", "-sign", str(self.private),
                                  f.name], check=True, capture_output=True).stdout
        return der_to_raw(der)

    def envelope(self, payload):
        """The bytes of an envelope file carrying the payload text, signed with this key."""
        return envelope(payload, b64url(self.sign(payload)))

    def command(self, command, *args):
        return self.envelope(command_payload(command, *args))

    def auth(self, username, password, token):
        return self.envelope(auth_payload(username, password, token))


class KorvelctlKey:
    """A fresh key pair made, and envelopes signed, by the key holder's own tool."""

    def __init__(self, directory, korvelctl):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.tool = str(korvelctl)
        self.private = self.dir / "korvel-private.pem"
        self._run("keygen", "--force", "--private-key", self.private,
                  "--public-key", self.dir / "public.pem")
        self.public_pem = (self.dir / "public.pem").read_bytes()

    def _run(self, *args, stdin=None):
        subprocess.run([self.tool, *map(str, args)], check=True, capture_output=True,
                       input=stdin)

    def _signed(self, verb, name, *args, stdin=None):
        out = self.dir / name
        self._run(verb, "--private-key", self.private, "--out", out, "--force", *args,
                  stdin=stdin)
        return out.read_bytes()

    def command(self, command, *args):
        return self._signed("sign-command", "command.json", "--", command, *args)

    def auth(self, username, password, token=None):
        """Without a token the tool draws a fresh random one."""
        chosen = ("--token", token) if token is not None else ()
        return self._signed("sign-auth", "auth.json", "--user", username, *chosen,
                            "--password-stdin", stdin=password.encode() + b"\n")


SOFTHSM2_MODULES = ("/usr/lib/softhsm/libsofthsm2.so",
                    "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so")


def softhsm2_module():
    """SoftHSM2's PKCS#11 module on this host, or None."""
    return next((m for m in SOFTHSM2_MODULES if os.path.exists(m)), None)


class TokenKey(KorvelctlKey):
    """A key pair made inside a SoftHSM2 token by korvelctl, and envelopes signed in it. The
    token lives in the directory given (SOFTHSM2_CONF), not in the host's own store."""

    PIN = "4321"

    def __init__(self, directory, korvelctl, module):
        self.dir = Path(directory)
        (self.dir / "tokens").mkdir(parents=True, exist_ok=True)
        self.tool = str(korvelctl)
        conf = self.dir / "softhsm2.conf"
        conf.write_text(f"directories.tokendir = {self.dir / 'tokens'}\n"
                        "objectstore.backend = file\nlog.level = ERROR\n")
        self.env = {**os.environ, "SOFTHSM2_CONF": str(conf)}
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "e2e",
                        "--so-pin", "12345678", "--pin", self.PIN],
                       check=True, capture_output=True, env=self.env)
        self.uri = f"pkcs11:token=e2e;object=korvel?module-path={module}"
        self._run("keygen", "--pkcs11", self.uri, "--pin-stdin",
                  "--public-key", self.dir / "public.pem", stdin=self._pin())
        self.public_pem = (self.dir / "public.pem").read_bytes()

    def _pin(self, then=b""):
        return self.PIN.encode() + b"\n" + then

    def _run(self, *args, stdin=None):
        subprocess.run([self.tool, *map(str, args)], check=True, capture_output=True,
                       input=stdin, env=self.env)

    def _signed(self, verb, name, *args, stdin=None):
        out = self.dir / name
        self._run(verb, "--pkcs11", self.uri, "--pin-stdin", "--out", out, "--force", *args,
                  stdin=self._pin(stdin or b""))
        return out.read_bytes()
