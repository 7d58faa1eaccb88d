"""Certificate requests, approval and device revocation of the scripted test server.

Served by the handler "ssh_sign" for
    POST   /api/v1/ssh/sign           a certificate at once, or "pending_approval"
    POST   /api/v1/ssh/sign/resume    the approval polls of a pending request
    POST   /api/v1/ssh/sign/cancel    cancelling a pending request
    DELETE /api/v1/devices/<id>       revoking a device (<id> percent-decoded for the record)
its rule's "args" are the script below, e.g.
    {"path_prefix": "/api/v1/", "handler": "ssh_sign",
     "args": {"sign": ["pending"], "resumes": ["pending", "pending", "approve"]}}
A rule whose script is new replaces the script; /__control/reset forgets everything.

Every request must carry "Authorization: DPoP <access token>" and one DPoP proof, both checked
as a real server would:
  - the token is one the device grant handed out (device_grant.py; then bound to the key that
    enrolled) and whose grant was not revoked, or one listed in "access_tokens" (bound to the key
    of its first proof);
  - the proof (dpop_check) names the request's method, htu = scheme://Host + the target exactly
    as sent (percent-encoding included), ath = the token's hash, and is signed by that key.
A token that fails is answered 401 {"error": "invalid_token"}, a proof that fails 401
{"error": "invalid_dpop_proof"}, a malformed request 400 {"error": "invalid_request"}; each
reason is recorded in "failures", so a test can assert that there were none.

Certificates are real: the public key of the sign request is signed with
    ssh-keygen -s <CA key> -I <key_id> -n <principal> -V <validity> -z <serial> [-h] key.pub
in a temporary folder, by a CA key made with ssh-keygen when the server starts. Its public half
is in the ready line ("ca_public_key", a file) and in the report, for sshd's TrustedUserCAKeys.

Script (all keys optional):
  "access_tokens": further accepted tokens, e.g. for a store a test wrote itself.
  "sign":    outcomes of the sign requests, in order; the last one repeats. Default ["issue"].
             "issue" or {"issue": {...certificate options...}}: 200 {"certificate": "..."}.
             "pending" or {"pending": {...pending options...}}:
                 200 {"status": "pending_approval", "transaction_id", "interval", "expires_in"}.
             {"status": 400, "body": {...} or "text", "headers": {...}}: that answer as it is.
  "resumes": outcomes of the resume polls of each pending request, in order; the last one
             repeats; every pending answer starts the list anew. Default ["approve"].
             "pending": 200 {"status": "pending_approval"}.
             "approve" or {"approve": {...certificate options...}}:
                 200 {"status": "approved", "certificate": "..."}.
             "denied", "expired", "cancelled", "refused", "already_used":
                 403 {"error": "approval_denied"} and so on.
             {"status": ..., "body": ..., "headers": ...}: as it is.
  "cancel":  the answer to every cancel request; default 200 {"status": "cancelled"}.
  "revoke":  outcomes of the revocations, in order; the last one repeats. Default [204].
             A status (204 has no body, others {"error": "..."}) or {"status", "body", "headers"}.
Certificate options: "principal" (default: the request's), "validity" (default "-1m:+1h"),
  "key_id" (default "corvane-test"), "host" (true: a host certificate, ssh-keygen -h), "text" (the certificate member's text, with "{certificate}"
  standing for the real one, e.g. "  {certificate}\\n", or "   " for a blank one, and
  "{public_key}" for the public key of the request), "cut" (the real certificate goes into the
  text as its type and its Base64 data less that many characters at the end, without comment),
  "members" (put over the answer; a member set to null is left out).
Pending options: "transaction_id" (default a new random one), "interval" (default 1),
  "expires_in" (default 90), "certificate" (certificate options: a certificate member as well),
  "members" (as above; "null" removes, e.g. {"interval": null}).

DELETE /__control/ssh_sign forgets that record and keeps tokens, script and transactions.
GET /__control/ssh_sign reports {"ca_public_key", "ca_public_key_file", "certificates" (every
certificate handed out), "failures", "events"}. An event: {"kind": "sign" | "resume" | "cancel"
| "revoke", "at" (monotonic seconds), "status" (of the answer), "access_token", "body" (the
parsed request body), "transaction_id", "device_id", "target"}.
"""

