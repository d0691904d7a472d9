#!/usr/bin/python3
"""Where the account's tokens are kept. Under a session bus of its own with gnome-keyring
unlocked for the run: the key that seals them is in the Secret Service (secret-tool finds it,
and with it the tokens open), and no file under the data folder holds a token; a plain file
left from a run without a keyring is still read and is sealed at its next write. With that
keyring locked and its unlock prompt given up: tokens written meanwhile are sealed under a key
in the owner-only file account-secrets.json, and tokens sealed under the keyring's key are
read again once it is unlocked, never dropped. Without a bus: account.json holds them plain,
mode 0600. In all: no token in standard error, events, error texts or the host's logs.

    dbus-run-session -- account_secrets_test.py /path/to/noraltac-testhost
"""

import base64
import json
import os
import subprocess
import tempfile
import time
import unittest

import accountlib
from accountlib import ANN, BOB, AccountCase, session_record

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

SEALED_MARK = "ntsealed1:"
KEY_ITEM = ("kind", "noraltac-account", "id", "token-key")


def files_under(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    yield path, f.read()


class Keyring:
    """gnome-keyring on the bus this script runs under, in a home of its own."""

    def __init__(self):
        self.home = tempfile.TemporaryDirectory()
        env = dict(os.environ)
        env.update(HOME=self.home.name, XDG_DATA_HOME=os.path.join(self.home.name, "data"),
                   XDG_CACHE_HOME=os.path.join(self.home.name, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(self.home.name, "run"))
        os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
        self.env = env
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                       input=b"pw", env=env, check=True, capture_output=True)

    def lookup(self, *attributes):
        done = subprocess.run(["secret-tool", "lookup", *attributes], env=self.env,
                              capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else None

    def _service(self):
        import dbus  # Debian's python3-dbus, beside /usr/bin/python3

        bus = dbus.SessionBus()
        keyring = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
        service = dbus.Interface(keyring, "org.freedesktop.Secret.Service")
        login = service.ReadAlias("default")
        return dbus, bus, keyring, service, login

    def locked(self):
        dbus, bus, _, _, login = self._service()
        return bool(bus.get_object("org.freedesktop.secrets", login).Get(
            "org.freedesktop.Secret.Collection", "Locked",
            dbus_interface="org.freedesktop.DBus.Properties"))

    def lock(self):
        """Locks the login keyring. Any ask to unlock it starts the keyring's prompter without
        a display, which gives up at once, as a person dismissing the prompt would."""
        dbus, bus, _, service, login = self._service()
        dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                       "org.freedesktop.DBus").UpdateActivationEnvironment(
            {"DISPLAY": "", "WAYLAND_DISPLAY": ""})
        service.Lock([login])
        assert self.locked()

    def unlock(self):
        """Unlocks it with its password, as the person does."""
        if not self.locked():
            return
        dbus, _, keyring, service, login = self._service()
        _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
        dbus.Interface(keyring, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface") \
            .UnlockWithMasterPassword(login, dbus.Struct(
                (session, dbus.ByteArray(b""), dbus.ByteArray(b"pw"), "text/plain"),
                signature="oayays"))
        assert not self.locked()


_keyring = None


def shared_keyring():
    """One keyring for the run: a second daemon could not take the bus name."""
    global _keyring
    if _keyring is None:
        _keyring = Keyring()
    return _keyring


def open_sealed(key, text):
    raw = base64.b64decode(text[len(SEALED_MARK):])
    return crypto_aead_xchacha20poly1305_ietf_decrypt(raw[24:], b"noraltac account token",
                                                      raw[:24], key).decode()


class TokensCase(AccountCase):
    def stored_tokens(self):
        session = self.account_file()["session"]
        return session["access_token"], session["refresh_token"]

    def file_key(self):
        """The key in the owner-only file, which holds nothing else."""
        path = os.path.join(self.folder, "account-secrets.json")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            stored = json.load(f)
        self.assertEqual(list(stored), ["token-key"])
        return base64.b64decode(stored["token-key"])

    def assert_sealed_under(self, key):
        """The stored tokens are sealed under `key`, are the service's last, and no file under
        the data folder holds any token plain. Answers them opened."""
        self.assertEqual(os.stat(self.account_path).st_mode & 0o777, 0o600)
        stored = self.stored_tokens()
        for text in stored:
            self.assertTrue(text.startswith(SEALED_MARK), text[:20])
        opened = tuple(open_sealed(key, t) for t in stored)
        tokens = self.service.tokens()
        self.assertEqual(opened, (tokens["access"][-1], tokens["refresh"][-1]))
        for token in tokens["access"] + tokens["refresh"]:
            for path, data in files_under(self.folder):
                self.assertNotIn(token.encode(), data, path)
        return opened

    def assert_calls_carry(self, access_token):
        """The next call for the account carries this bearer token."""
        self.service.reset()
        self.assertEqual(self.ok("check_account_deletion"), {"status": "active",
                                                             "delete_at": None})
        (info,) = self.service.requests(accountlib.BILLING)
        self.assertEqual(accountlib.header(info, "authorization"), "Bearer " + access_token)


