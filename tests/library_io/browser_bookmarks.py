"""What the tests that hand bookmark files between a real browser and the library share: our
library read back, headless Firefox started on a profile and quit in order through Marionette,
the bookmark tree Firefox holds in its places.sqlite, the check of an import against a
browser's own tree, and the move into a network namespace with only loopback up."""

import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import time
from datetime import datetime

MARIONETTE_PORT = 2828
# The bookmark file reader keeps three folder levels as the collection path.
MOST_LEVELS = 3


def collapse(text):
    return " ".join(text.split())


def seconds_of(stamp):
    try:
        return int(datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp() // 1)
    except ValueError:
        return None


def enter_own_network():
    """Re-runs this script in a user and network namespace of its own with loopback up, a
    proxy-free environment, once; returns in the namespace."""
    if os.environ.get("NT_IN_NETNS") == "1":
        return
    inner = "ip link set lo up && exec \"$0\" \"$@\""
    os.execvpe("unshare", ["unshare", "-rn", "sh", "-c", inner, sys.executable, *sys.argv],
               {k: v for k, v in os.environ.items() if "proxy" not in k.lower()} | {"NT_IN_NETNS": "1"})


def library(folder):
    """Our library's live bookmarks: url -> (title, collection path, tags, created_at)."""
    return {url: entry[:4] for url, entry in library_with_ids(folder).items()}


def library_with_ids(folder):
    """As library(), each with the ids of its collection chain as a fifth member."""
    db = sqlite3.connect(os.path.join(folder, "noraltac.db"))
    collections = {cid: (name, parent) for cid, name, parent in
                   db.execute("SELECT id, name, parent_id FROM collections")}

    def chain(cid):
        ids, seen = [], set()
        while cid is not None and cid in collections and cid not in seen:
            seen.add(cid)
            ids.append(cid)
            cid = collections[cid][1]
        return tuple(reversed(ids))

    out = {}
    for bid, url, title, cid, created in db.execute(
            "SELECT id, url, title, collection_id, created_at FROM bookmarks WHERE deleted_at IS NULL"):
        tags = frozenset(n for (n,) in db.execute(
            "SELECT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id WHERE bookmark_id = ?",
            (bid,)))
        ids = chain(cid)
        out[url] = (title, tuple(collections[i][0] for i in ids), tags, created, ids)
    db.close()
    return out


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


def run_firefox_once(firefox, tmp, profile, prefs):
    """Starts headless Firefox on `profile` with `prefs` in its user.js, opens a Marionette
    session and quits in order, so that everything it does on the way out (its bookmark
    export among it) is done when this returns."""
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    os.makedirs(profile, exist_ok=True)
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in {**prefs, "marionette.port": MARIONETTE_PORT}.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": tmp,
           "MOZ_CRASHREPORTER_DISABLE": "1"}
    with open(os.path.join(tmp, "firefox.log"), "w") as log:
        process = subprocess.Popen([firefox, "--headless", "--marionette", "--no-remote",
                                    "--profile", profile], env=env, stdout=log, stderr=log)
    try:
        session = Marionette(MARIONETTE_PORT)
        session.command("WebDriver:NewSession")
        answer = session.command("Marionette:Quit", {"flags": ["eAttemptQuit"]})
        session.sock.close()
        if answer.get("cause") != "shutdown":
            raise AssertionError("Firefox did not shut down: %r" % answer)
        if process.wait(timeout=120) != 0:
            raise AssertionError("Firefox ended with %d" % process.returncode)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


# Firefox's roots, in the order its bookmark export writes them.
FIREFOX_ROOTS = ("menu________", "toolbar_____", "unfiled_____", "mobile______")


