#!/usr/bin/env python3
"""The bookmark HTML export in a real browser: Debian's firefox-esr, headless, on a fresh
profile whose user.js makes it import our export when it creates its places database
(browser.places.importBookmarksHTML, browser.bookmarks.file) and write its own export there
when it quits (browser.bookmarks.autoExportHTML). After an orderly quit (Marionette's quit
command) places.sqlite holds our links, titles, folders, tags and dates, and importing the
file Firefox wrote into a fresh library gives them back.

The whole test runs in a network namespace of its own (unshare -rn) with only loopback up,
a fresh HOME and no proxy, so Firefox reaches nothing.

    firefox_roundtrip_test.py NT_BOOKMARK_TOOL FIREFOX NODE
"""

import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = FIREFOX = NODE = None
MARIONETTE_PORT = 2828
# Times from before 1990 or that do not parse are not kept by the reader.
EARLIEST = "1990-01-01T00:00:00.000Z"


def collapse(text):
    return " ".join(text.split())


class Marionette:
    """Just enough of Firefox's remote protocol to open a session and quit."""

    def __init__(self, port, wait=90):
        deadline = time.monotonic() + wait
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.read()
        self.next_id = 1

    def read(self):
        size = b""
        while not size.endswith(b":"):
            c = self.sock.recv(1)
            if not c:
                raise EOFError("marionette closed")
            size += c
        data = b""
        while len(data) < int(size[:-1]):
            data += self.sock.recv(int(size[:-1]) - len(data))
        return json.loads(data)

    def command(self, name, params=None):
        body = json.dumps([0, self.next_id, name, params or {}]).encode()
        self.next_id += 1
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        reply = self.read()
        if reply[2] is not None:
            raise AssertionError("%s: %r" % (name, reply[2]))
        return reply[3]


def library(folder):
    """Our library's live bookmarks: url -> (title, collection path, tags, created_at)."""
    db = sqlite3.connect(os.path.join(folder, "noraltac.db"))
    collections = {cid: (name, parent) for cid, name, parent in
                   db.execute("SELECT id, name, parent_id FROM collections")}

    def path(cid):
        names, seen = [], set()
        while cid is not None and cid in collections and cid not in seen:
            seen.add(cid)
            names.append(collections[cid][0])
            cid = collections[cid][1]
        return tuple(reversed(names))

    out = {}
    for bid, url, title, cid, created in db.execute(
            "SELECT id, url, title, collection_id, created_at FROM bookmarks WHERE deleted_at IS NULL"):
        tags = frozenset(n for (n,) in db.execute(
            "SELECT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id WHERE bookmark_id = ?",
            (bid,)))
        out[url] = (title, path(cid), tags, created)
    db.close()
    return out


