"""Independent "/offer" request bodies and peering keys, written from the offer format's rules, for
the propagation library's tests.

  bodies        print "<case> <hex>" lines: offer bodies in their shortest forms, as an offering
                relay writes them
  key <node hash hex> <peer hash hex> <cost> [<other peer hash hex>]
                search a peering key over node hash || peer hash (25-round workblock) whose value
                reaches the cost while the same key with its last bit flipped stays below it (and,
                given another peer, the key over node hash || other peer hash too);
                print "<key hex> <flipped key hex>"
  body <hex>    read an "/offer" request body as one value and print "<shape> <key hex or -> <ids>
                <shortest>": shape "ok" for [bin, [bin, ...]] (else "other"), the ids as hex joined
                by commas (or -), and whether packing it again gives the same bytes
  transfer <file>
                read a sync transfer payload and print "<shape> <count>" and then the SHA-256 of
                each message, one a line: shape "ok" for [float 64, [bin, ...]] in shortest form
  decode <hex> ...
                read each "/offer" reply as one value and print "<value> <shortest>" lines: the
                value (true, false, nil, a decimal integer, or [<bin hex>,...]) and whether
                packing it again gives the same bytes
"""
import os
import sys

import msgpack

from epistra_message_crosscheck import value, workblock

PEERING_KEY_ROUNDS = 25


def ident(n):
    return bytes([n]) * 32


def offer(key, ids):
    return msgpack.packb([key, ids], use_bin_type=True)


def bodies():
    cases = [
        ("no_key_no_ids", offer(b"", [])),
        ("no_key_three", offer(b"", [ident(1), ident(2), ident(3)])),
        ("no_key_duplicate", offer(b"", [ident(1), ident(1), ident(2)])),
        ("key16_no_ids", offer(bytes(16), [])),
        ("key32_one", offer(bytes(range(32)), [ident(9)])),
        ("no_key_sixteen", offer(b"", [ident(i) for i in range(16)])),
    ]
    for name, body in cases:
        print(name, body.hex())


def key(node_hash, peer_hash, cost, other_hash=None):
    block = workblock(node_hash + peer_hash, PEERING_KEY_ROUNDS)
    # A key at a low cost reaches it for another pairing now and then (1 in 2^cost): a test that
    # shows the key is bound to its peer needs one that does not.
    other = workblock(node_hash + other_hash, PEERING_KEY_ROUNDS) if other_hash else None
    while True:
        stamp = os.urandom(32)
        flipped = stamp[:31] + bytes([stamp[31] ^ 1])
        if other is not None and value(other, stamp) >= cost:
            continue
        if value(block, stamp) >= cost and value(block, flipped) < cost:
            print(stamp.hex(), flipped.hex())
            return


def shown(v):
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "nil"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, list) and all(isinstance(e, bytes) for e in v):
        return "[" + ",".join(e.hex() for e in v) + "]"
    return "other"


def decode(replies):
    for reply in replies:
        raw = bytes.fromhex(reply)
        v = msgpack.unpackb(raw, raw=False)
        print(shown(v), "yes" if msgpack.packb(v, use_bin_type=True) == raw else "no")


def body(raw):
    v = msgpack.unpackb(raw, raw=False)
    ok = (isinstance(v, list) and len(v) == 2 and isinstance(v[0], bytes) and isinstance(v[1], list)
          and all(isinstance(e, bytes) for e in v[1]))
    if not ok:
        print("other - - no")
        return
    shortest = msgpack.packb(v, use_bin_type=True) == raw
    ids = ",".join(e.hex() for e in v[1]) or "-"
    print("ok", v[0].hex() or "-", ids, "yes" if shortest else "no")


def transfer(path):
    import hashlib
    with open(path, "rb") as f:
        raw = f.read()
    v = msgpack.unpackb(raw, raw=False, max_bin_len=len(raw))
    ok = (isinstance(v, list) and len(v) == 2 and isinstance(v[0], float) and raw[1] == 0xCB
          and isinstance(v[1], list) and all(isinstance(e, bytes) for e in v[1])
          and msgpack.packb(v, use_bin_type=True, use_single_float=False) == raw)
    print("ok" if ok else "other", len(v[1]) if isinstance(v, list) and len(v) == 2 and isinstance(v[1], list) else 0)
    if ok:
        for e in v[1]:
            print(hashlib.sha256(e).hexdigest())


def main():
    if sys.argv[1] == "bodies":
        bodies()
    elif sys.argv[1] == "key":
        key(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4]),
            bytes.fromhex(sys.argv[5]) if len(sys.argv) > 5 else None)
    elif sys.argv[1] == "body":
        body(bytes.fromhex(sys.argv[2]))
    elif sys.argv[1] == "transfer":
        transfer(sys.argv[2])
    elif sys.argv[1] == "decode":
        decode(sys.argv[2:])
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
