#!/usr/bin/env python3
"""The guarded fetches against real peers inside a network namespace this test makes.

    guard_netns_test.py /path/to/noraltac-testhost /path/to/web_tests

Peers: nginx (TLS with a test CA bind-mounted over the system bundle, redirects, ETag and
304, gzip), python handlers (stalls, broken bodies, a gzip bomb), a DNS responder. The
test host runs inside; so does the client side of web_tests (WebPeers.*), which sees the
peers through NT_WEB_PEERS.

Inside: lo carries 203.0.113.10/24 and 2001:db8::10 (public to the guard), 127.0.0.1, ::1
and 10.0.0.1; /etc/hosts is bind-mounted over. Trap listeners on 127.0.0.1, 10.0.0.1 and
[::1] must see no connection, whatever address form the link, a redirect or a refresh uses.
"""

import http.server
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from netns import PUBLIC, run  # noqa: E402

HOST_PROGRAM = None
WEB_TESTS = None

BYPASS = [
    "2130706433", "0x7f.1", "0177.0.0.1", "127.1", "\uff11\uff12\uff17.\uff10.\uff10.\uff11",
    "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[64:ff9b::7f00:1]", "[::127.0.0.1]", "[::]",
    "0.0.0.0", "169.254.169.254", "100.64.0.1", "[fe80::1]", "[fd00::1]", "localhost.",
    "LOCALHOST", "a.localhost", "printer.local.", "x\\@127.0.0.1", "ip6-localhost",
    "both-private.test", "private.test",
]


class Trap:
    """A listener that counts every connection made to it."""

    def __init__(self, family, address, port=80):
        self.hits = 0
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.hits += 1
            conn.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    referers = []

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="text/html; charset=utf-8", extra=None):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        Handler.referers.append(self.headers.get("Referer"))
        path = self.path
        if path == "/page":
            self.send_body(200, b"<html><head><title>Hello</title></head><body>caf\xc3\xa9</body></html>")
        elif path == "/latin1":
            self.send_body(200, b"<p>caf\xe9</p>", "text/html; charset=iso-8859-1")
        elif path == "/missing":
            self.send_body(404, b"<p>gone</p>")
        elif path == "/json":
            self.send_body(200, b"{}", "application/json")
        elif path == "/untyped":
            self.send_body(200, b"<p>x</p>", None)
        elif path == "/big":
            self.send_body(200, b"<p>" + b"a" * (6 * 1024 * 1024))
        elif path == "/self-refresh":
            self.send_body(200, b"<meta http-equiv=refresh content='0; url=http://%s/self-refresh'>"
                           % PUBLIC.encode())
        elif path == "/refresh-chain":
            self.send_body(200, b"<meta http-equiv=refresh content='0; url=/refresh-second'>")
        elif path == "/refresh-second":
            self.send_body(200, b"<title>second</title><meta http-equiv=refresh content='0; url=/page'>")
        elif path.startswith("/refresh-to/"):
            target = path[len("/refresh-to/"):]
            self.send_body(200, ("<meta http-equiv=refresh content='0; url=http://%s/'>" % target)
                           .encode("utf-8"))
        elif path.startswith("/redirect-to/"):
            target = path[len("/redirect-to/"):]
            self.send_response(302)
            self.send_header("Location", "http://%s/" % target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/loop":
            self.send_response(301)
            self.send_header("Location", "/loop")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"<p>start")
            self.wfile.flush()
            threading.Event().wait(30)
        elif path == "/bomb":
            # 64 MiB of zeros as a gzip body of about 64 KiB.
            if not hasattr(Handler, "bomb"):
                import gzip
                Handler.bomb = gzip.compress(b"\0" * (64 * 1024 * 1024), 9)
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(Handler.bomb)))
            self.end_headers()
            self.wfile.write(Handler.bomb)
        elif path == "/headers-only-stall":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            threading.Event().wait(10)
        elif path == "/meta":
            self.send_body(200, b"<html><head><title>Meta page</title>"
                           b"<meta property=og:image content='http://192.168.1.10/i.png'>"
                           b"<meta name=twitter:image content='http://mixed.test/t.png'>"
                           b"<link rel=icon sizes=64x64 href='http://public.test:8080/icon.png'>"
                           b"<meta property=og:site_name content='Peer Site'></head></html>")
        elif path == "/broken":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"<p>partial body")
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.send_body(404, b"")


