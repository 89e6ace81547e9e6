// X25519 key agreement: a secret that wipes itself, its public key, and the exchange.
// Owned by cvn_crypto; identities and links hold these for encryption and link keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>

#include "cvn/crypto/secret.hpp"

namespace cvn::crypto {

using X25519PublicKey = std::array<std::uint8_t, 32>;
using X25519SharedSecret = SecretArray<32>;

class X25519Error {
 public:
  // The peer's value is of small order, so the agreement would be all zeros.
  struct WeakSharedSecret {};
  using Variant = std::variant<WeakSharedSecret>;

  X25519Error(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  std::string_view message() const { return "key agreement refused a weak public key"; }

 private:
  Variant v_;
};

class X25519PrivateKey {
 public:
  // 32 bytes straight from the OS random source.
  static X25519PrivateKey generate();
  // Kept exactly as given: clamping happens inside the exchange, so the bytes export unchanged.
  static X25519PrivateKey from_bytes(std::span<const std::uint8_t, 32> secret);

  X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
  X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept = default;
  X25519PrivateKey clone() const { return X25519PrivateKey(secret_.clone()); }

  X25519PublicKey public_key() const;
  // Fails when libsodium refuses the agreement (an all-zero result from a small-order peer value).
  std::expected<X25519SharedSecret, X25519Error> exchange(const X25519PublicKey& peer) const;

  // The stored secret, for identity files.
  std::span<const std::uint8_t, 32> secret_bytes() const { return secret_.span(); }

 private:
  explicit X25519PrivateKey(SecretArray<32> secret) : secret_(std::move(secret)) {}
  SecretArray<32> secret_;
};

}  // namespace cvn::crypto
