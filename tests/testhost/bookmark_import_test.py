#!/usr/bin/env python3
"""The browser bookmark import through noraltac-testhost: exact answers, the progress and
change events, what lands in the library (looked at through the commands and, for facts no
command shows, python3's sqlite3), a second import that adds nothing, the exports of real
browsers picked through the dialog, and hostile files.

    bookmark_import_test.py /path/to/noraltac-testhost [--long] [CASES...]

The hostile files nest 100,000 elements (past the reader's depth limit of 512 as far as a
million would) and give one link 30,000 tags of 36 letters (a TAGS attribute past 1 MiB);
--long takes a million elements and 150,000 tags.
"""

import glob
import os
import re
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402

HOST_PROGRAM = None
# How deep the hostile file nests, and how many tags its one link has.
DEPTH, TAGS = 100000, 30000
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "bookmarks")
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")

FILE = """<!DOCTYPE NETSCAPE-Bookmark-file-1>
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks</H1>
<DL><p>
    <DT><H3 ADD_DATE="1700000000" PERSONAL_TOOLBAR_FOLDER="true">Bookmarks bar</H3>
    <DL><p>
        <DT><A HREF="https://bar.example/" ADD_DATE="1700000000">On the bar</A>
        <DT><H3>Work</H3>
        <DL><p>
            <DT><A HREF="https://work.example/a" ADD_DATE="1700000000123" TAGS="Alpha,beta">  Work
              A  </A>
            <DT><H3>Deep</H3>
            <DL><p>
                <DT><H3>Deeper</H3>
                <DL><p>
                    <DT><H3>Deepest</H3>
                    <DL><p>
                        <DT><A HREF="https://deep.example/">Deep link</A>
                    </DL><p>
                </DL><p>
            </DL><p>
        </DL><p>
    </DL><p>
    <DT><A HREF="https://loose.example/" ADD_DATE="12345678901234567890"></A>
    <DT><A HREF="javascript:void(0)">script</A>
    <DT><A HREF="no scheme">bad</A>
    <DT><A HREF="https://loose.example/">again</A>
</DL><p>
"""

REPORT = {"added": 4, "existing": 0, "in_trash": 0, "not_web": 1, "invalid": 1, "repeated": 1,
          "skipped": [{"address": "javascript:void(0)", "reason": "not_web"},
                      {"address": "no scheme", "reason": "invalid"},
                      {"address": "https://loose.example/", "reason": "repeated"}],
          "collections": ["Work", "Work/Deep", "Work/Deep/Deeper"], "tags": 3}


# The preview refresh an import starts (and the link check of the pages it could not read)
# is checked where it matters, and skipped elsewhere.
SKIP = ("library-status", "preview-refresh", "link-check")


