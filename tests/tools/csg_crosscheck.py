#!/usr/bin/python3
# Checks a detached signature file on its own: the Ed25519 signature in the first 64 bytes over
# the rest, under the Ed25519 half of the given 64-byte public key, and the envelope's digest,
# signer and key against the signed file.
import hashlib
import sys

import msgpack
import nacl.exceptions
import nacl.signing

csg_path, signed_path, pubkey_hex = sys.argv[1:4]
csg = open(csg_path, "rb").read()
content = open(signed_path, "rb").read()
pubkey = bytes.fromhex(pubkey_hex)

try:
    nacl.signing.VerifyKey(pubkey[32:]).verify(csg[64:], csg[:64])
except nacl.exceptions.BadSignatureError:
    print("signature does not verify")
    sys.exit(1)

envelope = msgpack.unpackb(csg[64:], raw=False)
assert list(envelope.keys()) == ["hashtype", "hash", "meta"], envelope.keys()
assert envelope["hashtype"] == "sha256"
assert envelope["hash"] == hashlib.sha256(content).digest()
assert list(envelope["meta"].keys())[:2] == ["signer", "pubkey"]
assert envelope["meta"]["pubkey"] == pubkey
assert envelope["meta"]["signer"] == hashlib.sha256(pubkey).digest()[:16]
print("ok")
