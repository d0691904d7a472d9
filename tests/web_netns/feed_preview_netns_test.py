#!/usr/bin/env python3
"""Link and feed previews through the test host against nginx inside a network namespace.

    feed_preview_netns_test.py /path/to/noraltac-testhost

nginx serves three sites on 203.0.113.11 (names in the bind-mounted /etc/hosts): one whose
home page announces feeds, one whose home page announces none, one whose pages redirect.
A Python peer on 203.0.113.12 never answers. The DNS responder of the guard test answers
private.test with private addresses only. nginx's access log shows which requests came.
"""

import http.server
import json
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testhost"))
import hostlib  # noqa: E402
import netns  # noqa: E402
from hostlib import error  # noqa: E402
from netns import run  # noqa: E402

HOST_PROGRAM = None
NGINX = "203.0.113.11"
STALL = "203.0.113.12"

REFUSED = error("invalid_request", "Pages on this computer or the local network are not requested",
                "unsupported_url")
TIMED_OUT = error("network", "The site did not answer in time", "service_failed")
UNREADABLE = error("network", "The page could not be read", "no_connection")

NGINX_HTTP = """
    log_format hosts '$host $request_uri $status';
    access_log %(dir)s/access.log hosts;
    types {
        text/html html;
        application/rss+xml rss;
        application/atom+xml atom;
        application/feed+json json;
        text/plain txt;
    }
    default_type text/html;
    absolute_redirect off;
    server {
        listen 203.0.113.11:80;
        server_name _;
        root %(dir)s/www/$host;
        index index.html;
        location = /moved { return 301 /article; }
        location = /gone { return 410; }
        location = /busy.rss { return 503; }
        location = /to-private { return 302 http://10.0.0.1/; }
        location = /to-loopback { return 302 http://[::1]/; }
        location = /to-private-name { return 302 http://private.test/; }
    }
"""

RSS = """<?xml version="1.0"?>
<rss version="2.0"><channel><title>News &amp; More</title><link>http://news.test/</link>
<description>All the news</description>
<item><title>One</title><link>http://news.test/1</link><pubDate>Mon, 07 Dec 2026 10:00:00 GMT</pubDate></item>
</channel></rss>
"""

ATOM = """<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom"><title>Atom Title</title><id>urn:x</id>
<updated>2026-12-07T10:00:00Z</updated></feed>
"""

JSON_FEED = json.dumps({"version": "https://jsonfeed.org/version/1.1", "title": "Json Title",
                        "items": [{"id": "1", "url": "http://news.test/j1", "content_text": "x"}]})

HOME = """<!doctype html><html><head><title>News home</title>
<link rel="Alternate  feed" type=" Application/RSS+XML; charset=utf-8" href=" /rss.rss " title="Main &amp; <b>feed</b>">
<link rel="alternate" type="application/atom+xml" href="/atom.atom">
<link rel="alternate" type="application/rss+xml" href="/rss.rss" title="again">
<link rel="alternate" type="application/rss+xml" href="http://10.0.0.1/private.rss">
<link rel="stylesheet" type="application/rss+xml" href="/style.rss">
<link rel="alternate" type="text/html" href="/other.html">
<link rel="alternate" type="application/json" href="/feed.json" title="   ">
</head><body><link rel="alternate" type="application/rss+xml" href="/body.rss"></body></html>
"""

TWO_FEEDS = """<html><head><title>Two</title>
<meta name="description" content="A page with two feeds">
<link rel="alternate" type="application/rss+xml" href="/rss.rss" title="First">
<link rel="alternate" type="application/atom+xml" href="/atom.atom" title="Second">
</head><body>x</body></html>
"""

CHALLENGE = ("<!DOCTYPE html><html><head><title>Just a moment...</title></head>"
             "<body>Checking your browser</body></html>")


def rss_items(site, count, spread_secs):
    """An RSS document of `count` posts dated back from now, `spread_secs` apart."""
    now = time.time()
    items = "".join(
        "<item><title>Post %d</title><link>http://%s/i/%d</link><guid>%s-%d</guid>"
        "<pubDate>%s</pubDate></item>" % (i, site, i, site, i,
                                          time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                                        time.gmtime(now - 60 - i * spread_secs)))
        for i in range(count))
    return ('<?xml version="1.0"?><rss version="2.0"><channel><title>Many</title>'
            '<link>http://%s/</link>%s</channel></rss>' % (site, items))


