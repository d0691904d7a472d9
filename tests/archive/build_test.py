#!/usr/bin/env python3
"""build_archive on a generated library with offline copies: the entries and their order,
the manifest against sha256 of the unpacked files, what stays out (staging folders, .tmp and
.part files, links), the feed cache three ways (missing, damaged, sound), a damaged library,
and that a failed build leaves an older archive and the work folder as they were.

    build_test.py NT_ARCHIVE_TOOL MAKE_TEST_LIBRARY
"""

import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import zipfile

TOOL, MAKE_LIBRARY = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def build(data, target):
    done = subprocess.run([TOOL, "build", os.path.join(data, "noraltac.db"), target], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


with tempfile.TemporaryDirectory(prefix="nt-build-") as work:
    data = os.path.join(work, "data")
    subprocess.run([MAKE_LIBRARY, data, "300"], check=True, capture_output=True)
    offline = os.path.join(data, "offline")
    kept = {
        "offline/10/article.html": b"<p>ten</p>" * 100,
        "offline/10/cover.JPG": os.urandom(3000),
        "offline/9/article.html": "<p>Zürich</p>".encode(),
        "offline/9/old-notes.html": b"kept",
        "offline/9/sub/deep.json": b"{}",
    }
    left_out = ["offline/9/.partial-x/article.html", "offline/.old-12/article.json", "offline/9/image.tmp",
                "offline/9/a.part"]
    for name, body in kept.items():
        write(os.path.join(data, name), body)
    for name in left_out:
        write(os.path.join(data, name), b"left out")
    outside = os.path.join(work, "secret.txt")
    write(outside, b"not the library's")
    os.symlink(outside, os.path.join(offline, "9", "link.html"))
    os.symlink(os.path.join(work), os.path.join(offline, "linked-folder"))
    write(os.path.join(data, "thumbs", "a.png"), b"cache")
    # A FIFO under offline would block a reader for ever: it is left out and counted.
    os.mkfifo(os.path.join(offline, "9", "pipe.html"))

    # ---- No feed cache ------------------------------------------------------------------------
    target = os.path.join(work, "out", "a.zip")
    code, manifest_text, stderr = build(data, target)
    check(code == 0 and stderr == "The archive leaves out offline entries that are not regular files: 1\n",
          f"a build without a feed cache succeeds, noting only the FIFO ({stderr.strip()})")
    manifest = json.loads(manifest_text)
    with zipfile.ZipFile(target) as z:
        names = [i.filename for i in z.infolist()]
        expected = ["manifest.json", "noraltac.db"] + sorted(kept, key=lambda n: n.encode())
        check(names == expected, f"entries in order: {names}")
        check(json.loads(z.read("manifest.json")) == manifest, "the manifest returned is the one in the archive")
        check([f["path"] for f in manifest["files"]] == expected[1:], "the manifest lists every other entry in entry order")
        for f in manifest["files"]:
            body = z.read(f["path"])
            check(len(body) == f["size"] == z.getinfo(f["path"]).file_size and hashlib.sha256(body).hexdigest() == f["sha256"],
                  f"{f['path']}: size and digest as unpacked")
        for name, body in kept.items():
            check(z.read(name) == body, f"{name} holds the file's bytes")
    check(manifest["schema"] == 1 and manifest["computer"] == {"id": "computer-1", "name": "Desk"} and manifest["created_at"].endswith("Z"),
          "schema, computer and time in the manifest")
    check(sorted(os.listdir(os.path.dirname(target))) == ["a.zip"], "no snapshot folder or part file is left")

    # The archive unpacks with our own unpack, and the library copy opens.
    staging = os.path.join(work, "staging")
    done = subprocess.run([TOOL, "unpack", target, staging], capture_output=True, text=True)
    check(done.returncode == 0, f"the archive passes the unpack ({done.stdout.strip()})")
    count = sqlite3.connect(os.path.join(staging, "noraltac.db")).execute("SELECT count(*) FROM bookmarks").fetchone()[0]
    check(count >= 300, f"the library copy opens with its bookmarks ({count})")

    # ---- A damaged feed cache is left out with a note; a sound one goes in --------------------
    write(os.path.join(data, "feeds.db"), b"this is not a database" * 100)
    code, manifest_text, stderr = build(data, target)
    check(code == 0 and "The archive leaves out the feed cache: " in stderr and "feeds.db" not in manifest_text,
          f"a damaged feed cache is left out with a note ({stderr.strip()})")
    os.remove(os.path.join(data, "feeds.db"))
    with sqlite3.connect(os.path.join(data, "feeds.db")) as db:
        db.execute("CREATE TABLE posts (id INTEGER PRIMARY KEY, title TEXT)")
        db.execute("INSERT INTO posts (title) VALUES ('a post')")
    code, manifest_text, stderr = build(data, target)
    with zipfile.ZipFile(target) as z:
        check(code == 0 and z.namelist()[:3] == ["manifest.json", "noraltac.db", "feeds.db"], "a sound feed cache is the third entry")

    # ---- A damaged library: no archive, and the older one stays ------------------------------
    with open(target, "rb") as f:
        older = f.read()
    broken = os.path.join(work, "broken")
    shutil.copytree(data, broken, symlinks=True, ignore=shutil.ignore_patterns("pipe.html"))
    with open(os.path.join(broken, "noraltac.db"), "r+b") as f:
        f.seek(4096 * 3)
        f.write(os.urandom(4096 * 4))
    code, said, _ = build(broken, target)
    with open(target, "rb") as f:
        check(code == 1 and said.startswith("no snapshot of noraltac.db: ") and f.read() == older
              and sorted(os.listdir(os.path.dirname(target))) == ["a.zip"],
              f"a damaged library gives no archive and keeps the older one ({said.strip()[:100]})")

    # ---- A bare target name builds in the current folder --------------------------------------
    done = subprocess.run([TOOL, "build", os.path.join(data, "noraltac.db"), "bare.zip"], capture_output=True, text=True, cwd=work)
    check(done.returncode == 0 and os.path.exists(os.path.join(work, "bare.zip")), "a bare file name builds in the current folder")

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all checks passed")
