#!/usr/bin/env python3
"""A kill -9 of noraltac-testhost in the middle of a large bookmark file import: the library,
opened again by a new host, holds none of the import or all of it, never a part, and is
undamaged; while an import writes, the host answers reads with the library as it was and
takes a write, which lands once the import has committed.

    import_kill_test.py /path/to/noraltac-testhost [--long]

The ordinary run imports 20,000 links; --long imports 100,000.
"""

import http.client
import json
import os
import random
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402

HOST_PROGRAM = None
LINKS = 20000
SITE = "import.example"
# Generous: an instrumented host on a loaded machine.
WAIT = 110.0


def bookmark_file(links, site=SITE):
    """A browser-shaped file: folders of 500 links, every tenth link with two tags."""
    parts = ["<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n"]
    for i in range(links):
        if i % 500 == 0:
            if i:
                parts.append("    </DL><p>\n")
            parts.append("    <DT><H3>Folder %d</H3>\n    <DL><p>\n" % (i // 500))
        tags = ' TAGS="news,tech"' if i % 10 == 0 else ""
        parts.append('        <DT><A HREF="https://%s/%d" ADD_DATE="1700000000"%s>Link %d</A>\n'
                     % (site, i, tags, i))
    parts.append("    </DL><p>\n</DL><p>\n")
    return "".join(parts)


class Call(threading.Thread):
    """One command on a connection of its own; `answer` is (status, decoded body) when the
    host answered, None when it was killed first."""

    def __init__(self, host, command, args):
        super().__init__(daemon=True)
        self.port, self.token, self.command = host.port, host.token, command
        self.body = json.dumps(args).encode()
        self.answer = None
        self.start()

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        try:
            conn.request("POST", "/ipc/" + self.command, body=self.body,
                         headers={"Authorization": "Bearer " + self.token,
                                  "Content-Type": "application/json"})
            response = conn.getresponse()
            self.answer = (response.status, json.loads(response.read()))
        except (OSError, http.client.HTTPException, ValueError):
            pass
        finally:
            conn.close()


def progress_at_least(done):
    return lambda e: e[0] == "import-progress" and e[1]["done"] >= done


def imported_rows(host):
    """(bookmarks of the import, those the search finds, collections, tags, the integrity
    check of the file). The search goes through the host: python's SQLite is older than the
    library's search index."""
    db = sqlite3.connect("file:%s?mode=ro" % host.library, uri=True)
    try:
        one = lambda sql: db.execute(sql).fetchone()[0]  # noqa: E731
        rows = (one("SELECT count(*) FROM bookmarks WHERE url LIKE 'https://%s/%%'" % SITE),
                host.ok("get_bookmarks", {"query": {"search": SITE}})["total"],
                one("SELECT count(*) FROM collections"),
                one("SELECT count(*) FROM tags"),
                one("PRAGMA integrity_check"))
    finally:
        db.close()
    return rows


class ImportKillTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="nt-import-kill-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.html = bookmark_file(LINKS)

    def start_host(self):
        host = Host(HOST_PROGRAM, data_dir=self.folder)
        self.addCleanup(host.close)
        self.assertEqual(host.wait_ready()["state"], "ready")
        return host

    def test_a_kill_leaves_none_or_all_of_the_import(self):
        seed = random.randrange(1 << 30)
        rng = random.Random(seed)
        # Somewhere among the writes, and at the last progress report (the commit comes
        # just before or just after the kill).
        points = [rng.randrange(1, LINKS // 100) * 100, LINKS]
        for run, kill_at in enumerate(points):
            with self.subTest(seed=seed, run=run, kill_at=kill_at):
                host = self.start_host()
                if run == 0:
                    host.ok("add_bookmark", {"url": "https://kept.example/", "tags": ["kept"]})
                counts = host.ok("get_counts")
                with host.events() as events:
                    events.drain(0.1)
                    importer = Call(host, "import_html_bookmarks", {"htmlContent": self.html})
                    events.until(progress_at_least(min(kill_at, 100)), "the import writing",
                                 WAIT, skip=("library-status", "preview-refresh"))
                    # The import's transaction is open: reads answer from the library as
                    # it was.
                    self.assertEqual(host.ok("get_counts"), counts)
                    events.until(progress_at_least(kill_at), "progress %d" % kill_at, WAIT,
                                 skip=("library-status", "preview-refresh"))
                    os.killpg(host.process.pid, signal.SIGKILL)
                    host.process.wait()
                importer.join(WAIT)
                self.assertFalse(importer.is_alive())

                # A new host on the same folder, as the next start after the crash.
                again = self.start_host()
                total = again.ok("get_counts")["total"]
                rows, indexed, collections, tags, check = imported_rows(again)
                self.assertEqual(check, "ok")
                if kill_at < LINKS:
                    self.assertIsNone(importer.answer)
                if rows == 0:
                    self.assertEqual(again.ok("get_counts"), counts)
                    self.assertEqual((indexed, collections, tags), (0, 0, 1))
                    self.assertEqual([t["name"] for t in again.ok("get_tags")], ["kept"])
                else:
                    # All of it: every link, its folders, its tags and its search rows.
                    self.assertEqual((rows, indexed, collections, tags),
                                     (LINKS, LINKS, LINKS // 500, 3))
                    self.assertEqual(total, counts["total"] + LINKS)
                self.assertIn(rows, (0, LINKS), "a part of the import survived the kill")
                if kill_at < LINKS:
                    self.assertEqual(rows, 0)
                # Undamaged: it takes a write.
                again.ok("add_bookmark",
                         {"url": "https://after-kill-%d.example/" % run, "tags": []})
                if run < len(points) - 1:
                    again.close()
        self.import_whole_with_calls_meanwhile(again)

    def import_whole_with_calls_meanwhile(self, host):
        """On the library after the kills, another import, with a write and reads while it
        writes: the reads answer with the library as it was, the write lands after the
        import's commit."""
        links, site = 5000, "again.example"
        before = host.ok("get_counts")["total"]
        with host.events() as events:
            events.drain(0.1)
            importer = Call(host, "import_html_bookmarks",
                            {"htmlContent": bookmark_file(links, site)})
            events.until(progress_at_least(100), "the import writing", WAIT,
                         skip=("library-status", "preview-refresh"))
            write = Call(host, "add_bookmark", {"url": "https://meanwhile.example/",
                                                "tags": ["meanwhile"]})
            self.assertEqual(host.ok("get_counts")["total"], before)
            self.assertEqual(host.ok("get_bookmarks", {"query": {"search": site}})["total"], 0)
            importer.join(WAIT)
            write.join(WAIT)
        self.assertEqual(importer.answer[0], 200, importer.answer)
        self.assertEqual(importer.answer[1]["added"], links)
        self.assertEqual(write.answer[0], 200, write.answer)
        self.assertEqual(write.answer[1]["bookmark"]["tags"], ["meanwhile"])
        self.assertEqual(host.ok("get_counts")["total"], before + links + 1)
        self.assertEqual(host.ok("get_bookmarks", {"query": {"search": site}})["total"], links)


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    if "--long" in sys.argv:
        sys.argv.remove("--long")
        LINKS = 100000
    unittest.main()
