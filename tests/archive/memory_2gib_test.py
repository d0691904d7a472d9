#!/usr/bin/env python3
"""A 2 GiB archive written, unpacked, sealed and opened: each routine's peak memory stays
under 64 MiB above its peak on a file of a few bytes (the manifest aside), and what comes
back equals what went in.

    memory_2gib_test.py NT_ARCHIVE_TOOL
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
SIZE = 2 << 30
LIMIT_KIB = 64 << 10
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def peak_kib(args):
    """The run's own peak resident size in KiB, as GNU time reports it; the run must
    succeed."""
    with tempfile.NamedTemporaryFile("r") as report:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, TOOL] + args,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise SystemExit("%s failed: %s %s" % (args[0], done.stdout, done.stderr))
        return int(report.read().split()[-1])


def write_pattern(path, size):
    """Bytes that do not compress: a random MiB, repeated further apart than DEFLATE looks."""
    block = os.urandom(1 << 20)
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        for n in range(size // len(block)):
            piece = bytes([n & 0xFF]) + block[1:]
            out.write(piece)
            digest.update(piece)
    return digest.hexdigest()


def manifest_for(name, size, sha256):
    return json.dumps({"schema": 1, "app_version": "2.29.0", "computer": {"id": "c1", "name": "desk"},
                       "created_at": "2026-12-15T10:00:00Z",
                       "files": [{"path": name, "size": size, "sha256": sha256}]}).encode()


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


key_hex = "11" * 32
public = subprocess.run([sys.executable, "-c", "import nacl.public,sys;"
                         "k=nacl.public.PrivateKey(bytes.fromhex(sys.argv[1]));"
                         "import base64;print(base64.b64encode(bytes(k.public_key)).decode())", key_hex],
                        capture_output=True, text=True, check=True).stdout.strip()

with tempfile.TemporaryDirectory(prefix="nt-memory-", dir=os.environ.get("NT_LARGE_TMP", "/var/tmp")) as work:
    small = os.path.join(work, "small.bin")
    with open(small, "wb") as f:
        f.write(b"a few bytes")
    big = os.path.join(work, "offline.bin")
    big_sha = write_pattern(big, SIZE)

    def zip_args(archive, data, name):
        size = os.path.getsize(data)
        manifest = os.path.join(work, "manifest-" + os.path.basename(archive) + ".json")
        with open(manifest, "wb") as f:
            f.write(manifest_for(name, size, big_sha if data == big else file_sha256(data)))
        return ["zip", archive, "manifest.json", manifest, name, data]

    # The start: each verb's peak on a file of a few bytes.
    start = {
        "writing": peak_kib(zip_args(os.path.join(work, "small.zip"), small, "offline/1/page.bin")),
        "unpacking": peak_kib(["unpack", os.path.join(work, "small.zip"), os.path.join(work, "small-staging")]),
        "sealing": peak_kib(["seal", public, os.path.join(work, "small.zip"), os.path.join(work, "small.nta")]),
        "opening": peak_kib(["open", key_hex, os.path.join(work, "small.nta"), os.path.join(work, "small.back")]),
    }

    archive = os.path.join(work, "big.zip")
    for what, args in [("writing", zip_args(archive, big, "offline/1/page.bin")),
                       ("unpacking", ["unpack", archive, os.path.join(work, "staging")]),
                       ("sealing", ["seal", public, archive, os.path.join(work, "big.nta")]),
                       ("opening", ["open", key_hex, os.path.join(work, "big.nta"), os.path.join(work, "big.back")])]:
        peak = peak_kib(args)
        print("%s a 2 GiB archive: peak %d KiB, %d KiB above a file of a few bytes" % (what, peak, peak - start[what]))
        check(peak - start[what] < LIMIT_KIB, what + " stays under 64 MiB above the start")
        if what == "unpacking":
            unpacked = os.path.join(work, "staging", "offline", "1", "page.bin")
            check(file_sha256(unpacked) == big_sha, "the unpacked entry is the file")
            os.remove(unpacked)
        if what == "sealing":
            os.remove(big)
    check(file_sha256(os.path.join(work, "big.back")) == file_sha256(archive), "the opened file is the archive")

sys.exit(1 if failures else 0)
