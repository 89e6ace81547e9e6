// HKDF-SHA256 through OpenSSL's EVP_KDF.
#include "cvn/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>

#include "cvn/crypto/evp.hpp"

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
  static const std::uint8_t empty = 0;
  const ByteSpan salt_bytes = salt ? *salt : ByteSpan(default_salt);
  // OSSL_PARAM octet strings need a non-null pointer even when empty.
  auto ptr = [](ByteSpan s) { return const_cast<std::uint8_t*>(s.data() ? s.data() : &empty); };

  struct Free {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  };
  std::unique_ptr<EVP_KDF_CTX, Free> ctx(EVP_KDF_CTX_new(evp::hkdf()));
  if (!ctx) return std::unexpected<HkdfError>(HkdfError::ExpansionFailed{});

  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt_bytes), salt_bytes.size());
  if (info && !info->empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(*info), info->size());
  }
  params[n] = OSSL_PARAM_construct_end();

  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected<HkdfError>(HkdfError::ExpansionFailed{});
  }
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