NGINX_HTTP = """
    include /etc/nginx/mime.types;
    log_format hops '$request_uri|$http_referer';
    access_log %(dir)s/access.log hops;
    server {
        listen 203.0.113.10:8080;
        listen 203.0.113.10:443 ssl;
        server_name public.test;
        ssl_certificate %(dir)s/server.crt;
        ssl_certificate_key %(dir)s/server.key;
        root %(dir)s/www;
        gzip on;
        gzip_min_length 1;
        gzip_types text/xml application/rss+xml;
        location = /moved-perm { return 301 /moved-perm2; }
        location = /moved-perm2 { return 308 /feed.xml; }
        location = /moved-temp { return 301 /moved-temp2; }
        location = /moved-temp2 { return 302 /feed.xml; }
        location = /to-local { return 302 http://127.0.0.1/; }
        location = /to-private-name { return 302 http://private.test/; }
        location = /loop { return 301 /loop; }
    }
"""


def start_nginx(folder):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=Test CA", "-keyout", folder + "/ca.key", "-out", folder + "/ca.crt")
    with open(folder + "/san.cnf", "w") as f:
        f.write("subjectAltName=DNS:public.test,IP:203.0.113.10\n")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=public.test",
        "-keyout", folder + "/server.key", "-out", folder + "/server.csr")
    run("openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.crt",
        "-CAkey", folder + "/ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", folder + "/san.cnf", "-out", folder + "/server.crt")
    run("mount", "--bind", folder + "/ca.crt", "/etc/ssl/certs/ca-certificates.crt")
    www = folder + "/www"
    os.makedirs(www)
    with open(www + "/feed.xml", "w") as f:
        f.write("<?xml version='1.0'?><rss><channel><title>Feed</title>" + "<item/>" * 500 +
                "</channel></rss>")
    with open(www + "/page.html", "w") as f:
        f.write("<html><head><title>Over TLS</title></head><body>tls</body></html>")
    return netns.start_nginx(folder, NGINX_HTTP)


def set_up_namespace(folder):
    netns.set_up_namespace(folder, [
        ("::1", "ip6-localhost"), (PUBLIC, "public.test"), (netns.PUBLIC6, "public6.test"),
        (netns.PRIVATE, "both-private.test"),
        # The favicon service, so that its address survives the picture check.
        (PUBLIC, "www.google.com")], ipv6=True)


