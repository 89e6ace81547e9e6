"""Relay recovery fixtures written independently of the relay library, for its tests.

  build <dir> <stamp value>
      writes <dir>/legacy, a legacy relay tree holding three relay envelopes (random bytes whose
      length is a multiple of 16 and at least 112, each ending in a stamp of at least the given value
      over the 1000-round workblock of its transient id), and two manifests listing them:
      <dir>/manifest_map (maps keyed by bin field names) and <dir>/manifest_array (arrays).
      Prints one line per envelope: "<path> <size> <transient id hex> <stamp value>".
"""
import os
import random
import sys
from hashlib import sha256

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from epistra_message_crosscheck import value, workblock  # noqa: E402

RELAY_ROUNDS = 1000


def envelope(rng, blocks):
    # Destination, ephemeral key, IV, cipher blocks, HMAC: all random here, as a relay sees them.
    return bytes(rng.getrandbits(8) for _ in range(16 * blocks))


def stamped(rng, body, minimum):
    tid = sha256(body).digest()
    block = workblock(tid, RELAY_ROUNDS)
    while True:
        stamp = bytes(rng.getrandbits(8) for _ in range(32))
        v = value(block, stamp)
        if v >= minimum:
            return body + stamp, tid, v


def entry_map(path, image, tid):
    return {b"archive_relative_path": path.encode(), b"content_hash": sha256(image).digest(),
            b"transient_id": tid, b"stamped": True, b"stored_at": 1700000000.5}


def entry_array(path, image, tid):
    return [path, list(sha256(image).digest()), list(tid), True, 1700000000.5]


def build(out, minimum):
    rng = random.Random(89)
    legacy = os.path.join(out, "legacy")
    os.makedirs(os.path.join(legacy, "msgs", "sub"))
    os.makedirs(os.path.join(legacy, "empty"))
    maps, arrays = [], []
    for path, blocks in (("msgs/e1", 7), ("msgs/sub/e2", 12), ("e3", 30)):
        image, tid, v = stamped(rng, envelope(rng, blocks), minimum)
        with open(os.path.join(legacy, path), "wb") as f:
            f.write(image)
        maps.append(entry_map(path, image, tid))
        arrays.append(entry_array(path, image, tid))
        print(path, len(image), tid.hex(), v)
    with open(os.path.join(out, "manifest_map"), "wb") as f:
        f.write(msgpack.packb({b"version": 2, b"provenance": b"operator export of relay-1", b"entries": maps},
                              use_bin_type=True))
    with open(os.path.join(out, "manifest_array"), "wb") as f:
        f.write(msgpack.packb([2, "operator export of relay-1", arrays], use_bin_type=True))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "build":
        build(sys.argv[2], int(sys.argv[3]))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
