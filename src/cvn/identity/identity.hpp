// Identities: an X25519 key for encryption and an Ed25519 key for signatures, named by the hash of
// both public keys; encryption to an identity, packet proofs and the identity file. Owned by cvn_identity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/secret.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/variant_alternative.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::identity {

using PublicKeyBytes = std::array<std::uint8_t, 64>;
using RatchetId = std::array<std::uint8_t, 10>;

// An identity file holds the 64 private bytes; 4 KiB is ample for either stored form.
inline constexpr std::size_t kIdentityFileLimit = 4096;

class IdentityError {
 public:
  struct InvalidPrivateKeyLength {
    std::size_t length;
  };
  struct InvalidPublicKeyLength {
    std::size_t length;
  };
  struct VerificationFailed {};
  struct DecryptionFailed {};
  struct Ed25519 {
    crypto::Ed25519Error source;
  };
  struct Io {
    platform::IoError source;
  };
  using Variant =
      std::variant<InvalidPrivateKeyLength, InvalidPublicKeyLength, VerificationFailed, DecryptionFailed, Ed25519, Io>;

  IdentityError(Variant v);  // NOLINT(google-explicit-constructor)
  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  IdentityError(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in identity.cpp: copying, moving and destroying visit every alternative, and every
  // fallible call passes the error on, so that code is generated once there.
  IdentityError(const IdentityError&);
  IdentityError& operator=(const IdentityError&);
  IdentityError(IdentityError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  IdentityError& operator=(IdentityError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~IdentityError();
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;
  // The wrapped error of the Ed25519 and Io variants; null for the others.
  const crypto::Ed25519Error* ed25519_source() const;
  const platform::IoError* io_source() const;

 private:
  Variant v_;
};

// The first 10 bytes of SHA-256 over a ratchet's X25519 public key.
RatchetId ratchet_id(const crypto::X25519PublicKey& ratchet_public_key);

// A ratchet ring's secrets in the order they are tried; nullopt when none are supplied.
using RatchetSecrets = std::optional<std::span<const crypto::X25519PrivateKey>>;

struct Decrypted {
  Bytes plaintext;
  std::optional<RatchetId> ratchet_id;  // the ratchet that opened it; nullopt for the identity key
};

class Identity {
 public:
  // A full identity from a fresh X25519 secret and a fresh Ed25519 seed.
  static Identity generate();
  // Bytes 0-31 the X25519 secret, 32-63 the Ed25519 seed.
  static std::expected<Identity, IdentityError> from_private_key(ByteSpan private_key);
  // A public-only identity: bytes 0-31 the X25519 public key, 32-63 the Ed25519 public key. The
  // Ed25519 half is checked when a signature is verified under it.
  static std::expected<Identity, IdentityError> from_public_key(ByteSpan public_key);
  // Absent file: Io with kind NotFound. At most kIdentityFileLimit bytes are read.
  static std::expected<Identity, IdentityError> from_file(const std::string& path);
  // The identity in an identity file's content: the raw 64 private bytes, or a MessagePack record.
  static std::expected<Identity, IdentityError> from_file_content(ByteSpan content);

  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;
  // An independent copy with its own key material.
  Identity clone() const;

  const wire::IdentityHash& hash() const { return hash_; }
  const crypto::X25519PublicKey& x25519_public_key() const { return x25519_public_; }
  const crypto::Ed25519PublicKey& ed25519_public_key() const { return ed25519_public_; }
  bool has_private_key() const { return x25519_secret_.has_value(); }

  PublicKeyBytes get_public_key() const;
  std::optional<crypto::SecretArray<64>> get_private_key() const;
  std::optional<crypto::Ed25519PrivateKey> get_signing_key() const;

  // Nullopt when the identity holds no private key.
  std::optional<crypto::Ed25519Signature> sign(ByteSpan data) const;
  bool verify(ByteSpan data, const crypto::Ed25519Signature& signature) const;
  bool verify(ByteSpan data, ByteSpan signature) const;

  // The signature of `packet_hash` (implicit), or the hash followed by it (explicit).
  std::expected<Bytes, IdentityError> prove(ByteSpan packet_hash, bool implicit) const;

  // Ephemeral X25519 public key (32) followed by a token under a key derived for this identity (or
  // for the given ratchet public key, salted with this identity's hash).
  std::expected<Bytes, IdentityError> encrypt(ByteSpan plaintext,
                                              const std::optional<crypto::X25519PublicKey>& ratchet = std::nullopt) const;
  // Every failure is DecryptionFailed.
  std::expected<Decrypted, IdentityError> decrypt_with_ratchet_id(ByteSpan ciphertext, RatchetSecrets ratchets,
                                                                  bool enforce_ratchets) const;
  std::expected<Bytes, IdentityError> decrypt(ByteSpan ciphertext, RatchetSecrets ratchets = std::nullopt,
                                              bool enforce_ratchets = false) const;

  // The 64 private bytes through the crash-safe writer (mode 0600, plaintext by format).
  std::expected<void, IdentityError> to_file(const std::string& path) const;
  std::expected<void, IdentityError> pub_to_file(const std::string& path) const;

 private:
  Identity(std::optional<crypto::X25519PrivateKey> x25519_secret, std::optional<crypto::Ed25519PrivateKey> signing,
           const crypto::X25519PublicKey& x25519_public, const crypto::Ed25519PublicKey& ed25519_public);
  static Identity from_keys(crypto::X25519PrivateKey x25519, crypto::Ed25519PrivateKey signing);

  std::optional<crypto::X25519PrivateKey> x25519_secret_;
  std::optional<crypto::Ed25519PrivateKey> signing_key_;
  crypto::X25519PublicKey x25519_public_;
  crypto::Ed25519PublicKey ed25519_public_;
  wire::IdentityHash hash_;
};

}  // namespace cvn::identity
