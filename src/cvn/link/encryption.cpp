// Link payload encryption over the token.
#include "cvn/link/encryption.hpp"

#include "cvn/crypto/token.hpp"

namespace cvn::link {

std::expected<Bytes, LinkCryptoError> link_encrypt(const LinkKeys& keys, ByteSpan plaintext) {
  // Halves of unequal length would be split elsewhere by the token; refuse rather than mis-key.
  if (keys.first_half().size() != keys.second_half().size()) {
    return std::unexpected(LinkCryptoError::EncryptionFailed);
  }
  auto token = crypto::token::encrypt(plaintext, keys.token_key());
  if (!token) return std::unexpected(LinkCryptoError::EncryptionFailed);
  return std::move(*token);
}

std::expected<Bytes, LinkCryptoError> link_decrypt(const LinkKeys& keys, ByteSpan token) {
  if (keys.first_half().size() != keys.second_half().size()) {
    return std::unexpected(LinkCryptoError::DecryptionFailed);
  }
  auto plain = crypto::token::decrypt(token, keys.token_key());
  if (!plain) return std::unexpected(LinkCryptoError::DecryptionFailed);
  return std::move(*plain);
}

}  // namespace cvn::link
