#!/usr/bin/env python3
"""Hostile and sloppy feeds followed through the test host, served by nginx on an address
that looks public inside a network namespace of the test's own, and the feed scheduler's
pass on a clock the test moves.

    feed_hostile_netns_test.py /path/to/noraltac-testhost /path/to/fuzz/corpus

nginx serves every seed of the feed parser's fuzz corpus (hostile shapes in small, junk
before the root, names and namespaces in the wrong case, windows-1252 bytes, XHTML text,
typed titles, media and podcast texts, JSON numbers and escapes) and two 1 MiB shapes (an
element of 100,000 attributes, 300,000 unclosed elements) as http://hostile.test/NAME. The
host starts with the library held, so the test can import an OPML list the moment the
library says it is ready.
"""

import json
import os
import sqlite3
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testhost"))
import hostlib  # noqa: E402
import netns  # noqa: E402
from netns import run  # noqa: E402

HOST_PROGRAM = None
CORPUS = None
NGINX = "203.0.113.11"

NGINX_HTTP = """
    log_format hosts '$host $request_uri $status';
    access_log %(dir)s/access.log hosts;
    default_type application/xml;
    server {
        listen 203.0.113.11:80;
        server_name _;
        root %(dir)s/www;
    }
"""

ITEM_HEAD = ('<rss version="2.0"><channel><title>Shape</title><item><title>One</title>'
             '<link>https://example.org/1</link><guid>1</guid>')
BIG = {
    "attributes_1mib": ITEM_HEAD + "<x" + "".join(' a%d="v"' % i for i in range(100000)) + "/></item></channel></rss>",
    "nesting_1mib": ITEM_HEAD + "<a>" * 300000,
}


class HostileFeedsInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = cls.tmp.name
        netns.set_up_namespace(folder, [(NGINX, "hostile.test")], resolver_options="timeout:2 attempts:1")
        run("ip", "addr", "add", NGINX + "/32", "dev", "lo")
        www = os.path.join(folder, "www")
        os.makedirs(www)
        cls.names = sorted(os.listdir(os.path.join(CORPUS, "feed_document")))
        for name in cls.names:
            with open(os.path.join(CORPUS, "feed_document", name), "rb") as src, \
                    open(os.path.join(www, name), "wb") as dst:
                dst.write(src.read())
        for name, text in BIG.items():
            with open(os.path.join(www, name), "w") as f:
                f.write(text)
        cls.names += sorted(BIG)
        cls.dns = netns.start_dns()
        cls.nginx = netns.start_nginx(folder, NGINX_HTTP, port=80, address=NGINX)
        cls.clock = os.path.join(folder, "clock")
        # The feed clock starts at the real time; the scheduler looks every 100 ms and runs
        # when 300 s of it have passed.
        cls.start = int(time.time())
        cls.set_clock(cls.start)
        cls.host = hostlib.Host(HOST_PROGRAM, "--hold-library", "--feed-scheduler", "0,100,300000",
                                "--feed-clock", cls.clock)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        netns.stop(cls.nginx)
        netns.stop(cls.dns)
        cls.tmp.cleanup()

    @classmethod
    def set_clock(cls, seconds):
        with open(cls.clock + ".new", "w") as f:
            f.write("%d\n" % seconds)
        os.replace(cls.clock + ".new", cls.clock)

    def requests(self, name):
        time.sleep(0.1)
        with open(os.path.join(self.tmp.name, "access.log")) as f:
            return [line for line in f.read().splitlines() if line.split()[1] == "/" + name]

    def wait_refreshed(self, events, what):
        events.until(lambda e: e[0] == "feeds-refresh" and not e[1]["running"], what, wait=120)

    def test_hostile_feeds_through_the_commands(self):
        host = self.host
        with host.events() as events:
            # The moment the library is ready, an imported list keeps its titles and its
            # feeds are fetched: the feed cache is there already.
            events.until(lambda e: e[0] == "library-status" and e[1]["state"] == "ready", "the library",
                         wait=60, skip=())
            first = ('<opml version="2.0"><body><outline text="Imported" xmlUrl="http://hostile.test/not_a_feed"/>'
                     '</body></opml>')
            self.assertEqual(host.ok("import_opml", {"content": first}), {"added": 1, "existing": 0, "skipped": []})
            self.wait_refreshed(events, "the imported feed's fetch")
            listed = host.ok("list_feeds")
            self.assertEqual([(f["url"], f["feed_title"]) for f in listed],
                             [("http://hostile.test/not_a_feed", "Imported")])
            self.assertEqual(len(self.requests("not_a_feed")), 1)
            uids = {"not_a_feed": listed[0]["uid"]}
            # An outline of 300,000 attributes is read in proportion to its size.
            opml = ('<opml version="2.0"><body><outline text="Imported windows-1252" '
                    'xmlUrl="http://hostile.test/windows_1252"' +
                    "".join(' a%d="v"' % i for i in range(300000)) + "/></body></opml>")
            self.assertEqual(host.ok("import_opml", {"content": opml}), {"added": 1, "existing": 0, "skipped": []})
            self.wait_refreshed(events, "the second imported feed's fetch")
            self.assertEqual(len(self.requests("windows_1252")), 1)
            uids["windows_1252"] = [f["uid"] for f in host.ok("list_feeds") if f["url"].endswith("/windows_1252")][0]

            for name in self.names:
                if name in uids:
                    continue
                row = host.ok("subscribe_feed", {"url": "http://hostile.test/" + name, "title": None,
                                                 "destination": "feeds"})
                uids[name] = row["uid"]

        def all_fetched():
            return all(f["fetched_at"] for f in host.ok("list_feeds") if not f["url"].endswith("/not_a_feed"))
        hostlib.wait_for(all_fetched, "every feed's first fetch", wait=180)

        def items(name):
            page = host.ok("list_feed_items", {"query": {"limit": 100, "feed_uid": uids[name]}})
            return page["items"]

        def only(name):
            got = items(name)
            self.assertEqual(len(got), 1, (name, got))
            return got[0]

        listed = {f["uid"]: f for f in host.ok("list_feeds")}
        # Every feed was read (its own title came with it): no hostile shape made the fetch
        # fail. The seeds named not_a_feed* are documents no reader takes for a feed.
        for name, uid in uids.items():
            with self.subTest(feed=name):
                if not name.startswith("not_a_feed"):
                    self.assertIsNotNone(listed[uid]["feed_title"], listed[uid])
                    self.assertNotEqual(listed[uid]["feed_title"], "Imported")
        for name in ("attributes_1mib", "nesting_1mib", "many_attributes", "many_namespaces", "deep_nesting",
                     "stray_end_tags", "long_names", "references"):
            with self.subTest(shape=name):
                self.assertEqual((only(name)["title"], only(name)["url"]), ("One", "https://example.org/1"))
        self.assertEqual(listed[uids["windows_1252"]]["feed_title"], "Café naïve “q”")
        self.assertEqual([i["title"] for i in items("junk_before_root")], ["A"])
        self.assertEqual(only("rss_in_atom_namespace")["url"], "http://liftoff.msfc.nasa.gov/2003/05/30.html#item572")
        sloppy = only("atom_sloppy")
        self.assertEqual((sloppy["url"], sloppy["published_at"]),
                         ("https://b.example.org/y/p", "2004-05-06T07:08:09.000Z"))
        self.assertEqual(sorted(i["title"] for i in items("json_tolerant")),
                         ["A\ufffd \ufffd \U0001F600", "Café"])
        self.assertEqual(sorted(i["title"] for i in items("media_itunes")), ["E <1>", "M"])
        texts = {i["title"]: i for i in items("xhtml_text")}
        self.assertEqual(sorted(texts), ["<i>", "std::vector<int>"])
        article = host.ok("get_feed_article", {"id": texts["std::vector<int>"]["id"]})
        self.assertEqual(article["html"], 'Code: &lt;script&gt;alert(1)&lt;/script&gt;<p class="c">x<br></p>')

        # The scheduler: a feed made due is not fetched until its clock says 300 s have
        # passed, then it is fetched by the scheduler's own run.
        before = len(self.requests("rss2"))
        cache = sqlite3.connect(os.path.join(host.folder, "feeds.db"), timeout=30)
        with cache:
            cache.execute("UPDATE feed_state SET next_fetch_at = '2000-01-01T00:00:00.000Z' WHERE feed_uid = ?",
                          (uids["rss2"],))
        cache.close()
        with host.events() as events:
            events.settle(0.5)
            self.assertEqual([e for e in events.drain(1.5) if e[0] == "feeds-refresh"], [])
            self.assertEqual(len(self.requests("rss2")), before)
            self.set_clock(self.start + 400)
            progress = events.until(lambda e: e[0] == "feeds-refresh" and not e[1]["running"], "a scheduled run",
                                    wait=60)
        self.assertEqual([e[1] for e in progress if e[0] == "feeds-refresh"][-1],
                         {"running": False, "done": 1, "total": 1})
        self.assertEqual(len(self.requests("rss2")), before + 1)


if __name__ == "__main__":
    HOST_PROGRAM, CORPUS = netns.run_inside_namespace()
    unittest.main()
