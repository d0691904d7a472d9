#!/usr/bin/env python3
"""save_list against folders that cannot take the file, inside a mount namespace this test
makes: a read-only mount (root ignores folder modes, so only the mount refuses), a full
tmpfs, and a target that is itself a mount point (the rename finds it busy). Each failure
answers its problem, leaves no temporary file and leaves the old file as it was.

    list_save_mounts_test.py /path/to/noraltac-testhost
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402

HOST_PROGRAM = None
TEXT = json.dumps({"format": "noral", "app": "tac", "kind": "list", "version": "1.0", "title": "T",
                   "items": [{"type": "link", "url": "https://e.example/" + "x" * 200}]}) + "\n"


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class SaveFailures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.host = Host(HOST_PROGRAM)
        self.host.wait_ready()
        self.addCleanup(self.host.close)

    def save(self, path):
        self.host.queue_dialogs({"path": path})
        return self.host.ok("save_list", {"text": TEXT, "id": "x"})

    def mount(self, name, *options):
        folder = os.path.join(self.tmp.name, name)
        os.mkdir(folder)
        run("mount", "-t", "tmpfs", "-o", ",".join(options), "tmpfs", folder)
        self.addCleanup(run, "umount", "-l", folder)
        return folder

    def test_read_only_mount(self):
        folder = self.mount("ro", "size=1m")
        with open(os.path.join(folder, "old.ntac"), "w") as f:
            f.write("old")
        run("mount", "-o", "remount,ro", folder)
        answer = self.save(os.path.join(folder, "old.ntac"))
        self.assertEqual((answer["outcome"], answer["problem"], answer["file_name"], answer["folder"]),
                         ("failed", "no_permission", "old.ntac", folder))
        self.assertEqual(answer["detail"], "Read-only file system")
        with open(os.path.join(folder, "old.ntac")) as f:
            self.assertEqual(f.read(), "old")

    def test_full_tmpfs(self):
        folder = self.mount("full", "size=64k")
        with open(os.path.join(folder, "old.ntac"), "w") as f:
            f.write("old")
        filler = os.path.join(folder, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        answer = self.save(os.path.join(folder, "old.ntac"))
        self.assertEqual((answer["outcome"], answer["problem"]), ("failed", "disk_full"), answer)
        self.assertEqual(sorted(os.listdir(folder)), ["filler", "old.ntac"])
        with open(os.path.join(folder, "old.ntac")) as f:
            self.assertEqual(f.read(), "old")
        os.remove(filler)
        self.assertEqual(self.save(os.path.join(folder, "old.ntac"))["outcome"], "saved")
        with open(os.path.join(folder, "old.ntac")) as f:
            self.assertEqual(f.read(), TEXT)

    def test_target_mounted_over(self):
        folder = self.mount("busy", "size=1m")
        target = os.path.join(folder, "held.ntac")
        other = os.path.join(self.tmp.name, "other")
        for path in (target, other):
            with open(path, "w") as f:
                f.write("held")
        run("mount", "--bind", other, target)
        self.addCleanup(run, "umount", "-l", target)
        answer = self.save(target)
        self.assertEqual((answer["outcome"], answer["problem"]), ("failed", "in_use"), answer)
        self.assertEqual(sorted(os.listdir(folder)), ["held.ntac"])


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] != "--inside":
        args = ["unshare", "-m"] if os.getuid() == 0 else ["unshare", "-rm"]
        sys.exit(subprocess.call(args + [sys.executable, __file__, "--inside"] + sys.argv[1:]))
    sys.argv.pop(1)
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main()