def seconds_of(stamp):
    from datetime import datetime
    try:
        return int(datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp() // 1)
    except ValueError:
        return None


class FirefoxRoundTrip(unittest.TestCase):
    def test_export_into_firefox_and_back(self):
        # Nothing but loopback is reachable from here.
        with self.assertRaises(OSError):
            socket.create_connection(("203.0.113.1", 80), timeout=5)
        tmp = tempfile.mkdtemp(prefix="nt-firefox-")
        self.addCleanup(shutil.rmtree, tmp, True)
        data, home, profile = (os.path.join(tmp, n) for n in ("data", "home", "profile"))
        os.makedirs(home)
        os.makedirs(profile)
        subprocess.run([TOOL, "fixture", data], check=True)
        ours = os.path.join(tmp, "ours.html")
        subprocess.run([TOOL, "export", "html", data, ours], check=True)
        bookmarks_file = os.path.join(tmp, "firefox-bookmarks.html")
        shutil.copy(ours, bookmarks_file)
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write('user_pref("browser.places.importBookmarksHTML", true);\n'
                    'user_pref("browser.bookmarks.file", %s);\n'
                    'user_pref("browser.bookmarks.autoExportHTML", true);\n'
                    'user_pref("marionette.port", %d);\n' % (json.dumps(bookmarks_file), MARIONETTE_PORT))

        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": tmp,
               "MOZ_CRASHREPORTER_DISABLE": "1"}
        with open(os.path.join(tmp, "firefox.log"), "w") as log:
            firefox = subprocess.Popen([FIREFOX, "--headless", "--marionette", "--no-remote",
                                        "--profile", profile], env=env, stdout=log, stderr=log)
        try:
            session = Marionette(MARIONETTE_PORT)
            session.command("WebDriver:NewSession")
            answer = session.command("Marionette:Quit", {"flags": ["eAttemptQuit"]})
            session.sock.close()
            self.assertEqual(answer.get("cause"), "shutdown")
            self.assertEqual(firefox.wait(timeout=120), 0)
        finally:
            if firefox.poll() is None:
                firefox.kill()
                firefox.wait()

        want = library(data)
        hrefs = json.loads(subprocess.run(
            [NODE, "-e", "const u = JSON.parse(process.argv[1]);"
                         "console.log(JSON.stringify(u.map((x) => new URL(x).href)))",
             json.dumps(sorted(want))], check=True, capture_output=True, text=True).stdout)
        href_of = dict(zip(sorted(want), hrefs))

        # What Firefox holds: every link under the menu root with its folders, title, dates
        # and tags.
        places = sqlite3.connect("file:%s?mode=ro" % os.path.join(profile, "places.sqlite"), uri=True)
        rows = {bid: (kind, parent, title, added, guid, url) for bid, kind, parent, title, added, guid, url in
                places.execute("SELECT b.id, b.type, b.parent, b.title, b.dateAdded, b.guid, p.url "
                               "FROM moz_bookmarks b LEFT JOIN moz_places p ON p.id = b.fk")}
        by_guid = {r[4]: bid for bid, r in rows.items()}
        menu, tags_root = by_guid["menu________"], by_guid["tags________"]
        held = {}
        tags = {}
        for bid, (kind, parent, title, added, guid, url) in rows.items():
            if kind != 1:
                continue
            if rows[parent][1] == tags_root:
                tags.setdefault(url, set()).add(rows[parent][2])
                continue
            folders, at = [], parent
            while at != menu:
                self.assertNotEqual(at, by_guid["root________"], "a link outside the menu: %s" % url)
                folders.append(rows[at][2])
                at = rows[at][1]
            held[url] = (title, tuple(reversed(folders)), added)
        places.close()
        self.assertEqual(set(held), {href_of[u] for u in want})
        with open(ours, encoding="utf-8") as f:
            exported = f.read()
        for url, (title, path, tag_names, created) in want.items():
            got_title, got_path, added = held[href_of[url]]
            self.assertEqual(got_title, collapse(title), url)
            self.assertEqual(got_path, path, url)
            self.assertEqual(tags.get(href_of[url], set()), set(tag_names), url)
            seconds = seconds_of(created)
            if seconds is not None:
                self.assertIn('ADD_DATE="%d"' % seconds, exported)
                self.assertEqual(added, seconds * 1000000, url)

        # Firefox wrote its own export over the file when it quit; importing that into a
        # fresh library gives the links back.
        with open(bookmarks_file, encoding="utf-8") as f:
            self.assertNotEqual(f.read(), exported, "Firefox did not write its export")
        again = os.path.join(tmp, "again")
        report = json.loads(subprocess.run([TOOL, "import", again, bookmarks_file], check=True,
                                           capture_output=True, text=True).stdout)
        back = library(again)
        ours_back = {u: v for u, v in back.items() if u in set(href_of.values())}
        self.assertEqual(report["added"], len(back))
        for url, (title, path, tag_names, created) in want.items():
            got_title, got_path, got_tags, got_created = ours_back[href_of[url]]
            self.assertEqual(got_title, collapse(title), url)
            self.assertEqual(got_path, path, url)
            self.assertEqual(got_tags, tag_names, url)
            if created >= EARLIEST and seconds_of(created) is not None:
                self.assertEqual(got_created, created[:19] + ".000Z", url)
        # Anything else is Firefox's own default links.
        for url in set(back) - set(ours_back):
            self.assertNotIn("example", url)


def main():
    global TOOL, FIREFOX, NODE
    if os.environ.get("NT_IN_NETNS") != "1":
        # Into a user and network namespace of our own, with loopback up and nothing else.
        inner = "ip link set lo up && exec \"$0\" \"$@\""
        os.execvpe("unshare", ["unshare", "-rn", "sh", "-c", inner, sys.executable, *sys.argv],
                   {k: v for k, v in os.environ.items() if "proxy" not in k.lower()} | {"NT_IN_NETNS": "1"})
    TOOL, FIREFOX, NODE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()


if __name__ == "__main__":
    main()
