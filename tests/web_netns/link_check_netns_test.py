#!/usr/bin/env python3
"""Link checks through the test host against real peers inside a network namespace.

    link_check_netns_test.py /path/to/noraltac-testhost

Peers: nginx (redirect chains, loops, private targets, 404/410/429/503/403), python
handlers (a stall, an endless body that records when the client hung up, a slow page for
runs long enough to stop), the DNS responder of the guard test (no such name). 300 host
names in the bind-mounted /etc/hosts all lead to the public address 203.0.113.10.
"""

import http.server
import os
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testhost"))
import hostlib  # noqa: E402
import netns  # noqa: E402
from netns import PUBLIC, run  # noqa: E402

HOST_PROGRAM = None
NAMES = 300
# The links of the stopped, killed and resumed run, spread over the host names; the long
# form (--long) takes 2,000 links on 500 names.
LINKS = 300

NGINX_HTTP = """
    access_log off;
    server {
        listen 203.0.113.10:8080;
        server_name _;
        # Locations as sent: paths alone, resolved by the client against the address.
        absolute_redirect off;
        location = /ok { return 200 "fine"; }
        location = /new { return 200 "new"; }
        location = /same/ { return 200 "same"; }
        location = /same { return 301 /same/; }
        location = /r301 { return 301 /new; }
        location = /r302 { return 302 /new; }
        location = /r307 { return 307 /new; }
        location = /r308 { return 308 /new; }
        location = /mixed { return 301 /mixed2; }
        location = /mixed2 { return 302 /new; }
        location = /a0 { return 200 "end"; }
        location = /a1 { return 301 /a0; }
        location = /a2 { return 301 /a1; }
        location = /a3 { return 301 /a2; }
        location = /a4 { return 301 /a3; }
        location = /a5 { return 301 /a4; }
        location = /a6 { return 301 /a5; }
        location = /loop { return 301 /loop; }
        location = /to-private { return 302 http://10.0.0.1/; }
        location = /to-private-name { return 302 http://private.test/; }
        location = /to-nowhere { return 302 http://nosuch.test/; }
        location = /gone410 { return 410; }
        location = /busy { return 503; }
        location = /limited { return 429; }
        location = /forbidden { return 403; }
    }
"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    hung_up = []
    slow_requests = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def handle(self):
        # Checks hang up as soon as they have the head; that is no failure here.
        try:
            super().handle()
        except OSError:
            pass

    def do_GET(self):
        if self.path in ("/no-location", "/bad-location"):
            self.send_response(302 if self.path == "/no-location" else 301)
            if self.path == "/bad-location":
                self.send_header("Location", "/caf\xc3\xa9")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/stall":
            time.sleep(30)
            return
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            sent = 0
            started = time.monotonic()
            try:
                while time.monotonic() - started < 20:
                    self.wfile.write(b"x" * 65536)
                    self.wfile.flush()
                    sent += 65536
            except OSError:
                pass
            with Handler.lock:
                Handler.hung_up.append((sent, time.monotonic() - started))
            return
        if self.path.startswith("/slow"):
            with Handler.lock:
                Handler.slow_requests.append((self.path, time.time()))
            time.sleep(0.1)
            body = b"slow"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


def set_up_namespace(folder):
    netns.set_up_namespace(folder, [(PUBLIC, "public.test")] +
                           [(PUBLIC, "h%d.test" % i) for i in range(NAMES)],
                           resolver_options="timeout:2 attempts:1")


class LinkChecksInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        set_up_namespace(cls.tmp.name)
        cls.server = netns.start_server(Handler)
        cls.dns = netns.start_dns()
        cls.nginx = netns.start_nginx(cls.tmp.name, NGINX_HTTP)
        cls.data = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        netns.stop(cls.nginx)
        netns.stop(cls.dns)
        cls.server.shutdown()
        cls.tmp.cleanup()
        cls.data.cleanup()

    def start_host(self, folder, *args):
        host = hostlib.Host(HOST_PROGRAM, *args, data_dir=folder)
        host.wait_ready()
        return host

    def add(self, host, url):
        return host.ok("add_bookmark", {"url": url, "title": None, "collectionId": None,
                                        "tags": []})["bookmark"]["id"]

    def wait_end(self, events, wait=60):
        deadline = time.monotonic() + wait
        seen = []
        while time.monotonic() < deadline:
            for name, payload in events.drain(0.2):
                if name == "link-check":
                    seen.append(payload)
                    if payload["state"] != "running":
                        return seen
        raise AssertionError("no final link-check event: %r" % seen[-3:])

    def rows(self, library):
        with sqlite3.connect(library) as db:
            return {r[0]: r[1:] for r in db.execute(
                "SELECT b.url, l.outcome, l.reason, l.status, l.target FROM link_checks l "
                "JOIN bookmarks b ON b.id = l.bookmark_id")}

    def test_verdicts_of_real_answers(self):
        folder = tempfile.mkdtemp(dir=self.data.name)
        host = self.start_host(folder)
        try:
            # A host name of its own for every case, so that they run side by side.
            cases = {
                "{p}/ok": ("ok", None, 200, None),
                "{p}/r301": ("moved", None, 301, "{p}/new"),
                "{p}/r308": ("moved", None, 308, "{p}/new"),
                "{p}/r302": ("ok", None, 200, None),
                "{p}/r307": ("ok", None, 200, None),
                "{p}/mixed": ("ok", None, 200, None),
                # Only the slash at the end differs: the same address.
                "{p}/same": ("ok", None, 200, None),
                "{p}/a5": ("moved", None, 301, "{p}/a0"),
                "{p}/a6": ("failed", "redirects", None, None),
                "{p}/loop": ("failed", "redirects", None, None),
                "{p}/to-private": ("failed", "redirects", None, None),
                "{p}/to-private-name": ("failed", "redirects", None, None),
                "{p}/to-nowhere": ("failed", "no_site", None, None),
                "{p}/missing": ("gone", None, 404, None),
                "{p}/gone410": ("gone", None, 410, None),
                "{p}/forbidden": ("failed", "status", 403, None),
                "http://%s/no-location" % PUBLIC: ("failed", "status", 302, None),
                "http://%s/bad-location" % PUBLIC: ("failed", "status", 301, None),
                # Held back once, then stored as answered the second time.
                "{p}/busy": ("failed", "status", 503, None),
                "{p}/limited": ("failed", "status", 429, None),
                "http://public.test:9/": ("failed", "network", None, None),
                "http://nosuch.test/": ("failed", "no_site", None, None),
                # The name server does not answer: no word on the site, a network failure.
                "http://silent.test/": ("failed", "network", None, None),
                "http://localhost:8080/": ("local", None, None, None),
                "http://10.0.0.5/": ("local", None, None, None),
                "http://private.test/": ("local", None, None, None),
                "http://[::1]/": ("local", None, None, None),
                "http://%s/endless" % PUBLIC: ("ok", None, 200, None),
            }
            named = {}
            for i, (url, want) in enumerate(cases.items()):
                p = "http://h%d.test:8080" % i
                named[url.replace("{p}", p)] = tuple(
                    w.replace("{p}", p) if isinstance(w, str) else w for w in want)
            cases = named
            for url in cases:
                self.add(host, url)
            with host.events() as events:
                self.assertIsNone(host.ok("start_link_check", {"ids": None, "resume": False}))
                seen = self.wait_end(events)
            self.assertEqual(seen[0], {"state": "running", "done": 0, "total": len(cases),
                                       "eta_seconds": None, "written": False, "error": None})
            self.assertEqual(seen[-1], {"state": "idle", "done": len(cases), "total": len(cases),
                                        "eta_seconds": None, "written": True, "error": None})
            got = self.rows(host.library)
            for url, want in cases.items():
                self.assertEqual(got.get(url), want, url)
            # The headers were enough: the endless body's server saw the client go at once.
            self.assertEqual(len(Handler.hung_up), 1)
            sent, after = Handler.hung_up[0]
            self.assertLess(after, 5)
            self.assertLess(sent, 64 * 1024 * 1024)
            report = host.ok("get_link_check")
            self.assertEqual(report["state"], "idle")
            self.assertEqual(report["local"], 4)
            self.assertEqual(sorted(i["bookmark"]["url"].split("/")[-1] for i in report["gone"]),
                             ["gone410", "missing"])
            moved = {i["bookmark"]["url"].split("/")[-1]: i for i in report["moved"]}
            self.assertEqual(sorted(moved), ["a5", "r301", "r308"])
            self.assertTrue(moved["r301"]["target"].endswith(".test:8080/new"))
            self.assertEqual(moved["r301"]["conflict"], False)
            self.assertEqual(host.ok("get_counts")["links"], 2 + 3)
        finally:
            host.close()

    def test_stall_is_a_timeout(self):
        folder = tempfile.mkdtemp(dir=self.data.name)
        # Two seconds a request instead of the ten (the peer stalls for thirty).
        host = self.start_host(folder, "--link-check-timeout-ms", "2000")
        try:
            self.add(host, "http://%s/stall" % PUBLIC)
            with host.events() as events:
                host.ok("start_link_check", {"ids": None, "resume": False})
                # Once in each pass, with three seconds between.
                self.wait_end(events, wait=60)
            self.assertEqual(list(self.rows(host.library).values()),
                             [("failed", "timeout", None, None)])
        finally:
            host.close()

    def test_whole_library_run_stopped_killed_and_resumed(self):
        folder = tempfile.mkdtemp(dir=self.data.name)
        host = self.start_host(folder)
        urls = ["http://h%d.test/slow%d" % (i % NAMES, i) for i in range(LINKS)]
        for url in urls:
            self.add(host, url)
        with host.events() as events:
            host.ok("start_link_check", {"ids": None, "resume": False})
            time.sleep(2.0)
            self.assertIsNone(host.ok("stop_link_check"))
            stopped = self.wait_end(events)[-1]
        self.assertEqual(stopped["state"], "stopped")
        # Killed, as a crash or a closed application would leave it.
        host.close()
        with sqlite3.connect(os.path.join(folder, "noraltac.db")) as db:
            checked = {r[0] for r in db.execute(
                "SELECT b.url FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id")}
        self.assertGreater(len(checked), 0)
        self.assertLess(len(checked), LINKS)
        host = self.start_host(folder)
        try:
            report = host.ok("get_link_check")
            self.assertEqual((report["state"], report["done"], report["total"]),
                             ("stopped", len(checked), LINKS))
            resumed_at = time.time()
            with host.events() as events:
                host.ok("start_link_check", {"ids": None, "resume": True})
                seen = self.wait_end(events, wait=120 if LINKS <= NAMES else 600)
            self.assertEqual(seen[0]["done"], len(checked))
            self.assertEqual(seen[-1]["state"], "idle")
            self.assertEqual(seen[-1]["done"], LINKS)
            with Handler.lock:
                again = {path for path, at in Handler.slow_requests if at >= resumed_at}
            for url in checked:
                self.assertNotIn("/" + url.split("/", 3)[3], again, url)
            self.assertEqual(len(self.rows(host.library)), LINKS)
            report = host.ok("get_link_check")
            self.assertEqual(report["state"], "idle")
            self.assertIsNotNone(report["finished_at"])
            self.assertEqual(report["open"], LINKS)
        finally:
            host.close()

    def test_zz_offline_when_the_addresses_go_mid_run(self):
        folder = tempfile.mkdtemp(dir=self.data.name)
        # Once the addresses go, the checks under way and then the probes of the three links
        # known to answer each wait out a request's time-out: three seconds instead of the ten.
        host = self.start_host(folder, "--link-check-timeout-ms", "3000")
        try:
            for i in range(NAMES):
                self.add(host, "http://h%d.test/slow-off%d" % (i, i))
            with host.events() as events:
                host.ok("start_link_check", {"ids": None, "resume": False})
                time.sleep(1.5)
                run("ip", "addr", "del", PUBLIC + "/24", "dev", "lo")
                cut = time.time()
                try:
                    last = self.wait_end(events)[-1]
                finally:
                    run("ip", "addr", "add", PUBLIC + "/24", "dev", "lo")
            self.assertEqual(last["state"], "offline")
            self.assertLess(last["done"], NAMES)
            time.sleep(0.5)
            with sqlite3.connect(host.library) as db:
                failures = db.execute("SELECT count(*) FROM link_checks WHERE outcome = 'failed'"
                                      ).fetchone()[0]
                stored = db.execute("SELECT count(*) FROM link_checks").fetchone()[0]
            self.assertEqual(failures, 0)
            self.assertGreater(stored, 0)
            self.assertEqual(host.ok("get_link_check")["state"], "offline")
            # Nothing was stored after the addresses went but what was already answered.
            with sqlite3.connect(host.library) as db:
                late = db.execute("SELECT count(*) FROM link_checks WHERE outcome <> 'ok'"
                                  ).fetchone()[0]
            self.assertEqual(late, 0)
            del cut
        finally:
            host.close()


if __name__ == "__main__":
    arguments = netns.run_inside_namespace()
    HOST_PROGRAM = arguments[0]
    if "--long" in arguments[1:]:
        NAMES, LINKS = 500, 2000
    unittest.main()
