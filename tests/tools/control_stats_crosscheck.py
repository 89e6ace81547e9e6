#!/usr/bin/env python3
"""Reads a control statistics map (hex on the command line) with msgpack and prints what it holds.

Line 1: "same" when packing the decoded map again gives the very bytes (so every integer is in its
shortest form, floats are 64-bit, hashes are bin and the entries are in the order written), else
"differs". Line 2: the top-level keys. Then one line per peer: its hash, its keys, and
"key=value" for every value, written with repr.
"""
import sys

import msgpack

raw = bytes.fromhex(sys.argv[1])
stats = msgpack.unpackb(raw, raw=False, strict_map_key=False)
again = msgpack.packb(stats, use_bin_type=True)
print("same" if again == raw else "differs")
print(",".join(stats.keys()))
top = {k: v for k, v in stats.items() if k != "peers"}
print(" ".join(f"{k}={v!r}" for k, v in top.items()))
for hash_, peer in stats["peers"].items():
    print(hash_.hex(), ",".join(peer.keys()))
    print(" ".join(f"{k}={v!r}" for k, v in peer.items()))
