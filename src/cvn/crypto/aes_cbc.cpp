// AES-CBC over OpenSSL's EVP cipher interface (AES-NI when the processor has it, chosen by
// OpenSSL at start-up), with a per-thread context.
#include "cvn/crypto/aes_cbc.hpp"

#include "cvn/crypto/evp.hpp"

namespace cvn::crypto {

// All four public functions end in run, which picks the direction from a flag and does the cipher
// work. Wrong lengths come back as an AesCbcError before the thread's context is touched, while a
// failure inside OpenSSL ends the process. The _into forms write to the caller's buffer; the other
// two return a new one.
std::string_view AesCbcError::name() const {
  if (std::holds_alternative<InvalidKeyLength>(v_)) return "InvalidKeyLength";
  if (std::holds_alternative<InvalidIvLength>(v_)) return "InvalidIvLength";
  return "InvalidDataLength";
}

namespace aes_cbc {
namespace {

std::expected<const EVP_CIPHER*, AesCbcError> check(ByteSpan key, ByteSpan iv, ByteSpan data, std::size_t out_size) {
  if (iv.size() != kBlockSize) return std::unexpected<AesCbcError>(AesCbcError::InvalidIvLength{iv.size()});
  // Without padding, output is exactly as long as input, so 20 bytes fail (20 % 16 is 4), and so
  // does a 48-byte buffer for 32 bytes of data.
  if (data.empty() || data.size() % kBlockSize != 0 || out_size != data.size()) {
    return std::unexpected<AesCbcError>(AesCbcError::InvalidDataLength{});
  }
  if (key.size() == 16) return evp::aes_128_cbc();
  if (key.size() == 32) return evp::aes_256_cbc();
  return std::unexpected<AesCbcError>(AesCbcError::InvalidKeyLength{key.size()});
}

std::expected<void, AesCbcError> run(bool enc, ByteSpan key, ByteSpan iv, ByteSpan data, std::span<std::uint8_t> out) {
  auto cipher = check(key, iv, data, out.size());
  if (!cipher) return std::unexpected(cipher.error());
  EVP_CIPHER_CTX* ctx = evp::cipher_ctx();
  int len = 0;
  int fin = 0;
  // Init replaces the key, IV and direction left in this context by the thread's previous call.
  // Padding has to be off before the update: with it on, encrypting 32 bytes would produce 48 and
  // write past the end of out.
  if (EVP_CipherInit_ex2(ctx, *cipher, key.data(), iv.data(), enc ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx, out.data() + len, &fin) != 1 || static_cast<std::size_t>(len + fin) != data.size()) {
    evp::fatal("AES-CBC");
  }
  return {};
}

}  // namespace

std::expected<void, AesCbcError> encrypt_into(ByteSpan key, ByteSpan iv, ByteSpan data, std::span<std::uint8_t> out) {
  return run(true, key, iv, data, out);
}

std::expected<void, AesCbcError> decrypt_into(ByteSpan key, ByteSpan iv, ByteSpan data, std::span<std::uint8_t> out) {
  return run(false, key, iv, data, out);
}

std::expected<Bytes, AesCbcError> encrypt(ByteSpan key, ByteSpan iv, ByteSpan data) {
  // Work on a private copy: the result never aliases the caller's buffer.
  Bytes out(data.begin(), data.end());
  // Passing out twice is allowed because EVP ciphers work in place when input and output start at
  // the same address.
  if (auto r = run(true, key, iv, out, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<Bytes, AesCbcError> decrypt(ByteSpan key, ByteSpan iv, ByteSpan data) {
  Bytes out(data.begin(), data.end());
  // CBC carries no integrity check and no padding is examined here, so a wrong key gives garbage
  // bytes, not an error.
  if (auto r = run(false, key, iv, out, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace aes_cbc
}  // namespace cvn::crypto
