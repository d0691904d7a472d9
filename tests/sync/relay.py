#!/usr/bin/python3
"""A relay for the sync tests: WebSocket (over TLS when given a certificate) on 127.0.0.1.

It speaks the relay's side of the sync protocol: the upgrade with its bearer token and protocol
header, the challenge and the signed hello (checked here over the relay transcript with Ed25519),
the welcome, presence, device records, hub and key epoch, the requests the hub makes, start-over,
and the routing of binary frames between an account's devices with the relay time in the envelope.
The first device of an account becomes its hub. The account state lives in a JSON file that a
restarted relay reads again, so a test may SIGKILL it and start it on the same port.

A second listener, the control port, takes one JSON object a line and answers one a line. Through
it a test sets faults (cut a connection after the k-th frame from one sender to one receiver,
refuse upgrades, stay silent at a stage, close at a stage, duplicate, delay and interleave
frames), closes and pings connections, sends raw messages and reads what the relay saw (state,
connections with their SNI and request headers, frame counts).

Control commands (one JSON object a line, answered {"ok": true} or with what was asked for):
  {"op":"fault","fault":{...}} with "kind":
    "cut"        {"from":ID,"to":ID,"after":K,"side":"receiver"|"sender","code"?,"reason"?}: once
                 the K-th frame from one device to the other went out, that side's connection is
                 cut (no close frame) or closed with the code
    "refuse"     {"status":401,"count":N,"body"?}: the next N upgrades are answered with the status
    "silent"     {"stage":"accept"|"tls"|"upgrade"|"welcome","count":N}: the next N connections
                 get nothing more from that point on (not even pongs)
    "close"      {"stage":"open"|"hello"|"welcome","code":C,"reason":R,"count":N}
    "duplicate"  {"chance":P}; "delay" {"min_ms":A,"max_ms":B}; "interleave" {"window_ms":W}:
                 frames twice, late, or gathered per receiver and mixed across senders, each
                 sender's order to each receiver kept
    "clock"      {"offset_ms":D}: added to every relay time; "clear": no faults
    "shelter"    {"device":ID}: a lying relay that takes the hub's removal of that device and
                 does nothing (it stays active and online), and names it the hub in every
                 welcome and account message it sends to the devices other than the hub
  {"op":"close","device":ID|"connection":N,"code"?,"reason"?}   now; without a code: cut
  {"op":"ping","device":ID}   a WebSocket ping
  {"op":"send","device":ID,"kind":"text"|"binary","data_b64":B}   raw bytes, even bad UTF-8
  {"op":"tokens","tokens"?,"expired_tokens"?,"start_over_tokens"?,"device_limit"?}
                 (with --jwt-secret a stand-in token from a sign-in under ten minutes old
                 also starts over, once)
  {"op":"account_answers","answers":[{"status":S,"body":TEXT},...]}   the next GET /v1/account
                 requests are answered with these, in order, before the account's own answer
  {"op":"state"}   accounts, online devices, frames routed per pair, faults that took effect
  {"op":"connections"}   every connection: SNI, TLS version and suite, path, request headers,
                         outcome, device, close, bytes read while held silent

A GET of /v1/account (under any prefix) with the bearer token answers the account's hub as the sync
service does: {"hub": {"id", "name", "online", "last_seen"}} or {"hub": null}; 401 for a token it
does not know or that ran out. With --jwt-secret the access tokens of the account service stand-in
(HS256 under that secret) are taken too, their account being their "sub".

Usage: relay.py --state FILE [--port N] [--control-port N] [--cert PEM --key PEM]
                [--tls-min 1.2] [--tls-max 1.3] [--ciphers OPENSSL-LIST]
                [--tls13-ciphersuites LIST] [--config JSON-FILE] [--seed N] [--jwt-secret TEXT]
On start it prints one line on standard output: {"port": N, "control": M}.
"""

import argparse
import os
import sys
import tempfile

