#!/usr/bin/python3
"""Three test hosts, each on a data folder of its own, syncing through the test relay (wss, a
test CA) on 127.0.0.1, signed in with the account service stand-in as a new user would be:
the mailed code, then enable_sync with a name.

    sync_three_hosts_test.py /path/to/noraltac-testhost [--long] [--page NODE SHOT_FOLDER]

ThreeHosts pairs the three, sends edits each way, restores a backup copy on one, turns sync
off and on again, signs out and in, removes a device and takes it back, moves the hub, and
starts the group over. ThreeHostsUnderFaults makes rounds of random edits on all three (four,
or forty with --long) while the relay is cut, delays frames and is killed (SIGKILL) and started
again, and then compares the libraries table by table. Before the faults, with --page, B's
page in Debian's chromium (tests/e2e/sync_page_chromium.mjs, its screenshots in SHOT_FOLDER)
draws what A's edits bring without being loaded again, a followed feed among them; --page
runs inside tests/e2e/site_namespace.sh naming news.test, the feed's site.
"""

import base64
import concurrent.futures
import json
import os
import random
import select
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "account"))
import accountlib  # noqa: E402
from accountlib import ANN, TEST_KEY, AccountService, Host, no_bus_env  # noqa: E402
from sync_host_test import Relay  # noqa: E402

JWT_SECRET = "three-hosts-share-this"
LONG = False
PAGE = None  # (node, screenshot folder) with --page
ONLINE = {"state": "online"}


class Peer:
    """One host with its folder, its event stream and the calls the test makes on it."""

    def __init__(self, test, name):
        self.test, self.name = test, name
        self.data = tempfile.TemporaryDirectory()
        self.folder = self.data.name
        self.host = None
        self.events = None
        self.start()

    def start(self):
        t = self.test
        self.host = Host(accountlib.HOST_PROGRAM, "--account-service", t.service.url,
                         "--account-key", TEST_KEY, "--account-ca", accountlib.CERTS.ca,
                         "--sync-relay", t.relay.url, "--sync-ca", accountlib.CERTS.ca,
                         "--no-feed-scheduler", data_dir=self.folder, env=no_bus_env())
        self.host.wait_ready()
        self.events = self.host.events()

    def close(self):
        if self.events:
            self.events.close()
        if self.host:
            self.host.close()
        self.data.cleanup()

    def ok(self, command, args=None):
        return self.host.ok(command, args)

    def call(self, command, args=None):
        return self.host.call(command, args)

    def status(self):
        return self.ok("get_sync_status")

    def sign_in(self):
        self.ok("send_sign_in_code", {"email": ANN})
        code = self.test.service.latest_code(ANN)
        self.ok("verify_sign_in_code", {"email": ANN, "code": code})

    def log(self):
        try:
            with open(os.path.join(self.folder, "sync.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait(self, what, test, wait=90.0):
        deadline = time.monotonic() + wait
        last = None
        while time.monotonic() < deadline:
            last = self.status()
            if test(last):
                return last
            time.sleep(0.1)
        raise AssertionError("%s: waited %g s for %s; status %s\nlog:\n%s"
                             % (self.name, wait, what, json.dumps(last), self.log()[-4000:]))

    def wait_log(self, *texts, wait=60.0, since=0):
        """Waits until the log, from character since on, holds one of texts."""
        deadline = time.monotonic() + wait
        while not any(text in self.log()[since:] for text in texts):
            if time.monotonic() > deadline:
                raise AssertionError("%s: none of %r in the log:\n%s" % (self.name, texts, self.log()[-4000:]))
            time.sleep(0.1)

    def account_id(self):
        """The signed-in account: the "sub" of the access token."""
        with open(os.path.join(self.folder, "account.json"), encoding="utf-8") as f:
            token = json.load(f)["session"]["access_token"]
        claims = token.split(".")[1]
        return json.loads(base64.urlsafe_b64decode(claims + "=" * (-len(claims) % 4)))["sub"]

    def add(self, url, title):
        return self.ok("add_bookmark", {"url": url, "title": title, "collectionId": None,
                                        "tags": []})["bookmark"]

    def urls(self):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.folder, "noraltac.db"), uri=True,
                             timeout=30)
        try:
            return {r[0] for r in db.execute("SELECT url FROM bookmarks WHERE deleted_at IS NULL")}
        finally:
            db.close()

    def tables(self):
        """The synced rows, table by table, by uid (local ids and columns left out)."""
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.folder, "noraltac.db"), uri=True,
                             timeout=30)
        try:
            return {
                "bookmarks": sorted(db.execute(
                    "SELECT b.uid, b.url, b.title, b.deleted_at IS NULL, c.uid FROM bookmarks b "
                    "LEFT JOIN collections c ON c.id = b.collection_id")),
                "collections": sorted(db.execute(
                    "SELECT c.uid, c.name, p.uid FROM collections c "
                    "LEFT JOIN collections p ON p.id = c.parent_id")),
                "tags": sorted(db.execute(
                    "SELECT b.uid, t.name FROM bookmark_tags bt JOIN bookmarks b ON b.id = bt.bookmark_id "
                    "JOIN tags t ON t.id = bt.tag_id")),
            }
        finally:
            db.close()