@unittest.skipUnless(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "needs dbus-run-session")
class WithKeyring(TokensCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keyring = shared_keyring()
        cls.env = cls.keyring.env

    def assert_sealed_with_the_keyrings_key(self):
        key_text = self.keyring.lookup(*KEY_ITEM)
        self.assertTrue(key_text, "the sealing key is in the Secret Service")
        key = base64.b64decode(key_text)
        stored = self.stored_tokens()
        for text in stored:
            self.assertTrue(text.startswith(SEALED_MARK), text[:20])
        tokens = self.service.tokens()
        opened = tuple(open_sealed(key, t) for t in stored)
        self.assertIn(opened[0], tokens["access"])
        self.assertIn(opened[1], tokens["refresh"])
        for token in tokens["access"] + tokens["refresh"]:
            for path, data in files_under(self.folder):
                self.assertNotIn(token.encode(), data, path)
        return opened

    def test_the_tokens_are_sealed_under_a_key_the_keyring_holds(self):
        self.sign_in(ANN)
        opened = self.assert_sealed_with_the_keyrings_key()
        self.assertEqual(opened[0], self.service.tokens()["access"][-1])
        # A restart opens them again: the next call carries the same bearer token.
        self.start_host()
        self.service.reset()
        self.assertEqual(self.ok("check_account_deletion"), {"status": "active",
                                                             "delete_at": None})
        (info,) = self.service.requests(accountlib.BILLING)
        self.assertEqual(accountlib.header(info, "authorization"), "Bearer " + opened[0])

    def test_a_plain_file_is_read_and_sealed_at_its_next_write(self):
        plain = session_record(self.service.issue(ANN), expires_at=int(time.time()) + 10)
        self.stop_host()
        self.write_account(plain)
        self.start_host()
        self.service.reset()
        self.assertEqual(self.ok("check_account_deletion"), {"status": "active",
                                                             "delete_at": None})
        (refresh, info) = self.service.requests()
        self.assertEqual(refresh["path"], accountlib.REFRESH)
        self.assertEqual(refresh["body"], '{"refresh_token":"%s"}' % plain["refresh_token"])
        self.assert_sealed_with_the_keyrings_key()

    def test_a_sign_out_leaves_no_token_behind(self):
        self.sign_in(BOB)
        self.ok("sign_out")
        self.assertIsNone(self.account_file()["session"])
        tokens = self.service.tokens()
        for token in tokens["access"] + tokens["refresh"]:
            for path, data in files_under(self.folder):
                self.assertNotIn(token.encode(), data, path)


@unittest.skipUnless(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "needs dbus-run-session")
class WithLockedKeyring(TokensCase):
    SIGNED_OUT = {"email": None, "pending_deletion": None}
    ANN_IN = {"email": "Ann@Example.com", "pending_deletion": None}
    NOT_YET = "Noral Tac: the account can't be read yet, it is read again before use: "

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keyring = shared_keyring()
        cls.env = cls.keyring.env

    def setUp(self):
        super().setUp()
        self.addCleanup(self.keyring.unlock)

    def keyrings_key(self):
        key_text = self.keyring.lookup(*KEY_ITEM)
        self.assertTrue(key_text, "the sealing key is in the Secret Service")
        return base64.b64decode(key_text)

    def test_tokens_written_while_it_is_locked_are_sealed_under_the_files_key(self):
        # The keyring holds a key of its own from an earlier sign-in.
        self.sign_in(BOB)
        self.ok("sign_out")
        keyrings = self.keyrings_key()
        self.keyring.lock()
        self.start_host()
        self.sign_in(ANN)
        key = self.file_key()
        self.assertNotEqual(key, keyrings)
        opened = self.assert_sealed_under(key)
        # Read back while it stays locked, and once it is unlocked, when the keyring holds
        # another key: the file's key still opens them.
        self.start_host()
        self.assertEqual(self.ok("get_account"), self.ANN_IN)
        self.assert_calls_carry(opened[0])
        self.keyring.unlock()
        self.start_host()
        self.assert_calls_carry(opened[0])

    def test_tokens_under_its_key_are_read_again_once_it_is_unlocked(self):
        self.sign_in(ANN)
        opened = self.assert_sealed_under(self.keyrings_key())
        self.stop_host()
        before = self.file_bytes()
        self.keyring.lock()
        self.start_host()
        # Not readable yet: said once, signed out meanwhile, and a sign-in fails rather than
        # write over tokens it could not read.
        self.assertEqual(self.ok("get_account"), self.SIGNED_OUT)
        self.assertTrue(any(line.startswith(self.NOT_YET)
                            for line in self.host.stderr_text().splitlines()),
                        self.host.stderr_text())
        self.assertIsNone(self.ok("send_sign_in_code", {"email": BOB}))
        status, _ = self.call("verify_sign_in_code",
                              {"email": BOB, "code": self.service.latest_code(BOB)})
        self.assertNotEqual(status, 200)
        self.assertEqual(self.file_bytes(), before)
        # Unlocked, without a restart: the session is there at the next use.
        self.keyring.unlock()
        self.assertEqual(self.ok("get_account"), self.ANN_IN)
        self.assert_calls_carry(opened[0])
        # Still Ann's tokens under the keyring's key, not the ones the failed sign-in got.
        key = self.keyrings_key()
        self.assertEqual(tuple(open_sealed(key, t) for t in self.stored_tokens()), opened)


class WithoutBus(TokensCase):
    def test_the_file_holds_them_plain_for_its_owner_only(self):
        self.sign_in(ANN)
        self.assertEqual(os.stat(self.account_path).st_mode & 0o777, 0o600)
        session = self.account_file()["session"]
        tokens = self.service.tokens()
        self.assertEqual((session["access_token"], session["refresh_token"]),
                         (tokens["access"][-1], tokens["refresh"][-1]))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "account-secrets.json")))
        for path, data in files_under(self.folder):
            if path != self.account_path:
                for token in tokens["access"] + tokens["refresh"]:
                    self.assertNotIn(token.encode(), data, path)


if __name__ == "__main__":
    accountlib.main()
