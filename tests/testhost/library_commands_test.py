#!/usr/bin/env python3
"""The library commands end to end: every call goes through noraltac-testhost over HTTP,
every event is read from its event stream, and the library file is looked at with Python's
own sqlite3 only where a command has no way to show a fact (tombstones, seeded link checks).

    library_commands_test.py /path/to/noraltac-testhost
"""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import (NO_ROWS, Host, check_body, error, invalid_args,  # noqa: E402
                     namespaces_work, run_cases)

HOST_PROGRAM = None

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\Z")
BOOKMARK_KEYS = ["id", "url", "title", "description", "image_url", "favicon_url", "site_name",
                 "domain", "notes", "is_favorite", "collection_id", "created_at", "updated_at",
                 "tags", "revision", "triaged_at", "deleted_at", "source", "source_name",
                 "title_key", "site_key", "reading_at", "reading_progress", "read_at",
                 "offline_at"]
OPTIONAL_KEYS = {"source_name", "title_key", "site_key"}
# Emoji code points only: three thumbs (4 bytes each), a joiner (3) and the copyright sign (2).
ICON_17_BYTES = "\U0001F44D" * 3 + "\u200d" + "\u00a9"
ICON_16_BYTES = "\U0001F44D" * 3 + "\u00a9\u00a9"
COLLECTION_KEYS = ["id", "name", "color", "icon", "count", "created_at", "position",
                   "parent_id"]


def start_host(*args, **kw):
    host = Host(HOST_PROGRAM, *args, **kw)
    host.wait_ready()
    return host


class HostCase(unittest.TestCase):
    """A fresh host and event stream for every test class; helpers for exact answers."""

    host_args = ()

    @classmethod
    def setUpClass(cls):
        cls.host = start_host(*cls.host_args)
        cls.events = cls.host.events()

    @classmethod
    def tearDownClass(cls):
        cls.events.close()
        cls.host.close()

    def setUp(self):
        self.events.settle()

    def ok(self, command, args=None):
        return self.host.ok(command, args)

    def fails(self, command, args, payload):
        status, answer = self.host.call(command, args)
        check_body(command, status, answer)
        self.assertEqual((status, answer), (400, payload), command)

    def add(self, url, title=None, collection=None, tags=(), triage=False):
        answer = self.ok("add_bookmark", {"url": url, "title": title,
                                          "collectionId": collection, "tags": list(tags)})
        bookmark = answer["bookmark"]
        # The change event travels apart from the answer and can come well after it on a
        # loaded machine; a test that then looks for no event must not see this one.
        if not answer.get("existing"):
            self.wait_for_change(bookmark)
        if triage:
            bookmark = self.ok("update_bookmark", {"id": bookmark["id"], "patch": {}})["bookmark"]
            self.wait_for_change(bookmark)
        return bookmark

    def wait_for_change(self, bookmark):
        def about(item):
            name, payload = item[0], item[1]
            changes = payload if isinstance(payload, list) else [payload]
            return name == "bookmark-changed" and any(
                isinstance(c, dict) and c.get("id") == bookmark["id"]
                and c.get("revision") == bookmark["revision"] for c in changes)
        self.events.until(about, "the change of bookmark %d" % bookmark["id"])

    def check_bookmark(self, record, **want):
        keys = [k for k in BOOKMARK_KEYS if k in record]
        self.assertEqual(list(record), keys, "field order")
        for k in BOOKMARK_KEYS:
            if k not in OPTIONAL_KEYS:
                self.assertIn(k, record)
        for k in ("created_at", "updated_at"):
            self.assertRegex(record[k], TIME)
        for k in ("triaged_at", "deleted_at", "reading_at", "read_at", "offline_at"):
            if record[k] is not None:
                self.assertRegex(record[k], TIME)
        for k, v in want.items():
            self.assertEqual(record[k], v, k)

    def check_collection(self, record, **want):
        keys = [k for k in COLLECTION_KEYS if k in record]
        self.assertEqual(list(record), keys, "field order")
        self.assertRegex(record["created_at"], TIME)
        for k, v in want.items():
            self.assertEqual(record.get(k, "absent"), v, k)

    def changed(self, kind, record):
        return ("bookmark-changed", {"kind": kind, "id": record["id"],
                                     "revision": record["revision"], "bookmark": record})

    def sql(self, statement, params=()):
        """A statement on the library file from outside the host (facts no command shows)."""
        with sqlite3.connect(self.host.library, timeout=30) as db:
            rows = db.execute(statement, params).fetchall()
        db.close()
        return rows

    def page(self, **query):
        return self.ok("get_bookmarks", {"query": query})

    def ids(self, **query):
        return [b["id"] for b in self.page(**query)["items"]]


