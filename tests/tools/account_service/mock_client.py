"""Starting and steering the account service stand-in from a Python test.

    from mock_client import AccountService, make_certificates
    certs = make_certificates(folder)           # the test CA, as tests/support makes it
    with AccountService(certs, users=["ann@example.com"]) as service:
        service.url                             # https://127.0.0.1:PORT
        service.rule(path="/auth/v1/otp", status=429, times=1)
        service.requests("/auth/v1/otp")
        service.latest_code("ann@example.com")

Standard library only, besides the service script's own python3-jwt.
"""

import http.client
import json
import os
import ssl
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "account_service.py")
PYTHON = "/usr/bin/python3"
# 15 characters of prefix and 31 after it, the form of a publishable key.
TEST_KEY = "pk_test_noralt_" + "Tq7mKx2PzHd9wNc4VbL8sQ_3Gj6YhRa"


class Certificates:
    def __init__(self, ca, cert, key):
        self.ca, self.cert, self.key = ca, cert, key


def make_certificates(folder):
    """A private CA and a server certificate for 127.0.0.1 signed by it (P-256, two days)."""
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=folder)

    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Noral Tac test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return Certificates(*(os.path.join(folder, n) for n in ("ca.pem", "server.pem",
                                                            "server.key")))


class AccountService:
    def __init__(self, certs, users=(), apikey=TEST_KEY, jwt_secret=None):
        self.certs = certs
        self.apikey = apikey
        self._folder = tempfile.TemporaryDirectory()
        self.mailbox_path = os.path.join(self._folder.name, "mailbox.jsonl")
        open(self.mailbox_path, "w").close()
        args = [PYTHON, SCRIPT, "--cert", certs.cert, "--key", certs.key, "--apikey", apikey,
                "--mailbox", self.mailbox_path]
        for user in users:
            args += ["--user", user]
        # A secret of the test's own lets another stand-in (the sync relay) check the tokens.
        if jwt_secret:
            args += ["--jwt-secret", jwt_secret]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening https://127.0.0.1:"):
            self.process.kill()
            raise AssertionError("the account service did not start: %r" % line)
        self.port = int(line.rsplit(":", 1)[1])
        self.url = "https://127.0.0.1:%d" % self.port
        self.context = ssl.create_default_context(cafile=certs.ca)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self._folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- the control calls ----

    def control(self, name, args=None, method="POST", timeout=60):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                           timeout=timeout)
        try:
            body = None if method == "GET" else json.dumps(args or {})
            conn.request(method, "/_mock/" + name, body=body)
            response = conn.getresponse()
            answer = json.loads(response.read() or b"null")
            if response.status not in (200, 408):
                raise AssertionError("control %s: %s %r" % (name, response.status, answer))
            return response.status, answer
        finally:
            conn.close()

    def rule(self, **rule):
        """One scripted answer (see account_service.py for the fields)."""
        self.control("rules", {"rules": [rule]})

    def release(self, path=None):
        return self.control("release", {} if path is None else {"path": path})[1]["released"]

    def wait_for(self, path, count=1, held=False, timeout=30):
        status, answer = self.control("wait", {"path": path, "count": count, "held": held,
                                               "timeout": timeout}, timeout=timeout + 10)
        if status != 200:
            raise AssertionError("%d requests to %s did not come (%d came)"
                                 % (count, path, answer["have"]))

    def requests(self, path=None):
        everything = self.control("requests", method="GET")[1]
        return [r for r in everything if path is None or r["path"] == path]

    def count(self, path):
        return len(self.requests(path))

    def user(self, email, **fields):
        return self.control("users", dict(fields, email=email))[1]

    def settings(self, **values):
        return self.control("settings", values)[1]

    def advance(self, seconds):
        return self.control("clock", {"advance": seconds})[1]["now"]

    def issue(self, email, lifetime=None, signed_in_ago=0):
        args = {"email": email, "signed_in_ago": signed_in_ago}
        if lifetime is not None:
            args["lifetime"] = lifetime
        return self.control("issue", args)[1]

    def mailbox(self):
        """The mailbox file's letters, oldest first."""
        with open(self.mailbox_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def latest_code(self, email, wait=10.0):
        deadline = time.monotonic() + wait
        while True:
            letters = [m for m in self.mailbox() if m["to"].lower() == email.lower()]
            if letters:
                return letters[-1]["code"]
            if time.monotonic() > deadline:
                raise AssertionError("no code was mailed to " + email)
            time.sleep(0.02)

    def spend_refresh_token(self, token):
        """Uses a refresh token as another device would; answers the status."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                           timeout=30)
        try:
            conn.request("POST", "/auth/v1/token?grant_type=refresh_token",
                         body=json.dumps({"refresh_token": token}),
                         headers={"apikey": self.apikey, "Content-Type": "application/json"})
            response = conn.getresponse()
            response.read()
            return response.status
        finally:
            conn.close()

    def tokens(self):
        return self.control("tokens", method="GET")[1]

    def accounts(self):
        return self.control("accounts", method="GET")[1]

    def reset(self):
        self.control("reset")


def header(request, name):
    """The value of a logged request's header (names compared without case), or None."""
    values = [v for k, v in request["headers"] if k.lower() == name.lower()]
    return values[0] if values else None
