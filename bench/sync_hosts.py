"""Driver of sync_hosts.sh: two test hosts syncing through the test relay (wss, test CA), each
signed in with the account service stand-in as a person would be.

  1. An edit on A (add_bookmark) until B's event stream announces it (bookmark-changed or
     bookmarks-changed with its address): median and p95 over the edits, the change watcher's
     1 to 2 s included; and the part from LocalChanges on, from the mark A's host writes as
     its change watcher hands the edit to the sync client until the one B's host writes as it
     emits the event (both hosts' --time-log, on the one monotonic clock of the computer).
  2. The first sync of A's library (the folder given, 100,000 bookmarks from
     testhost_commands_bench generate) to a fresh B: from the approval on A until B's status
     counts them all, B's resident memory rise meanwhile, and A's first page of bookmarks
     (get_bookmarks through A's host) asked for over and over meanwhile beside the same page
     asked for with A online and idle, with the same pause between queries.

    sync_hosts.py HOST_PROGRAM DATA_FOLDER [edits]
"""

import json
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "account"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "sync_service"))
import accountlib  # noqa: E402
from accountlib import ANN, TEST_KEY, AccountService, Host, no_bus_env  # noqa: E402
from sync_host_test import Relay  # noqa: E402

SECRET = "sync-hosts-bench"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def p95(times):
    times = sorted(times)
    return times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]