class ArgumentsTest(HostCase):
    """Arguments that do not read are refused by the dispatcher before any body runs."""

    def test_record_and_choice_arguments_are_read_before_the_body(self):
        q = lambda reason: invalid_args("query", "get_bookmarks", reason)  # noqa: E731
        cases = [
            ("get_bookmarks", {"query": "abc"},
             q('invalid type: string "abc", expected struct BookmarkQuery')),
            ("get_bookmarks", {"query": 5}, q("invalid type: integer `5`, expected struct "
                                              "BookmarkQuery")),
            ("get_bookmarks", {"query": {"sort": "Title"}},
             q("unknown variant `Title`, expected one of `newest`, `oldest`, `title`, `site`")),
            ("get_bookmarks", {"query": {"limit": -1}},
             q("invalid value: integer `-1`, expected u32")),
            ("get_bookmarks", {"query": {"only_inbox": None}},
             q("invalid type: null, expected a boolean")),
            ("get_bookmarks", {"query": {"after": {"id": 5}}}, q("missing field `at`")),
            ("get_bookmarks", {"query": {"since": ["2025-03-01T00:00:00.000Z", 7]}},
             q("invalid type: integer `7`, expected a string")),
            ("get_bookmarks", {"query": [None, None, False, None, None, False, False, False,
                                         False, None, False, False, None, None, None, None,
                                         None, None]},
             q("invalid length 18, expected fewer elements in array")),
            ("get_bookmarks", {},
             q("command get_bookmarks missing required key query")),
            ("get_bookmark_ids", {"query": {"collection_id": "1"}},
             invalid_args("query", "get_bookmark_ids",
                          'invalid type: string "1", expected i64')),
            ("update_bookmark", {"id": 1, "patch": {"collection": {"action": "move"}}},
             invalid_args("patch", "update_bookmark",
                          "unknown variant `move`, expected one of `keep`, `clear`, `set`")),
            ("update_bookmark", {"id": 1, "patch": "title"},
             invalid_args("patch", "update_bookmark",
                          'invalid type: string "title", expected struct BookmarkPatch')),
            ("update_bookmark", {"id": 1, "patch": [None, None, None]},
             invalid_args("patch", "update_bookmark",
                          "invalid length 3, expected struct BookmarkPatch with 5 elements")),
            ("bulk_update", {"ids": [1], "change": {"action": "Move"}},
             invalid_args("change", "bulk_update",
                          "unknown variant `Move`, expected one of `move`, `tag`, `favorite`, "
                          "`trash`, `restore`, `reading`, `read`, `finish`, `new_collection`")),
            ("bulk_update", {"ids": [1], "change": {"action": "reading", "reading": None}},
             invalid_args("change", "bulk_update", "invalid type: null, expected a boolean")),
            ("bulk_update", {"ids": [1], "change": "trash"},
             invalid_args("change", "bulk_update", 'invalid type: string "trash", expected '
                                                   "internally tagged enum BulkChange")),
            ("bulk_update", {"ids": [1], "change": ["trash", 1]},
             invalid_args("change", "bulk_update",
                          "invalid length 1, expected fewer elements in array")),
            ("merge_duplicates", {"groups": [{"main": 4}]},
             invalid_args("groups", "merge_duplicates", "missing field `others`")),
            ("merge_duplicates", {"groups": ["x"]},
             invalid_args("groups", "merge_duplicates",
                          'invalid type: string "x", expected struct MergeGroup')),
            ("create_starter_library", {"names": [], "links": [["u"]]},
             invalid_args("links", "create_starter_library",
                          "invalid length 1, expected struct StarterLink with 3 elements")),
            ("create_starter_library", {"names": [], "links": [5]},
             invalid_args("links", "create_starter_library",
                          "invalid type: integer `5`, expected struct StarterLink")),
            ("set_mcp_access", {"access": "Read"},
             invalid_args("access", "set_mcp_access",
                          "unknown variant `Read`, expected one of `off`, `read`, `read_and_add`")),
            ("reveal_library_place", {"place": "Data"},
             invalid_args("place", "reveal_library_place",
                          "unknown variant `Data`, expected one of `data`, `backups`, `backup`")),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.host.call(command, args), (400, text))
        # Nothing of the above reached the library.
        self.assertEqual(self.events.drain(0.2), [])

    def test_plain_arguments(self):
        cases = [
            ("add_bookmark", {"url": "https://a.test/"},
             invalid_args("tags", "add_bookmark",
                          "command add_bookmark missing required key tags")),
            ("add_bookmark", {"url": "https://a.test/", "tags": [1]},
             invalid_args("tags", "add_bookmark", "invalid type: integer `1`, expected a string")),
            ("add_bookmark", {"url": "https://a.test/", "tags": [], "collectionId": "3"},
             invalid_args("collectionId", "add_bookmark",
                          'invalid type: string "3", expected i64')),
            ("set_reading_progress", {"id": 1, "progress": "1"},
             invalid_args("progress", "set_reading_progress",
                          'invalid type: string "1", expected f64')),
            ("move_collection", {"id": 1, "parent": 1.5},
             invalid_args("parent", "move_collection",
                          "invalid type: floating point `1.5`, expected i64")),
            ("all_favorite", {"ids": [1, "2"]},
             invalid_args("ids", "all_favorite", 'invalid type: string "2", expected i64')),
            ("undo", {"command": "x"},
             invalid_args("command", "undo", 'invalid type: string "x", expected i64')),
            ("set_sort_language", {"language": 5},
             invalid_args("language", "set_sort_language",
                          "invalid type: integer `5`, expected a string")),
            ("delete_forever_many", {"ids": 3},
             invalid_args("ids", "delete_forever_many",
                          "invalid type: integer `3`, expected a sequence")),
            ("create_collection", {"name": None},
             invalid_args("name", "create_collection", "invalid type: null, expected a string")),
            ("set_close_to_tray", {"enabled": "true"},
             invalid_args("enabled", "set_close_to_tray",
                          'invalid type: string "true", expected a boolean')),
            ("suggest_collection", {},
             invalid_args("id", "suggest_collection",
                          "command suggest_collection missing required key id")),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                self.assertEqual(self.host.call(command, args), (400, text))

    def test_array_forms_are_read_like_objects(self):
        a = self.add("https://arrays.test/one", "Array one")
        b = self.add("https://arrays.test/two", "Array two")
        # BookmarkQuery as 17 elements: only_favorites false, limit 1.
        query = [None, None, False, None, None, False, False, False, False, None, False, False,
                 None, None, 1, None, None]
        page = self.ok("get_bookmarks", {"query": query})
        self.assertEqual([x["id"] for x in page["items"]], [b["id"]])
        self.assertEqual(page["total"], 2)
        # BookmarkPatch as 5 elements (the collection last), CollectionPatch as [action, id].
        patched = self.ok("update_bookmark", {"id": a["id"], "patch": [
            "Renamed", None, True, None, ["keep", None]]})
        self.check_bookmark(patched["bookmark"], title="Renamed", is_favorite=True)
        # BulkChange as [action, field].
        answer = self.ok("bulk_update", {"ids": [a["id"], b["id"]], "change": ["favorite", True]})
        self.assertEqual((answer["count"], answer["changed"]), (2, 1))
        # The cursor as [at, id, key].
        first = self.ok("get_bookmarks", {"query": {"limit": 1}})
        cursor = first["next"]
        second = self.ok("get_bookmarks", {"query": {"limit": 1, "after": [
            cursor["at"], cursor["id"], None]}})
        self.assertEqual([x["id"] for x in second["items"]], [a["id"]])


class BookmarkEditTest(HostCase):

    def test_add_trims_and_answers_existing_without_event(self):
        answer = self.ok("add_bookmark", {"url": "  https://Trim.Example.test/path  ",
                                          "title": None, "collectionId": None, "tags": []})
        self.assertEqual(list(answer), ["bookmark", "restored", "existing"])
        first = answer["bookmark"]
        self.check_bookmark(first, url="https://Trim.Example.test/path",
                            title="https://Trim.Example.test/path", description=None,
                            image_url=None, favicon_url=None, domain="trim.example.test",
                            notes=None, is_favorite=False, collection_id=None, tags=[],
                            triaged_at=None, deleted_at=None, source="app", reading_at=None,
                            reading_progress=0.0, read_at=None, offline_at=None)
        self.assertEqual((answer["restored"], answer["existing"]), (False, False))
        self.assertEqual(self.events.take(1), [self.changed("created", first)])
        again = self.ok("add_bookmark", {"url": "https://Trim.Example.test/path",
                                         "title": "Other", "collectionId": None,
                                         "tags": ["x"]})
        self.assertEqual(again, {"bookmark": first, "restored": False, "existing": True})
        self.assertEqual(self.events.drain(0.3), [])

    def test_add_title_tags_and_www(self):
        answer = self.ok("add_bookmark", {"url": "http://www.Site.test/a", "title": "  Kept  ",
                                          "collectionId": None,
                                          "tags": [" Tag One ", "tag one", "", "   ", "Zwei"]})
        b = answer["bookmark"]
        self.check_bookmark(b, title="  Kept  ", domain="site.test")
        self.assertEqual(sorted(b["tags"]), ["tag one", "zwei"])
        blank = self.add("https://site.test/blank", "   ")
        self.assertEqual(blank["title"], "https://site.test/blank")

    def test_add_refusals(self):
        long_url = "https://long.test/" + "a" * (8193 - len("https://long.test/"))
        cases = [
            ("ftp://files.test/x", error("invalid_request", "Only HTTP and HTTPS links are "
                                         "supported", "unsupported_url")),
            ("mailto:someone@mail.test", error("invalid_request", "Only HTTP and HTTPS links "
                                               "are supported", "unsupported_url")),
            (long_url, error("invalid_request", "Only HTTP and HTTPS links are supported",
                             "unsupported_url")),
            ("not a link", error("invalid_request", "Not a valid link", "invalid_url")),
            ("", error("invalid_request", "Not a valid link", "invalid_url")),
            ("   ", error("invalid_request", "Not a valid link", "invalid_url")),
        ]
        for url, payload in cases:
            with self.subTest(url=url[:40]):
                self.fails("add_bookmark", {"url": url, "title": None, "collectionId": None,
                                            "tags": []}, payload)
        exact = "https://long.test/" + "a" * (8192 - len("https://long.test/"))
        self.assertEqual(len(self.add(exact)["url"]), 8192)
        # An unknown collection is a foreign-key failure.
        status, answer = self.host.call("add_bookmark", {"url": "https://fk.test/",
                                                         "title": None, "collectionId": 999,
                                                         "tags": []})
        self.assertEqual((status, answer["code"], "detail" in answer), (400, "not_found", False))
        self.assertEqual(self.events.drain(0.2), [])
        self.assertEqual(self.page(search="fk.test")["total"], 0)

    def test_add_restores_from_trash_into_the_inbox(self):
        b = self.add("https://restore.test/", "Restore me", triage=True)
        self.assertIsNotNone(b["triaged_at"])
        trashed = self.ok("trash_bookmark", {"id": b["id"]})["bookmark"]
        self.events.settle()
        answer = self.ok("add_bookmark", {"url": "https://restore.test/", "title": "New title",
                                          "collectionId": None, "tags": ["n"]})
        self.assertEqual((answer["restored"], answer["existing"]), (True, False))
        back = answer["bookmark"]
        self.check_bookmark(back, title="Restore me", deleted_at=None, triaged_at=None, tags=[],
                            revision=trashed["revision"] + 1)
        self.assertEqual(self.events.take(1), [self.changed("created", back)])

    def test_update_journal_actions_and_keep(self):
        b = self.add("https://update.test/", "Update")
        answer = self.ok("update_bookmark", {"id": b["id"], "patch": {}})
        self.assertEqual(list(answer), ["bookmark", "command"])
        kept = answer["bookmark"]
        self.check_bookmark(kept, revision=b["revision"] + 1)
        self.assertRegex(kept["triaged_at"], TIME)
        self.assertIsInstance(answer["command"], int)
        self.assertEqual(self.events.take(1), [self.changed("updated", kept)])
        # Already triaged: the same empty patch changes no snapshot field.
        again = self.ok("update_bookmark", {"id": b["id"], "patch": {}})
        self.assertIsNone(again["command"])
        self.assertEqual(again["bookmark"]["revision"], kept["revision"] + 1)
        self.assertEqual(self.events.take(1), [self.changed("updated", again["bookmark"])])
        # The later empty patch changed no snapshot field, so the keep still undoes.
        undone = self.ok("undo", {"command": answer["command"]})
        self.assertEqual((undone["outcome"], undone["action"]), ("undone", "keep"))
        self.assertIsNone(undone["bookmarks"][0]["triaged_at"])
        self.events.settle()
        # Each patch shape records its action; undo tells which it was.
        shapes_collection = self.ok("create_collection", {"name": "Shapes", "parent": None})
        put = {"collection": {"action": "set", "id": shapes_collection["id"]}}
        shapes = [
            (None, {"is_favorite": True}, "favorite"),
            (None, {"is_favorite": False, "title": "T2"}, "edit"),
            (None, {"tags": ["a"]}, "tag"),
            (None, {"tags": ["b"], "notes": "n"}, "edit"),
            (None, put, "move"),
            (put, {"collection": {"action": "clear"}}, "move"),
            ({"notes": "x"}, {"notes": ""}, "edit"),
            (None, {"title": "T3"}, "edit"),
        ]
        for setup, patch, action in shapes:
            with self.subTest(patch=patch):
                if setup:
                    self.ok("update_bookmark", {"id": b["id"], "patch": setup})
                changed = self.ok("update_bookmark", {"id": b["id"], "patch": patch})
                self.assertIsInstance(changed["command"], int)
                self.events.settle()
                outcome = self.ok("undo", {"command": changed["command"]})
                self.assertEqual((outcome["outcome"], outcome["action"]), ("undone", action))
                self.events.settle()

    def test_update_refusals(self):
        b = self.add("https://refuse.test/", "Refuse")
        self.fails("update_bookmark", {"id": b["id"], "patch": {"title": " \t "}},
                   error("invalid_request", "The title must not be empty", "empty_title"))
        self.fails("update_bookmark", {"id": 987654, "patch": {"title": "x"}}, NO_ROWS)
        status, answer = self.host.call("update_bookmark", {"id": b["id"], "patch": {
            "collection": {"action": "set", "id": 4242}}})
        self.assertEqual((status, answer["code"], "detail" in answer), (400, "not_found", False))
        self.assertEqual(self.events.drain(0.3), [])
        self.assertEqual(self.page(id=b["id"])["items"][0]["collection_id"], None)

    def test_trash_and_restore_twins(self):
        b = self.add("https://twins.test/", "Twins")
        t = self.ok("trash_bookmark", {"id": b["id"]})
        self.check_bookmark(t["bookmark"], revision=b["revision"] + 1)
        self.assertRegex(t["bookmark"]["deleted_at"], TIME)
        self.assertIsInstance(t["command"], int)
        self.assertEqual(self.events.take(1), [self.changed("updated", t["bookmark"])])
        again = self.ok("trash_bookmark", {"id": b["id"]})
        self.assertEqual(again, {"bookmark": t["bookmark"], "command": None})
        self.assertEqual(self.events.take(1), [self.changed("updated", t["bookmark"])])
        r = self.ok("restore_bookmark", {"id": b["id"]})
        self.check_bookmark(r["bookmark"], deleted_at=None, triaged_at=b["triaged_at"],
                            revision=b["revision"] + 2)
        self.assertEqual(self.events.take(1), [self.changed("updated", r["bookmark"])])
        live = self.ok("restore_bookmark", {"id": b["id"]})
        self.assertEqual(live, {"bookmark": r["bookmark"], "command": None})
        self.events.settle()
        for command in ("trash_bookmark", "restore_bookmark"):
            self.fails(command, {"id": 55555}, NO_ROWS)

    def test_reading_progress(self):
        b = self.add("https://progress.test/", "Progress")
        cases = [(1.7, 1.0), (-3, 0.0), (0.25, 0.25), (1, 1.0)]
        for given, stored in cases:
            with self.subTest(given=given):
                record = self.ok("set_reading_progress", {"id": b["id"], "progress": given})
                self.check_bookmark(record, reading_progress=stored)
                self.assertEqual(self.events.take(1), [self.changed("updated", record)])
        first_read = record["read_at"]
        self.assertRegex(first_read, TIME)  # reading_mark_at_end is on in a new library
        time.sleep(0.01)
        later = self.ok("set_reading_progress", {"id": b["id"], "progress": 3})
        self.assertEqual(later["read_at"], first_read)
        # Nothing changes: no write, the revision stays, the event still comes.
        self.assertEqual(later["revision"], record["revision"])
        self.assertEqual(self.events.take(1), [self.changed("updated", later)])
        self.fails("set_reading_progress", {"id": 31337, "progress": 0.5}, NO_ROWS)

    def test_reading_progress_without_mark_at_end(self):
        b = self.add("https://nomark.test/", "No mark")
        self.assertIsNone(self.ok("set_reading_mark_at_end", {"enabled": False}))
        record = self.ok("set_reading_progress", {"id": b["id"], "progress": 1})
        self.assertEqual((record["reading_progress"], record["read_at"]), (1.0, None))
        self.ok("set_reading_mark_at_end", {"enabled": True})

    def test_all_favorite(self):
        a = self.add("https://fav.test/a", "A")
        b = self.add("https://fav.test/b", "B")
        self.ok("bulk_update", {"ids": [a["id"]], "change": {"action": "favorite",
                                                            "favorite": True}})
        self.ok("trash_bookmark", {"id": b["id"]})
        self.events.settle()
        cases = [([], False), ([b["id"]], False), ([a["id"]], True), ([a["id"], b["id"]], True),
                 ([a["id"], 999999], True), ([999999], False)]
        for ids, want in cases:
            with self.subTest(ids=ids):
                self.assertIs(self.ok("all_favorite", {"ids": ids}), want)
        self.assertEqual(self.events.drain(0.2), [])


class ListingEdgeTest(HostCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        h = cls.host
        cls.top = h.ok("create_collection", {"name": "Top", "parent": None})
        cls.mid = h.ok("create_collection", {"name": "Mid", "parent": cls.top["id"]})
        cls.low = h.ok("create_collection", {"name": "Low", "parent": cls.mid["id"]})
        cls.made = []
        for i in range(205):
            coll = [None, cls.top["id"], cls.mid["id"], cls.low["id"]][i % 4]
            cls.made.append(h.ok("add_bookmark", {
                "url": "https://list%d.test/p/%d" % (i % 7, i), "title": "Item %03d" % i,
                "collectionId": coll, "tags": ["even"] if i % 2 == 0 else []})["bookmark"])
        cls.events.drain(0.5)

    def test_empty_query_pages_of_100(self):
        page = self.page()
        self.assertEqual(list(page), ["items", "total", "next", "since_counts"])
        self.assertEqual(len(page["items"]), 100)
        self.assertEqual(page["total"], 205)
        self.assertIsNone(page["since_counts"])
        newest = sorted(self.made, key=lambda b: (b["created_at"], b["id"]), reverse=True)
        self.assertEqual([b["id"] for b in page["items"]], [b["id"] for b in newest[:100]])
        last = newest[99]
        # A cursor of a date order has no key at all.
        self.assertEqual(page["next"], {"at": last["created_at"], "id": last["id"]})
        second = self.page(after=page["next"])
        self.assertEqual((second["total"], second["since_counts"]), (None, None))

    def test_limits(self):
        self.assertEqual(len(self.page(limit=0)["items"]), 1)
        self.assertEqual(len(self.page(limit=5000, search="Item")["items"]), 205)
        self.assertIsNone(self.page(limit=205)["next"])
        self.assertIsNotNone(self.page(limit=204)["next"])

    def test_collection_subtree(self):
        def count(cid, only):
            return self.page(collection_id=cid, only_collection=only)["total"]
        self.assertEqual(count(self.top["id"], False), 153)
        self.assertEqual(count(self.top["id"], True), 51)
        self.assertEqual(count(self.mid["id"], False), 102)
        self.assertEqual(count(self.low["id"], True), 51)
        self.assertEqual(count(777, False), 0)

    def test_since_counts(self):
        at = self.made[150]["created_at"]
        page = self.page(since=[at, "0", "9"])
        want = sum(1 for b in self.made if b["created_at"] >= at)
        self.assertEqual(page["since_counts"], [want, 205, 0])
        self.assertEqual(self.page(since=[])["since_counts"], [])
        later = self.page(since=[at], after=page["next"])
        self.assertEqual((later["total"], later["since_counts"]), (None, None))

    def test_blank_search_and_ids(self):
        self.assertEqual(self.page(search=" \t\n ")["total"], 205)
        ids = self.ok("get_bookmark_ids", {"query": {"limit": 3, "after": {"at": "0", "id": 0}}})
        newest = sorted(self.made, key=lambda b: (b["created_at"], b["id"]), reverse=True)
        self.assertEqual(ids, [b["id"] for b in newest])

    def test_title_cursor_without_key_restarts(self):
        first = self.page(sort="title", limit=3)
        self.assertEqual(first["next"]["key"], first["items"][2]["title_key"])
        self.assertRegex(first["next"]["key"], r"\A[0-9A-F]+\Z")
        restart = self.page(sort="title", limit=3, after={"at": first["next"]["at"],
                                                           "id": first["next"]["id"],
                                                           "key": None})
        # The empty key sorts before every title key: the cursor lands before the first row,
        # with only rows newer than (at, id) of an equal (empty) key skipped; no title has one.
        self.assertEqual(restart["items"][0]["id"], first["items"][0]["id"])

    def test_trash_ignores_sort_and_reading_order(self):
        a, b, c = self.made[10], self.made[11], self.made[12]
        for x in (b, a, c):
            self.ok("trash_bookmark", {"id": x["id"]})
            time.sleep(0.005)
        page = self.page(only_trash=True, sort="title", limit=2)
        self.assertEqual([x["id"] for x in page["items"]], [c["id"], a["id"]])
        self.assertNotIn("key", page["next"])
        for x in (b, a, c):
            self.ok("restore_bookmark", {"id": x["id"]})
        # Reading: unread newest reading_at first, then read newest read_at first.
        r = [self.made[i]["id"] for i in (20, 21, 22, 23)]
        for i in r:
            self.ok("bulk_update", {"ids": [i], "change": {"action": "reading", "reading": True}})
            time.sleep(0.005)
        self.ok("bulk_update", {"ids": [r[1]], "change": {"action": "finish"}})
        time.sleep(0.005)
        self.ok("bulk_update", {"ids": [r[0]], "change": {"action": "read", "read": True}})
        self.assertEqual(self.ids(only_reading=True, sort="oldest"), [r[3], r[2], r[0], r[1]])
        self.assertEqual(self.ids(only_reading=True, read=False), [r[3], r[2]])
        self.events.settle()


class SearchWordsTest(HostCase):

    def test_search_words(self):
        h = self.host
        x = h.ok("add_bookmark", {"url": "https://search.test/1", "title": "ab Ёлка quartz",
                                  "collectionId": None, "tags": []})["bookmark"]
        y = h.ok("add_bookmark", {"url": "https://search.test/2", "title": "quartz only",
                                  "collectionId": None, "tags": ["ab"]})["bookmark"]
        z = h.ok("add_bookmark", {"url": "https://search.test/3", "title": 'say "hi" ёж',
                                  "collectionId": None, "tags": []})["bookmark"]
        self.events.settle()
        cases = [
            ("ab quartz", {x["id"], y["id"]}),
            ("quar ab", {x["id"], y["id"]}),
            ("ёлка", {x["id"]}),
            ("елка", {x["id"]}),
            ("ЕЛКА", {x["id"]}),
            ('"hi"', {z["id"]}),
            ('"hi', {z["id"]}),
            ("ёж", {z["id"]}),
            ("еж", {z["id"]}),
            ("zz quartz", set()),
        ]
        for search, want in cases:
            with self.subTest(search=search):
                self.assertEqual(set(self.ids(search=search, limit=1000)), want)



class BulkAndUndoTest(HostCase):

    def test_move(self):
        c = self.ok("create_collection", {"name": "Move here", "parent": None})
        inbox = self.add("https://move.test/inbox", "Inbox one")
        filed = self.add("https://move.test/filed", "Filed", collection=c["id"], triage=True)
        answer = self.ok("bulk_update", {"ids": [inbox["id"], filed["id"], 424242],
                                         "change": {"action": "move",
                                                    "collection_id": c["id"]}})
        self.assertEqual(list(answer), ["count", "changed", "command", "collection"])
        self.assertEqual((answer["count"], answer["changed"], answer["collection"]),
                         (2, 1, None))
        (event,) = self.events.take(1)
        self.assertEqual(event[0], "bookmark-changed")
        self.assertEqual(event[1]["id"], inbox["id"])
        self.assertEqual(event[1]["bookmark"]["collection_id"], c["id"])
        status, answer = self.host.call("bulk_update", {"ids": [inbox["id"]], "change": {
            "action": "move", "collection_id": 999}})
        self.assertEqual((status, answer["code"]), (400, "not_found"))
        self.assertEqual(self.events.drain(0.3), [])

    def test_favorite_nothing_changed(self):
        a = self.add("https://favn.test/a", "A", triage=True)
        self.ok("bulk_update", {"ids": [a["id"]], "change": {"action": "favorite",
                                                            "favorite": True}})
        self.events.settle()
        answer = self.ok("bulk_update", {"ids": [a["id"]], "change": {"action": "favorite",
                                                                     "favorite": True}})
        self.assertEqual(answer, {"count": 1, "changed": 0, "command": None, "collection": None})
        self.assertEqual(self.events.drain(0.3), [])

    def test_restore_count_and_tag_creation(self):
        a = self.add("https://tagc.test/a", "A")
        b = self.add("https://tagc.test/b", "B")
        self.assertEqual(self.ok("bulk_update", {"ids": [a["id"]], "change": {
            "action": "restore"}}), {"count": 0, "changed": 0, "command": None,
                                     "collection": None})
        answer = self.ok("bulk_update", {"ids": [a["id"], b["id"]], "change": {
            "action": "tag", "name": "  Brand NEW  "}})
        self.assertEqual((answer["count"], answer["changed"]), (2, 2))
        (event,) = self.events.take(1)
        self.assertEqual(event[0], "bookmarks-changed")
        self.assertEqual([r["bookmark"]["tags"] for r in event[1]], [["brand new"]] * 2)
        self.assertEqual([(t["name"], t["count"]) for t in self.ok("get_tags")],
                         [("brand new", 2)])
        self.fails("bulk_update", {"ids": [a["id"]], "change": {"action": "tag", "name": "   "}},
                   error("invalid_request", "Enter a tag", "empty_tag"))
        self.fails("bulk_update", {"ids": [a["id"]], "change": {"action": "new_collection",
                                                               "name": " "}},
                   error("invalid_request", "Enter a collection name", "empty_collection_name"))

    def test_new_collection(self):
        a = self.add("https://newc.test/a", "A")
        answer = self.ok("bulk_update", {"ids": [a["id"]], "change": {
            "action": "new_collection", "name": "  Fresh  "}})
        self.check_collection(answer["collection"], name="Fresh", color=None, icon=None,
                              count=0, parent_id=None)
        self.assertEqual((answer["count"], answer["changed"]), (1, 1))
        self.assertEqual(self.page(id=a["id"])["items"][0]["collection_id"],
                         answer["collection"]["id"])
        self.events.settle()
        # The name rule of collections holds here too, in any letter case.
        self.fails("bulk_update", {"ids": [a["id"]], "change": {"action": "new_collection",
                                                               "name": "FRESH"}},
                   error("conflict", "Another collection has this name", "collection_name_taken"))
        self.assertEqual([c["name"] for c in self.ok("get_collections")].count("Fresh"), 1)
        self.assertEqual(self.events.drain(0.2), [])

    def test_reading_keeps_or_resets_progress(self):
        unread = self.add("https://rd.test/unread", "Unread")
        read = self.add("https://rd.test/read", "Read")
        self.ok("set_reading_progress", {"id": unread["id"], "progress": 0.4})
        self.ok("bulk_update", {"ids": [read["id"]], "change": {"action": "read", "read": True}})
        answer = self.ok("bulk_update", {"ids": [unread["id"], read["id"]], "change": {
            "action": "reading", "reading": True}})
        self.assertEqual(answer["changed"], 2)
        self.events.settle()
        by_id = {b["id"]: b for b in self.page(only_reading=True)["items"]}
        self.assertEqual(by_id[unread["id"]]["reading_progress"], 0.4)
        self.assertEqual((by_id[read["id"]]["reading_progress"], by_id[read["id"]]["read_at"]),
                         (0.0, None))
        again = self.ok("bulk_update", {"ids": [unread["id"]], "change": {
            "action": "reading", "reading": True}})
        self.assertEqual((again["changed"], again["command"]), (0, None))

    def test_undo_outcomes(self):
        a = self.add("https://undo.test/a", "Undo A")
        b = self.add("https://undo.test/b", "Undo B")
        first = self.ok("update_bookmark", {"id": a["id"], "patch": {"title": "A1"}})["command"]
        second = self.ok("update_bookmark", {"id": b["id"], "patch": {"title": "B1"}})["command"]
        self.events.settle()
        newer = self.ok("undo", {})
        self.assertEqual(newer["outcome"], "undone")
        self.assertEqual(newer["action"], "edit")
        self.assertEqual([x["title"] for x in newer["bookmarks"]], ["Undo B"])
        self.assertEqual(self.events.take(1), [self.changed("updated", newer["bookmarks"][0])])
        older = self.ok("undo", {"command": None})
        self.assertEqual([x["title"] for x in older["bookmarks"]], ["Undo A"])
        self.events.settle()
        self.assertEqual(self.ok("undo", {"command": first}), {"outcome": "nothing"})
        self.assertEqual(self.ok("undo", {"command": second}), {"outcome": "nothing"})
        self.assertEqual(self.ok("undo", {"command": 123456}), {"outcome": "nothing"})
        self.assertEqual(self.events.drain(0.2), [])

        # conflict: edited again since.
        entry = self.ok("update_bookmark", {"id": a["id"], "patch": {"title": "A2"}})["command"]
        self.ok("update_bookmark", {"id": a["id"], "patch": {"title": "A3"}})
        self.events.settle()
        self.assertEqual(self.ok("undo", {"command": entry}),
                         {"outcome": "conflict", "action": "edit", "title": "A3"})
        self.assertEqual(self.ok("undo", {"command": entry}), {"outcome": "nothing"})
        self.assertEqual(self.page(id=a["id"])["items"][0]["title"], "A3")
        self.assertEqual(self.events.drain(0.2), [])

        # gone: trashed, then deleted for good.
        entry = self.ok("trash_bookmark", {"id": b["id"]})["command"]
        self.ok("delete_forever", {"id": b["id"]})
        self.events.settle()
        self.assertEqual(self.ok("undo", {"command": entry}),
                         {"outcome": "gone", "action": "trash", "title": "Undo B"})
        self.assertEqual(self.ok("undo", {"command": entry}), {"outcome": "nothing"})

        # no_collection: the old collection was deleted.
        c = self.ok("create_collection", {"name": "Doomed", "parent": None})
        self.ok("update_bookmark", {"id": a["id"], "patch": {"collection": {
            "action": "set", "id": c["id"]}}})
        d = self.ok("create_collection", {"name": "Other", "parent": None})
        entry = self.ok("bulk_update", {"ids": [a["id"]], "change": {
            "action": "move", "collection_id": d["id"]}})["command"]
        self.ok("delete_collection", {"id": c["id"]})
        self.events.settle()
        self.assertEqual(self.ok("undo", {"command": entry}),
                         {"outcome": "no_collection", "action": "move", "title": "A3"})
        self.assertEqual(self.page(id=a["id"])["items"][0]["collection_id"], d["id"])

    def test_undo_of_each_change_kind(self):
        c = self.ok("create_collection", {"name": "Kinds", "parent": None})
        xs = [self.add("https://kinds.test/%d" % i, "Kind %d" % i) for i in range(3)]
        ids = [x["id"] for x in xs]
        before = {x["id"]: x for x in self.page(search="kinds.test")["items"]}
        changes = [
            ({"action": "move", "collection_id": c["id"]}, "move"),
            ({"action": "tag", "name": "kindtag"}, "tag"),
            ({"action": "favorite", "favorite": True}, "favorite"),
            ({"action": "trash"}, "trash"),
            ({"action": "reading", "reading": True}, "to_reading"),
            ({"action": "read", "read": True}, "read"),
            ({"action": "new_collection", "name": "Kinds new"}, "move"),
        ]
        snapshot_fields = ["url", "title", "notes", "is_favorite", "collection_id",
                           "triaged_at", "deleted_at", "reading_at", "read_at",
                           "reading_progress", "tags"]
        for change, action in changes:
            with self.subTest(change=change):
                answer = self.ok("bulk_update", {"ids": ids, "change": change})
                self.assertEqual(answer["changed"], 3)
                (event,) = self.events.take(1)
                self.assertEqual(event[0], "bookmarks-changed")
                outcome = self.ok("undo", {"command": answer["command"]})
                self.assertEqual((outcome["outcome"], outcome["action"]), ("undone", action))
                (event,) = self.events.take(1)
                self.assertEqual(event, ("bookmarks-changed", [
                    {"kind": "updated", "id": r["id"], "revision": r["revision"],
                     "bookmark": r} for r in outcome["bookmarks"]]))
                for r in outcome["bookmarks"]:
                    for f in snapshot_fields:
                        self.assertEqual(r[f], before[r["id"]][f], f)
        # The collection made for new_collection stays; undo only moves the bookmarks back.
        self.assertIn("Kinds new", [x["name"] for x in self.ok("get_collections")])

    def test_journal_keeps_100_entries(self):
        b = self.add("https://ring.test/", "Ring 0")
        entries = []
        for i in range(1, 102):
            entries.append(self.ok("update_bookmark", {"id": b["id"], "patch": {
                "title": "Ring %d" % i}})["command"])
        self.events.settle()
        self.assertEqual(entries, list(range(entries[0], entries[0] + 101)))
        self.assertEqual(self.ok("undo", {"command": entries[0]}), {"outcome": "nothing"})
        newest = self.ok("undo", {})
        self.assertEqual((newest["outcome"], newest["bookmarks"][0]["title"]),
                         ("undone", "Ring 100"))
        self.assertEqual(self.ok("undo", {"command": entries[1]})["outcome"], "conflict")
        self.events.settle()


class CountsAndTagsTest(HostCase):

    def test_counts_tags_domains(self):
        empty = self.ok("get_counts")
        self.assertEqual(empty, {"total": 0, "favorites": 0, "inbox": 0, "inbox_newest": None,
                                 "inbox_imported": 0, "trash": 0, "duplicates": 0, "links": 0,
                                 "reading": 0, "reading_unread": 0, "offline": 0, "feed": 0})
        self.assertEqual(self.ok("get_tags"), [])
        self.assertEqual(self.ok("get_domains"), [])
        a = self.add("https://count.test/a", "A", tags=["solo"])
        b = self.add("https://count.test/b", "B", tags=["both"])
        c = self.add("https://www.other.test/c", "C", tags=["both"], triage=True)
        self.ok("bulk_update", {"ids": [a["id"], c["id"]], "change": {"action": "favorite",
                                                                     "favorite": True}})
        self.ok("bulk_update", {"ids": [a["id"]], "change": {"action": "reading",
                                                            "reading": True}})
        counts = self.ok("get_counts")
        self.assertEqual(counts["inbox_newest"], b["created_at"])
        self.assertEqual({k: v for k, v in counts.items() if k != "inbox_newest"},
                         {"total": 3, "favorites": 2, "inbox": 1, "inbox_imported": 0,
                          "trash": 0, "duplicates": 0, "links": 0, "reading": 1,
                          "reading_unread": 1, "offline": 0, "feed": 0})
        tags = self.ok("get_tags")
        self.assertEqual([(t["name"], t["count"]) for t in tags], [("both", 2), ("solo", 1)])
        self.assertEqual(list(tags[0]), ["id", "name", "count"])
        self.assertEqual(self.ok("get_domains"), [{"domain": "count.test", "count": 2},
                                                  {"domain": "other.test", "count": 1}])
        self.ok("trash_bookmark", {"id": a["id"]})
        counts = self.ok("get_counts")
        self.assertEqual((counts["total"], counts["favorites"], counts["reading"],
                          counts["trash"]), (2, 1, 0, 1))
        self.assertEqual([t["name"] for t in self.ok("get_tags")], ["both"])
        self.assertEqual(sorted(self.ok("get_domains"), key=lambda d: d["domain"]),
                         [{"domain": "count.test", "count": 1},
                          {"domain": "other.test", "count": 1}])
        self.events.settle()

    def test_link_problem_counts_follow_the_address(self):
        a = self.add("https://moved.test/old", "Moved")
        g = self.add("https://gone.test/", "Gone")
        self.sql("INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, target) "
                 "VALUES (?, ?, '2025-01-01T00:00:00.000Z', 'moved', 'https://moved.test/new')",
                 (a["id"], a["url"]))
        self.sql("INSERT INTO link_checks (bookmark_id, url, checked_at, outcome) "
                 "VALUES (?, ?, '2025-01-01T00:00:00.000Z', 'gone')", (g["id"], g["url"]))
        self.assertEqual(self.ok("get_counts")["links"], 2)
        answer = self.ok("replace_addresses", {"ids": [a["id"]]})
        self.assertEqual(answer["replaced"], 1)
        self.assertEqual(self.ok("get_counts")["links"], 1)
        self.events.settle()

    def test_suggest_collection(self):
        ca = self.ok("create_collection", {"name": "Sug A", "parent": None})
        cb = self.ok("create_collection", {"name": "Sug B", "parent": None})
        target = self.add("https://sug.test/target", "Target")
        self.assertIsNone(self.ok("suggest_collection", {"id": target["id"]}))
        self.add("https://sug.test/1", "1", collection=ca["id"])
        self.assertIsNone(self.ok("suggest_collection", {"id": target["id"]}))
        self.add("https://sug.test/2", "2", collection=ca["id"])
        self.add("https://sug.test/3", "3", collection=cb["id"])
        self.assertEqual(self.ok("suggest_collection", {"id": target["id"]}),
                         {"collection_id": ca["id"], "count": 2, "filed": 3})
        self.add("https://sug.test/4", "4", collection=cb["id"])
        self.assertIsNone(self.ok("suggest_collection", {"id": target["id"]}))
        self.assertIsNone(self.ok("suggest_collection", {"id": 999999}))

    def test_cleaned_tags_show_unseen_characters(self):
        entry = {"at": "2025-02-03T04:05:06.007Z", "action": "renamed", "uid": "u-1",
                 "name": "a\u00a0b", "now_named": "a b", "into": None, "bookmarks": ["u-2"],
                 "more_bookmarks": 2}
        self.assertEqual(self.ok("get_cleaned_tags"), [])
        self.sql("INSERT INTO app_settings (key, value) VALUES ('tag_cleanup/0001', ?), "
                 "('tag_cleanup/0002', 'not json')", (json.dumps(entry),))
        rows = self.ok("get_cleaned_tags")
        self.assertEqual(rows, [{"key": "tag_cleanup/0001", "at": "2025-02-03T04:05:06.007Z",
                                 "action": "renamed",
                                 "parts": [{"text": "a", "unseen": False},
                                           {"text": "U+00A0", "unseen": True},
                                           {"text": " b", "unseen": False}],
                                 "now_named": "a b", "bookmarks": 3}])


class CollectionTest(HostCase):

    def test_create_and_name_rule(self):
        c = self.ok("create_collection", {"name": "  Work  ", "parent": None})
        self.check_collection(c, name="Work", color=None, icon=None, count=0, parent_id=None,
                              position="absent")
        styled = self.ok("create_collection", {"name": "Styled", "parent": c["id"],
                                               "color": "lilac", "icon": "rocket"})
        self.check_collection(styled, color="lilac", icon="rocket", parent_id=c["id"])
        cases = [
            ({"name": "work", "parent": None},
             error("conflict", "Another collection has this name", "collection_name_taken")),
            ({"name": "STYLED", "parent": None},
             error("conflict", "Another collection has this name", "collection_name_taken")),
            ({"name": " \t", "parent": None},
             error("invalid_request", "Enter a collection name", "empty_collection_name")),
            ({"name": "X", "parent": 999}, error("not_found", "The collection no longer exists")),
            ({"name": "X", "parent": None, "color": "Blue"},
             error("invalid_request", "Not a colour or icon of a collection")),
            ({"name": "X", "parent": None, "color": "pink"},
             error("invalid_request", "Not a colour or icon of a collection")),
            ({"name": "X", "parent": None, "icon": "Rocket"},
             error("invalid_request", "Not a colour or icon of a collection")),
            ({"name": "X", "parent": None, "icon": "a"},
             error("invalid_request", "Not a colour or icon of a collection")),
            # Emoji code points only, but 17 bytes.
            ({"name": "X", "parent": None, "icon": ICON_17_BYTES},
             error("invalid_request", "Not a colour or icon of a collection")),
            ({"name": "X", "parent": None, "icon": "\u20e3"},
             error("invalid_request", "Not a colour or icon of a collection")),
        ]
        for args, payload in cases:
            with self.subTest(args=args):
                self.fails("create_collection", args, payload)
        # One emoji with skin tone and joiners within 16 bytes passes.
        ok = self.ok("create_collection", {"name": "Emoji", "parent": None,
                                           "icon": "\U0001F469\U0001F3FD\u200d\U0001F4BB"})
        self.assertEqual(ok["icon"], "\U0001F469\U0001F3FD\u200d\U0001F4BB")
        for icon in ["\u2764\ufe0f", "\U0001F3F3\ufe0f\u200d\U0001F308", ICON_16_BYTES,
                     "\u00a9"]:
            with self.subTest(icon=icon):
                self.assertIsNone(self.ok("set_collection_style", {"id": ok["id"],
                                                                   "color": None, "icon": icon}))
                row = [x for x in self.ok("get_collections") if x["id"] == ok["id"]][0]
                self.assertEqual(row["icon"], icon)

    def test_depth_and_moves(self):
        a = self.ok("create_collection", {"name": "L1", "parent": None})
        b = self.ok("create_collection", {"name": "L2", "parent": a["id"]})
        c = self.ok("create_collection", {"name": "L3", "parent": b["id"]})
        deep = error("invalid_request", "Collections nest at most 3 levels deep",
                     "collection_too_deep")
        inside = error("invalid_request", "A collection cannot go inside itself",
                       "collection_inside_itself")
        self.fails("create_collection", {"name": "L4", "parent": c["id"]}, deep)
        other = self.ok("create_collection", {"name": "Other top", "parent": None})
        cases = [
            ({"id": a["id"], "parent": c["id"]}, inside),
            ({"id": a["id"], "parent": a["id"]}, inside),
            ({"id": b["id"], "parent": b["id"]}, inside),
            ({"id": a["id"], "parent": other["id"]}, deep),
            ({"id": 999, "parent": None}, error("not_found", "The collection no longer exists")),
            ({"id": a["id"], "parent": 999}, error("not_found",
                                                   "The collection no longer exists")),
            ({"id": other["id"], "parent": None, "before": c["id"]},
             error("invalid_request", "The collection to land before is elsewhere")),
            ({"id": other["id"], "parent": None, "before": other["id"]},
             error("invalid_request", "The collection to land before is elsewhere")),
        ]
        for args, payload in cases:
            with self.subTest(args=args):
                self.fails("move_collection", args, payload)
        self.assertIsNone(self.ok("move_collection", {"id": c["id"], "parent": a["id"]}))
        self.assertIsNone(self.ok("move_collection", {"id": c["id"], "parent": a["id"]}))
        tree = self.ok("get_collections")
        self.assertEqual([(x["name"], x["parent_id"]) for x in tree if x["name"].startswith("L")],
                         [("L1", None), ("L2", a["id"]), ("L3", a["id"])])

    def test_rename_style_errors(self):
        a = self.ok("create_collection", {"name": "Alpha", "parent": None})
        self.ok("create_collection", {"name": "Beta", "parent": None})
        self.assertIsNone(self.ok("rename_collection", {"id": a["id"], "name": "ALPHA"}))
        cases = [
            ("rename_collection", {"id": a["id"], "name": "beta"},
             error("conflict", "Another collection has this name", "collection_name_taken")),
            ("rename_collection", {"id": a["id"], "name": "  "},
             error("invalid_request", "Enter a collection name", "empty_collection_name")),
            ("rename_collection", {"id": 999, "name": "Gamma"},
             error("not_found", "The collection no longer exists")),
            ("set_collection_style", {"id": a["id"], "color": "pink", "icon": None},
             error("invalid_request", "Not a colour or icon of a collection")),
            ("set_collection_style", {"id": 999, "color": "blue", "icon": None},
             error("not_found", "The collection no longer exists")),
        ]
        for command, args, payload in cases:
            with self.subTest(command=command, args=args):
                self.fails(command, args, payload)
        self.assertIsNone(self.ok("set_collection_style", {"id": a["id"], "color": "ochre",
                                                           "icon": "sun"}))
        row = [x for x in self.ok("get_collections") if x["id"] == a["id"]][0]
        self.check_collection(row, name="ALPHA", color="ochre", icon="sun")
        self.assertEqual(self.events.drain(0.2), [])

    def test_positions_delete_and_next_id(self):
        top = self.ok("create_collection", {"name": "Pos top", "parent": None})
        kids = [self.ok("create_collection", {"name": n, "parent": top["id"]})
                for n in ("Kid c", "Kid a", "Kid b")]
        # Unkeyed siblings sort by name; a move gives keys.
        self.ok("move_collection", {"id": kids[0]["id"], "parent": top["id"],
                                    "before": kids[1]["id"]})
        tree = [x for x in self.ok("get_collections") if x["parent_id"] == top["id"]]
        self.assertEqual([x["name"] for x in tree][0], "Kid c")
        keyed = [x["position"] for x in tree if "position" in x]
        self.assertEqual(keyed, list(range(len(keyed))))
        b = self.add("https://del.test/", "In doomed", collection=top["id"])
        before_next = self.ok("next_collection_id")
        self.assertIsNone(self.ok("delete_collection", {"id": top["id"]}))
        self.assertEqual(self.events.take(1), [("library-invalidated", None)])
        after = self.page(id=b["id"])["items"][0]
        self.assertEqual((after["collection_id"], after["revision"]), (None, b["revision"] + 1))
        rows = {x["name"]: x for x in self.ok("get_collections")}
        self.assertTrue(all(rows[k["name"]]["parent_id"] is None for k in kids))
        tomb = self.sql("SELECT kind FROM tombstones WHERE kind='collection'")
        self.assertEqual(len(tomb), 1)
        self.assertEqual(self.ok("next_collection_id"), before_next)
        newest = self.ok("create_collection", {"name": "Newest", "parent": None})
        self.ok("delete_collection", {"id": newest["id"]})
        self.assertEqual(self.ok("next_collection_id"), newest["id"] + 1)
        self.assertIsNone(self.ok("delete_collection", {"id": 98765}))
        self.assertEqual(self.events.take(2), [("library-invalidated", None)] * 2)


class StarterTest(HostCase):

    def test_starter_library(self):
        self.ok("add_bookmark", {"url": "https://known.test/", "title": None,
                                 "collectionId": None, "tags": []})
        gone = self.add("https://trashed-known.test/", "T")
        self.ok("trash_bookmark", {"id": gone["id"]})
        self.ok("create_collection", {"name": "Code", "parent": None})
        self.events.settle()
        links = [{"url": "https://a.starter.test/", "title": " A ", "description": ""},
                 {"url": "ftp://b.starter.test/", "title": "B", "description": "d"},
                 {"url": "https://known.test/", "title": "K", "description": "d"},
                 {"url": "https://trashed-known.test/", "title": "K", "description": "d"},
                 ["https://c.starter.test/", "   ", "d"],
                 ["  https://d.starter.test/  ", "D", " desc "]]
        answer = self.ok("create_starter_library", {"names": ["Code", " ", "Read", "Fourth"],
                                                    "links": links})
        self.assertEqual(list(answer), ["collections", "links"])
        cols = answer["collections"]
        self.assertEqual([(c["name"], c["color"], c["icon"]) for c in cols],
                         [("Read", "green", "book-open")])
        got = answer["links"]
        self.assertEqual([(b["url"], b["title"], b["description"]) for b in got],
                         [("https://a.starter.test/", "A", None),
                          ("https://d.starter.test/", "D", "desc")])
        for b in got:
            self.check_bookmark(b, source="app", collection_id=None, tags=[], triaged_at=None)
        self.assertGreater(got[0]["id"], got[1]["id"])
        self.assertEqual(self.events.take(1), [("library-invalidated", None)])
        self.assertEqual(self.ok("get_starter_links"), sorted(b["id"] for b in got))
        self.assertEqual(self.ok("create_starter_library", {"names": ["X"], "links": links[:1]}),
                         {"collections": [], "links": []})
        self.assertEqual(self.ok("create_starter_collections", {"names": ["Y"]}), [])
        self.assertEqual(self.events.drain(0.3), [])


class TrashTest(HostCase):

    def test_trash_commands(self):
        a = self.add("https://purge.test/a", "A")
        b = self.add("https://purge.test/b", "B")
        live = self.add("https://purge.test/live", "Live")
        ta = self.ok("trash_bookmark", {"id": a["id"]})["bookmark"]
        tb = self.ok("trash_bookmark", {"id": b["id"]})["bookmark"]
        os.makedirs(os.path.join(self.host.folder, "offline", str(a["id"])), exist_ok=True)
        self.events.settle()
        self.fails("delete_forever", {"id": live["id"]},
                   error("not_found", "This bookmark is not in the trash", "not_in_trash"))
        self.fails("delete_forever", {"id": 99999},
                   error("not_found", "This bookmark is not in the trash", "not_in_trash"))
        self.assertEqual(self.events.drain(0.2), [])
        n = self.ok("delete_forever_many", {"ids": [live["id"], a["id"], 99999]})
        self.assertEqual(n, 1)
        self.assertEqual(self.events.take(1), [("bookmarks-changed", [
            {"kind": "deleted", "id": a["id"], "revision": ta["revision"] + 1,
             "bookmark": None}])])
        self.assertFalse(os.path.exists(os.path.join(self.host.folder, "offline",
                                                     str(a["id"]))))
        tomb = self.sql("SELECT kind, deleted_at, purged_at FROM tombstones WHERE kind='bookmark'")
        self.assertEqual(len(tomb), 1)
        self.assertEqual(tomb[0][1], ta["deleted_at"])
        self.assertRegex(tomb[0][2], TIME)
        self.assertIsNone(self.ok("delete_forever", {"id": b["id"]}))
        self.assertEqual(self.events.take(1), [("bookmark-changed", {
            "kind": "deleted", "id": b["id"], "revision": tb["revision"] + 1,
            "bookmark": None})])
        self.assertEqual(self.ok("delete_forever_many", {"ids": []}), 0)
        self.assertEqual(self.events.take(1), [("bookmarks-changed", [])])
        self.assertEqual(self.ok("empty_trash"), 0)
        self.assertEqual(self.events.take(1), [("library-invalidated", None)])
        self.assertEqual(self.page()["total"], 1)


class SettingsAndDesktopTest(HostCase):

    def test_app_settings(self):
        self.assertEqual(self.ok("get_app_settings"), {
            "close_to_tray": True, "reading_mark_at_end": True, "reading_save_offline": False,
            "feeds_refresh_minutes": 60})
        for command in ("set_close_to_tray", "set_reading_mark_at_end",
                        "set_reading_save_offline"):
            for value in (True, False, False):
                self.assertIsNone(self.ok(command, {"enabled": value}))
        self.assertEqual(self.ok("get_app_settings"), {
            "close_to_tray": False, "reading_mark_at_end": False, "reading_save_offline": False,
            "feeds_refresh_minutes": 60})
        stored = [("False", "+30", "TRUE", True, 30), ("0", "-30", "true", True, 60),
                  ("false", "abc", "x", False, 60), ("x", "", "", True, 60),
                  ("", "4294967296", "", True, 60), ("", "0", "", True, 0)]
        for mark, minutes, offline, want_mark, want_minutes in stored:
            with self.subTest(mark=mark, minutes=minutes):
                self.sql("INSERT OR REPLACE INTO app_settings VALUES ('reading_mark_at_end', ?),"
                         " ('feeds_refresh_minutes', ?), ('reading.save_offline', ?)",
                         (mark, minutes, offline))
                got = self.ok("get_app_settings")
                self.assertEqual((got["reading_mark_at_end"], got["feeds_refresh_minutes"],
                                  got["reading_save_offline"]),
                                 (want_mark, want_minutes, offline == "true"))
        rows = self.sql("SELECT count(*) FROM app_settings WHERE key='close_to_tray'")
        self.assertEqual(rows, [(1,)])
        # A missing close_to_tray row reads as true, as the library state's loading does.
        self.sql("DELETE FROM app_settings WHERE key='close_to_tray'")
        self.assertTrue(self.ok("get_app_settings")["close_to_tray"])
        self.ok("hide_to_background")
        self.assertEqual(self.sql("SELECT value FROM app_settings WHERE "
                                  "key='background_explained'"), [("true",)])

    def test_mcp_access(self):
        fresh = {"access": "off", "mode": "read", "last_client": None, "last_at": None}
        self.assertEqual(self.ok("get_mcp_status"), fresh)
        steps = [("read_and_add", "read_and_add", "read_and_add"),
                 ("off", "off", "read_and_add"), ("read", "read", "read")]
        for access, want_access, want_mode in steps:
            status = {"access": want_access, "mode": want_mode, "last_client": None,
                      "last_at": None}
            self.assertEqual(self.ok("set_mcp_access", {"access": access}), status)
            self.assertEqual(self.events.take(1), [("mcp-status", status)])
        self.sql("INSERT OR REPLACE INTO app_settings VALUES ('mcp_access', 'READ'), "
                 "('mcp_mode', 'off'), ('mcp_last_client', ''), ('mcp_last_at', '')")
        self.assertEqual(self.ok("get_mcp_status"), {"access": "off", "mode": "read",
                                                     "last_client": None, "last_at": ""})

    def test_sort_language(self):
        self.assertIs(self.ok("set_sort_language", {"language": "sv"}), True)
        self.assertIs(self.ok("set_sort_language", {"language": "sv"}), False)
        self.assertIs(self.ok("set_sort_language", {"language": "en"}), True)
        self.assertIs(self.ok("set_sort_language", {"language": "EN"}), True)
        self.assertIs(self.ok("set_sort_language", {"language": "not a tag!"}), True)
        # The keys' version names the collation data they were made with (this build's ICU).
        (version,) = self.sql("SELECT value FROM app_settings WHERE key='sort_keys'")
        self.assertRegex(version[0], r"\Aicu-")

    def test_open_url_external_refusals(self):
        cases = [("mailto:a@b.test", error("invalid_request", "Only HTTP and HTTPS links are "
                                           "supported", "unsupported_url")),
                 ("no link", error("invalid_request", "Not a valid link", "invalid_url"))]
        for url, payload in cases:
            with self.subTest(url=url):
                self.fails("open_url_external", {"url": url}, payload)

    def test_reveal_export_before_any_export(self):
        self.fails("reveal_export", {}, error("not_found", "Nothing was exported yet",
                                              "nothing_exported"))

    def test_mcp_setup_names_the_program_beside_the_host(self):
        def quoted(path):
            if any(c in path for c in '"$`\\!'):
                return "'" + path.replace("'", "'\\''") + "'"
            return '"' + path + '"'
        for folder_name in ("with space", "it's $HOME"):
            with tempfile.TemporaryDirectory() as folder:
                program = os.path.join(folder, folder_name, "noraltac-testhost")
                os.makedirs(os.path.dirname(program))
                shutil.copy(HOST_PROGRAM, program)
                server = os.path.join(os.path.dirname(program), "noraltac-mcp")
                for installed in (False, True):
                    with self.subTest(folder=folder_name, installed=installed):
                        if installed:
                            with open(server, "w") as f:
                                f.write("#!/bin/sh\n")
                        host = Host(program)
                        try:
                            setup = host.ok("get_mcp_setup")
                        finally:
                            host.close()
                        self.assertEqual(setup, {
                            "server": server, "installed": installed,
                            "claude_code": "claude mcp add --scope user noral-tac -- "
                                           + quoted(server),
                            "codex": "codex mcp add noral-tac -- " + quoted(server),
                            "json": json.dumps({"mcpServers": {"noral-tac": {
                                "command": server}}}, indent=2)})


class DuplicatesAndReplaceTest(HostCase):

    def test_duplicates_dismiss_merge_undo(self):
        # Three spellings of one address: the parser lower-cases scheme and host.
        a = self.add("https://dup.test/page", "Dup main", tags=["one"])
        b = self.add("https://DUP.test/page", "Dup second", tags=["two"])
        c = self.add("HTTPS://dup.TEST/page", "Dup third")
        (group,) = self.ok("get_duplicates")
        self.assertEqual(list(group), ["key", "main", "bookmarks"])
        key = group["key"]
        members = sorted(x["id"] for x in group["bookmarks"])
        self.assertEqual(members, sorted([a["id"], b["id"], c["id"]]))
        self.assertEqual(self.ok("dismiss_duplicates", {"key": key, "ids": members}),
                         len(members))
        self.assertEqual(self.events.take(1), [("duplicates-changed", None)])
        self.assertEqual(self.ok("dismiss_duplicates", {"key": key, "ids": members}), 0)
        self.assertEqual(self.events.take(1), [("duplicates-changed", None)])
        self.assertEqual(self.ok("get_duplicates"), [])
        self.assertEqual(self.ok("undismiss_duplicates", {"key": key, "ids": members}),
                         len(members))
        self.assertEqual(self.events.take(1), [("duplicates-changed", None)])
        self.assertEqual(self.ok("undismiss_duplicates", {"key": "other", "ids": members}), 0)
        self.events.settle()
        empty = {"groups": 0, "trashed": 0, "title": None, "command": None}
        self.assertEqual(self.ok("merge_duplicates", {"groups": []}), empty)
        self.assertEqual(self.ok("merge_duplicates", {"groups": [{"main": a["id"],
                                                                  "others": []}]}), empty)
        self.assertEqual(self.events.drain(0.2), [])
        others = [m for m in members if m != group["main"]]
        self.fails("merge_duplicates", {"groups": [{"main": group["main"],
                                                    "others": others + others[:1]}]}, NO_ROWS)
        summary = self.ok("merge_duplicates", {"groups": [[group["main"], others]]})
        self.assertEqual((summary["groups"], summary["trashed"]), (1, len(others)))
        self.assertIsInstance(summary["command"], int)
        (event,) = self.events.take(1)
        self.assertEqual(event[0], "bookmarks-changed")
        self.assertEqual(len(event[1]), len(members))
        outcome = self.ok("undo", {"command": summary["command"]})
        self.assertEqual((outcome["outcome"], outcome["action"]), ("undone", "merge"))
        self.assertEqual(self.page()["total"], 3)
        self.events.settle()

    def test_replace_addresses(self):
        xs = [self.add("https://rep.test/%d" % i, "Rep %d" % i) for i in range(5)]
        taken = self.add("https://taken.test/", "Taken")
        targets = ["https://new.test/0", "https://new.test/same", "https://new.test/same",
                   "https://taken.test/", "not a link at all"]
        for x, target in zip(xs, targets):
            self.sql("INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, target) "
                     "VALUES (?, ?, '2025-01-01T00:00:00.000Z', 'moved', ?)",
                     (x["id"], x["url"], target))
        self.assertEqual(self.ok("replace_addresses", {"ids": []}),
                         {"replaced": 0, "skipped": 0, "address": None, "command": None})
        self.assertEqual(self.events.drain(0.2), [])
        one = self.ok("replace_addresses", {"ids": [xs[0]["id"], xs[0]["id"]]})
        self.assertEqual((one["replaced"], one["skipped"], one["address"]),
                         (1, 1, "https://new.test/0"))
        (event,) = self.events.take(1)
        self.assertEqual(event[0], "bookmark-changed")
        self.assertEqual((event[1]["bookmark"]["url"], event[1]["bookmark"]["domain"]),
                         ("https://new.test/0", "new.test"))
        rest = self.ok("replace_addresses", {"ids": [x["id"] for x in xs[1:]] + [taken["id"],
                                                                               777777]})
        # The second of two bookmarks moving to one target is skipped; so is a target that is
        # taken, and a target that is not a web link is never written.
        self.assertEqual((rest["replaced"], rest["skipped"], rest["address"]), (1, 5,
                                                                                 "https://new."
                                                                                 "test/same"))
        self.assertEqual(self.page(id=xs[4]["id"])["items"][0]["url"], xs[4]["url"])
        self.events.settle()
        outcome = self.ok("undo", {"command": one["command"]})
        self.assertEqual((outcome["outcome"], outcome["action"]), ("undone", "replace"))
        self.check_bookmark(outcome["bookmarks"][0], url=xs[0]["url"], domain="rep.test")
        self.events.settle()

    def test_rebuild_search_index(self):
        self.add("https://rebuild.test/", "Rebuild me")
        gone = self.add("https://rebuild.test/trashed", "Rebuild trashed")
        self.ok("trash_bookmark", {"id": gone["id"]})
        self.events.settle()
        self.assertEqual(self.ok("rebuild_search_index"), self.page()["total"] + self.page(
            only_trash=True)["total"])
        self.assertEqual(self.events.take(1), [("library-invalidated", None)])
        self.assertEqual(self.page(search="Rebuild")["total"], 1)


class EventOrderTest(HostCase):
    """Each command's events arrive in command order with their exact payloads; a failure
    sends nothing."""

    def test_events_follow_the_commands(self):
        script = []
        a = self.ok("add_bookmark", {"url": "https://ev.test/a", "title": "A",
                                     "collectionId": None, "tags": []})["bookmark"]
        script.append([self.changed("created", a)])
        u = self.ok("update_bookmark", {"id": a["id"], "patch": {"title": "A!"}})["bookmark"]
        script.append([self.changed("updated", u)])
        self.assertEqual(self.host.call("update_bookmark", {"id": a["id"], "patch": {
            "title": " "}})[0], 400)
        script.append([])
        t = self.ok("trash_bookmark", {"id": a["id"]})["bookmark"]
        script.append([self.changed("updated", t)])
        self.assertEqual(self.ok("delete_forever", {"id": a["id"]}), None)
        script.append([("bookmark-changed", {"kind": "deleted", "id": a["id"],
                                             "revision": t["revision"] + 1, "bookmark": None})])
        self.assertEqual(self.host.call("delete_forever", {"id": a["id"]})[0], 400)
        script.append([])
        self.ok("empty_trash")
        script.append([("library-invalidated", None)])
        want = [e for step in script for e in step]
        self.assertEqual(self.events.take(len(want)), want)
        self.assertEqual(self.events.drain(0.3), [])


class ConstraintTest(HostCase):
    """Constraint failures keep their codes: a unique index and a refusing trigger added to the
    library from outside stand for the constraints a real library can meet."""

    def test_constraint_rows(self):
        a = self.add("https://uniq.test/a", "A")
        b = self.add("https://uniq.test/b", "B")
        self.sql("CREATE UNIQUE INDEX outside_unique_notes ON bookmarks (notes) "
                 "WHERE notes = 'twin'")
        self.sql("CREATE TRIGGER outside_refusal BEFORE UPDATE OF title ON bookmarks "
                 "WHEN new.title = 'forbidden' BEGIN SELECT RAISE(ABORT, 'refused here'); END")
        self.ok("update_bookmark", {"id": a["id"], "patch": {"notes": "twin"}})
        self.events.settle()
        self.fails("update_bookmark", {"id": b["id"], "patch": {"notes": "twin"}},
                   error("conflict", "UNIQUE constraint failed: bookmarks.notes"))
        self.fails("update_bookmark", {"id": b["id"], "patch": {"title": "forbidden"}},
                   error("invalid_request", "refused here"))
        self.fails("bulk_update", {"ids": [a["id"]], "change": {"action": "move",
                                                               "collection_id": 4711}},
                   error("not_found", "FOREIGN KEY constraint failed"))
        self.assertEqual(self.events.drain(0.3), [])
        # Nothing was written and nothing journalled by the failures.
        now = self.page(id=b["id"])["items"][0]
        self.assertEqual((now["title"], now["notes"], now["revision"]),
                         ("B", None, b["revision"]))
        newest = self.ok("undo", {})
        self.assertEqual([x["id"] for x in newest["bookmarks"]], [a["id"]])
        self.events.settle()


class FrameErrorTest(unittest.TestCase):
    """Database failures of real causes reach the page with their codes."""

    def test_busy_while_another_process_holds_the_write_lock(self):
        host = start_host()
        try:
            host.ok("add_bookmark", {"url": "https://busy.test/", "title": None,
                                     "collectionId": None, "tags": []})
            holder = sqlite3.connect(host.library, timeout=1, isolation_level=None)
            holder.execute("BEGIN IMMEDIATE")
            holder.execute("INSERT INTO app_settings VALUES ('held', '1')")
            status, answer = host.call("add_bookmark", {"url": "https://busy.test/2",
                                                        "title": None, "collectionId": None,
                                                        "tags": []})
            self.assertEqual((status, answer["code"], "detail" in answer),
                             (400, "database_busy", False))
            self.assertEqual(answer["message"], "database is locked")
            status, answer = host.call("bulk_update", {"ids": [1], "change": {
                "action": "favorite", "favorite": True}})
            self.assertEqual((status, answer["code"]), (400, "database_busy"))
            holder.execute("ROLLBACK")
            holder.close()
            self.assertEqual(host.ok("get_counts")["favorites"], 0)
            host.ok("bulk_update", {"ids": [1], "change": {"action": "favorite",
                                                          "favorite": True}})
        finally:
            host.close()

    @unittest.skipUnless(namespaces_work(), "needs user and mount namespaces")
    def test_read_only_library_folder(self):
        with tempfile.TemporaryDirectory() as data:
            first = start_host(data_dir=data)
            first.ok("add_bookmark", {"url": "https://ro.test/", "title": None,
                                      "collectionId": None, "tags": []})
            first.close()
            # The same folder again, now under a read-only mount of its own.
            wrapper = ["unshare", "-rm", "sh", "-c",
                       'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && '
                       'exec "$@"', "sh", data]
            host = start_host(data_dir=data, wrapper=wrapper)
            try:
                self.assertEqual(host.ok("get_counts")["total"], 1)
                cases = [
                    ("add_bookmark", {"url": "https://ro.test/2", "title": None,
                                      "collectionId": None, "tags": []}),
                    ("update_bookmark", {"id": 1, "patch": {"title": "No"}}),
                    ("create_collection", {"name": "No", "parent": None}),
                    ("set_close_to_tray", {"enabled": False}),
                ]
                for command, args in cases:
                    with self.subTest(command=command):
                        self.assertEqual(host.call(command, args), (400, error(
                            "read_only", "attempt to write a readonly database")))
                self.assertEqual(host.ok("get_bookmarks", {"query": {}})["items"][0]["title"],
                                 "https://ro.test/")
            finally:
                host.close()

    @unittest.skipUnless(namespaces_work(), "needs user and mount namespaces")
    def test_full_disk(self):
        import random
        with tempfile.TemporaryDirectory() as data:
            wrapper = ["unshare", "-rm", "sh", "-c",
                       'mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec "$@"', "sh", data]
            host = start_host(data_dir=data, wrapper=wrapper)
            try:
                rng = random.Random(7)
                answers = []
                for i in range(12):
                    title = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz ") for _ in
                                    range(200 * 1024))
                    status, answer = host.call("add_bookmark", {
                        "url": "https://full.test/%d" % i, "title": title,
                        "collectionId": None, "tags": []})
                    check_body("add_bookmark", status, answer)
                    answers.append((status, answer if status == 400 else None))
                    if status == 400:
                        break
                self.assertEqual(answers[-1], (400, error("disk_full",
                                                          "database or disk is full")))
                saved = len(answers) - 1
                self.assertEqual(host.ok("get_counts")["total"], saved)
            finally:
                host.close()


class HostileTest(HostCase):
    """Inputs far outside what the page sends: a right answer or a clear error, nothing
    changed, the host serving on."""

    def test_hostile_inputs(self):
        b = self.add("https://hostile.test/", "Hostile")
        counts = self.ok("get_counts")
        cases = [
            ("get_bookmarks", {"query": {"search": " ".join(["a"] * 10000)}}),
            # Short texts, so that 40,000 of them stay inside the host's 1 MiB body limit.
            ("get_bookmarks", {"query": {"since": ["1"] * 40000}}),
            ("get_bookmarks", {"query": {"sort": "title", "after": {
                "at": "x", "id": 1, "key": "not hex ZZ"}}}),
            ("get_bookmark_ids", {"query": {"search": "\u0000abc\u0000"}}),
            ("all_favorite", {"ids": list(range(100000))}),
            ("delete_forever_many", {"ids": list(range(100000))}),
            ("bulk_update", {"ids": list(range(100000)), "change": {"action": "restore"}}),
            ("update_bookmark", {"id": b["id"], "patch": {"title": "x" * (500 * 1024)}}),
            ("add_bookmark", {"url": "https://nul.test/\u0000", "title": "a\u0000b",
                              "collectionId": None, "tags": ["\u0000"]}),
            ("create_collection", {"name": "Icon", "parent": None, "icon": ICON_17_BYTES}),
            ("set_collection_style", {"id": 1, "color": None, "icon": ICON_17_BYTES}),
            ("get_bookmarks", {"query": json.loads("[" * 40 + "]" * 40)}),
        ]
        statuses = {}
        for command, args in cases:
            with self.subTest(command=command):
                status, answer = self.host.call(command, args)
                statuses.setdefault(command, status)
                self.assertIn(status, (200, 400), answer)
                if status == 400:
                    self.assertTrue(isinstance(answer, str) or set(answer) <= {
                        "code", "message", "detail"}, answer)
        self.assertEqual(statuses["create_collection"], 400)
        page = self.page(since=["1"] * 3)
        self.assertEqual(page["since_counts"], [page["total"]] * 3)
        status, answer = self.host.call("get_bookmarks", raw='{"query":' + "[" * 5000
                                        + "]" * 5000 + "}")
        self.assertEqual(status, 400)
        self.events.settle()
        self.assertTrue(self.host.alive())
        counts_after = self.ok("get_counts")
        # Only the NUL link may rightly be added; the restore and the purge of live ids and
        # the refused icon change nothing.
        nul_added = self.page(search="nul.test")["total"]
        self.assertEqual(counts_after["trash"], counts["trash"])
        self.assertEqual(counts_after["total"], counts["total"] + nul_added)
        self.assertEqual([c["name"] for c in self.ok("get_collections")], [])
        self.assertEqual(self.page(id=b["id"])["items"][0]["title"],
                         "x" * (500 * 1024) if statuses["update_bookmark"] == 200 else "Hostile")


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    run_cases(verbosity=2, by_class=True)
