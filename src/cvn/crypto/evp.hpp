// Private to cvn_crypto: the OpenSSL algorithms fetched once per process and the per-thread
// contexts reused across calls, so hot paths (hashing, the token) neither fetch nor allocate.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>

#include "cvn/platform/bytes.hpp"

namespace cvn::crypto::evp {

// Algorithms, fetched on first use and kept for the life of the process. A failed fetch means a
// broken OpenSSL installation and aborts.
const EVP_MD* sha256();
const EVP_MD* md5();
const EVP_CIPHER* aes_128_cbc();
const EVP_CIPHER* aes_256_cbc();
EVP_MAC* hmac();

// Per-thread contexts, created on first use on each thread and freed at thread exit.
EVP_MD_CTX* digest_ctx();
EVP_CIPHER_CTX* cipher_ctx();

// SHA-256 of `head` and then `parts` on the thread's digest context, into the 32 bytes at `out`.
void sha256_into(ByteSpan head, std::initializer_list<ByteSpan> parts, std::uint8_t* out);

// Aborts the process with a short message: only for states that a working library never reaches.
[[noreturn]] void fatal(const char* what);

}  // namespace cvn::crypto::evp
