"""The capture socket of the real application (the test host), driven with Debian's socat
as the relays drive it: one JSON line each way per connection.

Usage: capture_pipe_test.py NORALTAC_TESTHOST
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host, wait_for  # noqa: E402

HOST_PROGRAM = None
LIMIT = 1048576
UNKNOWN = b'{"code":"invalid_request","message":"Unknown message","ok":false}\n'


def runtime_folder():
    uid = os.geteuid()
    run_user = "/run/user/%d" % uid
    try:
        st = os.lstat(run_user)
        if st.st_uid == uid and (st.st_mode & 0o777) == 0o700:
            return os.path.join(run_user, "noraltac")
    except FileNotFoundError:
        pass
    return "/tmp/noraltac-%d" % uid


def padded(envelope, total):
    """The envelope with spaces before its line feed, `total` bytes in all."""
    text = json.dumps(envelope, separators=(",", ":")).encode()
    return text + b" " * (total - len(text) - 1) + b"\n"


class CapturePipeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.name = "nt-test-" + uuid.uuid4().hex[:12]
        env = dict(os.environ, NORALTAC_PIPE=cls.name)
        cls.host = Host(HOST_PROGRAM, env=env)
        cls.host.wait_ready()
        cls.path = os.path.join(runtime_folder(), cls.name)
        deadline = time.monotonic() + 10
        while not os.path.exists(cls.path) and time.monotonic() < deadline:
            time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def socat(self, data, wait=15):
        """What the server answered to `data`, written and then half-closed by socat."""
        done = subprocess.run(["socat", "-t", str(wait), "-", "UNIX-CONNECT:" + self.path],
                              input=data, capture_output=True, timeout=wait + 30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def ask(self, message, caller=None):
        line = json.dumps({"caller": caller, "message": message}).encode() + b"\n"
        return json.loads(self.socat(line))

    def test_socket_is_private(self):
        st = os.lstat(self.path)
        self.assertEqual(st.st_mode & 0o777, 0o600)
        self.assertEqual(os.lstat(os.path.dirname(self.path)).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.exists(self.path + ".lock"))

    def test_line_limit(self):
        lookup = {"message": {"type": "lookup", "protocol": 2, "url": "https://a.example/"}}
        self.assertEqual(self.socat(padded(lookup, LIMIT)), b'{"ok":true,"saved":false}\n')
        self.assertEqual(self.socat(padded(lookup, LIMIT + 1)), UNKNOWN)
        # Without its line feed, ended by the half-close.
        self.assertEqual(self.socat(padded(lookup, LIMIT)[:-1] + b" "),
                         b'{"ok":true,"saved":false}\n')

    def test_line_forms(self):
        show = {"type": "show", "protocol": 2}
        cases = [
            (json.dumps({"message": show}).encode(), b'{"ok":true}\n'),
            (json.dumps([None, show]).encode() + b"\n", b'{"ok":true}\n'),
            (b'{"message":1} {"message":2}\n', UNKNOWN),
            (b'{"message":{"type":"show","protocol":2}}\n{"message":2}\n', b'{"ok":true}\n'),
            (b"\n", UNKNOWN),
            (b"", UNKNOWN),
            (b'{"caller":5,"message":{}}\n', UNKNOWN),
            (b'{"caller":"mcp","message":{"type":"mcp","protocol":2}}\n',
             b'{"access":"off","ok":true}\n'),
            (b'{"message":{"type":"hello","protocol":2}}\n',
             b'{"name":"Noral Tac","ok":true,"protocol":2,"version":"2.29.0"}\n'),
            (b'{"message":{"type":"hello"}}\n',
             b'{"code":"incompatible_protocol","message":"Noral Tac and the extension versions'
             b' do not match","ok":false,"protocol":2,"version":"2.29.0"}\n'),
        ]
        for data, answer in cases:
            with self.subTest(data=data[:60]):
                self.assertEqual(self.socat(data), answer)

    def test_silence_is_cut_after_ten_seconds(self):
        for opening in (b"", b'{"message":'):
            with self.subTest(opening=opening):
                before = self.host.stderr_text().count("Capture pipe: no message")
                started = time.monotonic()
                process = subprocess.Popen(["socat", "-", "UNIX-CONNECT:" + self.path],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                process.stdin.write(opening)
                process.stdin.flush()
                out = process.stdout.read()
                took = time.monotonic() - started
                process.stdin.close()
                process.wait(10)
                process.stdout.close()
                self.assertEqual(out, b"")
                self.assertGreater(took, 9.5)
                self.assertLess(took, 20)
                deadline = time.monotonic() + 5
                while (self.host.stderr_text().count("Capture pipe: no message") == before
                       and time.monotonic() < deadline):
                    time.sleep(0.05)
                self.assertGreater(self.host.stderr_text().count("Capture pipe: no message"),
                                   before)

    def test_capture_events_come_before_the_answer(self):
        with self.host.events() as events:
            message = {"type": "capture", "protocol": 2, "browser": "chrome", "version": "3.1",
                       "request_id": "ev-1", "url": "https://events.example/a", "title": "E"}
            answer = self.ask(message, "chrome-extension://abc/")
            self.assertTrue(answer["ok"])
            self.assertEqual(answer["outcome"], "created")
            seen = events.drain(1.0)
            names = [e for e, _ in seen]
            self.assertIn("bookmark-changed", names)
            self.assertIn("capture-status", names)
            status = dict(seen)["capture-status"]
            self.assertEqual(status["state"], "connected")
            self.assertEqual(status["system"], "linux")
            again = self.ask(message)
            self.assertEqual(again, answer)
        status = self.host.ok("get_capture_status")
        self.assertEqual(status["browsers"][0]["browser"], "chrome")
        self.assertEqual(status["browsers"][0]["extension_version"], "3.1")
        self.assertEqual(status["last_capture"]["browser"], "chrome")
        # The feedback report tells the same channel: its state and the browser's line.
        report = self.host.ok("feedback_report", {"language": "en"}).split("\n")
        self.assertIn("Capture: connected", report)
        self.assertIn("Chrome: extension 3.1, protocol 2, last seen %s"
                      % status["browsers"][0]["last_seen"], report)
        repaired = self.host.ok("repair_capture")
        self.assertEqual(repaired["state"], "connected")

    def test_many_clients_at_once(self):
        results = [None] * 64

        def one(i):
            results[i] = self.ask({"type": "capture", "protocol": 2, "request_id": "many-%d" % i,
                                   "url": "https://many.example/%d" % i})

        threads = [threading.Thread(target=one, args=(i,)) for i in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        for i, r in enumerate(results):
            self.assertIsNotNone(r, i)
            self.assertTrue(r["ok"], r)
        ids = {r["bookmark_id"] for r in results}
        self.assertEqual(len(ids), 64)

    def test_client_leaving_early(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.path)
        s.sendall(json.dumps({"message": {"type": "capture", "protocol": 2, "request_id": "gone",
                                          "url": "https://gone.example/"}}).encode() + b"\n")
        s.close()
        deadline = time.monotonic() + 10
        saved = False
        while time.monotonic() < deadline and not saved:
            saved = self.ask({"type": "lookup", "protocol": 2, "url": "https://gone.example/"})["saved"]
            time.sleep(0.05)
        self.assertTrue(saved)
        self.assertTrue(self.host.alive())

    def test_second_server_on_the_same_name_fails_and_says_so(self):
        other = Host(HOST_PROGRAM, env=dict(os.environ, NORALTAC_PIPE=self.name))
        try:
            other.wait_ready()
            deadline = time.monotonic() + 10
            status = None
            while time.monotonic() < deadline:
                status = other.ok("get_capture_status")
                if status["state"] == "failing":
                    break
                time.sleep(0.05)
            self.assertEqual(status["state"], "failing")
            self.assertEqual(status["problem"], "channel")
            self.assertIn("already serves", status["detail"])
            # The test's own thread reads the host's stderr, and may not have the line yet
            # when the status already tells.
            wait_for(lambda: "Capture pipe: " in other.stderr_text(), "the capture pipe line", wait=10)
        finally:
            other.close()
        # The first server still answers.
        self.assertTrue(self.ask({"type": "show", "protocol": 2})["ok"])

    def test_repair_starts_a_server_that_failed_to_start(self):
        name = "nt-repair-" + uuid.uuid4().hex[:10]
        env = dict(os.environ, NORALTAC_PIPE=name)
        first = Host(HOST_PROGRAM, env=env)
        second = None
        try:
            first.wait_ready()
            path = os.path.join(runtime_folder(), name)
            deadline = time.monotonic() + 10
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.02)
            second = Host(HOST_PROGRAM, env=env)
            second.wait_ready()
            while second.ok("get_capture_status")["state"] != "failing":
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            # While the first still listens, a repair changes nothing.
            self.assertEqual(second.ok("repair_capture")["state"], "failing")
            first.close()
            repaired = second.ok("repair_capture")
            self.assertNotEqual(repaired["state"], "failing", repaired)
            self.assertIsNone(repaired["problem"])
            data = json.dumps({"message": {"type": "lookup", "protocol": 2, "url": "x"}}).encode()
            done = subprocess.run(["socat", "-t", "15", "-", "UNIX-CONNECT:" + path], input=data,
                                  capture_output=True, timeout=45)
            self.assertEqual(done.stdout, b'{"ok":true,"saved":false}\n')
        finally:
            first.close()
            if second is not None:
                second.close()

    def test_a_name_with_a_slash_is_refused(self):
        other = Host(HOST_PROGRAM, env=dict(os.environ, NORALTAC_PIPE="../escape"))
        try:
            other.wait_ready()
            deadline = time.monotonic() + 10
            while other.ok("get_capture_status")["state"] != "failing":
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            self.assertFalse(os.path.exists(os.path.join(os.path.dirname(runtime_folder()),
                                                         "escape")))
        finally:
            other.close()


class ShareQueueTest(unittest.TestCase):
    def test_links_waiting_in_the_queue_are_saved_when_the_library_opens(self):
        import tempfile
        queue = tempfile.mkdtemp()
        with open(os.path.join(queue, "one.json"), "w") as f:
            json.dump({"request_id": "share-1", "url": "https://shared.example/",
                       "created_at": "2026-05-01T10:00:00Z", "title": "Shared"}, f)
        with open(os.path.join(queue, "two.json"), "w") as f:
            f.write("not json")
        host = Host(HOST_PROGRAM, env=dict(os.environ, NORALTAC_TEST_SHARE_QUEUE=queue))
        try:
            host.wait_ready()
            deadline = time.monotonic() + 10
            while os.path.exists(os.path.join(queue, "one.json")) and time.monotonic() < deadline:
                time.sleep(0.05)
            page = host.ok("get_bookmarks", {"query": {}})
            items = page["items"] if isinstance(page, dict) else page
            self.assertIn("https://shared.example/", [b["url"] for b in items])
            self.assertTrue(os.path.exists(os.path.join(queue, "rejected", "two.json")))
            summary = "Noral Tac: shared links: Drained { saved: 1, rejected: 1, left: 0 }"
            while summary not in host.stderr_text() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(summary, host.stderr_text())
        finally:
            host.close()


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main()
