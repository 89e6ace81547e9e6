// Token encryption and decryption. The tag is checked in constant time before anything is
// decrypted, and every decryption failure is the same InvalidToken.
#include "cvn/crypto/token.hpp"

#include <algorithm>
#include <cstring>

#include "cvn/crypto/aes_cbc.hpp"
#include "cvn/crypto/hmac.hpp"
#include "cvn/crypto/random.hpp"

namespace cvn::crypto {

// Encrypts and decrypts tokens laid out as IV, ciphertext and tag, using the first half of the key
// for HMAC and the second for AES. encrypt_into pads, encrypts in place and then tags;
// decrypt_into goes the other way, checking the tag before it decrypts and strips the padding.
// encrypt and decrypt wrap these two with a new buffer.
std::string_view TokenError::name() const {
  if (std::holds_alternative<InvalidKeyLength>(v_)) return "InvalidKeyLength";
  if (std::holds_alternative<InvalidToken>(v_)) return "InvalidToken";
  return "EncryptionFailed";
}

namespace token {

std::expected<void, TokenError> encrypt_into(ByteSpan plaintext, ByteSpan key, Bytes& out) {
  // plaintext and key must not point into out, which is cleared and resized before they are fully
  // read.
  out.clear();
  if (key.size() != 32 && key.size() != 64) return std::unexpected<TokenError>(TokenError::InvalidKeyLength{key.size()});
  const std::size_t half = key.size() / 2;
  const ByteSpan hmac_key = key.first(half);
  const ByteSpan aes_key = key.subspan(half);

  // Build IV ‖ padded plaintext in the result buffer and encrypt the blocks in place.
  const std::size_t n = plaintext.size();
  // The padding is 1 to 16 bytes, so a full last block gains another one: n = 16 gives pad 16 and
  // an 80-byte token, n = 5 gives pad 11 and 64 bytes.
  const std::size_t pad = 16 - n % 16;
  out.resize(token_size(n));
  const std::span<std::uint8_t> iv(out.data(), kIvSize);
  const std::span<std::uint8_t> body(out.data() + kIvSize, n + pad);
  fill_random(iv);
  if (n != 0) std::memcpy(body.data(), plaintext.data(), n);
  std::fill(body.begin() + static_cast<std::ptrdiff_t>(n), body.end(), static_cast<std::uint8_t>(pad));
  if (!aes_cbc::encrypt_into(aes_key, iv, body, body)) {
    out.clear();
    return std::unexpected<TokenError>(TokenError::EncryptionFailed{});
  }

  // The tag covers the IV too, so a change to either IV or ciphertext fails the tag check.
  const HmacSha256Tag tag = hmac_sha256(hmac_key, ByteSpan(out.data(), kIvSize + body.size()));
  std::copy(tag.begin(), tag.end(), out.end() - kTagSize);
  return {};
}

std::expected<void, TokenError> decrypt_into(ByteSpan token, ByteSpan key, Bytes& out) {
  out.clear();
  if (key.size() != 32 && key.size() != 64) return std::unexpected<TokenError>(TokenError::InvalidKeyLength{key.size()});
  const std::size_t half = key.size() / 2;
  const ByteSpan hmac_key = key.first(half);
  const ByteSpan aes_key = key.subspan(half);
  const auto invalid = std::unexpected<TokenError>(TokenError::InvalidToken{});

  // The minimum is 64 bytes, which keeps the slices below in range and leaves at least one
  // ciphertext block, so out.back() is valid later.
  if (token.size() < kMinTokenSize) return invalid;
  const ByteSpan signed_part = token.first(token.size() - kTagSize);
  HmacSha256Tag tag{};
  std::copy(token.end() - kTagSize, token.end(), tag.begin());
  if (!hmac_verify(hmac_key, signed_part, tag)) return invalid;
  // IV and tag take 48 bytes, a multiple of 16, so this tests the ciphertext length as well.
  if (token.size() % 16 != 0) return invalid;

  const ByteSpan iv = token.first(kIvSize);
  const ByteSpan ciphertext = signed_part.subspan(kIvSize);
  out.resize(ciphertext.size());
  if (!aes_cbc::decrypt_into(aes_key, iv, ciphertext, out)) {
    out.clear();
    return invalid;
  }

  // Strict PKCS#7: 1..16, not beyond the plaintext, and every padding byte equal to it.
  const std::uint8_t p = out.back();
  std::uint8_t diff = 0;
  if (p == 0 || p > 16 || p > out.size()) {
    diff = 1;
  } else {
    // Differences are collected without an early exit: a tail of 03 02 03 with p = 3 leaves diff =
    // 1.
    for (std::size_t i = out.size() - p; i < out.size(); ++i) diff |= static_cast<std::uint8_t>(out[i] ^ p);
  }
  if (diff != 0) {
    out.clear();
    return invalid;
  }
  out.resize(out.size() - p);
  return {};
}

std::expected<Bytes, TokenError> encrypt(ByteSpan plaintext, ByteSpan key) {
  Bytes out;
  if (auto r = encrypt_into(plaintext, key, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<Bytes, TokenError> decrypt(ByteSpan token, ByteSpan key) {
  Bytes out;
  if (auto r = decrypt_into(token, key, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace token
}  // namespace cvn::crypto
