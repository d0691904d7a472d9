#!/usr/bin/env python3
"""Offline copies through the test host against real peers inside a network namespace.

    offline_netns_test.py /path/to/noraltac-testhost

Peers: nginx on 203.0.113.10:8080 serving article images (PNG and JPEG made by vips, AVIF
made by avifenc, HEIC made by heif-enc), wrong Content-Types, an SVG, 5 MiB pictures and one byte more, a 404
and a redirect to a private address; a python peer on 203.0.113.10:80 that answers without
Content-Type, streams a length it does not declare, holds picture requests open while it
counts how many are open at once, and serves large pictures in a chosen order. Host names
come from a bind-mounted /etc/hosts.
"""

import base64
import http.server
import json
import os
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testhost"))
import hostlib  # noqa: E402
import netns  # noqa: E402

HOST_PROGRAM = None
PUBLIC = netns.PUBLIC
MIB5 = 5 * 1024 * 1024
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# How long a held picture waits for its release at most: far past any deadline a test sets.
RELEASE_BOUND = 120

NGINX_HTTP = """
    access_log off;
    server {
        listen 203.0.113.10:8080;
        server_name _;
        root %(dir)s/www;
        absolute_redirect off;
        location /img/ { types { image/png png; image/jpeg jpg; image/avif avif heic;
                                 image/svg+xml svg; } }
        # JPEG bytes declared as PNG, an HTML page declared as WebP.
        location = /wrong/jpeg-as-png.png { default_type image/png; alias %(dir)s/www/img/photo.jpg; }
        location = /wrong/page-as-webp.webp { default_type image/webp; return 200 "<html>oops</html>"; }
        location = /upper.jpg { default_type "IMAGE/JPEG; charset=binary"; alias %(dir)s/www/img/photo.jpg; }
        location = /to-private.png { return 302 http://10.0.0.1/img/pic.png; }
        location = /missing.png { return 404; }
    }
"""


class Peer:
    lock = threading.Lock()

    @classmethod
    def reset(cls, hold=0.0, order=None, quick=()):
        """hold: seconds each /slow/ picture is held, or None to hold it until `release` is
        set (at most RELEASE_BOUND); quick: indexes of /slow/ pictures answered at once."""
        with cls.lock:
            cls.hold = hold
            cls.quick = set(quick)
            cls.release = threading.Event()
            cls.open = 0
            cls.max_open = 0
            cls.requests = []
            cls.finished = []
            cls.order = order or {}