def places_links(profile):
    """Every link Firefox holds, in the order of its roots and then of each folder: dicts
    with root (its guid), folders (the names from the root down, the root left out), title,
    url, tags (a set), added (seconds) and added_us (as stored, microseconds)."""
    places = sqlite3.connect("file:%s?mode=ro" % os.path.join(profile, "places.sqlite"), uri=True)
    rows = {}
    children = {}
    for bid, kind, parent, position, title, added, guid, url in places.execute(
            "SELECT b.id, b.type, b.parent, b.position, b.title, b.dateAdded, b.guid, p.url "
            "FROM moz_bookmarks b LEFT JOIN moz_places p ON p.id = b.fk"):
        rows[bid] = (kind, parent, title or "", added, guid, url)
        children.setdefault(parent, []).append((position, bid))
    places.close()
    by_guid = {r[4]: bid for bid, r in rows.items()}
    tags_root = by_guid["tags________"]
    tags = {}
    for tag_folder in (bid for _, bid in children.get(tags_root, [])):
        for _, bid in children.get(tag_folder, []):
            tags.setdefault(rows[bid][5], set()).add(rows[tag_folder][2])
    links = []

    def walk(folder, root, names):
        for _, bid in sorted(children.get(folder, [])):
            kind, _, title, added, _, url = rows[bid]
            if kind == 2:
                walk(bid, root, names + [title])
            elif kind == 1:
                links.append({"root": root, "folders": names, "title": title, "url": url,
                              "tags": tags.get(url, set()), "added": added // 1000000,
                              "added_us": added})

    for root in FIREFOX_ROOTS:
        if root in by_guid:
            walk(by_guid[root], root, [])
    return links


def suffixed(name, folder):
    """Whether a collection name is the folder's name or a form the import makes of it when
    the name is taken ("Recipes 2", "Recipes (Home)", "Recipes (Home) 2")."""
    return name == folder or re.fullmatch(
        re.escape(folder) + r"( [0-9]{1,3}| \(.+?\)( [0-9]{1,3})?)", name) is not None


def check_import(test, links, report, folder):
    """That the import of a browser's export put every link of the browser's tree where the
    browser shows it. `links` are the browser's own, in its export order, each a dict with
    url, title, folders (the names below the browser's root folders), tags and added (seconds)."""
    back = library_with_ids(folder)
    taken, repeated, not_web = {}, 0, 0
    for link in links:
        if not re.match(r"https?://", link["url"], re.IGNORECASE):
            not_web += 1
        elif link["url"] in taken:
            repeated += 1
        else:
            taken[link["url"]] = link
    test.assertEqual((report["added"], report["not_web"], report["repeated"], report["invalid"]),
                     (len(taken), not_web, repeated, 0))
    test.assertEqual(set(back), set(taken))
    collection_of_path = {}
    for url, link in taken.items():
        title, path, tags, created, ids = back[url]
        names = [n.strip() for n in link["folders"] if n.strip()]
        want_tags = []
        for tag in [n.lower() for n in names[MOST_LEVELS:]] + sorted(t.lower() for t in link["tags"]):
            if tag not in want_tags:
                want_tags.append(tag)
        want_path = names[:MOST_LEVELS]
        test.assertEqual(len(path), len(want_path), "%s: %r for %r" % (url, path, want_path))
        for name, want in zip(path, want_path):
            test.assertTrue(suffixed(name, want), "%s: %r for %r" % (url, path, want_path))
        # One collection for each folder path, the same for every link below it.
        for depth in range(1, len(want_path) + 1):
            key = tuple(n.casefold() for n in want_path[:depth])
            test.assertEqual(collection_of_path.setdefault(key, ids[depth - 1]), ids[depth - 1],
                             "%s: %r" % (url, key))
        test.assertEqual(tags, frozenset(want_tags), url)
        test.assertEqual(title, collapse(link["title"]) or url, url)
        test.assertEqual(seconds_of(created), link["added"], url)
    test.assertEqual(len(set(collection_of_path.values())), len(collection_of_path),
                     "two folder paths share a collection")
    test.assertEqual(sorted(report["collections"]),
                     sorted("/".join(back_names) for back_names in
                            {tuple(back[u][1][:d]) for u in taken for d in range(1, len(back[u][1]) + 1)}))
