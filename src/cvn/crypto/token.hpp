// The authenticated token: AES-CBC with PKCS#7 padding, then HMAC-SHA256 over IV and ciphertext
// (encrypt-then-MAC). Owned by cvn_crypto; identities, group destinations and links encrypt with it.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <variant>

#include "cvn/platform/bytes.hpp"

namespace cvn::crypto {

class TokenError {
 public:
  struct InvalidKeyLength {
    std::size_t length;
  };
  // Every decryption failure: short, misaligned, wrong tag, bad padding. Never told apart.
  struct InvalidToken {};
  struct EncryptionFailed {};
  using Variant = std::variant<InvalidKeyLength, InvalidToken, EncryptionFailed>;

  TokenError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // No display text: callers map it to their own errors. The variant name serves diagnostics.
  std::string_view name() const;

 private:
  Variant v_;
};

namespace token {

inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kTagSize = 32;
inline constexpr std::size_t kMinTokenSize = kIvSize + 16 + kTagSize;

// Size of the token for a plaintext of n bytes.
constexpr std::size_t token_size(std::size_t n) { return kIvSize + 16 * (n / 16 + 1) + kTagSize; }

// Key: 32 bytes (HMAC key 0-15, AES-128 key 16-31) or 64 bytes (HMAC key 0-31, AES-256 key 32-63).
std::expected<Bytes, TokenError> encrypt(ByteSpan plaintext, ByteSpan key);
std::expected<Bytes, TokenError> decrypt(ByteSpan token, ByteSpan key);

// The same operations into a caller's buffer (resized to the result; its capacity is reused), for
// hot paths that decrypt many packets. On failure `out` is left empty.
std::expected<void, TokenError> encrypt_into(ByteSpan plaintext, ByteSpan key, Bytes& out);
std::expected<void, TokenError> decrypt_into(ByteSpan token, ByteSpan key, Bytes& out);

}  // namespace token
}  // namespace cvn::crypto
