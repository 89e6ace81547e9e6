// HMAC-SHA256 built on the per-thread SHA-256 digest context; HMAC-MD5 over OpenSSL's EVP_MAC.
#include "cvn/crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "cvn/crypto/evp.hpp"
#include "cvn/crypto/secret.hpp"

namespace cvn::crypto {
namespace {

// EVP_MAC_init treats a null key as "keep the previous key"; an empty key must still be a key.
const unsigned char* key_pointer(ByteSpan key) {
  static const unsigned char empty = 0;
  return key.data() != nullptr ? key.data() : &empty;
}

template <std::size_t N>
std::array<std::uint8_t, N> run_mac(EVP_MAC_CTX* ctx, ByteSpan key, ByteSpan data) {
  std::array<std::uint8_t, N> out{};
  std::size_t len = 0;
  if (EVP_MAC_init(ctx, key_pointer(key), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 || EVP_MAC_final(ctx, out.data(), &len, N) != 1 ||
      len != N) {
    evp::fatal("HMAC");
  }
  return out;
}

constexpr std::size_t kSha256Block = 64;

}  // namespace

// Written out, the inner and the outer hash on the thread's digest context: a MAC context's init
// allocates on every call (a copy of the key among others), and a control exchange computes four
// tags, an access-coded interface's key derivation several per packet.
HmacSha256Tag hmac_sha256_concat(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  std::array<std::uint8_t, kSha256Block> pad{};
  if (key.size() > kSha256Block) {
    evp::sha256_into(key, {}, pad.data());
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (auto& b : pad) b ^= 0x36;
  HmacSha256Tag inner{};
  evp::sha256_into(pad, parts, inner.data());
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  HmacSha256Tag out{};
  evp::sha256_into(pad, {inner}, out.data());
  secure_zero(pad.data(), pad.size());
  secure_zero(inner.data(), inner.size());
  return out;
}

HmacSha256Tag hmac_sha256(ByteSpan key, ByteSpan data) { return hmac_sha256_concat(key, {data}); }

bool hmac_verify(ByteSpan key, ByteSpan data, const HmacSha256Tag& expected) {
  HmacSha256Tag actual = hmac_sha256(key, data);
  const bool equal = CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
  secure_zero(actual.data(), actual.size());
  return equal;
}

HmacMd5Tag hmac_md5(ByteSpan key, ByteSpan data) {
  struct Free {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  std::unique_ptr<EVP_MAC_CTX, Free> ctx(EVP_MAC_CTX_new(evp::hmac()));
  if (!ctx) evp::fatal("HMAC context");
  char digest[] = "MD5";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) evp::fatal("HMAC-MD5 parameters");
  return run_mac<16>(ctx.get(), key, data);
}

bool constant_time_eq(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cvn::crypto
