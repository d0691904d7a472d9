#!/usr/bin/python3
"""The sync codec, key schedule, frames and identity of the program against an implementation
written here with python3-cryptography, zlib and json, against published vectors, and against
openssl's reading of the identity document.

Usage: python_interop_test.py NT_SYNC_TOOL VECTORS_FOLDER
"""

import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.exceptions import InvalidSignature, InvalidTag

TOOL, VECTORS = sys.argv[1], sys.argv[2]
rng = random.Random(20261215)
failures = []
checks = [0]


def check(cond, what):
    checks[0] += 1
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Tool:
    def __init__(self):
        self.p = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def __call__(self, op, **args):
        args["op"] = op
        self.p.stdin.write(json.dumps(args) + "\n")
        self.p.stdin.flush()
        answer = json.loads(self.p.stdout.readline())
        if "fault" in answer:
            raise RuntimeError(f"{op}: {answer['fault']}")
        return answer

    def close(self):
        self.p.stdin.close()
        self.p.wait()


tool = Tool()


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


# ---- The independent implementation ------------------------------------------------------

LABEL = b"noral-sync "
FRAME_KEY, PAIR_KEY, REKEY_KEY, PAIR_CODE = (LABEL + b"frame v1", LABEL + b"pair key",
                                             LABEL + b"rekey key", LABEL + b"pair code")
COMMIT, PAIRING, REKEYING = LABEL + b"pair commit v1", LABEL + b"pairing", LABEL + b"rekeying"
RELAY, PAIR_OFFER, PAIR_ACCEPT = LABEL + b"relay v1", LABEL + b"pair offer v1", LABEL + b"pair accept v1"
REKEY_OFFER, REKEY_ACCEPT = LABEL + b"rekey offer v1", LABEL + b"rekey accept v1"
LIBRARY_KEY = LABEL + b"library key v1"


def hkdf(salt, ikm, info, n=32):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)


def sha256(data):
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    return h.finalize()


def frame_key(key, epoch, stream, sender):
    return hkdf(stream, key, FRAME_KEY + struct.pack(">I", epoch) + sender)


def commit(j, hub):
    return sha256(COMMIT + j["device"] + hub + j["key"] + j["eph"])


def transcript(kind, j, h):
    data = (PAIRING if kind == "pairing" else REKEYING) + j["device"] + j["key"] + j["eph"] + \
        h["device"] + h["key"] + h["eph"]
    if kind == "pairing":
        data += commit(j, h["device"])
    return sha256(data)


def pairing_key(kind, shared, t):
    return hkdf(t, shared, PAIR_KEY if kind == "pairing" else REKEY_KEY)


def pair_code(shared, t):
    return struct.unpack(">I", hkdf(t, shared, PAIR_CODE, 4))[0] % 1000000


def addressee_bytes(to):
    return b"\xff" * 16 if to == "all" else b"\x00" * 16 if to == "none" else to


def seal(key, epoch, stream, counter, sender, to, body, kind=1):
    header = bytes([1, kind]) + struct.pack(">I", epoch) + stream + struct.pack(">Q", counter)
    nonce = b"\x00" * 4 + header[22:30]
    ad = header + sender + addressee_bytes(to)
    return header + ChaCha20Poly1305(frame_key(key, epoch, stream, sender)).encrypt(nonce, body, ad)


def open_frame(key, sender, own, frame):
    if len(frame) < 30 or frame[0] != 1 or frame[1] not in (1, 2) or len(frame) < 46:
        return "BadFrame"
    epoch = struct.unpack(">I", frame[2:6])[0]
    k = frame_key(key, epoch, frame[6:22], sender)
    for to in (own, "all"):
        try:
            return ChaCha20Poly1305(k).decrypt(b"\x00" * 4 + frame[22:30], frame[30:],
                                               frame[:30] + sender + addressee_bytes(to))
        except InvalidTag:
            pass
    return "CannotOpen"


def lib_ad(epoch, recipient):
    return LIBRARY_KEY + struct.pack(">I", epoch) + recipient


def seal_key(wrap, epoch, recipient, key):
    return ChaCha20Poly1305(wrap).encrypt(b"\x00" * 12, key, lib_ad(epoch, recipient))


def open_key(wrap, epoch, recipient, sealed):
    try:
        return ChaCha20Poly1305(wrap).decrypt(b"\x00" * 12, sealed, lib_ad(epoch, recipient))
    except InvalidTag:
        return "CannotOpen"