class BookmarkImportTest(unittest.TestCase):
    def setUp(self):
        self.host = Host(HOST_PROGRAM)
        self.host.wait_ready()
        self.events = self.host.events()
        self.events.drain(0.1)

    def tearDown(self):
        self.events.close()
        self.host.close()

    def sql(self, statement, params=()):
        with sqlite3.connect(self.host.library, timeout=30) as db:
            rows = db.execute(statement, params).fetchall()
        db.close()
        return rows

    def run_import(self, text, **args):
        return self.host.ok("import_html_bookmarks", dict(htmlContent=text, **args))

    def wait_refresh(self):
        for _ in range(300):
            status = self.host.ok("get_preview_refresh")
            if status["state"] not in ("idle", "running"):
                return status
            time.sleep(0.05)
        raise AssertionError("the preview refresh did not end: %r" % status)

    def library_dump(self):
        return (self.sql("SELECT id, uid, url, title, collection_id, source, created_at, "
                         "updated_at, triaged_at, deleted_at FROM bookmarks ORDER BY id"),
                self.sql("SELECT id, uid, name, parent_id FROM collections ORDER BY id"),
                self.sql("SELECT id, name FROM tags ORDER BY id"),
                self.sql("SELECT * FROM bookmark_tags ORDER BY 1, 2"))

    def test_import_then_again(self):
        before = time.time()
        self.assertEqual(self.run_import(FILE), REPORT)
        self.assertEqual(self.events.take(2, skip=SKIP),
                         [("import-progress", {"done": 4, "total": 4}),
                          ("library-invalidated", None)])
        # The new bookmarks' previews are fetched; in this test's own network no name server
        # answers, so every page fails (on four sites, too few to call the network gone).
        refresh = self.wait_refresh()
        self.assertEqual((refresh["state"], refresh["total"], refresh["failed"]), ("done", 4, 4))
        rows = {url: (title, source, created, triaged) for url, title, source, created, triaged in
                self.sql("SELECT url, title, source, created_at, triaged_at FROM bookmarks")}
        self.assertEqual(set(rows), {"https://bar.example/", "https://work.example/a",
                                     "https://deep.example/", "https://loose.example/"})
        self.assertEqual(rows["https://work.example/a"][:3],
                         ("Work A", "import", "2023-11-14T22:13:20.123Z"))
        # No title: the address; a date that is no number of the 64-bit range: the import time.
        title, _, created, triaged = rows["https://loose.example/"]
        self.assertEqual(title, "https://loose.example/")
        self.assertRegex(created, TIME)
        self.assertEqual(created, triaged)
        self.assertGreaterEqual(created, time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(before - 1)))

        page = self.host.ok("get_bookmarks", {"query": {}})
        by_url = {b["url"]: b for b in page["items"]}
        deep = by_url["https://deep.example/"]
        self.assertEqual(deep["tags"], ["deepest"])
        self.assertEqual(sorted(by_url["https://work.example/a"]["tags"]), ["alpha", "beta"])
        names = {c["id"]: (c["name"], c["parent_id"]) for c in self.host.ok("get_collections")}
        self.assertEqual(names[deep["collection_id"]][0], "Deeper")
        self.assertEqual(by_url["https://bar.example/"]["collection_id"], None)

        dump = self.library_dump()
        second = self.run_import(FILE)
        self.assertEqual(second, dict(REPORT, added=0, existing=4, collections=[], tags=0))
        self.assertEqual(self.events.take(2, skip=SKIP),
                         [("import-progress", {"done": 4, "total": 4}),
                          ("library-invalidated", None)])
        self.assertEqual(self.library_dump(), dump)
        # Nothing added, no refresh started.
        self.assertEqual(self.host.ok("get_preview_refresh"), refresh)

    def test_inbox_trash_and_progress(self):
        self.host.ok("add_bookmark", {"url": "https://t.example/0", "title": "t", "tags": [],
                                      "collectionId": None})
        trashed = self.host.ok("get_bookmarks", {"query": {}})["items"][0]["id"]
        self.host.ok("trash_bookmark", {"id": trashed})
        self.events.drain(0.2)
        links = "".join('<DT><A HREF="https://t.example/%d">t</A>\n' % i for i in range(250))
        answer = self.run_import("<DL><p>\n" + links + "</DL>", toInbox=True)
        self.assertEqual((answer["added"], answer["in_trash"]), (249, 1))
        # The trash's own change events may still be on their way under load.
        self.assertEqual(self.events.take(4, skip=SKIP + ("bookmark-changed", "bookmarks-changed")),
                         [("import-progress", {"done": 100, "total": 250}),
                          ("import-progress", {"done": 200, "total": 250}),
                          ("import-progress", {"done": 250, "total": 250}),
                          ("library-invalidated", None)])
        self.assertEqual(self.sql("SELECT count(*) FROM bookmarks WHERE source = 'import' AND "
                                  "triaged_at IS NULL"), [(249,)])
        self.assertEqual(self.sql("SELECT deleted_at IS NOT NULL FROM bookmarks WHERE id = ?",
                                  (trashed,)), [(1,)])
        self.assertEqual(self.run_import("<p>no links</p>"),
                         dict(REPORT, added=0, not_web=0, invalid=0, repeated=0, skipped=[],
                              collections=[], tags=0))
        self.assertEqual(self.events.take(1, skip=SKIP), [("library-invalidated", None)])

    def test_browser_exports_picked_and_imported_twice(self):
        files = sorted(glob.glob(os.path.join(FIXTURES, "*.htm")))
        self.assertEqual(len(files), 24)
        for path in files:
            with self.subTest(os.path.basename(path)):
                self.host.queue_dialogs({"path": path})
                picked = self.host.ok("pick_import_file")
                self.assertEqual(picked["outcome"], "picked")
                text = self.host.ok("read_picked_import", {"cap": 268435456})["text"]
                first = self.run_import(text)
                second = self.run_import(text)
                self.assertEqual(second["added"], 0)
                self.assertEqual(second["existing"] + second["in_trash"],
                                 first["added"] + first["existing"] + first["in_trash"])
                self.assertEqual(second["collections"], [])
                self.assertEqual(second["tags"], 0)
                for key in ("not_web", "invalid", "repeated", "skipped"):
                    self.assertEqual(second[key], first[key], key)
        self.events.drain(0.5)
        self.assertGreater(self.sql("SELECT count(*) FROM bookmarks")[0][0], 100)

    def test_hostile_files(self):
        dump = self.library_dump()
        started = time.monotonic()
        deep = "<dl>" * DEPTH + "</dl>" * DEPTH
        self.assertEqual(self.run_import(deep),
                         dict(REPORT, added=0, not_web=0, invalid=0, repeated=0, skipped=[],
                              collections=[], tags=0))
        self.assertLess(time.monotonic() - started, 60)
        self.events.drain(0.2)
        self.assertEqual(self.library_dump(), dump)

        # Names made longer where there are too few of them for the attribute to pass 1 MiB.
        tags = ",".join("t%d" % i for i in range(TAGS))
        if len(tags) <= 1 << 20:
            width = -(-(1 << 20) // TAGS)
            tags = ",".join(("t%d" % i).ljust(width, "x") for i in range(TAGS))
        self.assertGreater(len(tags), 1 << 20)
        answer = self.run_import('<DT><A HREF="https://tags.example/" ADD_DATE="99999999999999999999" '
                                 'TAGS="%s">many</A>' % tags)
        self.assertEqual((answer["added"], answer["tags"]), (1, TAGS))
        self.assertEqual(self.sql("SELECT count(*) FROM bookmark_tags"), [(TAGS,)])
        created, updated = self.sql("SELECT created_at, updated_at FROM bookmarks WHERE url = "
                                    "'https://tags.example/'")[0]
        self.assertEqual(created, updated)
        self.assertTrue(self.host.alive())
        self.assertEqual(self.host.ok("get_library_status")["state"], "ready")


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    if "--long" in sys.argv:
        sys.argv.remove("--long")
        DEPTH, TAGS = 1000000, 150000
    unittest.main()
