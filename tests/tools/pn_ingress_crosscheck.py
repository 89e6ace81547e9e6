"""Relay transfer wrappers with node stamps, written from the stamp rules, for the message daemon's
relay ingress tests.

  wrappers <cost>
      print "<case> <hex>" lines: wrappers [timestamp, [message, ...]] whose messages end in a
      32-byte stamp; a good stamp's value over the 1000-round workblock of the transient id
      (SHA-256 of the message before the stamp) reaches the cost, a bad one stays below it
  decode <hex> ...
      print one line per value: "<type> <value>" as Python's msgpack reads it
"""
import os
import sys
from hashlib import sha256

import msgpack

from epistra_message_crosscheck import workblock

RELAY_ROUNDS = 1000


def leading_zeros(digest):
    return 256 - int.from_bytes(digest, "big").bit_length()


def stamped(length, cost, good):
    body = os.urandom(length - 32)
    base = sha256(workblock(sha256(body).digest(), RELAY_ROUNDS))
    while True:
        stamp = os.urandom(32)
        h = base.copy()
        h.update(stamp)
        if (leading_zeros(h.digest()) >= cost) == good:
            return body + stamp


def wrapper(messages):
    return msgpack.packb([1700000000.5, messages], use_bin_type=True)


def wrappers(cost):
    cases = [
        ("one_145", [stamped(145, cost, True)]),
        ("one_144", [stamped(144, cost, True)]),
        ("two_good", [stamped(200, cost, True), stamped(300, cost, True)]),
        ("good_bad_good", [stamped(160, cost, True), stamped(170, cost, False), stamped(180, cost, True)]),
        ("one_bad", [stamped(150, cost, False)]),
        ("empty", []),
        # Within one link packet.
        ("packet_two_good", [stamped(150, cost, True), stamped(160, cost, True)]),
        ("packet_good_bad", [stamped(150, cost, True), stamped(155, cost, False)]),
    ]
    for name, messages in cases:
        print(name, wrapper(messages).hex())


def single(cost):
    message = stamped(150, cost, True)
    return wrapper([message]).hex() + " " + sha256(message[:-32]).hexdigest()


def singles(count, cost):
    # One-message wrappers and the transient id of each message; the workblocks on four processes.
    from multiprocessing import Pool

    with Pool(4) as pool:
        for line in pool.map(single, [cost] * count):
            print(line)


def decode(items):
    for item in items:
        v = msgpack.unpackb(bytes.fromhex(item), raw=False)
        print(type(v).__name__, v)


def main():
    if sys.argv[1] == "wrappers":
        wrappers(int(sys.argv[2]))
    elif sys.argv[1] == "singles":
        singles(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "decode":
        decode(sys.argv[2:])
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
