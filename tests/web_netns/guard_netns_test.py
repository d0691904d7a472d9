#!/usr/bin/env python3
"""The guarded fetches against real peers inside a network namespace this test makes.

    guard_netns_test.py /path/to/noraltac-testhost

Inside: lo carries 203.0.113.10/24 and 2001:db8::10 (public to the guard), 127.0.0.1, ::1
and 10.0.0.1; /etc/hosts is bind-mounted over. Trap listeners on 127.0.0.1, 10.0.0.1 and
[::1] must see no connection, whatever address form the link, a redirect or a refresh uses.
"""

import http.server
import json
import os
import re
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request

HOST_PROGRAM = None
PUBLIC = "203.0.113.10"

BYPASS = [
    "2130706433", "0x7f.1", "0177.0.0.1", "127.1", "\uff11\uff12\uff17.\uff10.\uff10.\uff11",
    "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[64:ff9b::7f00:1]", "[::127.0.0.1]", "[::]",
    "0.0.0.0", "169.254.169.254", "100.64.0.1", "[fe80::1]", "[fd00::1]", "localhost.",
    "LOCALHOST", "a.localhost", "printer.local.", "x\\@127.0.0.1", "ip6-localhost",
    "both-private.test",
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


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def run(*args):
    subprocess.run(args, check=True)


def set_up_namespace(folder):
    run("ip", "link", "set", "lo", "up")
    run("ip", "addr", "add", PUBLIC + "/24", "dev", "lo")
    run("ip", "addr", "add", "10.0.0.1/8", "dev", "lo")
    run("ip", "-6", "addr", "add", "2001:db8::10/64", "dev", "lo", "nodad")
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n::1 ip6-localhost\n"
                "%s public.test\n2001:db8::10 public6.test\n"
                "10.0.0.1 both.test\n%s both.test\n"
                "127.0.0.1 both-private.test\n10.0.0.1 both-private.test\n" % (PUBLIC, PUBLIC))
    run("mount", "--bind", hosts, "/etc/hosts")
    resolv = os.path.join(folder, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    run("mount", "--bind", resolv, "/etc/resolv.conf")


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
        cls.server = Server((PUBLIC, 80), Handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.server6 = Server6(("2001:db8::10", 80), Handler)
        threading.Thread(target=cls.server6.serve_forever, daemon=True).start()
        env = dict(os.environ)
        # A proxy on the loopback that must never be used.
        for key in ("http_proxy", "https_proxy", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY"):
            env[key] = "http://127.0.0.1:3128"
        cls.host = Host(env)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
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
        page = self.reader("http://both.test/page")
        self.assertEqual(page["kind"], "page")

    def test_no_referer_on_any_hop(self):
        self.reader("http://public.test/redirect-to/public.test/page")
        self.reader("http://public.test/refresh-chain")
        self.assertTrue(Handler.referers)
        self.assertEqual(set(Handler.referers), {None})


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] != "--inside":
        # Start again inside a fresh network and mount namespace.
        args = ["unshare", "-n", "-m"] if os.getuid() == 0 else ["unshare", "-rn", "-m"]
        sys.exit(subprocess.call(args + [sys.executable, __file__, "--inside", sys.argv[1]]))
    HOST_PROGRAM = sys.argv.pop(2)
    sys.argv.pop(1)
    unittest.main()
