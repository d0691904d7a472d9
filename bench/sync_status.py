"""Driver of sync_status.sh: get_sync_status through the host beside get_library_status in the
same run, on a 100,000-bookmark library, idle and while a bulk change holds the library lock.
Medians over keep-alive calls, so that the figures are the host's and not the client's."""

import json
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "testhost"))
from hostlib import Host  # noqa: E402

host_program, data = sys.argv[1:3]
ROUNDS = int(os.environ.get("NT_BENCH_ROUNDS", "201"))


class Client:
    """A bare keep-alive client: one request written whole, the answer read to its length."""

    def __init__(self, host):
        self.host = host
        self.sock = socket.create_connection(("127.0.0.1", host.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.sock.makefile("rb")

    def post(self, command, body="{}"):
        data = body.encode()
        self.sock.sendall(b"POST /ipc/" + command.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Authorization: Bearer " + self.host.token.encode() + b"\r\n"
                          b"Content-Type: application/json\r\nContent-Length: "
                          + str(len(data)).encode() + b"\r\n\r\n" + data)
        status = int(self.reader.readline().split()[1])
        length = 0
        while True:
            line = self.reader.readline()
            if line in (b"\r\n", b""):
                break
            key, _, value = line.partition(b":")
            if key.strip().lower() == b"content-length":
                length = int(value)
        return status, self.reader.read(length)

    def close(self):
        self.reader.close()
        self.sock.close()


def medians(client, commands, rounds, still=lambda: True):
    """Median milliseconds per command, the commands taken in turn while `still()`."""
    times = {c: [] for c in commands}
    for _ in range(rounds):
        if not still():
            break
        for command in commands:
            start = time.perf_counter()
            status, text = client.post(command)
            times[command].append((time.perf_counter() - start) * 1000)
            assert status == 200, text[:200]
    return {c: (statistics.median(t) if t else float("nan"), len(t)) for c, t in times.items()}


host = Host(host_program, "--sync-relay", "wss://relay.example/v1/sync", "--no-feed-scheduler",
            data_dir=data)
try:
    host.wait_ready()
    client = Client(host)
    status = json.loads(client.post("get_sync_status")[1])
    print("library of %d bookmarks, sync %s" % (status["bookmarks"], status["phase"]["state"]))
    medians(client, ("get_sync_status", "get_library_status"), 20)
    idle = medians(client, ("get_sync_status", "get_library_status"), ROUNDS)
    sync_ms, library_ms = idle["get_sync_status"][0], idle["get_library_status"][0]
    print("idle: get_sync_status %.3f ms, peer get_library_status %.3f ms: %.2fx (target within 1.2x)"
          % (sync_ms, library_ms, sync_ms / library_ms))

    # A bulk change over every bookmark holds the library lock while it writes.
    ids = host.ok("get_bookmark_ids", {"query": {}})
    busy = {"done": False}

    def change():
        try:
            for flag in (True, False):
                action = {"action": "favorite", "favorite": flag}
                host.ok("bulk_update", {"ids": ids, "change": action})
        finally:
            busy["done"] = True

    worker = threading.Thread(target=change)
    started = time.perf_counter()
    worker.start()
    time.sleep(0.05)
    held = medians(client, ("get_sync_status", "get_library_status"), 100000,
                   still=lambda: not busy["done"])
    worker.join()
    took = time.perf_counter() - started
    sync_ms, n = held["get_sync_status"]
    library_ms, _ = held["get_library_status"]
    print("under the bulk change's lock (%.1f s, %d calls each): get_sync_status %.3f ms, peer "
          "get_library_status %.3f ms: %.2fx (target within 1.2x)"
          % (took, n, sync_ms, library_ms, sync_ms / library_ms))
    client.close()
finally:
    host.close()