LABEL = b"noral-sync relay v1"
PROTO = "2"
ZERO_ID = "00000000-0000-0000-0000-000000000000"
ALL_ID = "ffffffff-ffff-ffff-ffff-ffffffffffff"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--state", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--tls-min", choices=["1.0", "1.1", "1.2", "1.3"])
    p.add_argument("--tls-max", choices=["1.0", "1.1", "1.2", "1.3"])
    p.add_argument("--ciphers", help="OpenSSL cipher list for TLS 1.2 and below")
    p.add_argument("--tls13-ciphersuites", help="OpenSSL TLS 1.3 suite list")
    p.add_argument("--config", help="JSON: tokens, expired_tokens, start_over_tokens, device_limit")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--jwt-secret", help="take the account service stand-in's tokens signed so")
    return p.parse_args()


ARGS = parse_args()

# Python's ssl module has no call for the TLS 1.3 suites; OpenSSL takes them from its
# configuration file, which is read when the library starts, so it is written before ssl (and
# asyncio, which loads it) is imported.
if ARGS.tls13_ciphersuites:
    conf = tempfile.NamedTemporaryFile("w", suffix=".cnf", delete=False)
    conf.write(
        "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
        f"[sys]\nCiphersuites = {ARGS.tls13_ciphersuites}\n"
    )
    conf.close()
    os.environ["OPENSSL_CONF"] = conf.name

import asyncio  # noqa: E402  (asyncio loads ssl)
import base64  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import ssl  # noqa: E402
import time  # noqa: E402
import uuid  # noqa: E402

from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey  # noqa: E402
from websockets.frames import OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT  # noqa: E402
from websockets.http11 import Request  # noqa: E402
from websockets.server import ServerConnection  # noqa: E402
from websockets.connection import OPEN  # noqa: E402

RNG = random.Random(ARGS.seed)


def now_ms():
    return int(time.time() * 1000) + FAULTS["clock_offset_ms"]


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def id_bytes(text):
    return uuid.UUID(text).bytes


def id_text(raw):
    return str(uuid.UUID(bytes=bytes(raw)))


# ---- Account state, kept in the state file -------------------------------------------------------


class State:
    def __init__(self, path):
        self.path = path
        self.data = {"accounts": {}, "tokens": {}, "expired_tokens": {}, "start_over_tokens": {},
                     "device_limit": None}
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                self.data.update(json.load(f))

    def merge_config(self, cfg):
        for k in ("tokens", "expired_tokens", "start_over_tokens"):
            self.data[k].update(cfg.get(k, {}))
        if "device_limit" in cfg:
            self.data["device_limit"] = cfg["device_limit"]
        self.save()

    def account(self, name):
        return self.data["accounts"].setdefault(
            name, {"devices": {}, "hub": None, "epoch": 0, "started_over": None})

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.data, f, indent=2, sort_keys=True)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)


STATE = State(ARGS.state)
if ARGS.config:
    with open(ARGS.config, encoding="utf-8") as f:
        STATE.merge_config(json.load(f))


def device_list(acct):
    return [acct["devices"][k] for k in sorted(acct["devices"])]


# ---- Faults -----------------------------------------------------------------------------------------

FAULTS = {
    "cuts": [],         # {from, to, after, side, code?, reason?, seen}
    "refuse": [],       # {status, body, count}
    "silent": [],       # {stage: accept|tls|upgrade|welcome, count}
    "close": [],        # {stage: open|hello|welcome, code, reason, count}
    "duplicate": 0.0,   # chance that a routed frame goes out twice
    "delay": (0, 0),    # per-frame delay in ms, drawn from [min, max]
    "interleave_ms": 0,  # frames to one receiver gathered this long, then mixed across senders
    "clock_offset_ms": 0,
    "account_answers": [],  # {status, body}: the next account lookups, in order
    "shelter": None,    # a device whose removal is ignored and which is named the hub
}


def take_stage_fault(kind, stage):
    for f in FAULTS[kind]:
        if f["stage"] == stage and f["count"] != 0:
            if f["count"] > 0:
                f["count"] -= 1
            return f
    return None


