#!/usr/bin/env python3
"""Hostile pages and hostile answer heads through every fetch path of the test host, inside
a network namespace this test makes.

    hostile_pages_netns_test.py /path/to/noraltac-testhost

Peers: nginx on 203.0.113.10:8080 serves a 1.9 MB page of one tag with 200,000 attributes,
a 1.9 MB page of plain elements, a 5.7 MB page of <br> tags, a page whose title is a
megabyte long and a small page; a raw socket peer on 203.0.113.10:80 writes answer heads
that break off (a status line alone, a header line cut in two) or stall after the status
line. The paths: the reader fetch, the link preview, the preview refresh (page metadata)
and the link check. The heavy pages must not hold the others up, and a head that never
ends is no answer.
"""

import http.client
import json
import os
import socket
import socketserver
import sqlite3
import struct
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testhost"))
import hostlib  # noqa: E402
import netns  # noqa: E402
from netns import PUBLIC  # noqa: E402

HOST_PROGRAM = None
TIMED_OUT = hostlib.error("network", "The site did not answer in time", "service_failed")
UNREADABLE = hostlib.error("network", "The page could not be read", "no_connection")
PAGES = "http://pages.test:8080"
NAMES = ["pages.test", "www.google.com"] + ["c%d.test" % i for i in range(10)]

# What the raw peer writes for each path before it closes (or, for stall, waits).
HEADS = {
    "/cut-404": b"HTTP/1.1 404 X\r\n",
    "/cut-200": b"HTTP/1.1 200 X\r\n",
    "/cut-field": b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Len",
    "/stall": b"HTTP/1.1 200 X\r\n",
}


def png_1x1():
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


PNG = png_1x1()


SLOW = {"lock": threading.Lock(), "now": 0, "most": 0}


class RawHandler(socketserver.BaseRequestHandler):
    def handle(self):
        request = b""
        while b"\r\n\r\n" not in request:
            piece = self.request.recv(4096)
            if not piece:
                return
            request += piece
        path = request.split(b" ")[1].decode()
        if path == "/slow":
            # Holds each answer a while, counting the requests it holds at once.
            with SLOW["lock"]:
                SLOW["now"] += 1
                SLOW["most"] = max(SLOW["most"], SLOW["now"])
            time.sleep(3)
            with SLOW["lock"]:
                SLOW["now"] -= 1
            path = "/small"
        if path == "/small":
            body = b"<title>Small</title>"
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            return
        self.request.sendall(HEADS.get(path, b"HTTP/1.1 404 X\r\n"))
        if path == "/stall":
            time.sleep(40)


class RawServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


NGINX_HTTP = """
    types { text/html html; image/png png; }
    access_log off;
    server {
        listen 203.0.113.10:8080;
        root %(dir)s/www;
    }
"""