def document(seed, public):
    return bytes.fromhex("3051020101300506032b657004220420") + seed + b"\x81\x21\x00" + public


def seed_of(private):
    return private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())


def raw_public(public):
    return public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def pack(text):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(text.encode()) + c.flush()


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True,
                      allow_nan=False)


def has_float(v):
    if isinstance(v, float):
        return True
    if isinstance(v, list):
        return any(has_float(e) for e in v)
    if isinstance(v, dict):
        return any(has_float(e) for e in v.values())
    return False


def h(b):
    return b.hex()


# ---- Generated JSON values -----------------------------------------------------------------

TEXTS = ["", "plain", "quote \" and \\ back", "/solidus/", "\u00e9\u00e8", "\U0001F600 emoji",
         "".join(chr(c) for c in range(0x20)) + "\x7f", "\u2028\u2029", "tab\tline\nreturn\r"]
UUIDS = ["0190a6f2-3b4c-7d5e-8f60-718293a4b5c6", "0190A6F2-3B4C-7D5E-8F60-718293A4B5C6",
         "{0190a6f2-3b4c-7d5e-8f60-718293a4b5c6}", "URN:UUID:0190a6f2-3b4c-7d5e-8f60-718293a4b5c6",
         "urn:uuid:0190a6f2-3b4c-7d5e-8f60-718293a4b5c6", "0190a6f23b4c7d5e8f60718293a4b5c6"]
NUMBERS = [0, 1, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1, -1, -2**63, 0.5, 1.0, -2.5, 1e300,
           5e-324, 0.1, 1e16, 1e-7, 123456.789]


