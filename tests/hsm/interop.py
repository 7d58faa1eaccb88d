"""Independent envelope and "v1" value codec for interoperability tests.

The keystore password comes from the KEYSTORE_PASSWORD environment variable, the "v1" secret
from V1_SECRET. Plaintext is read from stdin as raw bytes; results go to stdout.

  envelope-encrypt P12 ALIAS [IV_LENGTH]   stdin text -> envelope text
  envelope-decrypt P12 ALIAS     stdin envelope text -> plaintext bytes
  make-keystore P12 ALIAS        new RSA-2048 key and self-signed certificate in a PKCS#12 file
  v1-encrypt CONTEXT IV_LENGTH   stdin text -> "v1:<iv>:<ciphertext+tag>"
"""
import base64
import datetime
import hashlib
import os
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID

OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA256(), label=None)


def _gf_mult(x, y):
    r = 0xE1 << 120
    z, v = 0, y
    for i in range(127, -1, -1):
        if (x >> i) & 1:
            z ^= v
        v = (v >> 1) ^ r if v & 1 else v >> 1
    return z


def _ghash(h, data):
    y = 0
    for i in range(0, len(data), 16):
        y = _gf_mult(y ^ int.from_bytes(data[i:i + 16].ljust(16, b"\0"), "big"), h)
    return y


def _pad16(data):
    return data + b"\0" * (-len(data) % 16)


def _plain_gcm(key, iv, plaintext):
    """GCM from its definition (NIST SP 800-38D), for IVs longer than AESGCM takes."""
    block = Cipher(algorithms.AES(key), modes.ECB()).encryptor().update
    h = int.from_bytes(block(b"\0" * 16), "big")
    if len(iv) == 12:
        j0 = iv + b"\0\0\0\1"
    else:
        j0 = _ghash(h, _pad16(iv) + b"\0" * 8 + (8 * len(iv)).to_bytes(8, "big")).to_bytes(16, "big")

    def inc32(counter):
        return counter[:12] + ((int.from_bytes(counter[12:], "big") + 1) % 2**32).to_bytes(4, "big")

    out, counter = b"", inc32(j0)
    for i in range(0, len(plaintext), 16):
        out += bytes(a ^ b for a, b in zip(plaintext[i:i + 16], block(counter)))
        counter = inc32(counter)
    lengths = (0).to_bytes(8, "big") + (8 * len(out)).to_bytes(8, "big")
    s = _ghash(h, _pad16(out) + lengths).to_bytes(16, "big")
    return out + bytes(a ^ b for a, b in zip(block(j0), s))


def seal(key, iv, plaintext):
    if len(iv) <= 128:
        return AESGCM(key).encrypt(iv, plaintext, None)
    for probe in (12, 16, 128):  # the hand-made GCM must agree with the library first
        probe_iv = os.urandom(probe)
        assert _plain_gcm(key, probe_iv, plaintext) == AESGCM(key).encrypt(probe_iv, plaintext, None)
    return _plain_gcm(key, iv, plaintext)


def password():
    return os.environ["KEYSTORE_PASSWORD"].encode("utf-8")


def load_entry(path, alias):
    with open(path, "rb") as f:
        store = pkcs12.load_pkcs12(f.read(), password())
    if store.key is None or store.cert is None:
        sys.exit("no key entry")
    name = store.cert.friendly_name.decode("utf-8") if store.cert.friendly_name else None
    if name != alias:
        sys.exit("entry is named %r, not %r" % (name, alias))
    return store.key, store.cert.certificate


def envelope_encrypt(path, alias, iv_length="12"):
    _, cert = load_entry(path, alias)
    data_key = os.urandom(32)
    iv = os.urandom(int(iv_length))
    sealed = seal(data_key, iv, sys.stdin.buffer.read())
    wrapped = cert.public_key().encrypt(data_key, OAEP)
    envelope = struct.pack(">HB", len(wrapped), len(iv)) + wrapped + iv + sealed
    sys.stdout.write(base64.b64encode(envelope).decode("ascii"))


def envelope_decrypt(path, alias):
    key, _ = load_entry(path, alias)
    raw = base64.b64decode(sys.stdin.read(), validate=True)
    n, m = struct.unpack(">HB", raw[:3])
    wrapped, iv, sealed = raw[3:3 + n], raw[3 + n:3 + n + m], raw[3 + n + m:]
    data_key = key.decrypt(wrapped, OAEP)
    sys.stdout.buffer.write(AESGCM(data_key).decrypt(iv, sealed, None))


def make_keystore(path, alias):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "interop test")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    data = pkcs12.serialize_key_and_certificates(
        alias.encode("utf-8"), key, cert, None,
        serialization.BestAvailableEncryption(password()))
    with open(path, "wb") as f:
        f.write(data)


def v1_encrypt(context, iv_length):
    secret = os.environ["V1_SECRET"].encode("utf-8")
    key = hashlib.sha256(secret + b":" + context.encode("utf-8")).digest()
    iv = os.urandom(int(iv_length))
    sealed = seal(key, iv, sys.stdin.buffer.read())
    sys.stdout.write("v1:%s:%s" % (base64.b64encode(iv).decode(), base64.b64encode(sealed).decode()))


COMMANDS = {
    "envelope-encrypt": envelope_encrypt,
    "envelope-decrypt": envelope_decrypt,
    "make-keystore": make_keystore,
    "v1-encrypt": v1_encrypt,
}

if __name__ == "__main__":
    COMMANDS[sys.argv[1]](*sys.argv[2:])
