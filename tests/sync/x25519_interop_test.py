#!/usr/bin/python3
"""Our X25519 agreements against python3-cryptography's, both ways, for random keys.

usage: x25519_interop_test.py NT_SYNC_TOOL [COUNT]
"""

import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization

TOOL = sys.argv[1]
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 100
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def ours(private_hex, peer_hex):
    out = subprocess.run([TOOL, "x25519", private_hex, peer_hex], capture_output=True, text=True,
                         check=True).stdout.split()
    return out[0], out[1]


for _ in range(COUNT):
    mine = X25519PrivateKey.generate()
    theirs = X25519PrivateKey.generate()
    mine_hex = mine.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                  serialization.NoEncryption()).hex()
    their_pub = theirs.public_key().public_bytes(**RAW)
    public, shared = ours(mine_hex, their_pub.hex())
    # Our public key is theirs for the same private key, and both sides reach one value.
    assert public == mine.public_key().public_bytes(**RAW).hex(), public
    assert shared == mine.exchange(theirs.public_key()).hex(), shared
    assert shared == theirs.exchange(mine.public_key()).hex(), shared
print(f"{COUNT} agreements agree both ways")
