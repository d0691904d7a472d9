#!/usr/bin/env python3
"""Drives noraltac-testhost over HTTP the way the page's bridge does.

    testhost_test.py /path/to/noraltac-testhost
"""

import base64
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

HOST_PROGRAM = None
# Guards against a hang only; nothing here depends on how fast the host is.
SOCKET_TIMEOUT = 60


class Host:
    """One host process on its own data folder."""

    def __init__(self, *extra_args):
        self.folder = tempfile.TemporaryDirectory()
        self.process = subprocess.Popen(
            [HOST_PROGRAM, "--data-dir", self.folder.name, "--port", "0", *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"listening (http://127\.0\.0\.1:\d+) token=([0-9a-f]{32})\n", line)
        if not match:
            self.process.kill()
            raise AssertionError("unexpected first line %r; stderr: %s"
                                 % (line, self.process.stderr.read()))
        self.base, self.token = match.group(1), match.group(2)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        self.folder.cleanup()

    def request(self, method, path, body=None, token=None, headers=None):
        """(status, headers, body text); token None sends the run's token as a header."""
        all_headers = dict(headers or {})
        if token is None:
            all_headers["Authorization"] = "Bearer " + self.token
        elif token:
            all_headers["Authorization"] = token
        data = body.encode() if isinstance(body, str) else body
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers=all_headers)
        try:
            with urllib.request.urlopen(req, timeout=SOCKET_TIMEOUT) as response:
                return response.status, response.headers, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read().decode()

    def call(self, command, args=None, raw=None):
        """(status, decoded JSON answer) of one command call."""
        body = raw if raw is not None else json.dumps({} if args is None else args)
        status, headers, text = self.request("POST", "/ipc/" + command, body)
        if status in (200, 400):
            self_check_json(headers)
        return status, json.loads(text) if status in (200, 400) else text

    def open_events(self, with_header=False):
        if with_header:
            req = urllib.request.Request(self.base + "/events",
                                         headers={"Authorization": "Bearer " + self.token})
        else:
            req = urllib.request.Request(self.base + "/events?token=" + self.token)
        stream = urllib.request.urlopen(req, timeout=SOCKET_TIMEOUT)
        assert stream.headers.get_content_type() == "text/event-stream"
        # The comment the host writes once the client is registered.
        assert stream.readline() == b": connected\n"
        assert stream.readline() == b"\n"
        return stream

    def wait_ready(self, events):
        """Reads events until the library reports ready; returns the events seen."""
        seen = []
        while True:
            line = events.readline()
            if not line:
                raise AssertionError("event stream ended; seen %r" % seen)
            if not line.startswith(b"data: "):
                continue
            message = json.loads(line[len(b"data: "):])
            seen.append(message)
            if message["event"] == "library-status" and message["payload"]["state"] == "ready":
                return seen


def next_event(events):
    """The next library-status message of the stream."""
    while True:
        line = events.readline()
        if not line:
            raise AssertionError("event stream ended")
        if line.startswith(b"data: "):
            message = json.loads(line[len(b"data: "):])
            if message["event"] == "library-status":
                return message


def self_check_json(headers):
    assert headers.get_content_type() == "application/json", headers.get_content_type()


def missing_state(command):
    return ("state not managed for field `state` on command `%s`. You must call `.manage()` "
            "before using this command" % command)


