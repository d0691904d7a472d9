#!/usr/bin/env python3
"""Archives from our ZIP writer read by other ZIP readers: unzip -t and zipinfo -v (Info-ZIP),
7z t (p7zip), bsdtar -tvf and -xOf (libarchive) and Python's zipfile (testzip, extraction).
Every entry must show 1980-01-01 00:00, -rw-r--r--, the method its name calls for, the UTF-8
flag on non-ASCII names, and sizes and digests equal to the files'. Under --large, entries
around 4 GiB and an archive past 4 GiB take the ZIP64 form exactly where a field overflows.

    zip_readers_test.py NT_ARCHIVE_TOOL [--large]
"""

import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

TOOL = sys.argv[1]
LARGE = "--large" in sys.argv[2:]
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, **kw)


def build(archive, entries):
    args = [TOOL, "zip", archive]
    for name, path in entries:
        args += [name, path]
    done = run(*args, text=True)
    if done.returncode != 0:
        raise SystemExit(f"the tool failed: {done.stdout} {done.stderr}")
    return {line.split(" ")[0]: line.split(" ")[1:] for line in done.stdout.splitlines()}


def readers_accept(archive, what, unzip=True):
    if unzip:
        check(run("unzip", "-tqq", archive).returncode == 0, f"{what}: unzip -t")
    check(run("7z", "t", archive).returncode == 0, f"{what}: 7z t")
    check(run("bsdtar", "-tvf", archive).returncode == 0, f"{what}: bsdtar -tvf")
    with zipfile.ZipFile(archive) as z:
        check(z.testzip() is None, f"{what}: Python's zipfile testzip")


