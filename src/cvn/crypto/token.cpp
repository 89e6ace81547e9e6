// Token encryption and decryption. The tag is checked in constant time before anything is
// decrypted, and every decryption failure is the same InvalidToken.
#include "cvn/crypto/token.hpp"

#include <algorithm>
#include <cstring>

#include "cvn/crypto/aes_cbc.hpp"
#include "cvn/crypto/hmac.hpp"
#include "cvn/crypto/random.hpp"

namespace cvn::crypto {

std::string_view TokenError::name() const {
  if (std::holds_alternative<InvalidKeyLength>(v_)) return "InvalidKeyLength";
  if (std::holds_alternative<InvalidToken>(v_)) return "InvalidToken";
  return "EncryptionFailed";
}

namespace token {

std::expected<Bytes, TokenError> encrypt(ByteSpan plaintext, ByteSpan key) {
  if (key.size() != 32 && key.size() != 64) return std::unexpected<TokenError>(TokenError::InvalidKeyLength{key.size()});
  const std::size_t half = key.size() / 2;
  const ByteSpan hmac_key = key.first(half);
  const ByteSpan aes_key = key.subspan(half);

  // Build IV ‖ padded plaintext in the result buffer and encrypt the blocks in place.
  const std::size_t n = plaintext.size();
  const std::size_t pad = 16 - n % 16;
  Bytes out(token_size(n));
  const std::span<std::uint8_t> iv(out.data(), kIvSize);
  const std::span<std::uint8_t> body(out.data() + kIvSize, n + pad);
  fill_random(iv);
  if (n != 0) std::memcpy(body.data(), plaintext.data(), n);
  std::fill(body.begin() + static_cast<std::ptrdiff_t>(n), body.end(), static_cast<std::uint8_t>(pad));
  if (!aes_cbc::encrypt_into(aes_key, iv, body, body)) return std::unexpected<TokenError>(TokenError::EncryptionFailed{});

  const HmacSha256Tag tag = hmac_sha256(hmac_key, ByteSpan(out.data(), kIvSize + body.size()));
  std::copy(tag.begin(), tag.end(), out.end() - kTagSize);
  return out;
}

std::expected<Bytes, TokenError> decrypt(ByteSpan token, ByteSpan key) {
  if (key.size() != 32 && key.size() != 64) return std::unexpected<TokenError>(TokenError::InvalidKeyLength{key.size()});
  const std::size_t half = key.size() / 2;
  const ByteSpan hmac_key = key.first(half);
  const ByteSpan aes_key = key.subspan(half);
  const auto invalid = std::unexpected<TokenError>(TokenError::InvalidToken{});

  if (token.size() < kMinTokenSize) return invalid;
  const ByteSpan signed_part = token.first(token.size() - kTagSize);
  HmacSha256Tag tag{};
  std::copy(token.end() - kTagSize, token.end(), tag.begin());
  if (!hmac_verify(hmac_key, signed_part, tag)) return invalid;
  if (token.size() % 16 != 0) return invalid;

  const ByteSpan iv = token.first(kIvSize);
  const ByteSpan ciphertext = signed_part.subspan(kIvSize);
  Bytes plain(ciphertext.size());
  if (!aes_cbc::decrypt_into(aes_key, iv, ciphertext, plain)) return invalid;

  // Strict PKCS#7: 1..16, not beyond the plaintext, and every padding byte equal to it.
  const std::uint8_t p = plain.back();
  if (p == 0 || p > 16 || p > plain.size()) return invalid;
  std::uint8_t diff = 0;
  for (std::size_t i = plain.size() - p; i < plain.size(); ++i) diff |= static_cast<std::uint8_t>(plain[i] ^ p);
  if (diff != 0) return invalid;
  plain.resize(plain.size() - p);
  return plain;
}

}  // namespace token
}  // namespace cvn::crypto
