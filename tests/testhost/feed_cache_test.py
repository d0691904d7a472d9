#!/usr/bin/env python3
"""Every start of the host makes or checks feeds.db in its data folder; an unusable file is
set aside and replaced.

    feed_cache_test.py /path/to/noraltac-testhost
"""

import os
import sqlite3
import sys
import tempfile
import time
import unittest

from hostlib import Host

HOST_PROGRAM = None


def wait_for_cache(folder, host, timeout=30.0):
    """The feed cache follows the library's opening on the library thread."""
    path = os.path.join(folder, "feeds.db")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            try:
                with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as c:
                    version = c.execute("PRAGMA user_version").fetchone()[0]
                    app_id = c.execute("PRAGMA application_id").fetchone()[0]
                if version == 5:
                    return app_id, version
            except sqlite3.DatabaseError:
                pass
        time.sleep(0.05)
    raise AssertionError("no feed cache was made; stderr: %s" % host.stderr_text())


class FeedCacheStartTest(unittest.TestCase):
    def test_first_start_makes_the_cache(self):
        with tempfile.TemporaryDirectory() as folder:
            host = Host(HOST_PROGRAM, data_dir=folder)
            try:
                host.wait_ready()
                self.assertEqual(wait_for_cache(folder, host), (0x4E544643, 5))
                with sqlite3.connect(os.path.join(folder, "feeds.db")) as c:
                    names = sorted(r[0] for r in c.execute(
                        "SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'"))
                self.assertEqual(names, ["feed_items", "feed_items_all", "feed_items_counts",
                                         "feed_items_list", "feed_seen", "feed_state"])
            finally:
                host.close()

    def test_damaged_cache_is_set_aside(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "feeds.db"), "wb") as f:
                f.write(b"not a database at all" * 300)
            host = Host(HOST_PROGRAM, data_dir=folder)
            try:
                host.wait_ready()
                wait_for_cache(folder, host)
                with open(os.path.join(folder, "feeds.damaged.db"), "rb") as f:
                    self.assertTrue(f.read().startswith(b"not a database at all"))
                deadline = time.monotonic() + 10
                while "The feed cache cannot be used (" not in host.stderr_text() and \
                        time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn("The feed cache cannot be used (file is not a database); making it again",
                              host.stderr_text())
            finally:
                host.close()


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
