#!/usr/bin/env python3
"""The picture answers through noraltac-testhost's /ntimg route, as Chromium tests load
them: the cache starts once the library has opened, stored pictures come back with the
security headers first, a refused source gets the placeholder, and a path that names no
picture answers 400.

    picture_route_test.py /path/to/noraltac-testhost
"""

import hashlib
import http.client
import os
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402

HOST_PROGRAM = None
SECURITY = [("X-Content-Type-Options", "nosniff"),
            ("Content-Security-Policy", "sandbox; default-src 'none'")]


def key(url):
    return hashlib.sha256(url.encode()).hexdigest()


class PictureRouteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(HOST_PROGRAM)
        cls.host.wait_ready()
        cls.thumbs = os.path.join(cls.host.folder, "thumbs")
        deadline = time.monotonic() + 30
        while not os.path.isdir(cls.thumbs) and time.monotonic() < deadline:
            time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def get(self, path, token=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=60)
        try:
            headers = {"Authorization": "Bearer " + self.host.token} if token else {}
            conn.request("GET", path, headers=headers)
            response = conn.getresponse()
            body = response.read()
            names = [n for n, _ in response.getheaders()
                     if n not in ("Content-Length", "Connection", "Keep-Alive")]
            return response.status, [(n, response.getheader(n)) for n in names], body
        finally:
            conn.close()

    def bookmark(self, url, image_url):
        answer = self.host.ok("add_bookmark", {"url": url, "tags": []})
        bookmark_id = answer["id"] if isinstance(answer, dict) and "id" in answer else answer["bookmark"]["id"]
        with sqlite3.connect(self.host.library, timeout=30) as db:
            # No command sets a picture address; the app's triggers call functions of its
            # own, which stand-ins satisfy here.
            db.create_function("nt_sync_capture", 0, lambda: 0)
            db.create_function("nt_sync_origin", 0, lambda: "")
            db.create_function("nt_hlc", 1, lambda stored: stored)
            db.create_function("nt_hlc_last", 0, lambda: 0)
            db.create_function("nt_sync_counter", 1, lambda stored: stored)
            db.create_function("nt_sync_counter_last", 0, lambda: 0)
            db.execute("UPDATE bookmarks SET image_url = ? WHERE id = ?", (image_url, bookmark_id))
        return bookmark_id

    def put(self, url, extension, body):
        folder = os.path.join(self.thumbs, key(url)[:2])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, key(url) + "." + extension), "wb") as f:
            f.write(body)

    def test_the_cache_started_beside_the_library(self):
        self.assertTrue(os.path.isdir(self.thumbs))

    def test_answers(self):
        served = self.bookmark("https://example.com/one", "https://example.com/one.jpg")
        self.put("https://example.com/one.jpg", "jpg", b"JPEG")
        refused = self.bookmark("https://example.com/two", "ftp://example.com/two.png")
        none = self.bookmark("https://example.com/three", "   ")
        status, headers, body = self.get("/ntimg/b/%d/image?v=0123abcd" % served)
        self.assertEqual((status, body), (200, b"JPEG"))
        self.assertEqual(headers, SECURITY + [
            ("Content-Type", "image/jpeg"),
            ("Cache-Control", "private, max-age=31536000, immutable")])
        status, headers, body = self.get("/ntimg/b%%2F%d%%2Fimage" % served)
        self.assertEqual((status, body), (200, b"JPEG"))
        status, headers, body = self.get("/ntimg/b/%d/image" % refused)
        self.assertEqual(status, 200)
        self.assertEqual(headers, SECURITY + [("Content-Type", "image/png"),
                                              ("Cache-Control", "no-store"),
                                              ("X-Ntimg", "refused")])
        self.assertTrue(body.startswith(b"\x89PNG"))
        self.assertEqual(self.get("/ntimg/b/%d/image" % none)[:2], (404, SECURITY))
        self.assertEqual(self.get("/ntimg/b/%d/image/" % served)[:2], (400, SECURITY))
        self.assertEqual(self.get("/ntimg/b/%d/image" % served, token=False)[0], 401)

    def test_feed_pictures_come_from_the_feed_cache_file(self):
        # The feed cache beside the library is the store's feed side: a post's thumbnail and
        # a feed's icon are looked up in it and served from the folder.
        with sqlite3.connect(os.path.join(self.host.folder, "feeds.db"), timeout=30) as db:
            db.execute("INSERT INTO feed_state (feed_uid, icon_url) VALUES (?, ?)",
                       ("feed_1-A", "https://example.com/feed.png"))
            db.execute("INSERT INTO feed_items (id, feed_uid, key, thumbnail_url, fetched_at) "
                       "VALUES (41, 'feed_1-A', 'k', ?, '2026-01-01T00:00:00Z')",
                       ("https://example.com/post.jpg",))
            db.execute("INSERT INTO feed_items (id, feed_uid, key, thumbnail_url, fetched_at) "
                       "VALUES (42, 'feed_1-A', 'l', NULL, '2026-01-01T00:00:00Z')")
        self.put("https://example.com/post.jpg", "jpg", b"POST")
        self.put("https://example.com/feed.png", "icon.png", b"ICON")
        status, headers, body = self.get("/ntimg/p/41/thumb")
        self.assertEqual((status, body), (200, b"POST"))
        self.assertEqual(headers[2], ("Content-Type", "image/jpeg"))
        status, headers, body = self.get("/ntimg/f/feed_1-A/icon")
        self.assertEqual((status, body), (200, b"ICON"))
        self.assertEqual(headers[2], ("Content-Type", "image/png"))
        self.assertEqual(self.get("/ntimg/p/42/thumb")[:2], (404, SECURITY))
        self.assertEqual(self.get("/ntimg/p/43/thumb")[:2], (404, SECURITY))
        self.assertEqual(self.get("/ntimg/f/feed_2/icon")[:2], (404, SECURITY))


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
