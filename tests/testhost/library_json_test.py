#!/usr/bin/env python3
"""The library JSON copy end to end through noraltac-testhost: export through the save
dialog, check and restore in both modes, every refusal of a copy, hostile copies, and the
backup copy commands.

    library_json_test.py /path/to/noraltac-testhost [--long]

--long adds the copies of 256 MiB and the 200,000-deep collection chain at full size.
"""

import copy
import json
import os
import re
import sqlite3
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host, error, namespaces_work  # noqa: E402

HOST_PROGRAM = None
LONG = False
STAMP = re.compile(r'"exported_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"')

FIXTURE = {
    "format": "noral-tac", "version": 1, "exported_at": "2024-05-01T10:00:00.000Z",
    "app_version": "2.28.0",
    "collections": [
        {"uid": "c-work", "name": "Work", "color": "blue", "icon": None,
         "created_at": "2024-01-01T00:00:00Z", "position": 1},
        # A colour outside the palette is dropped; the name is trimmed; the offset is
        # turned into UTC.
        {"uid": "c-home", "name": " Home ", "color": "purple", "icon": "folder",
         "created_at": "2024-01-02T01:00:00+01:00", "position": 0, "comment": [1, {"x": 2}]},
        {"uid": "c-rec", "name": "Recipes", "created_at": "2024-01-03T00:00:00.123456Z",
         "parent": "c-home", "position": 0},
    ],
    "tags": [
        {"uid": "t-1", "name": "News", "created_at": "2024-02-01T00:00:00Z"},
        {"uid": "t-2", "name": "unused", "created_at": "2024-02-02T00:00:00Z"},
        {"uid": "t-3", "name": "b", "created_at": "2024-02-03T00:00:00Z"},
    ],
    "bookmarks": [
        {"uid": "b-1", "url": " https://example.com/a ", "title": "A \"quoted\" title",
         "description": None, "notes": "line\nbreak\t\u0001", "domain": "",
         "image_url": "http://localhost/x.png", "favicon_url": "https://example.com/f.ico",
         "site_name": "  Example   Site ", "is_favorite": True, "collection": "c-rec",
         "tags": [" News", "news", "", "B"], "source": "app",
         "created_at": "2024-03-01T12:00:00Z", "updated_at": "2024-03-02T12:00:00Z",
         "triaged_at": None, "deleted_at": None, "reading_progress": 0.25},
        {"uid": "b-2", "url": "https://example.org/\u00e9", "title": "Trashed",
         "domain": "example.org", "is_favorite": False, "tags": [],
         "created_at": "2024-03-01T13:00:00Z", "updated_at": "2024-03-01T13:00:00Z",
         "triaged_at": "2024-03-01T13:00:00Z", "deleted_at": "2024-03-05T00:00:00Z",
         "reading_at": "2024-03-01T14:00:00Z", "read_at": "2024-03-01T15:00:00Z",
         "source_name": "My list", "reading_progress": 7},
    ],
}