with tempfile.TemporaryDirectory(prefix="nt-zip-") as work:
    files = {
        "manifest.json": b'{\n  "schema": 1\n}',
        "noraltac.db": os.urandom(1000) + b"\0" * 200000,
        "offline/12/article.html": "<p>Zürich 東京</p>".encode() * 500,
        "offline/12/Photo.JPG": os.urandom(70000),
        "offline/12/empty.txt": b"",
        "offline/13/café/índice.html": b"caf\xc3\xa9" * 10,
        "offline/13/old.tar.gz": os.urandom(5000),
    }
    entries = []
    for i, (name, data) in enumerate(files.items()):
        path = os.path.join(work, f"src{i}")
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (1700000000, 1700000000))
        entries.append((name, path))
    archive = os.path.join(work, "a.zip")
    said = build(archive, entries)
    readers_accept(archive, "a small archive")
    check(all(said[n] == [str(len(d)), hashlib.sha256(d).hexdigest()] for n, d in files.items()),
          "the writer reports every entry's size and SHA-256")

    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        check([i.filename for i in infos] == list(files), "entries in the order given, no folder entries")
        for info in infos:
            stored = info.filename.lower().endswith((".jpg", ".gz"))
            check(info.date_time == (1980, 1, 1, 0, 0, 0) and info.external_attr >> 16 == 0o100644
                  and info.create_system == 3 and info.compress_type == (0 if stored else 8)
                  and bool(info.flag_bits & 0x800) == (not info.filename.isascii())
                  and z.read(info) == files[info.filename] and not info.extra and not info.comment,
                  f"{info.filename}: time, mode, method, UTF-8 flag, bytes")
        check(z.comment == b"", "no archive comment")

    listing = run("zipinfo", "-v", archive, text=True).stdout
    check(listing.count("1980 Jan 1 00:00:00") + listing.count("1980 Jan 01 00:00:00") >= len(files)
          or listing.count("file last modified on (DOS date/time):          1980 Jan 1 00:00:00") == len(files),
          "zipinfo -v shows 1980-01-01 00:00 for every entry")
    check(listing.count("-rw-r--r--") == len(files), "zipinfo -v shows -rw-r--r-- for every entry")
    check(listing.count("compression method:                             none (stored)") == 2
          and listing.count("compression method:                             deflated") == len(files) - 2,
          "zipinfo -v shows the method per extension")
    for name, data in files.items():
        out = run("bsdtar", "-xOf", archive, name).stdout
        check(out == data, f"bsdtar -xOf gives {name}'s bytes")

    # 65,536 entries: the count needs the ZIP64 end records, and nothing else does.
    many = os.path.join(work, "many.zip")
    check(run(TOOL, "zip-many", many, "65536").returncode == 0, "65,536 entries written")
    readers_accept(many, "65,536 entries")
    with open(many, "rb") as f:
        data = f.read()
    check(data.find(b"PK\x06\x06") > 0 and data.find(b"PK\x06\x07") > 0, "... with the ZIP64 end record and locator")
    with zipfile.ZipFile(many) as z:
        check(len(z.infolist()) == 65536 and z.read("offline/655/65535.html") == b"entry 65535", "... every entry readable")
    fewer = os.path.join(work, "fewer.zip")
    run(TOOL, "zip-many", fewer, "65534")
    with open(fewer, "rb") as f:
        data = f.read()
    check(data.find(b"PK\x06\x06") < 0 and b"\x01\x00\x10\x00" not in data[-200:], "65,534 entries keep the ordinary end record")
    readers_accept(fewer, "65,534 entries")

    def zip64_forms(archive, name):
        """(local header has the ZIP64 sizes, central record has them) for the entry."""
        with open(archive, "rb") as f:
            data = f.read()
        with zipfile.ZipFile(archive) as z:
            offset = z.getinfo(name).header_offset
        local_sizes = struct.unpack("<II", data[offset + 18:offset + 26])
        name_length, extra_length = struct.unpack("<HH", data[offset + 26:offset + 30])
        local_extra = data[offset + 30 + name_length:offset + 30 + name_length + extra_length]
        central = None
        pos = data.find(b"PK\x01\x02")
        while pos >= 0:
            n, e = struct.unpack("<HH", data[pos + 28:pos + 32])
            if data[pos + 46:pos + 46 + n] == name.encode():
                central = (struct.unpack("<II", data[pos + 20:pos + 28]), data[pos + 46 + n:pos + 46 + n + e])
            pos = data.find(b"PK\x01\x02", pos + 4)
        local64 = local_sizes == (0xFFFFFFFF, 0xFFFFFFFF) and local_extra[:2] == b"\x01\x00"
        central64 = central[0] == (0xFFFFFFFF, 0xFFFFFFFF) and central[1][:2] == b"\x01\x00"
        return local64, central64

    # A deflated entry just under the ZIP64 size whose compressed size could pass it: the
    # local header takes the ZIP64 form from the bound, and the central record agrees. The
    # form is lowered to 1 MB here; --large tries it at 4 GiB.
    near = os.path.join(work, "near")
    with open(near, "wb") as f:
        f.write(os.urandom(998_000))
    bounded = os.path.join(work, "bounded.zip")
    done = subprocess.run([TOOL, "zip", bounded, "a.html", near, "b.html", entries[2][1]], capture_output=True,
                          text=True, env=dict(os.environ, NT_ZIP64_FROM="1000000"))
    check(done.returncode == 0, f"an entry near the lowered ZIP64 size is written ({done.stdout.strip()})")
    check(zip64_forms(bounded, "a.html") == (True, True), "its local header and central record both take the ZIP64 sizes")
    check(zip64_forms(bounded, "b.html") == (False, False), "a small entry after it takes neither")
    readers_accept(bounded, "ZIP64 sizes chosen by the deflate bound")
    with zipfile.ZipFile(bounded) as z, open(near, "rb") as f:
        check(z.read("a.html") == f.read(), "... and the entry reads back")

    if LARGE:
        # A deflated entry of zeros just under 4 GiB: its bound passes 4 GiB, its compressed
        # size stays tiny; both records take the ZIP64 form and every reader agrees.
        path = os.path.join(work, "zeros")
        with open(path, "wb") as f:
            f.truncate(4_291_000_000)
        big = os.path.join(work, "zeros.zip")
        build(big, [("zeros.html", path)])
        check(zip64_forms(big, "zeros.html") == (True, True), "a deflated 4,291,000,000-byte entry: both records ZIP64")
        readers_accept(big, "a deflated entry near 4 GiB")
        os.remove(path)
        os.remove(big)

        # Sparse sources: a .jpg is stored, so the sizes are the files' sizes.
        # Info-ZIP's unzip 6.0 takes a 64-bit size of exactly 0xFFFFFFFF for the marker again
        # and misreads the fields after it ("extra field corrupt"); the other readers read that
        # entry, and unzip reads the one a byte larger.
        for size, zip64 in [(4294967294, False), (4294967295, True), (4294967296, True)]:
            path = os.path.join(work, "big")
            with open(path, "wb") as f:
                f.truncate(size)
            big = os.path.join(work, "big.zip")
            said = build(big, [("a.jpg", path), ("b.html", entries[2][1])])
            readers_accept(big, f"a {size}-byte entry", unzip=size != 0xFFFFFFFF)
            with open(big, "rb") as f:
                head = f.read(64)
            has64 = struct.unpack("<H", head[28:30])[0] == 20
            check(has64 == zip64, f"a {size}-byte entry is written {'in the ZIP64 form' if zip64 else 'in the ordinary form'}")
            with zipfile.ZipFile(big) as z:
                info = z.getinfo("b.html")
                check(info.header_offset > 0xFFFFFFFF if zip64 else True, "the entry after it sits past 4 GiB")
                check(z.read("b.html") == files["offline/12/article.html"], "... and reads back")
            os.remove(path)
            os.remove(big)

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all checks passed")
