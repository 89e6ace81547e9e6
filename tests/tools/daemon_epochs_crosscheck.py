#!/usr/bin/python3
"""The message daemon's four admission epochs, computed with hashlib from their pre-images.

  ENFORCE COST BLACKHOLED KNOWN RATCHETS SIZE
    ENFORCE 0 or 1; COST the delivery stamp cost (0 for none); BLACKHOLED identity hashes as hex,
    comma separated, in any order; KNOWN "desthex=publickeyhex" pairs, comma separated; RATCHETS
    32-byte public keys as hex, comma separated, in any order; "-" for an empty list; SIZE the
    transfer limit as a float text.
  -> four lines: policy, keys, budget and storage health as hex, then the budget pre-image.
"""
import hashlib
import sys


def items(arg):
    return [] if arg == "-" else arg.split(",")


def main(argv):
    enforce, cost, blackholed, known, ratchets, size = argv[1:7]
    policy = b"epistrad admission policy v1" + bytes([int(enforce), int(cost)])
    policy += b"".join(sorted(bytes.fromhex(h) for h in items(blackholed)))
    keys = b"epistrad admission keys v1"
    for pair in sorted(items(known)):
        dest, key = pair.split("=")
        keys += dest.encode() + bytes.fromhex(key)
    keys += b"".join(sorted(bytes.fromhex(k) for k in items(ratchets)))
    text = repr(float(size))
    if text.endswith(".0"):
        text = text[:-2]
    budget = ("epistrad file admission v1:%s:268435456:134217727" % text).encode()
    health = b"epistrad file admission storage schema v1"
    for pre in (policy, keys, budget, health):
        print(hashlib.sha256(pre).hexdigest())
    print(budget.decode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
