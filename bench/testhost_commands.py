"""Driver of testhost_commands.sh: times the host against its in-process peer."""

import json
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "testhost"))
from hostlib import Host  # noqa: E402

host_program, peer, data = sys.argv[1:4]
QUERIES = [("newest", {}), ("title", {"sort": "title"}), ("search_guide", {"search": "guide"})]


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


host = Host(host_program, data_dir=data)
try:
    host.wait_ready()
    peer_ms = {}
    for line in subprocess.run([peer, "pages", data], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        parts = line.split()
        peer_ms[parts[0][:-3]] = (float(parts[1]), int(parts[3]))
    # A bare keep-alive client: one request written whole, the answer read to its length, so
    # that the figure is the host's and not the client library's.
    sock = socket.create_connection(("127.0.0.1", host.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = sock.makefile("rb")

    def post(body):
        data = body.encode()
        sock.sendall(b"POST /ipc/get_bookmarks HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Authorization: Bearer " + host.token.encode() + b"\r\n"
                     b"Content-Type: application/json\r\nContent-Length: "
                     + str(len(data)).encode() + b"\r\n\r\n" + data)
        status = int(reader.readline().split()[1])
        length = 0
        while True:
            line = reader.readline()
            if line in (b"\r\n", b""):
                break
            key, _, value = line.partition(b":")
            if key.strip().lower() == b"content-length":
                length = int(value)
        return status, reader.read(length)

    for name, query in QUERIES:
        body = json.dumps({"query": query})
        for _ in range(3):
            post(body)
        times = []
        size = 0
        for _ in range(51):
            start = time.perf_counter()
            status, text = post(body)
            times.append((time.perf_counter() - start) * 1000)
            assert status == 200, text[:200]
            size = len(text)
        ms = statistics.median(times)
        bare, bare_bytes = peer_ms[name]
        print("get_bookmarks %-13s %7.2f ms through the host (%d bytes), peer %6.2f ms "
              "(%d bytes): %.2fx (targets: within 1.5x, under 20 ms)"
              % (name, ms, size, bare, bare_bytes, ms / bare))

    reader.close()
    sock.close()
    ids = host.ok("get_bookmark_ids", {"query": {}})[:10000]
    events = host.events()

    def timed(command, args, want_events):
        body = json.dumps(args)
        start = time.perf_counter()
        status, text = host.post(command, body)
        got = events.take(want_events, wait=120)
        ms = (time.perf_counter() - start) * 1000
        assert status == 200, text[:300]
        payload = sum(len(json.dumps(p, ensure_ascii=False).encode()) for _, p in got)
        return ms, len(text), payload, json.loads(text)

    figures = []
    for change in ({"action": "tag", "name": "benchmark tag"}, {"action": "trash"}):
        ms, reply, payload, answer = timed("bulk_update", {"ids": ids, "change": change}, 1)
        figures.append(("bulk_update %-6s of %d: %8.1f ms end to end, reply %d bytes, event "
                        "payload %d bytes, changed %d (targets: under 1 s, events at most 1 MB)"
                        % (change["action"], len(ids), ms, reply, payload, answer["changed"]),
                        "bulk_" + change["action"], ms))
        ms, reply, payload, answer = timed("undo", {"command": answer["command"]}, 1)
        figures.append(("undo of it:        %8.1f ms end to end, reply %d bytes, event payload "
                        "%d bytes, outcome %s (target under 1 s)"
                        % (ms, reply, payload, answer["outcome"]),
                        "undo_" + change["action"], ms))
    events.close()
    print("host peak RSS: %.1f MiB" % (peak_rss_kib(host.process.pid) / 1024))
finally:
    host.close()

# The same store calls in one process on the same library, once the host is gone.
bare = {}
for line in subprocess.run([peer, "bulk", data], check=True, capture_output=True,
                           text=True).stdout.splitlines():
    parts = line.split()
    bare[parts[0][:-3]] = float(parts[1])
for text, name, ms in figures:
    print("%s; bare store call %.1f ms: %.2fx" % (text, bare[name], ms / bare[name]))
