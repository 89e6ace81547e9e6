"""Proof-of-work stamps for downloaded messages, written from the stamp rules, for the message
daemon's download policy tests.

  stamps <message id hex> <cost>
      print "good <hex>" (a 32-byte stamp whose value over the 3000-round workblock of the message
      id reaches the cost) and "bad <hex>" (one that stays below it)
"""
import os
import sys
from hashlib import sha256

from epistra_message_crosscheck import workblock

MESSAGE_ROUNDS = 3000


def leading_zeros(digest):
    return 256 - int.from_bytes(digest, "big").bit_length()


def search(base, cost, good):
    while True:
        stamp = os.urandom(32)
        h = base.copy()
        h.update(stamp)
        if (leading_zeros(h.digest()) >= cost) == good:
            return stamp


def main():
    if len(sys.argv) != 4 or sys.argv[1] != "stamps":
        print(__doc__, file=sys.stderr)
        return 2
    material = bytes.fromhex(sys.argv[2])
    cost = int(sys.argv[3])
    base = sha256(workblock(material, MESSAGE_ROUNDS))
    print("good", search(base, cost, True).hex())
    print("bad", search(base, cost, False).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
