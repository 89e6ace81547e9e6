#!/usr/bin/python3
"""Independent announce, hash and access-key computations (hashlib, nacl, cryptography).

Announce payload: public key (64: X25519 ‖ Ed25519) ‖ name hash (10) ‖ random hash (10)
‖ [ratchet (32)] ‖ signature (64) ‖ [app data]. Signed data: destination hash (16) ‖ public key
‖ name hash ‖ random hash ‖ [ratchet] ‖ [app data]. Name hash: SHA-256(name)[:10]; identity hash:
SHA-256(public key)[:16]; destination hash: SHA-256(name hash ‖ identity hash)[:16], or of the
name hash alone for a destination without identity.

  hashes NAMEHEX [IDHASHHEX]   -> "<name hash> <destination hash>"
  verify DESTHEX PAYLOADHEX FLAG  -> exit 0 and "valid <identity hash>", exit 1 "invalid"
  make PRIVHEX NAMEHEX WIRETIME RATCHETHEX|- APPHEX|-  -> "<destination hash> <payload>"
  ifac NAMEHEX|- PASSHEX|- SALTHEX -> "<key> <signature> <ed25519 public key>"
  ifac-sign KEYHEX PACKETHEX N...  -> one access-coded packet per code size N, one per line
  ifac-verify KEYHEX N:CODEDHEX...  -> the plain packet of each, or "invalid", one per line
  path-request PACKETHEX  -> "<header destination> <requested> <transport id>|- <tag>", exit 1
                             and "malformed <why>" when the packet is not a well-formed request

Access-coded packet of a plain packet p with an n-byte code: code = last n bytes of the Ed25519
signature of p under the key's last 32 bytes; mask = HKDF-SHA256(ikm code, salt key, no info,
length len(p) + n); the coded packet is [p0 | 0x80, p1] + code + p[2:], every byte outside the
code XORed with the mask at its own position, and bit 7 of byte 0 set again after masking.
Every text argument is hex so the shell never sees it.

Path request: flags byte 0x08 (one address, broadcast, plain destination, data), hops 0, the
16-byte destination, context 0x00, then a payload of at most 48 bytes: the requested destination
(16), the requesting transport id (16) when present, and a 16-byte tag.
"""
import os
import sys
from hashlib import sha256

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from nacl.exceptions import BadSignatureError
from nacl.public import PrivateKey
from nacl.signing import SigningKey, VerifyKey


def name_hash(name):
    return sha256(name).digest()[:10]


def dest_hash(nh, identity_hash=None):
    return sha256(nh + (identity_hash or b"")).digest()[:16]


def cmd_hashes(args):
    nh = name_hash(bytes.fromhex(args[0]))
    ih = bytes.fromhex(args[1]) if len(args) > 1 else None
    print(nh.hex(), dest_hash(nh, ih).hex())
    return 0


def cmd_verify(args):
    dest, payload, flag = bytes.fromhex(args[0]), bytes.fromhex(args[1]), args[2] == "1"
    pub, nh, rnd = payload[:64], payload[64:74], payload[74:84]
    at = 84
    ratchet = b""
    if flag:
        ratchet, at = payload[84:116], 116
    sig = payload[at:at + 64]
    app = payload[at + 64:]
    signed = dest + pub + nh + rnd + ratchet + app
    try:
        VerifyKey(pub[32:]).verify(signed, sig)
    except (BadSignatureError, ValueError):
        print("invalid")
        return 1
    print("valid", sha256(pub).digest()[:16].hex())
    return 0


def cmd_make(args):
    priv, name, wire_time = bytes.fromhex(args[0]), bytes.fromhex(args[1]), int(args[2])
    ratchet = b"" if args[3] == "-" else bytes.fromhex(args[3])
    app = b"" if args[4] == "-" else bytes.fromhex(args[4])
    x_pub = bytes(PrivateKey(priv[:32]).public_key)
    signer = SigningKey(priv[32:])
    pub = x_pub + bytes(signer.verify_key)
    nh = name_hash(name)
    dest = dest_hash(nh, sha256(pub).digest()[:16])
    rnd = os.urandom(5) + wire_time.to_bytes(5, "big")
    sig = signer.sign(dest + pub + nh + rnd + ratchet + app).signature
    print(dest.hex(), (pub + nh + rnd + ratchet + sig + app).hex())
    return 0


def cmd_ifac(args):
    material = b""
    for part in args[:2]:
        if part != "-":
            material += sha256(bytes.fromhex(part)).digest()
    origin = sha256(material).digest()
    key = HKDF(algorithm=hashes.SHA256(), length=64, salt=bytes.fromhex(args[2]), info=None).derive(origin)
    signer = SigningKey(key[32:])
    sig = signer.sign(sha256(key).digest()).signature
    print(key.hex(), sig.hex(), bytes(signer.verify_key).hex())
    return 0


def packet_mask(code, key, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=key, info=None).derive(code)


def ifac_code(packet, key, n):
    return SigningKey(key[32:]).sign(packet).signature[-n:]


def cmd_ifac_sign(args):
    key, packet = bytes.fromhex(args[0]), bytes.fromhex(args[1])
    for n in (int(a) for a in args[2:]):
        code = ifac_code(packet, key, n)
        q = bytes([packet[0] | 0x80, packet[1]]) + code + packet[2:]
        mask = packet_mask(code, key, len(q))
        out = bytearray(x ^ m for x, m in zip(q, mask))
        out[2:2 + n] = code
        out[0] |= 0x80
        print(bytes(out).hex())
    return 0


def cmd_ifac_verify(args):
    key = bytes.fromhex(args[0])
    for item in args[1:]:
        n_text, coded_hex = item.split(":")
        n, raw = int(n_text), bytes.fromhex(coded_hex)
        if not (1 <= n <= 64 and len(raw) > n + 2 and raw[0] & 0x80):
            print("invalid")
            continue
        code = raw[2:2 + n]
        mask = packet_mask(code, key, len(raw))
        plain = bytes([(raw[0] ^ mask[0]) & 0x7F, raw[1] ^ mask[1]])
        plain += bytes(x ^ m for x, m in zip(raw[2 + n:], mask[2 + n:]))
        print(plain.hex() if ifac_code(plain, key, n) == code else "invalid")
    return 0


def cmd_path_request(args):
    raw = bytes.fromhex(args[0])
    if len(raw) < 19:
        print("malformed short header")
        return 1
    flags, hops, dest, context, payload = raw[0], raw[1], raw[2:18], raw[18], raw[19:]
    header_type, transport_type = (flags >> 6) & 1, (flags >> 4) & 1
    destination_type, packet_type = (flags >> 2) & 3, flags & 3
    if flags & 0x80 or header_type != 0 or transport_type != 0 or destination_type != 2 or packet_type != 0:
        print("malformed flags %02x" % flags)
        return 1
    if hops != 0 or context != 0:
        print("malformed hops %d context %d" % (hops, context))
        return 1
    if len(payload) not in (32, 48):
        print("malformed payload length %d" % len(payload))
        return 1
    requested, tag = payload[:16], payload[-16:]
    transport = payload[16:32].hex() if len(payload) == 48 else "-"
    print(dest.hex(), requested.hex(), transport, tag.hex())
    return 0


def main():
    commands = {"hashes": cmd_hashes, "verify": cmd_verify, "make": cmd_make, "ifac": cmd_ifac,
                "ifac-sign": cmd_ifac_sign, "ifac-verify": cmd_ifac_verify, "path-request": cmd_path_request}
    return commands[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
