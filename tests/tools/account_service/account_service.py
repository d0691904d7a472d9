#!/usr/bin/python3
"""A stand-in for the account service, for tests only: HTTPS on 127.0.0.1.

    account_service.py --cert PEM --key PEM --apikey KEY --mailbox FILE
                       [--log FILE] [--user EMAIL]... [--port N] [--jwt-secret TEXT]

Prints "listening https://127.0.0.1:PORT" once it accepts connections, then serves until it
is killed. What it serves:

  POST /auth/v1/otp                            asks for a one-time code; the code is appended
                                               to the mailbox file as one JSON line
                                               {"to", "code", "at"}; an address without an
                                               account is refused (400 user_not_found), and
                                               past `otp_limit` codes per address within
                                               `otp_window` seconds, 429
  POST /auth/v1/verify                         trades the address and its latest code for a
                                               session (single use; 403 otp_expired else)
  POST /auth/v1/token?grant_type=refresh_token rotates a session: each refresh token works
                                               once; a reused one is refused (400) and ends
                                               its session
  POST /auth/v1/logout?scope=local             ends the bearer's session (204)
  POST /functions/v1/feedback                  the feedback function: takes any message (200)
  POST /functions/v1/billing                   the deletion function: delete_info,
                                               delete_cancel, delete_account; the bearer token
                                               must be a live session whose sign-in is at most
                                               `fresh_seconds` old, else {"error":"fresh"}

Every call but the billing function needs the header `apikey` with the key given. Access
tokens are HS256 JWTs (sub: the account id, exp, iat, email, session_id, auth_time).

Control, on the same listener under /_mock/ (JSON in, JSON out; never logged):

  POST /_mock/rules     {"rules": [rule, ...]}: scripted answers, first match wins. A rule:
                        path (exact, with or without the query), body_has (members the
                        request body's JSON object must hold), times (how many requests it
                        takes; unlimited when absent), and what to do: status, headers, body
                        (a JSON value) or raw (text), delay (seconds before answering), hold
                        (keep the answer until released), stall (read the request, never
                        answer), close (hang up without an answer), big {size, prefix, suffix,
                        fill} (a body of that many bytes), endless {prefix, fill} (bytes until
                        the client leaves). Without status, body or raw the service's own
                        answer is used, worked out when the request arrives.
  POST /_mock/release   {"path": optional}: sends the held answers
  POST /_mock/wait      {"path", "count", "held", "timeout"}: answers once that many requests
                        to the path have arrived (or are held)
  GET  /_mock/requests  every request in arrival order: seq, method, path, headers (as sent,
                        in order), body (text), body_base64 (when not UTF-8), status,
                        bytes_sent, client_left
  POST /_mock/users     {"email", "can_wait", "wait_until", "scheduled", "review", "payments"}
                        adds or changes an account (payments: null, "failed" or "pending")
  POST /_mock/settings  {"lifetime", "otp_limit", "otp_window", "verify_limit",
                        "fresh_seconds"}
  POST /_mock/clock     {"advance": seconds}: moves the service's own clock
  POST /_mock/issue     {"email", "lifetime", "signed_in_ago"}: a token answer for a new
                        session, made without a code
  GET  /_mock/mailbox   the codes sent, oldest first
  GET  /_mock/tokens    {"access": [...], "refresh": [...]} every token ever issued
  GET  /_mock/accounts  the accounts and their deletion state
  POST /_mock/reset     forgets rules, requests and held answers
"""

import argparse
import base64
import json
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt


class Account:
    def __init__(self, email):
        self.id = str(uuid.uuid4())
        self.email = email
        self.can_wait = False
        self.wait_until = None
        self.scheduled = None
        self.review = False
        self.payments = None
        self.deleted = False

    def record(self):
        return {"id": self.id, "email": self.email, "can_wait": self.can_wait,
                "wait_until": self.wait_until, "scheduled": self.scheduled,
                "review": self.review, "payments": self.payments, "deleted": self.deleted}


class Held:
    def __init__(self, path):
        self.path = path
        self.released = threading.Event()


