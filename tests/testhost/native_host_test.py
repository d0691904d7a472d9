"""noraltac-host between a stand-in browser (this script, speaking native-messaging frames on
the host's standard streams) and the real application (the test host) on a socket of its
own. With no application running, a show starts "noraltac" from the host's folder; here that
is a stand-in that notes how it was started and then runs the test host.

Usage: native_host_test.py NORALTAC_TESTHOST NORALTAC_HOST
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402

TESTHOST = None
NATIVE_HOST = None
NOT_RUNNING = {"code": "app_unavailable", "message": "Noral Tac is not running or does not answer",
               "ok": False}


def frame(body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return struct.pack("<I", len(data)) + data


def read_frames(data):
    out = []
    while len(data) >= 4:
        (n,) = struct.unpack("<I", data[:4])
        out.append(json.loads(data[4:4 + n]))
        data = data[4 + n:]
    assert data == b"", data
    return out


def relay(program, frames, env, args=("chrome-extension://testid/",), timeout=60):
    done = subprocess.run([program, *args], input=b"".join(frames), capture_output=True,
                          env=env, timeout=timeout)
    assert done.returncode == 0, (done.returncode, done.stderr)
    return read_frames(done.stdout)


class RunningAppTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.name = "nt-host-" + uuid.uuid4().hex[:12]
        cls.env = dict(os.environ, NORALTAC_PIPE=cls.name)
        cls.host = Host(TESTHOST, env=cls.env)
        cls.host.wait_ready()
        time.sleep(0.3)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def test_messages_and_events(self):
        capture = {"type": "capture", "protocol": 2, "browser": "chrome", "version": "9.0",
                   "request_id": "host-1", "url": "https://host.example/", "title": "H"}
        with self.host.events() as events:
            answers = relay(NATIVE_HOST, [
                frame({"type": "hello", "protocol": 2, "browser": "chrome"}),
                frame(capture), frame(capture),
                frame({"type": "lookup", "protocol": 2, "url": "https://host.example/"}),
                frame({"type": "search", "protocol": 2, "query": "host"}),
                frame({"type": "show", "protocol": 2}),
                frame({"type": "mcp", "protocol": 2}),
                frame(b""),
                frame(b"[1,"),
            ], self.env)
            names = [e for e, _ in events.drain(1.0)]
        self.assertEqual(answers[0], {"name": "Noral Tac", "ok": True, "protocol": 2,
                                      "version": "2.29.0"})
        self.assertEqual(answers[1], {"bookmark_id": answers[1]["bookmark_id"], "ok": True,
                                      "outcome": "created"})
        self.assertEqual(answers[2], answers[1])
        self.assertEqual(answers[3], {"ok": True, "saved": True})
        self.assertEqual(answers[4]["counts"]["all"], 1)
        self.assertEqual(answers[4]["items"][0]["url"], "https://host.example/")
        self.assertEqual(answers[5], {"ok": True})
        self.assertEqual(answers[6], {"code": "invalid_request", "message": "Unknown message",
                                      "ok": False})
        self.assertEqual(answers[7]["message"], "EOF while parsing a value at line 1 column 0")
        self.assertEqual(answers[8]["message"], "EOF while parsing a value at line 1 column 3")
        self.assertIn("bookmark-changed", names)
        self.assertIn("capture-status", names)
        self.assertEqual(self.host.ok("get_capture_status")["browsers"][0]["extension_version"],
                         "9.0")

    def test_size_limit(self):
        # White space is read and not relayed: the envelope stays within the line limit.
        spaced = b'{"type":"search","protocol":2,"query":"q"}'
        spaced += b" " * (1048576 - len(spaced))
        # Text is relayed whole, and in its envelope passes the line limit: the host does
        # not send it (the application would refuse it after its first MiB).
        text = b'{"type":"search","protocol":2,"query":"' + b"q" * (1048576 - 41) + b'"}'
        self.assertEqual(len(text), 1048576)
        big = relay(NATIVE_HOST, [frame(spaced), frame(text), frame(text + b" ")], self.env)
        self.assertTrue(big[0]["ok"], big[0])
        self.assertEqual(big[1], {"code": "invalid_request", "message": "message too large",
                                  "ok": False})
        self.assertEqual(big[2], {"code": "invalid_request", "message": "message too large",
                                  "ok": False})

    def test_browser_leaving_early(self):
        # The browser closes its end before the answer: the host ends quietly with 0.
        process = subprocess.Popen([NATIVE_HOST, "chrome-extension://testid/"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.env)
        process.stdout.close()
        process.stdin.write(frame({"type": "capture", "protocol": 2, "request_id": "early",
                                   "url": "https://early.example/"}))
        process.stdin.close()
        self.assertEqual(process.wait(30), 0)
        self.assertIn(b"cannot answer the browser", process.stderr.read())
        process.stderr.close()
        status, answer = self.host.call("get_bookmarks", {"query": {}})
        self.assertTrue(self.host.alive())


class StartingTest(unittest.TestCase):
    """No application runs on the socket's name."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.data = tempfile.mkdtemp()
        self.record = os.path.join(self.folder, "started.json")
        shutil.copy(NATIVE_HOST, os.path.join(self.folder, "noraltac-host"))
        stand_in = os.path.join(self.folder, "noraltac")
        with open(stand_in, "w") as f:
            f.write("""#!/usr/bin/python3
import json, os, sys
def target(fd):
    try:
        return os.readlink("/proc/self/fd/%%d" %% fd)
    except OSError:
        return None
fds = sorted(int(n) for n in os.listdir("/proc/self/fd"))
with open(%r, "w") as out:
    json.dump({"args": sys.argv[1:], "cwd": os.getcwd(), "stdio": [target(i) for i in range(3)],
               "fds": fds, "sid": os.getsid(0), "pid": os.getpid()}, out)
os.execv(%r, [%r, "--data-dir", %r, "--port", "0"])
""" % (self.record, TESTHOST, TESTHOST, self.data))
        os.chmod(stand_in, 0o755)
        self.env = dict(os.environ, NORALTAC_PIPE="nt-start-" + uuid.uuid4().hex[:12])
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def tearDown(self):
        if os.path.exists(self.record):
            with open(self.record) as f:
                pid = json.load(f)["pid"]
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.data, ignore_errors=True)

    def test_lookup_never_starts_and_show_does(self):
        host = os.path.join(self.folder, "noraltac-host")
        self.assertEqual(relay(host, [frame({"type": "lookup", "protocol": 2, "url": "x"})],
                               self.env), [NOT_RUNNING])
        self.assertFalse(os.path.exists(self.record))
        started = time.monotonic()
        answers = relay(host, [frame({"type": "show", "protocol": 2})], self.env, timeout=60)
        self.assertEqual(answers, [{"ok": True}])
        self.assertLess(time.monotonic() - started, 15)
        with open(self.record) as f:
            record = json.load(f)
        self.assertEqual(record["args"], ["--autostart"])
        self.assertEqual(record["cwd"], self.folder)
        self.assertEqual(record["stdio"], ["/dev/null"] * 3)
        # Only its own stdio and the descriptor listing itself: nothing of the relay.
        self.assertLessEqual(len(record["fds"]), 4, record["fds"])
        self.assertNotEqual(record["sid"], os.getsid(0))


if __name__ == "__main__":
    TESTHOST = os.path.abspath(sys.argv.pop(1))
    NATIVE_HOST = os.path.abspath(sys.argv.pop(1))
    unittest.main()
