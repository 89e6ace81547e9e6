"""Cross-checks the C++ MessagePack writer and reader against Python's msgpack.

  check <hex>   decode our bytes and compare with the expected record; prints "ok"
  write         print the same record encoded by Python, as hex
  json <hex>    decode our bytes strictly (text must be str, nothing may follow) and print them as
                JSON, so a test can compare the whole structure, floats and integers told apart;
                bytes show as {"bin": "<hex>"}
"""
import json
import sys

import msgpack

RECORD = {
    "name": "node-1",
    "hash": b"\x00\xff\x10",
    "small": 7,
    "big": 1 << 40,
    "neg": -129,
    "when": 1700000000.25,
    "ok": True,
    "none": None,
    "list": [1, "two", b"\x03"],
}


def bytes_as_json(value):
    if isinstance(value, bytes):
        return {"bin": value.hex()}
    raise TypeError("not JSON serialisable: %r" % (value,))


def main():
    if sys.argv[1] == "check":
        data = bytes.fromhex(sys.argv[2])
        got = msgpack.unpackb(data, raw=False, strict_map_key=False)
        if got != RECORD:
            print("mismatch: %r" % (got,))
            return 1
        if list(got.keys()) != list(RECORD.keys()):
            print("key order differs: %r" % (list(got.keys()),))
            return 1
        # Byte for byte the same as Python's own canonical encoding.
        if msgpack.packb(RECORD, use_bin_type=True) != data:
            print("encoding differs: %s" % msgpack.packb(RECORD, use_bin_type=True).hex())
            return 1
        print("ok")
        return 0
    if sys.argv[1] == "write":
        print(msgpack.packb(RECORD, use_bin_type=True).hex())
        return 0
    if sys.argv[1] == "json":
        data = bytes.fromhex(sys.argv[2])
        got = msgpack.unpackb(data, raw=False, strict_map_key=False)
        print(json.dumps(got, separators=(",", ":"), default=bytes_as_json))
        return 0
    print("unknown mode")
    return 2


if __name__ == "__main__":
    sys.exit(main())