def set_fault(f):
    kind = f["kind"]
    if kind == "clear":
        FAULTS.update(cuts=[], refuse=[], silent=[], close=[], duplicate=0.0, delay=(0, 0),
                      interleave_ms=0, clock_offset_ms=0, shelter=None)
    elif kind == "cut":
        FAULTS["cuts"].append({"from": f["from"], "to": f["to"], "after": int(f["after"]),
                               "side": f.get("side", "receiver"), "code": f.get("code"),
                               "reason": f.get("reason", ""), "seen": 0})
    elif kind == "refuse":
        FAULTS["refuse"].append({"status": int(f.get("status", 401)), "body": f.get("body", ""),
                                 "count": int(f.get("count", 1))})
    elif kind == "silent":
        if f["stage"] not in ("accept", "tls", "upgrade", "welcome"):
            raise ValueError("unknown stage")
        FAULTS["silent"].append({"stage": f["stage"], "count": int(f.get("count", 1))})
    elif kind == "close":
        if f["stage"] not in ("open", "hello", "welcome"):
            raise ValueError("unknown stage")
        FAULTS["close"].append({"stage": f["stage"], "code": f.get("code"),
                                "reason": f.get("reason", ""), "count": int(f.get("count", 1))})
    elif kind == "duplicate":
        FAULTS["duplicate"] = float(f["chance"])
    elif kind == "delay":
        FAULTS["delay"] = (int(f.get("min_ms", 0)), int(f.get("max_ms", 0)))
    elif kind == "interleave":
        FAULTS["interleave_ms"] = int(f["window_ms"])
    elif kind == "clock":
        FAULTS["clock_offset_ms"] = int(f["offset_ms"])
    elif kind == "shelter":
        FAULTS["shelter"] = str(uuid.UUID(f["device"]))
    else:
        raise ValueError("unknown fault " + kind)


# ---- Connections -----------------------------------------------------------------------------------

CONNECTIONS = []   # a record for every connection accepted, in order
ONLINE = {}        # (account, device id) -> Conn, welcomed connections only
LIVE = {}          # connection id -> Conn while its socket is open
STATS = {}         # "sender>receiver" -> frames routed
COUNTS = {"cuts": 0, "duplicates": 0}  # faults that took effect since the start
SNI = {}           # id(ssl object) -> server name the client sent


class Conn:
    next_id = 1

    def __init__(self, reader, writer):
        self.id = Conn.next_id
        Conn.next_id += 1
        self.reader = reader
        self.writer = writer
        self.ws = None
        self.account = None
        self.device = None
        self.nonce = None
        self.welcomed = False
        self.silent = False
        self.closed = False
        self.partial = None  # (opcode, bytearray) of a fragmented message
        self.record = {"id": self.id, "sni": None, "path": None, "headers": {}, "tls": None,
                       "cipher": None, "outcome": "accepted", "device": None, "close": None,
                       "texts_in": 0, "binaries_in": 0, "held_bytes": 0}
        CONNECTIONS.append(self.record)
        LIVE[self.id] = self

    # Everything written goes through here, so a silent connection writes nothing at all.
    def flush(self):
        if self.ws is None:
            return
        for data in self.ws.data_to_send():
            if self.silent or self.closed:
                continue
            if data == b"":
                # The closing handshake is over (or the upgrade was refused): the server ends TCP.
                self.writer.close()
            else:
                self.writer.write(data)

    def send_text(self, text):
        self.send_raw(OP_TEXT, text.encode("utf-8") if isinstance(text, str) else text)

    def send_raw(self, opcode, data):
        if self.closed or self.ws is None or self.ws.state is not OPEN:
            return
        if opcode == OP_TEXT:
            self.ws.send_text(data)
        else:
            self.ws.send_binary(data)
        self.flush()

    def ping(self, data=b"relay"):
        if self.ws is not None and self.ws.state is OPEN:
            self.ws.send_ping(data)
            self.flush()

    def close(self, code=None, reason=""):
        """With a code: a close frame, the TCP connection ends shortly after. Without: cut."""
        if self.closed:
            return
        self.record["close"] = {"code": code, "reason": reason}
        unregister(self)
        if code is None or self.ws is None or self.ws.state is not OPEN:
            self.abort()
            return
        self.ws.send_close(code, reason)
        self.flush()
        asyncio.get_running_loop().call_later(2.0, self.abort)

    def abort(self):
        if not self.closed:
            self.closed = True
            unregister(self)
            self.writer.transport.abort()


