#!/usr/bin/env python3
"""Listing oracle: about 3,000 bookmarks built through noraltac-testhost, and a model of their
answered records in Python (collation by python3-icu at secondary strength, per sort
language) that predicts every list: view, read filter, order, search and page size. Following
`next` must give each predicted row once, in order; `total`, `since_counts` and
`get_bookmark_ids` must agree with the model.

    listing_oracle_test.py /path/to/noraltac-testhost [--full]

Without --full a fixed sample of the matrix runs (the CI form); --full runs all of it.
"""

import itertools
import os
import random
import sqlite3
import sys
import time
import unittest

import icu

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402

HOST_PROGRAM = None
FULL = False

LATIN = ["Apple", "äpfel", "Zebra", "zoo", "éclair", "Eclair", "Ångström", "angle", "Øre",
         "ab", "Straße", "strasse", "naïve", "Naive", "quartz", "Ökonomie", "over"]
CYRILLIC = ["Ёлка", "ёж", "елка", "Ежевика", "Москва", "мир", "Ягода", "ель", "Ёрш", "щука"]
GREEK = ["Αθήνα", "άλφα", "Ωμέγα", "βήτα", "Γάμμα", "δέλτα", "Ηλιος"]
CJK = ["東京", "中文", "日本語", "北京大学", "한국어", "ひらがな"]
EMOJI = ["🎉", "🚀 launch", "🐍 snake", "❤️", "👩🏽‍💻 code"]
DOMAINS = ["alpha.test", "www.beta.test", "gamma.test", "xn--mnchen-3ya.test", "zeta.test",
           "www.www.test", "sub.alpha.test", "a.test", "ёлка.test", "東京.test"]
TAGS = ["news", "dev", "рецепты", "ёжик", "λόγος", "日本", "ab", "music", "reading list",
        "x"]
SEARCHES = [None, "ab", "ё", "ёж", "еж", "東京", "🎉", "Ё", "zo", "ёлка", "ЕЛКА", "quartz",
            "Αθή", "日本語", "apple ab", "ель ab", "news", "strasse", "🚀 launch", "ngs",
            "test", "xyzzy", "a b", "ежевика мир"]


def fold_short(text):
    """How the store's substring function compares: full lower case, ё as е, ς as σ."""
    return text.lower().replace("ё", "е").replace("ς", "σ")


def fold_index(text):
    """The full-text side: the index and the query get е for ё, then the index folds case."""
    return text.replace("ё", "е").replace("Ё", "Е").lower()


