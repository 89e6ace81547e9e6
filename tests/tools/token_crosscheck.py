#!/usr/bin/python3
"""Independent token implementation with Cryptodome, for the cross-check test.

Token: IV (16) | AES-CBC(PKCS#7 plaintext) | HMAC-SHA256(IV | ciphertext) (32).
Key of 32 bytes: HMAC key first 16, AES-128 key last 16; of 64 bytes: 32 and 32 with AES-256.

  token_crosscheck.py encrypt KEYHEX PLAINTEXTHEX  -> prints the token in hex
  token_crosscheck.py decrypt KEYHEX TOKENHEX      -> prints the plaintext in hex, exit 1 if refused
  token_crosscheck.py identity-decrypt SECRETHEX IDENTITYHASHHEX CIPHERHEX
      -> opens a message encrypted to an identity: the sender's ephemeral X25519 public key (32),
         then a token under HKDF-SHA256(X25519(secret, ephemeral), salt identity hash) of 64 bytes;
         prints the plaintext in hex, exit 1 if refused
"""
import hmac
import sys
from hashlib import sha256

from Cryptodome.Cipher import AES
from Cryptodome.Random import get_random_bytes
from Cryptodome.Util.Padding import pad, unpad
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def split_key(key):
    if len(key) not in (32, 64):
        raise SystemExit("bad key length")
    half = len(key) // 2
    return key[:half], key[half:]


def encrypt(key, plaintext):
    mac_key, aes_key = split_key(key)
    iv = get_random_bytes(16)
    body = iv + AES.new(aes_key, AES.MODE_CBC, iv).encrypt(pad(plaintext, 16))
    return body + hmac.new(mac_key, body, sha256).digest()


def decrypt(key, token):
    mac_key, aes_key = split_key(key)
    if len(token) < 64 or len(token) % 16:
        return None
    body, tag = token[:-32], token[-32:]
    if not hmac.compare_digest(hmac.new(mac_key, body, sha256).digest(), tag):
        return None
    try:
        return unpad(AES.new(aes_key, AES.MODE_CBC, body[:16]).decrypt(body[16:]), 16, style="pkcs7")
    except ValueError:
        return None


def identity_decrypt(secret, identity_hash, ciphertext):
    if len(ciphertext) < 32:
        return None
    shared = X25519PrivateKey.from_private_bytes(secret).exchange(
        X25519PublicKey.from_public_bytes(ciphertext[:32]))
    key = HKDF(algorithm=hashes.SHA256(), length=64, salt=identity_hash, info=None).derive(shared)
    return decrypt(key, ciphertext[32:])


def main():
    if sys.argv[1] == "identity-decrypt":
        plain = identity_decrypt(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]))
        print("refused" if plain is None else plain.hex())
        return 1 if plain is None else 0
    op, key, data = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    if op == "encrypt":
        print(encrypt(key, data).hex())
        return 0
    plain = decrypt(key, data)
    if plain is None:
        print("refused")
        return 1
    print(plain.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
