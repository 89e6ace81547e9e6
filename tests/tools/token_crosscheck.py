#!/usr/bin/python3
"""Independent token implementation with Cryptodome, for the cross-check test.

Token: IV (16) | AES-CBC(PKCS#7 plaintext) | HMAC-SHA256(IV | ciphertext) (32).
Key of 32 bytes: HMAC key first 16, AES-128 key last 16; of 64 bytes: 32 and 32 with AES-256.

  token_crosscheck.py encrypt KEYHEX PLAINTEXTHEX  -> prints the token in hex
  token_crosscheck.py decrypt KEYHEX TOKENHEX      -> prints the plaintext in hex, exit 1 if refused
"""
import hmac
import sys
from hashlib import sha256

from Cryptodome.Cipher import AES
from Cryptodome.Random import get_random_bytes
from Cryptodome.Util.Padding import pad, unpad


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


def main():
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
