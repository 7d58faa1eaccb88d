#!/usr/bin/python3
"""Scripted Corvane server for the tests: HTTP and HTTPS on 127.0.0.1, ports chosen by the OS.

Start:
    corvane_test_server.py --state-dir DIR [--tls-host NAME | --cert FILE --key FILE | --no-https]
                           [--script FILE] [--log FILE]
    corvane_test_server.py --demo [--port N]
        A server to try `corvane init` and the certificate commands by hand: plain HTTP, the
        device grant of device_grant.py approving each device on its third poll, and
        certificate requests (ssh_sign.py) approved on the third resume poll; prints its URL.

The first line on stdout is a JSON object once both listeners accept connections:
    {"ready": true, "http_port": 40001, "https_port": 40002, "certificate": "DIR/cert.pem",
     "ca_public_key": "DIR/ssh-ca/ca.pub"}
The SSH user CA that signs the certificates (ssh_sign.py) is made at start in DIR/ssh-ca.
With --tls-host the server makes a self-signed P-256 certificate for that host name with the
openssl command (CN and subjectAltName), so a client dialling 127.0.0.1 sees a name mismatch
as well as an untrusted chain.

Every request outside /__control/ is recorded (method, target, headers in order, raw body) and
answered by the first rule of the script that matches it. A rule is a JSON object:

    {"method": "POST",              optional; any method when left out
     "path": "/oauth2/token",       exact path, query ignored; or "path_prefix" / "path_regex"
     "times": 2,                    optional; answers this many requests, then steps aside
     "status": 200,
     "headers": {"Content-Type": "text/html"}   or a list of [name, value] pairs
     "json": {...}                  body written as compact JSON, Content-Type application/json
     "body": "text"                 body as UTF-8 text; or "body_base64" for exact bytes;
                                    or "body_parts" (below) for a large or deeply nested body
     "delay": 0.5,                  seconds to wait before answering
     "mode": "respond"              or "hang" (never answer) or "close" (drop the connection)
                                    or "endless" (an answer that never ends, below)
     "handler": "name", "args": {}} a function from HANDLERS decides the answer (see below)

Hostile answers, for the tests of a client that must survive them:
    "body_parts": ["{\"expires_in\":", {"repeat": "[", "times": 100000},
                   {"repeat": "]", "times": 100000}, "}"]
        the body is the parts joined, each a text or a text repeated "times" times (UTF-8).
    "mode": "endless", "unit": "[", "chunk_bytes": 65536, "every": 0
        after the headers (Transfer-Encoding: chunked) and the body, if any, chunks of
        "chunk_bytes" bytes made of "unit" (default " ") follow one another, "every" seconds
        apart (default 0: as fast as the client reads), until the client goes away. With
        "chunk_bytes": 1 and "every": 0.5 it trickles.
    "mode": "endless", "part": "trailers", "lead": "", "unit": "X-T: b\r\n"
        the same elsewhere in the answer ("part": "body" is the default, above): "lead" once,
        then "unit" as it is, again and again, in writes of as many whole units as fit in
        "chunk_bytes" (one at least), "every" seconds apart. "trailers": after the headers, the
        body, if any, as one chunk and the last chunk; "headers": after the status line and
        "headers"; "interim": from the very start, so "unit" is a whole interim answer such as
        "HTTP/1.1 102 Processing\r\n\r\n". "part": "headers", "lead": "X-Long: ", "unit": "a"
        is one header line without end.
    A "Content-Length" in "headers" is sent as it is, also when the body is shorter.

A request no rule matches gets 404 with {"error": "not_scripted", ...}.

Handlers hold behaviour that a static answer cannot (device grant, approval flows, DPoP checks).
Register one with @handler("name"); it gets (server, request, rule) and returns a dict with the
answer fields above ("status", "headers", "json"/"body"/"body_base64", "mode", "delay").
`server.data` is a dict that handlers may keep state in; reset clears it.

Control API (never recorded):
    GET    /__control/health
    PUT    /__control/script    {"rules": [...]}  replaces the script
    POST   /__control/rules     {"rules": [...]}  appends to it
    GET    /__control/requests  {"requests": [...]} every recorded request, oldest first
    GET    /__control/device_grant  what the device grant handed out and any DPoP proof failure
    GET    /__control/ssh_sign  certificates handed out, request failures, events (ssh_sign.py)
    DELETE /__control/ssh_sign  forgets them
    DELETE /__control/requests  forgets them
    POST   /__control/reset     no rules, no requests, no handler data
A recorded request: {"seq", "method", "target", "path", "query", "headers": [[name, value], ...],
"body_base64", "body" (text, or null when not UTF-8), "tls", "version"}.
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import device_grant
import ssh_sign

CONTROL_PREFIX = "/__control/"

HANDLERS = {}


def handler(name):
    def register(fn):
        HANDLERS[name] = fn
        return fn

    return register


@handler("device_grant")
def device_grant_handler(server, request, rule):
    """The OAuth device grant and refresh grant with DPoP checks (device_grant.py)."""
    return device_grant.serve(server, request, rule)


@handler("ssh_sign")
def ssh_sign_handler(server, request, rule):
    """Certificate requests with approval, and device revocation (ssh_sign.py)."""
    return ssh_sign.serve(server, request, rule)


@handler("echo")
def echo(server, request, rule):
    """Answers with the request as recorded; handy when writing a new test."""
    return {"status": rule.get("status", 200), "json": request}


class Rule:
    def __init__(self, fields):
        if not isinstance(fields, dict):
            raise ValueError("a rule is a JSON object")
        self.fields = fields
        self.method = fields.get("method")
        self.path = fields.get("path")
        self.prefix = fields.get("path_prefix")
        self.regex = re.compile(fields["path_regex"]) if "path_regex" in fields else None
        self.remaining = fields.get("times")
        if "handler" in fields and fields["handler"] not in HANDLERS:
            raise ValueError("unknown handler: %s" % fields["handler"])

    def matches(self, method, path):
        if self.remaining is not None and self.remaining <= 0:
            return False
        if self.method is not None and self.method.upper() != method:
            return False
        if self.path is not None and self.path != path:
            return False
        if self.prefix is not None and not path.startswith(self.prefix):
            return False
        if self.regex is not None and not self.regex.fullmatch(path):
            return False
        return True


class ServerState:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.rules = []
        self.requests = []
        self.data = {}
        self.stop = threading.Event()
        self.log_path = log_path
        self.ssh_ca = None  # outlives reset: its public key may already sit in an sshd config

    def set_rules(self, definitions, append=False):
        rules = [Rule(s) for s in definitions]
        with self.lock:
            self.rules = (self.rules if append else []) + rules

    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.requests) + 1
            self.requests.append(entry)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as log:
                    log.write(json.dumps(entry) + "\n")

    def pick(self, method, path):
        with self.lock:
            for rule in self.rules:
                if rule.matches(method, path):
                    if rule.remaining is not None:
                        rule.remaining -= 1
                    return rule
        return None

    def reset(self):
        with self.lock:
            self.rules = []
            self.requests = []
            self.data = {}


def answer_body(answer):
    """Body bytes and the Content-Type that goes with them when the answer names none."""
    if "json" in answer:
        text = json.dumps(answer["json"], separators=(",", ":"), ensure_ascii=False)
        return text.encode("utf-8"), "application/json"
    if "body_base64" in answer:
        return base64.b64decode(answer["body_base64"]), None
    if "body_parts" in answer:
        return b"".join(body_part(part) for part in answer["body_parts"]), None
    return answer.get("body", "").encode("utf-8"), None


def body_part(part):
    if isinstance(part, str):
        return part.encode("utf-8")
    return part["repeat"].encode("utf-8") * int(part["times"])


def header_pairs(headers):
    if headers is None:
        return []
    if isinstance(headers, dict):
        return list(headers.items())
    return [tuple(pair) for pair in headers]


class RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CorvaneTestServer/1"
    disable_nagle_algorithm = True  # headers and body go out in separate writes
    state = None  # set on the subclass made for each listener
    tls = False

    def log_message(self, format, *args):  # noqa: A002 - quiet unless asked
        if os.environ.get("CORVANE_TEST_SERVER_VERBOSE"):
            sys.stderr.write("%s - %s\n" % (self.address_string(), format % args))

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def dispatch(self):
        body = self.read_body()
        # The target as sent: self.path has a leading "//" folded into "/".
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        path, _, query = target.partition("?")
        if path.startswith(CONTROL_PREFIX):
            self.control(path[len(CONTROL_PREFIX):], body)
            return
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        request = {
            "method": self.command,
            "target": target,
            "path": path,
            "query": query,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_base64": base64.b64encode(body).decode("ascii"),
            "body": text,
            "tls": self.tls,
            "version": self.request_version,
        }
        self.state.record(request)
        rule = self.state.pick(self.command, path)
        if rule is None:
            answer = {"status": 404, "json": {"error": "not_scripted", "method": self.command,
                                               "path": path}}
        elif "handler" in rule.fields:
            answer = HANDLERS[rule.fields["handler"]](self.state, request, rule.fields)
        else:
            answer = rule.fields
        self.answer(answer)

    def answer(self, answer):
        if answer.get("delay"):
            self.state.stop.wait(float(answer["delay"]))
        mode = answer.get("mode", "respond")
        if mode == "hang":
            self.state.stop.wait(3600)
            self.close_connection = True
            return
        if mode == "close":
            self.close_connection = True
            return
        if mode == "endless":
            self.answer_endless(answer)
            return
        status = int(answer.get("status", 200))
        body, default_type = answer_body(answer)
        headers = header_pairs(answer.get("headers"))
        self.send_response(status)
        names = {name.lower() for name, _ in headers}
        if default_type and "content-type" not in names:
            self.send_header("Content-Type", default_type)
        for name, value in headers:
            self.send_header(name, value)
        no_body = status < 200 or status in (204, 304)
        if not no_body and "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not no_body:
            self.wfile.write(body)

    def answer_endless(self, answer):
        part = answer.get("part", "body")
        body, default_type = answer_body(answer)
        headers = header_pairs(answer.get("headers"))
        self.close_connection = True
        unit = answer.get("unit", " ").encode("utf-8")
        size = max(1, int(answer.get("chunk_bytes", 65536)))
        if part == "body":
            piece, write = (unit * (size // len(unit) + 1))[:size], self.write_chunk
        else:  # whole units, or the lines would break
            piece, write = unit * max(1, size // len(unit)), self.wfile.write
        every = float(answer.get("every", 0))
        try:
            if part != "interim":
                self.send_response(int(answer.get("status", 200)))
                if default_type and "content-type" not in {name.lower() for name, _ in headers}:
                    self.send_header("Content-Type", default_type)
                for name, value in headers:
                    self.send_header(name, value)
            if part in ("body", "trailers"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                if body:
                    self.write_chunk(body)
                if part == "trailers":
                    self.wfile.write(b"0\r\n")
            elif part == "headers":
                self.flush_headers()
            elif part != "interim":
                raise ValueError("unknown part of an endless answer: %s" % part)
            lead = answer.get("lead", "").encode("utf-8")
            if lead:
                write(lead)
            while not self.state.stop.is_set():
                write(piece)
                self.wfile.flush()
                if every:
                    self.state.stop.wait(every)
        except (OSError, ssl.SSLError):
            pass  # the client went away: the point of the exercise

    def write_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def control(self, action, body):
        try:
            payload = json.loads(body.decode("utf-8")) if body.strip() else {}
            method = self.command
            if action == "health" and method == "GET":
                result = {"ok": True}
            elif action == "script" and method in ("PUT", "POST"):
                self.state.set_rules(payload.get("rules", []))
                result = {"ok": True}
            elif action == "rules" and method == "POST":
                self.state.set_rules(payload.get("rules", []), append=True)
                result = {"ok": True}
            elif action == "requests" and method == "GET":
                with self.state.lock:
                    result = {"requests": list(self.state.requests)}
            elif action == "requests" and method == "DELETE":
                with self.state.lock:
                    self.state.requests = []
                result = {"ok": True}
            elif action == "device_grant" and method == "GET":
                result = device_grant.report(self.state)
            elif action == "ssh_sign" and method == "GET":
                result = ssh_sign.report(self.state)
            elif action == "ssh_sign" and method == "DELETE":
                ssh_sign.forget(self.state)
                result = {"ok": True}
            elif action == "reset" and method == "POST":
                self.state.reset()
                result = {"ok": True}
            else:
                self.answer({"status": 404, "json": {"error": "unknown control call"}})
                return
            self.answer({"status": 200, "json": result})
        except (ValueError, KeyError, re.error) as e:
            self.answer({"status": 400, "json": {"error": str(e)}})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = dispatch


class Listener(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state, tls_context=None, port=0):
        tls = tls_context is not None
        handler_class = type("Handler", (RequestHandler,), {"state": state, "tls": tls})
        super().__init__(("127.0.0.1", port), handler_class)
        self.tls_context = tls_context

    def get_request(self):
        sock, address = super().get_request()
        if self.tls_context is not None:
            # The handshake runs on the connection's own thread, so a client that stalls or
            # rejects the certificate holds up nobody else.
            sock = self.tls_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        # Clients that reject the certificate or give up mid-answer are part of the tests.
        if os.environ.get("CORVANE_TEST_SERVER_VERBOSE"):
            super().handle_error(request, client_address)


def make_certificate(state_dir, host):
    cert = os.path.join(state_dir, "cert.pem")
    key = os.path.join(state_dir, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + host,
         "-addext", "subjectAltName=DNS:" + host],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


DEMO_RULES = [
    {"path_prefix": "/oauth2/", "handler": "device_grant",
     "args": {"polls": ["pending", "pending", "approve"]}},
    {"method": "GET", "path": "/device", "status": 200,
     "headers": {"Content-Type": "text/plain; charset=utf-8"},
     "body": "Corvane test server: this device will be approved on its third poll.\n"},
    {"path_prefix": "/api/v1/", "handler": "ssh_sign",
     "args": {"sign": ["pending"], "resumes": ["pending", "pending", "approve"]}},
]


def watch_parent(state):
    parent = os.getppid()
    while not state.stop.wait(0.5):
        if os.getppid() != parent:
            state.stop.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--state-dir")
    parser.add_argument("--demo", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-host")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--no-https", action="store_true")
    parser.add_argument("--script")
    parser.add_argument("--log")
    args = parser.parse_args()
    if not args.demo and not args.state_dir:
        parser.error("--state-dir is required (or --demo)")

    state = ServerState(args.log)
    ca_dir = os.path.join(args.state_dir, "ssh-ca") if args.state_dir else tempfile.mkdtemp(
        prefix="corvane-test-ca-")
    os.makedirs(ca_dir, mode=0o700, exist_ok=True)
    state.ssh_ca = ssh_sign.CertificateAuthority(ca_dir)
    if args.demo:
        state.set_rules(DEMO_RULES)
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            state.set_rules(json.load(f).get("rules", []))

    listeners = [Listener(state, port=args.port)]
    cert = None
    if not args.no_https and not args.demo:
        if args.cert and args.key:
            cert, key = args.cert, args.key
        else:
            cert, key = make_certificate(args.state_dir, args.tls_host or "corvane-test.invalid")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        listeners.append(Listener(state, context))

    for listener in listeners:
        threading.Thread(target=listener.serve_forever, daemon=True).start()

    signal.signal(signal.SIGTERM, lambda *_: state.stop.set())
    signal.signal(signal.SIGINT, lambda *_: state.stop.set())
    threading.Thread(target=watch_parent, args=(state,), daemon=True).start()

    if args.demo:
        url = "http://127.0.0.1:%d" % listeners[0].server_address[1]
        print("Corvane test server at %s\n"
              "Try:  corvane init %s --poll-interval 1\n"
              "Each device is approved on its third poll. Ctrl-C stops the server." % (url, url),
              flush=True)
    else:
        print(json.dumps({
            "ready": True,
            "http_port": listeners[0].server_address[1],
            "https_port": listeners[1].server_address[1] if len(listeners) > 1 else None,
            "certificate": cert,
            "ca_public_key": state.ssh_ca.public_key_file,
        }), flush=True)

    state.stop.wait()
    # Listener and connection threads are daemons: leaving main ends them at once, hanging
    # answers included.
    for listener in listeners:
        listener.server_close()
    if not args.state_dir:
        shutil.rmtree(ca_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
