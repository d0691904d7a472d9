#!/usr/bin/env python3
"""List downloads through noraltac-testhost against real peers inside a network namespace
this test makes.

    list_download_netns_test.py /path/to/noraltac-testhost

Inside: lo carries 203.0.113.10 and .11 (public to the guard), 127.0.0.1 and 10.0.0.1;
203.0.113.128/25 is routed into a tun device nobody reads, where a connection never gets an answer.
/etc/hosts is bind-mounted over, and a CA made here by openssl over the system bundle, so the
product's client runs unchanged. nginx serves HTTPS on .10 (files, redirects, statuses,
gzip); a python TLS peer on .11 sends what nginx will not (a Location with a byte above
0x7E, a length past the cap before any body, an endless chunked body, a trickle, a paced
body). Listeners on 127.0.0.1:443, 10.0.0.1:443 and the proxy address must see nothing.
"""

import http.server
import os
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testhost"))
import netns  # noqa: E402
from hostlib import Host  # noqa: E402
from netns import run  # noqa: E402

HOST_PROGRAM = None
NGINX = netns.PUBLIC
PEER = "203.0.113.11"
BLACKHOLE = "203.0.113.200"
LIST = b'{"format":"noral","app":"tac","kind":"list","version":"1.0","title":"T","items":[]}\n'
CAP = 2097152


class Trap:
    def __init__(self, address, port):
        self.hits = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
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


class Peer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def do_GET(self):
        p = self.path
        try:
            if p == "/bad-location":
                self.send_response_only(302)
                self.wfile.write(b"Location: /caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n")
            elif p == "/no-location":
                self.head(302, [("Content-Length", "0")])
            elif p == "/announced-too-big":
                self.head(200, [("Content-Length", str(CAP + 1))])
                self.wfile.flush()
                time.sleep(10)
            elif p == "/endless":
                self.head(200, [("Transfer-Encoding", "chunked")])
                chunk = b" " * 65536
                while True:
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            elif p == "/trickle":
                self.head(200, [("Content-Length", "100000")])
                for _ in range(40):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.5)
            elif p == "/paced":
                # 1,000,000 bytes over about 1.5 seconds.
                self.head(200, [("Content-Length", "1000000")])
                for _ in range(100):
                    self.wfile.write(b" " * 10000)
                    self.wfile.flush()
                    time.sleep(0.015)
            elif p == "/empty":
                self.head(200, [("Content-Length", "0")])
            else:
                self.head(404, [("Content-Length", "0")])
        except OSError:
            pass


class TlsServer(netns.Server):
    def __init__(self, address, folder):
        super().__init__(address, Peer)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(folder + "/server.crt", folder + "/server.key")
        self.socket = context.wrap_socket(self.socket, server_side=True)


NGINX_HTTP = """
    types { application/vnd.noral.list+json ntac; }
    access_log off;
    server {
        listen %(nginx)s:443 ssl;
        server_name lists.test;
        ssl_certificate %%(dir)s/server.crt;
        ssl_certificate_key %%(dir)s/server.key;
        root %%(dir)s/www;
        location = /hop/0 { return 302 /list.ntac; }
%(hops)s
        location = /to-http { return 302 http://lists.test/list.ntac; }
        location = /relative { return 302 list.ntac; }
        location = /s404 { return 404; }
        location = /s500 { return 500; }
        location /gz/ { gzip on; gzip_min_length 1; gzip_types application/vnd.noral.list+json; }
    }
"""


def make_certificates(folder):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=List Test CA", "-keyout", folder + "/ca.key", "-out", folder + "/ca.crt")
    with open(folder + "/san.cnf", "w") as f:
        f.write("subjectAltName=DNS:lists.test,DNS:peer.test,DNS:slow.test\n")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=lists.test",
        "-keyout", folder + "/server.key", "-out", folder + "/server.csr")
    run("openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.crt",
        "-CAkey", folder + "/ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", folder + "/san.cnf", "-out", folder + "/server.crt")
    run("mount", "--bind", folder + "/ca.crt", "/etc/ssl/certs/ca-certificates.crt")