import json
import os
import secrets
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse

import device_grant
from dpop_check import DpopChecker, ProofError

SIGN_PATH = "/api/v1/ssh/sign"
RESUME_PATH = "/api/v1/ssh/sign/resume"
CANCEL_PATH = "/api/v1/ssh/sign/cancel"
DEVICES_PREFIX = "/api/v1/devices/"

SIGN_MEMBERS = ["public_key", "principal", "server_fingerprint", "certificate_type"]
SIGN_MEMBERS_WITH_ZONE = ["public_key", "principal", "server_fingerprint", "timezone",
                          "certificate_type"]
APPROVAL_ERRORS = {"denied": "approval_denied", "expired": "approval_expired",
                   "cancelled": "approval_cancelled", "refused": "approval_refused",
                   "already_used": "approval_already_used"}


class CertificateAuthority:
    """An Ed25519 CA key made with ssh-keygen in the server's state folder."""

    def __init__(self, folder):
        self.folder = folder
        self.key = os.path.join(folder, "ca")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "corvane-test-ca",
                        "-f", self.key], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
        self.public_key_file = self.key + ".pub"
        with open(self.public_key_file, encoding="utf-8") as f:
            self.public_key = f.read().strip()
        self._serial = 0
        self._lock = threading.Lock()

    def certify(self, public_key, key_id, principal, validity, host=False):
        """The OpenSSH certificate text for the key, or raises ValueError with ssh-keygen's text."""
        with self._lock:
            self._serial += 1
            serial = self._serial
        work = tempfile.mkdtemp(prefix="sign-", dir=self.folder)
        try:
            key_file = os.path.join(work, "key.pub")
            with open(key_file, "w", encoding="utf-8") as f:
                f.write(public_key.strip() + "\n")
            command = ["ssh-keygen", "-q", "-s", self.key, "-I", key_id, "-V", validity,
                       "-z", str(serial)]
            if principal:
                command += ["-n", principal]
            if host:
                command.append("-h")
            done = subprocess.run(command + [key_file], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
            if done.returncode != 0:
                raise ValueError((done.stderr or done.stdout).strip())
            with open(os.path.join(work, "key-cert.pub"), encoding="utf-8") as f:
                return f.read().strip()
        finally:
            shutil.rmtree(work, ignore_errors=True)


class Rejected(Exception):
    def __init__(self, status, error, reason):
        super().__init__(reason)
        self.answer = (status, {"error": error})


def _next(queue):
    return queue.pop(0) if len(queue) > 1 else queue[0]


def _merge(body, members):
    for name, value in (members or {}).items():
        if value is None:
            body.pop(name, None)
        else:
            body[name] = value
    return body


def _options(outcome, name):
    """The options of "name" or {"name": {...}}; None when the outcome is something else."""
    if outcome == name:
        return {}
    if isinstance(outcome, dict) and name in outcome:
        return outcome[name] if isinstance(outcome[name], dict) else {}
    return None


def _raw(outcome):
    if isinstance(outcome, int):
        return outcome, ({} if outcome == 204 else {"error": "revocation_failed"}), None
    return outcome.get("status", 200), outcome.get("body", ""), outcome.get("headers")


class SshSign:
    def __init__(self, ca):
        self._lock = threading.Lock()
        self.ca = ca
        self.checker = DpopChecker()
        self.token_keys = {}  # script token -> thumbprint of its first proof
        self.transactions = {}  # transaction id -> {"public_key", "principal", "resumes"}
        self.certificates = []
        self.failures = []
        self.events = []
        self.load_script({})

    def load_script(self, script):
        with self._lock:
            self.script = script or {}
            self.access_tokens = set(self.script.get("access_tokens", []))
            self.signs = list(self.script.get("sign", ["issue"])) or ["issue"]
            self.revokes = list(self.script.get("revoke", [204])) or [204]

    def forget(self):
        with self._lock:
            self.certificates, self.failures, self.events = [], [], []

    def report(self):
        with self._lock:
            return {"ca_public_key": self.ca.public_key,
                    "ca_public_key_file": self.ca.public_key_file,
                    "certificates": list(self.certificates),
                    "failures": list(self.failures),
                    "events": list(self.events)}

    # ---- checks ----------------------------------------------------------------------------
    def _authenticate(self, server, request, base):
        headers = request["headers"]
        authorizations = [v for (n, v) in headers if n.lower() == "authorization"]
        if len(authorizations) != 1 or not authorizations[0].startswith("DPoP "):
            raise Rejected(401, "invalid_token", "Authorization is not one 'DPoP <token>' header")
        token = authorizations[0][len("DPoP "):]
        grants = device_grant.grant_of(server)
        if grants.is_revoked(token):
            raise Rejected(401, "invalid_token", "access token of a revoked grant")
        bound = grants.key_of_access_token(token)
        if bound is None and token not in self.access_tokens:
            raise Rejected(401, "invalid_token", "access token was never issued")
        proofs = [v for (n, v) in headers if n.lower() == "dpop"]
        if len(proofs) != 1:
            raise Rejected(401, "invalid_dpop_proof", f"{len(proofs)} DPoP headers")
        try:
            proof = self.checker.verify(proofs[0], request["method"], base + request["target"],
                                        access_token=token)
        except ProofError as e:
            raise Rejected(401, "invalid_dpop_proof", str(e)) from e
        if bound is None:
            bound = self.token_keys.setdefault(token, proof.thumbprint)
        if proof.thumbprint != bound:
            raise Rejected(401, "invalid_dpop_proof", "proof signed by another key than the token's")
        return token

    @staticmethod
    def _json_body(request, members):
        content_types = [v for (n, v) in request["headers"] if n.lower() == "content-type"]
        if content_types != ["application/json"]:
            raise Rejected(400, "invalid_request", f"Content-Type {content_types}")
        try:
            body = json.loads(request["body"] or "")
        except (TypeError, ValueError) as e:
            raise Rejected(400, "invalid_request", f"body is not JSON: {e}") from e
        if not isinstance(body, dict) or list(body) not in members:
            raise Rejected(400, "invalid_request", f"body members {list(body)}")
        if not all(isinstance(v, str) for v in body.values()):
            raise Rejected(400, "invalid_request", "a body member is not a text")
        return body

    # ---- answers ---------------------------------------------------------------------------
    def _certificate(self, options, public_key, principal):
        certificate = self.ca.certify(public_key, options.get("key_id", "corvane-test"),
                                      options.get("principal", principal),
                                      options.get("validity", "-1m:+1h"),
                                      bool(options.get("host", False)))
        self.certificates.append(certificate)
        shown = certificate
        if "cut" in options:
            kind, data = certificate.split()[:2]
            shown = kind + " " + data[:len(data) - options["cut"]]
        return (options.get("text", "{certificate}").replace("{certificate}", shown)
                .replace("{public_key}", public_key))

    def _sign(self, body):
        outcome = _next(self.signs)
        public_key, principal = body["public_key"], body["principal"]
        issue = _options(outcome, "issue")
        if issue is not None:
            answer = {"certificate": self._certificate(issue, public_key, principal)}
            return 200, _merge(answer, issue.get("members")), None
        pending = _options(outcome, "pending")
        if pending is None:
            return _raw(outcome)
        answer = {"status": "pending_approval",
                  "transaction_id": pending.get("transaction_id", "tx-" + secrets.token_hex(8)),
                  "interval": pending.get("interval", 1),
                  "expires_in": pending.get("expires_in", 90)}
        if "certificate" in pending:
            answer["certificate"] = self._certificate(pending["certificate"] or {}, public_key,
                                                      principal)
        _merge(answer, pending.get("members"))
        if "transaction_id" in answer:
            self.transactions[str(answer["transaction_id"])] = {
                "public_key": public_key, "principal": principal,
                "resumes": list(self.script.get("resumes", ["approve"])) or ["approve"]}
        return 200, answer, None

    def _transaction(self, body):
        transaction = self.transactions.get(body["transaction_id"])
        if transaction is None:
            raise Rejected(400, "invalid_request",
                           f"unknown transaction {body['transaction_id']!r}")
        return transaction

    def _resume(self, body):
        transaction = self._transaction(body)
        outcome = _next(transaction["resumes"])
        if outcome == "pending":
            return 200, {"status": "pending_approval"}, None
        if isinstance(outcome, str) and outcome in APPROVAL_ERRORS:
            return 403, {"error": APPROVAL_ERRORS[outcome]}, None
        approve = _options(outcome, "approve")
        if approve is None:
            return _raw(outcome)
        answer = {"status": "approved",
                  "certificate": self._certificate(approve, transaction["public_key"],
                                                   transaction["principal"])}
        return 200, _merge(answer, approve.get("members")), None

    def _cancel(self, body):
        self._transaction(body)
        outcome = self.script.get("cancel")
        if outcome is None:
            return 200, {"status": "cancelled"}, None
        return _raw(outcome)

    # ---- entry -----------------------------------------------------------------------------
    def serve(self, server, request, base):
        path, method = request["path"], request["method"]
        event = {"kind": None, "at": time.monotonic(), "target": request["target"]}
        with self._lock:
            try:
                if path.startswith(DEVICES_PREFIX) and len(path) > len(DEVICES_PREFIX):
                    event["kind"] = "revoke"
                    event["device_id"] = urllib.parse.unquote(path[len(DEVICES_PREFIX):])
                    if method != "DELETE":
                        raise Rejected(405, "method_not_allowed", f"{method} on a device")
                    event["access_token"] = self._authenticate(server, request, base)
                    if request["body_base64"] or any(n.lower() == "content-type"
                                                     for (n, _) in request["headers"]):
                        raise Rejected(400, "invalid_request", "revocation with a body")
                    status, body, headers = _raw(_next(self.revokes))
                elif path in (SIGN_PATH, RESUME_PATH, CANCEL_PATH):
                    event["kind"] = {SIGN_PATH: "sign", RESUME_PATH: "resume",
                                     CANCEL_PATH: "cancel"}[path]
                    if method != "POST":
                        raise Rejected(405, "method_not_allowed", f"{method} on {path}")
                    event["access_token"] = self._authenticate(server, request, base)
                    if path == SIGN_PATH:
                        event["body"] = self._json_body(request,
                                                        [SIGN_MEMBERS, SIGN_MEMBERS_WITH_ZONE])
                        status, body, headers = self._sign(event["body"])
                        event["transaction_id"] = (str(body.get("transaction_id"))
                                                   if isinstance(body, dict)
                                                   and "transaction_id" in body else None)
                    else:
                        event["body"] = self._json_body(request, [["transaction_id"]])
                        event["transaction_id"] = event["body"]["transaction_id"]
                        step = self._resume if path == RESUME_PATH else self._cancel
                        status, body, headers = step(event["body"])
                else:
                    status, body, headers = 404, {"error": "not_found"}, None
            except Rejected as e:
                self.failures.append(f"{method} {request['target']}: {e}")
                status, body = e.answer
                headers = None
            except ValueError as e:  # ssh-keygen refused the public key
                status, body, headers = 400, {"error": "invalid_public_key",
                                              "error_description": str(e)}, None
            event["status"] = status
            self.events.append(event)
        answer = {"status": status}
        if headers:
            answer["headers"] = headers
        if isinstance(body, (dict, list)):
            if status != 204:
                answer["json"] = body
        else:
            answer["body"] = str(body)
        return answer


def of(server, spec=None):
    """The server's one SshSign; a rule whose script is new replaces the script."""
    with server.lock:
        sign = server.data.get("ssh_sign")
        if sign is None:
            sign = server.data["ssh_sign"] = SshSign(server.ssh_ca)
            server.data["ssh_sign_spec"] = None
        if spec is not None and server.data["ssh_sign_spec"] is not spec:
            server.data["ssh_sign_spec"] = spec
            sign.load_script(spec.get("args", {}))
    return sign


def serve(server, request, rule):
    host = next((v for (n, v) in request["headers"] if n.lower() == "host"), "")
    base = ("https://" if request["tls"] else "http://") + host
    return of(server, rule).serve(server, request, base)


def report(server):
    return of(server).report()


def forget(server):
    of(server).forget()
