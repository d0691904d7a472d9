#!/usr/bin/python3
"""Writes the seed corpora of the sync fuzz targets from the independent implementation
(python3-cryptography, zlib, json): tests/sync/make_fuzz_seeds.py tests/fuzz/corpus"""

import base64
import json
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

root = sys.argv[1]


def put(target, name, data):
    os.makedirs(os.path.join(root, target), exist_ok=True)
    with open(os.path.join(root, target, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def pack(text):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(text.encode()) + c.flush()


def js(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def b64(n, start=1):
    return base64.b64encode(bytes((start + i) % 256 for i in range(n))).decode()


ID = "0190a6f2-3b4c-7d5e-8f60-718293a4b5c6"
pair = {
    "offer": {"t": "pair_offer", "device": ID, "commit": b64(32), "key": b64(32, 9), "sig": b64(64)},
    "accept": {"t": "pair_accept", "eph": b64(32), "sig": b64(64)},
    "reveal": {"t": "pair_reveal", "eph": b64(32)},
    "key": {"t": "pair_key", "epoch": 4294967295, "sealed": b64(48)},
    "rekey_offer": {"t": "rekey_offer", "device": ID, "eph": b64(32), "sig": b64(64)},
    "rekey_accept": {"t": "rekey_accept", "eph": b64(32), "sig": b64(64)},
    "rekey_key": {"t": "rekey_key", "epoch": 0, "sealed": b64(48)},
    "error_teapot": {"t": "error", "code": "teapot"},
    "outdated_offer": {"t": "pair_offer", "eph": b64(32)},
    "unknown_field": {"t": "pair_reveal", "eph": b64(32), "sig": b64(64)},
}
for name, v in pair.items():
    put("unpack_pair_message", name, pack(js(v)))
put("unpack_pair_message", "cut_stream", pack(js(pair["offer"]))[:-3])

clock = {"hlc": 5, "replica": ID, "counter": 7}
sync = {
    "hello": {"t": "hello", "proto": 2, "schema": 15, "vector": {ID: 3}, "hub": False, "platform": "linux",
              "app": "1.2.3"},
    "pull": {"t": "pull", "vector": {}},
    "changes": {"t": "changes", "groups": [
        {"entity": "bookmark", "uid": ID, "fields": [{"field": "title", "value": "T\u00eftle", "clock": clock},
                                                      {"field": "notes", "value": {"b": [1, -2, 0.5, None]}, "clock": clock}]},
        {"entity": "link", "uid": ID, "fields": [{"field": ID, "value": True, "clock": clock}]},
        {"entity": "tag", "uid": ID, "gone": {"clock": clock, "merged_into": None}}],
        "covers": {ID: 7}, "last": True},
    "ack": {"t": "ack", "vector": {ID: 18446744073709551615}},
    "roster": {"t": "roster", "hub": ID, "devices": [{"id": ID, "key": b64(32)}]},
    "hub_request": {"t": "hub_request"},
    "hub_answer": {"t": "hub_answer", "allow": True},
    "error": {"t": "error", "code": "clock_skew"},
    "bad_field": {"t": "changes", "groups": [{"entity": "bookmark", "uid": ID, "fields": [
        {"field": "Title", "value": 1, "clock": clock}]}], "covers": {}, "last": False},
    "bad_platform": {"t": "hello", "proto": 2, "schema": 15, "vector": {}, "hub": True, "platform": "Linux",
                     "app": ""},
}
for name, v in sync.items():
    put("unpack_sync_message", name, pack(js(v)))
put("unpack_sync_message", "bytes_after", pack(js(sync["pull"])) + b"\x00")

device = {"id": ID, "name": "Laptop", "key": b64(32), "status": "active", "last_seen": 5}
control = {
    "challenge": {"t": "challenge", "nonce": b64(32), "time": 1},
    "hello": {"t": "hello", "device": ID, "key": b64(32), "name": "pc", "app": "1.0.0", "sig": b64(64)},
    "welcome": {"t": "welcome", "status": "active", "hub": ID, "epoch": 3, "devices": [device],
                "online": [ID], "time": 9, "started_over": {"by": ID, "at": 1, "epoch": 2}},
    "presence": {"t": "presence", "device": ID, "online": True},
    "device": {"t": "device", "device": device},
    "account": {"t": "account", "hub": ID, "epoch": 1},
    "rename": {"t": "rename", "device": ID, "name": "n\u00e9w"},
    "epoch": {"t": "epoch", "epoch": 7},
    "start_over": {"t": "start_over", "token": "x"},
    "error": {"t": "error", "code": "unavailable"},
    "undeliverable": {"t": "undeliverable", "to": "00000000-0000-0000-0000-000000000000"},
    "ping": {"t": "ping"},
}
for name, v in control.items():
    put("parse_control_message", name, js(v))
put("parse_control_message", "deep", '{"t":"epoch","epoch":7,"x":' + "[" * 127 + "]" * 127 + "}")

key = bytes(range(1, 33))
sender, own = b"\x11" * 16, b"\x22" * 16


def frame(body, to, counter, epoch=3, kind=1):
    stream = bytes(range(50, 66))
    header = bytes([1, kind]) + struct.pack(">I", epoch) + stream + struct.pack(">Q", counter)
    fk = HKDF(algorithm=hashes.SHA256(), length=32, salt=stream,
              info=b"noral-sync frame v1" + struct.pack(">I", epoch) + sender).derive(key)
    return header + ChaCha20Poly1305(fk).encrypt(b"\x00" * 4 + header[22:], body, header + sender + to)


put("open_sync_frame", "for_me", frame(b"hello", own, 1))
put("open_sync_frame", "for_all", frame(pack(js({"t": "ping"})), b"\xff" * 16, 2))
put("open_sync_frame", "empty_body", frame(b"", own, 0))
put("open_sync_frame", "kind_two", frame(b"x", own, 5, kind=2))
put("open_sync_frame", "for_another", frame(b"x", b"\x44" * 16, 3))
put("open_sync_frame", "short", frame(b"", own, 0)[:45])

wrap, recipient = b"\x5a" * 32, b"\x33" * 16
for epoch in (0, 7, 4294967295):
    ad = b"noral-sync library key v1" + struct.pack(">I", epoch) + recipient
    sealed = ChaCha20Poly1305(wrap).encrypt(b"\x00" * 12, bytes(range(32)), ad)
    put("open_library_key", f"epoch_{epoch}", struct.pack(">I", epoch) + sealed)
put("open_library_key", "wrong_epoch", struct.pack(">I", 8) + sealed)

private = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
seed = bytes(range(32))
public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
doc = bytes.fromhex("3051020101300506032b657004220420") + seed + b"\x81\x21\x00" + public
put("ed25519_keypair_from_pkcs8", "version_2", doc)
put("ed25519_keypair_from_pkcs8", "version_1", bytes.fromhex("302e020100300506032b657004220420") + seed)
put("ed25519_keypair_from_pkcs8", "public_bit", doc[:60] + bytes([doc[60] ^ 4]) + doc[61:])
put("ed25519_keypair_from_pkcs8", "trailing", doc + b"\x00")

for name, data in (("b32", b"\x00" + b64(32).encode()), ("b48", b"\x01" + b64(48).encode()),
                   ("b64", b"\x02" + b64(64).encode()), ("qr", b"\x00QR=="),
                   ("uuid", b"\x03" + ID.encode()), ("urn", b"\x03URN:UUID:" + ID.encode()),
                   ("braces", b"\x03{" + ID.encode() + b"}"), ("bare", b"\x03" + ID.replace("-", "").encode()),
                   ("uuid_bad", b"\x03" + ID[:35].encode())):
    put("sync_values", name, data)
