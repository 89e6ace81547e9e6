// HKDF-SHA256 (extract, then expand) over the library's own HMAC.
#include "cvn/crypto/hkdf.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "cvn/crypto/evp.hpp"
#include "cvn/crypto/hmac.hpp"

namespace cvn::crypto {

std::string_view HkdfError::name() const {
  return std::holds_alternative<OutputTooLong>(v_) ? "OutputTooLong" : "ExpansionFailed";
}

namespace {

// Fills `out` completely. Kept apart from the public functions so neither has to hold an
// expected of a secret type (see docs/ARCHITECTURE.md on clang 14 and std::expected).
std::expected<void, HkdfError> hkdf_into(std::span<std::uint8_t> out, ByteSpan ikm, std::optional<ByteSpan> salt,
                                         std::optional<ByteSpan> info) {
  const std::size_t length = out.size();
  if (length > kHkdfMaxLength) return std::unexpected<HkdfError>(HkdfError::OutputTooLong{length});
  if (length == 0) return {};

  static const std::array<std::uint8_t, 32> default_salt{};
  const ByteSpan salt_bytes = salt ? *salt : ByteSpan(default_salt);
  const ByteSpan info_bytes = info ? *info : ByteSpan{};
  // No library context: an access-coded interface derives a mask for every packet, and a
  // derivation through one made and freed a context and looked up its digest each time.
  HmacSha256Tag prk = hmac_sha256_concat(salt_bytes, {ikm});
  HmacSha256Tag block{};
  std::size_t at = 0;
  for (std::size_t i = 1; at < length; ++i) {
    // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty; at most 255 blocks (kHkdfMaxLength).
    const auto counter = static_cast<std::uint8_t>(i);
    const ByteSpan previous = i > 1 ? ByteSpan(block) : ByteSpan{};
    block = hmac_sha256_concat(prk, {previous, info_bytes, ByteSpan(&counter, 1)});
    const std::size_t take = std::min(block.size(), length - at);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += take;
  }
  secure_zero(prk.data(), prk.size());
  secure_zero(block.data(), block.size());
  // The thread's digest context would hold the last block it made until its next use; a reset
  // clears it, as freeing the KDF context did.
  if (EVP_MD_CTX_reset(evp::digest_ctx()) != 1) evp::fatal("digest reset");
  return {};
}

}  // namespace

std::expected<SecretBytes, HkdfError> hkdf_sha256(std::size_t length, ByteSpan ikm, std::optional<ByteSpan> salt,
                                                  std::optional<ByteSpan> info) {
  if (length > kHkdfMaxLength) return std::unexpected<HkdfError>(HkdfError::OutputTooLong{length});
  SecretBytes out(length);
  if (auto r = hkdf_into(out.mutable_span(), ikm, salt, info); !r) return std::unexpected(r.error());
  return out;
}

std::expected<SecretArray<64>, HkdfError> derive_key_64(ByteSpan ikm, ByteSpan salt) {
  SecretArray<64> out;
  if (auto r = hkdf_into(out.mutable_span(), ikm, salt, std::nullopt); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace cvn::crypto
