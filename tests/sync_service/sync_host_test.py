#!/usr/bin/python3
"""Sync through the test host as a new user meets it: the status of a fresh folder, the report,
the files placed before start, and the account lookup against the test relay with a session of
the account service stand-in.

    sync_host_test.py /path/to/noraltac-testhost
"""

import concurrent.futures
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "account"))
import accountlib  # noqa: E402
from accountlib import ANN, TEST_KEY, AccountCase, Host, error, no_bus_env  # noqa: E402

RELAY = os.path.join(HERE, "..", "sync", "relay.py")
JWT_SECRET = "relay-and-service-share-this"
VERSION = accountlib.app_version()
NO_SERVICE = error("invalid_request", "This build has no sync service")
NOT_WS = error("internal", "The sync service's address is not ws:// or wss://")
NULLS = {"main_name": None, "main_online": None, "main_last_seen": None}


class Relay:
    """The test relay on 127.0.0.1 (over TLS with certs); kill and start again keep its ports
    and its state file, as a relay restarted after a crash would."""

    def __init__(self, certs=None, jwt_secret=JWT_SECRET):
        self.certs, self.jwt_secret = certs, jwt_secret
        self.folder = tempfile.TemporaryDirectory()
        self.state = os.path.join(self.folder.name, "relay.json")
        self.log = open(os.path.join(self.folder.name, "relay.log"), "a")
        self.port = self.control_port = 0
        self.start()

    def start(self):
        tls = ["--cert", self.certs.cert, "--key", self.certs.key] if self.certs else []
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", RELAY, "--state", self.state, "--jwt-secret", self.jwt_secret,
             "--port", str(self.port), "--control-port", str(self.control_port), *tls],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        ports = json.loads(self.proc.stdout.readline())
        self.port, self.control_port = ports["port"], ports["control"]
        self.ctl = socket.create_connection(("127.0.0.1", self.control_port), timeout=30)
        self.ctl_file = self.ctl.makefile("rw")
        self.url = "%s://127.0.0.1:%d/v1/sync" % ("wss" if self.certs else "ws", self.port)

    def control(self, **m):
        self.ctl_file.write(json.dumps(m) + "\n")
        self.ctl_file.flush()
        return json.loads(self.ctl_file.readline())

    def lookups(self):
        return [c for c in self.control(op="connections")["connections"]
                if c["path"] and c["path"].startswith("/v1/account")]

    def kill(self):
        """SIGKILL: no close frame reaches anyone."""
        self.ctl.close()
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def close(self):
        self.kill()
        self.log.close()
        self.folder.cleanup()


def start_host(folder, *extra):
    host = Host(accountlib.HOST_PROGRAM, *extra, data_dir=folder, env=no_bus_env())
    host.wait_ready()
    return host


def status_of(host):
    status, answer = host.call("get_sync_status")
    assert status == 200, answer
    return answer


def wait_for_log(path, *line_ends, wait=30):
    """Waits until the last lines of sync.log end with these texts, in order."""
    deadline = time.monotonic() + wait
    text = ""
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            lines = text.split("\n")[:-1]
            if len(lines) >= len(line_ends) and all(
                    line.endswith(end) for line, end in zip(lines[-len(line_ends):], line_ends)):
                return text
        time.sleep(0.05)
    raise AssertionError("sync.log is %r" % text)


def consecutive_statuses(host):
    """Two statuses one call apart: the start task's own announcements take numbers too."""
    for _ in range(10):
        first, second = status_of(host), status_of(host)
        if second["seq"] == first["seq"] + 1:
            return first, second
    raise AssertionError("no two statuses in a row were numbered one apart")


