"""The OAuth device authorization grant and refresh grant of the scripted test server.

Served by the handler "device_grant" for both "/oauth2/device_authorization" and
"/oauth2/token"; its rule's "args" are the script below, e.g.
    {"path_prefix": "/oauth2/", "handler": "device_grant",
     "args": {"polls": ["pending", "slow_down", "approve"]}}
Setting a new script keeps the tokens already issued (so a later refresh still finds the
enrolled key); /__control/reset forgets everything.

Every token request must carry a DPoP proof, which is checked independently (dpop_check);
a proof that fails is answered like a real server would (400 invalid_dpop_proof) and the
reason is recorded, so a test can assert that no proof ever failed. GET
/__control/device_grant reports {"issued_tokens", "proof_failures", "events", "enrolled_keys",
"revoked_grants", "reused_refresh_tokens"}.

Each approved device code starts a grant; the tokens of its refreshes belong to the same grant.
With "rotate_refresh_tokens" the server rotates refresh tokens as OAuth 2.0 security best
practice asks of public clients: every refresh answers a new refresh token and retires the one
it was given; a retired refresh token that comes back is taken for stolen and revokes its whole
grant. From then on every refresh token of the grant is answered 400 invalid_grant and every
access token of it 401 invalid_token by the API (ssh_sign.py).

Script (all keys optional):
  "authorization": members to put over the default device-authorization answer; a member
                   set to null is left out, e.g. {"verification_uri_complete": null}.
                   {"status": 503, "body": "..."} instead answers with that status and body.
  "polls":   outcomes of the token polls of each device code, in order; the last one
             repeats. Every device authorization starts the list anew.
             "pending", "slow_down", "denied", "expired", "approve", or an object:
             {"approve": {...grant options...}} or {"status": 400, "body": {...} or "text"}.
  "refreshes": outcomes of the refresh grants, in order; the last one repeats.
             "grant" or {"grant": {...grant options...}}, or {"status": ..., "body": ...}.
  "rotate_refresh_tokens": true for rotation with reuse detection (see above).
  "refresh_delay": seconds to wait before answering each refresh, so that commands run at
             once all get to send theirs.
Grant options: "refresh_token": true (new random, the default), false (member left out),
or a text; "expires_in": a value, or "omit" (member left out; the default is 3600);
"access_token": a value (default: a new random token).
"""

import secrets
import threading
import time
import urllib.parse

from dpop_check import DpopChecker, ProofError

DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
_OMIT = "omit"


def _token(prefix):
    return f"{prefix}-{secrets.token_hex(16)}"