EXPECTED = """{
  "format": "noral-tac",
  "version": 1,
  "exported_at": "STAMP",
  "app_version": "2.29.0",
  "collections": [
    {
      "uid": "c-home",
      "name": "Home",
      "color": null,
      "icon": "folder",
      "created_at": "2024-01-02T00:00:00.000Z",
      "position": 0
    },
    {
      "uid": "c-rec",
      "name": "Recipes",
      "color": null,
      "icon": null,
      "created_at": "2024-01-03T00:00:00.123Z",
      "position": 0,
      "parent": "c-home"
    },
    {
      "uid": "c-work",
      "name": "Work",
      "color": "blue",
      "icon": null,
      "created_at": "2024-01-01T00:00:00.000Z",
      "position": 1
    }
  ],
  "tags": [
    {
      "uid": "t-3",
      "name": "b",
      "created_at": "2024-02-03T00:00:00.000Z"
    },
    {
      "uid": "t-1",
      "name": "news",
      "created_at": "2024-02-01T00:00:00.000Z"
    },
    {
      "uid": "t-2",
      "name": "unused",
      "created_at": "2024-02-02T00:00:00.000Z"
    }
  ],
  "bookmarks": [
    {
      "uid": "b-2",
      "url": "https://example.org/\u00e9",
      "title": "Trashed",
      "description": null,
      "notes": null,
      "domain": "example.org",
      "image_url": null,
      "favicon_url": null,
      "is_favorite": false,
      "collection": null,
      "tags": [],
      "source": null,
      "source_name": "My list",
      "created_at": "2024-03-01T13:00:00.000Z",
      "updated_at": "2024-03-01T13:00:00.000Z",
      "triaged_at": "2024-03-01T13:00:00.000Z",
      "deleted_at": "2024-03-05T00:00:00.000Z",
      "reading_at": "2024-03-01T14:00:00.000Z",
      "reading_progress": 1.0,
      "read_at": "2024-03-01T15:00:00.000Z"
    },
    {
      "uid": "b-1",
      "url": "https://example.com/a",
      "title": "A \\"quoted\\" title",
      "description": null,
      "notes": "line\\nbreak\\t\\u0001",
      "domain": "example.com",
      "image_url": null,
      "favicon_url": "https://example.com/f.ico",
      "site_name": "Example Site",
      "is_favorite": true,
      "collection": "c-rec",
      "tags": [
        "b",
        "news"
      ],
      "source": "app",
      "created_at": "2024-03-01T12:00:00.000Z",
      "updated_at": "2024-03-02T12:00:00.000Z",
      "triaged_at": null,
      "deleted_at": null,
      "reading_progress": 0.25
    }
  ]
}
"""

# The copy that goes back and forth names its records by UUIDs, as this program does (a
# restore gives any other uid a new one); the short names above stand for them.
UIDS = {name: f"5e1ec7ed-0000-4000-8000-{i:012x}" for i, name in enumerate(
    ("c-work", "c-home", "c-rec", "t-1", "t-2", "t-3", "b-1", "b-2"), 1)}


def with_uids(value):
    if isinstance(value, dict):
        return {k: with_uids(v) for k, v in value.items()}
    if isinstance(value, list):
        return [with_uids(v) for v in value]
    return UIDS.get(value, value) if isinstance(value, str) else value


NAMED_BY_UUIDS = with_uids(FIXTURE)
for _name, _uid in UIDS.items():
    EXPECTED = EXPECTED.replace(f'"{_name}"', f'"{_uid}"')


def without_stamp(text):
    return STAMP.sub('"exported_at": "STAMP"', text)


def start():
    host = Host(HOST_PROGRAM)
    host.wait_ready()
    return host


def damaged(item, index, damage, detail):
    return {"problem": "damaged", "item": item, "index": index, "damage": damage,
            "detail": detail}


def with_change(change):
    doc = copy.deepcopy(FIXTURE)
    change(doc)
    return json.dumps(doc, ensure_ascii=False)


def rejected(problem):
    return (200, {"outcome": "rejected", "problem": problem})


class ExportAndRestoreTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.files.cleanup()

    def export(self, host, name, args=None):
        path = os.path.join(self.files.name, name)
        host.queue_dialogs({"path": path})
        status, answer = host.call("export_library", dict({"format": "json"}, **(args or {})))
        self.assertEqual(status, 200, answer)
        return path, answer

    def test_round_trip(self):
        first = start()
        try:
            self.assertEqual(first.call("check_restore", {"content": json.dumps(NAMED_BY_UUIDS)}),
                             (200, {"outcome": "ready", "preview": {
                                 "bookmarks": 2, "collections": 3, "tags": 3,
                                 "exported_at": "2024-05-01T10:00:00.000Z", "current": 0}}))
            status, answer = first.call("restore_library",
                                        {"content": json.dumps(NAMED_BY_UUIDS), "mode": "replace"})
            self.assertEqual(status, 200)
            backup = answer["summary"].pop("backup")
            self.assertRegex(backup, r"\Anoraltac\.before-restore-\d{8}-\d{9}Z\.db\Z")
            self.assertEqual(answer, {"outcome": "restored", "summary": {
                "added": 2, "in_inbox": 1, "in_trash": 1, "existing": 0,
                "collections": ["Work", "Home", "Recipes"], "tags": 3}})
            # The restored rows are found by search, titles and notes alike.
            for words, urls in (("quoted", ["https://example.com/a"]),
                                ("break", ["https://example.com/a"]), ("nothing", [])):
                found = first.ok("get_bookmarks", {"query": {"search": words}})["items"]
                self.assertEqual([b["url"] for b in found], urls, words)
            path, answer = self.export(first, "first.json")
            self.assertEqual(answer, {"outcome": "saved", "file_name": "first.json", "count": 2})
            self.assertEqual(first.dialogs()["asked"][-1], {
                "kind": "save", "filters": [{"name": "JSON", "extensions": ["json"]}],
                "folder": None, "name": answer and first.dialogs()["asked"][-1]["name"],
                "parent": "main"})
            self.assertRegex(first.dialogs()["asked"][-1]["name"],
                             r"\Anoral-tac-\d{4}-\d\d-\d\d\.json\Z")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            self.assertEqual(without_stamp(text), EXPECTED)
            # Python's own writer gives the same bytes.
            self.assertEqual(json.dumps(json.loads(text), indent=2, ensure_ascii=False) + "\n",
                             text)
            # Chosen bookmarks bring their collection with its ancestors and their tags
            # only; a chosen bookmark in the trash comes too.
            ids = [b["id"] for b in first.ok("get_bookmarks", {"query": {"search": "quoted"}})
                   ["items"]]
            trashed = first.ok("get_bookmarks", {"query": {"search": "Trashed", "only_trash": True}})
            ids += [b["id"] for b in trashed["items"]]
            path, answer = self.export(first, "chosen.json", {"ids": ids})
            self.assertEqual(answer["count"], len(ids))
            with open(path, encoding="utf-8") as f:
                chosen = json.load(f)
            self.assertEqual([c["uid"] for c in chosen["collections"]], with_uids(["c-home", "c-rec"]))
            self.assertEqual([t["uid"] for t in chosen["tags"]], with_uids(["t-3", "t-1"]))
            self.assertEqual(len(ids), 2)
            self.assertEqual([b["uid"] for b in chosen["bookmarks"]], with_uids(["b-2", "b-1"]))
            # Merging the copy back adds nothing.
            self.assertEqual(first.call("restore_library", {"content": text, "mode": "merge"}),
                             (200, {"outcome": "restored", "summary": {
                                 "added": 0, "in_inbox": 0, "in_trash": 0, "existing": 2,
                                 "collections": [], "tags": 0, "backup": None}}))
        finally:
            first.close()

        second = start()
        try:
            status, answer = second.call("restore_library", {"content": text, "mode": "replace"})
            self.assertEqual((status, answer["summary"]["added"]), (200, 2))
            again, _ = self.export(second, "second.json")
            with open(again, encoding="utf-8") as f:
                self.assertEqual(without_stamp(f.read()), without_stamp(text))
            status, answer = second.call("restore_library", {"content": text, "mode": "merge"})
            self.assertEqual((answer["summary"]["added"], answer["summary"]["existing"]), (0, 2))
            # Chosen bookmarks only: the name says so, an empty choice writes none.
            path, answer = self.export(second, "none.json", {"ids": []})
            self.assertEqual(answer, {"outcome": "saved", "file_name": "none.json", "count": 0})
            self.assertRegex(second.dialogs()["asked"][-1]["name"],
                             r"\Anoral-tac-selected-\d{4}-\d\d-\d\d\.json\Z")
            with open(path, encoding="utf-8") as f:
                empty = json.load(f)
            self.assertEqual((empty["collections"], empty["tags"], empty["bookmarks"]),
                             ([], [], []))
        finally:
            second.close()

    def test_export_outcomes(self):
        host = start()
        try:
            host.queue_dialogs({"cancel": True})
            self.assertEqual(host.call("export_library", {"format": "json"}),
                             (200, {"outcome": "cancelled"}))
            missing = os.path.join(self.files.name, "gone", "x.json")
            host.queue_dialogs({"path": missing})
            self.assertEqual(host.call("export_library", {"format": "json"}), (200, {
                "outcome": "failed", "file_name": "x.json",
                "folder": os.path.dirname(missing), "problem": "other",
                "detail": "No such file or directory"}))
            # Nothing was written, so there is nothing to show.
            self.assertEqual(host.call("reveal_export"),
                             (400, error("not_found", "Nothing was exported yet",
                                         "nothing_exported")))
            before = len(host.dialogs()["asked"])
            self.assertEqual(host.call("export_library", {"format": "csv"}),
                             (400, error("invalid_request", "CSV needs column titles")))
            self.assertEqual(len(host.dialogs()["asked"]), before)
            self.assertEqual(host.call("export_library", {"format": "pdf"})[0], 400)
        finally:
            host.close()


