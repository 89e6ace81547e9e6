// Announce data: the signed payload that tells the network a destination exists, which identity
// owns it and how to encrypt to it. Packs, unpacks, creates and checks it. Owned by cvn_identity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/identity/name_hash.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::identity {

using RandomHash = std::array<std::uint8_t, 10>;

inline constexpr std::size_t kAnnounceMinSize = 148;
inline constexpr std::size_t kAnnounceMinSizeWithRatchet = 180;
inline constexpr std::uint64_t kWireTimeLimit = std::uint64_t{1} << 40;  // wire times are below this

class AnnounceError {
 public:
  struct TooShort {
    std::size_t length;
  };
  struct BadSignature {};
  struct DestinationMismatch {};
  struct NoSigningKey {};
  struct BadPublicKey {};
  struct HashCollision {};
  struct WireTimeTooLarge {
    std::uint64_t wire_time;
  };
  using Variant = std::variant<TooShort, BadSignature, DestinationMismatch, NoSigningKey, BadPublicKey, HashCollision,
                               WireTimeTooLarge>;

  AnnounceError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

namespace announce {

// 5 bytes from the OS random source, then the wire time as 5 bytes big-endian (below 2^40).
RandomHash make_random_hash(std::uint64_t wire_time);

// destination hash ‖ public key ‖ name hash ‖ random hash ‖ [ratchet] ‖ [app data], into `out`.
void signed_data_into(const wire::DestHash& destination, const PublicKeyBytes& public_key, const NameHash& name_hash,
                      const RandomHash& random_hash, const std::optional<crypto::X25519PublicKey>& ratchet,
                      const std::optional<Bytes>& app_data, Bytes& out);

}  // namespace announce

struct AnnounceData {
  PublicKeyBytes public_key{};
  NameHash name_hash{};
  RandomHash random_hash{};
  std::optional<crypto::X25519PublicKey> ratchet;
  crypto::Ed25519Signature signature{};
  std::optional<Bytes> app_data;  // absent when nothing follows the signature

  // create_at with the current wall-clock time in whole seconds (0 before the epoch).
  static std::expected<AnnounceData, AnnounceError> create(const Identity& identity, std::string_view name,
                                                           std::optional<Bytes> app_data,
                                                           const std::optional<crypto::X25519PublicKey>& ratchet);
  static std::expected<AnnounceData, AnnounceError> create_at(const Identity& identity, std::string_view name,
                                                              std::optional<Bytes> app_data,
                                                              const std::optional<crypto::X25519PublicKey>& ratchet,
                                                              std::uint64_t wire_time);

  // The wire layout: public key, name hash, random hash, [ratchet], signature, [app data].
  Bytes pack() const;
  // Splits a payload at the fixed offsets (the ratchet is present exactly when `context_flag` is
  // set); checks nothing but the length.
  static std::expected<AnnounceData, AnnounceError> unpack(ByteSpan payload, bool context_flag);

  // The public-only identity of `public_key`, its signature unchecked (for an announce whose
  // exact bytes were verified before).
  std::expected<Identity, AnnounceError> announcer() const;
  // The announcing public-only identity when the signature over the signed data (with
  // `destination` from the packet header) verifies.
  std::expected<Identity, AnnounceError> verify_signature(const wire::DestHash& destination) const;
  // The destination hash must follow from the name hash and the identity, and a previously known
  // public key for the destination must be this one.
  std::expected<void, AnnounceError> validate_destination_binding(
      const wire::DestHash& destination, const Identity& identity,
      const std::optional<PublicKeyBytes>& known_public_key = std::nullopt) const;

  friend bool operator==(const AnnounceData&, const AnnounceData&) = default;
};

}  // namespace cvn::identity