class Page:
    """A peer's page in the test browser, asked line by line what it must come to show."""

    def __init__(self, peer):
        node, shots = PAGE
        self.peer = peer
        self.log = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen(
            [node, os.path.join(HERE, "..", "e2e", "sync_page_chromium.mjs"),
             "http://127.0.0.1:%d" % peer.host.port, peer.host.token, shots],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.opened = False

    def _line(self, what, wait):
        ready, _, _ = select.select([self.process.stdout], [], [], wait)
        line = self.process.stdout.readline().strip() if ready else "fail no answer in %g s" % wait
        if line != "ok" and line != "ready":
            self.log.seek(0)
            raise AssertionError("%s's page, %s: %s\n%s" % (self.peer.name, what, line, self.log.read()[-4000:]))

    def ask(self, line):
        """The page comes to show what `line` says (within the script's 30 s)."""
        if not self.opened:
            self._line("opening", 120)
            self.opened = True
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        self._line(line, 60)

    def close(self):
        """Its input closed, the script closes the browser and ends."""
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.log.close()


def online(status):
    return status["phase"] == ONLINE


class ThreeHosts(unittest.TestCase):
    def setUp(self):
        self.service = AccountService(accountlib.CERTS, users=(ANN,), jwt_secret=JWT_SECRET)
        self.addCleanup(self.service.close)
        self.relay = Relay(accountlib.CERTS, JWT_SECRET)
        self.addCleanup(self.relay.close)
        # The three start side by side: most of a start is the instrumented program's own.
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            started = {name: pool.submit(Peer, self, name) for name in ("A", "B", "C")}
        self.peers = {}
        failed = None
        for name, peer in started.items():
            try:
                self.peers[name] = peer.result()
            except Exception as e:  # the others are closed all the same
                failed = failed or e
                continue
            self.addCleanup(self.peers[name].close)
        if failed:
            raise failed

    def pair(self, hub, joiner, name=None):
        """joiner turns sync on (or asks again) and the hub approves with the code both show."""
        if name is not None:
            joiner.ok("enable_sync", {"name": name})
        asking = joiner.wait("a pairing code", lambda s: s["pairing"] and s["pairing"]["code"])
        self.assertEqual(asking["phase"]["state"], "pending")
        code = asking["pairing"]["code"]
        self.assertRegex(code, r"^\d{6}$")
        joiner_id = asking["device"]["id"]
        shown = hub.wait("the joiner's code", lambda s: s["pairing"] and s["pairing"]["peer"] == joiner_id
                         and s["pairing"]["code"])
        self.assertEqual(shown["pairing"]["code"], code)
        self.assertEqual(shown["pairing"]["role"], "hub")
        hub.ok("approve_device", {"device": joiner_id})
        joiner.wait("online after pairing", online)
        return joiner_id

    def sees(self, peer, url, wait=30.0, since=None):
        """peer's event stream announces the bookmark within `wait` seconds; the seconds from
        `since` (else from the call) until it has the row."""
        def has(item):
            event, payload = item
            records = payload if isinstance(payload, list) else [payload]
            return event in ("bookmark-changed", "bookmarks-changed") and any(
                isinstance(r, dict) and (r.get("bookmark") or {}).get("url") == url for r in records
            ) or event == "library-invalidated"
        started = time.monotonic() if since is None else since
        peer.events.until(lambda item: has(item), "%s sees %s" % (peer.name, url), wait=wait)
        peer_urls = lambda: url in peer.urls()  # noqa: E731
        deadline = time.monotonic() + wait
        while not peer_urls():
            if time.monotonic() > deadline:
                raise AssertionError("%s never got %s" % (peer.name, url))
            time.sleep(0.1)
        return time.monotonic() - started

    def check_batches(self, A, B, page=None):
        """B is told of one bookmark edited on A by bookmark-changed, of 200 by one
        bookmarks-changed with their records, of 201 by one library-invalidated and, with the
        page, of a feed followed by feeds-changed; B's page, if given, draws each."""
        ids = [A.add("https://a.example/batch/%d" % i, "Batch %d" % i)["id"] for i in range(201)]
        batch = {"https://a.example/batch/%d" % i for i in range(201)}
        deadline = time.monotonic() + 60
        while not batch <= B.urls():
            self.assertLess(time.monotonic(), deadline, "B never got the batch")
            time.sleep(0.2)
        B.events.settle(0.5)
        ask = page.ask if page else lambda line: None
        told = lambda item: item[0] in ("bookmark-changed", "bookmarks-changed", "library-invalidated")  # noqa: E731

        def of_the_batch(item):
            """An announcement of the batch's arrival that a loaded machine sent late."""
            event, payload = item
            if event == "library-invalidated":
                return True
            records = payload if event == "bookmarks-changed" else [payload]
            return event in ("bookmark-changed", "bookmarks-changed") and all(
                (r.get("bookmark") or {}).get("url") in batch
                and r["bookmark"].get("title") != "Renamed on A" for r in records)
        # The newest of the batch, at the top of B's list.
        A.ok("update_bookmark", {"id": ids[-1], "patch": {"title": "Renamed on A"}})
        event, payload = B.events.until(
            lambda item: told(item) and not of_the_batch(item), "B told of one", wait=30)[-1]
        self.assertEqual((event, payload["bookmark"]["title"]), ("bookmark-changed", "Renamed on A"))
        ask("title Renamed on A")
        ask("shot renamed")
        ask("place favorites")
        A.ok("bulk_update", {"ids": ids[:200], "change": {"action": "favorite", "favorite": True}})
        event, payload = B.events.until(told, "B told of 200", wait=30)[-1]
        self.assertEqual((event, len(payload)), ("bookmarks-changed", 200))
        self.assertTrue(all(r["bookmark"]["is_favorite"] for r in payload))
        ask("total 200")
        ask("count favorites 200")
        ask("shot favorites-200")
        # All 201 to read later: B's Reading list is empty until the view loads again.
        ask("place reading")
        ask("total 0")
        A.ok("bulk_update", {"ids": ids, "change": {"action": "reading", "reading": True}})
        self.assertEqual(B.events.until(told, "B told of 201", wait=30)[-1], ("library-invalidated", None))
        ask("total 201")
        ask("count reading 201")
        ask("shot reading-201")
        if page:
            # news.test names the namespace's loopback, where nobody serves: the fetches
            # fail at once on both.
            ask("feeds")
            A.ok("subscribe_feed", {"url": "http://news.test/feed.xml", "title": "News from A",
                                    "destination": "feeds"})
            B.events.until(lambda item: item[0] == "feeds-changed" and any(
                f["title"] == "News from A" for f in item[1]["feeds"]), "B told of the feed", wait=30)
            ask("feed News from A")
            ask("shot feed")

    def test_the_group(self):
        A, B, C = (self.peers[n] for n in "ABC")
        for peer in (A, B, C):
            peer.sign_in()

        # The id shown before sync is on is the one kept. A is the hub.
        shown_id = A.status()["device"]["id"]
        A.ok("enable_sync", {"name": "  Alpha  "})
        first = A.wait("A online as hub", lambda s: online(s) and s["is_hub"])
        self.assertEqual(first["device"]["id"], shown_id)
        self.assertEqual(first["device"]["name"], "Alpha")
        A.wait_log(" client 1 started for device %s" % shown_id[:8])
        A.wait_log(" credentials: ok")

        b_id = self.pair(A, B, "Beta")
        c_id = self.pair(A, C, "Gamma")
        for peer in (A, B, C):
            status = peer.wait("three devices online", lambda s: online(s) and len(s["devices"]) == 3
                               and all(d["online"] for d in s["devices"]))
            self.assertEqual(status["hub"], shown_id)
        B.wait_log(" pairing: paired ")
        # Each keeps the group's key in its own key file, sealed, for the signed-in account.
        for peer in (A, B, C):
            path = os.path.join(peer.folder, "sync-key.json")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path, encoding="utf-8") as f:
                stored = json.load(f)
            self.assertEqual(sorted(stored), ["account", "epoch", "key", "v"])
            self.assertEqual((stored["v"], stored["account"], stored["epoch"]),
                             (1, peer.account_id(), peer.status()["epoch"]))
            self.assertTrue(stored["key"])

        # An edit on each reaches the other two as events.
        took = []
        for source, others in ((A, (B, C)), (B, (A, C)), (C, (A, B))):
            url = "https://%s.example/first" % source.name.lower()
            added = time.monotonic()
            source.add(url, "From " + source.name)
            for other in others:
                took.append(self.sees(other, url, since=added))
        print("edits reached the others in at most %.1f s" % max(took), file=sys.stderr)
        # Within 3 s as a rule; one late under a busy machine's load is let pass.
        self.assertLess(sorted(took)[len(took) // 2], 3.0, took)

        # A backup copy restored on B: the running client goes with the old library, a new
        # one starts on the restored one, and B catches up with what came meanwhile.
        copy = B.ok("back_up_now")
        self.assertTrue(copy["last_copy"])
        listed = [c for c in B.ok("list_backups") if c["kind"] == "automatic"]
        A.add("https://a.example/after-the-copy", "After")
        self.sees(B, "https://a.example/after-the-copy")
        before = B.log()
        restored = B.ok("restore_backup", {"source": {"from": "listed",
                                                      "file_name": listed[0]["file_name"]}})
        self.assertEqual(restored["outcome"], "restored")
        B.wait("a new client", lambda s: online(s) and B.log().count(" started for device ")
               > before.count(" started for device "))
        after = B.log()[len(before):]
        self.assertRegex(after, r" client \d+ stopped: (the library was replaced|another library)\n")
        # The restored copy lacks A's bookmark: the restore keeps it in the trash, and the
        # three agree on that, row by row.
        deadline = time.monotonic() + 60
        while True:
            seen = [p.tables() for p in (A, B, C)]
            trashed = [(b[1], b[3]) for b in seen[0]["bookmarks"]
                       if b[1] == "https://a.example/after-the-copy"]
            if seen[0] == seen[1] == seen[2] and trashed == [("https://a.example/after-the-copy", 0)]:
                break
            self.assertLess(time.monotonic(), deadline, "the three differ after the restore: %s" % seen)
            time.sleep(0.2)

        # Sync off on B: the relay sees it go and A's edits stay away; on again, no pairing.
        off = B.ok("disable_sync")
        self.assertEqual(off["phase"], {"state": "off"})
        B.wait_log(" sync turned off")
        deadline = time.monotonic() + 30
        while any(d == b_id for _, d in self.relay.control(op="state")["online"]):
            self.assertLess(time.monotonic(), deadline, "the relay still sees B")
            time.sleep(0.1)
        # Sent to everyone online at once: once C has it, B (off the relay) must not.
        A.add("https://a.example/while-b-is-off", "Away")
        self.sees(C, "https://a.example/while-b-is-off")
        self.assertNotIn("https://a.example/while-b-is-off", B.urls())
        B.ok("enable_sync")
        again = B.wait("B online again", online)
        self.assertIsNone(again["pairing"])
        self.assertEqual(again["device"]["id"], b_id)
        self.sees(B, "https://a.example/while-b-is-off")

        # Sign-out on C stops its client within a second; signed in again it resumes.
        logged = len(C.log())
        C.ok("sign_out")
        started = time.monotonic()
        C.wait("paused, signed out", lambda s: s["phase"] == accountlib.SIGNED_OUT_PHASE, wait=10)
        self.assertLess(time.monotonic() - started, 1.5)
        # Whichever comes first stops the client: the sign-out's own listener, or the round
        # that the account's change wakes and that finds no token.
        C.wait_log(" stopped: signed out", " stopped: no account token", since=logged)
        C.sign_in()
        C.wait("C online again", online)

        # C removed on A: C stops for good, and the group's key moves on.
        epoch = B.status()["epoch"]
        A.ok("remove_device", {"device": c_id})
        C.wait("C revoked", lambda s: s["phase"] == {"state": "paused", "reason": "revoked"})
        B.wait("B on the new key", lambda s: s["epoch"] is not None and s["epoch"] > epoch)
        # sync_now on C: a new id, and it pairs once approved.
        renewed = C.ok("sync_now")
        self.assertNotEqual(renewed["device"]["id"], c_id)
        self.assertEqual(self.pair(A, C), renewed["device"]["id"])

        # B asks to be the hub and A agrees: B is the hub everywhere.
        B.ok("request_main")
        A.wait("B's request", lambda s: s["hub_change"] and s["hub_change"]["peer"] == b_id)
        A.ok("answer_main_request", {"allow": True})
        for peer in (A, B, C):
            peer.wait("hub B", lambda s: s["hub"] == b_id)

        # Starting over from A with a mailed code: B and C are paused with a notice, and B
        # joins again.
        self.assertEqual(A.ok("send_start_over_code"), ANN)
        code = self.service.latest_code(ANN)
        A.ok("start_over", {"code": code})
        for peer in (B, C):
            peer.wait("started over, with its notice", lambda s: s["phase"] == {
                "state": "paused", "reason": "started_over"} and any(
                n["kind"] == "started_over" for n in s["notices"]))
        B.ok("join_sync_again")
        joined = self.pair(A, B)
        self.assertEqual(joined, b_id)
        self.assertFalse([n for n in B.status()["notices"] if n["kind"] == "started_over"])

        # The account deleted from C: sync goes off there with it.
        self.assertEqual(C.ok("delete_account", {"when": "now"}), {"status": "deleted", "delete_at": None})
        off = C.wait("sync off", lambda s: not s["enabled"] and s["phase"] == {"state": "off"})
        self.assertIsNone(off["error"])
        C.wait_log(" sync turned off")


class ThreeHostsUnderFaults(ThreeHosts):
    """Random edits on all three while the relay cuts connections and is killed and started
    again; then the libraries hold the same rows. Four rounds, forty with --long."""

    def edit(self, rng, peer, n):
        """One random edit on the peer's own rows (ids are the peer's own)."""
        choice = rng.random()
        folders = [None] + peer.folders
        if choice < 0.35 or not peer.mine:
            b = peer.ok("add_bookmark", {"url": "https://%s.example/%d" % (peer.name.lower(), n),
                                         "title": "T%d" % n, "collectionId": rng.choice(folders),
                                         "tags": rng.sample(["red", "green", "blue"], rng.randint(0, 2))})
            peer.mine.append(b["bookmark"]["id"])
        elif choice < 0.5:
            peer.call("update_bookmark", {"id": rng.choice(peer.mine), "patch": {"title": "R%d" % n}})
        elif choice < 0.6:
            peer.call("update_bookmark", {"id": rng.choice(peer.mine), "patch": {
                "tags": rng.sample(["red", "green", "blue", "grey"], rng.randint(0, 3))}})
        elif choice < 0.7:
            target = rng.choice(folders)
            collection = {"action": "set", "id": target} if target else {"action": "clear"}
            peer.call("update_bookmark", {"id": rng.choice(peer.mine), "patch": {"collection": collection}})
        elif choice < 0.8:
            trashed = peer.mine.pop(rng.randrange(len(peer.mine)))
            peer.call("trash_bookmark", {"id": trashed})
            peer.trashed.append(trashed)
        elif choice < 0.85 and peer.trashed:
            peer.call("delete_forever", {"id": peer.trashed.pop(rng.randrange(len(peer.trashed)))})
        elif choice < 0.95 or not peer.folders:
            # One nested too deep is refused.
            status, c = peer.call("create_collection", {"name": "%s%d" % (peer.name, n),
                                                        "parent": rng.choice(folders),
                                                        "color": None, "icon": None})
            if status == 200:
                peer.folders.append(c["id"])
        else:
            # A move that would make a loop or nest too deep is refused; any other lands.
            peer.call("move_collection", {"id": rng.choice(peer.folders), "parent": rng.choice(folders),
                                          "before": None})

    def test_the_group(self):
        A, B, C = (self.peers[n] for n in "ABC")
        # B's page opens meanwhile.
        page = Page(B) if PAGE else None
        if page:
            self.addCleanup(page.close)
        for peer in (A, B, C):
            peer.sign_in()
            peer.mine, peer.trashed, peer.folders = [], [], []
        A.ok("enable_sync", {"name": "Alpha"})
        A.wait("A online as hub", lambda s: online(s) and s["is_hub"])
        self.pair(A, B, "Beta")
        self.pair(A, C, "Gamma")
        self.check_batches(A, B, page)
        if page:
            page.ask("quit")
        rng = random.Random(int(os.environ.get("NT_SYNC_SEED", "7")))
        n = 0
        rounds = int(os.environ.get("NT_SYNC_ROUNDS", "40" if LONG else "4"))
        for round_ in range(rounds):
            for _ in range(rng.randint(5, 15)):
                n += 1
                self.edit(rng, rng.choice((A, B, C)), n)
            fault = rng.random()
            if fault < 0.3:
                self.relay.kill()
                time.sleep(rng.uniform(0, 2))
                self.relay.start()
            elif fault < 0.6:
                victim = rng.choice((A, B, C))
                self.relay.control(op="close", device=victim.status()["device"]["id"])
            elif fault < 0.8:
                self.relay.control(op="fault", fault={"kind": "delay", "min_ms": 10, "max_ms": 300})
            else:
                self.relay.control(op="fault", fault={"kind": "clear"})
        self.relay.control(op="fault", fault={"kind": "clear"})
        for peer in (A, B, C):
            peer.wait("online", online, wait=600)
        deadline = time.monotonic() + 600
        while True:
            for peer in (A, B, C):
                peer.ok("sync_now")
            seen = [p.tables() for p in (A, B, C)]
            if seen[0] == seen[1] == seen[2]:
                break
            if time.monotonic() > deadline:
                self.assertEqual(seen[0], seen[1])
                self.assertEqual(seen[0], seen[2])
            # Each sync_now starts a round again: asked more often than a round takes under
            # the sanitizers, the peers never finish one.
            time.sleep(2)


def main():
    global LONG, PAGE
    if "--long" in sys.argv:
        sys.argv.remove("--long")
        LONG = True
    if "--page" in sys.argv:
        at = sys.argv.index("--page")
        PAGE = tuple(sys.argv[at + 1:at + 3])
        del sys.argv[at:at + 3]
    accountlib.setup(sys.argv)
    try:
        unittest.main(verbosity=2, warnings="ignore")
    finally:
        accountlib._folder.cleanup()


if __name__ == "__main__":
    main()