class ReadyHostTest(unittest.TestCase):
    """A host started normally, with the library open before the checks."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        # Straight after start the library may or may not be open yet.
        status, answer = cls.host.call("get_bookmarks", {})
        cls.early_get_bookmarks = (status, answer)
        with cls.host.open_events() as events:
            while cls.host.call("get_library_status")[1]["state"] != "ready":
                cls.host.wait_ready(events)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def test_token_is_required(self):
        wrong = "0" * 32
        cases = [
            ("POST", "/ipc/get_library_status", ""),
            ("POST", "/ipc/get_library_status", "Bearer " + wrong),
            ("POST", "/ipc/get_library_status", "Bearer " + self.host.token[:-1]),
            ("POST", "/ipc/get_library_status", "Bearer " + self.host.token + "0"),
            ("POST", "/ipc/get_library_status", self.host.token),
            # The query token is for page loads and the event stream only.
            ("POST", "/ipc/get_library_status?token=" + self.host.token, ""),
            ("GET", "/", ""),
            ("GET", "/?token=" + wrong, ""),
            ("GET", "/events", ""),
            ("GET", "/events?token=" + wrong, ""),
            ("GET", "/events", "Bearer " + wrong),
        ]
        for method, path, authorization in cases:
            with self.subTest(method=method, path=path, authorization=authorization):
                status, _, _ = self.host.request(method, path, "" if method == "POST" else None,
                                                 token=authorization)
                self.assertEqual(status, 401)

    def test_library_is_ready(self):
        status, answer = self.host.call("get_library_status")
        self.assertEqual(status, 200)
        self.assertEqual(answer["state"], "ready")

    def test_get_bookmarks_right_after_start(self):
        status, answer = self.early_get_bookmarks
        self.assertEqual(status, 400)
        # Before the library opened the state is missing; after, the query is.
        self.assertIn(answer, [
            missing_state("get_bookmarks"),
            "invalid args `query` for command `get_bookmarks`: command get_bookmarks missing "
            "required key query",
        ])

    def test_mechanism_failures_have_the_bridge_texts(self):
        cases = [
            ("nope", {}, "Command nope not found"),
            ("Get_library_status", {}, "Command Get_library_status not found"),
            ("get_library_status%20", {}, "Command get_library_status  not found"),
            ("get_library_status_", {}, "Command get_library_status_ not found"),
            # The echoed name is bytes; the answer stays JSON with U+FFFD for each bad one.
            ("nope%FF%C3", {}, "Command nope\ufffd\ufffd not found"),
            ("caf%C3%A9%E9", {}, "Command caf\u00e9\ufffd not found"),
            ("trash_bookmark", {"id": 1.5},
             "invalid args `id` for command `trash_bookmark`: invalid type: floating point "
             "`1.5`, expected i64"),
            ("trash_bookmark", {"id": "7"},
             "invalid args `id` for command `trash_bookmark`: invalid type: string \"7\", "
             "expected i64"),
            ("cancel_list_download", {"ticket": -1},
             "invalid args `ticket` for command `cancel_list_download`: invalid value: integer "
             "`-1`, expected u32"),
            ("download_list", {"url": "u", "ticket": 4294967296},
             "invalid args `ticket` for command `download_list`: invalid value: integer "
             "`4294967296`, expected u32"),
            # set_autostart with a valid value would change the login entries of this machine.
            ("set_autostart", {"enabled": "true"},
             "invalid args `enabled` for command `set_autostart`: invalid type: string "
             "\"true\", expected a boolean"),
            # Only the first bad argument in parameter order is reported.
            ("download_list", {"ticket": -1, "url": 5},
             "invalid args `url` for command `download_list`: invalid type: integer `5`, "
             "expected a string"),
            ("rename_collection", {"name": 3, "id": 1.5},
             "invalid args `id` for command `rename_collection`: invalid type: floating point "
             "`1.5`, expected i64"),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.host.call(command, args), (400, text))

    def test_bodies(self):
        status, answer = self.host.call("get_library_status", raw="")
        self.assertEqual((status, answer["state"]), (200, "ready"))
        for raw in ["{", "{\"a\":}", "[" * 200 + "]" * 200, b"\"\xff\""]:
            with self.subTest(raw=raw):
                status, answer = self.host.call("get_library_status", raw=raw)
                self.assertEqual(status, 400)
                self.assertIsInstance(answer, str)
                self.assertTrue(answer.startswith("The request body is not valid JSON: "), answer)
        # A 256 MiB text with its escapes fits; a body announced beyond the limit is refused
        # from its header, before any of it is read.
        limit = 2 * 256 * 1024 * 1024 + 1024 * 1024
        status, answer = self.host.call("get_library_status",
                                        raw="{\"a\":\"" + "x" * (2 * 1024 * 1024) + "\"}")
        self.assertEqual((status, answer["state"]), (200, "ready"))
        port = int(self.host.base.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT) as raw:
            raw.sendall(("POST /ipc/get_library_status HTTP/1.1\r\nHost: x\r\n"
                         "Authorization: Bearer %s\r\nContent-Length: %d\r\n\r\n{"
                         % (self.host.token, limit + 1)).encode())
            head = raw.recv(4096).decode()
        self.assertTrue(head.startswith("HTTP/1.1 413 "), head)
        self.assertIn("larger than 513 MiB", head)

    def test_feedback(self):
        status, report = self.host.call("feedback_report", {"language": "de"})
        self.assertEqual(status, 200)
        lines = report.split("\n")
        self.assertTrue(lines[0].startswith("Noral Tac "), lines)
        self.assertEqual(lines[2:], ["Language: de", "Capture: none", "Protocol: 2"])
        self.assertNotIn(os.path.expanduser("~") + "/", report)

        def send(**fields):
            feedback = {"kind": "idea", "message": "More colours", "language": "en",
                        "report": None, "email": None}
            feedback.update(fields)
            return self.host.call("send_feedback", {"feedback": feedback})

        self.assertEqual(send(message="   "), (400, {
            "code": "invalid_request", "message": "The message is empty",
            "detail": "empty_message"}))
        self.assertEqual(send(email="not an address"), (400, {
            "code": "invalid_request", "message": "The email address does not look right",
            "detail": "invalid_email"}))
        self.assertEqual(send(report="r" * 10001), (400, {
            "code": "invalid_request", "message": "The report is too long"}))
        # This build names no feedback service.
        self.assertEqual(send(), (400, {
            "code": "network", "message": "This build has no feedback service",
            "detail": "service_failed"}))
        status, answer = send(kind="rant")
        self.assertEqual(status, 400)
        self.assertIn("unknown variant `rant`", answer)

    def test_desktop_without_window(self):
        status, answer = self.host.call("get_desktop")
        self.assertEqual(status, 200)
        self.assertFalse(answer["native_frame"])

    def test_page_has_the_bridge_and_its_policy(self):
        status, headers, page = self.host.request("GET", "/?token=" + self.host.token, token="")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get_content_type(), "text/html")
        inline = re.findall(r"<script>(.*?)</script>", page, re.S)
        self.assertEqual(len(inline), 2)
        record, shim = inline
        self.assertIn("__NORAL__", record)
        self.assertIn("__NORAL_TRANSPORT__", shim)
        self.assertIn('var token = "%s";' % self.host.token, shim)
        self.assertNotIn("%%NORAL_TESTHOST_TOKEN%%", page)
        # Both run before the page's own first script.
        first_own = page.find("<script", page.find(shim) + len(shim))
        self.assertGreater(first_own, page.find(shim))

        policy = headers["Content-Security-Policy"]
        directives = {d.split()[0]: d.split()[1:] for d in policy.split("; ")}
        self.assertEqual(directives["connect-src"], ["'self'"])
        self.assertNotIn("'unsafe-inline'", policy)
        for script in inline:
            digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
            self.assertIn("'sha256-%s'" % digest, directives["script-src"])

        # The bundle the page loads is served too, with the header token.
        bundle = re.search(r'<script[^>]*src="([^"]+)"', page)
        self.assertIsNotNone(bundle)
        status, headers, _ = self.host.request("GET", bundle.group(1))
        self.assertEqual(status, 200)
        self.assertEqual(headers.get_content_type(), "text/javascript")

    def test_events_take_the_header_token_too(self):
        self.host.open_events(with_header=True).close()


class HeldLibraryTest(unittest.TestCase):
    """A host that opens the library only once an event client is connected."""

    def setUp(self):
        self.host = Host("--hold-library")

    def tearDown(self):
        self.host.close()

    def test_events_follow_the_library_open(self):
        self.assertEqual(self.host.call("get_library_status")[1]["state"], "opening")
        self.assertEqual(self.host.call("get_bookmarks", {"query": {}}),
                         (400, missing_state("get_bookmarks")))
        first = self.host.open_events()
        second = self.host.open_events()
        for events in (first, second):
            with events:
                seen = self.host.wait_ready(events)
                self.assertEqual(seen[-1]["payload"],
                                 {"state": "ready", "damaged": False, "moved_aside": None})
        self.assertEqual(self.host.call("get_library_status")[1]["state"], "ready")

    def test_retry_opens_a_library_that_failed(self):
        library = os.path.join(self.host.folder.name, "noraltac.db")
        with open(library, "w") as f:
            f.write("0" * 600 + "\nnot a database\n")
        with self.host.open_events() as events:
            message = next_event(events)
            self.assertEqual(message["payload"]["state"], "failed")
            self.assertEqual(message["payload"]["code"], "DB_NOT_DATABASE")
            # A retry of the same file fails the same way, with one new status.
            self.assertEqual(self.host.call("retry_library"), (200, None))
            self.assertEqual(next_event(events)["payload"]["code"], "DB_NOT_DATABASE")
            os.remove(library)
            self.assertEqual(self.host.call("retry_library"), (200, None))
            self.host.wait_ready(events)
        # Once open, a retry changes nothing.
        self.assertEqual(self.host.call("retry_library"), (200, None))
        self.assertEqual(self.host.call("get_library_status")[1]["state"], "ready")

    def test_quit_answers_and_ends_the_host(self):
        self.assertEqual(self.host.call("quit_app"), (200, None))
        self.assertEqual(self.host.process.wait(timeout=SOCKET_TIMEOUT), 0)


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