class Service:
    """Everything the handlers share, behind one lock."""

    def __init__(self, apikey, mailbox, log_path, jwt_secret):
        self.lock = threading.Condition()
        self.apikey = apikey
        self.mailbox_path = mailbox
        self.log_path = log_path
        self.jwt_secret = jwt_secret
        self.offset = 0.0
        self.settings = {"lifetime": 3600, "otp_limit": 5, "otp_window": 60,
                         "verify_limit": 30, "fresh_seconds": 600}
        self.accounts = {}  # lower-case e-mail -> Account
        self.codes = {}  # lower-case e-mail -> {"code", "expires", "used"}
        self.otp_sent = {}  # lower-case e-mail -> [times]
        self.verify_tries = {}  # lower-case e-mail -> [times]
        self.sessions = {}  # session id -> {"account", "auth_time", "ended"}
        self.refresh_tokens = {}  # token -> {"session", "used"}
        self.issued_access = []
        self.issued_refresh = []
        self.mailbox = []
        self.rules = []
        self.requests = []
        self.held = []
        self.stopping = threading.Event()

    def now(self):
        return time.time() + self.offset

    # ---- accounts and sessions (callers hold the lock) ----

    def account_for(self, email):
        if not isinstance(email, str):
            return None
        account = self.accounts.get(email.lower())
        if account is None or account.deleted:
            return None
        return account

    def new_session(self, account, lifetime=None, signed_in_ago=0):
        now = self.now()
        session_id = str(uuid.uuid4())
        self.sessions[session_id] = {"account": account, "auth_time": int(now - signed_in_ago),
                                     "ended": False}
        return self.token_answer(session_id, lifetime)

    def token_answer(self, session_id, lifetime=None):
        session = self.sessions[session_id]
        account = session["account"]
        lifetime = self.settings["lifetime"] if lifetime is None else lifetime
        now = int(self.now())
        claims = {"sub": account.id, "exp": now + lifetime, "iat": now, "email": account.email,
                  "session_id": session_id, "auth_time": session["auth_time"],
                  "role": "authenticated", "aud": "authenticated",
                  "jti": secrets.token_hex(8)}
        access = jwt.encode(claims, self.jwt_secret, algorithm="HS256")
        refresh = secrets.token_urlsafe(24)
        self.refresh_tokens[refresh] = {"session": session_id, "used": False}
        self.issued_access.append(access)
        self.issued_refresh.append(refresh)
        return {"access_token": access, "token_type": "bearer", "expires_in": lifetime,
                "expires_at": now + lifetime, "refresh_token": refresh,
                "user": {"id": account.id, "aud": "authenticated", "role": "authenticated",
                         "email": account.email}}

    def bearer_session(self, headers):
        """The live session of the request's bearer token, or (None, reason)."""
        value = headers.get("Authorization", "")
        if not value.startswith("Bearer "):
            return None, "no bearer token"
        try:
            claims = jwt.decode(value[len("Bearer "):], self.jwt_secret, algorithms=["HS256"],
                                audience="authenticated", options={"verify_exp": False, "verify_iat": False})
        except jwt.PyJWTError as e:
            return None, "invalid token: %s" % e
        if not isinstance(claims.get("exp"), int) or claims["exp"] <= self.now():
            return None, "expired"
        session = self.sessions.get(claims.get("session_id"))
        if session is None:
            return None, "no such session"
        return session, None

    def over_rate(self, table, email, limit):
        now = self.now()
        times = [t for t in table.get(email, []) if t > now - self.settings["otp_window"]]
        table[email] = times
        if len(times) >= limit:
            return True
        times.append(now)
        return False

    # ---- the endpoints: (status, body value or None) ----

    def otp(self, body):
        if not isinstance(body, dict) or not isinstance(body.get("email"), str):
            return 400, {"code": 400, "error_code": "validation_failed", "msg": "email needed"}
        email = body["email"]
        if body.get("create_user") is not False:
            return 422, {"code": 422, "error_code": "signup_disabled",
                         "msg": "Signups not allowed"}
        account = self.account_for(email)
        if account is None:
            return 400, {"code": 400, "error_code": "user_not_found", "msg": "User not found"}
        key = email.lower()
        if self.over_rate(self.otp_sent, key, self.settings["otp_limit"]):
            return 429, {"code": 429, "error_code": "over_email_send_rate_limit",
                         "msg": "Email rate limit exceeded"}
        code = "%06d" % secrets.randbelow(1000000)
        self.codes[key] = {"code": code, "expires": self.now() + 3600, "used": False}
        letter = {"to": email, "code": code, "at": self.now()}
        self.mailbox.append(letter)
        with open(self.mailbox_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(letter) + "\n")
        return 200, {}

    def verify(self, body):
        if not isinstance(body, dict) or body.get("type") != "email" or not isinstance(
                body.get("email"), str) or not isinstance(body.get("token"), str):
            return 400, {"code": 400, "error_code": "validation_failed",
                         "msg": "email, token and type email needed"}
        key = body["email"].lower()
        if self.over_rate(self.verify_tries, key, self.settings["verify_limit"]):
            return 429, {"code": 429, "error_code": "over_request_rate_limit",
                         "msg": "Request rate limit reached"}
        account = self.account_for(body["email"])
        code = self.codes.get(key)
        if account is None or code is None or code["used"] or code["expires"] < self.now() \
                or not secrets.compare_digest(code["code"], body["token"]):
            return 403, {"code": 403, "error_code": "otp_expired",
                         "msg": "Token has expired or is invalid"}
        code["used"] = True
        return 200, self.new_session(account)

    def refresh(self, body):
        token = body.get("refresh_token") if isinstance(body, dict) else None
        entry = self.refresh_tokens.get(token) if isinstance(token, str) else None
        if entry is None:
            return 400, {"code": 400, "error_code": "refresh_token_not_found",
                         "msg": "Invalid Refresh Token: Refresh Token Not Found"}
        session = self.sessions[entry["session"]]
        if entry["used"]:
            session["ended"] = True
            return 400, {"code": 400, "error_code": "refresh_token_already_used",
                         "msg": "Invalid Refresh Token: Already Used"}
        if session["ended"] or session["account"].deleted:
            return 400, {"code": 400, "error_code": "session_not_found",
                         "msg": "Session not found"}
        entry["used"] = True
        return 200, self.token_answer(entry["session"])

    def logout(self, headers):
        session, reason = self.bearer_session(headers)
        if session is None:
            return 401, {"code": 401, "error_code": "bad_jwt", "msg": reason}
        session["ended"] = True
        return 204, None

    def billing(self, headers, body):
        session, reason = self.bearer_session(headers)
        if session is None:
            return 401, {"msg": "Invalid JWT: " + reason}
        account = session["account"]
        if session["ended"] or account.deleted:
            return 403, {"error": "session"}
        if not isinstance(body, dict):
            return 400, {"error": "body"}
        if self.now() - session["auth_time"] > self.settings["fresh_seconds"]:
            return 403, {"error": "fresh"}
        action = body.get("action")
        if action == "delete_info":
            return 200, {"email": account.email, "can_wait": account.can_wait,
                         "wait_until": account.wait_until if account.can_wait else None,
                         "scheduled": account.scheduled}
        if action == "delete_cancel":
            account.scheduled = None
            return 200, {"status": "kept", "delete_at": None}
        if action == "delete_account":
            when = body.get("when")
            if when not in ("now", "period_end"):
                return 400, {"error": "bad_request"}
            if account.review:
                return 403, {"error": "review"}
            if account.payments == "pending":
                return 409, {"error": "payments", "pending": True}
            if account.payments == "failed":
                return 502, {"error": "payments", "pending": False}
            if when == "period_end":
                if not account.can_wait or account.wait_until is None:
                    return 400, {"error": "when"}
                account.scheduled = account.wait_until
                return 200, {"status": "scheduled", "delete_at": account.wait_until}
            account.deleted = True
            for other in self.sessions.values():
                if other["account"] is account:
                    other["ended"] = True
            return 200, {"status": "deleted", "delete_at": None}
        return 400, {"error": "action"}

    def answer(self, path, headers, body_bytes):
        try:
            body = json.loads(body_bytes) if body_bytes else None
        except ValueError:
            body = None
        if path == "/functions/v1/feedback":
            # Taken as sent; tests script refusals and slow answers with rules.
            return 200, {"ok": True}
        if path != "/functions/v1/billing" and headers.get("apikey") != self.apikey:
            return 401, {"message": "Invalid API key"}
        with self.lock:
            if path == "/auth/v1/otp":
                return self.otp(body)
            if path == "/auth/v1/verify":
                return self.verify(body)
            if path == "/auth/v1/token?grant_type=refresh_token":
                return self.refresh(body)
            if path == "/auth/v1/logout?scope=local":
                return self.logout(headers)
            if path == "/functions/v1/billing":
                return self.billing(headers, body)
        return 404, {"message": "no such endpoint"}

    # ---- rules and the log ----

    def take_rule(self, path, body_bytes):
        bare = path.split("?", 1)[0]
        try:
            body = json.loads(body_bytes) if body_bytes else None
        except ValueError:
            body = None
        with self.lock:
            for rule in self.rules:
                if rule.get("path") not in (path, bare):
                    continue
                wanted = rule.get("body_has")
                if wanted is not None and not (isinstance(body, dict) and all(
                        k in body and body[k] == v for k, v in wanted.items())):
                    continue
                if rule.get("times") is not None:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                return rule
        return None

    def log_request(self, entry):
        with self.lock:
            entry["seq"] = len(self.requests)
            self.requests.append(entry)
            self.lock.notify_all()
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def finish_entry(self, entry, **changes):
        with self.lock:
            entry.update(changes)
            self.lock.notify_all()

    def wait(self, path, count, held, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                if held:
                    have = sum(1 for h in self.held if h.path == path
                               and not h.released.is_set())
                else:
                    have = sum(1 for r in self.requests if r["path"] == path)
                if have >= count:
                    return True, have
                left = deadline - time.monotonic()
                if left <= 0:
                    return False, have
                self.lock.wait(left)

    def release(self, path=None):
        with self.lock:
            released = 0
            for h in self.held:
                if (path is None or h.path == path) and not h.released.is_set():
                    h.released.set()
                    released += 1
            self.held = [h for h in self.held if not h.released.is_set()]
            self.lock.notify_all()
            return released


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "account-service-stand-in"
    sys_version = ""

    def log_message(self, *args):
        pass

    @property
    def service(self):
        return self.server.service

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send_bytes(self, status, data, content_type="application/json", headers=None):
        self.send_response(status)
        names = {k.lower() for k in (headers or {})}
        if "content-type" not in names and status != 204:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status != 204:
            self.wfile.write(data)
        return len(data)

    def send_json(self, status, value, headers=None):
        data = b"" if value is None else json.dumps(value).encode()
        return self.send_bytes(status, data, headers=headers)

    def do_GET(self):
        self.handle_any(b"")

    def do_POST(self):
        self.handle_any(self.read_body())

    def handle_any(self, body):
        if self.path.startswith("/_mock/"):
            return self.control(body)
        headers = list(self.headers.items())
        entry = {"method": self.command, "path": self.path, "headers": headers,
                 "at": self.service.now(), "status": None, "bytes_sent": 0,
                 "client_left": False}
        try:
            entry["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body"] = None
            entry["body_base64"] = base64.b64encode(body).decode()
        self.service.log_request(entry)
        rule = self.service.take_rule(self.path, body)
        try:
            self.serve(rule, body, entry)
        except (OSError, ssl.SSLError):
            self.service.finish_entry(entry, client_left=True)
            self.close_connection = True

    def serve(self, rule, body, entry):
        rule = rule or {}
        scripted = any(k in rule for k in ("status", "body", "raw", "big", "endless"))
        if scripted:
            status, value = rule.get("status", 200), rule.get("body")
        else:
            status, value = self.service.answer(self.path, self.headers, body)
        if rule.get("delay"):
            time.sleep(rule["delay"])
        if rule.get("hold"):
            held = Held(self.path)
            with self.service.lock:
                self.service.held.append(held)
                self.service.lock.notify_all()
            while not held.released.wait(0.2):
                if self.service.stopping.is_set():
                    return
        if rule.get("stall"):
            self.service.finish_entry(entry, status="stalled")
            self.stall()
            return
        if rule.get("close"):
            self.service.finish_entry(entry, status="closed")
            self.close_connection = True
            self.connection.close()
            return
        headers = rule.get("headers")
        if "big" in rule:
            return self.send_big(status, rule["big"], headers, entry)
        if "endless" in rule:
            return self.send_endless(status, rule["endless"], headers, entry)
        if "raw" in rule:
            sent = self.send_bytes(status, rule["raw"].encode(),
                                   rule.get("content_type", "text/html"), headers)
        else:
            sent = self.send_json(status, value, headers)
        self.service.finish_entry(entry, status=status, bytes_sent=sent)

    def stall(self):
        """Reads nothing more and answers nothing until the client hangs up."""
        sock = self.connection
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and not self.service.stopping.is_set():
            ready, _, _ = select.select([sock], [], [], 0.2)
            if ready:
                try:
                    if not sock.recv(4096):
                        break
                except (OSError, ssl.SSLError):
                    break
        self.close_connection = True

    def send_big(self, status, big, headers, entry):
        prefix, suffix = big.get("prefix", "").encode(), big.get("suffix", "").encode()
        fill = big.get("fill", "a").encode()
        size = int(big["size"])
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.service.finish_entry(entry, status=status)
        chunk = fill * (65536 // len(fill))
        sent = 0
        try:
            self.wfile.write(prefix)
            sent += len(prefix)
            middle = size - len(prefix) - len(suffix)
            while middle > 0:
                piece = chunk[:middle]
                self.wfile.write(piece)
                sent += len(piece)
                middle -= len(piece)
            self.wfile.write(suffix)
            sent += len(suffix)
        except (OSError, ssl.SSLError):
            self.service.finish_entry(entry, bytes_sent=sent, client_left=True)
            self.close_connection = True
            return
        self.service.finish_entry(entry, bytes_sent=sent)

    def send_endless(self, status, endless, headers, entry):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.service.finish_entry(entry, status=status)
        self.close_connection = True
        fill = endless.get("fill", "a").encode()
        chunk = fill * (65536 // len(fill))
        sent = 0
        deadline = time.monotonic() + 300
        try:
            self.wfile.write(endless.get("prefix", "").encode())
            while time.monotonic() < deadline and not self.service.stopping.is_set():
                self.wfile.write(chunk)
                sent += len(chunk)
        except (OSError, ssl.SSLError):
            pass
        self.service.finish_entry(entry, bytes_sent=sent, client_left=True)

    # ---- control ----

    def control(self, body):
        service = self.service
        try:
            args = json.loads(body) if body else {}
        except ValueError:
            return self.send_json(400, {"error": "not JSON"})
        name = self.path[len("/_mock/"):].split("?", 1)[0]
        if name == "rules":
            with service.lock:
                service.rules.extend(dict(r) for r in args.get("rules", []))
            return self.send_json(200, {"rules": len(service.rules)})
        if name == "release":
            return self.send_json(200, {"released": service.release(args.get("path"))})
        if name == "wait":
            done, have = service.wait(args["path"], args.get("count", 1), args.get("held", False),
                                      args.get("timeout", 30))
            return self.send_json(200 if done else 408, {"have": have})
        if name == "requests":
            with service.lock:
                return self.send_json(200, list(service.requests))
        if name == "users":
            with service.lock:
                key = args["email"].lower()
                account = service.accounts.get(key)
                if account is None or account.deleted:
                    account = service.accounts[key] = Account(args["email"])
                for field in ("can_wait", "wait_until", "scheduled", "review", "payments"):
                    if field in args:
                        setattr(account, field, args[field])
                return self.send_json(200, account.record())
        if name == "settings":
            with service.lock:
                service.settings.update(args)
                return self.send_json(200, service.settings)
        if name == "clock":
            with service.lock:
                service.offset += float(args.get("advance", 0))
                return self.send_json(200, {"now": service.now()})
        if name == "issue":
            with service.lock:
                account = service.account_for(args["email"])
                if account is None:
                    return self.send_json(404, {"error": "no such account"})
                return self.send_json(200, service.new_session(
                    account, args.get("lifetime"), args.get("signed_in_ago", 0)))
        if name == "mailbox":
            with service.lock:
                return self.send_json(200, list(service.mailbox))
        if name == "tokens":
            with service.lock:
                return self.send_json(200, {"access": list(service.issued_access),
                                            "refresh": list(service.issued_refresh)})
        if name == "accounts":
            with service.lock:
                return self.send_json(200, [a.record() for a in service.accounts.values()])
        if name == "reset":
            service.release()
            with service.lock:
                service.rules.clear()
                service.requests.clear()
            return self.send_json(200, {})
        return self.send_json(404, {"error": "no such control"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, service, context):
        self.service = service
        self.context = context
        super().__init__(address, Handler)

    def get_request(self):
        # The handshake runs on the request's own thread, so a client that stalls inside it
        # holds up nobody else.
        sock, address = self.socket.accept()
        # Headers and body go out in separate writes; without this each answer could wait
        # for the client's delayed acknowledgement.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            request.do_handshake()
        except (OSError, ssl.SSLError):
            return
        request.settimeout(None)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--apikey", required=True)
    parser.add_argument("--mailbox", required=True)
    parser.add_argument("--log")
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--jwt-secret", default=None)
    args = parser.parse_args(argv)
    service = Service(args.apikey, args.mailbox, args.log,
                      args.jwt_secret or secrets.token_urlsafe(32))
    for email in args.user:
        service.accounts[email.lower()] = Account(email)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), service, context)
    print("listening https://127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        service.stopping.set()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