def gen_value(depth=0):
    r = rng.random()
    if depth > 4 or r < 0.45:
        return rng.choice([None, True, False] + NUMBERS + TEXTS + UUIDS)
    if r < 0.7:
        return [gen_value(depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(TEXTS + ["b", "a", "t", "zeta", "alpha"]) + str(rng.randrange(3)):
            gen_value(depth + 1) for _ in range(rng.randrange(4))}


def json_both_ways():
    for i in range(300):
        value = {"t": rng.choice(["changes", "pair_offer", "ping"]), "v": gen_value()}
        ours_text = compact(value)
        # Ours reads our compact text back to the same text.
        got = tool("compact", text=ours_text)
        if has_float(value):
            check(json.loads(got["json"]) == value, f"compact values {i}")
        else:
            check(got["json"] == ours_text, f"compact bytes {i}: {got} vs {ours_text}")
        # Python packs, ours unpacks.
        u = tool("unpack", body=h(pack(ours_text)))
        check("json" in u and json.loads(u["json"]) == value, f"unpack {i}")
        if "json" in u and not has_float(value):
            check(u["json"] == ours_text, f"unpack bytes {i}")
        # Ours packs, Python inflates: the same stream byte for byte.
        p = tool("pack", text=ours_text)
        check(p.get("body") == h(pack(ours_text)), f"pack bytes {i}")
        d = zlib.decompressobj(-15)
        check(json.loads(d.decompress(bytes.fromhex(p["body"])) + d.flush()) == value, f"pack read {i}")
    # The members of an object come back in byte order of their names.
    check(tool("compact", text='{"b":1,"a":2}')["json"] == '{"a":2,"b":1}', "member order")
    # Ids in every form come back in the one lower-case form.
    for u in UUIDS:
        check(tool("uuid", text=u).get("id") == UUIDS[0], f"uuid {u}")
    # Binary values: the standard padded alphabet.
    import base64
    for n in (32, 48, 64, 0, 1, 2, 3):
        b = rand(n)
        check(tool("b64", bytes=h(b))["text"] == base64.b64encode(b).decode(), f"base64 {n}")


def hostile_bodies():
    expect = [
        (b"", "not raw deflate"),
        (pack('{"t":"ping"}')[:-1], "not raw deflate"),
        (pack('{"t":"ping"}') + b"\x00", "not raw deflate"),
        (pack("a" * (32 << 20)), "too large"),
        (pack("[" * 128 + "]" * 128), None),
        (pack("[" * 127 + "]" * 127), ""),
    ]
    for body, error in expect:
        got = tool("unpack", body=h(body))
        if error is None:
            check(got.get("error", "").startswith("malformed: "), f"deep: {got}")
        elif error == "":
            check("json" in got, f"127 levels: {got}")
        else:
            check(got.get("error") == error, f"hostile {error}: {got}")
    # A body one byte over the bound (sent as 921,601 zero bytes the tool puts together).
    check(tool("unpack", body={"fill": "00", "count": 921601}).get("error") == "too large", "hostile too large")
    # A pairing body stops at 64 KiB of text.
    big = '{"t":"pair_offer","x":"' + "a" * 70000 + '"}'
    check(tool("unpack", body=h(pack(big)), pair=True).get("error") == "too large", "pair bound")
    check("json" in tool("unpack", body=h(pack(big))), "session bound takes it")
    # Text over 16 MiB packs to too large even though it compresses well.
    check(tool("pack", text={"head": "[", "fill": " ", "count": 16 << 20, "tail": "]"}).get("error") == "too large",
          "pack bound")


def frames_both_ways():
    for i in range(100):
        key, stream, sender, own = rand(32), rand(16), rand(16), rand(16)
        epoch = rng.choice([0, 1, 7, 2**32 - 1])
        counter = rng.choice([0, 1, 2**64 - 1, rng.getrandbits(64)])
        to = rng.choice([own, "all"])
        body = rand(rng.choice([0, 1, 300, 5000]))
        to_arg = to if isinstance(to, str) else h(to)
        ours = tool("seal", key=h(key), epoch=epoch, stream=h(stream), counter=counter,
                    sender=h(sender), to=to_arg, body=h(body))["frame"]
        theirs = seal(key, epoch, stream, counter, sender, to, body)
        check(ours == h(theirs), f"frame bytes {i}")
        check(open_frame(key, sender, own, bytes.fromhex(ours)) == body, f"python opens ours {i}")
        got = tool("open", key=h(key), sender=h(sender), own=h(own), frame=h(theirs))
        check(got.get("body") == h(body) and got["counter"] == counter and got["epoch"] == epoch,
              f"ours opens python's {i}")
        check(tool("frame_key", key=h(key), epoch=epoch, stream=h(stream), sender=h(sender))["key"]
              == h(frame_key(key, epoch, stream, sender)), f"frame key {i}")
    # Each flipped byte of a frame, and frames of 0 to 46 bytes.
    key, stream, sender, own = rand(32), rand(16), rand(16), rand(16)
    frame = seal(key, 3, stream, 9, sender, own, b"x" * 20)
    for i in range(len(frame)):
        f = bytearray(frame)
        f[i] ^= 0x03 if i == 1 else 0x80
        got = tool("open", key=h(key), sender=h(sender), own=h(own), frame=h(bytes(f)))
        check(got.get("error") == ("BadFrame" if i == 0 else "CannotOpen"), f"flip {i}: {got}")
    empty = seal(key, 3, stream, 9, sender, own, b"")
    for n in range(47):
        got = tool("open", key=h(key), sender=h(sender), own=h(own), frame=h(empty[:n]))
        check(got.get("error") == "BadFrame" if n < 46 else got.get("body") == "", f"length {n}")


def party():
    return {"key": rand(32), "eph": rand(32), "device": rand(16)}


def arg(p):
    return {k: h(v) for k, v in p.items()}


def keys_and_texts():
    for i in range(60):
        j, hub = party(), party()
        shared = rand(32)
        check(tool("commit", joining=arg(j), hub=h(hub["device"]))["hash"] == h(commit(j, hub["device"])),
              f"commit {i}")
        for kind in ("pairing", "rekey"):
            t = transcript(kind, j, hub)
            check(tool("transcript", kind=kind, joining=arg(j), hub=arg(hub))["hash"] == h(t),
                  f"transcript {kind} {i}")
            check(tool("pairing_key", kind=kind, shared=h(shared), transcript=h(t))["key"]
                  == h(pairing_key(kind, shared, t)), f"pairing key {kind} {i}")
        t = transcript("pairing", j, hub)
        c = tool("code", shared=h(shared), transcript=h(t))
        check(c["code"] == pair_code(shared, t) and c["text"] == "%06d" % pair_code(shared, t), f"code {i}")
        account = rng.choice([b"", b"a" * 36, "acc\u00e9nt".encode()])
        nonce = rand(32)
        check(tool("text", which="relay", account=h(account), nonce=h(nonce), device=h(j["device"]))["text"]
              == h(RELAY + account + b"\x00" + nonce + j["device"]), f"relay text {i}")
        cm = commit(j, hub["device"])
        check(tool("text", which="pair_offer", device=h(j["device"]), hub=h(hub["device"]), commit=h(cm),
                   key=h(j["key"]))["text"] == h(PAIR_OFFER + j["device"] + hub["device"] + cm + j["key"]),
              f"offer text {i}")
        check(tool("text", which="pair_accept", device=h(j["device"]), key=h(j["key"]), commit=h(cm),
                   hub_party=arg(hub))["text"]
              == h(PAIR_ACCEPT + j["device"] + j["key"] + cm + hub["device"] + hub["key"] + hub["eph"]),
              f"accept text {i}")
        check(tool("text", which="rekey_offer", device=h(j["device"]), hub=h(hub["device"]), eph=h(j["eph"]),
                   key=h(j["key"]))["text"] == h(REKEY_OFFER + j["device"] + hub["device"] + j["eph"] + j["key"]),
              f"rekey offer text {i}")
        rt = transcript("rekey", j, hub)
        check(tool("text", which="rekey_accept", hash=h(rt))["text"] == h(REKEY_ACCEPT + rt), f"rekey accept {i}")
        wrap, lib, recipient, epoch = rand(32), rand(32), rand(16), rng.getrandbits(32)
        sealed = tool("seal_key", wrap=h(wrap), epoch=epoch, recipient=h(recipient), key=h(lib))["sealed"]
        check(sealed == h(seal_key(wrap, epoch, recipient, lib)), f"sealed key {i}")
        check(tool("open_key", wrap=h(wrap), epoch=epoch, recipient=h(recipient),
                   sealed=h(seal_key(wrap, epoch, recipient, lib))).get("key") == h(lib), f"open key {i}")
        for wrong in ({"epoch": (epoch + 1) % 2**32}, {"recipient": h(rand(16))}, {"wrap": h(rand(32))}):
            a = {"wrap": h(wrap), "epoch": epoch, "recipient": h(recipient), "sealed": sealed}
            a.update(wrong)
            check(tool("open_key", **a).get("error") == "CannotOpen", f"wrong open key {i} {wrong}")
    # Relay texts: 104 bytes with the zero at 55 for a 36-character account, 68 and 19 for none.
    t = bytes.fromhex(tool("text", which="relay", account=h(b"a" * 36), nonce=h(rand(32)),
                           device=h(rand(16)))["text"])
    check(len(t) == 104 and t[55] == 0, "relay text 36")
    t = bytes.fromhex(tool("text", which="relay", account="", nonce=h(rand(32)), device=h(rand(16)))["text"])
    check(len(t) == 68 and t[19] == 0, "relay text empty")


def signatures():
    for i in range(20):
        private = Ed25519PrivateKey.generate()
        seed, public = seed_of(private), raw_public(private.public_key())
        doc = document(seed, public)
        message = rand(rng.randrange(300))
        sig = tool("sign", document=h(doc), message=h(message))["sig"]
        check(sig == h(private.sign(message)), f"signature {i}")
        check(tool("verify", key=h(public), message=h(message), sig=h(private.sign(message)))["ok"], f"verify {i}")
        bad = bytearray(private.sign(message))
        bad[5] ^= 1
        check(not tool("verify", key=h(public), message=h(message), sig=h(bytes(bad)))["ok"], f"bad sig {i}")
    # An offer signature is not a rekey offer signature over the same values.
    private = Ed25519PrivateKey.generate()
    a, b, x, y = rand(16), rand(16), rand(32), rand(32)
    sig = private.sign(PAIR_OFFER + a + b + x + y)
    check(not tool("verify", key=h(raw_public(private.public_key())), message=h(REKEY_OFFER + a + b + x + y),
                   sig=h(sig))["ok"], "offer is no rekey offer")
    # Our new documents load in Python as the same key.
    for i in range(5):
        doc = bytes.fromhex(tool("identity_new")["document"])
        check(len(doc) == 83, "document length")
        loaded = Ed25519PrivateKey.from_private_bytes(doc[16:48])
        check(raw_public(loaded.public_key()) == doc[51:], f"document public key {i}")
        check(tool("identity_load", document=h(doc))["public"] == h(doc[51:]), f"load {i}")


def identity_with_openssl():
    doc = bytes.fromhex(tool("identity_new")["document"])
    seed, public = doc[16:48], doc[51:]
    with tempfile.TemporaryDirectory() as tmp:
        def path(name):
            return os.path.join(tmp, name)

        with open(path("doc.der"), "wb") as f:
            f.write(doc)
        out = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", path("doc.der")],
                             capture_output=True, text=True, check=True).stdout
        lines = [" ".join(l.split(":", 1)[1].split()) for l in out.strip().splitlines()]
        expected = ["d=0 hl=2 l= 81 cons: SEQUENCE", "d=1 hl=2 l= 1 prim: INTEGER :01",
                    "d=1 hl=2 l= 5 cons: SEQUENCE", "d=2 hl=2 l= 3 prim: OBJECT :ED25519",
                    "d=1 hl=2 l= 34 prim: OCTET STRING [HEX DUMP]:0420" + seed.hex().upper(),
                    "d=1 hl=2 l= 33 prim: cont [ 1 ]"]
        check(lines == expected, f"asn1parse: {lines}")
        v1 = bytes.fromhex("302e020100300506032b657004220420") + seed
        with open(path("v1.der"), "wb") as f:
            f.write(v1)
        pub = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", path("v1.der"), "-pubout",
                              "-outform", "DER"], capture_output=True, check=True).stdout
        check(pub[-32:] == public, "openssl public key")
        message = rand(100)
        with open(path("msg"), "wb") as f:
            f.write(message)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", path("v1.der"),
                              "-keyform", "DER", "-in", path("msg")], capture_output=True, check=True).stdout
        check(tool("sign", document=h(doc), message=h(message))["sig"] == h(sig), "openssl signature")
        # Keys openssl makes, rewrapped in the version-2 form, load.
        for i in range(3):
            subprocess.run(["openssl", "genpkey", "-algorithm", "ED25519", "-outform", "DER", "-out",
                            path("gen.der")], check=True)
            gen = open(path("gen.der"), "rb").read()
            gpub = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", path("gen.der"), "-pubout",
                                   "-outform", "DER"], capture_output=True, check=True).stdout[-32:]
            check(tool("identity_load", document=h(document(gen[-32:], gpub)))["public"] == h(gpub),
                  f"openssl key {i}")
    flipped = bytearray(doc)
    flipped[60] ^= 0x04
    x25519 = bytearray(doc)
    x25519[11] = 0x6E
    long_form = bytes.fromhex("308151") + doc[2:]
    attributes = bytes.fromhex("3055020101300506032b657004220420") + seed + bytes.fromhex("a0020500") + \
        b"\x81\x21\x00" + public
    for name, bad in (("version 1", v1), ("x25519", bytes(x25519)), ("public bit", bytes(flipped)),
                      ("trailing", doc + b"\x00"), ("long form", long_form), ("attributes", attributes),
                      ("version 0 with key", doc[:4] + b"\x00" + doc[5:]), ("empty", b"")):
        check(tool("identity_load", document=h(bad)).get("error") == "BadKey", f"BadKey {name}")