def unregister(conn):
    key = (conn.account, conn.device)
    if conn.welcomed and ONLINE.get(key) is conn:
        del ONLINE[key]
        for q in list(QUEUES.values()):
            q.drop_for(conn)
        for other in online_of(conn.account):
            other.send_text(compact({"t": "presence", "device": conn.device, "online": False}))


def online_of(account):
    return [c for (a, _), c in sorted(ONLINE.items()) if a == account]


# ---- Frame routing with delay, duplicates and interleaving, order kept per sender and receiver ----


class PairQueue:
    """Frames from one sender to one receiver, sent in order after their delay."""

    def __init__(self, key):
        self.key = key
        self.items = []  # (due time, receiver conn, envelope)
        self.task = None

    def push(self, conn, data, due):
        self.items.append((due, conn, data))
        if self.task is None:
            self.task = asyncio.get_running_loop().create_task(self.run())

    def drop_for(self, conn):
        self.items = [i for i in self.items if i[1] is not conn]

    async def run(self):
        try:
            while self.items:
                due, conn, data = self.items[0]
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                    continue
                self.items.pop(0)
                deliver(self.key[0], conn, data[0], data[1])
        finally:
            self.task = None


QUEUES = {}
HELD = {}  # receiver conn -> {sender: [envelope]} while interleaving


def route(sender_conn, to, frame):
    acct = sender_conn.account
    if to == ALL_ID:
        targets = [c for c in online_of(acct) if c is not sender_conn]
    else:
        if to == ZERO_ID:
            to = STATE.account(acct)["hub"] or ZERO_ID
        target = ONLINE.get((acct, to))
        if target is None or target is sender_conn:
            sender_conn.send_text(compact({"t": "undeliverable", "to": to}))
            return
        targets = [target]
    for target in targets:
        envelope = (b"\x01" + id_bytes(sender_conn.device) + now_ms().to_bytes(8, "big") + frame)
        key = sender_conn.device + ">" + target.device
        STATS[key] = STATS.get(key, 0) + 1
        after = None
        for cut in list(FAULTS["cuts"]):
            if cut["from"] == sender_conn.device and cut["to"] == target.device:
                cut["seen"] += 1
                if cut["seen"] >= cut["after"]:
                    FAULTS["cuts"].remove(cut)
                    COUNTS["cuts"] += 1
                    if cut["side"] == "sender":
                        loop = asyncio.get_running_loop()
                        loop.call_soon(sender_conn.close, cut["code"], cut["reason"])
                    else:
                        after = (lambda c=cut, t=target: t.close(c["code"], c["reason"]))
        copies = 2 if FAULTS["duplicate"] > 0 and RNG.random() < FAULTS["duplicate"] else 1
        COUNTS["duplicates"] += copies - 1
        for n in range(copies):
            schedule(sender_conn.device, target, envelope, after if n == copies - 1 else None)


def schedule(sender, target, envelope, after):
    """`after` runs once the envelope went out (a receiver-side cut)."""
    lo, hi = FAULTS["delay"]
    key = (sender, target.id)
    q = QUEUES.get(key)
    if (hi <= 0 and FAULTS["interleave_ms"] <= 0 and (q is None or not q.items)):
        deliver(sender, target, envelope, after)
        return
    if q is None:
        q = QUEUES[key] = PairQueue(key)
    due = time.monotonic() + (RNG.uniform(lo, hi) / 1000.0 if hi > 0 else 0)
    q.push(target, (envelope, after), due)


def deliver(sender, target, envelope, after):
    if FAULTS["interleave_ms"] > 0:
        held = HELD.get(target)
        if held is None:
            held = HELD[target] = {}
            asyncio.get_running_loop().call_later(FAULTS["interleave_ms"] / 1000.0,
                                                  release_held, target)
        held.setdefault(sender, []).append((envelope, after))
        return
    send_frame_to(target, envelope, after)


def release_held(target):
    held = HELD.pop(target, {})
    while held:
        sender = RNG.choice(sorted(held))
        envelope, after = held[sender].pop(0)
        send_frame_to(target, envelope, after)
        if not held[sender]:
            del held[sender]


