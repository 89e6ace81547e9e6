#!/usr/bin/python3
"""Independent link key derivation and initiator handshake with nacl and cryptography.

Link keys: HKDF-SHA256 over the X25519 shared secret, salt = the 16-byte link id, no info,
64 bytes for mode 1 and 32 for mode 0; the first half is the HMAC key, the second the AES key.
Link id: first 16 bytes of SHA-256(0x02 | destination hash | 0x00 | request[:64]).

  link_crosscheck.py derive SECRET PEERPUB LINKID MODE
      -> key material in hex
  link_crosscheck.py request SECRET EDSEED
      -> the 67-byte link request in hex
  link_crosscheck.py finish SECRET DEST REQUEST PROOF DESTPUB RTT
      -> checks the proof signature, then prints "<link id> <key material> <rtt token>" in hex;
         exit 1 with "refused" when the signature does not verify
"""
import os
import struct
import sys
from hashlib import sha256

import nacl.bindings
import nacl.exceptions
import nacl.signing
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import token_crosscheck  # noqa: E402


def derive(secret, peer_public, link_id, mode):
    length = {0: 32, 1: 64}[mode]
    shared = nacl.bindings.crypto_scalarmult(secret, peer_public)
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=link_id, info=None).derive(shared)


def link_id_of(dest, request):
    return sha256(b"\x02" + dest + b"\x00" + request[:64]).digest()[:16]


def signalling(mtu, mode):
    value = (mode & 7) << 21 | (mtu & 0x1FFFFF)
    return value.to_bytes(3, "big")


def main():
    op = sys.argv[1]
    if op == "derive":
        secret, peer, link_id = (bytes.fromhex(a) for a in sys.argv[2:5])
        mode = int(sys.argv[5])
        print(derive(secret, peer, link_id, mode).hex())
        return 0
    if op == "request":
        secret, seed = (bytes.fromhex(a) for a in sys.argv[2:4])
        x_pub = nacl.bindings.crypto_scalarmult_base(secret)
        ed_pub = bytes(nacl.signing.SigningKey(seed).verify_key)
        print((x_pub + ed_pub + signalling(500, 1)).hex())
        return 0
    if op == "finish":
        secret, dest, request, proof, dest_pub = (bytes.fromhex(a) for a in sys.argv[2:7])
        rtt = float(sys.argv[7])
        link_id = link_id_of(dest, request)
        signature, responder_pub, trailer = proof[:64], proof[64:96], proof[96:]
        try:
            nacl.signing.VerifyKey(dest_pub).verify(link_id + responder_pub + dest_pub + trailer, signature)
        except nacl.exceptions.BadSignatureError:
            print("refused")
            return 1
        keys = derive(secret, responder_pub, link_id, 1)
        rtt_token = token_crosscheck.encrypt(keys, b"\xcb" + struct.pack(">d", rtt))
        print(link_id.hex(), keys.hex(), rtt_token.hex())
        return 0
    raise SystemExit("unknown operation")


if __name__ == "__main__":
    sys.exit(main())
