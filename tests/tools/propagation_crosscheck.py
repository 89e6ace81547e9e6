"""Independent reading of propagation uploads and writing of node policy records, for the
propagation and message libraries' tests.

  open UPLOADHEX SECRETHEX IDENTITYHASHHEX
        decode an upload [timestamp, [payload]], split the payload into packed data and the 32-byte
        node stamp, open the message after the 16-byte destination hash with the recipient's X25519
        secret; prints "<timestamp> <destination hex> <plaintext hex> <transient id hex> <stamp value>"
        (the value over a 1000-round workblock of the transient id), exit 1 if it does not open
  wrapper PATH
        reads an upload from the file; prints "<timestamp> <entry count> <first entry length>"
  policy-forms COST LIMIT RECORDED
        prints "<case> <hex>" lines: one node policy as maps keyed by str, bin and integer, with an
        unknown key, with integers for the floats, and a map missing a field
"""
import hashlib
import os
import sys

import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from epistra_message_crosscheck import value, workblock  # noqa: E402
from token_crosscheck import identity_decrypt  # noqa: E402


def decode_upload(data):
    upload = msgpack.unpackb(data, raw=False)
    if not (isinstance(upload, list) and len(upload) == 2 and isinstance(upload[0], float)
            and isinstance(upload[1], list) and all(isinstance(e, bytes) for e in upload[1])):
        raise SystemExit("not [timestamp, [payload]]: %r" % (upload,))
    return upload


def cmd_open(data, secret, identity_hash):
    timestamp, entries = decode_upload(data)
    payload = entries[0]
    packed, stamp = payload[:-32], payload[-32:]
    plain = identity_decrypt(secret, identity_hash, packed[16:])
    if plain is None:
        print("refused")
        return 1
    transient = hashlib.sha256(packed).digest()
    print(repr(timestamp), packed[:16].hex(), plain.hex(), transient.hex(), value(workblock(transient, 1000), stamp))
    return 0


def cmd_wrapper(data):
    timestamp, entries = decode_upload(data)
    print(repr(timestamp), len(entries), len(entries[0]))
    return 0


def cmd_policy_forms(cost, limit, recorded):
    names = ["stamp_cost", "transfer_limit_kb", "recorded_at"]
    values = [cost, limit, recorded]
    forms = {
        "str": {n: v for n, v in zip(names, values)},
        "bin": {n.encode(): v for n, v in zip(names, values)},
        "int": {i: v for i, v in enumerate(values)},
        # Reordered, with a key this reader does not know.
        "unknown": {"recorded_at": recorded, "extra": [1, "x"], "stamp_cost": cost, "transfer_limit_kb": limit},
        "integers": {"stamp_cost": cost, "transfer_limit_kb": int(limit), "recorded_at": int(recorded)},
        "missing": {"stamp_cost": cost, "recorded_at": recorded},
    }
    for case, form in forms.items():
        print(case, msgpack.packb(form, use_bin_type=True).hex())
    return 0


def main(argv):
    if argv[1] == "open":
        return cmd_open(bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), bytes.fromhex(argv[4]))
    if argv[1] == "wrapper":
        with open(argv[2], "rb") as f:
            return cmd_wrapper(f.read())
    if argv[1] == "policy-forms":
        return cmd_policy_forms(int(argv[2]), float(argv[3]), float(argv[4]))
    print("unknown command")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
