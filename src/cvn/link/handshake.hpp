// The link handshake: per-link ephemeral keys, the link-request and link-proof payloads, the link
// id both ends compute, and the key agreement. Owned by cvn_link; `Link` drives it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/link/key_derivation.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/wire/link_signalling.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::link {

inline constexpr std::size_t kLinkRequestSize = 67;
inline constexpr std::size_t kLinkRequestKeySize = 64;
inline constexpr std::size_t kLinkProofSize = 99;
inline constexpr std::size_t kLinkProofBaseSize = 96;

class HandshakeError {
 public:
  struct Signalling {
    wire::LinkSignallingError error;
  };
  struct TooShort {};
  struct InvalidLength {
    std::size_t length;
  };
  struct InvalidSignature {};
  struct KeyDerivation {
    LinkKeyError error;
  };
  struct UnsupportedMode {
    std::uint8_t mode;
  };
  using Variant = std::variant<Signalling, TooShort, InvalidLength, InvalidSignature, KeyDerivation, UnsupportedMode>;

  HandshakeError(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

// The fresh key pairs of one link end. Both secrets wipe themselves when dropped.
struct EphemeralKeys {
  crypto::X25519PrivateKey x25519;
  crypto::X25519PublicKey x25519_public;
  crypto::Ed25519PrivateKey ed25519;
  std::array<std::uint8_t, 32> ed25519_public;

  static EphemeralKeys generate();
};

struct LinkRequestData {
  crypto::X25519PublicKey x25519_public{};
  std::array<std::uint8_t, 32> ed25519_public{};
  std::uint32_t mtu = wire::kDefaultLinkMtu;  // as signalled: 0 stays 0
  std::uint8_t mode = wire::kDefaultLinkMode;

  // 64 bytes (MTU 500, mode 1) or 67 bytes with the signalling trailer.
  static std::expected<LinkRequestData, HandshakeError> unpack(ByteSpan payload);
};

struct LinkProofData {
  crypto::Ed25519Signature signature{};
  crypto::X25519PublicKey x25519_public{};
  std::uint32_t mtu = wire::kDefaultLinkMtu;  // as signalled: 0 stays 0
  std::uint8_t mode = wire::kDefaultLinkMode;

  // Always the full 99 bytes, signalling included.
  static std::array<std::uint8_t, kLinkProofSize> pack(const LinkProofData& data);
  // 96 bytes (MTU 500, mode 1) or 99 bytes with the signalling trailer.
  static std::expected<LinkProofData, HandshakeError> unpack(ByteSpan payload);
};

// Truncated hash of 0x02, the destination hash, 0x00 and at most the first 64 request bytes, so
// the signalling trailer never changes the id.
wire::LinkId compute_link_id(const wire::DestHash& destination, ByteSpan request_payload);

std::expected<LinkKeys, LinkKeyError> perform_handshake(const crypto::X25519PrivateKey& own_secret,
                                                        const crypto::X25519PublicKey& peer_public,
                                                        const wire::LinkId& link_id, std::uint8_t mode);

}  // namespace cvn::link
