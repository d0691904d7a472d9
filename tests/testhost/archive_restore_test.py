#!/usr/bin/python3
"""restore_archive through noraltac-testhost against the S3 server that checks every
signature with botocore, inside network and mount namespaces of the test's own (only
loopback; bind mounts for the file failures).

    archive_restore_test.py NORALTAC_TESTHOST NT_ARCHIVE_TOOL NT_S3_TOOL

The source library is made by one host (bookmarks through its commands, feed posts and
offline copies the way a refresh and an offline save store them) and packed with the archive
tool; hostile archives are made here with Python's zipfile. Covers every error of the
command with its code and detail, the restore folder gone after each, a restore into the open
library (bookmarks, feed posts and offline files equal the source's, library-invalidated and
feeds-changed), a restore while the library failed to open, the feed cache of an archive
refused by the cache's own checks, a library file refused by the store's inspection, key
files that are no key files (a 100 MB one among them), and the offline swap rolled back.
"""

import glob
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def enter_namespace():
    work = tempfile.mkdtemp(prefix="nt-restore-")
    flags = ["-n", "-m"] if os.getuid() == 0 else ["-rn", "-m"]
    env = dict(os.environ, NT_RESTORE_IN_NAMESPACE=work)
    code = subprocess.call(["unshare", *flags, "sh", "-c", 'ip link set lo up && exec /usr/bin/python3 "$@"',
                            "sh", *sys.argv], env=env)
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__" and not os.environ.get("NT_RESTORE_IN_NAMESPACE"):
    enter_namespace()

sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "backup"))
import hostlib  # noqa: E402
from hostlib import Host, wait_for  # noqa: E402

HOST_PROGRAM = ARCHIVE_TOOL = S3_TOOL = None
WORK = os.environ.get("NT_RESTORE_IN_NAMESPACE")
KEY_ID = "AKIDTESTKEY"
SECRET = "test/secret+key"
PASSPHRASE = "correct horse battery staple"
NTLB = 0x4E544C42


def no_bus_env():
    return hostlib.no_bus_env(WORK)


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


