#!/usr/bin/env python3
"""Feed fetching and refresh runs against real servers in a network namespace of its own.

    feed_fetch_netns_test.py /path/to/feeds_tests

Inside: lo carries 203.0.113.10 to .30 (public to the guard), 127.0.0.1, ::1 and 10.0.0.1;
/etc/hosts (bind-mounted) names feed10.test to feed30.test. nginx (Debian nginx-light)
serves feeds with real ETag and Last-Modified, gzip, redirect chains, error statuses with
Retry-After, a challenge page and bodies at and past 4 MiB on .10 to .21 and logs every
request with $msec, $request_time and $server_addr; a Python server on .22 stalls, cuts a
body short, sends a gzip bomb and a non-ASCII header. Nothing listens on .25 and .26. Trap
listeners on 127.0.0.1, 10.0.0.1 and [::1] must see no connection. The client side is the
FeedPeers cases of feeds_tests, run inside with NT_FEED_PEERS set; afterwards this script
reads the feed cache they left with the sqlite3 program.
"""

import gzip
import http.server
import os
import socket
import subprocess
import tempfile
import time
import unittest

import netns
# The guard test's listener that counts every connection made to it.
from guard_netns_test import Trap

FEEDS_TESTS = None
NGINX_HOSTS = range(10, 22)
PYTHON_HOST = "203.0.113.22"


def rss(items, title="Feed"):
    body = "".join("<item><title>%s</title><guid>%s</guid><link>http://feed10.test/%s</link></item>"
                   % (i, i, i) for i in items)
    return ("<?xml version='1.0'?><rss version='2.0'><channel><title>%s</title>%s</channel></rss>"
            % (title, body))


def sized_feed(size):
    head = "<?xml version='1.0'?><rss version='2.0'><channel><title>Big</title>" \
           "<item><title>one</title><guid>one</guid></item><!--"
    tail = "--></channel></rss>"
    return head + "x" * (size - len(head) - len(tail)) + tail


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path
        if path == "/stall":
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"<?xml version='1.0'?><rss><channel>")
            self.wfile.flush()
            time.sleep(8)
            return
        if path == "/cut":
            whole = rss(["c%d" % i for i in range(10)]).encode()
            cut = whole[:whole.rindex(b"</item>") + len(b"</item>")]
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
            self.send_header("ETag", '"cut-1"')
            self.send_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT")
            self.send_header("Content-Length", str(len(whole)))
            self.end_headers()
            self.wfile.write(cut)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if path == "/bomb":
            raw = gzip.compress(b"<?xml version='1.0'?><rss><channel>" + b" " * (64 << 20), 9)
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(raw)))
            self.end_headers()
            self.wfile.write(raw)
            return
        if path == "/non-ascii":
            body = rss(["n1"]).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
            self.send_header("Content-Length", str(len(body)))
            # Header values outside visible ASCII: they count as absent.
            self.send_header("ETag", '"caf\xe9"')
            self.send_header("Cache-Control", "max-age=\xe960")
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


NGINX_HTTP = """
    include /etc/nginx/mime.types;
    log_format timing escape=none '$msec|$request_time|$server_addr|$host|$status|$request_uri|'
                      '$http_if_none_match|$http_if_modified_since|$gzip_ratio';
    access_log %(dir)s/access.log timing;
    types { application/rss+xml xml; }
    server {
%(listens)s
        root %(dir)s/www;
        gzip on;
        gzip_min_length 1;
        gzip_types application/rss+xml;
        location /slow/ { gzip off; limit_rate 8k; }
        location = /r301 { return 301 /r308; }
        location = /r308 { return 308 /feed.xml; }
        location = /t301 { return 301 /t302; }
        location = /t302 { return 302 /feed.xml; }
        location = /c6 { return 301 /c5; }
        location = /c5 { return 301 /c4; }
        location = /c4 { return 301 /c3; }
        location = /c3 { return 301 /c2; }
        location = /c2 { return 301 /c1; }
        location = /c1 { return 301 /feed.xml; }
        location = /forbidden { return 403; }
        location = /gone { return 410; }
        location = /limited-secs { add_header Retry-After 120 always; return 429; }
        location = /limited-date { add_header Retry-After "Wed, 21 Oct 2015 07:28:00 GMT" always; return 503; }
        location = /limited-bad { add_header Retry-After soon always; return 429; }
        location = /cached.xml { add_header Cache-Control 'public, max-age="90000"'; }
        location = /to-local { return 302 http://127.0.0.1/feed.xml; }
        location = /to-ten { return 302 http://10.0.0.1/feed.xml; }
        location = /to-v6 { return 302 http://[::1]/feed.xml; }
        location = /to-private-name { return 302 http://private.test/feed.xml; }
    }
"""


def write_site(folder):
    www = os.path.join(folder, "www")
    os.makedirs(os.path.join(www, "slow"))
    files = {
        "feed.xml": rss(["a", "b", "c"]),
        "cached.xml": rss(["k"]),
        "challenge.xml": "<!DOCTYPE html><html><head><title>JUST A MOMENT...</title></head></html>",
        "plain.xml": "<html><body>No feed here</body></html>",
        "exact.xml": sized_feed(4194304),
        "big.xml": sized_feed(4194305),
    }
    # nginx sends the first second's share at once: a body past it takes a second more.
    padding = "<!--" + "p" * 12000 + "-->"
    for i in range(12):
        files["slow/%d.xml" % i] = rss(["s%d-%d" % (i, k) for k in range(3)]).replace(
            "</channel>", padding + "</channel>")
    files["slow/feed.xml"] = rss(["s-%d" % k for k in range(3)]).replace("</channel>",
                                                                         padding + "</channel>")
    for name, text in files.items():
        with open(os.path.join(www, name), "w") as f:
            f.write(text)


