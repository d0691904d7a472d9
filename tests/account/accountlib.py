"""What the account tests share: the test CA, the account service stand-in, a host pointed at
it, signing in with the mailed code, reading account.json, and the checks that no token
leaks into what the host shows or writes.

The host takes the service from `--account-service URL --account-key KEY --account-ca FILE`.
A host built without those flags makes every case skip with its reason.
"""

import datetime
import http.client
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testhost"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "account_service"))
import hostlib  # noqa: E402
from hostlib import Host, error, invalid_args  # noqa: E402,F401
from mock_client import TEST_KEY, AccountService, header, make_certificates  # noqa: E402,F401

HOST_PROGRAM = None
CERTS = None
_folder = None

OTP = "/auth/v1/otp"
VERIFY = "/auth/v1/verify"
REFRESH = "/auth/v1/token?grant_type=refresh_token"
LOGOUT = "/auth/v1/logout?scope=local"
BILLING = "/functions/v1/billing"
AUTH_PATHS = (OTP, VERIFY, REFRESH, LOGOUT)

ANN = "ann@example.com"
BOB = "bob@example.com"

NOT_SIGNED_IN = error("invalid_request", "Not signed in", "signed_out")
WRONG_CODE = error("invalid_request", "The code did not work", "wrong_code")
TOO_MANY_TRIED = error("network", "Too many codes tried", "too_many_messages")
TOO_MANY_ASKED = error("network", "Too many codes asked for", "too_many_messages")
BAD_EMAIL = error("invalid_request", "The email address does not look right", "invalid_email")
# The words and reason code of an address without an account are the client's own choice.
NO_ACCOUNT = error("not_found", "No account has this email address", "no_account")
# What the sync status says once the session ended with sync on.
SIGNED_OUT_PHASE = {"state": "paused", "reason": "signed_out"}
GONE_AFTER_DELETION = error("network", "The session no longer works after a deletion was sent",
                            "deletion_unknown")


def answered(what, status):
    return error("network", "%s answered %d" % (what, status), "service_failed")


def unknown_answer(action):
    return error("network", action + ": an answer the app does not know", "service_failed")


