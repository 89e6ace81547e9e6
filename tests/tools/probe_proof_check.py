"""Checks a probe responder's proof with Python's nacl.

  probe_proof_check.py <ed25519 public key hex> <probe packet hex> <proof packet hex>

The probe's packet hash is computed here from the raw packet: SHA-256 of the flags' low four bits
followed by everything after the hops byte (and after the transport id for two-address headers).
The proof must be 83 bytes: flags 0x03, hops 0, the first 16 bytes of that hash, context 0, then
the signature of the full hash. Prints "ok" or what differs.
"""
import hashlib
import sys

import nacl.exceptions
import nacl.signing


def main():
    key = bytes.fromhex(sys.argv[1])
    probe = bytes.fromhex(sys.argv[2])
    proof = bytes.fromhex(sys.argv[3])
    two_addresses = bool(probe[0] & 0x40)
    hashable = bytes([probe[0] & 0x0F]) + (probe[18:] if two_addresses else probe[2:])
    full = hashlib.sha256(hashable).digest()
    if len(proof) != 83:
        print("length %d" % len(proof))
        return 1
    if proof[0] != 0x03 or proof[1] != 0 or proof[18] != 0:
        print("header %s" % proof[:19].hex())
        return 1
    if proof[2:18] != full[:16]:
        print("destination %s, expected %s" % (proof[2:18].hex(), full[:16].hex()))
        return 1
    try:
        nacl.signing.VerifyKey(key).verify(full, proof[19:])
    except nacl.exceptions.BadSignatureError:
        print("bad signature")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