class FreshFolder(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        self.folder = self.data.name

    def host(self, *extra):
        host = start_host(self.folder, *extra)
        self.addCleanup(host.close)
        return host

    def test_status_of_a_new_user(self):
        host = self.host("--sync-relay", "wss://relay.example/v1/sync")
        first, second = consecutive_statuses(host)
        self.assertEqual(second["device"]["id"], first["device"]["id"])
        device = first["device"]["id"]
        self.assertEqual(str(uuid.UUID(device)), device)
        self.assertIsInstance(first["bookmarks"], int)
        expected = {
            "enabled": False, "available": True, "phase": {"state": "off"}, "is_hub": False,
            "hub": None,
            "device": {"id": device, "name": first["device"]["name"], "online": False,
                       "is_hub": False, "status": "unregistered", "last_seen": None,
                       "platform": "linux", "app": VERSION, "last_sync_at": None},
            "devices": [], "pairing": None, "last_sync_at": None, "error": None,
            "hub_change": None, "notices": [], "bookmarks": first["bookmarks"],
            "clock_offset_ms": None, "update_from": None, "epoch": None, "seq": first["seq"]}
        self.assertEqual(first, expected)
        self.assertEqual(list(first), list(expected))
        self.assertEqual(list(first["device"]), list(expected["device"]))
        hostname = socket.gethostname().strip()
        while hostname.endswith(".local"):
            hostname = hostname[:-6]
        while hostname.endswith(".lan"):
            hostname = hostname[:-4]
        self.assertEqual(first["device"]["name"], hostname or "Computer")
        # The start task's first round follows the start line.
        wait_for_log(os.path.join(self.folder, "sync.log"),
                     " app %s on linux started, sync off" % VERSION, " supervisor: sync off")
        names = sorted(os.listdir(self.folder))
        self.assertEqual([n for n in names if n.startswith("sync")], ["sync.log"])

        report = host.ok("copy_sync_report")
        lines = report.split("\n")
        self.assertEqual(lines[:10], [
            "Noral Tac sync report", "app: %s on linux" % VERSION, "relay: relay.example",
            "service: yes", "enabled: false", "phase: Off", "stop: none", "error: None",
            "last close: none", "rejoining: false"])
        self.assertRegex(lines[10], r"^seq: \d+$")
        self.assertEqual(lines[11:20], [
            "this device: %s (Unregistered)" % device[:8], "hub: none (this device: false)",
            "key: epoch none, no file", "last sync: never", "pairing: None", "hub change: None",
            "notices: 0", "devices: 0 (removed ones too)", "log (last 2 lines):"])
        self.assertRegex(lines[20], r"^  \S+Z app %s on linux started, sync off$" % re.escape(VERSION))
        self.assertRegex(lines[21], r"^  \S+Z supervisor: sync off$")
        self.assertEqual(len(lines), 22)

    def test_no_relay_and_sync_on_without_one(self):
        host = self.host()
        self.assertFalse(status_of(host)["available"])
        self.assertEqual(host.call("get_sync_account"), (400, NO_SERVICE))
        host.close()
        with open(os.path.join(self.folder, "sync.json"), "w") as f:
            f.write('{"enabled":true}')
        host = self.host()
        status = status_of(host)
        self.assertEqual(status["phase"], {"state": "unavailable", "reason": "no_service"})
        self.assertTrue(status["enabled"])
        wait_for_log(os.path.join(self.folder, "sync.log"), " started, sync on",
                     " supervisor: no relay in this build")

    def test_files_placed_before_start(self):
        """The files of other runs, each read (or not) as a whole, seen through the status,
        the report and the folder."""
        own = "5b8c1f3e-2d4a-4e6f-9a1b-3c5d7e9f0a2b"
        cases = [
            # (files, what the status shows, report lines that must be there)
            ({"sync.json": '{"enabled": true} x'}, {"enabled": False}, []),
            ({"sync.json": '\ufeff{"enabled": true}'}, {"enabled": False}, []),
            ({"sync.json": '{"enabled": null}'}, {"enabled": False}, []),
            ({"sync.json": '{"enabled": true, "rejoining": true, "last_sync_at": "2024-05-06T07:08:09.5+02:00"}'},
             {"enabled": True, "last_sync_at": "2024-05-06T05:08:09.500Z"}, ["rejoining: true"]),
            ({"sync-notices.json": json.dumps({"list": [{"kind": "started_over", "id": "started-over-3", "by": own, "at": "2024-01-01T00:00:00Z"}]}),
              "sync.json": '{"enabled": true}'},
             {"notices": [{"kind": "started_over", "id": "started-over-3", "by": own, "by_name": None, "at": "2024-01-01T00:00:00Z"}]},
             ["notices: 1"]),
            ({"sync-notices.json": json.dumps({"list": [{"kind": "odd", "id": "x"}]}), "sync.json": '{"enabled": true}'},
             {"notices": []}, ["notices: 0"]),
            ({"sync-device.json": json.dumps({"v": 2, "device": own, "key": "AAAA", "name": "x"})},
             {}, ["set aside (did not read):"]),
            ({"sync-key.json": '{"v": 1, "epoch": 3, "key": "QUJD"}'}, {},
             ["key: epoch none, file there, doesn't read"]),
            ({"sync-key.json": json.dumps({"v": 7, "epoch": 3, "key": "A" * 43 + "="})}, {},
             ["key: epoch none, file of epoch 3, account not known (sync not running)"]),
        ]
        folders = []
        for files, _, _ in cases:
            folder = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, folder)
            for name, text in files.items():
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    f.write(text)
            folders.append(folder)
        # Each on its folder, all started side by side: most of a start is the instrumented
        # program's own.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            starts = [pool.submit(start_host, folder, "--sync-relay", "wss://relay.example/v1/sync")
                      for folder in folders]
        hosts, failed = [], None
        for start in starts:
            try:
                hosts.append(start.result())
            except Exception as e:  # the started ones are closed all the same
                failed = failed or e
        for host in hosts:
            self.addCleanup(host.close)
        if failed:
            raise failed
        for (files, shown, report_lines), folder, host in zip(cases, folders, hosts):
            with self.subTest(files=files):
                try:
                    status = status_of(host)
                    for key, value in shown.items():
                        self.assertEqual(status[key], value, key)
                    report = host.ok("copy_sync_report").split("\n")
                    for line in report_lines:
                        self.assertIn(line, report)
                    if "sync-device.json" in files:
                        self.assertTrue(os.path.exists(os.path.join(folder, "sync-device.json.damaged")))
                        self.assertNotEqual(status["device"]["id"], own)
                        self.assertTrue(any(l.startswith("  sync-device.json.damaged ") for l in report))
                finally:
                    host.close()
                for name, text in files.items():
                    if name != "sync-device.json":
                        with open(os.path.join(folder, name), encoding="utf-8") as f:
                            self.assertEqual(f.read(), text, "%s is left as it was" % name)


