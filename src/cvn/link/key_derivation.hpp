// The keys of one link and their derivation from the ephemeral X25519 exchange.
// Owned by cvn_link; links, resources and channels encrypt with these keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "cvn/crypto/secret.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::link {

class LinkKeyError {
 public:
  struct UnsupportedMode {
    std::uint8_t mode;
  };
  struct HkdfFailed {};
  using Variant = std::variant<UnsupportedMode, HkdfFailed>;

  LinkKeyError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

// Two halves of the derived key material, kept side by side so the token key (first half, then
// second half) needs no temporary copy. Move-only; `clone()` is the explicit copy. Wiped on release.
class LinkKeys {
 public:
  LinkKeys(ByteSpan first_half, ByteSpan second_half);

  // Mode 1: 64 bytes of key material (AES-256), mode 0: 32 bytes (AES-128); other modes are refused.
  static std::expected<LinkKeys, LinkKeyError> derive(const crypto::X25519PrivateKey& own_secret,
                                                      const crypto::X25519PublicKey& peer_public,
                                                      const wire::LinkId& link_id, std::uint8_t mode);

  LinkKeys(LinkKeys&&) noexcept = default;
  LinkKeys& operator=(LinkKeys&&) noexcept = default;
  LinkKeys clone() const { return LinkKeys(material_.clone(), split_); }

  // The HMAC-SHA256 key of the token.
  ByteSpan first_half() const { return material_.span().first(split_); }
  // The AES key of the token.
  ByteSpan second_half() const { return material_.span().subspan(split_); }
  // Both halves joined in order: the token key.
  ByteSpan token_key() const { return material_.span(); }

 private:
  LinkKeys(crypto::SecretBytes material, std::size_t split) : material_(std::move(material)), split_(split) {}
  crypto::SecretBytes material_;
  std::size_t split_ = 0;
};

}  // namespace cvn::link