def small_png():
    return PNG_SIGNATURE + b"\x00" * 32


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass

    def send_body(self, body, content_type="image/png", declare=True):
        self.send_response(200)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        if declare:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 65536):
                part = body[at:at + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        path = self.path
        if path == "/no-type.png":
            return self.send_body(small_png(), content_type=None)
        if path in ("/chunked-exact.png", "/chunked-over.png"):
            size = MIB5 + (1 if path == "/chunked-over.png" else 0)
            return self.send_body(PNG_SIGNATURE + b"\x00" * (size - 8), declare=False)
        if path.startswith("/slow/"):
            with Peer.lock:
                Peer.requests.append(path)
                Peer.open += 1
                Peer.max_open = max(Peer.max_open, Peer.open)
            index = int(path.split("/")[2].split(".")[0])
            if index in Peer.quick:
                pass
            elif Peer.hold is None:
                Peer.release.wait(RELEASE_BOUND)
            else:
                time.sleep(Peer.hold)
            with Peer.lock:
                Peer.open -= 1
            return self.send_body(small_png())
        if path.startswith("/budget/"):
            index = int(path.split("/")[2].split(".")[0])
            wait = Peer.order[index]
            if isinstance(wait, tuple):
                # (n, seconds): once n others were sent whole, then that long more.
                count, more = wait
                bound = time.monotonic() + RELEASE_BOUND
                while time.monotonic() < bound:
                    with Peer.lock:
                        if len(Peer.finished) >= count:
                            break
                    time.sleep(0.02)
                wait = more
            time.sleep(wait)
            body = PNG_SIGNATURE + bytes([index]) * (4718592 - 8)
            self.send_body(body)
            with Peer.lock:
                Peer.finished.append(index)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


def make_pictures(www):
    img = os.path.join(www, "img")
    os.makedirs(img)
    netns.run("vips", "black", os.path.join(img, "pic.png"), "16", "12", "--bands", "3")
    netns.run("vips", "copy", os.path.join(img, "pic.png"), os.path.join(img, "photo.jpg"))
    netns.run("avifenc", os.path.join(img, "pic.png"), os.path.join(img, "pic.avif"))
    netns.run("heif-enc", "-o", os.path.join(img, "pic.heic"), os.path.join(img, "photo.jpg"))
    with open(os.path.join(img, "logo.svg"), "w") as f:
        f.write('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"></svg>')
    for name, size in (("exact.png", MIB5), ("over.png", MIB5 + 1)):
        with open(os.path.join(img, name), "wb") as f:
            f.write(PNG_SIGNATURE + b"\x00" * (size - 8))


def article(html, url="http://pics.test:8080/story/one.html", **fields):
    value = {"url": url, "title": "Ünïcode \"quoted\" title", "author": None, "site": "Pics",
             "published": "yesterday", "description": None, "language": "en", "html": html,
             "words": 42}
    value.update(fields)
    return value


class OfflineCopiesInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        netns.set_up_namespace(cls.tmp.name, [(PUBLIC, "public.test"), (PUBLIC, "pics.test"),
                                              ("127.0.0.1", "own.test")])
        cls.www = os.path.join(cls.tmp.name, "www")
        make_pictures(cls.www)
        Peer.reset()
        cls.server = netns.start_server(Handler)
        cls.nginx = netns.start_nginx(cls.tmp.name, NGINX_HTTP)
        cls.data = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        netns.stop(cls.nginx)
        cls.server.shutdown()
        cls.tmp.cleanup()
        cls.data.cleanup()

    def start_host(self, *args, folder=None):
        folder = folder or tempfile.mkdtemp(dir=self.data.name)
        host = hostlib.Host(HOST_PROGRAM, *args, data_dir=folder)
        host.wait_ready()
        return host

    def close_host(self, host):
        died = not host.alive()
        host.close()
        if died:
            self.fail("the host ended: " + host.stderr_text()[-2000:])

    def add(self, host, url="http://pics.test:8080/story/one.html"):
        return host.ok("add_bookmark", {"url": url, "title": None, "collectionId": None,
                                        "tags": []})["bookmark"]["id"]

    def copy_folder(self, host, bookmark):
        return os.path.join(host.folder, "offline", str(bookmark))

    def read(self, path, mode="rb"):
        with open(path, mode) as f:
            return f.read()

    def test_save_open_and_remove_through_the_commands(self):
        host = self.start_host()
        try:
            bookmark = self.add(host)
            p = "http://pics.test:8080"
            sources = [
                ("/img/pic.png", "01.png"), (p + "/img/photo.jpg", "02.jpg"),
                (p + "/img/pic.avif", "03.avif"), (p + "/img/pic.heic", None),
                (p + "/wrong/jpeg-as-png.png", None), (p + "/wrong/page-as-webp.webp", None),
                (p + "/upper.jpg", "07.jpg"), (p + "/img/logo.svg", None),
                (p + "/img/exact.png", "09.png"), (p + "/img/over.png", None),
                ("http://public.test/chunked-exact.png", "11.png"),
                ("http://public.test/chunked-over.png", None),
                ("http://public.test/no-type.png", None), (p + "/to-private.png", None),
                (p + "/missing.png", None), ("http://own.test:8080/img/pic.png", None),
                ("http://10.0.0.1:8080/img/pic.png", None), ("http://public.test:9/x.png", None),
            ]
            html = "<h1>Story</h1>" + "".join(
                "<img src='%s' srcset='x 2x' alt='%d'>" % (src, i) for i, (src, _) in enumerate(sources))
            html += "<img src='../img/pic.png'><picture><source srcset='a.webp'><img src='data:image/gif;base64,R0lGODlh'></picture>"
            with host.events() as events:
                copy = host.ok("save_offline_copy", {"bookmarkId": bookmark, "article": article(html)})
                changed = events.take(1)
            self.assertEqual(list(copy), ["bookmark_id", "saved_at", "url", "bytes", "images", "words"])
            self.assertEqual((copy["bookmark_id"], copy["url"], copy["images"], copy["words"]),
                             (bookmark, "http://pics.test:8080/story/one.html", 6, 42))
            self.assertEqual(changed[0][0], "bookmark-changed")
            self.assertEqual(changed[0][1]["kind"], "updated")
            self.assertEqual(changed[0][1]["bookmark"]["offline_at"], copy["saved_at"])

            folder = self.copy_folder(host, bookmark)
            saved = sorted(os.listdir(os.path.join(folder, "images")))
            self.assertEqual(saved, sorted(n for _, n in sources if n))
            self.assertEqual(self.read(os.path.join(folder, "images", "03.avif")),
                             self.read(os.path.join(self.www, "img", "pic.avif")))
            total = sum(os.path.getsize(os.path.join(folder, "images", n)) for n in saved)
            total += os.path.getsize(os.path.join(folder, "article.html"))
            total += os.path.getsize(os.path.join(folder, "article.json"))
            self.assertEqual(copy["bytes"], total)
            expected_json = dict(article(html))
            del expected_json["html"]
            self.assertEqual(self.read(os.path.join(folder, "article.json")),
                             json.dumps(expected_json, indent=2, sort_keys=True,
                                        ensure_ascii=False).encode())
            stored = self.read(os.path.join(folder, "article.html"), "r")
            self.assertNotIn("srcset", stored)
            self.assertNotIn("<source", stored)
            self.assertEqual(stored.count('src="noral-offline:01.png"'), 2)
            self.assertIn('src="http://pics.test:8080/img/pic.heic"', stored)
            self.assertIn('src="data:image/gif;base64,R0lGODlh"', stored)
            self.assertEqual(os.listdir(os.path.join(host.folder, "offline")), [str(bookmark)])

            opened = host.ok("get_offline_copy", {"bookmarkId": bookmark})
            self.assertEqual(opened["copy"], copy)
            self.assertEqual(opened["article"]["title"], article(html)["title"])
            png = base64.b64encode(self.read(os.path.join(self.www, "img", "pic.png"))).decode()
            self.assertEqual(opened["article"]["html"].count('src="data:image/png;base64,%s"' % png), 2)
            self.assertNotIn("noral-offline:", opened["article"]["html"])
            self.assertEqual(host.ok("offline_stats"), {"count": 1, "bytes": copy["bytes"]})

            # Saving again replaces the copy; a missing picture opens without a source.
            again = host.ok("save_offline_copy", {"bookmarkId": bookmark,
                                                  "article": article("<img src='/img/pic.png'><img src='/img/photo.jpg'>")})
            self.assertEqual(again["images"], 2)
            self.assertEqual(os.listdir(os.path.join(host.folder, "offline")), [str(bookmark)])
            os.remove(os.path.join(folder, "images", "02.jpg"))
            html_back = host.ok("get_offline_copy", {"bookmarkId": bookmark})["article"]["html"]
            self.assertIn('<img src="data:image/png;base64,', html_back)
            self.assertTrue(html_back.endswith("<img>"), html_back)

            with host.events() as events:
                self.assertIsNone(host.ok("remove_offline_copy", {"bookmarkId": bookmark}))
                removed = events.take(1)
            self.assertIsNone(removed[0][1]["bookmark"]["offline_at"])
            self.assertFalse(os.path.exists(folder))
            self.assertIsNone(host.ok("get_offline_copy", {"bookmarkId": bookmark}))
            with host.events() as events:
                self.assertIsNone(host.ok("remove_offline_copy", {"bookmarkId": 999}))
                self.assertEqual(events.drain(0.5), [])
        finally:
            self.close_host(host)

    def test_refusals_and_the_remove_all_command(self):
        host = self.start_host()
        try:
            bookmark = self.add(host)
            status, answer = host.call("save_offline_copy", {"bookmarkId": 4242, "article": article("<p/>")})
            self.assertEqual((status, answer), (400, hostlib.error("not_found", "The bookmark is gone", "bookmark_gone")))
            status, answer = host.call("save_offline_copy", {"bookmarkId": bookmark,
                                                             "article": article("x" * (8388608 + 1))})
            self.assertEqual((status, answer), (400, hostlib.error("invalid_request", "The article is too large to keep")))
            self.assertFalse(os.path.exists(os.path.join(host.folder, "offline")) and
                             os.listdir(os.path.join(host.folder, "offline")))
            status, answer = host.call("save_offline_copy", {"bookmarkId": bookmark,
                                                             "article": {"url": "u", "title": "t"}})
            self.assertEqual(status, 400)
            self.assertIn("html", answer)
            status, exact = host.call("save_offline_copy", {"bookmarkId": bookmark, "article": article("x" * 8388608)})
            self.assertEqual(status, 200, exact if status != 200 else None)
            self.assertEqual(exact["images"], 0)
            other = self.add(host, "http://pics.test:8080/two")
            host.ok("save_offline_copy", {"bookmarkId": other, "article": article("<p>two</p>")})
            offline = os.path.join(host.folder, "offline")
            with open(os.path.join(offline, "stray.txt"), "w") as f:
                f.write("stray")
            os.makedirs(os.path.join(offline, "777"))
            outside = os.path.join(host.folder, "outside")
            os.makedirs(outside)
            with open(os.path.join(outside, "keep"), "w") as f:
                f.write("keep")
            os.symlink(outside, os.path.join(offline, str(other), "images", "escape"))
            with host.events() as events:
                self.assertEqual(host.ok("remove_all_offline_copies"), 2)
                self.assertEqual(events.take(1), [("library-invalidated", None)])
            self.assertEqual(os.listdir(offline), ["stray.txt"])
            self.assertEqual(self.read(os.path.join(outside, "keep"), "r"), "keep")
            self.assertEqual(host.ok("offline_stats"), {"count": 0, "bytes": 0})
            with host.events() as events:
                self.assertEqual(host.ok("remove_all_offline_copies"), 0)
                self.assertEqual(events.take(1), [("library-invalidated", None)])
        finally:
            self.close_host(host)

    def test_ninety_images_start_eighty_downloads_four_at_a_time(self):
        host = self.start_host()
        try:
            bookmark = self.add(host)
            Peer.reset(hold=0.05)
            html = "".join("<img src='http://public.test/slow/%d.png'>" % i for i in range(90))
            copy = host.ok("save_offline_copy", {"bookmarkId": bookmark, "article": article(html)})
            self.assertEqual(copy["images"], 80)
            self.assertEqual(len(Peer.requests), 80)
            self.assertEqual(Peer.max_open, 4)
            stored = self.read(os.path.join(self.copy_folder(host, bookmark), "article.html"), "r")
            self.assertIn('src="noral-offline:80.png"', stored)
            self.assertIn('src="http://public.test/slow/80.png"', stored)
            self.assertNotIn("noral-offline:81", stored)
        finally:
            self.close_host(host)

    def test_the_common_deadline_ends_the_slow_downloads(self):
        # The first four pictures are answered at once and every later one is held until the
        # save has returned, so what the deadline cuts does not depend on how fast the first
        # four are served: only on the deadline, which is long enough for a loaded machine to
        # serve four small pictures and far shorter than the hold.
        deadline = 8.0
        host = self.start_host("--offline-download-ms", str(int(deadline * 1000)))
        try:
            bookmark = self.add(host)
            Peer.reset(hold=None, quick=range(4))
            html = "".join("<img src='http://public.test/slow/%d.png'>" % i for i in range(20))
            started = time.monotonic()
            try:
                copy = host.ok("save_offline_copy", {"bookmarkId": bookmark,
                                                     "article": article(html)})
                took = time.monotonic() - started
                with Peer.lock:
                    held_at_return = Peer.open
            finally:
                Peer.release.set()
            # Four finished; the next four were still held when the time was up, and the save
            # returned without waiting for them.
            self.assertEqual(copy["images"], 4)
            self.assertGreaterEqual(took, deadline - 0.5)
            self.assertLess(took, RELEASE_BOUND / 2)
            self.assertEqual(held_at_return, 4)
            self.assertEqual(Peer.max_open, 4)
            names = sorted(os.listdir(os.path.join(self.copy_folder(host, bookmark), "images")))
            self.assertEqual(names, ["01.png", "02.png", "03.png", "04.png"])
            # Downloads that had not begun by then never start.
            time.sleep(1.2)
            self.assertEqual(len(Peer.requests), 8)
        finally:
            self.close_host(host)

    def test_forty_mebibytes_go_to_the_first_eight_that_finish(self):
        host = self.start_host()
        try:
            bookmark = self.add(host)
            # The two first in the article are the last two to arrive: they wait until the
            # other eight were sent whole, then a while more for the host to take them in,
            # however long a slow machine stretches the eight.
            order = {i: 0.1 * i for i in range(10)}
            order[0], order[1] = (8, 2.0), (8, 2.3)
            Peer.reset(order=order)
            html = "".join("<img src='http://public.test/budget/%d.png'>" % i for i in range(10))
            copy = host.ok("save_offline_copy", {"bookmarkId": bookmark, "article": article(html)})
            self.assertEqual(copy["images"], 8)
            names = sorted(os.listdir(os.path.join(self.copy_folder(host, bookmark), "images")))
            kept = {int(n.split(".")[0]) - 1 for n in names}
            self.assertEqual(kept, set(Peer.finished[:8]))
            self.assertEqual(kept, set(range(2, 10)))
        finally:
            self.close_host(host)

    def test_a_replacing_restore_sweeps_the_copies_of_bookmarks_it_dropped(self):
        host = self.start_host()
        try:
            kept = self.add(host, "http://pics.test:8080/kept")
            exported = os.path.join(host.folder, "library.json")
            host.queue_dialogs({"path": exported})
            status, answer = host.call("export_library", {"format": "json"})
            self.assertEqual(status, 200, answer)
            dropped = self.add(host, "http://pics.test:8080/dropped")
            for bookmark in (kept, dropped):
                host.ok("save_offline_copy", {"bookmarkId": bookmark, "article": article("<p/>")})
            with open(exported, encoding="utf-8") as f:
                content = f.read()
            status, answer = host.call("restore_library", {"content": content, "mode": "replace"})
            self.assertEqual((status, answer["outcome"]), (200, "restored"))
            # Every bookmark row was replaced, and the copies' rows went with them: no folder
            # is left without a row.
            self.assertEqual(os.listdir(os.path.join(host.folder, "offline")), [])
            self.assertEqual(host.ok("offline_stats"), {"count": 0, "bytes": 0})
        finally:
            self.close_host(host)

    def test_the_maintenance_sweep_at_open(self):
        folder = tempfile.mkdtemp(dir=self.data.name)
        host = self.start_host(folder=folder)
        try:
            good = self.add(host)
            broken = self.add(host, "http://pics.test:8080/b")
            for bookmark in (good, broken):
                host.ok("save_offline_copy", {"bookmarkId": bookmark, "article": article("<p/>")})
        finally:
            self.close_host(host)
        offline = os.path.join(folder, "offline")
        os.remove(os.path.join(offline, str(broken), "article.html"))
        now = int(time.time())
        for name, age in ((".partial-1-young", 3600), (".partial-1-stale", 90000),
                          (".old-1-stale", 90000), ("31337", 0), ("notes", 90000)):
            os.makedirs(os.path.join(offline, name))
            netns.run("touch", "-d", "@%d" % (now - age), os.path.join(offline, name))
        host = self.start_host(folder=folder)
        try:
            # The first maintenance round runs as the library opens.
            want = sorted([str(good), ".partial-1-young", "notes"])
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and sorted(os.listdir(offline)) != want:
                time.sleep(0.05)
            self.assertEqual(sorted(os.listdir(offline)), want)
            self.assertEqual(host.ok("offline_stats")["count"], 1)
        finally:
            self.close_host(host)


if __name__ == "__main__":
    HOST_PROGRAM, = netns.run_inside_namespace()
    unittest.main()