def vectors():
    # Ed25519: secret||public : public : message : signature||message.
    count = 0
    for line in open(os.path.join(VECTORS, "sign.input")):
        sk, pk, msg, sm = line.strip().split(":")[:4]
        seed, pub, msg = bytes.fromhex(sk)[:32], bytes.fromhex(pk), bytes.fromhex(msg)
        sig = bytes.fromhex(sm)[:64]
        check(tool("identity_load", document=h(document(seed, pub)))["public"] == h(pub), f"ed25519 key {count}")
        check(tool("sign", document=h(document(seed, pub)), message=h(msg))["sig"] == h(sig), f"ed25519 {count}")
        check(Ed25519PrivateKey.from_private_bytes(seed).sign(msg) == sig, f"python ed25519 {count}")
        count += 1
    check(count == 1024, "all Ed25519 vectors")

    def records(name):
        rec = {}
        for line in open(os.path.join(VECTORS, name)):
            line = line.strip()
            if not line or line.startswith("#") or line.startswith("[") or "=" not in line:
                continue
            k, _, v = line.partition("=")
            if k.strip() == "COUNT" and rec:
                yield rec
                rec = {}
            rec[k.strip()] = v.strip()
        if rec:
            yield rec

    for r in records("rfc7748.txt"):
        got = tool("x25519", private=r["INPUT_SCALAR"], public=r["INPUT_U"])["shared"]
        check(got == r["OUTPUT_U"], f"x25519 {r['COUNT']}")
        py = X25519PrivateKey.from_private_bytes(bytes.fromhex(r["INPUT_SCALAR"])).exchange(
            X25519PublicKey.from_public_bytes(bytes.fromhex(r["INPUT_U"])))
        check(py.hex() == r["OUTPUT_U"], f"python x25519 {r['COUNT']}")
    for r in records("rfc-5869-HKDF-SHA256.txt"):
        okm = r["OKM"].lower()
        if int(r["L"]) < 32:
            continue
        got = tool("hkdf", salt=r["salt"], ikm=r["IKM"], info=r["info"])["okm"]
        check(got == okm[:64], f"hkdf {r['COUNT']}")
    n = 0
    for r in records("chacha20poly1305-openssl.txt"):
        if len(bytes.fromhex(r["IV"])) != 12:
            continue
        ct = bytes.fromhex(r["Ciphertext"]) + bytes.fromhex(r["Tag"])
        got = tool("aead", key=r["Key"], nonce=r["IV"], ad=r["AAD"], **{"in": h(ct)}, decrypt=True)
        if r.get("Result") == "CIPHERFINAL_ERROR":
            check(got.get("error") == "CannotOpen", f"openssl aead refusal {r['COUNT']}")
        else:
            check(got.get("out") == r["Plaintext"], f"openssl aead {r['COUNT']}")
            enc = tool("aead", key=r["Key"], nonce=r["IV"], ad=r["AAD"], **{"in": r["Plaintext"]})
            check(enc["out"] == h(ct), f"openssl aead seal {r['COUNT']}")
        n += 1
    check(n > 0, "openssl aead vectors")

    def unquote(v):
        return v[1:-1].encode().hex() if v.startswith('"') else v

    n = 0
    for r in records("chacha20poly1305-boringssl.txt"):
        if "KEY" not in r or len(bytes.fromhex(r["NONCE"])) != 12:
            continue
        plain, ad = unquote(r["IN"]), unquote(r.get("AD", ""))
        enc = tool("aead", key=r["KEY"], nonce=r["NONCE"], ad=ad, **{"in": plain})
        check(enc["out"] == unquote(r["CT"]) + r["TAG"], f"boringssl aead {r['COUNT']}")
        n += 1
    check(n > 0, "boringssl aead vectors")
    # RFC 8439, 2.8.2.
    key = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
    sunscreen = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                 b"future, sunscreen would be it.")
    enc = tool("aead", key=key, nonce="070000004041424344454647", ad="50515253c0c1c2c3c4c5c6c7",
               **{"in": h(sunscreen)})
    check(enc["out"].endswith("1ae10b594f09e26a7e902ecbd0600691") and enc["out"].startswith("d31a8d34648e60db7b86afbc53ef7ec2"),
          "rfc 8439 2.8.2")