def app_version():
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(noraltac VERSION (\S+)", f.read()).group(1)


USER_AGENT = "NoralTac/" + app_version()


def setup(argv):
    """Takes the host program from the command line and makes the test CA."""
    global HOST_PROGRAM, CERTS, _folder
    HOST_PROGRAM = argv[1]
    del argv[1]
    _folder = tempfile.TemporaryDirectory()
    CERTS = make_certificates(os.path.join(_folder.name, "tls"))


def host_takes_account_flags():
    with tempfile.TemporaryDirectory() as d:
        process = subprocess.Popen([HOST_PROGRAM, "--data-dir", d, "--port", "0",
                                    "--account-service", "https://127.0.0.1:1",
                                    "--account-key", TEST_KEY, "--account-ca", CERTS.ca],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=no_bus_env(), start_new_session=True)
        line = process.stdout.readline()
        process.kill()
        process.wait()
        process.stdout.close()
        return line.startswith(b"listening ")


_library_template = None


def library_template():
    """A library as a host's first start leaves it, made once per run: a case copies it into its
    folder instead of having every host build its tables afresh (which costs a started host
    more than anything else the account cases do)."""
    global _library_template
    if _library_template is None:
        folder = os.path.join(_folder.name, "template")
        os.mkdir(folder)
        host = Host(HOST_PROGRAM, data_dir=folder, env=no_bus_env())
        try:
            host.wait_ready()
        finally:
            host.close()
        path = os.path.join(folder, "noraltac.db")
        # Everything the host wrote into the main file, so that one file is the whole library.
        db = sqlite3.connect(path)
        try:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        finally:
            db.close()
        _library_template = path
    return _library_template


def place_library(folder):
    """The template library copied into a new data folder."""
    shutil.copyfile(library_template(), os.path.join(folder, "noraltac.db"))


def no_bus_env():
    """An environment without a session bus, so secrets go to files."""
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp()
    return env


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def iso(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def session_record(token_answer, email=None, expires_at=None):
    return {"access_token": token_answer["access_token"],
            "refresh_token": token_answer["refresh_token"],
            "expires_at": token_answer["expires_at"] if expires_at is None else expires_at,
            "email": token_answer["user"]["email"] if email is None else email}


def wait_until_second_starts():
    """So that a case comparing whole seconds does not straddle a tick."""
    while time.time() % 1 > 0.3:
        time.sleep(0.02)


class AccountCase(unittest.TestCase):
    """One stand-in service and one host on a data folder of its own per case."""

    users = ("Ann@Example.com", BOB, "cy@example.com")
    env = None
    # More flags for the host (sync_on adds its relay).
    host_flags = ()

    @classmethod
    def setUpClass(cls):
        if not hasattr(AccountCase, "_flags"):
            AccountCase._flags = host_takes_account_flags()
        if not AccountCase._flags:
            raise unittest.SkipTest("expected failure: this host has no --account-service yet")

    def setUp(self):
        self.service = AccountService(CERTS, users=self.users)
        self.addCleanup(self.service.close)
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        self.folder = self.data.name
        place_library(self.folder)
        self.account_path = os.path.join(self.folder, "account.json")
        self.seen = []  # every stderr text, event and error payload the host showed
        self.host = None
        self.events = None
        # The account-changed payloads the host sent, in order, across restarts.
        self.changes = []
        # The case's host starts at its first use: many cases first write the folder's files
        # and start it on them, and a host started before would be started for nothing.
        self._first_host_due = True

    @property
    def host(self):
        if self._host is None and self._first_host_due:
            self.start_host()
        return self._host

    @host.setter
    def host(self, host):
        self._host = host

    def tearDown(self):
        self.stop_host()
        tokens = self.service.tokens()
        logs = []
        for root, _, names in os.walk(self.folder):
            for name in names:
                path = os.path.join(root, name)
                if path != self.account_path and os.path.isfile(path):
                    with open(path, "rb") as f:
                        logs.append((path, f.read()))
        for token in tokens["access"] + tokens["refresh"]:
            for text in self.seen:
                self.assertNotIn(token, text, "a token showed")
            for path, data in logs:
                self.assertNotIn(token.encode(), data, path)

    def host_env(self):
        return no_bus_env() if self.env is None else self.env

    def start_host(self, service_url=None, ca=None, wrapper=()):
        self.stop_host()
        self.host = Host(HOST_PROGRAM, "--account-service", service_url or self.service.url,
                         "--account-key", TEST_KEY, "--account-ca", ca or CERTS.ca,
                         *self.host_flags, data_dir=self.folder, env=self.host_env(),
                         wrapper=wrapper)
        self.host.wait_ready()
        self.events = self.host.events()

    def sync_on(self, relay=False):
        """Sync on, as an earlier run left it, and the host started again on it. With relay,
        the host's relay is a loopback port nobody listens on, so its client keeps trying."""
        self.stop_host()
        with open(os.path.join(self.folder, "sync.json"), "w", encoding="utf-8") as f:
            f.write('{"enabled": true}')
        if relay:
            self.host_flags = ("--sync-relay", "ws://127.0.0.1:%d/v1/sync" % closed_port())
        self.start_host()

    def sync_status(self):
        return self.ok("get_sync_status")

    def sync_log(self):
        try:
            with open(os.path.join(self.folder, "sync.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_until(self, what, test, wait=30.0):
        deadline = time.monotonic() + wait
        while not test():
            if time.monotonic() > deadline:
                raise AssertionError("waited %g s for %s" % (wait, what))
            time.sleep(0.05)

    def stop_host(self):
        self._first_host_due = False
        if self._host is None:
            return
        drained = self.events.drain(0.2)
        self.seen.extend(json.dumps(item[1]) for item in drained)
        self.changes.extend(item[1] for item in drained if item[0] == "account-changed")
        # The sync service tells its status on its own whenever the account changes.
        self.assertEqual([item for item in drained
                          if item[0] not in ("account-changed", "sync-status")], [],
                         "the account commands emit no event but account-changed")
        self.events.close()
        self.host.close()
        self.seen.append(self.host.stderr_text())
        self.host = None

    def call(self, command, args=None):
        status, answer = self.host.call(command, args)
        self.seen.append(json.dumps(answer))
        return status, answer

    def ok(self, command, args=None):
        status, answer = self.call(command, args)
        self.assertEqual(status, 200, "%s(%r): %r" % (command, args, answer))
        return answer

    def fails(self, command, args, expected):
        status, answer = self.call(command, args)
        self.assertEqual((status, answer), (400, expected), "%s(%r)" % (command, args))

    def sign_in(self, email=ANN, typed=None):
        self.assertIsNone(self.ok("send_sign_in_code", {"email": typed or email}))
        code = self.service.latest_code(email)
        return self.ok("verify_sign_in_code", {"email": typed or email, "code": code})

    def account_file(self):
        with open(self.account_path, encoding="utf-8") as f:
            return json.load(f)

    def file_bytes(self):
        with open(self.account_path, "rb") as f:
            return f.read()

    def write_account(self, session=None, delete_at=None, deletion_sent=None, raw=None):
        """Writes account.json in its plain form while the host is stopped."""
        data = raw if raw is not None else json.dumps(
            {"session": session, "delete_at": delete_at, "deletion_sent": deletion_sent},
            indent=2)
        with open(self.account_path, "w", encoding="utf-8") as f:
            f.write(data)
        os.chmod(self.account_path, 0o600)

    def signed_in_as(self, email, **issue):
        """A session for `email` issued by the service and put into account.json, the host
        restarted on it. Answers the token answer."""
        answer = self.service.issue(email, **issue)
        self.stop_host()
        self.write_account(session_record(answer))
        self.start_host()
        self.service.reset()
        return answer

    def session_expiring(self, seconds, email=ANN):
        """A live session of the service's whose stored expiry lies `seconds` from now, stored
        through a verify the service answers with it; the request log is then emptied.
        Answers the token answer."""
        answer = self.service.issue(email)
        answer["expires_at"] = int(time.time()) + seconds
        self.service.rule(path=VERIFY, times=1, status=200, body=answer)
        self.ok("verify_sign_in_code", {"email": email, "code": "000000"})
        self.service.reset()
        return answer

    def assert_auth_request(self, request, path, body):
        self.assertEqual(request["method"], "POST")
        self.assertEqual(request["path"], path)
        self.assertEqual(header(request, "apikey"), TEST_KEY)
        self.assertEqual(header(request, "content-type"), "application/json")
        self.assertEqual(header(request, "user-agent"), USER_AGENT)
        self.assertIsNone(header(request, "authorization"))
        self.assertEqual(request["body"], body)

    def assert_billing_request(self, request, token, body):
        self.assertEqual(request["method"], "POST")
        self.assertEqual(request["path"], BILLING)
        self.assertEqual(header(request, "authorization"), "Bearer " + token)
        self.assertIsNone(header(request, "apikey"))
        self.assertEqual(header(request, "content-type"), "application/json")
        self.assertEqual(header(request, "user-agent"), USER_AGENT)
        self.assertEqual(request["body"], body)

    def stderr_count(self, line, expected=None, wait=5.0):
        """How often the host has written `line` to standard error; with `expected`, waits
        up to `wait` seconds for that many."""
        deadline = time.monotonic() + wait
        while True:
            have = self.host.stderr_text().splitlines().count(line)
            if expected is None or have >= expected or time.monotonic() > deadline:
                return have
            time.sleep(0.05)

    def paths(self):
        return [r["path"] for r in self.service.requests()]

    def host_call(self, command, args=None):
        """One command over a connection of its own, so that calls can overlap."""
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=120)
        try:
            conn.request("POST", "/ipc/" + command, body=json.dumps(args or {}),
                         headers={"Authorization": "Bearer " + self.host.token,
                                  "Content-Type": "application/json"})
            response = conn.getresponse()
            return response.status, json.loads(response.read())
        finally:
            conn.close()

    def background(self, command, args=None):
        """Starts a command on a thread; answers a function that waits for its result."""
        box = {}
        thread = threading.Thread(target=lambda: box.update(result=self.host_call(command, args)))
        thread.start()

        def result(wait=60):
            thread.join(wait)
            if "result" not in box:
                raise AssertionError("%s did not answer" % command)
            self.seen.append(json.dumps(box["result"][1]))
            return box["result"]
        return result


def main():
    setup(sys.argv)
    try:
        # The host's pipes are left to its reader threads, which ResourceWarning minds.
        warnings.simplefilter("ignore")
        hostlib.run_cases(verbosity=2)
    finally:
        _folder.cleanup()
