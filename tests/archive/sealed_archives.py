"""Sealed archives and key files as this format's own Python implementation reads and
writes them, on PyNaCl (X25519, XChaCha20-Poly1305), cryptography (HKDF-SHA256) and
argon2-cffi (Argon2id): shared by the tests that check what the program seals or stores.
"""

import base64
import hashlib
import json
import os

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl import bindings

FILE_KEY_LABEL = b"noraltac archive file key v1"
PAYLOAD_LABEL = b"noraltac archive payload v1"
PIECE = 65536
CHUNK = PIECE + 16


def hkdf(salt, key, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label).derive(key)


def key_id(public):
    return hashlib.sha256(public).digest()[:8]


def chunk_nonce(prefix, number, last):
    return prefix + number.to_bytes(4, "big") + bytes([1 if last else 0])


def seal(public, plain):
    eph_private = os.urandom(32)
    eph_public = bindings.crypto_scalarmult_base(eph_private)
    shared = bindings.crypto_scalarmult(eph_private, public)
    bound = b"NTA1" + bytes([1]) + key_id(public) + eph_public
    file_key = os.urandom(32)
    wrap_key = hkdf(eph_public + public, shared, FILE_KEY_LABEL)
    wrapped = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(file_key, bound, bytes(24), wrap_key)
    header = bound + wrapped + os.urandom(19)
    assert len(header) == 112
    payload_key = hkdf(header, file_key, PAYLOAD_LABEL)
    pieces = [plain[i:i + PIECE] for i in range(0, len(plain), PIECE)] or [b""]
    out = [header]
    for n, piece in enumerate(pieces):
        nonce = chunk_nonce(header[93:], n, n == len(pieces) - 1)
        out.append(bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(piece, None, nonce, payload_key))
    return b"".join(out)


def open_sealed(private, public, sealed):
    header = sealed[:112]
    assert header[:5] == b"NTA1\x01" and header[5:13] == key_id(public)
    eph_public = header[13:45]
    shared = bindings.crypto_scalarmult(private, eph_public)
    wrap_key = hkdf(eph_public + public, shared, FILE_KEY_LABEL)
    file_key = bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(header[45:93], header[:45], bytes(24), wrap_key)
    payload_key = hkdf(header, file_key, PAYLOAD_LABEL)
    body = sealed[112:]
    chunks = [body[i:i + CHUNK] for i in range(0, len(body), CHUNK)]
    plain = []
    for n, chunk in enumerate(chunks):
        nonce = chunk_nonce(header[93:], n, n == len(chunks) - 1)
        plain.append(bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(chunk, None, nonce, payload_key))
    return b"".join(plain)


def b64(data):
    return base64.b64encode(data).decode()


def passphrase_key(passphrase, salt, memory, iterations, lanes):
    return hash_secret_raw(passphrase.encode(), salt, time_cost=iterations, memory_cost=memory,
                           parallelism=lanes, hash_len=32, type=Type.ID, version=19)


def make_key_file(private, passphrase, memory=65536, iterations=3, lanes=1):
    public = bindings.crypto_scalarmult_base(private)
    salt, nonce = os.urandom(16), os.urandom(24)
    key = passphrase_key(passphrase, salt, memory, iterations, lanes)
    bound = b"noraltac-key/1" + public
    sealed = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(private, bound, nonce, key)
    return {"format": "noraltac-key/1", "id": key_id(public).hex(), "public": b64(public),
            "kdf": {"name": "argon2id", "version": 19, "memory_kib": memory, "iterations": iterations,
                    "parallelism": lanes, "salt": b64(salt)},
            "nonce": b64(nonce), "private": b64(sealed)}


def open_key_file(text, passphrase):
    f = json.loads(text)
    kdf = f["kdf"]
    public = base64.b64decode(f["public"], validate=True)
    key = passphrase_key(passphrase, base64.b64decode(kdf["salt"]), kdf["memory_kib"], kdf["iterations"], kdf["parallelism"])
    return bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(base64.b64decode(f["private"]), b"noraltac-key/1" + public,
                                                               base64.b64decode(f["nonce"]), key)


def open_sealed_with_key_file(sealed, key_file_text, passphrase):
    """The plain archive of a sealed one, opened with the bucket's key file."""
    private = open_key_file(key_file_text, passphrase)
    public = base64.b64decode(json.loads(key_file_text)["public"], validate=True)
    return open_sealed(private, public, sealed)
