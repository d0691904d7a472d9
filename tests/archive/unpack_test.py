#!/usr/bin/env python3
"""The unpack against archives made here with Python's zipfile, Debian's zip and byte
patches: good archives (ours, zipfile's, `zip -X -D` with data descriptors) unpack exactly
their manifest's files; every hostile one gives its exact error, writes nothing outside the
staging folder (its parent is listed before and after) and leaves the staging folder as it
was.

    unpack_test.py NT_ARCHIVE_TOOL
"""

import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import warnings
import zlib

# Some cases put a name in twice on purpose.
warnings.simplefilter("ignore")

TOOL = sys.argv[1]
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def manifest_of(files, schema=1, extra=None):
    listed = [{"path": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()} for name, data in files]
    doc = {"schema": schema, "app_version": "2.29.0", "computer": {"id": "c1", "name": "desk"},
           "created_at": "2026-12-15T10:00:00Z", "files": listed}
    if extra:
        doc.update(extra)
    return json.dumps(doc, indent=2).encode()


def make_zip(path, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as z:
        for entry in entries:
            if isinstance(entry, zipfile.ZipInfo):
                z.writestr(entry, b"")
            else:
                name, data = entry[0], entry[1]
                info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
                info.compress_type = entry[2] if len(entry) > 2 else method
                z.writestr(info, data)


def tree(folder):
    out = []
    for root, dirs, names in os.walk(folder):
        for n in dirs + names:
            out.append(os.path.relpath(os.path.join(root, n), folder))
    return sorted(out)


def unpack(archive, staging):
    done = subprocess.run([TOOL, "unpack", archive, staging], capture_output=True, text=True)
    return done.returncode, done.stdout.strip()


files = [("noraltac.db", b"SQLite format 3\0" + os.urandom(3000)),
         ("offline/12/article.html", "<p>Zürich</p>".encode() * 300),
         ("offline/12/cover.jpg", os.urandom(2000)),
         ("offline/12/empty.txt", b"")]

with tempfile.TemporaryDirectory(prefix="nt-unpack-") as work:
    archive = os.path.join(work, "a.zip")

    def run_case(what, entries, expected, *, patch=None, keep_staging=False, method=zipfile.ZIP_DEFLATED):
        make_zip(archive, entries, method)
        if patch:
            with open(archive, "rb") as f:
                data = bytearray(f.read())
            patch(data)
            with open(archive, "wb") as f:
                f.write(data)
        parent = os.path.join(work, "parent")
        shutil.rmtree(parent, ignore_errors=True)
        os.makedirs(parent)
        staging = os.path.join(parent, "staging")
        if keep_staging:
            os.makedirs(staging)
            with open(os.path.join(staging, "before.txt"), "w") as f:
                f.write("kept")
        before = tree(parent)
        code, said = unpack(archive, staging)
        after = tree(parent)
        if expected is None:
            got = sorted(p for p in tree(staging) if not os.path.isdir(os.path.join(staging, p))) if os.path.isdir(staging) else []
            wanted = sorted([n for n, _ in files] + (["before.txt"] if keep_staging else []))
            same = all(open(os.path.join(staging, n), "rb").read() == d for n, d in files)
            check(code == 0 and got == wanted and same, f"{what}: unpacked ({said})")
        else:
            check(code == 1 and said == expected and after == before,
                  f"{what}: \"{said}\"{'' if said == expected else ' (wanted ' + expected + ')'}, parent {'unchanged' if after == before else after}")

    good = [("manifest.json", manifest_of(files))] + files
    run_case("zipfile, deflated", good, None)
    run_case("zipfile, stored", good, None, method=zipfile.ZIP_STORED)
    run_case("into a staging folder that exists", good, None, keep_staging=True)
    run_case("entries in another order than the list", [good[0]] + list(reversed(good[1:])), None)

    # Debian's zip with data descriptors (-fd) and extra fields, from a folder.
    src = os.path.join(work, "src")
    for name, data in [("manifest.json", manifest_of(files))] + files:
        os.makedirs(os.path.dirname(os.path.join(src, name)) or src, exist_ok=True)
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    zipped = os.path.join(work, "z.zip")
    names = ["manifest.json"] + [n for n, _ in files]
    subprocess.run(["zip", "-q", "-X", "-D", "-fd", zipped] + names, cwd=src, check=True)
    staging = os.path.join(work, "zstaging")
    code, said = unpack(zipped, staging)
    check(code == 0 and said == "unpacked 4", f"an archive of `zip -X -D -fd` unpacks ({said})")
    subprocess.run(["zip", "-q", "-X", "-D", zipped + "2.zip"] + names, cwd=src, check=True)
    code, said = unpack(zipped + "2.zip", os.path.join(work, "zstaging2"))
    check(code == 0, f"an archive of `zip -X -D` unpacks ({said})")

    M = "the archive does not match its manifest: "
    m = lambda **kw: ("manifest.json", manifest_of(files, **kw))
    link = zipfile.ZipInfo("offline/12/link")
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    folder_entry = zipfile.ZipInfo("offline/13/")
    cases = [
        ("not a ZIP file", None, "zip: invalid Zip archive: no end of central directory record"),
        ("an empty ZIP file", [], "manifest: the archive is empty"),
        ("manifest not first", files[:1] + [good[0]] + files[1:], "manifest: the first entry is not manifest.json"),
        ("schema 2", [m(schema=2)] + files, "manifest: schema 2 is not supported"),
        ("a manifest that is no JSON", [("manifest.json", b"{")] + files, None),
        ("an unknown member is skipped", [m(extra={"note": "x"})] + files, "ok"),
        ("the manifest lists itself", [("manifest.json", manifest_of([("manifest.json", b"")] + files))] + files,
         'unsafe path in the archive: "manifest.json"'),
        ("the manifest lists ../x", [("manifest.json", manifest_of([("../x", b"")] + files))] + files,
         'unsafe path in the archive: "../x"'),
        ("a path listed twice", [("manifest.json", manifest_of(files + files[:1]))] + files, M + "noraltac.db is listed twice"),
        ("an entry ../x", [good[0], ("../x", b"evil")] + files, 'unsafe path in the archive: "../x"'),
        ("an entry /x", [good[0], ("/x", b"evil")] + files, None),
        ("an entry a/../b", [good[0], ("a/../b", b"evil")] + files, 'unsafe path in the archive: "a/../b"'),
        ("an entry C:x", [good[0], ("C:x", b"evil")] + files, 'unsafe path in the archive: "C:x"'),
        ("an entry with a backslash", [good[0], ("a\\b", b"evil")] + files, None),
        ("a symbolic link entry", [good[0], link] + files, M + "offline/12/link is not a plain file"),
        ("a folder entry", [good[0], folder_entry] + files, 'unsafe path in the archive: "offline/13/"'),
        ("an entry not listed", good + [("offline/99/x.html", b"x")], M + "offline/99/x.html is not in the manifest"),
        ("a second manifest.json", good + [("manifest.json", b"{}")], M + "manifest.json is not in the manifest"),
        ("a name twice", good + [files[1]], M + "offline/12/article.html is in the archive twice"),
        ("a listed file missing", [good[0]] + files[:-1], M + "offline/12/empty.txt is missing"),
        ("an upper-case digest",
         [("manifest.json", manifest_of(files).replace(hashlib.sha256(files[1][1]).hexdigest().encode(), hashlib.sha256(files[1][1]).hexdigest().upper().encode()))] + files,
         M + "offline/12/article.html has another size or hash"),
    ]
    for what, entries, expected in cases:
        if entries is None:
            with open(archive, "wb") as f:
                f.write(b"this is no archive" * 10)
            parent_before = tree(work)
            code, said = unpack(archive, os.path.join(work, "never"))
            check(code == 1 and said.startswith("zip: ") and tree(work) == parent_before, f"{what}: \"{said}\"")
            continue
        if expected is None:
            # Python's zipfile rewrites some names itself; the refusal is what counts.
            make_zip(archive, entries)
            code, said = unpack(archive, os.path.join(work, "staging-x"))
            check(code == 1 and (said.startswith("unsafe path") or said.startswith("manifest: ")), f"{what}: \"{said}\"")
            check(not os.path.exists(os.path.join(work, "staging-x")), f"{what}: nothing left")
            continue
        if expected == "ok":
            run_case(what, entries, None)
            continue
        run_case(what, entries, expected)

    # Byte patches of a good archive.
    def patch_byte_in(name, data_of):
        def patch(data):
            at = data.find(data_of)
            data[at + 10] ^= 0x55
        return patch

    stored_files = [("manifest.json", manifest_of(files), zipfile.ZIP_STORED)] + [(n, d, zipfile.ZIP_STORED) for n, d in files]
    run_case("a changed byte in a stored entry", stored_files, M + "noraltac.db does not read: Invalid checksum",
             patch=patch_byte_in("noraltac.db", files[0][1][:16]))

    def break_deflate(data):
        name = b"offline/12/article.html"
        at = data.find(name) + len(name)
        for i in range(at + 2, at + 40):
            data[i] = 0xFF
    make_zip(archive, good)
    with open(archive, "rb") as f:
        data = bytearray(f.read())
    break_deflate(data)
    with open(archive, "wb") as f:
        f.write(data)
    code, said = unpack(archive, os.path.join(work, "staging-d"))
    check(code == 1 and said.endswith(": corrupt deflate stream") and ".part" in said
          and not os.path.exists(os.path.join(work, "staging-d")), f"a broken deflate stream is the part file's failure (\"{said}\")")

    # Sizes that lie: the directory's size differs from the manifest; a bomb whose directory
    # and manifest both claim little.
    def lie_about_size(data):
        name = b"noraltac.db"
        central = data.rfind(b"PK\x01\x02" , 0, data.rfind(name))
        struct.pack_into("<I", data, central + 24, 5)
    run_case("a directory size that differs from the manifest", good, M + "noraltac.db has another size", patch=lie_about_size)

    bomb = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = bomb.compress(b"\0" * (64 << 20)) + bomb.flush()
    small = [("offline/12/bomb.html", b"\0" * 10)]
    bomb_archive = [("manifest.json", manifest_of(small))] + small
    make_zip(archive, bomb_archive, zipfile.ZIP_DEFLATED)
    with open(archive, "rb") as f:
        data = f.read()
    # Replace the entry's 10-byte stream with the bomb and fix the offsets of the directory.
    name = b"offline/12/bomb.html"
    local = data.rfind(b"PK\x03\x04", 0, data.find(name))
    header_end = local + 30 + len(name)
    old_size = struct.unpack_from("<I", data, local + 18)[0]
    rest = data[header_end + old_size:]
    new = bytearray(data[:header_end] + stream + rest)
    struct.pack_into("<I", new, local + 18, len(stream))
    central = new.find(b"PK\x01\x02", header_end + len(stream))
    bomb_central = new.find(name, central) - 46
    struct.pack_into("<I", new, bomb_central + 20, len(stream))
    end = new.rfind(b"PK\x05\x06")
    shift = len(stream) - old_size
    struct.pack_into("<I", new, end + 16, struct.unpack_from("<I", new, end + 16)[0] + shift)
    with open(archive, "wb") as f:
        f.write(new)
    code, said = unpack(archive, os.path.join(work, "staging-b"))
    check(code == 1 and said == M + "offline/12/bomb.html does not read: File is larger than its declared uncompressed size"
          and not os.path.exists(os.path.join(work, "staging-b")), f"a bomb stops one byte past its declared size (\"{said}\")")

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all checks passed")
