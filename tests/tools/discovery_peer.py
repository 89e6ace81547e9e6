#!/usr/bin/python3
"""A TCP peer that listens for interface-discovery announces, and an independent reader of their
application data (msgpack, cryptography).

  listen PORT DESTHEX SECONDS
      connects to 127.0.0.1:PORT (printing "connected"), cuts HDLC frames (flag 0x7E, escape 0x7D with bit 5 flipped),
      and prints, one per line in hex, every announce packet for the destination DESTHEX that
      arrives until one second after the first; exit 1 when none came within SECONDS.
  open APPHEX [SECRETHEX IDHASHHEX]
      reads announce application data: flags byte, then the record map and a 32-byte stamp, both
      encrypted to an identity when bit 2 of the flags is set (ephemeral X25519 key (32), then
      IV (16) | AES-256-CBC of the PKCS#7-padded bytes | HMAC-SHA256 of IV and ciphertext (32),
      keys from HKDF-SHA256(X25519(secret, ephemeral), salt identity hash, 64 bytes): HMAC key
      first, AES key second); prints one JSON line with the flags, the map's keys in order, the
      transport id in hex, the name, the port and the length of what follows the map (the stamp).
"""
import hmac
import json
import socket
import sys
import time
from hashlib import sha256

import msgpack
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def unescape(frame):
    out = bytearray()
    escaped = False
    for b in frame:
        if escaped:
            out.append(b ^ 0x20)
            escaped = False
        elif b == 0x7D:
            escaped = True
        else:
            out.append(b)
    return bytes(out)


def announce_for(packet, dest):
    if len(packet) < 19 or packet[0] & 0x03 != 1:
        return False
    at = 18 if packet[0] & 0x40 else 2
    return packet[at:at + 16] == dest


def listen(args):
    port, dest, seconds = int(args[0]), bytes.fromhex(args[1]), float(args[2])
    sock = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    print("connected", flush=True)
    deadline = time.monotonic() + seconds
    buf = b""
    found = []
    while time.monotonic() < deadline:
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
        while True:
            start = buf.find(b"\x7e")
            if start < 0:
                buf = b""
                break
            end = buf.find(b"\x7e", start + 1)
            if end < 0:
                buf = buf[start:]
                break
            packet = unescape(buf[start + 1:end])
            buf = buf[end:]
            if announce_for(packet, dest):
                if not found:
                    deadline = min(deadline, time.monotonic() + 1.0)
                found.append(packet)
    for packet in found:
        print(packet.hex())
    return 0 if found else 1


def identity_decrypt(secret, identity_hash, data):
    shared = X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(data[:32]))
    key = HKDF(algorithm=hashes.SHA256(), length=64, salt=identity_hash, info=None).derive(shared)
    mac_key, aes_key = key[:32], key[32:]
    token = data[32:]
    body, tag = token[:-32], token[-32:]
    if not hmac.compare_digest(hmac.new(mac_key, body, sha256).digest(), tag):
        raise SystemExit("hmac mismatch")
    decryptor = Cipher(algorithms.AES(aes_key), modes.CBC(body[:16])).decryptor()
    padded = decryptor.update(body[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def open_data(args):
    data = bytes.fromhex(args[0])
    flags, rest = data[0], data[1:]
    if flags & 2:
        rest = identity_decrypt(bytes.fromhex(args[1]), bytes.fromhex(args[2]), rest)
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, object_pairs_hook=list)
    unpacker.feed(rest)
    pairs = unpacker.unpack()
    stamp = rest[unpacker.tell():]
    fields = dict(pairs)
    print(json.dumps({"flags": flags, "keys": [k for k, _ in pairs], "transport_id": fields[254].hex(),
                      "name": fields[255], "port": fields.get(6), "stamp_len": len(stamp)}))
    return 0


if __name__ == "__main__":
    sys.exit({"listen": listen, "open": open_data}[sys.argv[1]](sys.argv[2:]))
