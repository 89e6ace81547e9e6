"""Decodes a resource advertisement written by the C++ code with Python's msgpack.

  <hex> [noq]   check the sample advertisement of the resource tests; prints "ok"

Checks the map's keys and their order, every value and its MessagePack type, and that Python's own
encoder writes the same bytes.
"""
import sys

import msgpack

KEYS = ["t", "d", "n", "h", "r", "o", "i", "l", "q", "f", "m"]


def expected(noq):
    h = bytes(range(32))
    o = b"\xff" + h[1:]
    return {
        "t": 70000,
        "d": 65536,
        "n": 151,
        "h": h,
        "r": b"\xde\xad\xbe\xef",
        "o": o,
        "i": 2,
        "l": 3,
        "q": None if noq else b"\x5a" * 16,
        "f": 0 if noq else 0x01 | 0x04 | 0x10,
        "m": bytes(i % 256 for i in range(74 * 4)),
    }


def main():
    data = bytes.fromhex(sys.argv[1])
    noq = len(sys.argv) > 2 and sys.argv[2] == "noq"
    if data[0] != 0x8B:
        print("not an 11-entry fixmap: %02x" % data[0])
        return 1
    got = msgpack.unpackb(data, raw=False)
    want = expected(noq)
    if list(got.keys()) != KEYS:
        print("keys: %r" % (list(got.keys()),))
        return 1
    for key in KEYS:
        if got[key] != want[key] or type(got[key]) is not type(want[key]):
            print("field %s: %r, expected %r" % (key, got[key], want[key]))
            return 1
    again = msgpack.packb(want, use_bin_type=True)
    if again != data:
        print("python encodes differently: %s" % again.hex())
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