def start_nginx(folder):
    write_site(folder)
    listens = "\n".join("        listen 203.0.113.%d:80;" % n for n in NGINX_HOSTS)
    return netns.start_nginx(folder, NGINX_HTTP.replace("%(listens)s", listens), port=80)


def set_up_namespace(folder):
    netns.set_up_namespace(folder, [("203.0.113.%d" % n, "feed%d.test" % n) for n in range(10, 31)],
                           resolver_options="timeout:2 attempts:1")
    for n in range(11, 31):
        netns.run("ip", "addr", "add", "203.0.113.%d/32" % n, "dev", "lo")


def sqlite(path, query):
    done = subprocess.run(["sqlite3", "-separator", "|", path, query], check=True,
                          stdout=subprocess.PIPE, text=True)
    return [line.split("|") for line in done.stdout.splitlines()]


class FeedFetchInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        set_up_namespace(cls.tmp.name)
        cls.traps = [Trap(socket.AF_INET, "127.0.0.1"), Trap(socket.AF_INET, "10.0.0.1"),
                     Trap(socket.AF_INET6, "::1")]
        cls.server = netns.start_server(Handler, PYTHON_HOST)
        cls.dns = netns.start_dns()
        cls.nginx = start_nginx(cls.tmp.name)
        cls.out = os.path.join(cls.tmp.name, "out")
        os.makedirs(cls.out)
        env = dict(os.environ)
        env["NT_FEED_PEERS"] = "1"
        env["NT_FEED_PEERS_LOG"] = os.path.join(cls.tmp.name, "access.log")
        env["NT_FEED_PEERS_DIR"] = cls.out
        for key in ("http_proxy", "https_proxy", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY"):
            env[key] = "http://127.0.0.1:3128"
        cls.cases = subprocess.run([FEEDS_TESTS, "--gtest_filter=FeedPeers.*"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    @classmethod
    def tearDownClass(cls):
        netns.stop(cls.nginx)
        netns.stop(cls.dns)
        cls.server.shutdown()
        cls.tmp.cleanup()

    def test_client_cases_pass(self):
        self.assertEqual(self.cases.returncode, 0, self.cases.stdout[-8000:])
        self.assertIn("[  PASSED  ]", self.cases.stdout)
        self.assertNotIn("SKIPPED", self.cases.stdout)
        self.assertIn("[       OK ] FeedPeers.FourAtOnceOneRequestPerHostAndASecondBetween",
                      self.cases.stdout)

    def test_no_local_listener_was_reached(self):
        self.assertEqual([t.hits for t in self.traps], [0, 0, 0])

    def test_feed_cache_rows_as_the_sqlite3_program_reads_them(self):
        db = os.path.join(self.out, "feeds.db")
        names = {}
        with open(os.path.join(self.out, "feeds.tsv")) as f:
            for line in f:
                uid, name = line.rstrip("\n").split("\t")
                names[uid] = name
        rows = {names[r[0]]: r[1:] for r in sqlite(
            db, "SELECT feed_uid, IFNULL(last_error, ''), failures, IFNULL(etag, ''), "
                "IFNULL(next_fetch_at, ''), IFNULL(fetched_at, ''), IFNULL(moved_to, '') "
                "FROM feed_state") if r[0] in names}
        self.assertEqual(rows["gone"][0], "gone")
        self.assertEqual(rows["gone"][3], "")
        self.assertEqual(rows["limited"][0], "status:429")
        self.assertEqual(rows["forbidden"][0], "blocked")
        self.assertEqual(rows["missing"][0], "status:404")
        self.assertEqual(rows["big"][0], "too_large")
        self.assertEqual(rows["healthy"][0], "")
        self.assertEqual(rows["healthy"][1], "0")
        self.assertTrue(rows["healthy"][2].startswith('"'))
        self.assertEqual(rows["moved"][5], "http://feed11.test/feed.xml")
        # The whole network down: offline, no failure counted.
        for name in ("down-a", "down-b"):
            self.assertEqual(rows[name][0], "offline")
            self.assertEqual(rows[name][1], "0")
            self.assertNotEqual(rows[name][3], "")
        # One host down alone: counted.
        self.assertEqual(rows["alone"][0], "connection")
        self.assertEqual(rows["alone"][1], "1")
        # The cut body's posts are stored without its validators.
        self.assertEqual(rows["cut"][0], "")
        self.assertEqual(rows["cut"][2], "")
        cut_posts = sqlite(db, "SELECT COUNT(*) FROM feed_items WHERE feed_uid = '%s'" %
                           [u for u, n in names.items() if n == "cut"][0])
        self.assertEqual(cut_posts, [["10"]])


if __name__ == "__main__":
    FEEDS_TESTS, = netns.run_inside_namespace()
    unittest.main()
