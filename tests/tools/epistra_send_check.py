"""Checks a saved EPISTRA message file against its sender's identity file, written from the message
format's rules, for the message daemon's one-shot send tests.

  verify <message file> <sender identity file> <destination hex>
      print "verified", then "content <hex>", then "field <id> <value hex>" per field in id order;
      or one line "fault <what>" when the file is not a message the sender signed for that
      destination
"""
import hashlib
import sys

import msgpack
import nacl.exceptions
import nacl.public
import nacl.signing


def sha256(data):
    return hashlib.sha256(data).digest()


def verify(wire, identity, destination):
    if len(identity) != 64:
        return "fault identity file is not 64 bytes"
    x25519 = nacl.public.PrivateKey(identity[:32])
    signing = nacl.signing.SigningKey(identity[32:])
    public = bytes(x25519.public_key) + bytes(signing.verify_key)
    delivery = sha256(sha256(b"epistra.delivery")[:10] + sha256(public)[:16])[:16]
    if len(wire) < 97:
        return "fault shorter than 97 bytes"
    if wire[:16] != destination:
        return "fault destination " + wire[:16].hex()
    if wire[16:32] != delivery:
        return "fault source does not belong to the sender's key"
    payload = wire[96:]
    unpacker = msgpack.Unpacker(raw=True, strict_map_key=False)
    unpacker.feed(payload)
    count = unpacker.read_array_header()
    elements = [unpacker.unpack() for _ in range(min(count, 4))]
    if count >= 5:
        # The stamp stays out of the id: the first four elements under a four-element header.
        hashed = b"\x94" + payload[1:unpacker.tell()]
    else:
        hashed = payload
    message_id = sha256(wire[:32] + hashed)
    try:
        signing.verify_key.verify(wire[:32] + hashed + message_id, wire[32:96])
    except nacl.exceptions.BadSignatureError:
        return "fault bad signature"
    lines = ["verified", "content " + bytes(elements[2]).hex()]
    fields = elements[3] if isinstance(elements[3], dict) else {}
    for key in sorted(fields):
        value = fields[key]
        lines.append("field %d %s" % (key, value.hex() if isinstance(value, bytes) else repr(value)))
    return "\n".join(lines)


def main():
    if sys.argv[1] != "verify":
        raise SystemExit("unknown mode")
    with open(sys.argv[2], "rb") as f:
        wire = f.read()
    with open(sys.argv[3], "rb") as f:
        identity = f.read()
    print(verify(wire, identity, bytes.fromhex(sys.argv[4])))


if __name__ == "__main__":
    main()