# Inside the host's own mount namespace: a full 64 KiB file system, a read-only mount and a
# file mounted over the target, each holding out.json with "old" in it.
MOUNTS = """
set -e
cd "$1"; shift
mount -t tmpfs -o size=64k tmpfs small
echo old > small/out.json
dd if=/dev/zero of=small/fill bs=4096 2>/dev/null || true
mount --bind ro ro
mount -o remount,bind,ro ro
mount --bind cover busy/out.json
exec "$@"
"""


@unittest.skipUnless(namespaces_work(), "needs user and mount namespaces")
class WriteFailureTest(unittest.TestCase):
    def test_failures_leave_the_target_and_no_temporary(self):
        places = tempfile.TemporaryDirectory()
        root = places.name
        for name in ("small", "ro", "busy"):
            os.mkdir(os.path.join(root, name))
        for path, text in (("ro/out.json", "old\n"), ("busy/out.json", "old\n"),
                           ("cover", "cover\n")):
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        host = Host(HOST_PROGRAM, wrapper=("unshare", "-rm", "sh", "-c", MOUNTS, "sh", root))
        try:
            host.wait_ready()
            # The host's view of the folders, through its own mounts.
            seen = "/proc/%d/root%s" % (host.process.pid, root)
            for folder, problem, inside in (("small", "disk_full", "old\n"),
                                            ("ro", "no_permission", "old\n"),
                                            ("busy", "in_use", "cover\n")):
                with self.subTest(problem=problem):
                    target = os.path.join(root, folder, "out.json")
                    host.queue_dialogs({"path": target})
                    status, answer = host.call("export_library", {"format": "json"})
                    self.assertEqual(status, 200)
                    detail = answer.pop("detail")
                    self.assertTrue(detail, answer)
                    self.assertEqual(answer, {"outcome": "failed", "file_name": "out.json",
                                              "folder": os.path.join(root, folder),
                                              "problem": problem})
                    with open(os.path.join(seen, folder, "out.json")) as f:
                        self.assertEqual(f.read(), inside)
                    left = sorted(os.listdir(os.path.join(seen, folder)))
                    self.assertEqual([n for n in left if n.endswith(".tmp")], [])
        finally:
            host.close()
            places.cleanup()


class RestoreProblemTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = start()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def expect(self, content, problem):
        for command, args in (("check_restore", {"content": content}),
                              ("restore_library", {"content": content, "mode": "replace"})):
            with self.subTest(command=command):
                self.assertEqual(self.host.call(command, args), rejected(problem))

    def test_every_problem(self):
        def set_in(path, value):
            def change(doc):
                target = doc
                for key in path[:-1]:
                    target = target[key]
                target[path[-1]] = value
            return change

        def delete(key):
            return lambda doc: doc.pop(key)

        def add_collection(**fields):
            return lambda doc: doc["collections"].append(dict(
                {"uid": "c-new", "name": "New", "created_at": "2024-01-01T00:00:00Z"}, **fields))

        cases = [
            ("", {"problem": "not_json"}),
            ("   \n", {"problem": "not_json"}),
            ("{} x", {"problem": "not_json"}),
            ("[1]", {"problem": "not_ours"}),
            (json.dumps({"format": "Noral-tac", "version": 1}), {"problem": "not_ours"}),
            (json.dumps({"format": "noral-tac", "version": "1"}), {"problem": "not_ours"}),
            ('{"format": "noral-tac", "version": 1.0}', {"problem": "not_ours"}),
            (json.dumps({"format": "noral-tac", "version": -1}), {"problem": "not_ours"}),
            (json.dumps({"format": "noral-tac"}), {"problem": "not_ours"}),
            (json.dumps({"format": "noral-tac", "version": 7}),
             {"problem": "newer", "version": 7}),
            (with_change(delete("bookmarks")),
             damaged("file", 0, "structure", "missing field `bookmarks`")),
            (with_change(set_in(["tags", 0], "abc")),
             damaged("file", 0, "structure",
                     'invalid type: string "abc", expected struct JsonTag')),
            (with_change(set_in(["collections", 0, "uid"], "  ")),
             damaged("collection", 1, "repeated_uid", "  ")),
            (with_change(set_in(["collections", 1, "uid"], "c-work")),
             damaged("collection", 2, "repeated_uid", "c-work")),
            (with_change(set_in(["collections", 1, "name"], " \u3000")),
             damaged("collection", 2, "missing_name", "")),
            (with_change(set_in(["collections", 1, "name"], " Work")),
             damaged("collection", 2, "repeated_name", "Work")),
            (with_change(set_in(["collections", 2, "created_at"], "2024-01-03")),
             damaged("collection", 3, "bad_date", "2024-01-03")),
            (with_change(set_in(["collections", 2, "parent"], "c-none")),
             damaged("collection", 3, "unknown_parent", "c-none")),
            (with_change(add_collection(parent="c-new")),
             damaged("collection", 4, "loop", "c-new")),
            (with_change(lambda d: (d["collections"][0].update(parent="c-rec"),
                                    d["collections"][1].update(parent="c-work"))),
             damaged("collection", 1, "loop", "c-work")),
            (with_change(set_in(["tags", 1, "name"], "  ")),
             damaged("tag", 2, "missing_name", "")),
            (with_change(set_in(["tags", 1, "name"], " NEWS ")),
             damaged("tag", 2, "repeated_name", "news")),
            (with_change(set_in(["tags", 0, "created_at"], "yesterday")),
             damaged("tag", 1, "bad_date", "yesterday")),
            (with_change(set_in(["bookmarks", 1, "uid"], "b-1")),
             damaged("bookmark", 2, "repeated_uid", "b-1")),
            (with_change(set_in(["bookmarks", 1, "url"], "ftp://example.org/")),
             damaged("bookmark", 2, "bad_address", "ftp://example.org/")),
            (with_change(set_in(["bookmarks", 1, "url"], "https://example.com/a")),
             damaged("bookmark", 2, "repeated_address", "https://example.com/a")),
            (with_change(set_in(["bookmarks", 1, "read_at"], "2024-13-01T00:00:00Z")),
             damaged("bookmark", 2, "bad_date", "2024-13-01T00:00:00Z")),
            (with_change(set_in(["bookmarks", 1, "collection"], "c-none")),
             damaged("bookmark", 2, "unknown_collection", "c-none")),
            (with_change(set_in(["bookmarks", 1, "source"], "x" * 65)),
             damaged("bookmark", 2, "bad_source", "x" * 65)),
            (with_change(set_in(["bookmarks", 1, "source"], "   ")),
             damaged("bookmark", 2, "bad_source", "   ")),
        ]
        for content, problem in cases:
            with self.subTest(content=content[:80], problem=problem):
                self.expect(content, problem)
        # Nothing of any refused copy reached the library.
        self.assertEqual(self.host.call("check_restore", {"content": json.dumps(FIXTURE)})[1]
                         ["preview"]["current"], 0)

    def test_accepted_edges(self):
        cases = [
            "\ufeff\ufeff" + json.dumps(FIXTURE),
            with_change(lambda d: d["bookmarks"][1].update(source="\u00e9" * 64)),
            with_change(lambda d: d.update(version=0)),
            json.dumps({"format": "noral-tac", "version": 1, "exported_at": "",
                        "app_version": "", "collections": [], "tags": [], "bookmarks": []}),
        ]
        for content in cases:
            with self.subTest(content=content[:60]):
                self.assertEqual(self.host.call("check_restore", {"content": content})[1]
                                 ["outcome"], "ready")


class HostileCopyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = start()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def empty(self, **lists):
        doc = {"format": "noral-tac", "version": 1, "exported_at": "x", "app_version": "x",
               "collections": [], "tags": [], "bookmarks": []}
        doc.update(lists)
        return doc

    def test_deep_collection_chain_and_loop(self):
        depth = 200000 if LONG else 20000
        chain = [{"uid": "c%d" % i, "name": "n%d" % i, "created_at": "2024-01-01T00:00:00Z",
                  **({"parent": "c%d" % (i - 1)} if i else {})} for i in range(depth)]
        status, answer = self.host.call("check_restore",
                                        {"content": json.dumps(self.empty(collections=chain))})
        self.assertEqual((status, answer["outcome"], answer["preview"]["collections"]),
                         (200, "ready", depth))
        # The chain's top hangs below its end: one loop through every collection.
        chain[0]["parent"] = "c%d" % (depth - 1)
        self.assertEqual(self.host.call("check_restore",
                                        {"content": json.dumps(self.empty(collections=chain))}),
                         rejected(damaged("collection", 1, "loop", "c0")))
        # A replace writes the chain parents first, without a level of recursion each.
        del chain[0]["parent"]
        status, answer = self.host.call("restore_library", {
            "content": json.dumps(self.empty(collections=chain)), "mode": "replace"})
        self.assertEqual((status, len(answer["summary"]["collections"])), (200, depth))
        self.assertTrue(self.host.alive())

    def test_deep_nesting_and_size(self):
        deep = 100000
        text = json.dumps(self.empty())[:-1] + ', "extra": ' + "[" * deep + "]" * deep + "}"
        self.assertEqual(self.host.call("check_restore", {"content": text}),
                         rejected({"problem": "not_json"}))
        # 512 levels are read (an unknown member nests inside the document's object).
        text = json.dumps(self.empty())[:-1] + ', "extra": ' + "[" * 511 + "]" * 511 + "}"
        self.assertEqual(self.host.call("check_restore", {"content": text})[1]["outcome"],
                         "ready")
        text = json.dumps(self.empty())[:-1] + ', "extra": ' + "[" * 512 + "]" * 512 + "}"
        self.assertEqual(self.host.call("check_restore", {"content": text}),
                         rejected({"problem": "not_json"}))
        self.assertTrue(self.host.alive())

    def test_largest_content(self):
        if not LONG:
            self.skipTest("needs --long: two texts of 256 MiB")
        limit = 268435456
        base = json.dumps(self.empty())[:-1] + ', "pad": "'
        at_limit = base + "x" * (limit - len(base) - 2) + '"}'
        self.assertEqual(len(at_limit.encode()), limit)
        self.assertEqual(self.host.call("check_restore", {"content": at_limit})[1]["outcome"],
                         "ready")
        over = at_limit[:-2] + 'x"}'
        for command, args in (("check_restore", {"content": over}),
                              ("restore_library", {"content": over, "mode": "merge"})):
            self.assertEqual(self.host.call(command, args),
                             (400, error("invalid_request", "The copy is larger than 256 MiB")))


