#!/usr/bin/env python3
"""Sealed archives and key files against an implementation of the format written here, on
PyNaCl (X25519, XChaCha20-Poly1305), cryptography (HKDF-SHA256) and argon2-cffi (Argon2id):
what the program seals opens here byte for byte and the other way round, the key files go
both ways (at other costs too), and files tampered with here fail there as damaged.

    sealing_interop_test.py NT_ARCHIVE_TOOL
"""

import json
import os
import subprocess
import sys
import tempfile

from nacl import bindings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sealed_archives import (CHUNK, PIECE, b64, key_id, make_key_file, open_key_file,  # noqa: E402
                             open_sealed, seal)

TOOL = sys.argv[1]

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def tool(*args):
    done = subprocess.run([TOOL, *args], capture_output=True, text=True)
    return done.returncode, done.stdout.strip()


with tempfile.TemporaryDirectory(prefix="nt-seal-interop-") as work:
    private = os.urandom(32)
    public = bindings.crypto_scalarmult_base(private)
    sizes = [0, 1, PIECE - 1, PIECE, PIECE + 1, 5 * PIECE + 12345]

    # ---- Ours, opened here; theirs, opened by us --------------------------------------------
    for size in sizes:
        plain = os.urandom(size)
        source, sealed_path, opened_path = (os.path.join(work, n) for n in ("plain", "sealed.nta", "opened"))
        with open(source, "wb") as f:
            f.write(plain)
        code, said = tool("seal", b64(public), source, sealed_path)
        with open(sealed_path, "rb") as f:
            ours = f.read()
        check(code == 0 and open_sealed(private, public, ours) == plain, f"{size} bytes sealed by the program open here ({said})")
        with open(sealed_path, "wb") as f:
            f.write(seal(public, plain))
        code, said = tool("open", private.hex(), sealed_path, opened_path)
        with open(opened_path, "rb") as f:
            check(code == 0 and f.read() == plain, f"{size} bytes sealed here open in the program ({said})")
        code, said = tool("key-id", sealed_path)
        check(code == 0 and said == key_id(public).hex(), f"the key id reads from a header made here ({said})")

    # ---- Tampering: each one fails as damaged and leaves no file behind ---------------------
    plain = os.urandom(3 * PIECE)
    good = seal(public, plain)
    chunks = [good[112 + i * CHUNK:112 + (i + 1) * CHUNK] for i in range(3)]
    # A stream re-sealed with the final flag on the second chunk: every tag is right for what it
    # claims, but the stream ends early.
    header = good[:112]
    cases = {
        "cut after the second chunk": good[:112 + 2 * CHUNK],
        "a byte appended": good + b"\0",
        "chunks one and two swapped": header + chunks[1] + chunks[0] + chunks[2],
        "the last chunk twice": good + chunks[2],
        "a header byte changed": good[:100] + bytes([good[100] ^ 0x80]) + good[101:],
        "the key id's bytes kept, another ephemeral key": good[:13] + bytes(32) + good[45:],
        "the first chunk dropped": header + chunks[1] + chunks[2],
    }
    for what, data in cases.items():
        bad_path, out_path = os.path.join(work, "bad.nta"), os.path.join(work, "out")
        with open(bad_path, "wb") as f:
            f.write(data)
        if os.path.exists(out_path):
            os.remove(out_path)
        before = sorted(os.listdir(work))
        code, said = tool("open", private.hex(), bad_path, out_path)
        check(code == 1 and said == "the archive is damaged" and sorted(os.listdir(work)) == before,
              f"{what}: \"{said}\", nothing left behind")

    # ---- Key files both ways -----------------------------------------------------------------
    code, text = tool("wrap", private.hex(), "paß phrase")
    check(code == 0 and open_key_file(text, "paß phrase") == private, "a key file written by the program opens here")
    written = json.loads(text)
    check(list(written) == ["format", "id", "public", "kdf", "nonce", "private"]
          and list(written["kdf"]) == ["name", "version", "memory_kib", "iterations", "parallelism", "salt"]
          and written["kdf"]["memory_kib"] == 65536 and written["kdf"]["iterations"] == 3
          and written["kdf"]["parallelism"] == 1 and written["id"] == key_id(public).hex(),
          "the key file's fields and built-in cost")
    for memory, iterations, lanes in [(65536, 3, 1), (4096, 2, 4), (1024, 1, 16)]:
        path = os.path.join(work, "key.json")
        with open(path, "w") as f:
            json.dump(make_key_file(private, "pässword", memory, iterations, lanes), f)
        code, said = tool("read-key", path, "pässword")
        check(code == 0 and said == f"{key_id(public).hex()} {private.hex()}", f"a key file made here ({memory} KiB, {iterations} passes, {lanes} lanes) opens in the program")
        code, said = tool("read-key", path, "password")
        check(code == 1 and said == "wrong passphrase", f"... and with another passphrase is \"{said}\"")

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("all checks passed")
