#!/usr/bin/python3
"""Writes the seed corpus of the relay_stream fuzz target: the relay's upgrade answer
("{accept}" stands for the accept key of the client's request) and the WebSocket frames after
it, as a relay sends them (unmasked).
  tests/sync/make_relay_stream_seeds.py tests/fuzz/corpus/relay_stream"""

import base64
import json
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

UPGRADE = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Accept: {accept}\r\n\r\n")


def frame(opcode, payload, fin=True, length=None):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def text(obj):
    return frame(1, json.dumps(obj, separators=(",", ":")).encode())


def close(code=None, reason=b""):
    return frame(8, b"" if code is None else struct.pack(">H", code) + reason)


DEVICE = "01000000-0000-0000-0000-000000000000"
HUB = "02000000-0000-0000-0000-000000000000"
challenge = text({"t": "challenge", "nonce": base64.b64encode(bytes(32)).decode(),
                  "time": 1700000000000})
welcome = text({"t": "welcome", "status": "pending", "hub": HUB, "epoch": 0,
                "devices": [{"id": DEVICE, "name": "me", "key": base64.b64encode(bytes(32)).decode(),
                             "status": "pending", "platform": "linux", "app": "1.0",
                             "created": 1700000000000, "last_seen": 1700000000000}],
                "online": [DEVICE], "time": 1700000000000})
envelope = bytes([1]) + bytes.fromhex("02" + "00" * 15) + struct.pack(">Q", 1700000000000)
seeds = {
    "welcome_then_close_4003": UPGRADE + challenge + welcome + close(4003),
    "challenge_ping_pong": UPGRADE + challenge + frame(9, b"hi") + frame(10, b"") + text({"t": "ping"}),
    "presence_and_frame": UPGRADE + text({"t": "presence", "device": HUB, "online": True})
    + frame(2, envelope + bytes([1, 1]) + bytes(40)) + close(1000, b"bye"),
    "fragmented_text": UPGRADE + frame(1, b'{"t":"err', fin=False) + frame(0, b'or","code":"busy"}'),
    "close_without_code": UPGRADE + close(),
    "close_empty_reason": UPGRADE + close(4008, b"device_limit"),
    "not_utf8_text": UPGRADE + frame(1, b"\xff\xfe{}"),
    "oversized_frame_header": UPGRADE + frame(2, b"", length=1048641),
    "masked_from_relay": UPGRADE + bytes([0x81, 0x82, 1, 2, 3, 4, 0x7a, 0x7f]),
    "refused_401": b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
    "wrong_accept": UPGRADE.replace(b"{accept}", b"AAAAAAAAAAAAAAAAAAAAAAAAAAA="),
    "half_answer": b"HTTP/1.1 101 Switching",
    "reserved_opcode": UPGRADE + frame(3, b"x"),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