class PageQueries:
    """get_bookmarks for the first page of the newest order through a host, on a bare keep-alive
    connection of its own (as testhost_commands.py asks), so that the figure is the host's."""

    BODY = json.dumps({"query": {}}).encode()
    # Between two queries, idle and during the sync alike. A query right after another finds
    # the processor's caches warm and costs well under one after a pause (about 0.6x here), so
    # idle queries asked back to back are not the peer of paced ones.
    PAUSE = 0.05

    def __init__(self, host):
        self.sock = socket.create_connection(("127.0.0.1", host.port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.sock.makefile("rb")
        self.request = (b"POST /ipc/get_bookmarks HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"Authorization: Bearer " + host.token.encode() + b"\r\n"
                        b"Content-Type: application/json\r\nContent-Length: "
                        + str(len(self.BODY)).encode() + b"\r\n\r\n" + self.BODY)
        self.stop = threading.Event()
        self.times = []
        self.thread = None

    def once(self):
        start = time.perf_counter()
        self.sock.sendall(self.request)
        status = int(self.reader.readline().split()[1])
        length = 0
        while True:
            line = self.reader.readline()
            if line in (b"\r\n", b""):
                break
            key, _, value = line.partition(b":")
            if key.strip().lower() == b"content-length":
                length = int(value)
        body = self.reader.read(length)
        assert status == 200, body[:200]
        return (time.perf_counter() - start) * 1000

    def idle(self, n=101):
        for _ in range(3):
            self.once()
        times = []
        for _ in range(n):
            time.sleep(self.PAUSE)
            times.append(self.once())
        return times

    def start(self):
        def run():
            while not self.stop.is_set():
                self.times.append(self.once())
                self.stop.wait(self.PAUSE)
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.times

    def close(self):
        self.reader.close()
        self.sock.close()


def split_cores():
    """The cores this run may use, in two halves: A and B are two computers, and B taking in the
    library must not take A's cores from A's page queries."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        return (), ()
    half = len(cores) // 2
    wrap = lambda part: ("taskset", "-c", ",".join(str(c) for c in part))  # noqa: E731
    return wrap(cores[:half]), wrap(cores[half:])


class TimeMarks:
    """The lines of a host's --time-log, "<CLOCK_MONOTONIC ns> <what>", read as they come."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self.marks = []
        self.rest = ""

    def read(self):
        if self.file is None:
            if not os.path.exists(self.path):
                return self.marks
            self.file = open(self.path)
        self.rest += self.file.read()
        *lines, self.rest = self.rest.split("\n")
        for line in lines:
            at, _, what = line.partition(" ")
            self.marks.append((int(at), what))
        return self.marks

    def first_after(self, after, test):
        return next((at for at, what in self.read() if at > after and test(what)), None)


    def close(self):
        if self.file is not None:
            self.file.close()


def quiet(marks, still=0.25, wait=30.0):
    """Waits until none of the hosts wrote a mark for `still` seconds: the round of the edit
    before, with its acknowledgements, is over. An edit made while it still runs goes along
    with it, and has no LocalChanges of its own to time from."""
    deadline = time.monotonic() + wait
    counts, since = None, time.monotonic()
    while time.monotonic() < deadline:
        now = [len(m.read()) for m in marks]
        if now != counts:
            counts, since = now, time.monotonic()
        elif time.monotonic() - since >= still:
            return
        time.sleep(0.02)
    raise AssertionError("the hosts never went quiet")


class Peer:
    def __init__(self, name, folder, service, relay, marks, wrapper=()):
        self.name, self.folder, self.service = name, folder, service
        self.marks = TimeMarks(marks)
        self.host = Host(accountlib.HOST_PROGRAM, "--account-service", service.url,
                         "--account-key", TEST_KEY, "--account-ca", accountlib.CERTS.ca,
                         "--sync-relay", relay.url, "--sync-ca", accountlib.CERTS.ca,
                         "--no-feed-scheduler", "--time-log", marks, data_dir=folder,
                         wrapper=wrapper, env=no_bus_env())
        self.host.wait_ready()
        self.events = self.host.events()
        self.host.ok("send_sign_in_code", {"email": ANN})
        self.host.ok("verify_sign_in_code", {"email": ANN, "code": service.latest_code(ANN)})

    def status(self):
        return self.host.ok("get_sync_status")

    def wait(self, what, test, wait=600.0, every=0.1):
        deadline = time.monotonic() + wait
        while True:
            status = self.status()
            if test(status):
                return status
            if time.monotonic() > deadline:
                raise AssertionError("%s: never %s (%s)" % (self.name, what, status))
            time.sleep(every)

    def close(self):
        self.events.close()
        self.host.close()
        self.marks.close()


def online(status):
    return status["phase"] == {"state": "online"}


def main():
    accountlib.setup(sys.argv)
    data = sys.argv[1]
    edits = int(sys.argv[2]) if len(sys.argv) > 2 else 31
    service = AccountService(accountlib.CERTS, users=(ANN,), jwt_secret=SECRET)
    relay = Relay(accountlib.CERTS, SECRET)
    work = tempfile.TemporaryDirectory()
    peers = []
    try:
        a_cores, b_cores = split_cores()
        a = Peer("A", data, service, relay, os.path.join(work.name, "a-times"), a_cores)
        peers.append(a)
        total = a.status()["bookmarks"]
        a.host.ok("enable_sync", {"name": "Alpha"})
        a.wait("online as hub", lambda s: online(s) and s["is_hub"])
        os.makedirs(os.path.join(work.name, "b"))
        b = Peer("B", os.path.join(work.name, "b"), service, relay, os.path.join(work.name, "b-times"),
                 b_cores)
        peers.append(b)
        before = rss_kib(b.host.process.pid)
        b.host.ok("enable_sync", {"name": "Beta"})
        asking = b.wait("a pairing code", lambda s: s["pairing"] and s["pairing"]["code"])
        b_id = asking["device"]["id"]
        a.wait("the code", lambda s: s["pairing"] and s["pairing"]["peer"] == b_id and s["pairing"]["code"])
        pages = PageQueries(a.host)
        idle = pages.idle()
        pages.start()
        started = time.monotonic()
        a.host.ok("approve_device", {"device": b_id})
        peak = before
        deadline = time.monotonic() + 600
        while b.status()["bookmarks"] < total:
            peak = max(peak, rss_kib(b.host.process.pid))
            if time.monotonic() > deadline:
                raise AssertionError("B never got the library")
            time.sleep(0.05)
        took = time.monotonic() - started
        busy = pages.finish()
        pages.close()
        print("first sync of %d bookmarks between two hosts: %.0f ms from the approval; B's RSS rise "
              "%.1f MiB (targets: within 1.3x of sync_relay_bench's paced figure, under 200 MiB)"
              % (total, took * 1000, (peak - before) / 1024), flush=True)
        print("A's first page (get_bookmarks) during the first sync, %d queries: median %.2f ms, "
              "p95 %.2f ms; idle, %d queries: median %.2f ms, p95 %.2f ms: %.2fx (target within 2x)"
              % (len(busy), statistics.median(busy), p95(busy), len(idle), statistics.median(idle),
                 p95(idle), statistics.median(busy) / statistics.median(idle)), flush=True)
        b.wait("online", online)
        while b.events.drain(1.0):
            pass

        times, onward = [], []
        bookmark_event = lambda what: what in ("event bookmark-changed", "event bookmarks-changed")  # noqa: E731
        for n in range(edits):
            quiet((a.marks, b.marks))
            url = "https://bench.example/edit/%d" % n
            sent = time.monotonic()
            sent_ns = time.monotonic_ns()
            a.host.ok("add_bookmark", {"url": url, "title": "Edit %d" % n, "collectionId": None, "tags": []})

            def told(item, url=url):
                event, payload = item
                records = payload if isinstance(payload, list) else [payload]
                return event in ("bookmark-changed", "bookmarks-changed") and any(
                    isinstance(r, dict) and (r.get("bookmark") or {}).get("url") == url for r in records)
            b.events.until(told, "B told of %s" % url, wait=60)
            times.append((time.monotonic() - sent) * 1000)
            told_ns = time.monotonic_ns()
            # B emits nothing else about bookmarks meanwhile: its first bookmark event after
            # A handed the edit over is this edit's, written before the stream brought it.
            handed = a.marks.first_after(sent_ns, lambda what: what == "local-changes")
            emitted = b.marks.first_after(handed, bookmark_event) if handed else None
            if emitted is None or emitted > told_ns:
                raise AssertionError("edit %d: no marks of its way (A handed over at %s, B emitted at %s)"
                                     % (n, handed, emitted))
            onward.append((emitted - handed) / 1e6)
        print("an edit on A to its event on B, %d edits: median %.0f ms, p95 %.0f ms (the watcher's "
              "1 to 2 s included)" % (len(times), statistics.median(times), p95(times)), flush=True)
        print("an edit from LocalChanges on A to its event on B, %d edits: median %.1f ms, p95 %.1f ms "
              "(peer: sync_relay_bench's one edit, target within 2x)"
              % (len(onward), statistics.median(onward), p95(onward)), flush=True)
    finally:
        for p in peers:
            p.close()
        relay.close()
        service.close()
        work.cleanup()
        accountlib._folder.cleanup()


if __name__ == "__main__":
    main()
