// AES-128/256 in CBC mode without padding: whole 16-byte blocks in, the same length out.
// Owned by cvn_crypto; the token adds and removes its own padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>

#include "cvn/platform/bytes.hpp"

namespace cvn::crypto {

class AesCbcError {
 public:
  struct InvalidKeyLength {
    std::size_t length;
  };
  struct InvalidIvLength {
    std::size_t length;
  };
  struct InvalidDataLength {};
  using Variant = std::variant<InvalidKeyLength, InvalidIvLength, InvalidDataLength>;

  AesCbcError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // Never displayed to users; the variant name serves diagnostics.
  std::string_view name() const;

 private:
  Variant v_;
};

namespace aes_cbc {

inline constexpr std::size_t kBlockSize = 16;

// The key length picks the cipher: 16 bytes AES-128, 32 bytes AES-256. Checked in this order:
// IV length, data length (non-empty whole blocks), key length.
std::expected<Bytes, AesCbcError> encrypt(ByteSpan key, ByteSpan iv, ByteSpan data);
std::expected<Bytes, AesCbcError> decrypt(ByteSpan key, ByteSpan iv, ByteSpan data);

// The same operations into a caller's buffer of data.size() bytes (may alias data exactly); for
// callers that must not allocate. Lengths are checked as above.
std::expected<void, AesCbcError> encrypt_into(ByteSpan key, ByteSpan iv, ByteSpan data, std::span<std::uint8_t> out);
std::expected<void, AesCbcError> decrypt_into(ByteSpan key, ByteSpan iv, ByteSpan data, std::span<std::uint8_t> out);

}  // namespace aes_cbc
}  // namespace cvn::crypto
