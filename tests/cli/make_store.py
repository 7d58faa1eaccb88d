#!/usr/bin/python3
"""Writes a corvane store folder for one server from the documented formats alone.

The keystore comes from the openssl command, the envelopes and the older "v1" values from
python3-cryptography, and the JSON files from Python's own json module (a layout unlike the one
corvane writes), so a store that corvane reads back was not made by corvane's own code.

    make_store.py BASE SERVER_URL SECRET ACCESS REFRESH JWK \
        [--refresh-form current|v1|clear] [--key-form current|v1|clear]
"""

import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def server_key(url):
    for scheme in ("https://", "http://"):
        if url.startswith(scheme):
            url = url[len(scheme):]
            break
    return url.rstrip("/").replace(":", "_").replace("/", "_")


def make_keystore(path, secret):
    with tempfile.TemporaryDirectory() as work:
        key = os.path.join(work, "key.pem")
        cert = os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key], check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-sha256", "-days", "3650",
                        "-subj", "/CN=Pellisar Software Encryption", "-out", cert],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert,
                        "-name", "corvane-cli", "-passout", "pass:" + secret, "-out", path],
                       check=True, capture_output=True)
        with open(cert, "rb") as f:
            return x509.load_pem_x509_certificate(f.read()).public_key()


def envelope(public_key, text):
    data_key = os.urandom(32)
    iv = os.urandom(12)
    sealed = AESGCM(data_key).encrypt(iv, text.encode("utf-8"), None)
    wrapped = public_key.encrypt(data_key, padding.OAEP(
        mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA256(), label=None))
    raw = len(wrapped).to_bytes(2, "big") + bytes([len(iv)]) + wrapped + iv + sealed
    return base64.b64encode(raw).decode("ascii")


def legacy_v1(secret, context, text):
    key = hashlib.sha256(secret.encode("utf-8") + b":" + context.encode("utf-8")).digest()
    iv = os.urandom(12)
    sealed = AESGCM(key).encrypt(iv, text.encode("utf-8"), None)
    return "v1:%s:%s" % (base64.b64encode(iv).decode("ascii"),
                         base64.b64encode(sealed).decode("ascii"))


def main():
    p = argparse.ArgumentParser()
    for name in ("base", "server", "secret", "access", "refresh", "jwk"):
        p.add_argument(name)
    p.add_argument("--refresh-form", default="current", choices=("current", "v1", "clear"))
    p.add_argument("--key-form", default="current", choices=("current", "v1", "clear"))
    a = p.parse_args()

    folder = os.path.join(a.base, server_key(a.server))
    os.makedirs(folder, mode=0o700, exist_ok=True)
    public_key = make_keystore(os.path.join(folder, "corvane-hsm.p12"), a.secret)

    stored_refresh = {
        "current": lambda: "enc::" + envelope(public_key, a.refresh),
        "v1": lambda: "enc::" + legacy_v1(a.secret, a.server, a.refresh),
        "clear": lambda: a.refresh,
    }[a.refresh_form]()
    config = {
        "serverUrl": a.server,
        "keyId": "fixture-kid",
        "accessToken": "enc::" + envelope(public_key, a.access),
        "refreshToken": stored_refresh,
        "accessTokenExpiresAt": 1893456000,
        "writtenBy": "make_store.py",
    }
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, indent=4)

    key_text = {
        "current": lambda: envelope(public_key, a.jwk),
        "v1": lambda: legacy_v1(a.secret, a.server, a.jwk),
        "clear": lambda: a.jwk,
    }[a.key_form]()
    with open(os.path.join(folder, "dpop-key.enc"), "w", encoding="utf-8") as f:
        f.write(key_text)

    with open(os.path.join(a.base, "defaults.json"), "w", encoding="utf-8") as f:
        json.dump({"defaultServer": a.server}, f)
    with open(os.path.join(a.base, "target-servers.json"), "w", encoding="utf-8") as f:
        json.dump({"mappings": {"build-host:22": a.server, "other:2222": "https://elsewhere"}}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
