#!/usr/bin/env python3
"""Picture fetches against real peers inside a network namespace this test makes.

    picture_netns_test.py /path/to/web_tests

Peers: nginx (pictures, status answers, a 6,000,000-byte file, a redirect to a private
address) on 203.0.113.10:8080, and a python peer on 203.0.113.10:80 that holds requests
open while it counts open connections in total and per host, sends an endless chunked
body or stalls. The client side is web_tests' PicturePeers.* cases, which see the peers'
folder through NT_PICTURE_PEER_DIR; the counts of the python peer are checked here too.
"""

import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from netns import PUBLIC, run  # noqa: E402

WEB_TESTS = None
HOSTS = (["pics.test"] + ["h%d.test" % i for i in range(1, 13)] +
         ["f%d.test" % i for i in range(1, 9)] + ["g%d.test" % i for i in range(1, 4)] + ["w1.test"])


class Counts:
    lock = threading.Lock()
    folder = None

    @classmethod
    def reset(cls):
        with cls.lock:
            cls.open_total = 0
            cls.open_per_host = {}
            cls.max_total = 0
            cls.max_per_host = 0
            cls.arrivals = []
            cls.write()

    @classmethod
    def write(cls):
        data = {"max_total": cls.max_total, "max_per_host": cls.max_per_host,
                "arrivals": cls.arrivals}
        path = os.path.join(cls.folder, "peer.json")
        with open(path + ".tmp", "w") as f:
            json.dump(data, f)
        os.replace(path + ".tmp", path)

    @classmethod
    def enter(cls, host, path):
        with cls.lock:
            cls.open_total += 1
            cls.open_per_host[host] = cls.open_per_host.get(host, 0) + 1
            cls.max_total = max(cls.max_total, cls.open_total)
            cls.max_per_host = max(cls.max_per_host, cls.open_per_host[host])
            cls.arrivals.append(host + path)
            cls.write()

    @classmethod
    def leave(cls, host):
        with cls.lock:
            cls.open_total -= 1
            cls.open_per_host[host] -= 1


# A 1x1 PNG.
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360606060000000050001a5f645400000000049454e44ae426082")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        path = self.path
        Counts.enter(host, path)
        left = False
        try:
            if path.startswith("/hold/"):
                # /hold/<ms>/<name>.png
                ms = int(path.split("/")[2])
                time.sleep(ms / 1000.0)
                # Counted as closed before the answer goes out: once the client has the body it
                # may start its next download before this thread is scheduled again.
                Counts.leave(host)
                left = True
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(PNG)))
                self.end_headers()
                self.wfile.write(PNG)
            elif path.startswith("/endless"):
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"\0" * 65536
                try:
                    while True:
                        self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                except OSError:
                    pass
            elif path.startswith("/cut-head"):
                self.wfile.write(b"HTTP/1.1 200 X\r\n")
                self.wfile.flush()
                self.close_connection = True
            elif path.startswith("/stall"):
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(PNG[:10])
                self.wfile.flush()
                time.sleep(20)
            else:
                self.send_error(404)
        finally:
            if not left:
                Counts.leave(host)


NGINX_HTTP = """
    include /etc/nginx/mime.types;
    log_format uri '$request_uri';
    access_log %(dir)s/access.log uri;
    server {
        listen 203.0.113.10:8080;
        root %(dir)s/www;
        location = /s404 { return 404; }
        location = /s429 { return 429; }
        location = /s503 { return 503; }
        location = /to-private { return 302 http://10.0.0.1/x.png; }
    }
"""


def set_up_namespace(folder):
    netns.set_up_namespace(folder, [(netns.PRIVATE, "both-private.test")] +
                           [(PUBLIC, name) for name in HOSTS],
                           resolver_options="timeout:1 attempts:1")


def start_nginx(folder):
    www = os.path.join(folder, "www")
    os.makedirs(www)
    run("/usr/bin/convert", "-size", "320x200", "gradient:red-blue", "png24:" + www + "/ok.png")
    run("/usr/bin/convert", "-size", "800x600", "gradient:red-blue", www + "/ok.jpg")
    # A progressive JPEG near the size limits, and a baseline one cut in the middle.
    run("/usr/bin/convert", "-size", "4200x4000", "gradient:red-blue", "-interlace", "Plane",
        "-sampling-factor", "1x1", www + "/progressive.jpg")
    run("/usr/bin/convert", "-size", "400x300", "gradient:red-blue", "-interlace", "none",
        www + "/whole.jpg")
    with open(www + "/whole.jpg", "rb") as whole, open(www + "/cut-short.jpg", "wb") as cut:
        cut.write(whole.read()[:4000])
    with open(www + "/six-million.png", "wb") as f:
        f.write(b"\0" * 6000000)
    with open(www + "/page.html", "w") as f:
        f.write("<html><body>not a picture</body></html>")
    return netns.start_nginx(folder, NGINX_HTTP)


class PicturesInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        set_up_namespace(cls.tmp.name)
        Counts.folder = cls.tmp.name
        Counts.reset()
        cls.server = netns.start_server(Handler)
        cls.nginx = start_nginx(cls.tmp.name)
        # A host whose accept queue is full: connections to port 81 never complete.
        cls.full = socket.socket()
        cls.full.bind((PUBLIC, 81))
        cls.full.listen(0)
        cls.fillers = []
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex((PUBLIC, 81))
            cls.fillers.append(filler)

    @classmethod
    def tearDownClass(cls):
        for filler in cls.fillers:
            filler.close()
        cls.full.close()
        netns.stop(cls.nginx)
        cls.server.shutdown()
        cls.tmp.cleanup()

    def client(self, case):
        Counts.reset()
        open(os.path.join(self.tmp.name, "access.log"), "w").close()
        env = dict(os.environ)
        env["NT_PICTURE_PEERS"] = "1"
        env["NT_PICTURE_PEER_DIR"] = self.tmp.name
        done = subprocess.run([WEB_TESTS, "--gtest_filter=PicturePeers." + case], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout[-6000:])
        self.assertIn("[  PASSED  ] 1 test", done.stdout)
        with open(os.path.join(self.tmp.name, "peer.json")) as f:
            return json.load(f)

    def test_one_job_per_source_and_flag(self):
        self.client("OneJobPerSourceAndIconFlag")

    def test_eight_in_total_and_two_per_host(self):
        peer = self.client("EightInTotalTwoPerHost")
        self.assertEqual(peer["max_total"], 8)
        self.assertEqual(peer["max_per_host"], 2)

    def test_waiting_requests_start_first(self):
        self.client("WaitingRequestsStartBeforeBackgroundOnes")

    def test_pause_after_five_failures(self):
        self.client("PauseAfterFiveFailures")

    def test_markers_and_lifetimes(self):
        self.client("MarkersAndLifetimes")


if __name__ == "__main__":
    WEB_TESTS, = netns.run_inside_namespace()
    unittest.main()
