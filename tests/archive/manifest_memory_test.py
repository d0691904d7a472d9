#!/usr/bin/env python3
"""A large manifest is read and checked without holding copies of it: unpacking an archive
whose manifest lists COUNT files (the archive holds the manifest alone, so the unpack stops
at the first missing file, after the whole index was built) stays within about twice the
manifest's size above the unpack of a one-file manifest, besides the parser's own buffers
for one batch of the text (a fixed amount).

    manifest_memory_test.py NT_ARCHIVE_TOOL COUNT
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import zipfile

TOOL, COUNT = sys.argv[1], int(sys.argv[2])
# The text and the records made from it (one string per file, a digest held as its bytes),
# while the text is parsed; the index comes after the text is let go. The address
# sanitizer's red zones around each path make it a little more than twice.
MOST_PER_MANIFEST_BYTE = 2.5
PARSER_BUFFERS_KIB = 12 * 1024


def manifest_archive(path, count):
    empty = hashlib.sha256(b"").hexdigest()
    files = [{"path": "offline/%d/%d.html" % (i // 1000, i), "size": 0, "sha256": empty} for i in range(count)]
    text = json.dumps({"schema": 1, "app_version": "2.29.0", "computer": {"id": "c1", "name": "desk"},
                       "created_at": "2026-12-15T10:00:00Z", "files": files}).encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", text)
    return len(text)


def unpack_peak_kib(archive, staging):
    env = dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=0:malloc_context_size=0:detect_leaks=0")
    with tempfile.NamedTemporaryFile("r") as report:
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, TOOL, "unpack", archive, staging],
                              capture_output=True, text=True, env=env)
        first = "offline/0/0.html is missing" if COUNT > 1 else ""
        if first and first not in done.stdout:
            raise SystemExit("the unpack did not stop at the first missing file: " + done.stdout + done.stderr[-500:])
        return int(report.read().split()[-1])


with tempfile.TemporaryDirectory(prefix="nt-manifest-memory-") as work:
    small = os.path.join(work, "small.zip")
    big = os.path.join(work, "big.zip")
    manifest_archive(small, 1)
    size = manifest_archive(big, COUNT)
    base = unpack_peak_kib(small, os.path.join(work, "s1"))
    peak = unpack_peak_kib(big, os.path.join(work, "s2"))
    ratio = (peak - base - PARSER_BUFFERS_KIB) * 1024 / size
    print(f"a {size}-byte manifest of {COUNT} files: {peak - base} KiB above a one-file manifest, "
          f"{ratio:.2f}x its size besides {PARSER_BUFFERS_KIB} KiB of parser buffers")
    if ratio > MOST_PER_MANIFEST_BYTE:
        print(f"FAILED: more than {MOST_PER_MANIFEST_BYTE}x the manifest's size")
        sys.exit(1)
    print("all checks passed")
