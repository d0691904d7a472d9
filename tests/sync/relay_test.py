#!/usr/bin/python3
"""Checks the test relay with Python's own WebSocket client: the handshake, the signed hello, the
hub and the account's requests, routing with the envelope time, every close code, start-over,
restarts from the state file, the faults of the control port and its TLS options."""

import asyncio
import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "relay.py")
LABEL = b"noral-sync relay v1"
ACCOUNT = "acct-1"
TOKEN = "token-1"


class Relay:
    def __init__(self, work, *extra, config=None):
        self.work = work
        self.state = os.path.join(work, "relay-state.json")
        self.extra = list(extra)
        cfg = os.path.join(work, "relay-config.json")
        with open(cfg, "w") as f:
            json.dump(config or {"tokens": {TOKEN: ACCOUNT}, "expired_tokens": {"old": ACCOUNT},
                                 "start_over_tokens": {"fresh": ACCOUNT}}, f)
        self.config = cfg
        self.port = 0
        self.control_port = 0
        self.start()

    def start(self):
        args = ["/usr/bin/python3", RELAY, "--state", self.state, "--port", str(self.port),
                "--control-port", str(self.control_port), "--config", self.config] + self.extra
        self.log = open(os.path.join(self.work, "relay.log"), "a")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        ports = json.loads(line)
        self.port, self.control_port = ports["port"], ports["control"]
        # A relay that stops answering fails the test instead of hanging it.
        self.ctl = socket.create_connection(("127.0.0.1", self.control_port), timeout=30)
        self.ctl_file = self.ctl.makefile("rw")

    def control(self, **m):
        self.ctl_file.write(json.dumps(m) + "\n")
        self.ctl_file.flush()
        answer = json.loads(self.ctl_file.readline())
        assert answer.get("ok", True), answer
        return answer

    def fault(self, **f):
        return self.control(op="fault", fault=f)

    def kill(self):
        self.ctl.close()
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()

    def restart(self):
        self.kill()
        self.start()


class Device:
    def __init__(self, name):
        self.key = Ed25519PrivateKey.generate()
        self.id = str(uuid.uuid4())
        self.name = name
        self.public = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.ws = None

    def hello(self, challenge, account=ACCOUNT, tamper=False):
        nonce = base64.b64decode(challenge["nonce"])
        sig = self.key.sign(LABEL + account.encode() + b"\x00" + nonce + uuid.UUID(self.id).bytes)
        if tamper:
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        return json.dumps({"t": "hello", "device": self.id,
                           "key": base64.b64encode(self.public).decode(), "name": self.name,
                           "app": "1.0.0", "sig": base64.b64encode(sig).decode()},
                          separators=(",", ":"))


def frame_to(to, body):
    return b"\x01" + uuid.UUID(to).bytes + body


async def open_ws(relay, token=TOKEN, proto="2", scheme="ws", host="127.0.0.1", tls=None, **kw):
    headers = {}
    if token is not None:
        headers["Authorization"] = "Bearer " + token
    if proto is not None:
        headers["X-Noral-Proto"] = proto
    return await websockets.connect(f"{scheme}://{host}:{relay.port}/v1/sync",
                                    extra_headers=headers, ssl=tls, ping_interval=None,
                                    max_size=None, open_timeout=kw.get("open_timeout", 5),
                                    close_timeout=1)


async def recv_json(ws, timeout=5):
    while True:
        m = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(m, str):
            return json.loads(m)


async def recv_until(ws, t, timeout=5, where=lambda m: True):
    while True:
        m = await recv_json(ws, timeout)
        if m["t"] == t and where(m):
            return m


async def recv_binary(ws, timeout=5):
    while True:
        m = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(m, bytes):
            return m


async def join(relay, dev, **kw):
    ws = await open_ws(relay, **kw)
    challenge = await recv_json(ws)
    assert challenge["t"] == "challenge", challenge
    await ws.send(dev.hello(challenge))
    welcome = await recv_until(ws, "welcome")
    dev.ws = ws
    return welcome