class DeviceGrant:
    def __init__(self):
        self._lock = threading.Lock()
        self._base = ""
        self.checker = DpopChecker()
        self.device_codes = {}  # device code -> its outcomes still to come
        self.refresh_keys = {}  # refresh token -> thumbprint of the enrolled key
        self.access_keys = {}  # access token -> thumbprint of the key it is bound to
        self.issued = []  # every access and refresh token handed out
        self.proof_failures = []
        self.events = []  # (kind, monotonic time, detail)
        self.enrolled = {}  # thumbprint -> kid
        self.grant_of_token = {}  # access or refresh token -> grant number
        self.retired = set()  # refresh tokens that a rotation replaced
        self.revoked = set()  # grant numbers
        self.reused = []  # retired refresh tokens that came back
        self.grants = 0
        self.load_script({})

    # ---- control -------------------------------------------------------------------------
    def load_script(self, script):
        with self._lock:
            self.script = script or {}
            self.polls = list(self.script.get("polls", ["approve"])) or ["approve"]
            self.refreshes = list(self.script.get("refreshes", ["grant"])) or ["grant"]
            self.rotate = bool(self.script.get("rotate_refresh_tokens", False))
            self.refresh_delay = self.script.get("refresh_delay", 0)

    def report(self):
        with self._lock:
            return {
                "issued_tokens": list(self.issued),
                "proof_failures": list(self.proof_failures),
                "events": [{"kind": k, "at": t, "detail": d} for (k, t, d) in self.events],
                "enrolled_keys": dict(self.enrolled),
                "revoked_grants": sorted(self.revoked),
                "reused_refresh_tokens": list(self.reused),
            }

    def key_of_access_token(self, token):
        """Thumbprint of the key an issued access token is bound to; None for a stranger."""
        with self._lock:
            return self.access_keys.get(token)

    def is_revoked(self, token):
        """Whether the token belongs to a grant that was revoked."""
        with self._lock:
            return self.grant_of_token.get(token) in self.revoked

    # ---- helpers -------------------------------------------------------------------------
    def _event(self, kind, detail=""):
        self.events.append((kind, time.monotonic(), detail))

    @staticmethod
    def _next(queue):
        return queue.pop(0) if len(queue) > 1 else queue[0]

    def _base_url(self):
        return self._base

    def _token_url(self):
        return self._base_url() + "/oauth2/token"

    def _check_proof(self, headers):
        proofs = [v for (n, v) in headers if n.lower() == "dpop"]
        if len(proofs) > 1:
            self.proof_failures.append("more than one DPoP header")
            return None
        try:
            return self.checker.verify(proofs[0] if proofs else None, "POST", self._token_url())
        except ProofError as e:
            self.proof_failures.append(str(e))
            return None

    def _grant(self, options, thumbprint, kid, grant):
        options = options if isinstance(options, dict) else {}
        body = {}
        access = options.get("access_token", _token("at"))
        body["access_token"] = access
        if isinstance(access, str) and access.strip():
            self.issued.append(access)
            self.access_keys[access] = thumbprint
            self.grant_of_token[access] = grant
        body["token_type"] = "DPoP"
        refresh = options.get("refresh_token", True)
        if refresh is True:
            refresh = _token("rt")
        if refresh is not False:
            body["refresh_token"] = refresh
            if isinstance(refresh, str) and refresh:
                self.issued.append(refresh)
                self.refresh_keys[refresh] = thumbprint
                self.grant_of_token[refresh] = grant
        expires = options.get("expires_in", 3600)
        if expires != _OMIT:
            body["expires_in"] = expires
        self.enrolled[thumbprint] = kid
        return 200, body

    @staticmethod
    def _raw(outcome):
        return outcome.get("status", 200), outcome.get("body", "")

    # ---- endpoints -----------------------------------------------------------------------
    def device_authorization(self, headers, form):
        with self._lock:
            self._event("device_authorization", form.get("client_id", ""))
            if any(n.lower() in ("dpop", "authorization") for (n, _) in headers):
                self.proof_failures.append("device authorization carried a proof or a token")
            if list(form) != ["client_id", "scope"]:
                self.proof_failures.append(f"device authorization form fields {list(form)}")
            override = self.script.get("authorization", {})
            if "status" in override:
                return self._raw(override)
            device_code = _token("dc")
            user_code = "WDJB-MJHT"
            base = self._base_url()
            body = {
                "device_code": device_code,
                "user_code": user_code,
                "verification_uri": base + "/device",
                "verification_uri_complete": base + "/device?user_code=" + user_code,
                "expires_in": 600,
                "interval": 1,
            }
            for name, value in override.items():
                if value is None:
                    body.pop(name, None)
                else:
                    body[name] = value
            self.device_codes[body.get("device_code", device_code)] = list(self.polls)
            return 200, body

    def token(self, headers, form):
        with self._lock:
            grant_type = form.get("grant_type")
            proof = self._check_proof(headers)
            if grant_type == DEVICE_GRANT:
                return self._poll(form, proof)
            if grant_type == "refresh_token":
                return self._refresh(form, proof)
            self._event("token_unknown_grant", str(grant_type))
            return 400, {"error": "unsupported_grant_type"}

    def _poll(self, form, proof):
        self._event("poll")
        if list(form) != ["client_id", "device_code", "grant_type"]:
            self.proof_failures.append(f"token poll form fields {list(form)}")
        if proof is None:
            return 400, {"error": "invalid_dpop_proof"}
        queue = self.device_codes.get(form.get("device_code"))
        if queue is None:
            return 400, {"error": "invalid_grant"}
        outcome = self._next(queue)
        errors = {"pending": "authorization_pending", "slow_down": "slow_down",
                  "denied": "access_denied", "expired": "expired_token"}
        if isinstance(outcome, str) and outcome in errors:
            return 400, {"error": errors[outcome]}
        if outcome == "approve" or (isinstance(outcome, dict) and "approve" in outcome):
            self.grants += 1
            options = outcome["approve"] if isinstance(outcome, dict) else {}
            return self._grant(options, proof.thumbprint, proof.kid, self.grants)
        return self._raw(outcome)

    def _refresh(self, form, proof):
        self._event("refresh")
        if list(form) != ["refresh_token", "grant_type"]:
            self.proof_failures.append(f"refresh form fields {list(form)}")
        if proof is None:
            return 400, {"error": "invalid_dpop_proof"}
        refresh = form.get("refresh_token")
        enrolled = self.refresh_keys.get(refresh)
        if enrolled is None:
            return 400, {"error": "invalid_grant", "error_description": "unknown refresh token"}
        grant = self.grant_of_token.get(refresh)
        if grant in self.revoked:
            self._event("refresh_revoked")
            return 400, {"error": "invalid_grant", "error_description": "grant revoked"}
        if refresh in self.retired:
            self._event("refresh_reused")
            self.reused.append(refresh)
            self.revoked.add(grant)
            return 400, {"error": "invalid_grant", "error_description": "refresh token reused"}
        if enrolled != proof.thumbprint or self.enrolled.get(enrolled) != proof.kid:
            self.proof_failures.append("refresh proof signed by another key than the enrolled one")
            return 400, {"error": "invalid_dpop_proof"}
        outcome = self._next(self.refreshes)
        if outcome == "grant" or (isinstance(outcome, dict) and "grant" in outcome):
            given = outcome["grant"] if isinstance(outcome, dict) else {}
            options = dict(given) if isinstance(given, dict) else {}
            if self.rotate:
                self.retired.add(refresh)
                options.setdefault("refresh_token", True)
            return self._grant(options, proof.thumbprint, proof.kid, grant)
        return self._raw(outcome)