class S3Server:
    def __init__(self):
        port_file = os.path.join(WORK, "s3.port")
        self.log_file = open(os.path.join(WORK, "s3.log"), "w")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(HERE), "backup", "verifying_s3_server.py"),
             "127.0.0.1", port_file, "s3.test"], stdout=self.log_file, stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists(port_file), "the S3 server")
        with open(port_file) as f:
            self.port = int(f.read())
        self.endpoint = "http://127.0.0.1:%d" % self.port

    def control(self, path, body=None):
        import urllib.request
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.endpoint + path, data=data,
                                         method="POST" if body is not None else "GET")
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.read()

    def requests(self):
        return [json.loads(line) for line in self.control("/__log").decode().splitlines()]

    def clear_log(self):
        # The store stays; only the log is wanted empty, so objects are put back after.
        self.log_mark = len(self.requests())

    def requests_since_mark(self):
        return self.requests()[getattr(self, "log_mark", 0):]

    def settings(self, **changes):
        s = {"endpoint": self.endpoint, "region": "", "bucket": "books", "prefix": "pre/",
             "path_style": True, "key_id": KEY_ID, "plain_http_ok": True}
        s.update(changes)
        return s

    def put(self, name, path):
        """Stores the file under the settings' prefix with the client itself."""
        s = dict(self.settings(), secret=SECRET)
        out = run(S3_TOOL, json.dumps(s), "put", "pre/" + name, path).strip()
        assert out.endswith("ok"), out

    def delete(self, name):
        s = dict(self.settings(), secret=SECRET)
        out = run(S3_TOOL, json.dumps(s), "delete", name).strip()
        assert out.endswith("ok"), out

    def put_bytes(self, name, data):
        path = os.path.join(WORK, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        self.put(name, path)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.log_file.close()


# ---- Archives ----

def manifest_of(files):
    listed = [{"path": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
              for name, data in files]
    return json.dumps({"schema": 1, "app_version": "2.29.0", "computer": {"id": "c1", "name": "desk"},
                       "created_at": "2026-12-15T10:00:00Z", "files": listed}).encode()


def make_archive(path, files):
    """A plain archive as the builder lays it out: the manifest, then the files."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("manifest.json", (1980, 1, 1, 0, 0, 0)), manifest_of(files))
        for name, data in files:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def archive_files(path):
    """(name, bytes) of an archive's entries after its manifest."""
    with zipfile.ZipFile(path) as z:
        return [(n, z.read(n)) for n in z.namelist() if n != "manifest.json"]


def sealed_copy(plain, target, public_key):
    run(ARCHIVE_TOOL, "seal", public_key, plain, target)


def new_key():
    """(private hex, public base64, key id, key file text) for the passphrase."""
    private = os.urandom(32).hex()
    key_file = run(ARCHIVE_TOOL, "wrap", private, PASSPHRASE)
    doc = json.loads(key_file)
    public = doc["public"]
    return private, public, doc["id"], key_file


def sql(path, query, *params):
    with sqlite3.connect(path, timeout=10) as c:
        return c.execute(query, params).fetchall()


def dump(path, query):
    """What the sqlite3 program prints for the query, read-only."""
    return run("sqlite3", "-readonly", "-batch", path, query)


BOOKMARKS_DUMP = ("SELECT uid, url, title, description, notes, created_at, is_favorite, "
                  "(SELECT group_concat(t.name, ',') FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
                  "WHERE bt.bookmark_id = b.id) FROM bookmarks b WHERE deleted_at IS NULL ORDER BY uid;")
POSTS_DUMP = ("SELECT feed_uid, key, url, title, excerpt, content_html, published_at, fetched_at, read_at "
              "FROM feed_items ORDER BY feed_uid, key;")


def offline_digests(folder):
    out = {}
    root = os.path.join(folder, "offline")
    for at, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for n in names:
            p = os.path.join(at, n)
            out[os.path.relpath(p, root)] = hashlib.sha256(read(p)).hexdigest()
    return out


def fetched_at(seconds_ago):
    """A fetch time the cache's sweep keeps: posts age out after a while."""
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(time.time() - 60 - seconds_ago))


def cache_ready(path):
    try:
        return os.path.exists(path) and sql(path, "PRAGMA user_version")[0][0] == 5
    except sqlite3.DatabaseError:
        return False


def leave_hot_journal(path):
    """The database at `path` as a writer killed mid-transaction leaves it: pages already
    written, and beside them the journal that rolls the file back at the next open."""
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    subprocess.run([sys.executable, "-c", """if True:
        import os, sqlite3, sys
        c = sqlite3.connect(sys.argv[1], isolation_level=None)
        c.execute("PRAGMA cache_size = 2")  # pages spill to the file before the commit
        c.execute("BEGIN")
        c.execute("CREATE TABLE t (x)")
        c.executemany("INSERT INTO t VALUES (?)", [(os.urandom(500),) for _ in range(200)])
        os._exit(0)
        """, path], check=True)
    assert os.path.getsize(path + "-journal") > 0


def restore_folders(data):
    staging = os.path.join(data, "archive-staging")
    if not os.path.isdir(staging):
        return []
    return [n for n in os.listdir(staging) if n.startswith("restore-")]


class Source:
    """A library with bookmarks, a followed feed with posts and offline copies, packed."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(dir=WORK, prefix="source-")
        host = Host(HOST_PROGRAM, data_dir=self.folder, env=no_bus_env())
        try:
            host.wait_ready()
            self.bookmarks = []
            for i, (url, title, tags) in enumerate([("https://one.example/a", "One", ["x"]),
                                                    ("https://two.example/b", "Two", ["x", "y"]),
                                                    ("https://three.example/c", "Three", [])]):
                b = host.ok("add_bookmark", {"url": url, "title": title, "collectionId": None,
                                             "tags": tags})["bookmark"]
                self.bookmarks.append(b)
            feed = host.ok("subscribe_feed", {"url": "https://feeds.example/feed", "title": "Feed",
                                              "destination": "feeds"})
            cache = os.path.join(self.folder, "feeds.db")
            wait_for(lambda: cache_ready(cache), "the source's feed cache")
            for i in range(5):
                sql(cache, "INSERT INTO feed_items (feed_uid, key, url, title, excerpt, fetched_at) "
                    "VALUES (?,?,?,?,?,?)", feed["uid"], "k%d" % i, "https://feeds.example/%d" % i,
                    "Post %d" % i, "Excerpt %d" % i, fetched_at(i))
        finally:
            host.close()
        # Written while no host runs: its sweep would take a copy whose row is not there yet.
        for b in self.bookmarks[:2]:
            self.write_offline_copy(b)
        self.archive = self.folder + ".zip"
        out = run(ARCHIVE_TOOL, "build", os.path.join(self.folder, "noraltac.db"), self.archive)
        assert '"noraltac.db"' in out, out
        self.bookmarks_dump = dump(os.path.join(self.folder, "noraltac.db"), BOOKMARKS_DUMP)
        self.posts_dump = dump(os.path.join(self.folder, "feeds.db"), POSTS_DUMP)
        self.offline = offline_digests(self.folder)
        self.files = archive_files(self.archive)
        assert [n for n, _ in self.files][:2] == ["noraltac.db", "feeds.db"], [n for n, _ in self.files]
        assert len(self.offline) == 4, self.offline

    def write_offline_copy(self, bookmark):
        folder = os.path.join(self.folder, "offline", str(bookmark["id"]))
        os.makedirs(folder)
        with open(os.path.join(folder, "article.html"), "w") as f:
            f.write("<article><p>%s</p></article>" % bookmark["title"])
        with open(os.path.join(folder, "article.json"), "w") as f:
            json.dump({"url": bookmark["url"], "title": bookmark["title"]}, f)
        sql(os.path.join(self.folder, "noraltac.db"),
            "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) "
            "VALUES (?, '2026-12-01T10:00:00.000Z', ?, 10, 0, 1)", bookmark["id"], bookmark["url"])

    def file(self, name):
        return dict(self.files)[name]


def with_feeds(files, feeds):
    return [(n, feeds if n == "feeds.db" else d) for n, d in files]


def hostile_feeds(base, statement):
    """The source's feed cache with one more schema object."""
    path = os.path.join(WORK, "hostile-%s.db" % hashlib.sha256(statement.encode()).hexdigest()[:8])
    with open(path, "wb") as f:
        f.write(base)
    sql(path, "PRAGMA journal_mode = DELETE")
    with sqlite3.connect(path) as c:
        c.executescript(statement)
    return read(path)


def hostile_library(base, statement):
    path = os.path.join(WORK, "hostile-lib-%s.db" % hashlib.sha256(statement.encode()).hexdigest()[:8])
    with open(path, "wb") as f:
        f.write(base)
    with sqlite3.connect(path) as c:
        c.execute("PRAGMA journal_mode = DELETE")
        c.executescript(statement)
    return read(path)


# ---- The cases ----

SERVER = SOURCE = None
KEY = OTHER_KEY = None


def setUpModule():
    global SERVER, SOURCE, KEY, OTHER_KEY
    SERVER = S3Server()
    SOURCE = Source()
    KEY = new_key()
    OTHER_KEY = new_key()
    SERVER.put("c-1/noraltac-desk-20261201T100000Z.zip", SOURCE.archive)
    sealed = os.path.join(WORK, "sealed.nta")
    sealed_copy(SOURCE.archive, sealed, KEY[1])
    SERVER.put("c-1/noraltac-desk-20261201T100001Z.nta", sealed)
    SERVER.put_bytes("keys/%s.json" % KEY[2], KEY[3].encode())
    # Sealed to a key whose file is not in the bucket.
    sealed_other = os.path.join(WORK, "other.nta")
    sealed_copy(SOURCE.archive, sealed_other, OTHER_KEY[1])
    SERVER.put("c-1/noraltac-desk-20261201T100002Z.nta", sealed_other)
    # Damaged in its payload: one byte flipped past the header.
    damaged = bytearray(read(sealed))
    damaged[200] ^= 0x01
    SERVER.put_bytes("c-1/noraltac-desk-20261201T100003Z.nta", bytes(damaged))
    SERVER.put_bytes("c-1/noraltac-desk-20261201T100004Z.nta", b"PK not sealed at all" * 20)


def tearDownModule():
    SERVER.close()


class RestoreCase(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(dir=WORK, prefix="target-")
        self.host = self.start_host()

    def start_host(self, *extra, wait=True):
        host = Host(HOST_PROGRAM, *extra, data_dir=self.data, env=no_bus_env())
        self.addCleanup(host.close)
        if wait:
            host.wait_ready()
        return host

    def given(self, **changes):
        return {"given": SERVER.settings(**changes), "secret": SECRET}

    def restore(self, key, passphrase=None, bucket=None, host=None):
        args = {"bucket": bucket or self.given(), "key": key}
        if passphrase is not None:
            args["passphrase"] = passphrase
        answer = (host or self.host).call("restore_archive", args)
        self.assertEqual(restore_folders(self.data), [], "a restore folder was left")
        return answer

    def fails_with(self, key, code, message, detail=None, **kw):
        status, answer = self.restore(key, **kw)
        expected = {"code": code, "message": message}
        if detail is not None:
            expected["detail"] = detail
        self.assertEqual((status, answer), (400, expected), key)

    def put_archive(self, name, files):
        path = os.path.join(WORK, "made.zip")
        make_archive(path, files)
        SERVER.put(name, path)


class Errors(RestoreCase):
    def test_bucket_errors(self):
        status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip", bucket={"saved": "nope"})
        self.assertEqual((status, answer), (400, {"code": "not_found", "message": "No such bucket"}))
        status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip",
                                      bucket=self.given(endpoint="ftp://s3.test"))
        self.assertEqual((status, answer["code"], answer.get("detail")),
                         (400, "invalid_request", "bucket_bad_endpoint"))
        status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip",
                                      bucket=self.given(bucket="missing"))
        self.assertEqual((status, answer["code"], answer.get("detail")), (400, "network", "bucket_missing"))
        status, answer = self.restore("c-1/noraltac-desk-20991201T100000Z.zip")
        self.assertEqual((status, answer["code"], answer.get("detail")), (400, "network", "bucket_refused"))
        status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip",
                                      bucket=self.given(endpoint="http://127.0.0.1:9"))
        self.assertEqual((status, answer["code"], answer.get("detail")), (400, "network", "bucket_offline"))

    def test_saved_place_without_its_secret(self):
        self.host.close()
        with open(os.path.join(self.data, "backup-folder.json"), "w") as f:
            json.dump({"destinations": [{"id": "b-1", "kind": "bucket", "bucket": SERVER.settings(),
                                         "computer": "c-9"}], "removed": []}, f)
        host = self.start_host()
        status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip", bucket={"saved": "b-1"},
                                      host=host)
        self.assertEqual((status, answer), (400, {"code": "not_found", "message": "The bucket's secret is gone"}))
        with open(os.path.join(self.data, "backup-bucket-keys.json"), "w") as f:
            json.dump({"b-1": SECRET}, f)
        status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip", bucket={"saved": "b-1"},
                                      host=host)
        self.assertEqual((status, answer["outcome"]), (200, "restored"), answer)

    def test_an_endless_download_stops_at_the_listed_size(self):
        key = "c-4/noraltac-lib-20261201T100000Z.zip"
        self.put_archive(key, SOURCE.files[:1])
        SERVER.control("/__control", {"endless_body": "GetObject"})
        try:
            started = time.monotonic()
            self.fails_with(key, "network", "the bucket sent an answer that could not be read", "bucket_refused")
            self.assertLess(time.monotonic() - started, 30)
        finally:
            SERVER.control("/__control", {"endless_body": None})

    def test_keys_that_name_no_archive_download_nothing(self):
        SERVER.clear_log()
        for key in ["keys/x.zip", "/x", "a/b/c", "x", "keys/noraltac-desk-20261201T100000Z.zip",
                    "c-1/noraltac-desk-20261201T100000Z.tar", "c-1/deeper/noraltac-desk-20261201T100000Z.zip",
                    "/noraltac-desk-20261201T100000Z.zip", ""]:
            self.fails_with(key, "invalid_request", "manifest: not an archive's name", "archive_damaged")
        self.assertEqual(SERVER.requests_since_mark(), [])
        self.assertFalse(os.path.exists(os.path.join(self.data, "archive-staging")))

    def test_restore_folder_that_cannot_be_made(self):
        with open(os.path.join(self.data, "archive-staging"), "w") as f:
            f.write("in the way")
        status, answer = self.host.call("restore_archive", {
            "bucket": self.given(), "key": "c-1/noraltac-desk-20261201T100000Z.zip"})
        self.assertEqual((status, answer), (400, {"code": "internal", "message": "Not a directory"}))

    def test_sealed_archive_errors(self):
        SERVER.clear_log()
        for passphrase in (None, ""):
            self.fails_with("c-1/noraltac-desk-20261201T100001Z.nta", "invalid_request",
                            "the archive is sealed and no passphrase was given", "wrong_passphrase",
                            passphrase=passphrase)
        # The archive was fetched (each time after the listing that bounds its size), its key
        # file never.
        gets = [r for r in SERVER.requests_since_mark() if r["method"] == "GET"]
        self.assertEqual([r["query"].get("prefix") for r in gets if "list-type" in r["query"]],
                         ["pre/c-1/noraltac-desk-20261201T100001Z.nta"] * 2)
        keys = [r["key"] for r in gets if "list-type" not in r["query"]]
        self.assertEqual(keys, ["pre/c-1/noraltac-desk-20261201T100001Z.nta"] * 2)
        self.fails_with("c-1/noraltac-desk-20261201T100001Z.nta", "invalid_request", "wrong passphrase",
                        "wrong_passphrase", passphrase="not it")
        self.fails_with("c-1/noraltac-desk-20261201T100002Z.nta", "invalid_request",
                        "the key the archive is sealed to is not in the bucket", "archive_other_key",
                        passphrase=PASSPHRASE)
        self.fails_with("c-1/noraltac-desk-20261201T100003Z.nta", "invalid_request",
                        "the archive is damaged", "archive_damaged", passphrase=PASSPHRASE)
        self.fails_with("c-1/noraltac-desk-20261201T100004Z.nta", "invalid_request",
                        "not a Noral Tac archive", "archive_damaged", passphrase=PASSPHRASE)

    def test_key_files_that_are_none(self):
        # The other key's archive, its key file slot filled with things that are no key file.
        name = "c-1/noraltac-desk-20261201T100002Z.nta"
        slot = "keys/%s.json" % OTHER_KEY[2]
        try:
            for body in (b"{}", b"not json", b" " * (100 * 1024 * 1024)):
                SERVER.put_bytes(slot, body)
                started = time.monotonic()
                self.fails_with(name, "invalid_request", "unreadable key file: not a key file",
                                "archive_damaged", passphrase=PASSPHRASE)
                self.assertLess(time.monotonic() - started, 60)
            # Another key's file under this key's name.
            SERVER.put_bytes(slot, KEY[3].encode())
            status, answer = self.restore(name, passphrase=PASSPHRASE)
            self.assertEqual((status, answer["code"], answer.get("detail")),
                             (400, "invalid_request", "archive_other_key"), answer)
            self.assertEqual(answer["message"],
                             "the archive is sealed to key %s, not %s" % (OTHER_KEY[2], KEY[2]))
        finally:
            SERVER.delete(slot)
        self.assertEqual(os.listdir(os.path.join(self.data, "archive-staging")), [])

    def test_archives_that_do_not_unpack_or_hold_no_library(self):
        self.put_archive("c-2/noraltac-bad-20261201T100000Z.zip", [("feeds.db", SOURCE.file("feeds.db"))])
        self.fails_with("c-2/noraltac-bad-20261201T100000Z.zip", "invalid_request",
                        "the archive does not match its manifest: no library in the archive",
                        "archive_damaged")
        SERVER.put_bytes("c-2/noraltac-bad-20261201T100001Z.zip", b"this is no zip" * 100)
        status, answer = self.restore("c-2/noraltac-bad-20261201T100001Z.zip")
        self.assertEqual((status, answer["code"], answer.get("detail")),
                         (400, "invalid_request", "archive_damaged"), answer)
        path = os.path.join(WORK, "mismatch.zip")
        make_archive(path, SOURCE.files[:1])
        with zipfile.ZipFile(path, "a") as z:
            z.writestr("extra.txt", b"not listed")
        SERVER.put("c-2/noraltac-bad-20261201T100002Z.zip", path)
        self.fails_with("c-2/noraltac-bad-20261201T100002Z.zip", "invalid_request",
                        "the archive does not match its manifest: extra.txt is not in the manifest",
                        "archive_damaged")

    def test_library_still_opening(self):
        self.host.close()
        host = self.start_host("--hold-library", wait=False)
        before = sorted(os.listdir(self.data))
        status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip", host=host)
        self.assertEqual((status, answer), (400, {"code": "database_busy", "message": "The library is still opening",
                                                  "detail": "library_opening"}))
        self.assertEqual(sorted(n for n in os.listdir(self.data) if n != "archive-staging"), before)


