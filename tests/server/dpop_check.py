"""Independent check of DPoP proofs (RFC 9449) as a Corvane server would do it.

Kept apart from the client's own code on purpose: it uses python3-jwcrypto, so a fault
shared by the client's signer and its tests cannot hide here.
"""

import base64
import hashlib
import json
import time

from jwcrypto import jwk, jws

ALLOWED_CLAIMS = {"jti", "htm", "htu", "iat", "ath"}
MAX_CLOCK_SKEW = 60


def _b64url_json(part):
    padded = part + "=" * (-len(part) % 4)
    return json.loads(base64.urlsafe_b64decode(padded.encode("ascii")))


def ath_of(access_token):
    digest = hashlib.sha256(access_token.encode("ascii", "replace")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class ProofError(Exception):
    pass


class VerifiedProof:
    def __init__(self, header, claims, thumbprint):
        self.header = header
        self.claims = claims
        self.thumbprint = thumbprint
        self.kid = header["jwk"].get("kid")


class DpopChecker:
    """Verifies proofs and remembers every "jti" it has seen."""

    def __init__(self):
        self.seen_jti = set()

    def verify(self, proof, method, url, access_token=None):
        if not proof:
            raise ProofError("missing DPoP header")
        parts = proof.split(".")
        if len(parts) != 3:
            raise ProofError("proof is not a compact JWS")
        try:
            header = _b64url_json(parts[0])
            claims = _b64url_json(parts[1])
        except Exception as e:  # noqa: BLE001 - any decoding fault is a bad proof
            raise ProofError(f"undecodable proof: {e}") from e
        if header.get("alg") != "ES256":
            raise ProofError(f"alg is {header.get('alg')!r}")
        if header.get("typ") != "dpop+jwt":
            raise ProofError(f"typ is {header.get('typ')!r}")
        if set(header) != {"alg", "typ", "jwk"}:
            raise ProofError(f"unexpected header members {sorted(header)}")
        public = header.get("jwk")
        if not isinstance(public, dict) or "d" in public:
            raise ProofError("header jwk missing or holds a private part")
        if public.get("kty") != "EC" or public.get("crv") != "P-256":
            raise ProofError("header jwk is not a P-256 key")
        try:
            key = jwk.JWK(**public)
            token = jws.JWS()
            token.deserialize(proof)
            token.verify(key, alg="ES256")
        except Exception as e:  # noqa: BLE001
            raise ProofError(f"signature does not verify: {e}") from e

        if not set(claims) <= ALLOWED_CLAIMS:
            raise ProofError(f"unexpected claims {sorted(set(claims) - ALLOWED_CLAIMS)}")
        for name in ("jti", "htm", "htu", "iat"):
            if name not in claims:
                raise ProofError(f"claim {name} missing")
        if claims["htm"] != method:
            raise ProofError(f"htm {claims['htm']!r} != {method!r}")
        if claims["htu"] != url:
            raise ProofError(f"htu {claims['htu']!r} != {url!r}")
        iat = claims["iat"]
        if not isinstance(iat, int) or abs(time.time() - iat) > MAX_CLOCK_SKEW:
            raise ProofError(f"iat {iat!r} is not fresh")
        jti = claims["jti"]
        if not isinstance(jti, str) or not jti:
            raise ProofError("jti is not a text")
        if jti in self.seen_jti:
            raise ProofError(f"jti {jti} used twice")
        self.seen_jti.add(jti)
        if access_token is None:
            if "ath" in claims:
                raise ProofError("ath present in a proof without access token")
        elif claims.get("ath") != ath_of(access_token):
            raise ProofError("ath does not match the access token")
        return VerifiedProof(header, claims, key.thumbprint())
