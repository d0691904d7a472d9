"""The capture socket between users: the application and the relays each check that the
other end runs as their own user, and a relay refuses a runtime folder that another user
could have made or could reach. Runs as root, in a mount namespace with a private /tmp (the
wrapper makes it), with nobody (65534) as the other user.

Usage: other_user_test.py NORALTAC_TESTHOST NORALTAC_HOST
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402

TESTHOST = None
NATIVE_HOST = None
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
FOLDER = "/tmp/noraltac-%d" % NOBODY
NOT_RUNNING = {"code": "app_unavailable", "message": "Noral Tac is not running or does not answer",
               "ok": False}


def frame(message):
    data = json.dumps(message).encode()
    return struct.pack("<I", len(data)) + data


def nobody_environment(pipe):
    """What nobody's programs see: nothing of the caller's shell set-up (its PATH with
    version-manager shims, its HOME), only a plain PATH, the socket name and the sanitizer
    options, their suppressions read from the copy next to this script."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8",
           "NORALTAC_PIPE": pipe}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            options = [o for o in os.environ[name].split(":") if not o.startswith("suppressions=")]
            supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ubsan.supp")
            if name == "UBSAN_OPTIONS" and os.path.exists(supp):
                options.append("suppressions=" + supp)
            env[name] = ":".join(options)
    return env


def relay_as_nobody(name, message):
    done = subprocess.run([*AS_NOBODY, NATIVE_HOST, "chrome-extension://x/"], input=frame(message),
                          capture_output=True, env=nobody_environment(name), cwd="/", timeout=60)
    assert done.returncode == 0, done.stderr
    (n,) = struct.unpack("<I", done.stdout[:4])
    return json.loads(done.stdout[4:4 + n])


class Squatter:
    """A root listener on a socket, counting the bytes anyone sends it."""

    def __init__(self, path):
        self.path = path
        self.received = b""
        self.accepted = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o777)
        self.sock.listen(8)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.settimeout(2)
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    self.received += chunk
            except OSError:
                pass
            conn.close()

    def close(self):
        self.sock.close()
        os.unlink(self.path)


def reset_folder(owner, mode):
    shutil.rmtree(FOLDER, ignore_errors=True)
    os.mkdir(FOLDER)
    os.chown(FOLDER, owner, owner)
    os.chmod(FOLDER, mode)


class OtherUserTest(unittest.TestCase):
    def setUp(self):
        self.name = "nt-users-" + uuid.uuid4().hex[:10]
        self.data = tempfile.mkdtemp()
        os.chown(self.data, NOBODY, NOBODY)

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)
        shutil.rmtree(FOLDER, ignore_errors=True)

    def host_as_nobody(self):
        return Host(TESTHOST, data_dir=self.data, wrapper=AS_NOBODY,
                    env=nobody_environment(self.name))

    def test_the_application_drops_another_users_connection(self):
        shutil.rmtree(FOLDER, ignore_errors=True)
        host = self.host_as_nobody()
        try:
            host.wait_ready()
            path = os.path.join(FOLDER, self.name)
            deadline = time.monotonic() + 60
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(os.lstat(FOLDER).st_uid, NOBODY)
            # Root may open the 0600 socket; the peer check still refuses it.
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(15)
            s.connect(path)
            try:
                s.sendall(b'{"message":{"type":"show","protocol":2}}\n')
                answer = s.recv(100)
            except (ConnectionResetError, BrokenPipeError):
                answer = b""
            self.assertEqual(answer, b"")
            s.close()
            # Its own user is answered.
            self.assertEqual(relay_as_nobody(self.name, {"type": "lookup", "protocol": 2, "url": "x"}),
                             {"ok": True, "saved": False})
        finally:
            host.close()

    def test_relays_refuse_a_root_listener_in_a_folder_that_looks_right(self):
        reset_folder(NOBODY, 0o700)
        squatter = Squatter(os.path.join(FOLDER, self.name))
        try:
            self.assertEqual(relay_as_nobody(self.name, {"type": "lookup", "protocol": 2, "url": "x"}),
                             NOT_RUNNING)
            self.assertGreaterEqual(squatter.accepted, 1)
            time.sleep(0.2)
            self.assertEqual(squatter.received, b"")
        finally:
            squatter.close()

    def test_relays_refuse_a_folder_of_root_or_open_to_others(self):
        for owner, mode in ((0, 0o700), (NOBODY, 0o777), (NOBODY, 0o750)):
            with self.subTest(owner=owner, mode=oct(mode)):
                reset_folder(owner, mode)
                os.chmod(FOLDER, mode)
                squatter = Squatter(os.path.join(FOLDER, self.name))
                try:
                    self.assertEqual(
                        relay_as_nobody(self.name, {"type": "lookup", "protocol": 2, "url": "x"}),
                        NOT_RUNNING)
                    self.assertEqual(squatter.accepted, 0)
                    self.assertEqual(squatter.received, b"")
                finally:
                    squatter.close()

    def test_the_application_reports_a_squatted_folder(self):
        reset_folder(0, 0o700)
        host = self.host_as_nobody()
        try:
            host.wait_ready()
            deadline = time.monotonic() + 60
            status = host.ok("get_capture_status")
            while status["state"] != "failing" and time.monotonic() < deadline:
                time.sleep(0.05)
                status = host.ok("get_capture_status")
            self.assertEqual(status["state"], "failing")
            self.assertEqual(status["problem"], "channel")
            self.assertIn(FOLDER, status["detail"])
        finally:
            host.close()


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skip: needs root to act as two users")
        sys.exit(0)
    TESTHOST = os.path.abspath(sys.argv.pop(1))
    NATIVE_HOST = os.path.abspath(sys.argv.pop(1))
    unittest.main()