def pairing_and_rekey_runs():
    # A pairing: the new device is Python, the hub is ours.
    n_id, n_priv = rand(16), Ed25519PrivateKey.generate()
    n_eph = X25519PrivateKey.generate()
    hub_doc = bytes.fromhex(tool("identity_new")["document"])
    hub_key, hub_id = hub_doc[51:], rand(16)
    n_party = {"key": raw_public(n_priv.public_key()), "eph": raw_public(n_eph.public_key()), "device": n_id}
    cm = commit(n_party, hub_id)
    offer_sig = n_priv.sign(PAIR_OFFER + n_id + hub_id + cm + n_party["key"])
    # Hub: checks the offer, makes its ephemeral key, signs the accept.
    check(tool("verify", key=h(n_party["key"]), message=tool("text", which="pair_offer", device=h(n_id),
               hub=h(hub_id), commit=h(cm), key=h(n_party["key"]))["text"], sig=h(offer_sig))["ok"], "hub checks offer")
    hub_eph_private = rand(32)
    hub_eph = bytes.fromhex(tool("x25519", private=h(hub_eph_private), public=h(n_party["eph"]))["public"])
    hub_party = {"key": hub_key, "eph": hub_eph, "device": hub_id}
    accept_text = tool("text", which="pair_accept", device=h(n_id), key=h(n_party["key"]), commit=h(cm),
                       hub_party=arg(hub_party))["text"]
    accept_sig = bytes.fromhex(tool("sign", document=h(hub_doc), message=accept_text)["sig"])
    Ed25519PublicKey.from_public_bytes(hub_key).verify(
        accept_sig, PAIR_ACCEPT + n_id + n_party["key"] + cm + hub_id + hub_key + hub_eph)
    # Both sides: shared value, transcript, key and code.
    py_shared = n_eph.exchange(X25519PublicKey.from_public_bytes(hub_eph))
    our_shared = bytes.fromhex(tool("x25519", private=h(hub_eph_private), public=h(n_party["eph"]))["shared"])
    check(py_shared == our_shared, "shared value")
    check(tool("commit", joining=arg(n_party), hub=h(hub_id))["hash"] == h(cm), "hub checks commitment")
    our_t = tool("transcript", kind="pairing", joining=arg(n_party), hub=arg(hub_party))["hash"]
    py_t = transcript("pairing", n_party, hub_party)
    check(our_t == h(py_t), "pairing transcript")
    our_code = tool("code", shared=h(our_shared), transcript=our_t)["text"]
    check(our_code == "%06d" % pair_code(py_shared, py_t), "pairing code")
    our_key = tool("pairing_key", kind="pairing", shared=h(our_shared), transcript=our_t)["key"]
    library_key, epoch = rand(32), 3
    sealed = tool("seal_key", wrap=our_key, epoch=epoch, recipient=h(n_id), key=h(library_key))["sealed"]
    check(open_key(pairing_key("pairing", py_shared, py_t), epoch, n_id, bytes.fromhex(sealed)) == library_key,
          "pairing library key")
    # A rekey: the member is ours, the hub is Python.
    m_doc = bytes.fromhex(tool("identity_new")["document"])
    m_key, m_id = m_doc[51:], rand(16)
    m_eph_private = rand(32)
    h_priv, h_eph = Ed25519PrivateKey.generate(), X25519PrivateKey.generate()
    h_party = {"key": raw_public(h_priv.public_key()), "eph": raw_public(h_eph.public_key()), "device": hub_id}
    m_eph = bytes.fromhex(tool("x25519", private=h(m_eph_private), public=h(h_party["eph"]))["public"])
    offer = tool("text", which="rekey_offer", device=h(m_id), hub=h(hub_id), eph=h(m_eph), key=h(m_key))["text"]
    sig = bytes.fromhex(tool("sign", document=h(m_doc), message=offer)["sig"])
    Ed25519PublicKey.from_public_bytes(m_key).verify(sig, REKEY_OFFER + m_id + hub_id + m_eph + m_key)
    m_party = {"key": m_key, "eph": m_eph, "device": m_id}
    rt = transcript("rekey", m_party, h_party)
    accept_sig = h_priv.sign(REKEY_ACCEPT + rt)
    our_rt = tool("transcript", kind="rekey", joining=arg(m_party), hub=arg(h_party))["hash"]
    check(our_rt == h(rt), "rekey transcript")
    check(tool("verify", key=h(h_party["key"]), message=tool("text", which="rekey_accept", hash=our_rt)["text"],
               sig=h(accept_sig))["ok"], "member checks accept")
    py_shared = h_eph.exchange(X25519PublicKey.from_public_bytes(m_eph))
    sealed = seal_key(pairing_key("rekey", py_shared, rt), 9, m_id, library_key)
    our_shared = tool("x25519", private=h(m_eph_private), public=h(h_party["eph"]))["shared"]
    our_key = tool("pairing_key", kind="rekey", shared=our_shared, transcript=our_rt)["key"]
    check(tool("open_key", wrap=our_key, epoch=9, recipient=h(m_id), sealed=h(sealed)).get("key") == h(library_key),
          "rekey library key")