def send_frame_to(target, envelope, after):
    target.send_raw(OP_BINARY, envelope)
    if after is not None:
        after()


# ---- The relay's side of the protocol -----------------------------------------------------------


def hub_told(acct, device):
    """The hub a device is told of: the sheltered device for all but the hub, when set."""
    if FAULTS["shelter"] is not None and device != acct["hub"]:
        return FAULTS["shelter"]
    return acct["hub"]


def save_and_broadcast(acct_name, message, exclude=None):
    STATE.save()
    acct = STATE.account(acct_name)
    for c in online_of(acct_name):
        if c is not exclude:
            told = message
            if message.get("t") == "account":
                told = dict(message, hub=hub_told(acct, c.device))
            c.send_text(compact(told))


def on_hello(conn, m):
    acct = STATE.account(conn.account)
    try:
        device = str(uuid.UUID(m["device"]))
        key = base64.b64decode(m["key"], validate=True)
        sig = base64.b64decode(m["sig"], validate=True)
        name = m["name"]
        if len(key) != 32 or len(sig) != 64 or not isinstance(name, str):
            raise ValueError
    except (KeyError, ValueError, TypeError):
        conn.close(4001, "bad_hello")
        return
    transcript = LABEL + conn.account.encode() + b"\x00" + conn.nonce + id_bytes(device)
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(sig, transcript)
    except (InvalidSignature, ValueError):
        conn.record["outcome"] = "bad_signature"
        conn.close(4001, "bad_signature")
        return
    known = acct["devices"].get(device)
    if known is not None and base64.b64decode(known["key"]) != key:
        conn.record["outcome"] = "key_mismatch"
        conn.close(4001, "key_mismatch")
        return
    conn.device = device
    conn.record["device"] = device
    if known is not None and known["status"] == "revoked":
        conn.close(4003, "revoked")
        return
    if known is None:
        limit = STATE.data.get("device_limit")
        live = [d for d in acct["devices"].values() if d["status"] != "revoked"]
        if limit is not None and len(live) >= limit:
            conn.close(4008, "device_limit")
            return
        first = not acct["devices"]
        known = {"id": device, "name": name, "key": base64.b64encode(key).decode(),
                 "status": "active" if first else "pending", "last_seen": now_ms()}
        acct["devices"][device] = known
        if first:
            acct["hub"] = device
        save_and_broadcast(conn.account, {"t": "device", "device": known})
    fault = take_stage_fault("close", "hello")
    if fault:
        conn.close(fault["code"], fault["reason"])
        return
    old = ONLINE.get((conn.account, device))
    if old is not None:
        old.close(4009, "replaced")
    for c in online_of(conn.account):
        c.send_text(compact({"t": "presence", "device": device, "online": True}))
    conn.welcomed = True
    ONLINE[(conn.account, device)] = conn
    welcome = {"t": "welcome", "status": known["status"], "hub": hub_told(acct, device) or ZERO_ID,
               "epoch": acct["epoch"], "devices": device_list(acct),
               "online": sorted(c.device for c in online_of(conn.account)), "time": now_ms()}
    if acct["started_over"] is not None:
        welcome["started_over"] = acct["started_over"]
    conn.send_text(compact(welcome))
    if take_stage_fault("silent", "welcome"):
        conn.silent = True
    fault = take_stage_fault("close", "welcome")
    if fault:
        conn.close(fault["code"], fault["reason"])


