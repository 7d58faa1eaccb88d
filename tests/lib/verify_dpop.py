"""Checks DPoP proofs and device keys with jwcrypto, independently of the C++ code.

  verify_dpop.py verify PROOF HTM HTU [--token TOKEN] [--jwk PRIVATE_JWK] [--max-skew SECONDS]
  verify_dpop.py genkey CRV KID        prints a private EC JWK made by jwcrypto

Prints "ok" and exits 0 when every check passes; otherwise names the first failure and exits 1.
"""

import argparse
import hashlib
import json
import re
import sys
import time

from jwcrypto import jwk, jws
from jwcrypto.common import base64url_decode, base64url_encode

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
B64URL = re.compile(r"^[A-Za-z0-9_-]+$")


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def decode_part(part, name):
    expect(B64URL.fullmatch(part) is not None, f"{name} is not unpadded base64url: {part!r}")
    raw = base64url_decode(part)
    expect(base64url_encode(raw) == part, f"{name} is not canonical base64url")
    return raw


def verify(args):
    parts = args.proof.split(".")
    expect(len(parts) == 3, "proof is not a compact JWS of three parts")
    header = json.loads(decode_part(parts[0], "header"))
    claims = json.loads(decode_part(parts[1], "claims"))
    signature = decode_part(parts[2], "signature")

    expect(set(header) == {"alg", "typ", "jwk"}, f"header members {sorted(header)}")
    expect(header["alg"] == "ES256", f"alg {header['alg']!r}")
    expect(header["typ"] == "dpop+jwt", f"typ {header['typ']!r}")
    public = header["jwk"]
    expect(set(public) == {"kty", "crv", "kid", "x", "y"}, f"header jwk members {sorted(public)}")
    expect(public["kty"] == "EC" and public["crv"] == "P-256", "header jwk is not a P-256 key")
    expect(len(signature) == 64, f"signature is {len(signature)} bytes, not R||S of 64")

    key = jwk.JWK(**public)
    expect(not key.has_private, "header jwk holds a private key")
    token = jws.JWS()
    token.deserialize(args.proof)
    try:
        token.verify(key, alg="ES256")
    except Exception as e:  # jwcrypto raises its own kinds
        raise Failure(f"signature does not verify with the embedded key: {e}")

    wanted = {"jti", "htm", "htu", "iat"} | ({"ath"} if args.token is not None else set())
    expect(set(claims) == wanted, f"claims {sorted(claims)}, wanted {sorted(wanted)}")
    expect(UUID4.fullmatch(claims["jti"]) is not None, f"jti {claims['jti']!r}")
    expect(claims["htm"] == args.htm, f"htm {claims['htm']!r}")
    expect(claims["htu"] == args.htu, f"htu {claims['htu']!r}")
    expect(isinstance(claims["iat"], int), "iat is not an integer")
    expect(abs(claims["iat"] - time.time()) <= args.max_skew, f"iat {claims['iat']} is not fresh")
    if args.token is not None:
        digest = hashlib.sha256(args.token.encode("ascii", "replace")).digest()
        expect(claims["ath"] == base64url_encode(digest), f"ath {claims['ath']!r}")

    if args.jwk is not None:
        private = json.loads(args.jwk)
        expect(set(private) == {"kty", "crv", "kid", "x", "y", "d"},
               f"private jwk members {sorted(private)}")
        expect(UUID4.fullmatch(private["kid"]) is not None, f"kid {private['kid']!r}")
        for member in ("x", "y", "d"):
            expect(len(decode_part(private[member], member)) == 32, f"{member} is not 32 bytes")
        loaded = jwk.JWK.from_json(args.jwk)
        expect(loaded.has_private, "jwcrypto sees no private key")
        expect(loaded.export_public(as_dict=True) == public,
               "the proof's key is not the public part of the private jwk")


def genkey(args):
    print(jwk.JWK.generate(kty="EC", crv=args.crv, kid=args.kid).export_private())


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    v = sub.add_parser("verify")
    v.add_argument("proof")
    v.add_argument("htm")
    v.add_argument("htu")
    v.add_argument("--token")
    v.add_argument("--jwk")
    v.add_argument("--max-skew", type=int, default=120)
    g = sub.add_parser("genkey")
    g.add_argument("crv")
    g.add_argument("kid")
    args = parser.parse_args()
    try:
        verify(args) if args.command == "verify" else genkey(args)
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    if args.command == "verify":
        print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
