#!/usr/bin/env python3
"""Heavy pages through the test host's fetch paths, beside plain pages of the same size, in a
network namespace of its own (nginx serves the pages on an address the guard takes as
public): a 1.9 MB page of one tag with 200,000 attributes beside 1.9 MB of plain elements,
and a 5.7 MB page of <br> tags beside 5.7 MB of plain elements, each through the reader
fetch, the link preview and the preview refresh (page metadata); then how soon a small page
answers the reader while heavy fetches are under way, beside the same small fetch alone.

    heavy_pages.py NORALTAC_TESTHOST [ROUNDS]

Every address carries a query of its own, so that no cache answers in place of a fetch.
"""

import http.client
import json
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "testhost"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web_netns"))
import hostlib  # noqa: E402
import netns  # noqa: E402
from hostile_pages_netns_test import write_pages  # noqa: E402
from netns import PUBLIC  # noqa: E402

PAGES = "http://pages.test:8080"
NGINX_HTTP = """
    types { text/html html; }
    access_log off;
    server {
        listen 203.0.113.10:8080;
        root %(dir)s/www;
    }
"""


class Bench:
    def __init__(self, program):
        self.host = hostlib.Host(program)
        self.host.wait_ready()
        self.serial = 0

    def call(self, command, args):
        """Seconds of one command on a connection of its own, and its answer."""
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=600)
        try:
            start = time.monotonic()
            conn.request("POST", "/ipc/" + command, body=json.dumps(args),
                         headers={"Authorization": "Bearer " + self.host.token,
                                  "Content-Type": "application/json"})
            response = conn.getresponse()
            answer = json.loads(response.read())
            took = time.monotonic() - start
            if response.status != 200:
                raise SystemExit("%s %r failed: %r" % (command, args, answer))
            return took, answer
        finally:
            conn.close()

    def address(self, page):
        self.serial += 1
        return "%s/%s?n=%d" % (PAGES, page, self.serial)

    def fetch(self, path, page):
        """Seconds of one fetch of the page through the path."""
        url = self.address(page)
        if path == "reader":
            return self.call("fetch_reader_page", {"url": url})[0]
        if path == "preview":
            return self.call("preview_link", {"url": url})[0]
        bookmark = self.call("add_bookmark", {"url": url, "title": None, "collectionId": None,
                                              "tags": []})[1]["bookmark"]["id"]
        return self.call("refresh_preview", {"id": bookmark})[0]


def main():
    program, *rest = netns.run_inside_namespace()
    rounds = int(rest[0]) if rest else 5
    with tempfile.TemporaryDirectory() as folder:
        netns.set_up_namespace(folder, [(PUBLIC, "pages.test"), (PUBLIC, "www.google.com")],
                               resolver_options="timeout:2 attempts:1")
        www = os.path.join(folder, "www")
        write_pages(www)
        with open(os.path.join(www, "plain-5.7.html"), "w") as f:
            f.write("<html><head><title>Plain</title></head><body>" +
                    "<i>x</i>" * (5_700_000 // 8) + "</body></html>")
        nginx = netns.start_nginx(folder, NGINX_HTTP)
        bench = Bench(program)
        try:
            sizes = {name: os.path.getsize(os.path.join(www, name))
                     for name in ["attrs.html", "plain.html", "br.html", "plain-5.7.html"]}
            print("pages: " + ", ".join("%s %.2f MB" % (n, s / 1e6) for n, s in sizes.items()))
            for heavy, plain in [("attrs.html", "plain.html"), ("br.html", "plain-5.7.html")]:
                for path in ["reader", "preview", "refresh"]:
                    bench.fetch(path, plain)
                    ours, theirs = [], []
                    for _ in range(rounds):
                        ours.append(bench.fetch(path, heavy))
                        theirs.append(bench.fetch(path, plain))
                    a, b = statistics.median(ours), statistics.median(theirs)
                    print("%-8s %-15s %7.0f ms   %-15s %7.0f ms   ratio %.2f (target 2x)"
                          % (path, heavy, a * 1000, plain, b * 1000, a / b))

            alone = [bench.fetch("reader", "small.html") for _ in range(rounds)]
            meanwhile = []
            for _ in range(rounds):
                heavy = [("reader", "attrs.html"), ("reader", "br.html"), ("preview", "attrs.html"),
                         ("refresh", "attrs.html"), ("refresh", "br.html")]
                threads = [threading.Thread(target=bench.fetch, args=h) for h in heavy]
                for t in threads:
                    t.start()
                time.sleep(0.3)
                meanwhile.append(bench.fetch("reader", "small.html"))
                for t in threads:
                    t.join()
            print("small page through the reader while 5 heavy fetches run: median %.0f ms, "
                  "most %.0f ms (target 1 s); alone: median %.0f ms"
                  % (statistics.median(meanwhile) * 1000, max(meanwhile) * 1000,
                     statistics.median(alone) * 1000))
        finally:
            bench.host.close()
            netns.stop(nginx)


if __name__ == "__main__":
    main()
