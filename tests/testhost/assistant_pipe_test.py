"""Assistant-tool requests over the capture socket of the real application (the test host),
sent as the tool server sends them: one JSON line each way per connection. What the
requests change is checked through the commands, the event stream and the library file.

Usage: assistant_pipe_test.py NORALTAC_TESTHOST
"""

import datetime
import json
import os
import socket
import sqlite3
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402
from capture_pipe_test import runtime_folder  # noqa: E402

HOST_PROGRAM = None
VERSION = "2.29.0"
OFF = ("Noral Tac has access for AI assistants turned off. The person can turn it on in "
       "Noral Tac: Settings \u2192 Connections.")
READ_ONLY = ("Noral Tac lets AI assistants only read the library. The person can allow adding "
             "in Noral Tac: Settings \u2192 Connections.")
NO_SUCH = "Noral Tac has no such bookmark outside the trash."
TAGS_RULE = "tags: 1 to 10 tags of at most 60 characters"
MOVE_RULE = "collection_id or collection: the collection to move it into"
BAD_URL = "url: only http and https addresses with a host can be saved"
INCOMPATIBLE = {"code": "incompatible_protocol",
                "message": "Noral Tac and its MCP server versions do not match",
                "ok": False, "protocol": 2, "version": VERSION}
UNKNOWN = {"code": "invalid_request", "message": "Unknown message", "ok": False}