def parse_form(text):
    """Parses a form body strictly, keeping field order; repeated fields are an error."""
    form = {}
    for name, value in urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=bool(text)):
        if name in form:
            raise ValueError(f"field {name} repeated")
        form[name] = value
    return form


def _answer(status, body):
    if isinstance(body, (dict, list)):
        return {"status": status, "json": body}
    return {"status": status, "body": str(body)}


def grant_of(server, spec=None):
    """The server's one DeviceGrant; a rule whose script is new replaces the script."""
    with server.lock:
        grant = server.data.get("device_grant")
        if grant is None:
            grant = server.data["device_grant"] = DeviceGrant()
            server.data["device_grant_spec"] = None
        if spec is not None and server.data["device_grant_spec"] is not spec:
            server.data["device_grant_spec"] = spec
            grant.load_script(spec.get("args", {}))
    return grant


def serve(server, request, rule):
    grant = grant_of(server, rule)
    host = next((v for (n, v) in request["headers"] if n.lower() == "host"), "")
    grant._base = ("https://" if request["tls"] else "http://") + host
    try:
        form = parse_form(request["body"] or "")
    except (ValueError, UnicodeDecodeError) as e:
        with grant._lock:
            grant.proof_failures.append(f"malformed form body: {e}")
        return _answer(400, {"error": "invalid_request"})
    if request["method"] != "POST":
        return _answer(405, {"error": "method_not_allowed"})
    if request["path"] == "/oauth2/device_authorization":
        return _answer(*grant.device_authorization(request["headers"], form))
    if request["path"] == "/oauth2/token":
        answer = _answer(*grant.token(request["headers"], form))
        if form.get("grant_type") == "refresh_token" and grant.refresh_delay:
            answer["delay"] = grant.refresh_delay
        return answer
    return _answer(404, {"error": "not_found"})


def report(server):
    return grant_of(server).report()
