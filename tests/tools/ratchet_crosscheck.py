#!/usr/bin/python3
"""Independent reading and writing of the ratchet files with msgpack and nacl.

Received-ratchet file: the map {"ratchet": bin 32, "received": float 64}, 61 bytes.
Ratchet ring file: the map {"signature": bin 64, "ratchets": bin}, the signature by the destination's
Ed25519 key over the "ratchets" bytes, which are a MessagePack array of 32-byte X25519 secrets, newest
first. Control-state file: the map {"signature": bin 64, "state": bin}, the signature over the
"state" bytes, a map of version, identity_hash, destination_hash, last_rotation_wall,
last_announce_wire.

  received PATH                  -> "<ratchet hex> <received>"
  ring PATH EDPUBHEX             -> "<key count> <newest X25519 public key hex>", exit 1 "bad signature"
  make-ring PATH SEEDHEX COUNT   -> writes a ring of COUNT fresh keys signed with the Ed25519 seed;
                                    prints the newest X25519 public key hex
  control PATH EDPUBHEX          -> the body's keys and values, exit 1 "bad signature"
"""
import sys

import msgpack
from nacl.exceptions import BadSignatureError
from nacl.public import PrivateKey
from nacl.signing import SigningKey, VerifyKey


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cmd_received(path):
    data = read(path)
    if len(data) != 61:
        print("length %d" % len(data))
        return 1
    # The exact layout: map of 2, "ratchet" as fixstr, bin 8 of 32, "received" as fixstr, float 64.
    if data[0] != 0x82 or data[1:9] != b"\xa7ratchet" or data[9:11] != b"\xc4\x20" \
            or data[43:52] != b"\xa8received" or data[52] != 0xcb:
        print("layout %s" % data.hex())
        return 1
    rec = msgpack.unpackb(data, raw=False)
    if list(rec.keys()) != ["ratchet", "received"] or not isinstance(rec["ratchet"], bytes) \
            or not isinstance(rec["received"], float):
        print("record %r" % (rec,))
        return 1
    print(rec["ratchet"].hex(), repr(rec["received"]))
    return 0


def cmd_ring(path, edpub):
    rec = msgpack.unpackb(read(path), raw=False)
    if list(rec.keys()) != ["signature", "ratchets"]:
        print("keys %r" % (list(rec.keys()),))
        return 1
    try:
        VerifyKey(bytes.fromhex(edpub)).verify(rec["ratchets"], rec["signature"])
    except BadSignatureError:
        print("bad signature")
        return 1
    keys = msgpack.unpackb(rec["ratchets"], raw=False)
    if not all(isinstance(k, bytes) and len(k) == 32 for k in keys):
        print("keys are not 32-byte bin values")
        return 1
    newest = bytes(PrivateKey(keys[0]).public_key) if keys else b""
    print(len(keys), newest.hex())
    return 0


def cmd_make_ring(path, seed, count):
    keys = [PrivateKey.generate() for _ in range(count)]
    packed = msgpack.packb([bytes(k) for k in keys], use_bin_type=True)
    signature = SigningKey(bytes.fromhex(seed)).sign(packed).signature
    with open(path, "wb") as f:
        f.write(msgpack.packb({"signature": signature, "ratchets": packed}, use_bin_type=True))
    print(bytes(keys[0].public_key).hex())
    return 0


def cmd_control(path, edpub):
    rec = msgpack.unpackb(read(path), raw=False)
    try:
        VerifyKey(bytes.fromhex(edpub)).verify(rec["state"], rec["signature"])
    except BadSignatureError:
        print("bad signature")
        return 1
    body = msgpack.unpackb(rec["state"], raw=False)
    out = []
    for k, v in body.items():
        out.append("%s=%s" % (k, v.hex() if isinstance(v, bytes) else repr(v)))
    print(" ".join(out))
    return 0


def main(argv):
    cmd = argv[1]
    if cmd == "received":
        return cmd_received(argv[2])
    if cmd == "ring":
        return cmd_ring(argv[2], argv[3])
    if cmd == "make-ring":
        return cmd_make_ring(argv[2], argv[3], int(argv[4]))
    if cmd == "control":
        return cmd_control(argv[2], argv[3])
    print("unknown command")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