class Model:
    def __init__(self):
        self.records = {}
        self.collections = {}  # id -> parent id
        self.language = "en"
        self._collators = {}

    def take(self, record):
        self.records[record["id"]] = dict(record)

    def collator(self):
        if self.language not in self._collators:
            c = icu.Collator.createInstance(icu.Locale(self.language))
            c.setStrength(icu.Collator.SECONDARY)
            self._collators[self.language] = c
        return self._collators[self.language]

    def title_key(self, r):
        return self.collator().getSortKey(r["title"])

    def site_key(self, r):
        d = r["domain"]
        if len(d) >= 4 and d[:3].lower() == "www" and d[3] == ".":
            d = d[4:]
        return self.collator().getSortKey(d)

    def subtree(self, cid):
        out = {cid}
        grew = True
        while grew:
            grew = False
            for c, parent in self.collections.items():
                if parent in out and c not in out:
                    out.add(c)
                    grew = True
        return out

    def matches_search(self, r, search):
        words = search.split()
        texts = [r["title"], r["url"], r["domain"], r["description"] or "", r["notes"] or ""]
        for w in words:
            if len(w) >= 3:
                needle = fold_index(w)
                hay = texts + [" ".join(r["tags"])]
                if not any(needle in fold_index(t) for t in hay):
                    return False
            else:
                needle = fold_short(w)
                if not (any(needle in fold_short(t) for t in texts)
                        or any(needle in fold_short(t) for t in r["tags"])):
                    return False
        return True

    def order_value(self, r, q):
        if q.get("only_trash"):
            return r["deleted_at"]
        if q.get("only_reading"):
            return ("1" + r["reading_at"]) if r["read_at"] is None else ("0" + r["read_at"])
        return r["created_at"]

    def select(self, q):
        out = []
        sub = None
        if q.get("collection_id") is not None and not q.get("only_collection"):
            sub = self.subtree(q["collection_id"])
        for r in self.records.values():
            if q.get("only_trash"):
                if r["deleted_at"] is None:
                    continue
            elif q.get("only_reading"):
                if r["deleted_at"] is not None or r["reading_at"] is None:
                    continue
            elif r["deleted_at"] is not None:
                continue
            if q.get("only_favorites") and not r["is_favorite"]:
                continue
            if q.get("only_inbox") and r["triaged_at"] is not None:
                continue
            if q.get("read") is False and r["read_at"] is not None:
                continue
            if q.get("read") is True and r["read_at"] is None:
                continue
            if q.get("only_feed") and r["source"] != "feed":
                continue
            if q.get("only_offline") and r["offline_at"] is None:
                continue
            if q.get("id") is not None and r["id"] != q["id"]:
                continue
            if q.get("collection_id") is not None:
                if sub is None and r["collection_id"] != q["collection_id"]:
                    continue
                if sub is not None and r["collection_id"] not in sub:
                    continue
            if q.get("domain") is not None and r["domain"] != q["domain"]:
                continue
            if q.get("tag") is not None and q["tag"] not in r["tags"]:
                continue
            if q.get("search") is not None and not self.matches_search(r, q["search"]):
                continue
            out.append(r)
        return self.sort(out, q)

    def effective_sort(self, q):
        if q.get("only_trash") or q.get("only_reading"):
            return "newest"
        return q.get("sort") or "newest"

    def sort(self, rows, q):
        s = self.effective_sort(q)
        if s == "newest":
            return sorted(rows, key=lambda r: (self.order_value(r, q), r["id"]), reverse=True)
        if s == "oldest":
            return sorted(rows, key=lambda r: (self.order_value(r, q), r["id"]))
        keyf = self.title_key if s == "title" else self.site_key
        # created_at and id descending among equal keys.
        rows = sorted(rows, key=lambda r: (r["created_at"], r["id"]), reverse=True)
        return sorted(rows, key=keyf)

    def cursor(self, r, q):
        s = self.effective_sort(q)
        key = None
        if s == "title":
            key = self.title_key(r).hex().upper()
        elif s == "site":
            key = self.site_key(r).hex().upper()
        cursor = {"at": self.order_value(r, q), "id": r["id"]}
        if key is not None:
            cursor["key"] = key
        return cursor

    def since_counts(self, rows, q, since):
        return [sum(1 for r in rows if self.order_value(r, q) >= s) for s in since]


def without_keys(record):
    return {k: v for k, v in record.items() if k not in ("title_key", "site_key")}


class ListingOracleTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.host = Host(HOST_PROGRAM)
        cls.host.wait_ready()
        cls.model = Model()
        started = time.monotonic()
        cls.build()
        cls.build_seconds = time.monotonic() - started

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    @classmethod
    def build(cls):
        h, m = cls.host, cls.model
        rng = random.Random(20261215)
        events = h.events()
        # Collections three deep: 3 top, 2 under each, 1 under each of those.
        tops, mids, lows = [], [], []
        for i in range(3):
            t = h.ok("create_collection", {"name": "Top %d" % i, "parent": None})
            tops.append(t["id"])
            m.collections[t["id"]] = None
            for j in range(2):
                c = h.ok("create_collection", {"name": "Mid %d.%d" % (i, j), "parent": t["id"]})
                mids.append(c["id"])
                m.collections[c["id"]] = t["id"]
                low = h.ok("create_collection", {"name": "Low %d.%d" % (i, j),
                                                 "parent": c["id"]})
                lows.append(low["id"])
                m.collections[low["id"]] = c["id"]
        cls.tops, cls.mids, cls.lows = tops, mids, lows
        pools = [LATIN, CYRILLIC, GREEK, CJK, EMOJI]
        ids = []
        n = 3000
        for i in range(n):
            pool = pools[i % len(pools)]
            words = [rng.choice(pool), rng.choice(rng.choice(pools))]
            title = " ".join(words) if i % 11 else rng.choice(pool)  # some equal titles
            if i % 97 == 0:
                title = "   "  # the address becomes the title
            domain = DOMAINS[rng.randrange(len(DOMAINS))]
            url = "https://%s/p/%d" % (domain, i)
            collection = rng.choice([None, None] + tops + mids + lows)
            tags = rng.sample(TAGS, rng.choice([0, 0, 1, 2, 3]))
            answer = h.ok("add_bookmark", {"url": url, "title": title,
                                           "collectionId": collection, "tags": tags})
            m.take(answer["bookmark"])
            ids.append(answer["bookmark"]["id"])
        # Notes on some, which also takes them out of the Inbox.
        for i in rng.sample(ids, 150):
            notes = " ".join(rng.choice(rng.choice(pools)) for _ in range(3))
            m.take(h.ok("update_bookmark", {"id": i, "patch": {"notes": notes}})["bookmark"])

        bulk_calls = []

        def bulk(selection, change):
            answer = h.ok("bulk_update", {"ids": selection, "change": change})
            # Each bulk change that altered several bookmarks sends one list of them.
            assert answer["changed"] > 1, (change, answer)
            bulk_calls.append(change)

        bulk(rng.sample(ids, 300), {"action": "favorite", "favorite": True})
        bulk(rng.sample(ids, 200), {"action": "tag", "name": "bulk"})
        reading = rng.sample(ids, 450)
        for chunk in (reading[:150], reading[150:300], reading[300:]):
            bulk(chunk, {"action": "reading", "reading": True})
            time.sleep(0.003)
        bulk(reading[:100], {"action": "finish"})
        bulk(rng.sample(ids, 200), {"action": "read", "read": True})
        bulk(rng.sample(ids, 300), {"action": "move", "collection_id": rng.choice(lows)})
        trash = rng.sample(ids, 300)
        bulk(trash[:150], {"action": "trash"})
        time.sleep(0.003)
        bulk(trash[150:], {"action": "trash"})
        for i in rng.sample(trash, 20):
            m.take(h.ok("trash_bookmark", {"id": i})["bookmark"])
        # Every bulk change arrives as change records; the model takes them in order.
        deadline = time.monotonic() + 60
        pending = len(bulk_calls)
        while pending:
            for name, payload in events.take(1, wait=max(0.1, deadline - time.monotonic())):
                if name == "bookmarks-changed":
                    for change in payload:
                        m.take(change["bookmark"])
                    pending -= 1
                elif name == "bookmark-changed":
                    if payload["kind"] != "created" and payload["bookmark"]:
                        m.take(payload["bookmark"])
        events.close()
        # Offline copies come from the reader, which this host has not; their rows are
        # written beside the host so that the view has members.
        offline = rng.sample(ids, 60)
        with sqlite3.connect(h.library, timeout=30) as db:
            for i in offline:
                db.execute("INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, "
                           "images, words) VALUES (?, '2026-01-02T03:04:05.006Z', 'u', 1, 0, 1)",
                           (i,))
        db.close()
        for i in offline:
            m.records[i]["offline_at"] = "2026-01-02T03:04:05.006Z"
        cls.ids = ids

    # -- the matrix --------------------------------------------------------------------

    def views(self):
        m = self.model
        some = sorted(m.records)[1234]
        return [
            {}, {"only_inbox": True}, {"only_favorites": True}, {"only_reading": True},
            {"only_trash": True}, {"only_offline": True}, {"only_feed": True},
            {"collection_id": self.tops[0]}, {"collection_id": self.tops[0],
                                              "only_collection": True},
            {"collection_id": self.mids[1]}, {"collection_id": self.lows[2]},
            {"collection_id": 99999}, {"tag": "ёжик"}, {"tag": "reading list"},
            {"tag": "bulk"}, {"domain": "beta.test"}, {"domain": "ёлка.test"},
            {"id": some}, {"only_favorites": True, "only_inbox": True},
            {"only_trash": True, "only_reading": True},
        ]

    def matrix(self):
        combos = list(itertools.product(self.views(), [None, True, False],
                                        ["newest", "oldest", "title", "site"], SEARCHES))
        if FULL:
            return [(c, size) for c in combos for size in (1000, 100)] + [
                (c, 7) for c in random.Random(3).sample(combos, 40)]
        rng = random.Random(11)
        return [(c, rng.choice([1000, 100, 13])) for c in rng.sample(combos, 120)]

    def check_list(self, view, read, sort, search, size, since=None):
        q = dict(view)
        if read is not None:
            q["read"] = read
        q["sort"] = sort
        if search is not None:
            q["search"] = search
        want = self.model.select(q)
        label = "%r size %d" % (q, size)
        first = dict(q, limit=size)
        if since is not None:
            first["since"] = since
        page = self.host.ok("get_bookmarks", {"query": first})
        self.assertEqual(page["total"], len(want), label)
        if since is not None:
            self.assertEqual(page["since_counts"], self.model.since_counts(want, q, since),
                             label)
        else:
            self.assertIsNone(page["since_counts"], label)
        got = []
        while True:
            got.extend(page["items"])
            expect_next = None
            if len(got) < len(want):
                expect_next = self.model.cursor(want[len(got) - 1], q)
            self.assertEqual(page["next"], expect_next, label + " after %d" % len(got))
            if page["next"] is None:
                break
            page = self.host.ok("get_bookmarks", {"query": dict(q, limit=size,
                                                                after=page["next"])})
            self.assertEqual((page["total"], page["since_counts"]), (None, None), label)
            self.assertLessEqual(len(page["items"]), size)
        self.assertEqual([r["id"] for r in got], [r["id"] for r in want], label)
        self.assertEqual([without_keys(r) for r in got], [without_keys(r) for r in want], label)
        ids = self.host.ok("get_bookmark_ids", {"query": dict(q, limit=1, after={
            "at": "0", "id": 0})})
        self.assertEqual(ids, [r["id"] for r in want], label)

    def test_1_model_took_every_change(self):
        self.assertEqual(len(self.model.records), 3000)
        counts = self.host.ok("get_counts")
        live = [r for r in self.model.records.values() if r["deleted_at"] is None]
        self.assertEqual(counts["total"], len(live))
        self.assertEqual(counts["trash"], 3000 - len(live))
        self.assertEqual(counts["offline"], sum(1 for r in live if r["offline_at"]))

    def test_2_matrix(self):
        started = time.monotonic()
        cases = self.matrix()
        for (view, read, sort, search), size in cases:
            with self.subTest(view=view, read=read, sort=sort, search=search, size=size):
                self.check_list(view, read, sort, search, size)
        print("\n%d lists in %.1f s (build %.1f s)" % (len(cases), time.monotonic() - started,
                                                         self.build_seconds), file=sys.stderr)

    def test_3_since_counts(self):
        times = sorted(r["created_at"] for r in self.model.records.values())
        since = [times[0], times[1500], times[-1], "0", "9", "2", "1" + times[100]]
        for view in ({}, {"only_reading": True}, {"only_trash": True}, {"tag": "news"}):
            with self.subTest(view=view):
                self.check_list(view, None, "newest", None, 1000, since)

    def test_4_keys_match_the_collation(self):
        for r in self.host.ok("get_bookmarks", {"query": {"sort": "title",
                                                          "limit": 1000}})["items"]:
            self.assertEqual(r["title_key"], self.model.title_key(r).hex().upper(), r["title"])
            self.assertEqual(r["site_key"], self.model.site_key(r).hex().upper(), r["domain"])

    def test_5_other_sort_languages(self):
        languages = ["sv", "de", "ru", "el", "ja"] if FULL else ["sv"]
        for language in languages:
            self.assertIs(self.host.ok("set_sort_language", {"language": language}), True)
            self.model.language = language
            for view, search in [({}, None), ({"only_favorites": True}, None), ({}, "ab")]:
                for sort in ("title", "site"):
                    with self.subTest(language=language, view=view, sort=sort):
                        self.check_list(view, None, sort, search, 500)
        self.host.ok("set_sort_language", {"language": "en"})
        self.model.language = "en"


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    if "--full" in sys.argv:
        sys.argv.remove("--full")
        FULL = True
    unittest.main(verbosity=2)