async def closed_with(ws, timeout=5):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed as e:
        return (e.rcvd.code, e.rcvd.reason) if e.rcvd else None


def run(coro):
    return asyncio.run(coro)


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.relay = Relay(self.tmp.name)

    def tearDown(self):
        self.relay.kill()
        self.tmp.cleanup()

    def test_handshake_refusals_and_close_codes(self):
        async def body():
            cases = [({"token": "nope"}, 401), ({"token": None}, 401), ({"proto": None}, 400)]
            for kw, status in cases:
                with self.assertRaises(websockets.InvalidStatusCode) as e:
                    await open_ws(self.relay, **kw)
                self.assertEqual(e.exception.status_code, status, kw)
            for kw, code in [({"proto": "1"}, (4004, "update_needed")),
                             ({"token": "old"}, (4001, "token_expired"))]:
                ws = await open_ws(self.relay, **kw)
                self.assertEqual(await closed_with(ws), code, kw)
            dev = Device("a")
            ws = await open_ws(self.relay)
            challenge = await recv_json(ws)
            await ws.send(dev.hello(challenge, tamper=True))
            self.assertEqual(await closed_with(ws), (4001, "bad_signature"))
            # Signed for another account: the transcript holds the account the token names.
            ws = await open_ws(self.relay)
            await ws.send(dev.hello(await recv_json(ws), account="acct-2"))
            self.assertEqual(await closed_with(ws), (4001, "bad_signature"))
            self.assertEqual(self.relay.control(op="state")["accounts"][ACCOUNT]["devices"], {})
            headers = self.relay.control(op="connections")["connections"][0]["headers"]
            self.assertEqual(headers["authorization"], ["Bearer nope"])
            self.assertEqual(headers["x-noral-proto"], ["2"])
        run(body())

    def test_hub_pairing_requests_and_routing(self):
        async def body():
            a, b, c = Device("a"), Device("b"), Device("c")
            wa = await join(self.relay, a)
            self.assertEqual((wa["status"], wa["hub"], wa["epoch"]), ("active", a.id, 0))
            self.assertEqual(wa["online"], [a.id])
            self.assertEqual([d["id"] for d in wa["devices"]], [a.id])
            self.assertLess(abs(wa["time"] - time.time() * 1000), 5000)
            self.assertNotIn("started_over", wa)
            wb = await join(self.relay, b)
            self.assertEqual((wb["status"], wb["hub"]), ("pending", a.id))
            self.assertEqual(wb["online"], sorted([a.id, b.id]))
            record = await recv_until(a.ws, "device")
            self.assertEqual((record["device"]["id"], record["device"]["status"]), (b.id, "pending"))
            self.assertEqual(await recv_until(a.ws, "presence"),
                             {"t": "presence", "device": b.id, "online": True})
            # Only the hub approves; the keep-alive text and a second hello are let pass.
            await b.ws.send('{"t":"ping"}')
            await b.ws.send(json.dumps({"t": "approve", "device": b.id}))
            await a.ws.send('{"t":"ping"}')
            await a.ws.send(json.dumps({"t": "approve", "device": b.id}))
            for ws in (a.ws, b.ws):
                record = await recv_until(ws, "device")
                self.assertEqual((record["device"]["id"], record["device"]["status"]), (b.id, "active"))
            # A frame carries the sender and the relay time; the all-ones id reaches every other
            # device; one for a device that is not online comes back undeliverable.
            before = int(time.time() * 1000)
            await a.ws.send(frame_to(b.id, b"frame-1"))
            got = await recv_binary(b.ws)
            self.assertEqual(got[0], 1)
            self.assertEqual(str(uuid.UUID(bytes=got[1:17])), a.id)
            self.assertGreaterEqual(int.from_bytes(got[17:25], "big"), before)
            self.assertEqual(got[25:], b"frame-1")
            await b.ws.send(frame_to("00000000-0000-0000-0000-000000000000", b"to-hub"))
            self.assertEqual((await recv_binary(a.ws))[25:], b"to-hub")
            await b.ws.send(frame_to(c.id, b"x"))
            self.assertEqual(await recv_until(b.ws, "undeliverable"), {"t": "undeliverable", "to": c.id})
            await join(self.relay, c)
            await a.ws.send(frame_to("ffffffff-ffff-ffff-ffff-ffffffffffff", b"all"))
            for d in (b, c):
                self.assertEqual((await recv_binary(d.ws))[25:], b"all")
            # Rename, epoch (only upward, only the hub), hand-over of the hub.
            await b.ws.send(json.dumps({"t": "rename", "device": b.id, "name": "B"}))
            renamed = await recv_until(a.ws, "device", where=lambda m: m["device"]["id"] == b.id)
            self.assertEqual(renamed["device"]["name"], "B")
            await b.ws.send(json.dumps({"t": "epoch", "epoch": 9}))
            await a.ws.send(json.dumps({"t": "epoch", "epoch": 3}))
            self.assertEqual(await recv_until(b.ws, "account"), {"t": "account", "hub": a.id, "epoch": 3})
            await a.ws.send(json.dumps({"t": "set_hub", "device": b.id}))
            self.assertEqual(await recv_until(c.ws, "account", where=lambda m: m["hub"] == b.id),
                             {"t": "account", "hub": b.id, "epoch": 3})
            # The new hub removes c: the record goes out and c is closed with 4003.
            await b.ws.send(json.dumps({"t": "revoke", "device": c.id}))
            gone = await recv_until(a.ws, "device", where=lambda m: m["device"]["id"] == c.id)
            self.assertEqual(gone["device"]["status"], "revoked")
            self.assertEqual(await closed_with(c.ws), (4003, ""))
            self.assertEqual(await recv_until(a.ws, "presence"),
                             {"t": "presence", "device": c.id, "online": False})
            ws = await open_ws(self.relay)
            await ws.send(c.hello(await recv_json(ws)))
            self.assertEqual((await closed_with(ws))[0], 4003)
            # The same device connecting again replaces its first connection.
            old = a.ws
            await join(self.relay, a)
            self.assertEqual(await closed_with(old), (4009, "replaced"))
            # State survives a SIGKILL; the relay comes back on the same port.
            port = self.relay.port
            self.relay.restart()
            self.assertEqual(self.relay.port, port)
            w = await join(self.relay, b)
            self.assertEqual((w["status"], w["hub"], w["epoch"]), ("active", b.id, 3))
            self.assertEqual({d["id"]: d["status"] for d in w["devices"]},
                             {a.id: "active", b.id: "active", c.id: "revoked"})
        run(body())

    def test_start_over_and_device_limit(self):
        async def body():
            a, b = Device("a"), Device("b")
            await join(self.relay, a)
            await join(self.relay, b)
            await a.ws.send(json.dumps({"t": "approve", "device": b.id}))
            await recv_until(b.ws, "device")
            await b.ws.send(json.dumps({"t": "start_over", "token": "stale"}))
            self.assertEqual(await recv_until(b.ws, "error"), {"t": "error", "code": "stale_sign_in"})
            await b.ws.send(json.dumps({"t": "start_over", "token": "fresh"}))
            for d in (a, b):
                self.assertEqual(await closed_with(d.ws), (4005, "started_over"))
            wb = await join(self.relay, b)
            self.assertEqual((wb["status"], wb["hub"], wb["epoch"]), ("active", b.id, 1))
            self.assertEqual(wb["started_over"]["by"], b.id)
            self.assertEqual(wb["started_over"]["epoch"], 1)
            wa = await join(self.relay, a)
            self.assertEqual(wa["status"], "pending")
            # The sign-in proof is spent.
            await b.ws.send(json.dumps({"t": "start_over", "token": "fresh"}))
            self.assertEqual(await recv_until(b.ws, "error"), {"t": "error", "code": "stale_sign_in"})
            self.relay.control(op="tokens", device_limit=2)
            ws = await open_ws(self.relay)
            await ws.send(Device("c").hello(await recv_json(ws)))
            self.assertEqual(await closed_with(ws), (4008, "device_limit"))
        run(body())

    def test_start_over_while_waiting(self):
        """A computer still waiting for approval (its hub gone for good) starts over and
        becomes the active hub; the old hub then waits."""
        async def body():
            a, b = Device("a"), Device("b")
            await join(self.relay, a)
            self.assertEqual((await join(self.relay, b))["status"], "pending")
            await b.ws.send(json.dumps({"t": "start_over", "token": "fresh"}))
            for d in (a, b):
                self.assertEqual(await closed_with(d.ws), (4005, "started_over"))
            wb = await join(self.relay, b)
            self.assertEqual((wb["status"], wb["hub"], wb["started_over"]["by"]), ("active", b.id, b.id))
            self.assertEqual((await join(self.relay, a))["status"], "pending")
        run(body())

    def test_faults(self):
        async def body():
            a, b = Device("a"), Device("b")
            await join(self.relay, a)
            await join(self.relay, b)
            # Cut the receiver after the 3rd frame a sends it: 3 frames arrive, then no code.
            self.relay.fault(kind="cut", **{"from": a.id, "to": b.id, "after": 3, "side": "receiver"})
            for n in range(5):
                await a.ws.send(frame_to(b.id, b"%d" % n))
            for n in range(3):
                self.assertEqual((await recv_binary(b.ws))[25:], b"%d" % n)
            self.assertIsNone(await closed_with(b.ws))
            await join(self.relay, b)
            # Cut the sender after its 2nd frame, with a close code.
            self.relay.fault(kind="cut", **{"from": a.id, "to": b.id, "after": 2, "side": "sender",
                                            "code": 4000, "reason": "cut"})
            for n in range(2):
                await a.ws.send(frame_to(b.id, b"s%d" % n))
            self.assertEqual(await closed_with(a.ws), (4000, "cut"))
            for n in range(2):
                self.assertEqual((await recv_binary(b.ws))[25:], b"s%d" % n)
            await join(self.relay, a)
            # Duplicates with delays keep the order per sender and receiver.
            self.relay.fault(kind="duplicate", chance=1.0)
            self.relay.fault(kind="delay", min_ms=0, max_ms=30)
            for n in range(10):
                await a.ws.send(frame_to(b.id, b"d%d" % n))
            got = [(await recv_binary(b.ws))[25:] for _ in range(20)]
            self.assertEqual(got, [b"d%d" % (n // 2) for n in range(20)])
            self.relay.fault(kind="clear")
            # Interleaving mixes senders and keeps each sender's order.
            c = Device("c")
            await join(self.relay, c)
            self.relay.fault(kind="interleave", window_ms=200)
            for n in range(20):
                await a.ws.send(frame_to(c.id, b"a%02d" % n))
                await b.ws.send(frame_to(c.id, b"b%02d" % n))
            got = [(await recv_binary(c.ws))[25:] for _ in range(40)]
            self.assertEqual([g for g in got if g[:1] == b"a"], [b"a%02d" % n for n in range(20)])
            self.assertEqual([g for g in got if g[:1] == b"b"], [b"b%02d" % n for n in range(20)])
            self.assertNotEqual(got, sorted(got, key=lambda g: (g[1:], g[:1])))
            self.relay.fault(kind="clear")
            # Close and refuse at stages; a relay ping; a raw text that is not UTF-8.
            self.relay.fault(kind="refuse", status=401, count=1)
            with self.assertRaises(websockets.InvalidStatusCode):
                await open_ws(self.relay)
            self.relay.fault(kind="close", stage="welcome", code=4001, reason="")
            ws = await open_ws(self.relay)
            await ws.send(a.hello(await recv_json(ws)))
            self.assertEqual((await recv_until(ws, "welcome"))["t"], "welcome")
            self.assertEqual(await closed_with(ws), (4001, ""))
            self.relay.fault(kind="close", stage="open", code=4008, reason="busy")
            self.assertEqual(await closed_with(await open_ws(self.relay)), (4008, "busy"))
            await join(self.relay, a)
            self.relay.control(op="ping", device=a.id)
            self.relay.control(op="send", device=a.id, kind="text",
                               data_b64=base64.b64encode(b"\xff\xfe").decode())
            with self.assertRaises(websockets.ConnectionClosed) as e:
                await a.ws.recv()
            self.assertEqual(e.exception.sent.code, 1007)
            self.relay.fault(kind="clock", offset_ms=-600000)
            w = await join(self.relay, a)
            self.assertLess(w["time"], time.time() * 1000 - 590000)
        run(body())

    def test_silent_stages(self):
        async def body():
            for stage in ("accept", "upgrade"):
                self.relay.fault(kind="silent", stage=stage)
                if stage == "accept":
                    with self.assertRaises(asyncio.TimeoutError):
                        await open_ws(self.relay, open_timeout=0.5)
                else:
                    ws = await open_ws(self.relay)
                    with self.assertRaises(asyncio.TimeoutError):
                        await asyncio.wait_for(ws.recv(), 0.5)
                    await ws.close()
            a = Device("a")
            self.relay.fault(kind="silent", stage="welcome")
            await join(self.relay, a)
            await a.ws.send(frame_to(a.id, b"x"))
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(a.ws.recv(), 0.5)
            outcomes = [c["outcome"] for c in self.relay.control(op="connections")["connections"]]
            self.assertEqual(outcomes[:2], ["silent after accept", "silent after upgrade"])
        run(body())


def make_certs(work, name):
    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, cert = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{name},IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "2", "-subj", "/CN=relay test CA", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


class RelayTlsTest(unittest.TestCase):
    def test_wss_records_sni_and_takes_tls_options(self):
        with tempfile.TemporaryDirectory() as work:
            ca, cert, key = make_certs(work, "localhost")
            suites = ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                      "TLS_CHACHA20_POLY1305_SHA256"]
            for suite in suites:
                relay = Relay(work, "--cert", cert, "--key", key, "--tls-min", "1.3",
                              "--tls13-ciphersuites", suite)
                try:
                    tls = ssl.create_default_context(cafile=ca)
                    dev = Device("a")
                    w = run(join(relay, dev, scheme="wss", host="localhost", tls=tls))
                    self.assertEqual(w["t"], "welcome")
                    seen = relay.control(op="connections")["connections"][-1]
                    self.assertEqual((seen["sni"], seen["tls"], seen["cipher"]),
                                     ("localhost", "TLSv1.3", suite))
                finally:
                    relay.kill()
                    os.remove(relay.state)
            relay = Relay(work, "--cert", cert, "--key", key, "--tls-max", "1.2",
                          "--ciphers", "ECDHE-ECDSA-AES128-SHA")
            try:
                tls = ssl.create_default_context(cafile=ca)
                tls.set_ciphers("ECDHE-ECDSA-AES128-SHA")
                run(join(relay, Device("b"), scheme="wss", host="localhost", tls=tls))
                seen = relay.control(op="connections")["connections"][-1]
                self.assertEqual((seen["tls"], seen["cipher"]), ("TLSv1.2", "ECDHE-ECDSA-AES128-SHA"))
                # Silent once TLS is up: the handshake completes and no upgrade answer comes.
                relay.fault(kind="silent", stage="tls")
                with self.assertRaises(asyncio.TimeoutError):
                    run(open_ws(relay, scheme="wss", host="localhost", tls=tls, open_timeout=0.5))
                seen = relay.control(op="connections")["connections"][-1]
                self.assertEqual((seen["outcome"], seen["sni"]), ("silent after tls", "localhost"))
            finally:
                relay.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)