def stamp(at):
    return at.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (at.microsecond // 1000)


class AssistantCase(unittest.TestCase):
    """One host per class, reached over its socket; access read_and_add unless a test sets
    another level."""

    @classmethod
    def setUpClass(cls):
        cls.name = "nt-test-" + uuid.uuid4().hex[:12]
        cls.host = Host(HOST_PROGRAM, env=dict(os.environ, NORALTAC_PIPE=cls.name))
        cls.host.wait_ready()
        cls.path = os.path.join(runtime_folder(), cls.name)
        deadline = time.monotonic() + 10
        while not os.path.exists(cls.path) and time.monotonic() < deadline:
            time.sleep(0.02)
        cls.events = cls.host.events()
        cls.host.ok("set_mcp_access", {"access": "read_and_add"})
        cls.events.drain(0.2)

    @classmethod
    def tearDownClass(cls):
        cls.events.close()
        cls.host.close()

    def line(self, data):
        """The answer line to one request line, as bytes."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.path)
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        self.assertTrue(out.endswith(b"\n"), out)
        return out

    def send(self, message):
        envelope = {"caller": "mcp", "message": message}
        return json.loads(self.line(json.dumps(envelope).encode() + b"\n"))

    def call(self, tool, arguments=None, client="test-client", **extra):
        message = {"type": "mcp", "protocol": 2, "client": client, "tool": tool}
        if arguments is not None:
            message["arguments"] = arguments
        message.update(extra)
        return self.send(message)

    def result(self, tool, arguments=None, **kw):
        answer = self.call(tool, arguments, **kw)
        self.assertTrue(answer.get("ok"), answer)
        self.assertIn("result", answer, answer)
        return answer["result"]

    def tool_error(self, tool, arguments, text, access="read_and_add"):
        self.assertEqual(self.call(tool, arguments), {"access": access, "error": text, "ok": True})

    def params_error(self, tool, arguments, text):
        self.assertEqual(self.call(tool, arguments),
                         {"code": "invalid_params", "message": text, "ok": False})

    def sql(self, statement, params=()):
        with sqlite3.connect(self.host.library, timeout=30) as db:
            rows = db.execute(statement, params).fetchall()
        db.close()
        return rows

    def setting(self, key):
        rows = self.sql("SELECT value FROM app_settings WHERE key=?", (key,))
        return rows[0][0] if rows else None

    def add(self, url, title="", collection=None, tags=()):
        return self.host.ok("add_bookmark", {"url": url, "title": title or None,
                                              "collectionId": collection, "tags": list(tags)})["bookmark"]


class RequestTest(AssistantCase):

    def test_protocol_and_message_shapes(self):
        cases = [
            ({"type": "mcp", "protocol": 2}, None),
            ({"type": "mcp", "protocol": 1, "tool": "list_tags"}, INCOMPATIBLE),
            ({"type": "mcp", "protocol": 3}, INCOMPATIBLE),
            ({"type": "mcp", "protocol": None}, INCOMPATIBLE),
            ({"type": "mcp"}, INCOMPATIBLE),
            ({"type": "mcp", "protocol": "2"}, UNKNOWN),
            ({"type": "mcp", "protocol": -2}, UNKNOWN),
            ({"type": "mcp", "protocol": 2 ** 32 + 2}, UNKNOWN),
            ({"type": "mcp", "protocol": 2, "client": 5, "tool": "list_tags"}, UNKNOWN),
            ({"type": "mcp", "protocol": 2, "client": None, "tool": "list_tags"}, UNKNOWN),
            ({"type": "mcp", "protocol": 2, "tool": "Search_Bookmarks"},
             {"code": "unknown_tool", "message": "Noral Tac has no tool Search_Bookmarks",
              "ok": False}),
        ]
        for message, answer in cases:
            with self.subTest(message=message):
                got = self.send(message)
                if answer is None:
                    self.assertEqual(got, {"access": "read_and_add", "ok": True})
                else:
                    self.assertEqual(got, answer)

    def test_reply_keys_are_in_byte_order(self):
        raw = self.line(b'{"message":{"type":"mcp","protocol":0}}\n')
        self.assertEqual(raw, (b'{"code":"incompatible_protocol","message":"Noral Tac and its MCP'
                               b' server versions do not match","ok":false,"protocol":2,'
                               b'"version":"2.29.0"}\n'))
        raw = self.line(b'{"message":{"type":"mcp","protocol":2,"tool":"list_tags"}}\n')
        self.assertTrue(raw.startswith(b'{"access":"read_and_add","ok":true,"result":{'), raw)
        # The array form of the message.
        raw = self.line(b'{"message":{"type":"mcp","protocol":2,"tool":"get_bookmark",'
                        b'"arguments":{"id":999999}}}\n')
        self.assertEqual(raw, ('{"access":"read_and_add","error":"%s","ok":true}\n'
                               % NO_SUCH).encode())

    def test_access_levels(self):
        h = self.host
        try:
            h.ok("set_mcp_access", {"access": "off"})
            self.events.drain(0.2)
            self.assertEqual(self.send({"type": "mcp", "protocol": 2}), {"access": "off", "ok": True})
            self.tool_error("list_tags", None, OFF, access="off")
            h.ok("set_mcp_access", {"access": "read"})
            self.assertIn("result", self.call("search_bookmarks", {}))
            self.tool_error("add_bookmark", {"url": "https://refused.test/"}, READ_ONLY,
                            access="read")
            self.assertEqual(self.sql("SELECT count(*) FROM bookmarks WHERE url LIKE "
                                      "'%refused.test%'"), [(0,)])
            # A damaged setting closes the assistants out.
            self.sql("UPDATE app_settings SET value='READ' WHERE key='mcp_access'")
            self.tool_error("search_bookmarks", {}, OFF, access="off")
        finally:
            h.ok("set_mcp_access", {"access": "read_and_add"})
            self.events.drain(0.3)

    def test_the_probe_records_no_contact(self):
        self.sql("DELETE FROM app_settings WHERE key IN ('mcp_last_client','mcp_last_at')")
        self.events.drain(0.3)
        self.send({"type": "mcp", "protocol": 2, "client": "Probe"})
        self.send({"type": "mcp", "protocol": 2, "client": "Probe", "tool": "nope"})
        self.assertIsNone(self.setting("mcp_last_client"))
        self.assertEqual(self.events.drain(0.3), [])

    def test_client_names(self):
        cases = [
            ("  Claude-Desktop  ", "Claude"), ("claude desktop", "Claude"), ("CLAUDE", "Claude"),
            ("claude-code", "Claude Code"), ("VSCode", "VS Code"),
            ("Visual Studio Code", "VS Code"), ("cursor-agent", "Cursor"), ("Zed", "Zed"),
            (" Zed\u200b Editor ", "Zed Editor"), ("x" * 150, "x" * 100 + "\u2026"),
            ("y" * 100, "y" * 100),
        ]
        for client, shown in cases:
            with self.subTest(client=client):
                self.call("list_tags", client=client)
                self.assertEqual(self.setting("mcp_last_client"), shown)
        self.send({"type": "mcp", "protocol": 2, "tool": "list_tags"})
        self.assertEqual(self.setting("mcp_last_client"), "")
        self.events.drain(0.3)

    def test_contact_is_noted_once_a_minute_per_client(self):
        self.events.drain(0.2)
        self.call("list_tags", client="Minute")
        first = self.events.take(1)
        self.assertEqual(first[0][0], "mcp-status")
        self.assertEqual(first[0][1]["last_client"], "Minute")
        self.assertEqual(first[0][1]["last_at"], self.setting("mcp_last_at"))
        self.assertEqual(list(first[0][1]), ["access", "mode", "last_client", "last_at"])
        now = datetime.datetime.now(datetime.timezone.utc)
        cases = [
            # (stored age in seconds, client, noted)
            (10, "Minute", False),
            (59, "Minute", False),
            (61, "Minute", True),
            (10, "Other", True),
            (-3600, "Other", True),  # stored in the future: the clock was set back
        ]
        for age, client, noted in cases:
            with self.subTest(age=age, client=client):
                stored = stamp(now - datetime.timedelta(seconds=age))
                self.sql("UPDATE app_settings SET value=? WHERE key='mcp_last_at'", (stored,))
                # Also refused calls are noted.
                self.call("list_tags", client=client)
                seen = self.events.drain(0.4)
                if noted:
                    self.assertEqual([e for e, _ in seen], ["mcp-status"])
                    self.assertNotEqual(self.setting("mcp_last_at"), stored)
                    self.assertEqual(self.setting("mcp_last_client"), client)
                else:
                    self.assertEqual(seen, [])
                    self.assertEqual(self.setting("mcp_last_at"), stored)
                self.sql("UPDATE app_settings SET value='Minute' WHERE key='mcp_last_client'")
        self.sql("UPDATE app_settings SET value='not a time' WHERE key='mcp_last_at'")
        self.call("list_tags", client="Minute")
        self.assertEqual([e for e, _ in self.events.drain(0.4)], ["mcp-status"])


class ReadingToolsTest(AssistantCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        h = cls.host
        cls.work = h.ok("create_collection", {"name": "Work", "parent": None})
        cls.inner = h.ok("create_collection", {"name": "Inner", "parent": cls.work["id"]})
        cls.made = []
        for i in range(25):
            coll = [None, cls.work["id"], cls.inner["id"]][i % 3]
            cls.made.append(cls.add(cls, "https://read%d.test/p" % i, "Item %02d" % i,
                                    coll, ["even"] if i % 2 == 0 else ["odd"]))
        cls.events.drain(0.5)

    def test_empty_search_lists_the_newest_twenty(self):
        for args in (None, {}, []):
            with self.subTest(args=args):
                r = self.result("search_bookmarks", args)
                self.assertEqual(list(r), ["bookmarks", "next_cursor", "total", "truncated"])
                self.assertEqual(len(r["bookmarks"]), 20)
                self.assertGreaterEqual(r["total"], 25)
                self.assertFalse(r["truncated"])
                self.assertIsInstance(r["next_cursor"], str)
        newest = self.result("search_bookmarks", {})["bookmarks"][0]
        self.assertEqual(list(newest), ["collection", "collection_id", "favorite", "id",
                                        "in_reading", "inbox", "read", "saved_at", "site",
                                        "tags", "title", "url"])
        self.assertEqual(newest["id"], self.made[-1]["id"])
        self.assertEqual(newest["collection"], None)
        second = self.result("search_bookmarks", {})["bookmarks"][1]
        self.assertEqual((second["collection"], second["collection_id"]),
                         ("Inner", self.inner["id"]))
        self.assertEqual(newest["site"], "read24.test")
        self.assertTrue(newest["inbox"])

    def test_limits_and_cursors(self):
        self.assertEqual(len(self.result("search_bookmarks", {"limit": 0})["bookmarks"]), 1)
        self.assertLessEqual(len(self.result("search_bookmarks", {"limit": 500})["bookmarks"]), 50)
        first = self.result("search_bookmarks", {"limit": 10})
        second = self.result("search_bookmarks", {"limit": 10, "cursor": first["next_cursor"]})
        self.assertIsNone(second["total"])
        ids = [b["id"] for b in first["bookmarks"] + second["bookmarks"]]
        self.assertEqual(len(set(ids)), 20)
        empty = self.result("search_bookmarks", {"limit": 10, "cursor": ""})
        self.assertEqual(empty["bookmarks"], first["bookmarks"])
        self.assertIsNotNone(empty["total"])
        for cursor in ("abc", "{}", "[1,2]", '{"at":"x","id":1} x'):
            with self.subTest(cursor=cursor):
                self.tool_error("search_bookmarks", {"cursor": cursor},
                                "cursor: not a next_cursor of Noral Tac")

    def test_argument_errors(self):
        for tool, args in [("search_bookmarks", {"limit": -1}),
                           ("search_bookmarks", {"limit": "5"}),
                           ("search_bookmarks", {"sort": "title"}),
                           ("search_bookmarks", {"filter": "trash"}),
                           ("get_bookmark", {}),
                           ("get_bookmark", {"id": "1"}),
                           ("list_tags", {"x": 1}),
                           ("list_collections", {"limit": 1}),
                           ("list_tags", "all")]:
            with self.subTest(tool=tool, args=args):
                answer = self.call(tool, args)
                self.assertEqual((answer["code"], answer["ok"]), ("invalid_params", False), answer)
                self.assertIsInstance(answer["message"], str)
        answer = self.call("list_tags", {"x": 1})
        self.assertTrue(answer["message"].endswith("there are no fields"), answer)
        for args in (None, {}):
            self.assertIn("tags", self.result("list_tags", args))
        # Whole numbers written with a fraction part of zero are the integers the schemas ask for.
        page = self.result("search_bookmarks", {"limit": 2.0, "collection_id": float(self.work["id"])})
        self.assertEqual(len(page["bookmarks"]), 2)
        first = page["bookmarks"][0]["id"]
        self.assertEqual(self.result("get_bookmark", {"id": float(first)})["bookmark"]["id"], first)
        self.assertEqual(self.call("get_bookmark", {"id": first + 0.5})["code"], "invalid_params")

    def test_collections_by_id_and_name(self):
        in_work = self.result("search_bookmarks", {"collection_id": self.work["id"], "limit": 50})
        # The collection and the one inside it.
        self.assertEqual(len(in_work["bookmarks"]), 16)
        by_name = self.result("search_bookmarks", {"collection": "  wORK ", "limit": 50})
        self.assertEqual(by_name["bookmarks"], in_work["bookmarks"])
        both = self.result("search_bookmarks", {"collection": "Work",
                                                "collection_id": self.inner["id"], "limit": 50})
        self.assertEqual(len(both["bookmarks"]), 8)
        blank = self.result("search_bookmarks", {"collection": "   ", "limit": 50})
        self.assertGreaterEqual(len(blank["bookmarks"]), 25)
        self.tool_error("search_bookmarks", {"collection_id": 99999},
                        "Noral Tac has no collection with id 99999; list_collections lists them.")
        self.tool_error("search_bookmarks", {"collection": " Nowhere "},
                        "Noral Tac has no collection named \u00abNowhere\u00bb; give its "
                        "collection_id from list_collections.")

    def test_tag_query_and_filters(self):
        odd = self.result("search_bookmarks", {"tag": " ODD ", "limit": 50})["bookmarks"]
        self.assertEqual(len(odd), 12)
        found = self.result("search_bookmarks", {"query": "Item 07"})["bookmarks"]
        self.assertEqual([b["id"] for b in found], [self.made[7]["id"]])
        unread, done = self.made[3]["id"], self.made[4]["id"]
        bulk = lambda change: self.host.ok("bulk_update", {"ids": [unread, done], "change": change})  # noqa: E731
        bulk({"action": "reading", "reading": True})
        self.host.ok("bulk_update", {"ids": [done], "change": {"action": "read", "read": True}})
        try:
            reading = self.result("search_bookmarks", {"filter": "reading"})["bookmarks"]
            self.assertEqual([b["id"] for b in reading], [unread, done])
            self.assertEqual([(b["in_reading"], b["read"]) for b in reading],
                             [(True, False), (True, True)])
            fav = self.result("search_bookmarks", {"filter": "favorites"})["bookmarks"]
            self.assertEqual(fav, [])
        finally:
            bulk({"action": "reading", "reading": False})
            self.events.drain(0.3)

    def test_get_bookmark(self):
        b = self.made[1]
        self.host.ok("update_bookmark", {"id": b["id"], "patch": {"notes": "my\u200b notes" + "n" * 4000}})
        self.events.drain(0.3)
        got = self.result("get_bookmark", {"id": b["id"]})["bookmark"]
        self.assertEqual(got["notes"], "my notes" + "n" * 3992 + "\u2026")
        self.assertIsNone(got["description"])
        self.assertEqual(list(got), ["collection", "collection_id", "description", "favorite",
                                     "id", "in_reading", "inbox", "notes", "read", "saved_at",
                                     "site", "tags", "title", "updated_at", "url"])
        self.assertEqual(got["updated_at"], self.sql("SELECT updated_at FROM bookmarks WHERE id=?",
                                                     (b["id"],))[0][0])
        self.assertEqual(self.result("get_bookmark", [b["id"]])["bookmark"]["id"], b["id"])
        gone = self.add("https://gone.test/")
        self.host.ok("trash_bookmark", {"id": gone["id"]})
        self.events.drain(0.3)
        for bid in (gone["id"], 123456789):
            self.tool_error("get_bookmark", {"id": bid}, NO_SUCH)

    def test_record_limits(self):
        long_url = "https://long.test/" + "a" * 3000
        b = self.add(long_url, "t", tags=["t%02d" % i for i in range(25)])
        self.events.drain(0.3)
        got = self.result("get_bookmark", {"id": b["id"]})["bookmark"]
        self.assertEqual(got["url"], long_url[:2048] + "\u2026")
        self.assertEqual(len(got["tags"]), 20)
        self.host.ok("trash_bookmark", {"id": b["id"]})
        self.events.drain(0.3)

    def test_lists(self):
        colls = self.result("list_collections")
        self.assertEqual(colls["truncated"], False)
        work = [c for c in colls["collections"] if c["name"] == "Work"][0]
        inner = [c for c in colls["collections"] if c["name"] == "Inner"][0]
        self.assertEqual(work, {"bookmarks": 8, "id": self.work["id"], "name": "Work",
                                "parent_id": None})
        self.assertEqual(inner["parent_id"], self.work["id"])
        tags = self.result("list_tags", None)
        self.assertEqual(tags["tags"][:2], [{"bookmarks": 13, "name": "even"},
                                            {"bookmarks": 12, "name": "odd"}])


class BudgetTest(AssistantCase):
    """Replies stay within 64 KiB of items; lists stop at 500 entries."""

    def test_many_tags_and_large_records(self):
        h = self.host
        for i in range(0, 600, 100):
            h.ok("add_bookmark", {"url": "https://many.test/%d" % i, "title": None,
                                  "collectionId": None,
                                  "tags": ["tag%03d" % j for j in range(i, i + 100)]})
        tags = self.result("list_tags")
        self.assertEqual(len(tags["tags"]), 500)
        self.assertTrue(tags["truncated"])
        # 50 records of some 2.5 KiB each do not fit into 63 KiB.
        for i in range(50):
            h.ok("add_bookmark", {"url": "https://big.test/%02d/" % i + "a" * 2000,
                                  "title": "TTTT " + "T" * 400, "collectionId": None, "tags": []})
        self.events.drain(0.5)
        page = self.result("search_bookmarks", {"query": "TTTT", "limit": 50})
        self.assertTrue(page["truncated"])
        shown = page["bookmarks"]
        self.assertGreater(len(shown), 0)
        self.assertLess(len(shown), 50)
        size = 1024 + sum(len(json.dumps(b, separators=(",", ":"), ensure_ascii=False).encode()) + 1
                          for b in shown)
        self.assertLessEqual(size, 65536)
        rest = self.result("search_bookmarks", {"query": "TTTT", "limit": 50,
                                                "cursor": page["next_cursor"]})
        ids = [b["id"] for b in shown] + [b["id"] for b in rest["bookmarks"]]
        self.assertEqual(len(ids), len(set(ids)))
        self.assertEqual(ids[len(shown)], ids[len(shown) - 1] - 1)
        self.assertEqual(len(ids), 50)


class ChangingToolsTest(AssistantCase):

    def test_add_bookmark(self):
        self.call("list_tags")
        self.events.drain(0.3)
        for url in ("ftp://files.test/a", "not an address", "https://"):
            with self.subTest(url=url):
                self.tool_error("add_bookmark", {"url": url}, BAD_URL)
        self.assertEqual(self.events.drain(0.3), [])
        r = self.result("add_bookmark", {"url": "https://new.test/a", "title": "   "},
                        client="Claude")
        self.assertEqual(r["outcome"], "created")
        # Saved as a link without a title: the library shows its address instead.
        self.assertEqual(r["bookmark"]["title"], self.sql(
            "SELECT title FROM bookmarks WHERE id=?", (r["bookmark"]["id"],))[0][0])
        self.assertEqual(self.add("https://new.test/b")["title"], self.sql(
            "SELECT title FROM bookmarks WHERE url='https://new.test/b'")[0][0])
        events = self.events.take(1, skip=("library-status", "mcp-status"))
        self.assertEqual(events[0][0], "bookmark-changed")
        self.assertEqual(events[0][1]["kind"], "created")
        self.assertEqual(events[0][1]["id"], r["bookmark"]["id"])
        self.assertEqual(self.sql("SELECT source, source_name FROM bookmarks WHERE id=?",
                                  (r["bookmark"]["id"],)), [("mcp", "Claude")])
        again = self.result("add_bookmark", {"url": "https://new.test/a"})
        self.assertEqual((again["outcome"], again["bookmark"]["id"]),
                         ("existing", r["bookmark"]["id"]))
        self.host.ok("trash_bookmark", {"id": r["bookmark"]["id"]})
        self.events.drain(0.3)
        back = self.result("add_bookmark", {"url": "https://new.test/a"})
        self.assertEqual((back["outcome"], back["bookmark"]["id"]), ("restored", r["bookmark"]["id"]))
        long = self.result("add_bookmark", {"url": "https://new.test/long", "title": "L" * 400})
        self.assertEqual(long["bookmark"]["title"], "L" * 300 + "\u2026")
        self.params_error("add_bookmark", {"title": "x"}, self.call("add_bookmark", {})["message"])
        self.events.drain(0.5)

    def test_tag_bookmark(self):
        b = self.add("https://tag.test/")
        self.events.drain(0.3)
        r = self.result("tag_bookmark", {"id": b["id"], "tags": ["  Recipes ", "", "recipes"]})
        self.assertTrue(r["changed"])
        self.assertEqual(r["bookmark"]["tags"], ["recipes"])
        events = self.events.take(1, skip=("library-status", "mcp-status"))
        self.assertEqual((events[0][0], events[0][1]["kind"], events[0][1]["id"]),
                         ("bookmark-changed", "updated", b["id"]))
        r = self.result("tag_bookmark", {"id": b["id"], "tags": ["RECIPES"]})
        self.assertFalse(r["changed"])
        self.assertEqual(self.events.drain(0.3), [])
        for tags in (["t%d" % i for i in range(11)], [], ["  ", ""], ["x" * 61]):
            with self.subTest(tags=tags):
                self.params_error("tag_bookmark", {"id": b["id"], "tags": tags}, TAGS_RULE)
        self.assertTrue(self.result("tag_bookmark", {"id": b["id"], "tags": ["y" * 60]})["changed"])
        self.events.drain(0.3)

    def test_favorite_and_undo(self):
        b = self.add("https://fav.test/")
        self.events.drain(0.3)
        r = self.result("set_favorite", {"id": b["id"], "favorite": True})
        self.assertTrue(r["changed"] and r["bookmark"]["favorite"])
        self.events.take(1, skip=("library-status", "mcp-status"))
        same = self.result("set_favorite", {"id": b["id"], "favorite": True})
        self.assertFalse(same["changed"])
        self.assertEqual(self.events.drain(0.3), [])
        revision = self.sql("SELECT revision FROM bookmarks WHERE id=?", (b["id"],))[0][0]
        off = self.result("set_favorite", [b["id"], False])
        self.assertTrue(off["changed"])
        self.assertEqual(self.sql("SELECT revision, is_favorite FROM bookmarks WHERE id=?",
                                  (b["id"],)), [(revision + 1, 0)])
        self.events.take(1, skip=("library-status", "mcp-status"))
        # The window's Ctrl Z goes through the journal entry the edit wrote.
        undone = self.host.ok("undo", {})
        self.assertEqual((undone["outcome"], undone["action"]), ("undone", "favorite"))
        self.assertEqual(self.sql("SELECT is_favorite FROM bookmarks WHERE id=?", (b["id"],)),
                         [(1,)])
        self.events.drain(0.3)

    def test_move_to_collection(self):
        box = self.host.ok("create_collection", {"name": "Recipes Box", "parent": None})
        b = self.add("https://move.test/")
        self.events.drain(0.3)
        r = self.result("move_to_collection", {"id": b["id"], "collection": "recipes BOX"})
        self.assertEqual((r["changed"], r["bookmark"]["collection"], r["bookmark"]["collection_id"]),
                         (True, "Recipes Box", box["id"]))
        self.assertTrue(r["bookmark"]["inbox"])
        self.events.take(1, skip=("library-status", "mcp-status"))
        self.assertFalse(self.result("move_to_collection",
                                     {"id": b["id"], "collection_id": box["id"]})["changed"])
        self.tool_error("move_to_collection", {"id": b["id"], "collection_id": 99999},
                        "Noral Tac has no collection with id 99999; list_collections lists them.")
        for args in ({"id": b["id"]}, {"id": b["id"], "collection": None},
                     {"id": b["id"], "collection": "   "},
                     {"id": b["id"], "collection_id": None, "collection": ""}):
            with self.subTest(args=args):
                self.params_error("move_to_collection", args, MOVE_RULE)
        undone = self.host.ok("undo", {})
        self.assertEqual(undone["action"], "move")
        self.events.drain(0.3)

    def test_edits_of_missing_and_trashed_bookmarks(self):
        gone = self.add("https://trashed.test/")
        self.host.ok("trash_bookmark", {"id": gone["id"]})
        box = self.host.ok("create_collection", {"name": "Gone Box", "parent": None})
        self.events.drain(0.3)
        for bid in (gone["id"], 987654321):
            for tool, args in [("tag_bookmark", {"id": bid, "tags": ["a"]}),
                               ("set_favorite", {"id": bid, "favorite": True}),
                               ("move_to_collection", {"id": bid, "collection_id": box["id"]})]:
                with self.subTest(tool=tool, id=bid):
                    self.tool_error(tool, args, NO_SUCH)
        self.assertEqual(self.events.drain(0.3, skip=("library-status", "mcp-status")), [])


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
