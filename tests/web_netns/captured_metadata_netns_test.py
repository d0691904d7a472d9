#!/usr/bin/env python3
"""A link saved through the capture socket gets its page's title and description from a
peer inside a network namespace of the test's own (meta.test is 203.0.113.10 there); a
bookmark renamed before the metadata arrives keeps the new title.

    captured_metadata_netns_test.py /path/to/noraltac-testhost
"""

import http.server
import json
import os
import socket
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testhost"))
import hostlib  # noqa: E402
import netns  # noqa: E402

HOST_PROGRAM = None
SLOW = threading.Event()


class Pages(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/slow":
            SLOW.wait(20)
        body = (b"<html><head><title>Fetched title</title>"
                b'<meta name="description" content="Fetched description"></head><body></body></html>')
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def socket_folder():
    uid = os.geteuid()
    if os.path.isdir("/run/user/%d" % uid):
        return "/run/user/%d/noraltac" % uid
    return "/tmp/noraltac-%d" % uid


class CapturedMetadata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        netns.set_up_namespace(cls.folder, [(netns.PUBLIC, "meta.test")],
                               resolver_options="timeout:1 attempts:1")
        netns.start_server(Pages, port=8080)
        cls.name = "nt-meta-" + uuid.uuid4().hex[:10]
        env = dict(os.environ, NORALTAC_PIPE=cls.name, NORALTAC_TEST_CAPTURE_METADATA="1")
        cls.host = hostlib.Host(HOST_PROGRAM, env=env)
        cls.host.wait_ready()
        cls.path = os.path.join(socket_folder(), cls.name)
        deadline = time.monotonic() + 10
        while not os.path.exists(cls.path) and time.monotonic() < deadline:
            time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        SLOW.set()
        cls.host.close()

    def capture(self, url, request_id):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.path)
        s.sendall(json.dumps({"message": {"type": "capture", "protocol": 2, "url": url,
                                          "request_id": request_id}}).encode() + b"\n")
        answer = json.loads(s.makefile("rb").readline())
        s.close()
        return answer

    def wait_for_update(self, events, bookmark_id):
        """The bookmark as the update that brought the fetched description announced it."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for event, payload in events.drain(0.2):
                if (event == "bookmark-changed" and payload["kind"] == "updated"
                        and payload["id"] == bookmark_id
                        and payload["bookmark"].get("description") is not None):
                    return payload["bookmark"]
        self.fail("no update of bookmark %d: %s" % (bookmark_id, self.host.stderr_text()))

    def test_a_new_link_gets_its_page_metadata(self):
        with self.host.events() as events:
            answer = self.capture("http://meta.test:8080/page", "meta-1")
            self.assertEqual(answer["outcome"], "created")
            bookmark = self.wait_for_update(events, answer["bookmark_id"])
        self.assertEqual(bookmark["title"], "Fetched title")
        self.assertEqual(bookmark["description"], "Fetched description")

    def test_a_title_changed_meanwhile_stays(self):
        with self.host.events() as events:
            answer = self.capture("http://meta.test:8080/slow", "meta-2")
            self.host.ok("update_bookmark", {"id": answer["bookmark_id"],
                                             "patch": {"title": "Mine"}})
            SLOW.set()
            bookmark = self.wait_for_update(events, answer["bookmark_id"])
        self.assertEqual(bookmark["title"], "Mine")
        self.assertEqual(bookmark["description"], "Fetched description")


if __name__ == "__main__":
    HOST_PROGRAM, = netns.run_inside_namespace()
    unittest.main()
