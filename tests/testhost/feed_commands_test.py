#!/usr/bin/env python3
"""The feed commands end to end through noraltac-testhost: following, renaming, moving and
unfollowing feeds, listing, reading, marking and saving posts (to each place, from the
trash, and undone through the journal), emptying the cache, and the OPML export (its save
dialog answered from the host's dialog queue) and import. Posts are put into feeds.db with
Python's sqlite3, as a refresh would have stored them. The host runs in a network namespace
of the test's own with only loopback, so the refreshes that following a feed starts fail at
once and reach nothing.

    feed_commands_test.py /path/to/noraltac-testhost
"""

import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import NO_ROWS, Host, check_body, error, invalid_args  # noqa: E402

HOST_PROGRAM = None
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")
NOT_MOVED = error("invalid_request", "This feed has not moved")


def wait_for_cache(folder, timeout=30.0):
    path = os.path.join(folder, "feeds.db")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            try:
                with sqlite3.connect(path) as c:
                    if c.execute("PRAGMA user_version").fetchone()[0] == 5:
                        return path
            except sqlite3.DatabaseError:
                pass
        time.sleep(0.05)
    raise AssertionError("no feed cache")


class FeedHostCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(HOST_PROGRAM)
        cls.host.wait_ready()
        cls.cache_path = wait_for_cache(cls.host.folder)
        cls.events = cls.host.events()

    @classmethod
    def tearDownClass(cls):
        cls.events.close()
        cls.host.close()

    def setUp(self):
        self.events.drain(0.05)

    def ok(self, command, args=None):
        return self.host.ok(command, args)

    def fails(self, command, args, payload):
        status, answer = self.host.call(command, args)
        check_body(command, status, answer)
        self.assertEqual((status, answer), (400, payload), command)

    def cache(self, sql, *params):
        with sqlite3.connect(self.cache_path, timeout=10) as c:
            rows = c.execute(sql, params).fetchall()
        return rows

    def library(self, sql, *params):
        with sqlite3.connect(self.host.library, timeout=10) as c:
            return c.execute(sql, params).fetchall()

    def post(self, feed_uid, key, url, title="", excerpt="", fetched_at="2026-12-01T10:00:00.000Z",
             published_at=None, content=None, thumbnail=None):
        with sqlite3.connect(self.cache_path, timeout=10) as c:
            cur = c.execute(
                "INSERT INTO feed_items (feed_uid, key, url, title, excerpt, content_html, "
                "thumbnail_url, published_at, fetched_at) VALUES (?,?,?,?,?,?,?,?,?)",
                (feed_uid, key, url, title, excerpt, content, thumbnail, published_at, fetched_at))
            return cur.lastrowid

    def feeds_changed(self):
        """The payload of the next feeds-changed event, events before it passed over."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for name, payload in self.events.take(1, wait=deadline - time.monotonic()):
                if name == "feeds-changed":
                    return payload["feeds"]
        raise AssertionError("no feeds-changed")

    def settle(self):
        """Waits for the end of the background refresh a command started: its last
        feeds-refresh, then its feeds-changed."""
        ended = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for name, payload in self.events.take(1, wait=deadline - time.monotonic()):
                if name == "feeds-refresh" and not payload["running"]:
                    ended = True
                elif name == "feeds-changed" and ended:
                    return
        raise AssertionError("the refresh did not end")

    def subscribe(self, url, title=None, destination="feeds"):
        row = self.ok("subscribe_feed", {"url": url, "title": title, "destination": destination})
        self.feeds_changed()
        self.settle()
        return row

    def set_state(self, uid, **columns):
        names = list(columns)
        self.cache("INSERT INTO feed_state (feed_uid, %s) VALUES (?, %s) ON CONFLICT (feed_uid) DO UPDATE SET %s"
                   % (", ".join(names), ", ".join("?" * len(names)),
                      ", ".join("%s = excluded.%s" % (n, n) for n in names)),
                   uid, *columns.values())


class SubscriptionCommands(FeedHostCase):
    def test_subscribe_update_unsubscribe(self):
        self.assertEqual(self.ok("list_feeds"), [])
        row = self.ok("subscribe_feed", {"url": "  https://Sub.Example.com/feed  ", "title": "   ",
                                         "destination": "inbox"})
        self.assertEqual(list(row), ["uid", "url", "title", "feed_title", "site_url", "icon_url",
                                     "destination", "unread", "total", "fetched_at", "newest_at",
                                     "health"])
        self.assertEqual((row["url"], row["title"], row["destination"], row["unread"], row["total"],
                          row["health"]), ("https://sub.example.com/feed", None, "inbox", 0, 0,
                                           {"state": "ok"}))
        listed = self.feeds_changed()
        self.assertEqual([f["uid"] for f in listed], [row["uid"]])
        self.settle()
        # Following it again answers the stored row; title and destination are ignored.
        again = self.ok("subscribe_feed", {"url": "https://sub.example.com/feed", "title": "Other",
                                           "destination": "notify"})
        self.assertEqual((again["uid"], again["title"], again["destination"]),
                         (row["uid"], None, "inbox"))
        self.feeds_changed()
        self.settle()
        for url, payload in [
            ("ftp://sub.example.com/feed",
             error("invalid_request", "Only HTTP and HTTPS feeds are followed", "unsupported_url")),
            ("http://127.0.0.1/feed", error("invalid_request",
                                            "Feeds on this computer or the local network are not followed",
                                            "unsupported_url")),
            ("not a link", error("invalid_request", "Not a valid link", "invalid_url")),
        ]:
            with self.subTest(url=url):
                self.fails("subscribe_feed", {"url": url, "title": None, "destination": "feeds"}, payload)
        status, answer = self.host.call("subscribe_feed", {"url": "https://x.example/", "title": None,
                                                           "destination": "elsewhere"})
        self.assertEqual(status, 400)
        self.assertIsInstance(answer, str)
        self.assertIn("destination", answer)

        # update_feed: nothing to change still answers and announces.
        same = self.ok("update_feed", {"uid": row["uid"], "title": None, "destination": None})
        self.assertEqual((same["title"], same["destination"]), (None, "inbox"))
        self.feeds_changed()
        named = self.ok("update_feed", {"uid": row["uid"], "title": "  Mine ", "destination": "notify"})
        self.assertEqual((named["title"], named["destination"]), ("Mine", "notify"))
        self.assertEqual(self.feeds_changed()[0]["title"], "Mine")
        cleared = self.ok("update_feed", {"uid": row["uid"], "title": "", "destination": None})
        self.assertEqual((cleared["title"], cleared["destination"]), (None, "notify"))
        self.feeds_changed()
        self.fails("update_feed", {"uid": "nope", "title": "x", "destination": None}, NO_ROWS)

        # Unfollowing forgets the posts; a second time there is nothing to unfollow.
        self.post(row["uid"], "k1", "https://sub.example.com/1", "One")
        self.set_state(row["uid"], title="Cached")
        self.assertIsNone(self.ok("unsubscribe_feed", {"uid": row["uid"]}))
        self.assertEqual(self.feeds_changed(), [])
        self.assertEqual(self.cache("SELECT count(*) FROM feed_items WHERE feed_uid = ?", row["uid"]), [(0,)])
        self.assertEqual(self.cache("SELECT count(*) FROM feed_state WHERE feed_uid = ?", row["uid"]), [(0,)])
        self.fails("unsubscribe_feed", {"uid": row["uid"]}, NO_ROWS)
        self.assertEqual(self.events.drain(0.2), [])

    def test_accept_feed_move(self):
        a = self.subscribe("https://move.example/a.xml")
        b = self.subscribe("https://move.example/b.xml")
        self.fails("accept_feed_move", {"uid": a["uid"]}, NOT_MOVED)
        self.fails("accept_feed_move", {"uid": "no-such-feed"}, NOT_MOVED)
        self.set_state(a["uid"], moved_to=None)
        self.fails("accept_feed_move", {"uid": a["uid"]}, NOT_MOVED)
        # Announced to an address another feed follows: refused, the announcement stays.
        self.cache("UPDATE feed_state SET moved_to = ? WHERE feed_uid = ?", b["url"], a["uid"])
        self.fails("accept_feed_move", {"uid": a["uid"]},
                   error("invalid_request", "The new address is already followed"))
        self.assertEqual(self.cache("SELECT moved_to FROM feed_state WHERE feed_uid = ?", a["uid"]),
                         [(b["url"],)])
        self.assertEqual(self.events.drain(0.2), [])
        self.cache("UPDATE feed_state SET moved_to = 'https://moved.example/new.xml' WHERE feed_uid = ?",
                   a["uid"])
        moved = self.ok("accept_feed_move", {"uid": a["uid"]})
        self.assertEqual((moved["uid"], moved["url"]), (a["uid"], "https://moved.example/new.xml"))
        self.feeds_changed()
        self.assertEqual(self.cache("SELECT moved_to FROM feed_state WHERE feed_uid = ?", a["uid"]), [(None,)])
        self.assertEqual(self.library("SELECT url FROM feeds WHERE uid = ?", a["uid"]),
                         [("https://moved.example/new.xml",)])
        self.settle()
        self.fails("accept_feed_move", {"uid": a["uid"]}, NOT_MOVED)
        for uid in (a["uid"], b["uid"]):
            self.ok("unsubscribe_feed", {"uid": uid})
            self.feeds_changed()


class RefreshSettings(FeedHostCase):
    def test_refresh_minutes(self):
        message = error("invalid_request", "Check feeds every 5 minutes to once a day, or only on refresh")
        for minutes in (0, 5, 1440, 60):
            with self.subTest(minutes=minutes):
                self.assertIsNone(self.ok("set_feeds_refresh_minutes", {"minutes": minutes}))
                self.assertEqual(self.library("SELECT value FROM app_settings WHERE key = 'feeds_refresh_minutes'"),
                                 [(str(minutes),)])
        for minutes in (1, 4, 1441):
            with self.subTest(minutes=minutes):
                self.fails("set_feeds_refresh_minutes", {"minutes": minutes}, message)
        for value in (2.5, -1, "60"):
            with self.subTest(value=value):
                status, answer = self.host.call("set_feeds_refresh_minutes", {"minutes": value})
                self.assertEqual(status, 400)
                self.assertIsInstance(answer, str)
                self.assertIn("minutes", answer)
        self.assertEqual(self.library("SELECT value FROM app_settings WHERE key = 'feeds_refresh_minutes'"),
                         [("60",)])
        self.assertEqual(self.events.drain(0.2), [])

    def test_refresh_of_no_followed_feed(self):
        self.assertIsNone(self.ok("refresh_feeds", {"feedUid": "nobody"}))
        self.assertEqual(self.events.take(3), [
            ("feeds-refresh", {"running": True, "done": 0, "total": 0}),
            ("feeds-refresh", {"running": False, "done": 0, "total": 0}),
            ("feeds-changed", {"feeds": []}),
        ])


class ReadingCommands(FeedHostCase):
    def test_list_page_read_and_article(self):
        feed = self.subscribe("https://read.example/feed")
        other = self.subscribe("https://read2.example/feed")
        ids = [self.post(feed["uid"], "k%d" % i, "https://read.example/%d" % i, "Post %d" % i,
                         fetched_at="2026-12-01T10:00:%02d.000Z" % i) for i in range(60)]
        self.post(other["uid"], "o", "https://read2.example/o", "Other")
        page = self.ok("list_feed_items", {"query": {"limit": 0, "feed_uid": feed["uid"]}})
        self.assertEqual(len(page["items"]), 50)
        self.assertIsNotNone(page["next"])
        first = page["items"][0]
        self.assertEqual(list(first), ["id", "feed_uid", "url", "title", "author", "excerpt",
                                       "thumbnail_url", "published_at", "fetched_at", "read",
                                       "bookmark_id", "full"])
        rest = self.ok("list_feed_items", {"query": {"limit": 0, "feed_uid": feed["uid"],
                                                     "after": page["next"]}})
        self.assertIsNone(rest["next"])
        self.assertEqual(sorted(i["id"] for i in page["items"] + rest["items"]), sorted(ids))
        self.assertEqual(len(self.ok("list_feed_items", {"query": {"limit": 1000}})["items"]), 61)
        self.fails("list_feed_items", {"query": {"limit": 5, "after": "garbage"}},
                   self.host.call("list_feed_items", {"query": {"limit": 5, "after": "garbage"}})[1])
        status, answer = self.host.call("list_feed_items", {"query": {}})
        self.assertEqual(status, 400)
        self.assertIsInstance(answer, str)

        # Read marks: nothing changed, nothing announced.
        self.assertIsNone(self.ok("set_feed_items_read", {"ids": [], "read": True}))
        self.assertEqual(self.events.drain(0.2), [])
        self.assertIsNone(self.ok("set_feed_items_read", {"ids": ids[:3], "read": True}))
        self.assertEqual(self.feeds_changed()[0]["unread"] + 3, 60)
        before = self.cache("SELECT read_at FROM feed_items WHERE id = ?", ids[0])
        self.assertIsNone(self.ok("set_feed_items_read", {"ids": ids[:1], "read": True}))
        self.assertEqual(self.events.drain(0.2), [])
        self.assertEqual(self.cache("SELECT read_at FROM feed_items WHERE id = ?", ids[0]), before)
        self.assertIsNone(self.ok("set_feed_items_read", {"ids": ids[:1], "read": False}))
        self.feeds_changed()
        self.assertEqual(self.ok("mark_feed_read", {"feedUid": feed["uid"],
                                                    "upTo": "2026-12-01T10:00:09.000Z"}), 8)
        self.feeds_changed()
        self.assertEqual(self.ok("mark_feed_read", {"feedUid": "nobody", "upTo": None}), 0)
        self.assertEqual(self.ok("mark_feed_read", {"feedUid": None, "upTo": None}), 51)
        self.feeds_changed()
        self.assertEqual(self.ok("mark_feed_read", {"feedUid": None, "upTo": None}), 0)
        self.assertEqual(self.events.drain(0.2), [])

        # Articles: stored HTML as it is, else the excerpt escaped in one paragraph.
        cases = [
            (" \n\t ", "a & b <i>", "<p>a &amp; b &lt;i&gt;</p>"),
            (None, None, "<p></p>"),
            ("<b>x</b> ", "ignored", "<b>x</b> "),
        ]
        for content, excerpt, html in cases:
            with self.subTest(content=content):
                pid = self.post(feed["uid"], "art%r" % content, None, None, excerpt, content=content)
                article = self.ok("get_feed_article", {"id": pid})
                self.assertEqual(list(article), ["id", "url", "title", "author", "published_at",
                                                 "html", "full", "language"])
                self.assertEqual((article["html"], article["title"], article["language"]), (html, "", None))
        self.fails("get_feed_article", {"id": 987654321}, NO_ROWS)

        # Emptying the cache leaves every feed without posts.
        self.assertIsNone(self.ok("clear_feed_cache"))
        listed = self.feeds_changed()
        self.assertEqual([(f["total"], f["unread"]) for f in listed], [(0, 0), (0, 0)])
        self.assertEqual(self.ok("list_feed_items", {"query": {"limit": 10}}), {"items": [], "next": None})
        self.assertEqual(self.ok("mark_feed_read", {"feedUid": None, "upTo": None}), 0)
        for f in (feed, other):
            self.ok("unsubscribe_feed", {"uid": f["uid"]})
            self.feeds_changed()


class SavingPosts(FeedHostCase):
    def bookmark_events(self):
        return [e for e in self.events.drain(0.3) if e[0] == "bookmark-changed"]

    def test_save_to_each_place_trash_and_undo(self):
        feed = self.subscribe("https://save.example/feed.xml", "Save Feed")
        places = [
            ("library", False, lambda b: b["triaged_at"] is not None and b["reading_at"] is None),
            ("reading", False, lambda b: b["triaged_at"] is None and b["reading_at"] is not None),
            ("inbox", True, lambda b: b["triaged_at"] is None and b["reading_at"] is None),
        ]
        for place, favorite, placed in places:
            with self.subTest(place=place):
                pid = self.post(feed["uid"], place, "https://save.example/%s" % place, "  %s title " % place,
                                "  an excerpt ", thumbnail="https://save.example/pic.png")
                saved = self.ok("save_feed_item", {"id": pid, "place": place, "favorite": favorite})
                self.assertEqual(list(saved), ["bookmark", "created", "command"])
                b = saved["bookmark"]
                self.assertTrue(saved["created"])
                self.assertIsInstance(saved["command"], int)
                self.assertTrue(placed(b), b)
                self.assertEqual((b["title"], b["description"], b["image_url"], b["source"],
                                  b["source_name"], b["is_favorite"], b["deleted_at"], b["domain"]),
                                 ("%s title" % place, "an excerpt", "https://save.example/pic.png", "feed",
                                  "Save Feed", favorite, None, "save.example"))
                events = self.events.take(2)
                self.assertEqual([e[0] for e in events], ["bookmark-changed", "feeds-changed"])
                self.assertEqual(events[0][1], {"kind": "created", "id": b["id"], "revision": b["revision"],
                                                "bookmark": b})
                link = self.cache("SELECT bookmark_uid IS NOT NULL, read_at IS NOT NULL FROM feed_items "
                                  "WHERE id = ?", pid)
                self.assertEqual(link, [(1, 1)])
                listed = self.ok("list_feed_items", {"query": {"limit": 500, "feed_uid": feed["uid"]}})
                item = next(i for i in listed["items"] if i["id"] == pid)
                self.assertEqual(item["bookmark_id"], b["id"])

        # The post of a link already kept: that bookmark, unchanged, no journal entry.
        pid = self.post(feed["uid"], "again", "https://save.example/library", "Again")
        before = self.library("SELECT revision, is_favorite FROM bookmarks WHERE url = ?",
                              "https://save.example/library")
        again = self.ok("save_feed_item", {"id": pid, "place": "reading", "favorite": True})
        self.assertEqual((again["created"], again["command"]), (False, None))
        self.assertEqual(self.library("SELECT revision, is_favorite FROM bookmarks WHERE url = ?",
                                      "https://save.example/library"), before)
        self.assertEqual([e[0] for e in self.events.take(1)], ["feeds-changed"])
        self.assertEqual(self.bookmark_events(), [])
        self.assertEqual(self.cache("SELECT read_at IS NOT NULL FROM feed_items WHERE id = ?", pid), [(1,)])

        # Undoing the save of a new post puts the bookmark into the trash; the post then
        # lists no bookmark. Saving it again takes the bookmark back from the trash.
        pid = self.post(feed["uid"], "undo", "https://save.example/undo", "Undo me")
        saved = self.ok("save_feed_item", {"id": pid, "place": "library", "favorite": False})
        self.events.drain(0.2)
        undone = self.ok("undo", {"command": saved["command"]})
        self.assertEqual(undone["outcome"], "undone")
        self.assertEqual(undone["action"], "keep")
        self.events.drain(0.2)
        self.assertEqual(len(self.library("SELECT 1 FROM bookmarks WHERE url = ? AND deleted_at IS NOT NULL",
                                          "https://save.example/undo")), 1)
        listed = self.ok("list_feed_items", {"query": {"limit": 500, "feed_uid": feed["uid"]}})
        self.assertIsNone(next(i for i in listed["items"] if i["id"] == pid)["bookmark_id"])
        self.cache("UPDATE feed_items SET title = 'Another title' WHERE id = ?", pid)
        back = self.ok("save_feed_item", {"id": pid, "place": "reading", "favorite": False})
        self.assertFalse(back["created"])
        self.assertIsInstance(back["command"], int)
        self.assertEqual((back["bookmark"]["id"], back["bookmark"]["deleted_at"], back["bookmark"]["title"]),
                         (saved["bookmark"]["id"], None, "Undo me"))
        self.assertIsNotNone(back["bookmark"]["reading_at"])
        events = self.events.take(2)
        self.assertEqual([e[0] for e in events], ["bookmark-changed", "feeds-changed"])
        self.assertEqual(events[0][1]["kind"], "created")
        listed = self.ok("list_feed_items", {"query": {"limit": 500, "feed_uid": feed["uid"]}})
        self.assertEqual(next(i for i in listed["items"] if i["id"] == pid)["bookmark_id"], back["bookmark"]["id"])
        undone = self.ok("undo", {"command": back["command"]})
        self.assertEqual((undone["outcome"], undone["action"]), ("undone", "to_reading"))
        self.events.drain(0.2)

        # A saved post lists its bookmark only while the bookmark is out of the trash.
        kept = self.library("SELECT id FROM bookmarks WHERE url = ?", "https://save.example/library")[0][0]
        kept_post = self.cache("SELECT id FROM feed_items WHERE key = 'library'")[0][0]

        def listed_id():
            items = self.ok("list_feed_items", {"query": {"limit": 500, "feed_uid": feed["uid"]}})["items"]
            return next(i for i in items if i["id"] == kept_post)["bookmark_id"]
        self.ok("trash_bookmark", {"id": kept})
        self.assertIsNone(listed_id())
        self.ok("restore_bookmark", {"id": kept})
        self.assertEqual(listed_id(), kept)

    def test_refusals_and_unfollowed_feed(self):
        feed = self.subscribe("https://gone.example/feed.xml")
        no_link = self.post(feed["uid"], "nolink", None, "No link")
        self.fails("save_feed_item", {"id": no_link, "place": "library", "favorite": False},
                   error("invalid_request", "This post has no link to save", "invalid_url"))
        self.fails("save_feed_item", {"id": 55555555, "place": "library", "favorite": False}, NO_ROWS)
        status, answer = self.host.call("save_feed_item", {"id": no_link, "place": "shelf", "favorite": False})
        self.assertEqual(status, 400)
        self.assertIsInstance(answer, str)
        self.assertEqual(self.events.drain(0.2), [])
        # A post of a feed no longer followed: the cached title names the source, else the
        # host of the cached site address. Blank titles fall back to the link.
        titled = self.post(feed["uid"], "t", "https://gone.example/t", "   ")
        plain = self.post("never-followed", "p", "https://gone.example/p", "P")
        self.ok("unsubscribe_feed", {"uid": feed["uid"]})
        self.feeds_changed()
        self.post(feed["uid"], "t2", "https://gone.example/t2", "T2")
        titled = self.cache("SELECT id FROM feed_items WHERE key = 't2'")[0][0]
        self.set_state(feed["uid"], title="Cached name", site_url="https://site.example/")
        self.cache("INSERT INTO feed_state (feed_uid, site_url) VALUES ('never-followed', "
                   "'https://www.site2.example/home')")
        a = self.ok("save_feed_item", {"id": titled, "place": "inbox", "favorite": False})["bookmark"]
        b = self.ok("save_feed_item", {"id": plain, "place": "inbox", "favorite": False})["bookmark"]
        self.assertEqual((a["source_name"], b["source_name"]), ("Cached name", "www.site2.example"))
        blank = self.post("never-followed", "blank", "https://gone.example/blank", " \n ")
        c = self.ok("save_feed_item", {"id": blank, "place": "inbox", "favorite": False})["bookmark"]
        self.assertEqual((c["title"], c["description"]), ("https://gone.example/blank", None))


class OpmlCommands(FeedHostCase):
    def test_export_cancel_and_import_round_trip(self):
        with tempfile.TemporaryDirectory() as folder:
            # Nothing followed: an empty body still saves.
            empty = os.path.join(folder, "empty.opml")
            self.host.queue_dialogs({"path": empty})
            answer = self.ok("export_opml")
            self.assertEqual(answer, {"outcome": "saved", "file_name": "empty.opml", "count": 0})
            self.assertEqual(list(ET.parse(empty).getroot().find("body")), [])
            asked = self.host.dialogs()["asked"][-1]
            self.assertEqual((asked["kind"], asked["folder"]), ("save", None))
            self.assertEqual(asked["filters"], [{"name": "OPML", "extensions": ["opml", "xml"]}])
            self.assertRegex(asked["name"], r"\Anoral-tac-feeds-\d{4}-\d\d-\d\d\.opml\Z")
            self.assertEqual(asked["name"], "noral-tac-feeds-%s.opml" % time.strftime("%Y-%m-%d"))
            self.host.queue_dialogs({"cancel": True})
            self.assertEqual(self.ok("export_opml"), {"outcome": "cancelled"})
            self.host.queue_dialogs({"uri": "https://example.com/x.opml"})
            status, answer = self.host.call("export_opml")
            self.assertEqual((status, answer["code"]), (400, "internal"))

            a = self.subscribe("https://opml-a.example/feed", "Own A")
            b = self.subscribe("https://opml-b.example/rss")
            self.set_state(b["uid"], title="B from cache")
            path = os.path.join(folder, "feeds.opml")
            self.host.queue_dialogs({"path": path})
            answer = self.ok("export_opml")
            self.assertEqual(answer, {"outcome": "saved", "file_name": "feeds.opml", "count": 2})
            outlines = ET.parse(path).getroot().find("body").findall("outline")
            self.assertEqual(sorted(o.get("xmlUrl") for o in outlines), [a["url"], b["url"]])
            self.assertEqual(self.events.drain(0.2), [])
            for uid in (a["uid"], b["uid"]):
                self.ok("unsubscribe_feed", {"uid": uid})
                self.feeds_changed()

            # Import back: every entry reports progress before the answer.
            with open(path, encoding="utf-8") as f:
                content = f.read()
            content = content.replace("</body>", '<outline type="rss" text="Bad" xmlUrl="ftp://x.example/f"/>'
                                      '<outline type="rss" text="Local" xmlUrl="http://10.0.0.1/f"/></body>')
            result = self.ok("import_opml", {"content": content})
            self.assertEqual((result["added"], result["existing"]), (2, 0))
            self.assertEqual([s["reason"] for s in result["skipped"]], ["invalid_url", "refused"])
            events = self.events.take(5)
            self.assertEqual([e for e in events[:4]],
                             [("import-progress", {"done": i, "total": 4}) for i in (1, 2, 3, 4)])
            self.assertEqual(events[4][0], "feeds-changed")
            self.settle()
            listed = self.ok("list_feeds")
            self.assertEqual(sorted((f["url"], f["title"]) for f in listed),
                             [(a["url"], "Own A"), (b["url"], None)])
            # A second import finds them all followed.
            again = self.ok("import_opml", {"content": content})
            self.assertEqual((again["added"], again["existing"]), (0, 2))
            self.events.drain(0.3)
            empty_doc = '<?xml version="1.0"?><opml version="2.0"><head/><body/></opml>'
            self.assertEqual(self.ok("import_opml", {"content": empty_doc}),
                             {"added": 0, "existing": 0, "skipped": []})
            self.assertEqual([e[0] for e in self.events.take(1)], ["feeds-changed"])
            self.events.drain(0.3)

    def test_import_limits(self):
        self.fails("import_opml", {"content": "hello"}, error("invalid_request", "Not an OPML file"))
        doc = '<?xml version="1.0"?><opml version="2.0"><head/><body></body></opml>'
        exact = doc + " " * (5242880 - len(doc))
        self.assertEqual(self.ok("import_opml", {"content": exact}), {"added": 0, "existing": 0, "skipped": []})
        self.events.drain(0.3)
        self.fails("import_opml", {"content": exact + " "},
                   error("invalid_request", "An OPML file is at most 5 MB"))
        self.assertEqual(self.events.drain(0.2), [])
        status, answer = self.host.call("import_opml", {"content": 5})
        self.assertEqual(status, 400)
        self.assertIsInstance(answer, str)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] != "--inside":
        args = ["unshare", "-n"] if os.getuid() == 0 else ["unshare", "-rn"]
        sys.exit(subprocess.call(args + [sys.executable, __file__, "--inside"] + sys.argv[1:]))
    sys.argv.pop(1)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