def b64(b):
    import base64
    return base64.b64encode(b).decode()


def uid():
    return str(__import__("uuid").UUID(bytes=rand(16)))


def obj(*members):
    """Compact text of an object whose members stand in the given order."""
    return "{" + ",".join(json.dumps(k) + ":" + v for k, v in members) + "}"


def s(v):
    return json.dumps(v, ensure_ascii=False)


def messages_both_ways():
    texts = TEXTS + ["\U0001F600" * 8]
    for i in range(40):
        pair_texts = [
            obj(("t", s("pair_offer")), ("device", s(uid())), ("commit", s(b64(rand(32)))),
                ("key", s(b64(rand(32)))), ("sig", s(b64(rand(64))))),
            obj(("t", s("pair_accept")), ("eph", s(b64(rand(32)))), ("sig", s(b64(rand(64))))),
            obj(("t", s("pair_reveal")), ("eph", s(b64(rand(32))))),
            obj(("t", s("pair_key")), ("epoch", str(rng.choice([0, 7, 2**32 - 1]))), ("sealed", s(b64(rand(48))))),
            obj(("t", s("rekey_offer")), ("device", s(uid())), ("eph", s(b64(rand(32)))), ("sig", s(b64(rand(64))))),
            obj(("t", s("rekey_accept")), ("eph", s(b64(rand(32)))), ("sig", s(b64(rand(64))))),
            obj(("t", s("rekey_key")), ("epoch", str(rng.getrandbits(32))), ("sealed", s(b64(rand(48))))),
            obj(("t", s("error")), ("code", s(rng.choice(["busy", "expired", "rejected", "outdated"])))),
        ]
        for text in pair_texts:
            got = tool("pair_roundtrip", body=h(pack(text)))
            check(got.get("json") == text and got.get("body") == h(pack(text)), f"pair message {i}: {got} {text}")
            check(len(text.encode()) <= 272, "pair text length")
        vec = "{" + ",".join(f"{s(u)}:{rng.choice([0, 1, 2**64 - 1])}" for u in sorted({uid() for _ in range(3)})) + "}"
        clock = obj(("hlc", str(rng.getrandbits(64))), ("replica", s(uid())), ("counter", str(rng.getrandbits(63))))
        value = gen_value()
        fields = "[" + ",".join(obj(("field", s(name)), ("value", compact(value)), ("clock", clock))
                                for name in rng.sample(["url", "title", "notes", "is_favorite"], 2)) + "]"
        group = obj(("entity", s("bookmark")), ("uid", s(uid())), ("fields", fields),
                    ("gone", obj(("clock", clock), ("merged_into", rng.choice(["null", s(uid())])))))
        link = obj(("entity", s("link")), ("uid", s(uid())),
                   ("fields", "[" + obj(("field", s(uid())), ("value", "true"), ("clock", clock)) + "]"))
        sync_texts = [
            obj(("t", s("hello")), ("proto", "2"), ("schema", "15"), ("vector", vec), ("hub", "true"),
                ("platform", s("linux")), ("app", s(rng.choice(texts[:6])[:32].replace("\x7f", "")))),
            obj(("t", s("pull")), ("vector", vec)),
            obj(("t", s("changes")), ("groups", "[" + group + "," + link + "]"), ("covers", vec), ("last", "false")),
            obj(("t", s("ack")), ("vector", vec)),
            obj(("t", s("roster")), ("hub", s(uid())), ("devices", "[" + obj(("id", s(uid())), ("key", s(b64(rand(32))))) + "]")),
            obj(("t", s("hub_request"))),
            obj(("t", s("hub_answer")), ("allow", "false")),
            obj(("t", s("error")), ("code", s("clock_skew"))),
        ]
        for text in sync_texts:
            got = tool("sync_roundtrip", body=h(pack(text)))
            if "error" in got and "hello.app" in got["error"]:
                continue  # a generated app text with controls, refused as it should be
            if has_float(value) and '"changes"' in text[:20]:
                check(json.loads(got.get("json", "null")) == json.loads(text), f"sync values {i}")
            else:
                check(got.get("json") == text and got.get("body") == h(pack(text)), f"sync message {i}: {got} {text}")
        device = obj(("id", s(uid())), ("name", s(rng.choice(texts))), ("key", s(b64(rand(32)))),
                     ("status", s(rng.choice(["pending", "active", "revoked"]))), ("last_seen", str(rng.getrandbits(64))))
        control_texts = [
            obj(("t", s("challenge")), ("nonce", s(b64(rand(32)))), ("time", str(rng.getrandbits(64)))),
            obj(("t", s("hello")), ("device", s(uid())), ("key", s(b64(rand(32)))), ("name", s(rng.choice(texts))),
                ("app", s("1.2.3")), ("sig", s(b64(rand(64))))),
            obj(("t", s("welcome")), ("status", s("active")), ("hub", s(uid())), ("epoch", "3"),
                ("devices", "[" + device + "]"), ("online", "[" + s(uid()) + "]"), ("time", "9"),
                ("started_over", obj(("by", s(uid())), ("at", "5"), ("epoch", "2")))),
            obj(("t", s("presence")), ("device", s(uid())), ("online", "true")),
            obj(("t", s("device")), ("device", device)),
            obj(("t", s("rename")), ("device", s(uid())), ("name", s(rng.choice(texts)))),
            obj(("t", s("epoch")), ("epoch", str(rng.getrandbits(32)))),
            obj(("t", s("undeliverable")), ("to", s(uid()))),
        ]
        for text in control_texts:
            got = tool("control_roundtrip", text=text)
            check(got.get("json") == text, f"control {i}: {got} {text}")
            check(got.get("welcome") == ('"welcome"' in text[:20]), f"welcome test {i}")


for step in (json_both_ways, messages_both_ways, hostile_bodies, frames_both_ways, keys_and_texts, signatures,
             identity_with_openssl, vectors, pairing_and_rekey_runs):
    step()
    print(step.__name__, "done", file=sys.stderr)
tool.close()
if failures:
    print(f"{len(failures)} checks failed", file=sys.stderr)
    sys.exit(1)
print(f"all {checks[0]} checks passed")