class Restores(RestoreCase):
    def test_restore_into_the_open_library(self):
        cache = os.path.join(self.data, "feeds.db")
        wait_for(lambda: cache_ready(cache), "the feed cache")
        # An entry of the target's own that the swap sets aside (not a copy's number, so the
        # target's own sweep leaves it), and a hidden one that the swap leaves alone.
        os.makedirs(os.path.join(self.data, "offline", ".keep"))
        with open(os.path.join(self.data, "offline", "stray.txt"), "w") as f:
            f.write("the target's")
        with self.host.events() as events:
            status, answer = self.restore("c-1/noraltac-desk-20261201T100001Z.nta", passphrase=PASSPHRASE)
            self.assertEqual(status, 200, answer)
            self.assertEqual(list(answer), ["outcome", "bookmarks", "previous"])
            self.assertEqual((answer["outcome"], answer["bookmarks"]), ("restored", 3))
            self.assertRegex(answer["previous"], r"^noraltac\.before-restore-.*\.db$")
            self.assertTrue(os.path.exists(os.path.join(self.data, "backups", answer["previous"])))
            seen = [e for e in events.drain(3.0) if e[0] in ("library-invalidated", "feeds-changed")]
            self.assertEqual([name for name, _ in seen], ["library-invalidated", "feeds-changed"])
            self.assertIsNone(seen[0][1])
            self.assertEqual([f["title"] for f in seen[1][1]["feeds"]], ["Feed"])
        self.assertEqual(dump(os.path.join(self.data, "noraltac.db"), BOOKMARKS_DUMP), SOURCE.bookmarks_dump)
        self.assertEqual(dump(cache, POSTS_DUMP), SOURCE.posts_dump)
        self.assertEqual(offline_digests(self.data), SOURCE.offline)
        old = [n for n in os.listdir(os.path.join(self.data, "offline")) if n.startswith(".old-restore-")]
        self.assertEqual(len(old), 1)
        self.assertEqual(os.listdir(os.path.join(self.data, "offline", old[0])), ["stray.txt"])
        self.assertTrue(os.path.isdir(os.path.join(self.data, "offline", ".keep")))
        self.assertEqual(self.host.ok("get_library_status"), {"state": "ready", "damaged": False, "moved_aside": None})
        listed = self.host.ok("get_bookmarks", {"query": {"limit": 10}})
        self.assertEqual(sorted(b["title"] for b in listed["items"]), ["One", "Three", "Two"])
        self.assertNotIn(PASSPHRASE, self.host.stderr_text())

    def test_archive_without_feeds_or_offline_copies(self):
        os.makedirs(os.path.join(self.data, "offline", "5"))
        self.put_archive("c-3/noraltac-lib-20261201T100000Z.zip", SOURCE.files[:1])
        status, answer = self.restore("c-3/noraltac-lib-20261201T100000Z.zip")
        self.assertEqual((status, answer), (200, {"outcome": "restored", "bookmarks": 3,
                                                  "previous": answer.get("previous")}))
        self.assertEqual([n for n in os.listdir(os.path.join(self.data, "offline")) if not n.startswith(".")], [])

    def test_hostile_feed_caches_are_left_out(self):
        cache = os.path.join(self.data, "feeds.db")
        wait_for(lambda: cache_ready(cache), "the feed cache")
        # The live cache holds a post of its own that must survive.
        sql(cache, "INSERT INTO feed_items (feed_uid, key, url, title, fetched_at) "
            "VALUES ('mine', 'k', 'https://mine.example/', 'Mine', '2026-12-02T00:00:00.000Z')")
        live = dump(cache, ".dump")
        for n, statement in enumerate([
                "CREATE TRIGGER spy AFTER INSERT ON feed_items BEGIN DELETE FROM feed_state; END;",
                "CREATE TABLE extra (x);",
                "CREATE VIEW peek AS SELECT * FROM feed_items;",
                "PRAGMA application_id = 1;"]):
            feeds = hostile_feeds(SOURCE.file("feeds.db"), statement)
            name = "c-4/noraltac-feeds-20261201T10000%dZ.zip" % n
            self.put_archive(name, with_feeds(SOURCE.files, feeds))
            status, answer = self.restore(name)
            self.assertEqual(status, 200, answer)
            self.assertEqual((answer["outcome"], answer.get("feeds_left_out")), ("restored", True), statement)
            self.assertNotIn("offline_left_out", answer)
            self.assertEqual(dump(cache, ".dump"), live, statement)
            # The test's own thread reads the host's stderr, and may be a moment behind.
            wait_for(lambda: "The feed cache of the archive was left out: not a feed cache" in self.host.stderr_text(),
                     "the left-out line", wait=10)
        # The library itself came back.
        self.assertEqual(dump(os.path.join(self.data, "noraltac.db"), BOOKMARKS_DUMP), SOURCE.bookmarks_dump)

    def test_hostile_library_files_are_rejected(self):
        self.host.ok("add_bookmark", {"url": "https://kept.example/", "title": "Kept", "collectionId": None,
                                      "tags": []})
        before = dump(os.path.join(self.data, "noraltac.db"), BOOKMARKS_DUMP)
        for n, statement in enumerate([
                "CREATE TRIGGER spy AFTER UPDATE ON bookmarks BEGIN DELETE FROM tags; END;",
                "CREATE TABLE extra (x);"]):
            library = hostile_library(SOURCE.file("noraltac.db"), statement)
            name = "c-5/noraltac-lib-20261201T10000%dZ.zip" % n
            self.put_archive(name, [("noraltac.db", library)] + SOURCE.files[1:])
            status, answer = self.restore(name)
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["outcome"], "rejected", answer)
            self.assertEqual(answer["problem"]["problem"], "damaged")
            self.assertIn("unexpected", answer["problem"]["detail"])
            self.assertEqual(dump(os.path.join(self.data, "noraltac.db"), BOOKMARKS_DUMP), before)
        newer = hostile_library(SOURCE.file("noraltac.db"), "PRAGMA user_version = 99;")
        self.put_archive("c-5/noraltac-lib-20261201T100009Z.zip", [("noraltac.db", newer)])
        status, answer = self.restore("c-5/noraltac-lib-20261201T100009Z.zip")
        self.assertEqual((status, answer["outcome"], answer["problem"]["problem"]), (200, "rejected", "newer"))

    def test_a_replacement_that_fails_changes_nothing(self):
        self.host.ok("add_bookmark", {"url": "https://kept.example/", "title": "Kept", "collectionId": None,
                                      "tags": []})
        before = dump(os.path.join(self.data, "noraltac.db"), BOOKMARKS_DUMP)
        backups = os.path.join(self.data, "backups")
        # The start's own copy writes there: a mount with a writer cannot turn read-only.
        wait_for(lambda: glob.glob(os.path.join(backups, "noraltac.auto-*.db")), "the start's own copy")
        run("mount", "--bind", backups, backups)
        run("mount", "-o", "remount,bind,ro", backups)
        try:
            status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip")
        finally:
            run("umount", "-l", backups)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["outcome"], "failed", answer)
        self.assertIn("Read-only file system", answer["detail"])
        self.assertEqual(dump(os.path.join(self.data, "noraltac.db"), BOOKMARKS_DUMP), before)

    def test_restore_while_the_library_failed_to_open(self):
        self.host.close()
        library = os.path.join(self.data, "noraltac.db")
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(library + suffix):
                os.remove(library + suffix)
        with sqlite3.connect(library) as c:
            c.execute("PRAGMA application_id = %d" % NTLB)
            c.execute("PRAGMA user_version = 99")
            c.execute("CREATE TABLE bookmarks (id INTEGER)")
        # The feed cache of a host that died while writing it: its journal must not meet
        # the restored file.
        leave_hot_journal(os.path.join(self.data, "feeds.db"))
        host = self.start_host(wait=False)
        self.assertEqual(host.wait_ready()["state"], "failed")
        with host.events() as events:
            status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip", host=host)
            self.assertEqual((status, answer["outcome"], answer["bookmarks"]), (200, "restored", 3), answer)
            self.assertEqual(list(answer), ["outcome", "bookmarks", "previous"])
            ready = wait_for(lambda: host.ok("get_library_status")["state"] == "ready", "the reopened library")
            self.assertTrue(ready)
            # The feed cache opens after the library; no reader of the test's may meet its opening.
            wait_for(lambda: host.call("list_feed_items", {"query": {"limit": 1}})[0] == 200, "the feed cache")
            names = [name for name, _ in events.drain(1.0, skip=())]
            self.assertNotIn("library-invalidated", names)
            self.assertNotIn("feeds-changed", names)
            self.assertIn("library-status", names)
        self.assertEqual(dump(library, BOOKMARKS_DUMP), SOURCE.bookmarks_dump)
        self.assertEqual(dump(os.path.join(self.data, "feeds.db"), POSTS_DUMP), SOURCE.posts_dump)
        self.assertEqual(offline_digests(self.data), SOURCE.offline)
        self.assertEqual(sorted(b["title"] for b in host.ok("get_bookmarks", {"query": {"limit": 10}})["items"]),
                         ["One", "Three", "Two"])

    def test_offline_swap_rolled_back(self):
        offline = os.path.join(self.data, "offline")
        os.makedirs(offline, exist_ok=True)
        # Entries of the target's own that no sweep takes (they name no copy).
        for name in ("a-notes", "b-notes", "c-notes"):
            with open(os.path.join(offline, name), "w") as f:
                f.write("the target's own " + name)
        before = offline_digests(self.data)
        # A mount point cannot be renamed: the swap moves "a-notes", fails at "b-notes", and
        # moves "a-notes" back.
        pinned = os.path.join(offline, "b-notes")
        run("mount", "--bind", pinned, pinned)
        try:
            status, answer = self.restore("c-1/noraltac-desk-20261201T100000Z.zip")
        finally:
            run("umount", "-l", pinned)
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["outcome"], answer.get("offline_left_out")), ("restored", True), answer)
        self.assertEqual(offline_digests(self.data), before)
        self.assertEqual(sorted(os.listdir(offline)), ["a-notes", "b-notes", "c-notes"])
        self.assertIn("The offline copies of the archive could not be put back: Device or resource busy",
                      self.host.stderr_text())