class BackupCopyTest(unittest.TestCase):
    def setUp(self):
        self.host = start()
        self.files = tempfile.TemporaryDirectory()
        self.backups = os.path.join(self.host.folder, "backups")

    def tearDown(self):
        self.host.close()
        self.files.cleanup()

    def add(self, url):
        return self.host.ok("add_bookmark", {"url": url, "tags": []})

    def current(self):
        empty = {"format": "noral-tac", "version": 1, "exported_at": "", "app_version": "",
                 "collections": [], "tags": [], "bookmarks": []}
        return self.host.ok("check_restore", {"content": json.dumps(empty)})["preview"]["current"]

    def test_list_save_back_up_and_reveal(self):
        self.add("https://one.example/")
        summary = self.host.ok("back_up_now")
        self.assertEqual(summary["library_folder"], self.host.folder)
        self.assertEqual(summary["backups_folder"], self.backups)
        self.assertRegex(summary["last_copy"], r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z\Z")
        listed = self.host.ok("list_backups")
        self.assertEqual(summary["copies"], len(listed))
        automatic = [c for c in listed if c["kind"] == "automatic"]
        self.assertEqual(automatic[0]["bookmarks"], 1)
        self.assertEqual(self.host.ok("get_data_summary"), summary)
        # A file that is no database is listed with no count.
        with open(os.path.join(self.backups, "noraltac.notes.db"), "w") as f:
            f.write("not a database")
        listed = self.host.ok("list_backups")
        other = [c for c in listed if c["file_name"] == "noraltac.notes.db"][0]
        self.assertEqual((other["kind"], other["bookmarks"], other["bytes"]), ("other", None, 14))

        name = automatic[0]["file_name"]
        self.assertEqual(self.host.call("reveal_backup", {"fileName": name})[0], 400)
        for bad in ("../backups/" + name, os.path.join(self.backups, name), name + "/",
                    "notes.db", "noraltac.gone.db", "..", ""):
            with self.subTest(name=bad):
                self.assertEqual(self.host.call("reveal_backup", {"fileName": bad}),
                                 (400, error("not_found", "The copy is gone", "copy_gone")))
                self.assertEqual(self.host.call("restore_backup", {
                    "source": {"from": "listed", "file_name": bad}}),
                    (400, error("not_found", "The copy is gone", "copy_gone")))

        target = os.path.join(self.files.name, "saved.db")
        self.host.queue_dialogs({"path": target}, {"cancel": True},
                                {"path": os.path.join(target, "x.db")})
        self.assertEqual(self.host.call("save_backup_copy"),
                         (200, {"outcome": "saved", "file_name": "saved.db"}))
        asked = self.host.dialogs()["asked"][-1]
        self.assertEqual(asked["filters"], [{"name": "Noral Tac", "extensions": ["db"]}])
        self.assertRegex(asked["name"], r"\Anoral-tac-backup-\d{4}-\d\d-\d\d\.db\Z")
        self.assertEqual((asked["kind"], asked["folder"]), ("save", None))
        with sqlite3.connect("file:%s?mode=ro" % target, uri=True) as c:
            self.assertEqual(c.execute("SELECT count(*) FROM bookmarks").fetchone(), (1,))
        self.assertEqual(self.host.call("save_backup_copy"), (200, {"outcome": "cancelled"}))
        status, answer = self.host.call("save_backup_copy")
        self.assertEqual((status, answer["outcome"], answer["file_name"]), (200, "failed", "x.db"))

    def test_pick_and_restore(self):
        self.add("https://one.example/")
        copy_path = os.path.join(self.files.name, "copy.db")
        self.host.queue_dialogs({"path": copy_path})
        self.assertEqual(self.host.ok("save_backup_copy")["outcome"], "saved")
        self.add("https://two.example/")
        foreign = os.path.join(self.files.name, "foreign.db")
        with sqlite3.connect(foreign) as c:
            c.execute("CREATE TABLE t (x)")
        fifo = os.path.join(self.files.name, "pipe.db")
        os.mkfifo(fifo)
        self.host.queue_dialogs({"path": copy_path}, {"cancel": True})
        status, answer = self.host.call("pick_backup")
        self.assertEqual((status, answer["outcome"], answer["copy"]["file_name"],
                          answer["copy"]["bookmarks"], answer["copy"]["kind"]),
                         (200, "ready", "copy.db", 1, "other"))
        self.assertEqual(self.host.dialogs()["asked"][-1]["folder"], self.backups)
        self.assertEqual(self.host.call("pick_backup"), (200, {"outcome": "cancelled"}))
        # A cancelled pick keeps the accepted copy: restore it.
        status, answer = self.host.call("restore_backup", {"source": {"from": "picked"}})
        self.assertEqual((status, answer["outcome"], answer["bookmarks"]), (200, "restored", 1))
        self.assertRegex(answer["previous"], r"\Anoraltac\.before-restore-.*Z\.db\Z")
        self.assertEqual(self.current(), 1)
        # The listed before-restore copy brings the second bookmark back.
        status, answer = self.host.call("restore_backup", {
            "source": {"from": "listed", "file_name": answer["previous"]}})
        self.assertEqual((status, answer["outcome"], answer["bookmarks"]), (200, "restored", 2))
        # A picked copy swapped for a FIFO after the pick is refused, not read.
        self.host.queue_dialogs({"path": copy_path})
        self.assertEqual(self.host.ok("pick_backup")["outcome"], "ready")
        moved = copy_path + ".kept"
        os.rename(copy_path, moved)
        os.mkfifo(copy_path)
        self.assertEqual(self.host.call("restore_backup", {"source": {"from": "picked"}}), (200, {
            "outcome": "rejected", "problem": {"problem": "unreadable",
                                               "detail": "Invalid argument"}}))
        os.remove(copy_path)
        os.rename(moved, copy_path)
        self.host.queue_dialogs({"path": foreign})
        self.assertEqual(self.host.call("pick_backup"), (200, {
            "outcome": "rejected", "file_name": "foreign.db", "problem": {"problem": "not_ours"}}))
        # A rejected pick clears the earlier one.
        self.assertEqual(self.host.call("restore_backup", {"source": {"from": "picked"}}),
                         (400, error("not_found", "The copy is gone", "copy_gone")))
        self.host.queue_dialogs({"path": fifo})
        self.assertEqual(self.host.call("pick_backup"), (200, {
            "outcome": "rejected", "file_name": "pipe.db",
            "problem": {"problem": "unreadable", "detail": "Invalid argument"}}))
        self.assertTrue(self.host.alive())


class RestoreIntoLibraryStatesTest(unittest.TestCase):
    """A copy restored into the open library, and into one that failed to open."""

    def setUp(self):
        self.files = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.files.cleanup()

    def saved_copy(self, urls):
        host = start()
        try:
            for url in urls:
                host.ok("add_bookmark", {"url": url, "tags": []})
            path = os.path.join(self.files.name, "copy%d.db" % len(urls))
            host.queue_dialogs({"path": path})
            self.assertEqual(host.ok("save_backup_copy")["outcome"], "saved")
            return path
        finally:
            host.close()

    def test_open_library_hears_status_then_invalidated(self):
        copy_path = self.saved_copy(["https://a.example/", "https://b.example/"])
        host = start()
        try:
            with host.events() as events:
                host.queue_dialogs({"path": copy_path})
                self.assertEqual(host.ok("pick_backup")["outcome"], "ready")
                answer = host.ok("restore_backup", {"source": {"from": "picked"}})
                self.assertEqual((answer["outcome"], answer["bookmarks"]), ("restored", 2))
                self.assertEqual(events.take(2, skip=()), [
                    ("library-status", {"state": "ready", "damaged": False,
                                        "moved_aside": None}),
                    ("library-invalidated", None)])
        finally:
            host.close()

    def test_failed_library_is_replaced_and_opened(self):
        copy_path = self.saved_copy(["https://a.example/"])
        folder = tempfile.TemporaryDirectory()
        try:
            with open(os.path.join(folder.name, "noraltac.db"), "wb") as f:
                f.write(b"this is no database at all" * 200)
            host = Host(HOST_PROGRAM, data_dir=folder.name)
            try:
                self.assertEqual(host.wait_ready()["state"], "failed")
                with host.events() as events:
                    host.queue_dialogs({"path": copy_path})
                    self.assertEqual(host.ok("pick_backup")["outcome"], "ready")
                    answer = host.ok("restore_backup", {"source": {"from": "picked"}})
                    self.assertEqual((answer["outcome"], answer["bookmarks"]), ("restored", 1))
                    self.assertEqual(events.take(1, skip=("library-invalidated",)),
                                     [("library-status", {"state": "ready", "damaged": False,
                                                          "moved_aside": None})])
                # The failed file was kept as the before-restore copy.
                with open(os.path.join(folder.name, "backups", answer["previous"]), "rb") as f:
                    self.assertTrue(f.read().startswith(b"this is no database"))
            finally:
                host.close()
        finally:
            folder.cleanup()


if __name__ == "__main__":
    HOST_PROGRAM = os.path.abspath(sys.argv.pop(1))
    if "--long" in sys.argv:
        sys.argv.remove("--long")
        LONG = True
    unittest.main(verbosity=2)
