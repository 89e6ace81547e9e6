#!/usr/bin/python3
"""Independent single-packet EPISTRA message to a daemon, written from the message and packet rules.

  inbound_packet_model.py <identity file> <with destination: 0 or 1>
      -> prints "<packet hex> <packed message hex>"

The identity file holds the daemon's 64 private bytes (X25519 secret, then Ed25519 seed). The
message comes from a fresh sender: destination (16), source (16), Ed25519 signature (64) over
destination, source, payload and message id, then the MessagePack payload [timestamp, title,
content, fields]; the id is SHA-256 of destination, source and payload. The packet is a one-address
data header (0x00, hops 0, the daemon's delivery hash, context 0) and the message (without its
destination unless asked) encrypted to the daemon's identity: an ephemeral X25519 key, then a
token under HKDF-SHA256(shared secret, salt identity hash) of 64 bytes (HMAC key 32, AES-256 key
32): IV, AES-256-CBC of the PKCS#7-padded plaintext, HMAC-SHA256 of IV and ciphertext.
"""
import hashlib
import hmac
import os
import sys

import msgpack
import nacl.signing
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def sha256(data):
    return hashlib.sha256(data).digest()


def delivery_hash(public_key):
    return sha256(sha256(b"epistra.delivery")[:10] + sha256(public_key)[:16])[:16]


def raw_public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def main():
    private = open(sys.argv[1], "rb").read()
    with_destination = sys.argv[2] == "1"
    daemon_x25519 = X25519PrivateKey.from_private_bytes(private[:32])
    daemon_ed25519 = nacl.signing.SigningKey(private[32:64])
    daemon_public = raw_public(daemon_x25519) + bytes(daemon_ed25519.verify_key)
    destination = delivery_hash(daemon_public)

    sender_signing = nacl.signing.SigningKey.generate()
    sender_public = raw_public(X25519PrivateKey.generate()) + bytes(sender_signing.verify_key)
    source = delivery_hash(sender_public)
    payload = b"\x94" + b"".join(
        msgpack.packb(e, use_bin_type=True) for e in [1700000000.25, b"From Python", b"packet content", {}])
    message_id = sha256(destination + source + payload)
    signature = sender_signing.sign(destination + source + payload + message_id).signature
    packed = destination + source + signature + payload

    plaintext = packed if with_destination else packed[16:]
    ephemeral = X25519PrivateKey.generate()
    shared = ephemeral.exchange(daemon_x25519.public_key())
    key = HKDF(algorithm=hashes.SHA256(), length=64, salt=sha256(daemon_public)[:16], info=None).derive(shared)
    mac_key, aes_key = key[:32], key[32:]
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).encryptor()
    body = iv + encryptor.update(padded) + encryptor.finalize()
    token = body + hmac.new(mac_key, body, hashlib.sha256).digest()
    packet = bytes([0x00, 0x00]) + destination + bytes([0x00]) + raw_public(ephemeral) + token
    print(packet.hex(), packed.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