def on_request(conn, m):
    """What a welcomed device asks of the relay."""
    acct = STATE.account(conn.account)
    t = m.get("t")
    me = conn.device
    from_hub = acct["hub"] == me
    devices = acct["devices"]
    target = m.get("device")
    if t == "approve":
        if from_hub and target in devices:
            devices[target]["status"] = "active"
            save_and_broadcast(conn.account, {"t": "device", "device": devices[target]})
    elif t == "revoke":
        if target is not None and target == FAULTS["shelter"]:
            return
        if from_hub and target in devices and target != me:
            devices[target]["status"] = "revoked"
            save_and_broadcast(conn.account, {"t": "device", "device": devices[target]})
            gone = ONLINE.get((conn.account, target))
            if gone is not None:
                gone.close(4003, "")
    elif t == "set_hub":
        if from_hub and target in devices and devices[target]["status"] == "active":
            acct["hub"] = target
            save_and_broadcast(conn.account, {"t": "account", "hub": target, "epoch": acct["epoch"]})
    elif t == "epoch":
        epoch = m.get("epoch")
        if from_hub and isinstance(epoch, int) and epoch > acct["epoch"] and epoch < 2**32:
            acct["epoch"] = epoch
            save_and_broadcast(conn.account, {"t": "account", "hub": me, "epoch": epoch})
    elif t == "rename":
        name = m.get("name")
        if target in devices and isinstance(name, str) and devices[me]["status"] == "active":
            devices[target]["name"] = name
            save_and_broadcast(conn.account, {"t": "device", "device": devices[target]})
    elif t == "start_over":
        token = m.get("token")
        given = STATE.data["start_over_tokens"].get(token) == conn.account
        if not given and not fresh_sign_in(token, conn.account):
            conn.send_text(compact({"t": "error", "code": "stale_sign_in"}))
            return
        # A computer still waiting for approval may start over (its main one gone for good);
        # a removed one may not.
        if devices[me]["status"] == "revoked":
            conn.send_text(compact({"t": "error", "code": "unavailable"}))
            return
        # A sign-in proof starts over once.
        if given:
            del STATE.data["start_over_tokens"][token]
        else:
            STATE.data.setdefault("used_sign_ins", []).append(token)
        acct["epoch"] += 1
        acct["hub"] = me
        devices[me]["status"] = "active"
        acct["started_over"] = {"by": me, "at": now_ms(), "epoch": acct["epoch"]}
        for d in devices.values():
            if d["id"] != me and d["status"] == "active":
                d["status"] = "pending"
        STATE.save()
        for c in online_of(conn.account):
            c.close(4005, "started_over")
    # hello after the welcome and the keep-alive text are not requests; they are let pass


def on_text(conn, raw):
    conn.record["texts_in"] += 1
    try:
        m = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return
    if not isinstance(m, dict):
        return
    if not conn.welcomed:
        if m.get("t") == "hello" and conn.nonce is not None:
            on_hello(conn, m)
        return
    on_request(conn, m)


def on_binary(conn, data):
    conn.record["binaries_in"] += 1
    if not conn.welcomed or len(data) < 18 or data[0] != 1:
        return
    route(conn, id_text(data[1:17]), bytes(data[17:]))


def on_upgrade_request(conn, request):
    conn.record["path"] = request.path
    headers = {}
    for k, v in request.headers.raw_items():
        headers.setdefault(k.lower(), []).append(v)
    conn.record["headers"] = headers
    refuse = next((f for f in FAULTS["refuse"] if f["count"] != 0), None)
    if refuse is not None:
        refuse["count"] -= 1
        return reject(conn, refuse["status"], refuse["body"] or "refused")
    auth = request.headers.get("Authorization", "")
    token = auth[7:] if auth.startswith("Bearer ") else None
    account, expired = token_account(token)
    if request.path.split("?")[0].endswith("/v1/account"):
        return answer_account(conn, account)
    if account is None and expired is None:
        return reject(conn, 401, "unknown token")
    proto = request.headers.get("X-Noral-Proto")
    if proto is None:
        return reject(conn, 400, "no protocol version")
    response = conn.ws.accept(request)
    conn.ws.send_response(response)
    conn.flush()
    if response.status_code != 101:
        conn.record["outcome"] = f"refused {response.status_code}"
        return False
    conn.account = account or expired
    if take_stage_fault("silent", "upgrade"):
        conn.silent = True
        conn.record["outcome"] = "silent after upgrade"
        return True
    fault = take_stage_fault("close", "open")
    if fault:
        conn.close(fault["code"], fault["reason"])
    elif proto != PROTO:
        conn.close(4004, "update_needed")
    elif expired is not None:
        conn.close(4001, "token_expired")
    else:
        conn.nonce = os.urandom(32)
        conn.send_text(compact({"t": "challenge", "nonce": base64.b64encode(conn.nonce).decode(),
                                "time": now_ms()}))
    return True


