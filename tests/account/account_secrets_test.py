#!/usr/bin/python3
"""Where the account's tokens are kept. Under a session bus of its own with gnome-keyring
unlocked for the run: the key that seals them is in the Secret Service (secret-tool finds it,
and with it the tokens open), and no file under the data folder holds a token; a plain file
left from a run without a keyring is still read and is sealed at its next write. Without a
bus: account.json holds them plain, mode 0600. In both: no token in standard error, events,
error texts or the host's logs.

    dbus-run-session -- account_secrets_test.py /path/to/noraltac-testhost
"""

import base64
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


def open_sealed(key, text):
    raw = base64.b64decode(text[len(SEALED_MARK):])
    return crypto_aead_xchacha20poly1305_ietf_decrypt(raw[24:], b"noraltac account token",
                                                      raw[:24], key).decode()


@unittest.skipUnless(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "needs dbus-run-session")
class WithKeyring(AccountCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keyring = Keyring()
        cls.env = cls.keyring.env

    def stored_tokens(self):
        session = self.account_file()["session"]
        return session["access_token"], session["refresh_token"]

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


class WithoutBus(AccountCase):
    def test_the_file_holds_them_plain_for_its_owner_only(self):
        self.sign_in(ANN)
        self.assertEqual(os.stat(self.account_path).st_mode & 0o777, 0o600)
        session = self.account_file()["session"]
        tokens = self.service.tokens()
        self.assertEqual((session["access_token"], session["refresh_token"]),
                         (tokens["access"][-1], tokens["refresh"][-1]))
        for path, data in files_under(self.folder):
            if path != self.account_path:
                for token in tokens["access"] + tokens["refresh"]:
                    self.assertNotIn(token.encode(), data, path)


if __name__ == "__main__":
    accountlib.main()