class AccountLookup(AccountCase):
    """get_sync_account through the test relay, signed in with the stand-in."""

    def setUp(self):
        self.relay = Relay()
        self.addCleanup(self.relay.close)
        super().setUp()

    def start_host(self, service_url=None, ca=None, wrapper=()):
        self.stop_host()
        self.host = Host(accountlib.HOST_PROGRAM, "--account-service", service_url or self.service.url,
                         "--account-key", TEST_KEY, "--account-ca", ca or accountlib.CERTS.ca,
                         "--sync-relay", getattr(self, "relay_url", None) or self.relay.url,
                         data_dir=self.folder, env=self.host_env(), wrapper=wrapper)
        self.host.wait_ready()
        self.events = self.host.events()

    def account_id(self, token):
        import base64
        piece = token.split(".")[1]
        return json.loads(base64.urlsafe_b64decode(piece + "=" * (-len(piece) % 4)))["sub"]

    def test_answers(self):
        self.sign_in()
        token = self.account_file()["session"]["access_token"]
        self.assertTrue(self.account_id(token))
        # No hub yet.
        self.assertEqual(self.ok("get_sync_account"), NULLS)
        lookups = self.relay.lookups()
        self.assertEqual(len(lookups), 1)
        headers = lookups[0]["headers"]
        self.assertEqual(headers["authorization"], ["Bearer " + token])
        self.assertEqual(headers["x-noral-proto"], ["2"])

        own = self.ok("get_sync_status")["device"]["id"]
        hub_body = json.dumps({"hub": {"id": str(uuid.uuid4()), "name": "Desk", "online": True,
                                       "last_seen": 1700000000123}})
        cases = [
            ([(200, hub_body)], {"main_name": "Desk", "main_online": True, "main_last_seen": 1700000000123}),
            ([(200, "{}")], NULLS),
            ([(200, '{"hub": null}')], NULLS),
            ([(200, json.dumps({"hub": {"id": own, "name": "Me"}}))], NULLS),
            ([(401, ""), (200, hub_body)], {"main_name": "Desk", "main_online": True, "main_last_seen": 1700000000123}),
            ([(401, ""), (401, "")], error("invalid_request", "The sync service refused the sign-in", "signed_out")),
            ([(426, "")], error("invalid_request", "The sync service needs a newer Noral Tac", "update_needed")),
            ([(429, "")], error("network", "The sync service asks to wait", "too_many_messages")),
            ([(503, "")], error("network", "The sync service answered 503", "service_failed")),
            ([(302, "")], error("network", "The sync service answered 302", "service_failed")),
        ]
        for answers, expected in cases:
            with self.subTest(answers=answers):
                before = len(self.relay.lookups())
                refreshes = self.service.count(accountlib.REFRESH)
                self.relay.control(op="account_answers",
                                   answers=[{"status": s, "body": b} for s, b in answers])
                status, got = self.call("get_sync_account")
                self.assertEqual(got, expected)
                self.assertEqual(status, 200 if "main_name" in expected else 400)
                self.assertEqual(len(self.relay.lookups()) - before, len(answers))
                renewed = 1 if answers[0][0] == 401 else 0
                self.assertEqual(self.service.count(accountlib.REFRESH) - refreshes, renewed)

        # The report is kept with what the host showed, which no token may be in (tearDown).
        self.assertIn("Noral Tac sync report", self.ok("copy_sync_report"))
        self.relay.control(op="account_answers", answers=[{"status": 200, "body": '{"hub": {"id": "x"}}'}])
        status, got = self.call("get_sync_account")
        self.assertEqual(status, 400)
        self.assertEqual(got["code"], "network")
        self.assertEqual(got["detail"], "service_failed")
        self.assertTrue(got["message"].startswith("The sync service answered "), got)

    def test_signed_out_and_plain_address_off_this_computer(self):
        self.assertEqual(self.call("get_sync_account"),
                         (400, error("invalid_request", "Not signed in", "signed_out")))
        self.sign_in()
        self.relay_url = "ws://203.0.113.9:%d/v1/sync" % self.relay.port
        self.start_host()
        self.assertEqual(self.call("get_sync_account"), (400, NOT_WS))
        self.assertEqual(self.relay.lookups(), [])
        self.relay_url = "https://127.0.0.1:%d/v1/sync" % self.relay.port
        self.start_host()
        self.assertEqual(self.call("get_sync_account"), (400, NOT_WS))


def main():
    accountlib.setup(sys.argv)
    original = accountlib.AccountService

    # The stand-in signs with the secret the relay checks.
    class SharedSecretService(original):
        def __init__(self, certs, users=(), apikey=TEST_KEY):
            super().__init__(certs, users=users, apikey=apikey, jwt_secret=JWT_SECRET)

    accountlib.AccountService = SharedSecretService
    try:
        unittest.main(verbosity=2, warnings="ignore")
    finally:
        accountlib._folder.cleanup()


if __name__ == "__main__":
    main()
