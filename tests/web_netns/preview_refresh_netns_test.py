#!/usr/bin/env python3
"""Preview refreshes through the test host against a real peer inside a network namespace.

    preview_refresh_netns_test.py /path/to/noraltac-testhost

The peer is a python web server on the public address 203.0.113.10 that answers pages with
a picture and a site name after a pause and counts the requests open at once, in all and
per site (the Host header without "www."); "/missing" answers 404. The host names of the
bind-mounted /etc/hosts all lead to that address.
"""

import collections
import http.server
import os
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testhost"))
import hostlib  # noqa: E402
import netns  # noqa: E402
from netns import run  # noqa: E402

HOST_PROGRAM = None
PUBLIC = netns.PUBLIC
NAMES = 40

PAGE = """<!doctype html><html><head><title>Page %(path)s</title>
<meta property="og:image" content="/picture%(path)s.png">
<meta property="og:site_name" content="Site %(site)s">
</head><body>text</body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    open_now = 0
    open_most = 0
    per_site = collections.Counter()
    per_site_most = collections.Counter()
    seen = []
    pause = 0.2

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass

    @classmethod
    def clear(cls):
        with cls.lock:
            cls.open_most = 0
            cls.per_site_most.clear()
            cls.seen.clear()

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        site = host
        while site.startswith("www."):
            site = site[4:]
        cls = Handler
        with cls.lock:
            cls.open_now += 1
            cls.open_most = max(cls.open_most, cls.open_now)
            cls.per_site[site] += 1
            cls.per_site_most[site] = max(cls.per_site_most[site], cls.per_site[site])
            cls.seen.append((host, self.path, time.time()))
        # A request counts as open until its answer starts: once the answer is on its way
        # the client may send its next request before this thread gets to run again.
        open_ = [True]

        def close():
            if open_[0]:
                open_[0] = False
                with cls.lock:
                    cls.open_now -= 1
                    cls.per_site[site] -= 1

        try:
            time.sleep(cls.pause)
            close()
            if self.path == "/missing":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = (PAGE % {"path": self.path, "site": site}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        finally:
            close()


def set_up_namespace(folder):
    # The favicon service's host too, so that no lookup leaves the namespace.
    names = [(PUBLIC, "www.google.com")] + [(PUBLIC, "h%d.test www.h%d.test" % (i, i)) for i in range(NAMES)]
    netns.set_up_namespace(folder, names, resolver_options="timeout:1 attempts:1")


class PreviewRefreshInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        set_up_namespace(cls.tmp.name)
        cls.server = netns.start_server(Handler)
        cls.data = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.tmp.cleanup()
        cls.data.cleanup()

    def setUp(self):
        Handler.clear()
        Handler.pause = 0.2
        self.folder = tempfile.mkdtemp(dir=self.data.name)
        self.host = hostlib.Host(HOST_PROGRAM, data_dir=self.folder)
        self.host.wait_ready()

    def tearDown(self):
        self.host.close()

    def add(self, url):
        return self.host.ok("add_bookmark", {"url": url, "title": None, "collectionId": None,
                                             "tags": []})["bookmark"]["id"]

    def wait_final(self, events, name="preview-refresh", idle_is_final=False, wait=60):
        deadline = time.monotonic() + wait
        seen = []
        while time.monotonic() < deadline:
            for event, payload in events.drain(0.2):
                if event == name:
                    seen.append(payload)
                    if payload["state"] != "running" and (idle_is_final or payload["state"] != "idle"):
                        return seen
        raise AssertionError("no final %s event: %r" % (name, seen[-3:]))

    def rows(self, sql):
        with sqlite3.connect(os.path.join(self.folder, "noraltac.db")) as db:
            return db.execute(sql).fetchall()

    def test_sites_in_turn_three_at_once_and_failed_pages_checked_after(self):
        many = [self.add("http://%sh0.test/p%d" % ("www." if i % 2 else "", i)) for i in range(8)]
        others = [self.add("http://h%d.test/q" % i) for i in range(1, 7)]
        missing = self.add("http://h7.test/missing")
        self.assertEqual(self.host.ok("get_preview_counts"), {"missing": 15, "all": 15})
        with self.host.events() as events:
            first = self.host.ok("start_preview_refresh", {"scope": "missing", "ids": None})
            self.assertEqual((first["state"], first["total"], first["done"]), ("running", 15, 0))
            again = self.host.ok("start_preview_refresh", {"scope": "all", "ids": None})
            self.assertEqual((again["started_at"], again["total"]), (first["started_at"], 15))
            seen = self.wait_final(events)
            checks = self.wait_final(events, name="link-check", idle_is_final=True)
        last = seen[-1]
        self.assertEqual(last, {"started_at": first["started_at"], "state": "done", "done": 15,
                                "total": 15, "updated": 14, "unchanged": 0, "failed": 1,
                                "check_ids": [missing]})
        self.assertEqual(self.host.ok("get_preview_refresh"), last)
        # The start's status, one after every page, and the final one.
        self.assertEqual([p["done"] for p in seen], list(range(0, 16)) + [15])
        self.assertEqual(Handler.open_most, 3)
        self.assertEqual(max(Handler.per_site_most.values()), 1)
        # The single pages of the other sites did not wait for the eight of the first.
        starts = {path: at for host, path, at in Handler.seen}
        self.assertLess(starts["/q"], max(starts["/p%d" % i] for i in range(8)))
        rows = dict(self.rows("SELECT id, site_name FROM bookmarks"))
        self.assertEqual(rows[many[1]], "Site h0.test")
        self.assertEqual(rows[others[0]], "Site h1.test")
        self.assertIsNone(rows[missing])
        self.assertEqual(self.host.ok("get_preview_counts"), {"missing": 1, "all": 15})
        # The page that failed was handed to a link check, which found it gone.
        self.assertEqual(checks[-1]["state"], "idle")
        self.assertEqual(self.rows("SELECT bookmark_id, outcome, status FROM link_checks"),
                         [(missing, "gone", 404)])

    def test_chosen_ids_and_imported_links_joining_the_run(self):
        ids = [self.add("http://h10.test/c%d" % i) for i in range(5)]
        trashed = self.add("http://h11.test/trashed")
        self.host.ok("trash_bookmark", {"id": trashed})
        html = ("<!DOCTYPE NETSCAPE-Bookmark-file-1><DL>"
                '<DT><A HREF="http://h12.test/new1">one</A>'
                '<DT><A HREF="http://h13.test/new2">two</A></DL>')
        with self.host.events() as events:
            first = self.host.ok("start_preview_refresh",
                                 {"scope": None, "ids": [ids[2], ids[0], 99999, trashed] + ids})
            self.assertEqual(first["total"], 5)
            report = self.host.ok("import_html_bookmarks", {"htmlContent": html, "toInbox": True})
            self.assertEqual(report["added"], 2)
            seen = self.wait_final(events)
        self.assertEqual(seen[-1]["total"], 7)
        self.assertEqual(seen[-1]["done"], 7)
        self.assertEqual(seen[-1]["updated"], 7, (seen[-1], Handler.seen, self.rows("SELECT id, url, site_name, image_url FROM bookmarks")))
        self.assertIn(7, [p["total"] for p in seen if p["state"] == "running"])
        paths = [path for host, path, at in Handler.seen]
        # One site: its pages in the order asked.
        self.assertEqual([p for p in paths if p.startswith("/c")], ["/c2", "/c0", "/c1", "/c3", "/c4"])
        self.assertNotIn("/trashed", paths)
        self.assertEqual(sorted(p for p in paths if p.startswith("/new")), ["/new1", "/new2"])
        # An import with no run going starts one of its own.
        with self.host.events() as events:
            self.host.ok("import_html_bookmarks", {
                "htmlContent": '<DL><DT><A HREF="http://h14.test/alone">x</A></DL>',
                "toInbox": True})
            alone = self.wait_final(events)[-1]
        self.assertEqual((alone["total"], alone["updated"]), (1, 1))

    def test_stop_lets_running_fetches_finish(self):
        for i in range(12):
            self.add("http://h%d.test/s" % (20 + i))
        Handler.pause = 0.5
        with self.host.events() as events:
            self.host.ok("start_preview_refresh", {"scope": "all", "ids": None})
            time.sleep(0.25)
            self.assertIsNone(self.host.ok("stop_preview_refresh"))
            last = self.wait_final(events)[-1]
        self.assertEqual((last["state"], last["done"], last["updated"], last["check_ids"]),
                         ("stopped", 3, 3, []))
        self.assertEqual(len(Handler.seen), 3)

    def test_refresh_of_one_bookmark_hands_its_pictures_to_the_picture_cache(self):
        typed = self.add("http://h30.test/one")
        self.host.ok("update_bookmark", {"id": typed, "patch": {"title": "Typed"}})
        with self.host.events() as events:
            bookmark = self.host.ok("refresh_preview", {"id": typed})
            changed = [p for e, p in events.drain(0.5) if e == "bookmark-changed"]
        self.assertEqual((bookmark["title"], bookmark["site_name"], bookmark["image_url"]),
                         ("Typed", "Site h30.test", "http://h30.test/picture/one.png"))
        self.assertEqual([(c["kind"], c["id"], c["bookmark"]) for c in changed],
                         [("updated", typed, bookmark)])
        # The picture is fetched ahead of its first display.
        for _ in range(100):
            with Handler.lock:
                if any(path == "/picture/one.png" for host, path, at in Handler.seen):
                    break
            time.sleep(0.05)
        else:
            self.fail("the picture was not fetched: %r" % Handler.seen)
        self.assertEqual(self.host.call("refresh_preview", {"id": 424242})[1],
                         hostlib.error("not_found", "Query returned no rows"))

    def test_offline_when_no_name_server_answers(self):
        # Names outside /etc/hosts: the namespace's name server does not answer at all.
        for i in range(9):
            self.add("http://n%d.unlisted.test/p%d" % (i % 3, i))
        with self.host.events() as events:
            self.host.ok("start_preview_refresh", {"scope": "all", "ids": None})
            last = self.wait_final(events)[-1]
        self.assertEqual((last["state"], last["failed"], last["check_ids"]), ("offline", 0, []))
        self.assertEqual(Handler.seen, [])

    def test_zz_offline_when_the_address_goes_mid_run(self):
        for i in range(30):
            self.add("http://h%d.test/o%d" % (i % 10, i))
        with self.host.events() as events:
            self.host.ok("start_preview_refresh", {"scope": "all", "ids": None})
            # The address goes once the first page is in, however long the start took.
            seen = []
            deadline = time.monotonic() + 60
            while not any(p["updated"] > 0 for p in seen) and time.monotonic() < deadline:
                seen += [p for e, p in events.drain(0.1) if e == "preview-refresh"]
            self.assertTrue(any(p["updated"] > 0 for p in seen), seen[-3:])
            run("ip", "addr", "del", PUBLIC + "/24", "dev", "lo")
            try:
                seen += self.wait_final(events)
            finally:
                run("ip", "addr", "add", PUBLIC + "/24", "dev", "lo")
            time.sleep(0.3)
            later = [e for e, p in events.drain(0.5) if e == "link-check"]
        last = seen[-1]
        self.assertEqual(last["state"], "offline")
        self.assertGreater(last["updated"], 0)
        self.assertLess(last["done"], 30)
        # The five network failures that ended the run are not the bookmarks' fault.
        self.assertEqual(last["failed"], 0)
        self.assertEqual(last["check_ids"], [])
        self.assertEqual(later, [])
        self.assertEqual(self.host.ok("get_preview_refresh"), last)
        self.assertEqual(self.rows("SELECT count(*) FROM bookmarks WHERE site_name IS NOT NULL")[0][0],
                         last["updated"])


if __name__ == "__main__":
    HOST_PROGRAM, = netns.run_inside_namespace()
    unittest.main()