class Host:
    def __init__(self, env):
        self.folder = tempfile.TemporaryDirectory()
        self.process = subprocess.Popen(
            [HOST_PROGRAM, "--data-dir", self.folder.name, "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"listening (http://127\.0\.0\.1:\d+) token=([0-9a-f]{32})\n", line)
        if not match:
            self.process.kill()
            raise AssertionError("unexpected first line %r: %s" % (line, self.process.stderr.read()))
        self.base, self.token = match.group(1), match.group(2)

    def call(self, command, args):
        req = urllib.request.Request(self.base + "/ipc/" + command, data=json.dumps(args).encode(),
                                     method="POST",
                                     headers={"Authorization": "Bearer " + self.token})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=60) as response:
            return json.loads(response.read().decode())

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()
        self.process.stdout.close()
        self.folder.cleanup()


class GuardInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        set_up_namespace(cls.tmp.name)
        cls.traps = [Trap(socket.AF_INET, "127.0.0.1"), Trap(socket.AF_INET, "10.0.0.1"),
                     Trap(socket.AF_INET6, "::1"), Trap(socket.AF_INET, "127.0.0.1", 3128)]
        cls.server = netns.start_server(Handler)
        cls.server6 = netns.start_server(Handler, netns.PUBLIC6)
        cls.dns = netns.start_dns()
        cls.nginx = start_nginx(cls.tmp.name)
        env = dict(os.environ)
        # A proxy on the loopback that must never be used.
        for key in ("http_proxy", "https_proxy", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY"):
            env[key] = "http://127.0.0.1:3128"
        cls.host = Host(env)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        netns.stop(cls.nginx)
        netns.stop(cls.dns)
        cls.server.shutdown()
        cls.server6.shutdown()
        cls.tmp.cleanup()

    def reader(self, url):
        return self.host.call("fetch_reader_page", {"url": url})

    def tearDown(self):
        self.assertEqual([t.hits for t in self.traps], [0, 0, 0, 0])

    def test_reader_kinds(self):
        page = self.reader("http://public.test/page")
        self.assertEqual(page["kind"], "page")
        self.assertEqual(page["url"], "http://public.test/page")
        self.assertEqual(page["status"], 200)
        self.assertEqual(page["charset"], "UTF-8")
        self.assertIn("caf\u00e9", page["html"])
        self.assertFalse(page["truncated"])
        self.assertEqual(list(page), ["kind", "url", "status", "charset", "html", "truncated"])
        latin = self.reader("http://%s/latin1" % PUBLIC)
        self.assertEqual((latin["charset"], "caf\u00e9" in latin["html"]), ("windows-1252", True))
        self.assertEqual(self.reader("http://public6.test/page")["kind"], "page")
        self.assertEqual(self.reader("http://[2001:db8::10]/page")["kind"], "page")
        self.assertEqual(self.reader("http://public.test/missing"),
                         {"kind": "status", "url": "http://public.test/missing", "status": 404})
        self.assertEqual(self.reader("http://public.test/json"),
                         {"kind": "not_html", "url": "http://public.test/json",
                          "content_type": "application/json"})
        self.assertEqual(self.reader("http://public.test/untyped")["content_type"], "")
        self.assertEqual(self.reader("ftp://public.test/x"), {"kind": "refused"})
        self.assertEqual(self.reader("not a url"), {"kind": "failed"})
        self.assertEqual(self.reader("http://nothing.invalid/"), {"kind": "failed"})
        big = self.reader("http://public.test/big")
        self.assertTrue(big["truncated"])
        self.assertEqual(len(big["html"]), 5242880)
        self.assertEqual(self.reader("http://public.test/loop"), {"kind": "failed"})
        # A body that stops after its first bytes is returned as far as it came, marked cut.
        broken = self.reader("http://public.test/broken")
        self.assertEqual((broken["kind"], broken["truncated"]), ("page", True))
        self.assertIn("partial body", broken["html"])

    def test_refresh(self):
        own = self.reader("http://%s/self-refresh" % PUBLIC)
        self.assertEqual((own["kind"], own["url"]), ("page", "http://%s/self-refresh" % PUBLIC))
        chain = self.reader("http://public.test/refresh-chain")
        self.assertEqual(chain["url"], "http://public.test/refresh-second")
        self.assertIn("second", chain["html"])

    def test_bypass_forms_as_link_redirect_and_refresh(self):
        for host in BYPASS:
            with self.subTest(host=host):
                self.assertIn(self.reader("http://%s/" % host)["kind"], ("refused", "failed"))
                self.assertEqual(self.reader("http://public.test/redirect-to/" + host)["kind"],
                                 "refused" if host not in ("x\\@127.0.0.1",) else "failed")
                self.assertIn(self.reader("http://public.test/refresh-to/" + host)["kind"],
                              ("refused", "failed"))

    def test_name_with_a_private_and_a_public_address_uses_the_public_one(self):
        page = self.reader("http://mixed.test/page")
        self.assertEqual(page["kind"], "page")

    def test_dns_rebinding_reaches_no_local_listener(self):
        # The host check sees the public answer; the client's own lookup the loopback one.
        self.assertIn(self.reader("http://rebind.test/page")["kind"], ("refused", "page"))

    def test_tls_through_the_test_authority(self):
        page = self.reader("https://public.test/page.html")
        self.assertEqual((page["kind"], page["url"]), ("page", "https://public.test/page.html"))
        self.assertEqual(self.reader("http://public.test:8080/to-local"), {"kind": "refused"})
        self.assertEqual(self.reader("http://public.test:8080/to-private-name"), {"kind": "refused"})
        self.assertEqual(self.reader("http://public.test:8080/loop"), {"kind": "failed"})

    def test_client_side_against_the_peers(self):
        env = dict(os.environ)
        env["NT_WEB_PEERS"] = "1"
        done = subprocess.run([WEB_TESTS, "--gtest_filter=WebPeers.*"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout[-6000:])
        self.assertIn("[  PASSED  ]", done.stdout)
        self.assertNotIn("SKIPPED", done.stdout)

    def test_zz_no_hop_carries_a_referer_at_nginx(self):
        self.reader("http://public.test:8080/moved-temp")
        self.reader("https://public.test/moved-perm")
        with open(os.path.join(self.tmp.name, "access.log")) as f:
            lines = [line.strip() for line in f if line.strip()]
        self.assertTrue(lines)
        for line in lines:
            self.assertTrue(line.endswith("|-"), line)

    def test_no_referer_on_any_hop(self):
        self.reader("http://public.test/redirect-to/public.test/page")
        self.reader("http://public.test/refresh-chain")
        self.assertTrue(Handler.referers)
        self.assertEqual(set(Handler.referers), {None})


if __name__ == "__main__":
    HOST_PROGRAM, WEB_TESTS = netns.run_inside_namespace()
    unittest.main()
