"""Independent EPISTRA message and stamp code, written from the message format's rules, for the
message library's tests.

  messages          print signed messages, one per line:
                    "<wire hex> <message id hex> <public key hex> <stamp hex or ->"
                    then "foreign <public key hex>" (another sender's key)
  titles <n> <seed> print n random byte strings and their lossy UTF-8 decoding:
                    "<bytes hex> <decoded utf-8 hex>"
  stamps <material hex> <rounds> <stamp hex>...
                    print the SHA-256 of the workblock, then each stamp's value, one per line
"""
import hashlib
import random
import sys

import msgpack
import nacl.public
import nacl.signing
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def sha256(data):
    return hashlib.sha256(data).digest()


class Sender:
    def __init__(self):
        self.signing = nacl.signing.SigningKey.generate()
        self.x25519 = nacl.public.PrivateKey.generate()
        self.public = bytes(self.x25519.public_key) + bytes(self.signing.verify_key)
        identity_hash = sha256(self.public)[:16]
        name_hash = sha256(b"epistra.delivery")[:10]
        self.delivery = sha256(name_hash + identity_hash)[:16]


def pack_elements(elements):
    return b"".join(msgpack.packb(e, use_bin_type=True) for e in elements)


def signed_message(sender, destination, elements, stamp_element=None, trailing=b""):
    """elements: the first four payload elements; stamp_element: a fifth element, if any."""
    first_four = pack_elements(elements)
    if stamp_element is None:
        payload = b"\x94" + first_four + trailing
        hashed = payload
    else:
        payload = b"\x95" + first_four + msgpack.packb(stamp_element, use_bin_type=True) + trailing
        hashed = b"\x94" + first_four
    message_id = sha256(destination + sender.delivery + hashed)
    signature = sender.signing.sign(destination + sender.delivery + hashed + message_id).signature
    return destination + sender.delivery + signature + payload, message_id


def messages():
    rng = random.Random()
    sender = Sender()
    destination = bytes(rng.getrandbits(8) for _ in range(16))
    fields = {1: b"one", 12: [b"\x01" * 16, 1700000000], 300: {"k": True}, -5: None}
    base = [1700000000.5, b"Title", "content text", fields]
    s16 = bytes(rng.getrandbits(8) for _ in range(16))
    s32 = bytes(rng.getrandbits(8) for _ in range(32))
    cases = [
        (None, b"", "-"),
        (None, b"\x01\x02\x03", "-"),
        (s16, b"", s16.hex()),
        (s32, b"", s32.hex()),
        (list(s16), b"", s16.hex()),
        (list(s32), b"\xc0\xc0", s32.hex()),
    ]
    for stamp, trailing, expected in cases:
        wire, message_id = signed_message(sender, destination, base, stamp, trailing)
        print(wire.hex(), message_id.hex(), sender.public.hex(), expected)
    print("foreign", Sender().public.hex())


def random_text_bytes(rng):
    # Mostly pieces of UTF-8 and its near misses: whole and cut sequences, surrogates, overlongs.
    pieces = [b"a", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xed\xa0\x80", b"\xc0\xaf",
              b"\xf4\x90\x80\x80", b"\xe0\x80", b"\xff", b"\x80", b"\xf0\x9f", b"\xe2\x82", b"\xef\xbf\xbd"]
    out = b""
    for _ in range(rng.randrange(0, 12)):
        if rng.random() < 0.3:
            out += bytes([rng.getrandbits(8)])
        else:
            out += rng.choice(pieces)
    return out


def titles(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        raw = random_text_bytes(rng)
        print(raw.hex() or "-", raw.decode("utf-8", "replace").encode("utf-8").hex() or "-")


def workblock(material, rounds):
    block = b""
    for i in range(rounds):
        salt = sha256(material + msgpack.packb(i))
        block += HKDF(algorithm=hashes.SHA256(), length=256, salt=salt, info=None).derive(material)
    return block


def value(block, stamp):
    digest = int.from_bytes(sha256(block + stamp), "big")
    return 256 - digest.bit_length()


def stamps(material, rounds, stamp_list):
    block = workblock(material, rounds)
    print(sha256(block).hex())
    for stamp in stamp_list:
        print(value(block, stamp))


def main():
    mode = sys.argv[1]
    if mode == "messages":
        messages()
    elif mode == "titles":
        titles(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "stamps":
        stamps(bytes.fromhex(sys.argv[2]), int(sys.argv[3]), [bytes.fromhex(s) for s in sys.argv[4:]])
    else:
        print("unknown mode")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
