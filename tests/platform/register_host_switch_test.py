"""noraltac --register-host / --unregister-host in a throwaway HOME: exit codes, the reason
on standard error, and what lands in the browsers' folders. The program and the host are
copied into a folder of the test's own, as the registration names the host beside noraltac.

Usage: register_host_switch_test.py NORALTAC NORALTAC_HOST
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

NORALTAC = None
HOST = None
PLACES = [".config/google-chrome/NativeMessagingHosts", ".config/chromium/NativeMessagingHosts",
          ".config/microsoft-edge/NativeMessagingHosts",
          ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
          ".mozilla/native-messaging-hosts"]


def place(program, folder, name):
    """The program under a new name in folder: a hard link where the file system allows it, as
    the sanitizer build's programs are large to copy on a busy machine."""
    target = os.path.join(folder, name)
    try:
        os.link(program, target)
    except OSError:
        shutil.copy(program, target)


class SwitchTest(unittest.TestCase):
    def setUp(self):
        # Beside the program, so that the links below stay on its file system.
        self.root = tempfile.mkdtemp(prefix="nt-register-", dir=os.path.dirname(NORALTAC))
        self.app = os.path.join(self.root, "app")
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.app)
        place(NORALTAC, self.app, "noraltac")

    def tearDown(self):
        shutil.rmtree(self.root)

    def run_switch(self, *args, env=None):
        return subprocess.run([os.path.join(self.app, "noraltac"), *args], capture_output=True,
                              text=True, timeout=60,
                              env=env or {"HOME": self.home, "PATH": "/usr/bin:/bin"})

    def manifests(self):
        return [os.path.join(self.home, p, "app.noral.tac.json") for p in PLACES]

    def test_missing_host_writes_nothing(self):
        done = self.run_switch("--register-host")
        self.assertEqual(done.returncode, 1)
        self.assertIn(os.path.join(self.app, "noraltac-host"), done.stderr)
        self.assertFalse(os.path.exists(self.home))

    def test_register_twice_and_unregister_twice(self):
        place(HOST, self.app, "noraltac-host")
        self.assertEqual(self.run_switch("--register-host").returncode, 0)
        stamps = [os.stat(m).st_mtime_ns for m in self.manifests()]
        with open(self.manifests()[4]) as f:
            self.assertIn('"allowed_extensions"', f.read())
        done = self.run_switch("--register-host")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([os.stat(m).st_mtime_ns for m in self.manifests()], stamps)
        # XDG_CONFIG_HOME moves the Chromium family's folders, not Firefox's.
        other = os.path.join(self.root, "xdg")
        env = {"HOME": self.home, "XDG_CONFIG_HOME": other, "PATH": "/usr/bin:/bin"}
        self.assertEqual(self.run_switch("--register-host", env=env).returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(other, "chromium", "NativeMessagingHosts",
                                                    "app.noral.tac.json")))
        for _ in range(2):
            self.assertEqual(self.run_switch("--unregister-host").returncode, 0)
        self.assertFalse(any(os.path.exists(m) for m in self.manifests()))

    def test_only_the_first_argument_counts(self):
        for args in (["--register-host=1"], ["--REGISTER-HOST"]):
            with self.subTest(args=args):
                # Not a switch: start-up goes on and, without a display, stops there.
                done = self.run_switch(*args, env={"HOME": self.home, "PATH": "/usr/bin:/bin",
                                                   "NORALTAC_DATA_DIR": os.path.join(self.root, "d")})
                self.assertNotEqual(done.returncode, 0)
                self.assertFalse(os.path.exists(os.path.join(self.home, ".mozilla")))


if __name__ == "__main__":
    NORALTAC = os.path.abspath(sys.argv.pop(1))
    HOST = os.path.abspath(sys.argv.pop(1))
    unittest.main()