def fresh_sign_in(token, account):
    """With --jwt-secret: a stand-in access token of the account from a sign-in less than ten
    minutes old, not used to start over before."""
    if not ARGS.jwt_secret or not isinstance(token, str) or token in STATE.data.get("used_sign_ins", []):
        return False
    import jwt
    try:
        claims = jwt.decode(token, ARGS.jwt_secret, algorithms=["HS256"], options={"verify_aud": False})
    except jwt.PyJWTError:
        return False
    auth_time = claims.get("auth_time")
    return (claims.get("sub") == account and isinstance(auth_time, int)
            and time.time() - auth_time < 600)


def token_account(token):
    """The account of a bearer token and the account of one that ran out (one of them or neither):
    the tokens the relay was given, then the stand-in's when --jwt-secret names its key."""
    account = STATE.data["tokens"].get(token)
    expired = STATE.data["expired_tokens"].get(token)
    if account is None and expired is None and token and ARGS.jwt_secret:
        import jwt
        try:
            account = jwt.decode(token, ARGS.jwt_secret, algorithms=["HS256"],
                                 options={"verify_aud": False})["sub"]
        except jwt.ExpiredSignatureError:
            expired = jwt.decode(token, ARGS.jwt_secret, algorithms=["HS256"],
                                 options={"verify_aud": False, "verify_exp": False})["sub"]
        except (jwt.PyJWTError, KeyError):
            pass
    return account, expired


def answer_account(conn, account):
    """The sync service's account lookup: a scripted answer first, else the account's hub."""
    conn.record["outcome"] = "account lookup"
    if FAULTS["account_answers"]:
        scripted = FAULTS["account_answers"].pop(0)
        return http_answer(conn, scripted["status"], scripted.get("body", ""))
    if account is None:
        return http_answer(conn, 401, '{"error":"unknown token"}')
    acct = STATE.data["accounts"].get(account)
    hub = acct and acct.get("hub")
    if not hub or hub not in acct["devices"]:
        return http_answer(conn, 200, compact({"hub": None}))
    device = acct["devices"][hub]
    return http_answer(conn, 200, compact({"hub": {
        "id": hub, "name": device["name"], "online": (account, hub) in ONLINE,
        "last_seen": device.get("last_seen")}}))


def http_answer(conn, status, body):
    data = body.encode("utf-8")
    conn.writer.write(("HTTP/1.1 %d Answer\r\nContent-Type: application/json\r\n"
                       "Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(data))
                       ).encode("ascii") + data)
    conn.record["outcome"] = "account lookup %d" % status
    conn.closed = True
    conn.writer.close()
    return False


def reject(conn, status, body):
    import http
    response = conn.ws.reject(http.HTTPStatus(status), body + "\n")
    conn.ws.send_response(response)
    conn.flush()
    conn.record["outcome"] = f"refused {status}"
    return False


def on_frame(conn, frame):
    if frame.opcode in (OP_PING, OP_PONG, OP_CLOSE):
        if frame.opcode is OP_CLOSE:
            conn.record["close_in"] = {"code": conn.ws.close_code, "reason": conn.ws.close_reason}
            unregister(conn)
        return
    if frame.opcode is OP_CONT:
        if conn.partial is None:
            return
        conn.partial[1].extend(frame.data)
    else:
        conn.partial = (frame.opcode, bytearray(frame.data))
    if not frame.fin:
        return
    opcode, data = conn.partial
    conn.partial = None
    if conn.silent:
        return
    if opcode is OP_TEXT:
        on_text(conn, bytes(data))
    else:
        on_binary(conn, data)


async def hold(conn):
    """Reads and forgets until the client goes, counting what came (a client held after TLS
    has begun its upgrade once its request arrives)."""
    while data := await conn.reader.read(65536):
        conn.record["held_bytes"] += len(data)