PLAIN = "<html><head><title>Plain article</title></head><body>words</body></html>"
REFRESH = ('<html><head><meta http-equiv="refresh" content="0; url=/two.html"><title>Wait</title>'
           '</head><body></body></html>')


class Stall(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        time.sleep(20)


class Counting(http.server.BaseHTTPRequestHandler):
    """A listener on a private address: the guard must keep every request from it."""
    seen = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Counting.seen.append((self.server.server_address, self.path))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def set_up_namespace(folder):
    netns.set_up_namespace(folder, [(NGINX, "news.test"), (NGINX, "quiet.test"), (NGINX, "jump.test"),
                                    (STALL, "stall.test")],
                           resolver_options="timeout:2 attempts:1")
    for address in (NGINX, STALL):
        run("ip", "addr", "add", address + "/32", "dev", "lo")


def fill_sites(www):
    write(www + "/news.test/index.html", HOME)
    write(www + "/news.test/rss.rss", RSS)
    write(www + "/news.test/atom.atom", ATOM)
    write(www + "/news.test/feed.json", JSON_FEED)
    write(www + "/news.test/article", PLAIN)
    write(www + "/news.test/two.html", TWO_FEEDS)
    write(www + "/news.test/refresh.html", REFRESH)
    write(www + "/news.test/notes.txt", "just some text, no feed")
    write(www + "/news.test/empty.html", "")
    write(www + "/news.test/challenge.rss", CHALLENGE)
    write(www + "/news.test/daily.rss", rss_items("news.test", 11, 43200))
    write(www + "/news.test/inbox.rss", rss_items("inbox.test", 30, 600))
    write(www + "/quiet.test/index.html", PLAIN)
    write(www + "/quiet.test/article", PLAIN)
    write(www + "/jump.test/article", TWO_FEEDS)


class PreviewsInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = cls.tmp.name
        set_up_namespace(folder)
        fill_sites(folder + "/www")
        cls.stall = netns.start_server(Stall, STALL)
        cls.private = [netns.start_server(Counting, address) for address in ("127.0.0.1", netns.PRIVATE)]
        cls.dns = netns.start_dns()
        cls.nginx = netns.start_nginx(folder, NGINX_HTTP, port=80, address=NGINX)
        cls.host = hostlib.Host(HOST_PROGRAM)
        cls.host.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        netns.stop(cls.nginx)
        netns.stop(cls.dns)
        cls.stall.shutdown()
        for server in cls.private:
            server.shutdown()
        cls.tmp.cleanup()

    def log(self):
        # nginx writes each line when the request ends; give it a moment.
        time.sleep(0.1)
        with open(self.tmp.name + "/access.log") as f:
            return f.read().splitlines()

    def preview(self, url):
        return self.host.ok("preview_link", {"url": url})

    def fails(self, url, payload):
        status, answer = self.host.call("preview_link", {"url": url})
        self.assertEqual((status, answer), (400, payload), url)

    def test_page_with_feed_links(self):
        answer = self.preview("http://news.test/#top")
        self.assertEqual(list(answer), ["url", "metadata", "feeds", "is_feed", "subscribed_uid"])
        # The final address as the client reached it; the cache key drops the fragment.
        self.assertEqual(answer["url"], "http://news.test/#top")
        self.assertFalse(answer["is_feed"])
        self.assertEqual(answer["metadata"]["title"], "News home")
        self.assertEqual(answer["metadata"]["domain"], "news.test")
        self.assertEqual(answer["feeds"], [
            {"url": "http://news.test/rss.rss", "title": "Main & feed", "kind": "rss"},
            {"url": "http://news.test/atom.atom", "title": None, "kind": "atom"},
            {"url": "http://news.test/feed.json", "title": None, "kind": "json"},
        ])
        self.assertIsNone(answer["subscribed_uid"])

    def test_site_root_meta_refresh_and_feed_like_path(self):
        # No links on the page: the home page's are taken.
        article = self.preview("http://news.test/article")
        self.assertEqual((article["url"], article["is_feed"], article["metadata"]["title"]),
                         ("http://news.test/article", False, "Plain article"))
        self.assertEqual([f["url"] for f in article["feeds"]],
                         ["http://news.test/rss.rss", "http://news.test/atom.atom", "http://news.test/feed.json"])
        # Neither the page nor its home page: no feeds, still a page.
        quiet = self.preview("http://quiet.test/article")
        self.assertEqual((quiet["feeds"], quiet["is_feed"]), ([], False))
        # A redirect: the final address is described.
        moved = self.preview("http://jump.test/moved")
        self.assertEqual((moved["url"], [f["title"] for f in moved["feeds"]]),
                         ("http://jump.test/article", ["First", "Second"]))
        self.assertEqual(moved["metadata"]["description"], "A page with two feeds")
        # A meta refresh is followed once.
        refreshed = self.preview("http://news.test/refresh.html")
        self.assertEqual((refreshed["url"], refreshed["metadata"]["title"], len(refreshed["feeds"])),
                         ("http://news.test/two.html", "Two", 2))
        # A feed-like path that is not there: the home page's first feed is the preview.
        guessed = self.preview("http://news.test/feed")
        self.assertEqual((guessed["url"], guessed["is_feed"], guessed["metadata"]["title"]),
                         ("http://news.test/rss.rss", True, "Main & feed"))
        self.assertEqual(guessed["feeds"], [{"url": "http://news.test/rss.rss", "title": "Main & feed",
                                             "kind": "rss"}])
        self.fails("http://quiet.test/feed", UNREADABLE)
        self.fails("http://news.test/gone", UNREADABLE)

    def test_feeds_themselves(self):
        cases = [
            ("http://news.test/rss.rss", "rss", "News & More", "All the news"),
            ("http://news.test/atom.atom", "atom", "Atom Title", None),
            ("http://news.test/feed.json", "json", "Json Title", None),
        ]
        for url, kind, title, description in cases:
            with self.subTest(url=url):
                answer = self.preview(url)
                self.assertTrue(answer["is_feed"])
                self.assertEqual(answer["url"], url)
                self.assertEqual(answer["feeds"], [{"url": url, "title": title, "kind": kind}])
                self.assertEqual((answer["metadata"]["title"], answer["metadata"]["description"]),
                                 (title, description))

    def test_messages(self):
        self.fails("not an address at all", REFUSED)
        self.fails("http://127.0.0.1/", REFUSED)
        self.fails("http://10.0.0.1/", REFUSED)
        self.fails("http://private.test/", REFUSED)
        self.fails("ftp://news.test/", REFUSED)
        self.fails("http://nosuch.test/", UNREADABLE)
        for hop in ("to-private", "to-loopback", "to-private-name"):
            self.fails("http://news.test/" + hop, REFUSED)
        # Public at the check, loopback afterwards: never connected to.
        self.assertIn(self.host.call("preview_link", {"url": "http://rebind.test/"})[1], [REFUSED, UNREADABLE])
        self.assertEqual(Counting.seen, [])
        self.fails("http://news.test/notes.txt", UNREADABLE)
        self.fails("http://news.test/empty.html", UNREADABLE)
        started = time.monotonic()
        self.fails("http://stall.test/", TIMED_OUT)
        self.assertLess(time.monotonic() - started, 15)
        # Failures are not kept: asking again asks the site again.
        before = len(self.log())
        self.fails("http://news.test/notes.txt", UNREADABLE)
        self.assertEqual(len(self.log()), before + 1)

    def test_feed_previews(self):
        answer = self.host.ok("preview_feed", {"url": "http://news.test/daily.rss"})
        self.assertEqual(list(answer), ["title", "site_url", "icon_url", "posts_per_day", "last_post_at"])
        self.assertEqual((answer["title"], answer["site_url"], answer["posts_per_day"]),
                         ("Many", "http://news.test/", 2.0))
        self.assertRegex(answer["last_post_at"], r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z\Z")
        one = self.host.ok("preview_feed", {"url": "http://news.test/rss.rss"})
        self.assertEqual((one["title"], one["posts_per_day"], one["last_post_at"]),
                         ("News & More", None, "2026-12-07T10:00:00.000Z"))
        undated = self.host.ok("preview_feed", {"url": "http://news.test/atom.atom"})
        self.assertEqual((undated["posts_per_day"], undated["last_post_at"]), (None, None))
        not_a_feed = error("invalid_request", "Not a feed the app can read")
        cases = [
            ("http://news.test/two.html", not_a_feed),
            ("http://news.test/challenge.rss",
             error("network", "The feed could not be read (blocked)", "service_failed")),
            ("http://news.test/gone", error("network", "The feed could not be read (status:410)", "service_failed")),
            ("http://news.test/missing.rss",
             error("network", "The feed could not be read (status:404)", "service_failed")),
            ("http://news.test/busy.rss",
             error("network", "The feed could not be read (status:503)", "service_failed")),
            ("http://stall.test/feed", TIMED_OUT),
            ("http://nosuch.test/feed", UNREADABLE),
            ("http://private.test/feed", REFUSED),
            ("ftp://news.test/feed", error("invalid_request", "Only HTTP and HTTPS feeds are followed",
                                           "unsupported_url")),
            ("http://127.0.0.1/feed", error("invalid_request",
                                            "Feeds on this computer or the local network are not followed",
                                            "unsupported_url")),
            ("nothing", error("invalid_request", "Not a valid link", "invalid_url")),
        ]
        for url, payload in cases:
            with self.subTest(url=url):
                status, answer = self.host.call("preview_feed", {"url": url})
                self.assertEqual((status, answer), (400, payload))
        self.assertEqual(Counting.seen, [])

    def test_inbox_feed_posts_become_inbox_bookmarks(self):
        events = self.host.events()
        try:
            # An equivalent of one post's link is in the library already.
            self.host.ok("add_bookmark", {"url": "http://inbox.test/i/3?utm_source=mail", "title": "Kept",
                                          "collectionId": None, "tags": []})
            row = self.host.ok("subscribe_feed", {"url": "http://news.test/inbox.rss", "title": "Inbox Feed",
                                                  "destination": "inbox"})
            made = []
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                name, payload = events.take(1, wait=deadline - time.monotonic())[0]
                if name == "bookmark-changed" and payload["bookmark"]["source"] == "feed":
                    made.append(payload["bookmark"])
                if name == "feeds-refresh" and not payload["running"]:
                    break
            page = self.host.ok("get_bookmarks", {"query": {"limit": 100}})
            from_feed = [b for b in page["items"] if b["source"] == "feed"]
            # The first fetch keeps twenty posts; the one whose link is already kept is passed over.
            self.assertEqual(len(from_feed), 19)
            self.assertEqual(sorted(b["url"] for b in made), sorted(b["url"] for b in from_feed))
            self.assertNotIn("http://inbox.test/i/3", [b["url"] for b in from_feed])
            self.assertTrue(all(b["triaged_at"] is None and b["source_name"] == "Inbox Feed" for b in from_feed))
            # Refreshing again makes nothing twice.
            self.host.ok("refresh_feeds", {"feedUid": row["uid"]})
            page = self.host.ok("get_bookmarks", {"query": {"limit": 100}})
            self.assertEqual(len([b for b in page["items"] if b["source"] == "feed"]), 19)
            self.host.ok("unsubscribe_feed", {"uid": row["uid"]})
        finally:
            events.close()

    def test_cached_preview_sends_no_request(self):
        first = self.preview("http://jump.test/moved")
        seen = self.log()
        # The typed address, the final one and the typed one with a fragment share the entry.
        for url in ("http://jump.test/moved", "  http://jump.test/article#x ", "http://jump.test/moved#y"):
            with self.subTest(url=url):
                self.assertEqual(self.preview(url), first)
        self.assertEqual(self.log(), seen)
        # Following the first feed shows at once, from the cache.
        row = self.host.ok("subscribe_feed", {"url": first["feeds"][0]["url"], "title": None,
                                              "destination": "feeds"})
        again = self.preview("http://jump.test/moved")
        self.assertEqual(again["subscribed_uid"], row["uid"])
        self.assertEqual(again["feeds"], first["feeds"])
        self.host.ok("unsubscribe_feed", {"uid": row["uid"]})
        self.assertIsNone(self.preview("http://jump.test/moved")["subscribed_uid"])


if __name__ == "__main__":
    HOST_PROGRAM, = netns.run_inside_namespace()
    unittest.main(verbosity=2)