def write_pages(www):
    os.makedirs(www)
    size = 1_900_000
    attrs = "<html><head><title>Attributes</title><meta%s>" % "".join(
        " a%d=1" % i for i in range(200_000))
    pages = {
        "attrs.html": attrs + "</head><body>x</body></html>",
        "plain.html": "<html><head><title>Plain</title></head><body>" +
                      "<i>x</i>" * (size // 8) + "</body></html>",
        "br.html": "<html><head><title>Breaks</title></head><body>" +
                   "<br>" * (5_700_000 // 4) + "</body></html>",
        "long-title.html": "<html><head><title>" + "\u00e9" * 500_000 + "</title>"
                           "<meta name=description content='" + "d" * 900_000 + "'></head></html>",
        "small.html": "<html><head><title>Small</title></head></html>",
        # The page of the lookup counts: its picture on its own host, a feed so that the
        # link preview looks no further.
        "index.html": "<html><head><title>Counted</title><meta property=og:image content=/pic.png>"
                      "<link rel=alternate type=application/rss+xml href=/feed.xml></head></html>",
    }
    with open(os.path.join(www, "pic.png"), "wb") as f:
        f.write(PNG)
    for name, text in pages.items():
        with open(os.path.join(www, name), "w", encoding="utf-8") as f:
            f.write(text)


class HostilePagesInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        netns.set_up_namespace(cls.tmp.name, [(PUBLIC, name) for name in NAMES],
                               resolver_options="timeout:2 attempts:1")
        write_pages(os.path.join(cls.tmp.name, "www"))
        cls.nginx = netns.start_nginx(cls.tmp.name, NGINX_HTTP)
        cls.raw = RawServer((PUBLIC, 80), RawHandler)
        threading.Thread(target=cls.raw.serve_forever, daemon=True).start()
        cls.lookups = os.path.join(cls.tmp.name, "lookups.txt")
        cls.dns = netns.start_dns(cls.lookups)
        cls.host = hostlib.Host(HOST_PROGRAM)
        cls.host.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.raw.shutdown()
        netns.stop(cls.dns)
        netns.stop(cls.nginx)
        cls.tmp.cleanup()

    def call(self, command, args):
        """One command on a connection of its own, so that calls can run side by side."""
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=300)
        try:
            conn.request("POST", "/ipc/" + command, body=json.dumps(args),
                         headers={"Authorization": "Bearer " + self.host.token,
                                  "Content-Type": "application/json"})
            response = conn.getresponse()
            return response.status, json.loads(response.read())
        finally:
            conn.close()

    def side_by_side(self, calls):
        """Runs the (command, args) calls at once; their answers in order."""
        answers = [None] * len(calls)

        def run(i, command, args):
            answers[i] = self.call(command, args)

        threads = [threading.Thread(target=run, args=(i, c, a)) for i, (c, a) in enumerate(calls)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return answers

    def looked_up(self, name):
        with open(self.lookups) as f:
            return [line.strip() for line in f].count(name)

    def picture(self, bookmark_id):
        """The bookmark's preview picture through the test host, once its fetch is over."""
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=120)
        try:
            conn.request("GET", "/ntimg/b/%d/image" % bookmark_id,
                         headers={"Authorization": "Bearer " + self.host.token})
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            conn.close()

    def add(self, url):
        return self.host.ok("add_bookmark", {"url": url, "title": None, "collectionId": None,
                                             "tags": []})["bookmark"]["id"]

    def test_heavy_pages_are_read_and_hold_nobody_up(self):
        heavy = [("fetch_reader_page", {"url": PAGES + "/attrs.html"}),
                 ("fetch_reader_page", {"url": PAGES + "/br.html"}),
                 ("preview_link", {"url": PAGES + "/attrs.html"}),
                 ("preview_link", {"url": PAGES + "/br.html"})]
        ids = [self.add(PAGES + "/attrs.html"), self.add(PAGES + "/br.html")]
        heavy += [("refresh_preview", {"id": i}) for i in ids]
        got = {}

        def small_meanwhile():
            # Once the heavy calls are under way, a small page still answers (the bench
            # measures how soon).
            time.sleep(0.5)
            got["small"] = self.call("fetch_reader_page", {"url": PAGES + "/small.html"})

        side = threading.Thread(target=small_meanwhile)
        side.start()
        answers = self.side_by_side(heavy)
        side.join()
        for (command, args), (status, answer) in zip(heavy, answers):
            self.assertEqual(status, 200, (command, args, answer))
        self.assertEqual([a["kind"] for s, a in answers[:2]], ["page", "page"])
        self.assertEqual([a["metadata"]["title"] for s, a in answers[2:4]], ["Attributes", "Breaks"])
        self.assertEqual([a["title"] for s, a in answers[4:]], ["Attributes", "Breaks"])
        self.assertEqual(got["small"][1]["kind"], "page")

    def test_reader_fetches_at_once_are_bounded(self):
        # Each holds its page, its text and its reply: six asked at once, four in work.
        answers = self.side_by_side([("fetch_reader_page", {"url": "http://c%d.test/slow" % i})
                                     for i in range(6)])
        self.assertEqual([a["kind"] for s, a in answers], ["page"] * 6)
        self.assertLessEqual(SLOW["most"], 4)

    def test_stored_title_and_description_are_cut(self):
        bookmark = self.host.ok("refresh_preview", {"id": self.add(PAGES + "/long-title.html")})
        self.assertEqual(bookmark["title"], "\u00e9" * 2000)
        self.assertEqual(bookmark["description"], "d" * 4000)

    def test_one_lookup_for_each_request(self):
        # Each name is looked up once for its guard, its request and the picture check of a
        # picture on the same host; every count is of A queries the responder answered.
        site = "http://%s.counted.test:8080/"
        self.assertEqual(self.call("fetch_reader_page", {"url": site % "reader"})[1]["kind"], "page")
        status, preview = self.call("preview_link", {"url": site % "preview"})
        self.assertEqual(status, 200, preview)
        self.assertEqual(preview["metadata"]["image_url"], site % "preview" + "pic.png")
        # The metadata fetch, then the picture it found, fetched through the cache.
        refreshed = self.add(site % "metadata")
        bookmark = self.host.ok("refresh_preview", {"id": refreshed})
        self.assertEqual(bookmark["image_url"], site % "metadata" + "pic.png")
        status, kind, _ = self.picture(refreshed)
        # Without transparency a picture is kept as a JPEG.
        self.assertEqual((status, kind), (200, "image/jpeg"))
        checked = self.add(site % "checked")
        # A check the other cases' refresh handed on may still run; this one starts after.
        hostlib.wait_for(lambda: self.host.ok("get_link_check")["state"] != "running",
                         "the link checker to be idle", wait=120)
        with self.host.events() as events:
            self.assertEqual(self.call("start_link_check", {"ids": [checked], "resume": False})[0], 200)
            events.until(lambda e: e[0] == "link-check" and e[1]["state"] != "running",
                         "the end of the link check", wait=60)
        saved = self.add(site % "offline")
        article = {"url": site % "offline", "title": "Offline", "author": None, "site": None,
                   "published": None, "description": None, "language": "en",
                   "html": "<p>Words</p><img src='%spic.png'>" % (site % "offline"), "words": 1}
        self.assertEqual(self.host.ok("save_offline_copy", {"bookmarkId": saved,
                                                            "article": article})["images"], 1)
        self.assertEqual({name: self.looked_up(name + ".counted.test")
                          for name in ["reader", "preview", "metadata", "checked", "offline"]},
                         {"reader": 1, "preview": 1, "metadata": 2, "checked": 1, "offline": 1})

    def test_heads_that_break_off_or_stall_are_no_answer(self):
        base = "http://c%d.test"
        cut = ["/cut-404", "/cut-200", "/cut-field"]
        # Reader and link preview, side by side; the stall runs to each path's own limit.
        calls = [("fetch_reader_page", {"url": base % 0 + p}) for p in cut + ["/stall"]]
        calls += [("preview_link", {"url": base % 1 + p}) for p in cut + ["/stall"]]
        ids = [self.add(base % (2 + i) + p) for i, p in enumerate(cut + ["/stall"])]
        checked = {self.add(base % (6 + i) + p): p for i, p in enumerate(cut + ["/stall"])}
        # A link that answers, so that the run does not take the failures for a dead network.
        checked[self.add(base % 1 + "/small")] = "/small"

        def run_job(start, args, event, into):
            with self.host.events() as events:
                self.assertEqual(self.call(start, args)[0], 200)
                seen = events.until(lambda e: e[0] == event and e[1]["state"] != "running",
                                    "the end of " + event, wait=120)
            into.update(seen[-1][1])

        refreshed = {}
        link_check = {}
        runs = [threading.Thread(target=run_job, args=(
                    "start_link_check", {"ids": list(checked), "resume": False}, "link-check",
                    link_check)),
                threading.Thread(target=run_job, args=(
                    "start_preview_refresh", {"scope": None, "ids": ids}, "preview-refresh",
                    refreshed))]
        for t in runs:
            t.start()
        answers = self.side_by_side(calls)
        for t in runs:
            t.join()
        self.assertEqual([a for s, a in answers[:4]],
                         [{"kind": "failed"}] * 3 + [{"kind": "timeout"}])
        self.assertEqual(answers[4:], [(400, UNREADABLE)] * 3 + [(400, TIMED_OUT)])
        self.assertEqual((refreshed["done"], refreshed["updated"], refreshed["failed"]),
                         (4, 0, 4), refreshed)
        with sqlite3.connect(self.host.library) as db:
            rows = {r[0]: r[1:] for r in db.execute(
                "SELECT bookmark_id, outcome, reason, status FROM link_checks")}
        self.assertEqual({checked[i]: rows.get(i) for i in checked},
                         {"/small": ("ok", None, 200),
                          "/cut-404": ("failed", "network", None),
                          "/cut-200": ("failed", "network", None),
                          "/cut-field": ("failed", "network", None),
                          "/stall": ("failed", "timeout", None)}, link_check)


if __name__ == "__main__":
    HOST_PROGRAM, = netns.run_inside_namespace()
    unittest.main()