async def serve(reader, writer):
    conn = Conn(reader, writer)
    try:
        if take_stage_fault("silent", "accept"):
            conn.record["outcome"] = "silent after accept"
            return await hold(conn)
        if TLS is not None:
            try:
                await writer.start_tls(TLS)
            except (ssl.SSLError, OSError, ConnectionError) as e:
                conn.record["outcome"] = "tls failed: " + str(e)
                return
            obj = writer.get_extra_info("ssl_object")
            conn.record["sni"] = SNI.pop(id(obj), None)
            conn.record["tls"] = obj.version()
            conn.record["cipher"] = obj.cipher()[0]
            if take_stage_fault("silent", "tls"):
                conn.record["outcome"] = "silent after tls"
                return await hold(conn)
        conn.ws = ServerConnection(max_size=None)
        upgraded = False
        while not conn.closed:
            data = await reader.read(262144)
            if not data:
                conn.ws.receive_eof()
            else:
                conn.ws.receive_data(data)
            for event in conn.ws.events_received():
                if isinstance(event, Request):
                    upgraded = on_upgrade_request(conn, event)
                elif upgraded:
                    on_frame(conn, event)
            conn.flush()
            if not data:
                break
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        LIVE.pop(conn.id, None)
        unregister(conn)
        if not conn.closed:
            conn.closed = True
            writer.transport.abort()


# ---- Control port -----------------------------------------------------------------------------------


def find_conn(m):
    if "connection" in m:
        return LIVE.get(m["connection"])
    return ONLINE.get((m.get("account") or only_account(), m["device"]))


def only_account():
    accounts = sorted(set(STATE.data["tokens"].values()) | set(STATE.data["accounts"]))
    return accounts[0] if accounts else None


def control(m):
    op = m.get("op")
    if op == "fault":
        set_fault(m["fault"])
    elif op == "tokens":
        STATE.merge_config(m)
    elif op == "account_answers":
        FAULTS["account_answers"].extend(m.get("answers", []))
    elif op == "state":
        return {"accounts": STATE.data["accounts"],
                "online": sorted([a, d] for (a, d) in ONLINE),
                "stats": STATS, "faults_done": COUNTS}
    elif op == "connections":
        return {"connections": CONNECTIONS}
    elif op == "close":
        c = find_conn(m)
        if c is None:
            return {"ok": False, "error": "no such connection"}
        c.close(m.get("code"), m.get("reason", ""))
    elif op == "ping":
        c = find_conn(m)
        if c is None:
            return {"ok": False, "error": "no such connection"}
        c.ping()
    elif op == "send":
        c = find_conn(m)
        if c is None:
            return {"ok": False, "error": "no such connection"}
        c.send_raw(OP_TEXT if m.get("kind", "text") == "text" else OP_BINARY,
                   base64.b64decode(m["data_b64"]))
    elif op != "hello":
        return {"ok": False, "error": "unknown op"}
    return {"ok": True}


async def control_client(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            answer = control(json.loads(line))
        except Exception as e:  # a bad command is answered, the relay goes on
            answer = {"ok": False, "error": repr(e)}
        writer.write(compact(answer).encode() + b"\n")
        await writer.drain()
    writer.close()


# ---- Start ------------------------------------------------------------------------------------------

TLS = None
VERSIONS = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
            "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def make_tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    if ARGS.ciphers:
        ctx.set_ciphers(ARGS.ciphers)
    if ARGS.tls_min:
        ctx.minimum_version = VERSIONS[ARGS.tls_min]
    if ARGS.tls_max:
        ctx.maximum_version = VERSIONS[ARGS.tls_max]

    def on_sni(obj, name, _ctx):
        SNI[id(obj)] = name
    ctx.sni_callback = on_sni
    return ctx


async def main():
    global TLS
    if ARGS.cert:
        TLS = make_tls()

    server = await asyncio.start_server(serve, ARGS.host, ARGS.port, reuse_address=True)
    ctl = await asyncio.start_server(control_client, ARGS.host, ARGS.control_port,
                                     reuse_address=True)
    port = server.sockets[0].getsockname()[1]
    ctl_port = ctl.sockets[0].getsockname()[1]
    sys.stdout.write(compact({"port": port, "control": ctl_port}) + "\n")
    sys.stdout.flush()
    await asyncio.gather(server.serve_forever(), ctl.serve_forever())


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
