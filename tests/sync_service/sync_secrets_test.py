#!/usr/bin/python3
"""Where sync keeps this computer's private key. An identity file left in the plain form (by a run
that could not protect it) is read, shown and written back protected at once; afterwards the seed
is in no file of the data folder, raw, base64 or hex. Without a session bus the per-user sync key
sits in the owner-only shelf file; with gnome-keyring on a bus of the test's own it is in the
Secret Service and the folder holds no key at all. A store that cannot be read (its bus without a
keyring) leaves the identity file and its device id alone, and nothing is set aside.

    dbus-run-session -- sync_secrets_test.py /path/to/noraltac-testhost   (keyring cases)
    sync_secrets_test.py /path/to/noraltac-testhost                       (the rest)
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testhost"))
sys.path.insert(0, os.path.join(HERE, "..", "account"))
from hostlib import Host, no_bus_env  # noqa: E402
from account_secrets_test import Keyring  # noqa: E402  (gnome-keyring in a home of its own)

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import (  # noqa: E402
    Encoding, NoEncryption, PrivateFormat, PublicFormat)

HOST_PROGRAM = None
DEVICE = "5b8c1f3e-2d4a-4e6f-9a1b-3c5d7e9f0a2b"
KEY_ITEM = ("kind", "noraltac-sync", "id", "sync-key")
BUS_WITHOUT_SERVICES = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def key_document():
    """A PKCS#8 version 2 Ed25519 document (seed and public key), and its seed."""
    private = Ed25519PrivateKey.generate()
    seed = private.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    public = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    head = bytes([0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04,
                  0x22, 0x04, 0x20])
    return head + seed + bytes([0x81, 0x21, 0x00]) + public, seed


def forms(secret):
    return [secret, base64.b64encode(secret), base64.urlsafe_b64encode(secret).rstrip(b"="),
            secret.hex().encode(), secret.hex().upper().encode()]


def files_under(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    yield path, f.read()


class Case(unittest.TestCase):
    env = None

    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)
        self.folder = self.data.name
        self.identity = os.path.join(self.folder, "sync-device.json")

    def host(self, env):
        host = Host(HOST_PROGRAM, "--sync-relay", "wss://relay.example/v1/sync",
                    data_dir=self.folder, env=env)
        host.wait_ready()
        return host

    def status(self, host):
        status, answer = host.call("get_sync_status")
        self.assertEqual(status, 200, answer)
        return answer

    def place_plain_identity(self):
        document, seed = key_document()
        with open(self.identity, "w") as f:
            json.dump({"v": 1, "device": DEVICE, "key": base64.b64encode(document).decode(),
                       "name": "Den"}, f)
        return document, seed

    def read_plain_and_check(self, env):
        document, seed = self.place_plain_identity()
        host = self.host(env)
        try:
            status = self.status(host)
            self.assertEqual(status["device"]["id"], DEVICE)
            self.assertEqual(status["device"]["name"], "Den")
            report = host.ok("copy_sync_report")
            stderr = host.stderr_text()
        finally:
            host.close()
        with open(self.identity) as f:
            stored = json.load(f)
        self.assertEqual(stored["device"], DEVICE)
        self.assertNotEqual(stored["key"], base64.b64encode(document).decode())
        self.assertEqual(os.stat(self.identity).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(self.identity + ".damaged"))
        for path, data in files_under(self.folder):
            for secret in (seed, document):
                for form in forms(secret):
                    self.assertNotIn(form, data, path)
        for text in (report, stderr):
            for secret in (seed, document):
                for form in forms(secret):
                    self.assertNotIn(form.decode("latin-1"), text)
        # Read again, still the same device.
        host = self.host(env)
        try:
            self.assertEqual(self.status(host)["device"]["id"], DEVICE)
        finally:
            host.close()


class NoBus(Case):
    def test_plain_identity_is_protected_on_read(self):
        self.read_plain_and_check(no_bus_env())
        shelf = os.path.join(self.folder, "sync-secrets.json")
        self.assertEqual(os.stat(shelf).st_mode & 0o777, 0o600)
        with open(shelf) as f:
            self.assertEqual(list(json.load(f)), ["sync-key"])


@unittest.skipUnless(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "needs dbus-run-session")
class WithKeyring(Case):
    @classmethod
    def setUpClass(cls):
        cls.keyring = Keyring()

    def test_key_in_the_secret_service_and_a_silent_store(self):
        self.read_plain_and_check(self.keyring.env)
        self.assertTrue(self.keyring.lookup(*KEY_ITEM), "the sync key is in the Secret Service")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "sync-secrets.json")))

        # Another bus, where no keyring answers: the key cannot be had now. The bus has no
        # service folders at all (a session bus always reads the system's own), so nothing is
        # started for the name and the ask fails at once instead of at the bus's time-out.
        env = dict(self.keyring.env)
        config = os.path.join(self.folder, "..", os.path.basename(self.folder) + "-bus.conf")
        self.addCleanup(os.remove, config)
        with open(config, "w") as f:
            f.write(BUS_WITHOUT_SERVICES)
        bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True, env=env)
        self.addCleanup(bus.stdout.close)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.kill)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        with open(self.identity, "rb") as f:
            before = f.read()
        host = self.host(env)
        try:
            shown = [self.status(host)["device"]["id"] for _ in range(2)]
        finally:
            host.close()
        self.assertNotIn(DEVICE, shown)
        with open(self.identity, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(self.identity + ".damaged"))
        host = self.host(self.keyring.env)
        try:
            self.assertEqual(self.status(host)["device"]["id"], DEVICE)
        finally:
            host.close()
        self.assertEqual(str(uuid.UUID(DEVICE)), DEVICE)

    def test_a_keyring_without_a_login_collection_leaves_the_key_to_the_shelf_file(self):
        # A keyring that answers but has nothing to store into (started without the login
        # password, on a bus of its own): the key goes to the owner-only file, as without a bus.
        home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"))
        os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True, env=env)
        self.addCleanup(bus.stdout.close)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.kill)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(keyring.wait)
        self.addCleanup(keyring.terminate)
        deadline = time.monotonic() + 30
        while subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"], env=env, capture_output=True,
                             text=True).stdout.find("boolean true") < 0:
            self.assertLess(time.monotonic(), deadline, "the keyring took no name on its bus")
            time.sleep(0.1)
        self.read_plain_and_check(env)
        shelf = os.path.join(self.folder, "sync-secrets.json")
        self.assertEqual(os.stat(shelf).st_mode & 0o777, 0o600)
        with open(shelf) as f:
            self.assertEqual(list(json.load(f)), ["sync-key"])


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
