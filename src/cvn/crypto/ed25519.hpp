// Ed25519 signatures (RFC 8032): a signing key made from a 32-byte seed that wipes itself, and a
// public key that verifies. Owned by cvn_crypto; identities, announces and proofs sign with these.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "cvn/crypto/secret.hpp"
#include "cvn/platform/bytes.hpp"

namespace cvn::crypto {

using Ed25519Signature = std::array<std::uint8_t, 64>;

class Ed25519Error {
 public:
  enum class Variant { VerificationFailed, InvalidPublicKey, InvalidSignature };
  static constexpr Variant VerificationFailed = Variant::VerificationFailed;
  static constexpr Variant InvalidPublicKey = Variant::InvalidPublicKey;
  static constexpr Variant InvalidSignature = Variant::InvalidSignature;

  Ed25519Error(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  Variant variant() const { return v_; }
  bool operator==(const Ed25519Error&) const = default;
  std::string_view message() const;

 private:
  Variant v_;
};

class Ed25519PublicKey {
 public:
  // Checks the length only: whether the 32 bytes are a usable point is decided by verify, which
  // refuses every signature under a key that is not (non-canonical, small-order, off the curve).
  static std::expected<Ed25519PublicKey, Ed25519Error> from_bytes(ByteSpan bytes);

  // libsodium's strict check: also refuses small-order and non-canonical keys and R values.
  std::expected<void, Ed25519Error> verify(ByteSpan message, const Ed25519Signature& signature) const;

  const std::array<std::uint8_t, 32>& to_bytes() const { return bytes_; }
  bool operator==(const Ed25519PublicKey&) const = default;

 private:
  explicit Ed25519PublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  friend class Ed25519PrivateKey;
  std::array<std::uint8_t, 32> bytes_;
};

class Ed25519PrivateKey {
 public:
  // A fresh 32-byte seed from the OS random source.
  static Ed25519PrivateKey generate();
  // Every seed is valid.
  static Ed25519PrivateKey from_bytes(std::span<const std::uint8_t, 32> seed);

  Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept = default;
  Ed25519PrivateKey clone() const { return from_bytes(seed()); }

  // Deterministic RFC 8032 signature.
  Ed25519Signature sign(ByteSpan message) const;
  Ed25519PublicKey public_key() const { return Ed25519PublicKey(public_); }

  // The seed: the only part ever stored or exported.
  std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(expanded_.data(), 32); }

 private:
  Ed25519PrivateKey() = default;
  // libsodium's signing key: seed followed by the public key; the secret scalar and prefix are
  // derived from the seed inside each signature and wiped there.
  SecretArray<64> expanded_;
  std::array<std::uint8_t, 32> public_{};
};

}  // namespace cvn::crypto
