// HKDF-SHA256 (extract then expand) and the 64-byte key derivation identities use.
// Owned by cvn_crypto; results are secret material and wipe themselves.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "cvn/crypto/secret.hpp"
#include "cvn/platform/bytes.hpp"

namespace cvn::crypto {

class HkdfError {
 public:
  struct OutputTooLong {
    std::size_t length;
  };
  struct ExpansionFailed {};
  using Variant = std::variant<OutputTooLong, ExpansionFailed>;

  HkdfError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor): variants convert implicitly
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // The error has no display text; this is its variant name for callers that print one.
  std::string_view name() const;

 private:
  Variant v_;
};

inline constexpr std::size_t kHkdfMaxLength = 255 * 32;

// An absent salt is the default salt (32 zero bytes); an absent info is empty.
std::expected<SecretBytes, HkdfError> hkdf_sha256(std::size_t length, ByteSpan ikm,
                                                  std::optional<ByteSpan> salt = std::nullopt,
                                                  std::optional<ByteSpan> info = std::nullopt);

// HKDF-SHA256 with length 64, the given salt and no info.
std::expected<SecretArray<64>, HkdfError> derive_key_64(ByteSpan ikm, ByteSpan salt);

}  // namespace cvn::crypto