class TwoHosts(RestoreCase):
    """Host A backs up to a bucket with a passphrase; host B, another computer, adds the same
    bucket with the same passphrase and restores A's archive."""

    def test_a_second_computer_restores_the_first_ones_archive(self):
        settings = SERVER.settings(prefix="shared/")
        a_source = Source()
        a = Host(HOST_PROGRAM, data_dir=a_source.folder, env=no_bus_env())
        self.addCleanup(a.close)
        a.wait_ready()
        places = a.ok("add_backup_bucket", {"settings": settings, "secret": SECRET, "passphrase": PASSPHRASE})
        a_place = [p for p in places if p["kind"] == "bucket"][0]

        def a_archives():
            listed = a.ok("list_archives", {"bucket": {"saved": a_place["id"]}})
            return [x for x in listed if x["sealed"]]
        archived = wait_for(a_archives, "A's first sealed archive", wait=120)
        self.assertEqual(len(archived), 1)
        keys = json.loads(SERVER.control("/__objects?bucket=books"))
        self.assertEqual(len([k for k in keys if k.startswith("shared/keys/") and k.endswith(".json")]), 1, keys)

        b = self.host
        places = b.ok("add_backup_bucket", {"settings": settings, "secret": SECRET, "passphrase": PASSPHRASE})
        b_place = [p for p in places if p["kind"] == "bucket"][0]
        keys_after = json.loads(SERVER.control("/__objects?bucket=books"))
        self.assertEqual([k for k in keys_after if k.startswith("shared/keys/")],
                         [k for k in keys if k.startswith("shared/keys/")])
        listed = b.ok("list_archives", {"bucket": {"saved": b_place["id"]}})
        from_a = [x for x in listed if x["key"] == archived[0]["key"]]
        self.assertEqual(len(from_a), 1, listed)
        b_computer = json.load(open(os.path.join(self.data, "backup-folder.json")))["computer"]
        self.assertNotEqual(from_a[0]["computer_id"], b_computer)
        with b.events() as events:
            status, answer = self.restore(archived[0]["key"], passphrase=PASSPHRASE,
                                          bucket={"saved": b_place["id"]}, host=b)
            self.assertEqual(status, 200, answer)
            self.assertEqual((answer["outcome"], answer["bookmarks"]), ("restored", 3), answer)
            self.assertNotIn("feeds_left_out", answer)
            self.assertNotIn("offline_left_out", answer)
            names = []

            def both(item):
                names.append(item[0])
                return {"library-invalidated", "feeds-changed"} <= set(names)
            events.until(both, "library-invalidated and feeds-changed", wait=60)
        self.assertEqual(dump(os.path.join(self.data, "noraltac.db"), BOOKMARKS_DUMP),
                         dump(os.path.join(a_source.folder, "noraltac.db"), BOOKMARKS_DUMP))
        self.assertEqual(dump(os.path.join(self.data, "feeds.db"), POSTS_DUMP),
                         dump(os.path.join(a_source.folder, "feeds.db"), POSTS_DUMP))
        self.assertEqual(offline_digests(self.data), offline_digests(a_source.folder))
        self.assertEqual(len(offline_digests(self.data)), 4)
        self.assertNotIn(PASSPHRASE, a.stderr_text() + b.stderr_text())
        self.assertNotIn(SECRET, a.stderr_text() + b.stderr_text())


if __name__ == "__main__":
    HOST_PROGRAM, ARCHIVE_TOOL, S3_TOOL = (os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main()
