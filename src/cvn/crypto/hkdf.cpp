// HKDF-SHA256 over libsodium's HMAC-SHA256.
#include "cvn/crypto/hkdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace cvn::crypto {

std::string_view HkdfError::name() const {
  return std::holds_alternative<OutputTooLong>(v_) ? "OutputTooLong" : "ExpansionFailed";
}

namespace {

// Fills `out` completely. Kept apart from the public functions so neither has to hold an
// expected of a secret type (see docs/ARCHITECTURE.md on clang 14 and std::expected). HMAC runs on
// libsodium's state on the stack: an interface's access code derives a mask for every packet, and
// a derivation through a library context allocated and looked up its digest each time, which cost
// more than the hashing.
std::expected<void, HkdfError> hkdf_into(std::span<std::uint8_t> out, ByteSpan ikm, std::optional<ByteSpan> salt,
                                         std::optional<ByteSpan> info) {
  const std::size_t length = out.size();
  if (length > kHkdfMaxLength) return std::unexpected<HkdfError>(HkdfError::OutputTooLong{length});
  if (length == 0) return {};

  static const std::array<std::uint8_t, 32> default_salt{};
  const ByteSpan salt_bytes = salt ? *salt : ByteSpan(default_salt);
  const ByteSpan info_bytes = info ? *info : ByteSpan{};
  // libsodium declares its pointers non-null even where the length is zero.
  static const std::uint8_t empty = 0;
  auto ptr = [](ByteSpan s) { return s.data() != nullptr ? s.data() : &empty; };

  crypto_auth_hmacsha256_state state;
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> prk{};
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> block{};
  // Extract.
  crypto_auth_hmacsha256_init(&state, ptr(salt_bytes), salt_bytes.size());
  crypto_auth_hmacsha256_update(&state, ptr(ikm), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty.
  std::size_t at = 0;
  for (std::size_t i = 1; at < length; ++i) {
    const auto counter = static_cast<std::uint8_t>(i);  // at most 255 blocks (kHkdfMaxLength)
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    if (i > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&state, ptr(info_bytes), info_bytes.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    const std::size_t take = std::min(block.size(), length - at);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(at));
    at += take;
  }
  sodium_memzero(&state, sizeof state);
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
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
