// Encryption of every link payload with the link keys, in the authenticated token format.
// Owned by cvn_link; links, resources and channels call these.
#pragma once

#include <expected>
#include <string_view>

#include "cvn/link/key_derivation.hpp"
#include "cvn/platform/bytes.hpp"

namespace cvn::link {

class LinkCryptoError {
 public:
  enum class Variant { EncryptionFailed, DecryptionFailed };
  static constexpr Variant EncryptionFailed = Variant::EncryptionFailed;
  static constexpr Variant DecryptionFailed = Variant::DecryptionFailed;

  LinkCryptoError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  Variant variant() const { return v_; }
  bool operator==(const LinkCryptoError&) const = default;
  std::string_view message() const {
    return v_ == Variant::EncryptionFailed ? "encryption failed" : "decryption failed";
  }

 private:
  Variant v_;
};

// 16-byte random IV, AES-CBC of the padded plaintext, 32-byte HMAC-SHA256.
std::expected<Bytes, LinkCryptoError> link_encrypt(const LinkKeys& keys, ByteSpan plaintext);
// Every failure (length, tag, padding) is the one DecryptionFailed.
std::expected<Bytes, LinkCryptoError> link_decrypt(const LinkKeys& keys, ByteSpan token);

}  // namespace cvn::link