def start_nginx(folder):
    www = folder + "/www"
    os.makedirs(www + "/gz")
    with open(www + "/list.ntac", "wb") as f:
        f.write(LIST)
    with open(www + "/exact.ntac", "wb") as f:
        f.write(LIST[:-1] + b" " * (CAP - len(LIST)) + b"\n")
    with open(www + "/over.ntac", "wb") as f:
        f.write(b" " * (CAP + 1))
    with open(www + "/bom.ntac", "wb") as f:
        f.write(b"\xef\xbb\xbf" + LIST)
    with open(www + "/latin1.ntac", "wb") as f:
        f.write(b"caf\xe9")
    with open(www + "/gz/list.ntac", "wb") as f:
        f.write(LIST * 200)
    # nginx has no arithmetic: each hop names the next one.
    hops = "\n".join("        location = /hop/%d { return 302 /hop/%d; }" % (n, n - 1) for n in range(1, 10))
    return netns.start_nginx(folder, NGINX_HTTP % {"nginx": NGINX, "hops": hops}, port=443)


def set_up_namespace(folder):
    netns.set_up_namespace(folder, [("127.0.0.1", "loop.test"), (netns.PRIVATE, "private.test"),
                                    (NGINX, "lists.test"), (PEER, "peer.test"), (BLACKHOLE, "slow.test")],
                           resolver_options="timeout:1 attempts:1")
    run("ip", "addr", "add", PEER + "/32", "dev", "lo")
    # A tun device nobody reads: what is routed there is never answered.
    run("ip", "tuntap", "add", "hole0", "mode", "tun")
    run("ip", "link", "set", "hole0", "up")
    run("ip", "route", "add", "203.0.113.128/25", "dev", "hole0")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class ListDownloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = cls.tmp.name
        set_up_namespace(folder)
        make_certificates(folder)
        cls.traps = [Trap("127.0.0.1", 443), Trap("10.0.0.1", 443), Trap("127.0.0.1", 3128)]
        cls.nginx = start_nginx(folder)
        cls.peer = TlsServer((PEER, 443), folder)
        threading.Thread(target=cls.peer.serve_forever, daemon=True).start()
        env = dict(os.environ)
        for key in ("http_proxy", "https_proxy", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY"):
            env[key] = "http://127.0.0.1:3128"
        cls.host = Host(HOST_PROGRAM, env=env)
        cls.host.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        netns.stop(cls.nginx)
        cls.peer.shutdown()
        cls.tmp.cleanup()

    def tearDown(self):
        self.assertEqual([t.hits for t in self.traps], [0, 0, 0])

    def download(self, url, ticket=0):
        return self.host.ok("download_list", {"url": url, "ticket": ticket})

    def outcome(self, url):
        return self.download(url)["outcome"]

    def test_outcomes(self):
        cases = [
            ("https://lists.test/list.ntac", "done"),
            ("https://lists.test/hop/4", "done"),
            ("https://lists.test/hop/5", "too_many_redirects"),
            ("https://lists.test/to-http", "not_https"),
            ("https://lists.test/relative", "done"),
            ("https://peer.test/bad-location", "unreachable"),
            ("https://peer.test/no-location", "unreachable"),
            ("https://lists.test/over.ntac", "too_big"),
            ("https://peer.test/announced-too-big", "too_big"),
            ("https://peer.test/endless", "too_big"),
            ("https://lists.test/latin1.ntac", "not_a_list"),
            ("https://private.test/list.ntac", "refused"),
            ("https://loop.test/list.ntac", "refused"),
            ("https://localhost/list.ntac", "refused"),
            ("https://LOCALHOST./list.ntac", "refused"),
            ("https://printer.local/list.ntac", "refused"),
            ("https://user:pass@lists.test/list.ntac", "refused"),
            ("https://10.0.0.1/list.ntac", "refused"),
            ("http://lists.test/list.ntac", "not_https"),
            ("not a url", "not_https"),
            ("https://nowhere.test/list.ntac", "unreachable"),
        ]
        for url, outcome in cases:
            with self.subTest(url):
                started = time.monotonic()
                self.assertEqual(self.outcome(url), outcome)
                if url.endswith("announced-too-big"):
                    self.assertLess(time.monotonic() - started, 5)
        for path, status in (("/s404", 404), ("/s500", 500)):
            self.assertEqual(self.download("https://lists.test" + path), {"outcome": "status", "status": status})
        done = self.download("https://lists.test/hop/4")
        self.assertEqual(done, {"outcome": "done", "text": LIST.decode(), "url": "https://lists.test/list.ntac"})
        self.assertEqual(self.download("https://lists.test/relative")["url"], "https://lists.test/list.ntac")
        before = peak_rss_kib(self.host.process.pid)
        exact = self.download("https://lists.test/exact.ntac")
        self.assertEqual((exact["outcome"], len(exact["text"])), ("done", CAP))
        # A figure for the record, not a limit: the host's peak resident memory growth.
        print("\n2 MiB download: peak RSS grew by %d KiB" % (peak_rss_kib(self.host.process.pid) - before),
              file=sys.stderr)
        self.assertEqual(self.download("https://lists.test/bom.ntac")["text"], "\ufeff" + LIST.decode())

    def test_progress_events(self):
        with self.host.events() as events:
            # Above every ticket the cancel table raises the mark to.
            ticket = 5000
            self.assertEqual(self.download("https://peer.test/paced", ticket)["outcome"], "done")
            seen = [(p, time.monotonic()) for e, p in events.drain(0.5) if e == "list-download-progress"]
        payloads = [p for p, _ in seen]
        self.assertTrue(all(p["ticket"] == ticket for p in payloads))
        self.assertEqual(payloads[0], {"ticket": ticket, "received": 0, "total": 1000000})
        self.assertEqual(payloads[-1], {"ticket": ticket, "received": 1000000, "total": 1000000})
        # About ten a second over roughly 1.5 seconds, plus the first and the last.
        self.assertGreaterEqual(len(payloads), 5)
        self.assertLessEqual(len(payloads), 30)

        with self.host.events() as events:
            self.assertEqual(self.download("https://lists.test/gz/list.ntac", 5001)["outcome"], "done")
            gz = [p for e, p in events.drain(0.5) if e == "list-download-progress"]
        self.assertTrue(gz)
        self.assertTrue(all(p["total"] is None for p in gz))
        self.assertEqual(gz[0]["received"], 0)

        with self.host.events() as events:
            self.assertEqual(self.download("https://peer.test/empty", 5002), {"outcome": "done", "text": "",
                                                                         "url": "https://peer.test/empty"})
            empty = [p for e, p in events.drain(0.5) if e == "list-download-progress"]
        self.assertEqual(empty, [{"ticket": 5002, "received": 0, "total": 0}])

    def run_in_background(self, url, ticket):
        answer = {}

        def go():
            answer["value"] = Host.ok(self.second, "download_list", {"url": url, "ticket": ticket})

        thread = threading.Thread(target=go)
        thread.start()
        return thread, answer

    def test_cancel_table(self):
        # A second connection to the same host for the downloads that run meanwhile.
        self.second = Host.__new__(Host)
        self.second.__dict__.update(self.host.__dict__)
        self.second._connection = None
        base = 1000
        # Cancelled before it registered.
        self.host.ok("cancel_list_download", {"ticket": base + 7})
        self.assertEqual(self.outcome_with("https://lists.test/list.ntac", base + 7), "cancelled")
        # Ticket 0 is never cancelled by an earlier cancel.
        self.assertEqual(self.outcome_with("https://lists.test/list.ntac", 0), "done")
        # While ticket base+8 runs, a smaller ticket leaves it alone, a larger one cancels it.
        thread, answer = self.run_in_background("https://peer.test/trickle", base + 8)
        time.sleep(1.0)
        self.host.ok("cancel_list_download", {"ticket": base + 7})
        time.sleep(0.5)
        self.assertTrue(thread.is_alive())
        self.host.ok("cancel_list_download", {"ticket": base + 9})
        thread.join(5)
        self.assertEqual(answer["value"], {"outcome": "cancelled"})
        # A ticket-0 download in the slot is cancelled by any ticket.
        thread, answer = self.run_in_background("https://peer.test/trickle", 0)
        time.sleep(1.0)
        self.host.ok("cancel_list_download", {"ticket": 1})
        thread.join(5)
        self.assertEqual(answer["value"], {"outcome": "cancelled"})

    def outcome_with(self, url, ticket):
        return self.download(url, ticket)["outcome"]

    def test_time_limits(self):
        started = time.monotonic()
        self.assertEqual(self.outcome("https://peer.test/trickle"), "timeout")
        self.assertLess(abs(time.monotonic() - started - 15), 3)
        started = time.monotonic()
        self.assertEqual(self.outcome("https://slow.test/list.ntac"), "timeout")
        self.assertLess(abs(time.monotonic() - started - 6), 2)


if __name__ == "__main__":
    HOST_PROGRAM, = netns.run_inside_namespace()
    unittest.main()
