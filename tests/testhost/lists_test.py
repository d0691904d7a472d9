#!/usr/bin/env python3
"""Shareable lists through noraltac-testhost: a library with hostile texts built into a list,
saved, read back, previewed and imported into a second library; the reader's limits and the
import's choices as the page meets them; the save dialog's file names and failures.

    lists_test.py /path/to/noraltac-testhost
"""

import json
import os
import sqlite3
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402

HOST_PROGRAM = None

RLO = "\u202e"
ZWSP = "\u200b"
TAG_RUN = "\U000e0067\U000e0062"
ENGLAND = "\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f"
SCOTLAND = "\U0001f3f4\U000e0067\U000e0062\U000e0073\U000e0063\U000e0074\U000e007f"
WALES = "\U0001f3f4\U000e0067\U000e0062\U000e0077\U000e006c\U000e0073\U000e007f"
ARABIC_JOINED = "\u0644\u200d\u0627"
DEVANAGARI_JOINED = "\u0915\u200c\u0937"
FAMILY = "\U0001f469\u200d\U0001f469\u200d\U0001f467"

# (title as stored, title the list carries), (notes as stored, description the list carries)
LINKS = [
    ("https://a.example/one", "Plain " + RLO + "reversed", "Plain reversed",
     "line one\r\nline two\r\n", "line one\nline two", ["Alpha", "beta"]),
    ("https://a.example/two", "Zero" + ZWSP + "width  and  tags" + TAG_RUN, "Zerowidth and tags",
     "\r\n\tindented\r\n\r\nkept blank line", "indented\n\nkept blank line", ["gamma"]),
    ("https://a.example/three", "Flags " + ENGLAND + SCOTLAND + WALES, "Flags " + ENGLAND + SCOTLAND + WALES,
     None, None, ["\u0394\u03b5\u03bb\u03c4\u03b1"]),
    ("https://a.example/four", "Arabic " + ARABIC_JOINED + " and " + DEVANAGARI_JOINED,
     "Arabic " + ARABIC_JOINED + " and " + DEVANAGARI_JOINED, "x" + RLO, "x", []),
    ("https://a.example/five", "Family " + FAMILY, "Family " + FAMILY, None, None,
     ["t%02d" % i for i in range(25)]),
]
FEEDS = ["https://feeds.example/one.xml", "https://feeds.example/two.xml"]


def list_doc(items, sections=None, **header):
    doc = {"format": "noral", "app": "tac", "kind": "list", "version": "1.0", "title": "T"}
    doc.update(header)
    if sections is not None:
        doc["sections"] = sections
    doc["items"] = items
    return json.dumps(doc, ensure_ascii=False)


def link(url, **extra):
    return dict(type="link", url=url, **extra)


IMPORT_NONE = {"collection": {"kind": "none"}, "to_inbox": False, "sections_as_tags": False,
               "existing_links": "leave", "follow_feeds": [], "leave_out": []}


class ListsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def host(self):
        host = Host(HOST_PROGRAM)
        host.wait_ready()
        self.addCleanup(host.close)
        return host

    def db(self, host):
        c = sqlite3.connect("file:%s?mode=ro" % host.library, uri=True)
        self.addCleanup(c.close)
        return c

    def test_round_trip_through_a_second_library(self):
        first = self.host()
        collection = first.ok("create_collection", {"name": "Mixed " + RLO + "texts"})["id"]
        ids = []
        for url, stored_title, _, notes, _, tags in LINKS:
            added = first.ok("add_bookmark", {"url": url, "title": stored_title,
                                              "collectionId": collection, "tags": tags})
            bookmark = added["bookmark"]
            ids.append(bookmark["id"])
            if notes is not None:
                first.ok("update_bookmark", {"id": bookmark["id"], "patch": {"notes": notes}})
        # Followed feeds come in the way a list brings them.
        seed = list_doc([dict(type="feed", url=u, title="Feed " + u[-7:]) for u in FEEDS])
        seeded = first.ok("import_list", {"text": seed, "options": dict(IMPORT_NONE, follow_feeds=FEEDS)})
        self.assertEqual(seeded["feeds_followed"], 2)
        uids = [r[0] for r in self.db(first).execute("SELECT uid FROM feeds ORDER BY url")]

        model = {"title": "Shared " + RLO + "list", "description": "About\r\nthis", "author_name": "Me",
                 "feeds_section": "Feeds", "links_word": "links",
                 "sections": [
                     {"name": "c", "origin": {"kind": "collection", "id": collection},
                      "items": [{"kind": "bookmark", "id": i, "use_note": True} for i in ids]},
                     {"name": "f", "origin": {"kind": "feeds"},
                      "items": [{"kind": "feed", "uid": u} for u in uids]}]}
        built = first.ok("build_bundle_list", {"model": model})
        self.assertEqual((built["items"], built["left"], built["too_big"]), (len(LINKS) + 2, 0, None))
        text = built["text"]

        path = os.path.join(self.tmp.name, "out.ntac")
        first.queue_dialogs({"path": path})
        saved = first.ok("save_list", {"text": text, "id": "shared-list", "name": "Shared list"})
        self.assertEqual(saved, {"outcome": "saved", "file_name": "out.ntac", "count": len(LINKS) + 2})
        asked = first.dialogs()["asked"][-1]
        self.assertEqual(asked["name"], "Shared list.ntac")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), text.encode())
        read = first.ok("read_list_file", {"path": path})
        self.assertEqual(read, {"outcome": "read", "text": text, "name": "out.ntac"})

        second = self.host()
        preview = second.ok("preview_list", {"text": read["text"], "source": read["name"]})
        self.assertEqual(preview["outcome"], "ready")
        p = preview["preview"]
        self.assertEqual((p["links"], p["feeds"], p["new_links"], p["sections"]), (len(LINKS), 2, len(LINKS), 2))
        self.assertEqual(p["meta"]["title"], "Shared list")
        self.assertEqual(p["meta"]["description"], "About\nthis")
        self.assertEqual([g["tag"] for g in p["groups"]], ["mixed texts", None])
        self.assertEqual([f["url"] for f in p["new_feeds"]], FEEDS)

        options = {"collection": {"kind": "new", "name": p["meta"]["title"]}, "to_inbox": True,
                   "sections_as_tags": True, "existing_links": "leave",
                   "follow_feeds": [f["url"] for f in p["new_feeds"]], "leave_out": []}
        with second.events() as events:
            imported = second.ok("import_list", {"text": read["text"], "options": options})
            seen = events.take(3)
        self.assertEqual([e for e, _ in seen], ["import-progress", "library-invalidated", "feeds-changed"])
        self.assertEqual(seen[0][1], {"done": len(LINKS), "total": len(LINKS)})
        self.assertEqual(len(seen[2][1]["feeds"]), 2)
        self.assertEqual(imported["added"], len(LINKS))
        self.assertEqual(imported["feeds_followed"], 2)

        db = self.db(second)
        for url, _, title, _, description, tags in LINKS:
            row = db.execute("SELECT id, title, description, source, triaged_at, collection_id FROM bookmarks "
                             "WHERE url = ?", (url,)).fetchone()
            self.assertIsNotNone(row, url)
            self.assertEqual(row[1], title, url)
            self.assertEqual(row[2], description, url)
            self.assertEqual((row[3], row[4], row[5]), ("list", None, imported["collection_id"]))
            got = [r[0] for r in db.execute(
                "SELECT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id WHERE bt.bookmark_id = ? "
                "ORDER BY t.name", (row[0],))]
            wanted = sorted({"mixed texts"} | set(sorted(t.lower() for t in tags)[:19 if len(tags) > 19 else None]))
            self.assertEqual(got, wanted, url)
        self.assertEqual(db.execute("SELECT name FROM collections WHERE id = ?",
                                    (imported["collection_id"],)).fetchone()[0], "Shared list")
        self.assertEqual(sorted(r[0] for r in db.execute("SELECT url FROM feeds")), FEEDS)

        again = second.ok("import_list", {"text": read["text"], "options": options})
        self.assertEqual((again["added"], again["already_saved"], again["feeds_already"], again["feeds_followed"]),
                         (0, len(LINKS), 2, 0))

    def test_reader_outcomes_through_preview(self):
        host = self.host()
        one = [link("https://e.example/")]
        deep = "[" * 126 + "]" * 126
        cases = [
            ("plain", list_doc(one), "ready"),
            ("2 MiB and a byte", list_doc(one) + " " * (2097153 - len(list_doc(one))), "too_big"),
            ("201 sections", list_doc(one, [{"name": "s%d" % i} for i in range(201)]), "too_big"),
            ("200 sections", list_doc(one, [{"name": "s%d" % i} for i in range(200)]), "ready"),
            ("5,001 numbers", list_doc(list(range(5001))), "too_big"),
            ("5,000 numbers", list_doc(list(range(5000))), "ready"),
            ("127 levels", list_doc(one)[:-1] + ',"x":' + deep + "}", "ready"),
            ("128 levels", list_doc(one)[:-1] + ',"x":[' + deep + "]}", "not_a_list"),
            ("newer version", list_doc(one, version="2.0"), "needs_newer_app"),
            ("other app", list_doc(one, app="deck"), "other_app"),
            ("empty", list_doc([]), "empty"),
            ("not json", "nope", "not_a_list"),
        ]
        for what, text, outcome in cases:
            with self.subTest(what):
                answer = host.ok("preview_list", {"text": text, "source": "x"})
                self.assertEqual(answer["outcome"], outcome)
                if outcome == "other_app":
                    self.assertEqual(answer["app"], "deck")
        newer = host.ok("preview_list", {"text": list_doc([link("https://e.example/", extra=1), 7], version="1.1",
                                                            more=True), "source": " "})
        self.assertEqual((newer["preview"]["newer"], newer["preview"]["skipped_details"],
                          newer["preview"]["skipped_items"], newer["preview"]["source"]), (True, 2, 1, ""))

    def test_import_choices_and_refusals(self):
        host = self.host()
        status, answer = host.call("import_list", {"text": "not a list", "options": dict(
            IMPORT_NONE, collection={"kind": "new", "name": "  "})})
        self.assertEqual((status, answer.get("code"), answer.get("detail"), answer.get("message")),
                         (400, "invalid_request", "empty_collection_name", "Enter a collection name"))
        status, answer = host.call("import_list", {"text": list_doc([]), "options": IMPORT_NONE})
        self.assertEqual((status, answer.get("message")), (400, "This list is empty"))
        status, answer = host.call("import_list", {"text": list_doc([link("https://e.example/")]),
                                                   "options": dict(IMPORT_NONE, collection={"kind": "existing",
                                                                                            "id": 999})})
        self.assertEqual((status, answer.get("code")), (400, "not_found"))
        self.assertEqual(self.db(host).execute("SELECT count(*) FROM bookmarks").fetchone()[0], 0)

        many = list_doc([link("https://m.example/%d" % i) for i in range(250)])
        with host.events() as events:
            host.ok("import_list", {"text": many, "options": IMPORT_NONE})
            progress = [p for e, p in events.take(4) if e == "import-progress"]
        self.assertEqual(progress, [{"done": 100, "total": 250}, {"done": 200, "total": 250},
                                    {"done": 250, "total": 250}])
        with host.events() as events:
            host.ok("import_list", {"text": list_doc([dict(type="feed", url="https://f.example/x")]),
                                    "options": IMPORT_NONE})
            # The 250 new links above went to a preview refresh (and its failures to a link
            # check), which may still be reporting: only the import's own events count here.
            seen = events.drain(wait=1.0, skip=("library-status", "preview-refresh", "link-check"))
            self.assertEqual([e for e, _ in seen], ["library-invalidated"])

    def test_save_names_and_refusals(self):
        host = self.host()
        text = list_doc([link("https://e.example/")])
        for name, ident, proposed in [(None, "", "list.ntac"), (None, "?!", "list.ntac"),
                                      ("Mine.NTAC", "x", "Mine.ntac"), ("AUX.txt", "x", "AUX-list.txt.ntac"),
                                      ("com\u00b2", "x", "com\u00b2-list.ntac"), (" . . ", "x", "list.ntac")]:
            with self.subTest(name=name, id=ident):
                host.queue_dialogs({"cancel": True})
                args = {"text": text, "id": ident}
                if name is not None:
                    args["name"] = name
                self.assertEqual(host.ok("save_list", args), {"outcome": "cancelled"})
                self.assertEqual(host.dialogs()["asked"][-1]["name"], proposed)
        before = len(host.dialogs()["asked"])
        for bad, message in [(list_doc([]), "This list is empty"),
                             (text + " " * 2097152, "A list is at most 2 MB and 5,000 items")]:
            status, answer = host.call("save_list", {"text": bad, "id": "x"})
            self.assertEqual((status, answer.get("message")), (400, message))
        self.assertEqual(len(host.dialogs()["asked"]), before)

        # Replacing a file: the old one stays whole until the new one is complete.
        path = os.path.join(self.tmp.name, "keep.ntac")
        with open(path, "w") as f:
            f.write("old")
        host.queue_dialogs({"path": path})
        self.assertEqual(host.ok("save_list", {"text": text, "id": "x"})["outcome"], "saved")
        with open(path) as f:
            self.assertEqual(f.read(), text)
        self.assertEqual([n for n in os.listdir(self.tmp.name) if n.endswith(".tmp")], [])

    def test_read_list_file_table(self):
        host = self.host()
        folder = self.tmp.name

        def put(name, data):
            p = os.path.join(folder, name)
            with open(p, "wb") as f:
                f.write(data)
            return p

        os.mkdir(os.path.join(folder, "dir.ntac"))
        cases = [
            (put("UPPER.NTAC", b"{}"), {"outcome": "read", "text": "{}", "name": "UPPER.NTAC"}),
            (put("other.json", b"{}"), {"outcome": "unreadable"}),
            (os.path.join(folder, "dir.ntac"), {"outcome": "unreadable"}),
            (os.path.join(folder, "missing.ntac"), {"outcome": "unreadable"}),
            (put("big.ntac", b" " * 2097153), {"outcome": "too_big"}),
            (put("exact.ntac", b" " * 2097152), {"outcome": "read", "text": " " * 2097152, "name": "exact.ntac"}),
            (put("empty.ntac", b""), {"outcome": "read", "text": "", "name": "empty.ntac"}),
            (put("latin1.ntac", b"caf\xe9"), {"outcome": "not_a_list"}),
        ]
        for path, outcome in cases:
            with self.subTest(path):
                self.assertEqual(host.ok("read_list_file", {"path": path}), outcome)

    def test_tickets_and_cancel_arguments(self):
        host = self.host()
        first = host.ok("next_list_ticket")
        self.assertEqual(host.ok("next_list_ticket"), first + 1)
        self.assertIsNone(host.ok("cancel_list_download", {"ticket": 5}))
        status, _ = host.call("cancel_list_download", {"ticket": -1})
        self.assertEqual(status, 400)
        for url in ("http://e.example/list.ntac", "ftp://e.example/", "not a url"):
            self.assertEqual(host.ok("download_list", {"url": url, "ticket": 0}), {"outcome": "not_https"})
        for url in ("https://user:pw@e.example/", "https://localhost./", "https://x.local/", "https://10.1.2.3/",
                    "https://127.0.0.1/"):
            self.assertEqual(host.ok("download_list", {"url": url, "ticket": 0}), {"outcome": "refused"}, url)


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main()
