"""Driver of testhost_import.sh: get_counts idle and during a 100,000-link import."""

import http.client
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "testhost"))
from hostlib import Host  # noqa: E402

LINKS = 100000
SPACING = 0.02

host_program, data = sys.argv[1:3]


def bookmark_file(links):
    parts = ["<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n"]
    for i in range(links):
        if i % 500 == 0:
            if i:
                parts.append("    </DL><p>\n")
            parts.append("    <DT><H3>Imported %d</H3>\n    <DL><p>\n" % (i // 500))
        tags = ' TAGS="news,tech"' if i % 10 == 0 else ""
        parts.append('        <DT><A HREF="https://import-bench.example/%d" ADD_DATE="1700000000"'
                     '%s>Imported link %d</A>\n' % (i, tags, i))
    parts.append("    </DL><p>\n</DL><p>\n")
    return "".join(parts)


class Client:
    """A keep-alive connection of its own (one per thread)."""

    def __init__(self, host, timeout=600):
        self.token = host.token
        self.conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=timeout)

    def call(self, command, args):
        self.conn.request("POST", "/ipc/" + command, body=json.dumps(args).encode(),
                          headers={"Authorization": "Bearer " + self.token,
                                   "Content-Type": "application/json"})
        response = self.conn.getresponse()
        text = response.read()
        assert response.status == 200, (command, text[:300])
        return json.loads(text)

    def timed(self, command, args):
        start = time.perf_counter()
        answer = self.call(command, args)
        return (time.perf_counter() - start) * 1000, answer


def p95(times):
    ordered = sorted(times)
    return ordered[min(len(ordered) - 1, len(ordered) * 95 // 100)]


html = bookmark_file(LINKS)
host = Host(host_program, data_dir=data)
try:
    host.wait_ready()
    counts = Client(host)
    idle = []
    for _ in range(200):
        idle.append(counts.timed("get_counts", {})[0])
        time.sleep(SPACING)
    before = counts.call("get_counts", {})["total"]

    events = host.events()
    done = {}

    def run_import():
        ms, answer = Client(host).timed("import_html_bookmarks", {"htmlContent": html})
        done["ms"], done["added"] = ms, answer["added"]

    importer = threading.Thread(target=run_import)
    started = time.perf_counter()
    importer.start()
    events.until(lambda e: e[0] == "import-progress", "the import writing", 600,
                 skip=("library-status", "preview-refresh"))
    writing_at = (time.perf_counter() - started) * 1000
    writes = {}

    def write():
        client = Client(host)
        kept = client.call("get_bookmark_ids", {"query": {}})[0]
        for name, command, args in (
                ("add_bookmark", "add_bookmark", {"url": "https://typed-bench.example/",
                                                  "tags": ["typed"]}),
                ("update_bookmark", "update_bookmark", {"id": kept, "patch": {"tags": ["set"]}})):
            at = (time.perf_counter() - started) * 1000
            ms, _ = client.timed(command, args)
            writes[name] = (at, ms)

    writer = threading.Thread(target=write)
    writer.start()
    during = []
    slowest = (0, 0)
    while importer.is_alive():
        at = (time.perf_counter() - started) * 1000
        ms, answer = counts.timed("get_counts", {})
        during.append(ms)
        slowest = max(slowest, (ms, at))
        assert answer["total"] in (before, before + 1, before + LINKS + 1, before + LINKS), answer
        time.sleep(SPACING)
    importer.join()
    writer.join()
    events.close()
    assert done["added"] == LINKS, done
    print("import of %d links through the host: %.0f ms (writing from %.0f ms)"
          % (LINKS, done["ms"], writing_at))
    print("get_counts while it writes (%d samples): p95 %.2f ms, max %.2f ms (target p95 under "
          "200 ms); idle library, same run: p95 %.2f ms" % (len(during), p95(during), max(during),
                                                          p95(idle)))
    print("slowest get_counts asked %.0f ms into the import (%.0f ms)" % (slowest[1], slowest[0]))
    for name, (at, ms) in writes.items():
        print("%s made %.0f ms into the import: answered in %.0f ms (it waits for the "
              "import's commit, at %.0f ms)" % (name, at, ms, done["ms"]))
finally:
    host.close()
