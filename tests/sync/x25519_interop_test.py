#!/usr/bin/python3
"""Our X25519 agreements against python3-cryptography's, both ways, for random keys.

usage: x25519_interop_test.py NT_SYNC_TOOL [COUNT]
"""

import json
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization

TOOL = sys.argv[1]
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 100
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


pairs = [(X25519PrivateKey.generate(), X25519PrivateKey.generate()) for _ in range(COUNT)]
hexes = [(mine.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption()).hex(),
          theirs.public_key().public_bytes(**RAW).hex()) for mine, theirs in pairs]
# One process takes every agreement (starting one of the instrumented build costs more than
# the agreement), a line each.
requests = "".join(json.dumps({"args": ["x25519", private, peer]}) + "\n" for private, peer in hexes)
answer = subprocess.run([TOOL, "batch"], input=requests, capture_output=True, text=True, check=True).stdout
answers = answer.split(".\n")
assert answers[-1] == "" and len(answers) == COUNT + 1, answer[-400:]

for (mine, theirs), text in zip(pairs, answers):
    public, shared = text.split()
    # Our public key is theirs for the same private key, and both sides reach one value.
    assert public == mine.public_key().public_bytes(**RAW).hex(), public
    assert shared == mine.exchange(theirs.public_key()).hex(), shared
    assert shared == theirs.exchange(mine.public_key()).hex(), shared
print(f"{COUNT} agreements agree both ways")
