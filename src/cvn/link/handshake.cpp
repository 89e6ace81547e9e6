// Handshake payload codecs, link ids and key agreement.
#include "cvn/link/handshake.hpp"

#include <algorithm>

#include "cvn/crypto/sha.hpp"

namespace cvn::link {

// Turns raw link-request and link-proof bytes into structs, builds proofs, and supplies the key
// pairs, link id and session keys around them. Both unpack functions test the length first, then
// let the signalling parser refuse the payload, and copy fields last, so the fixed offsets stay
// inside the buffer. A payload without the three-byte trailer keeps the MTU and mode defaults of
// its struct. The id from compute_link_id goes into perform_handshake, so both ends need the same
// id to reach the same keys.
std::string HandshakeError::message() const {
  struct Visitor {
    std::string operator()(const Signalling& e) const { return e.error.message(); }
    std::string operator()(const TooShort&) const { return "handshake data too short"; }
    std::string operator()(const InvalidLength& e) const {
      return "invalid handshake data length: " + std::to_string(e.length);
    }
    std::string operator()(const InvalidSignature&) const { return "invalid signature"; }
    std::string operator()(const KeyDerivation& e) const { return "key derivation failed: " + e.error.message(); }
    std::string operator()(const UnsupportedMode& e) const {
      return "unsupported encryption mode: " + std::to_string(e.mode);
    }
  };
  return std::visit(Visitor{}, v_);
}

// The public halves are read before the private keys are moved into the result. The X25519 pair
// serves key agreement, the Ed25519 pair signatures.
EphemeralKeys EphemeralKeys::generate() {
  auto x = crypto::X25519PrivateKey::generate();
  auto x_public = x.public_key();
  auto ed = crypto::Ed25519PrivateKey::generate();
  auto ed_public = ed.public_key().to_bytes();
  return EphemeralKeys{std::move(x), x_public, std::move(ed), ed_public};
}

namespace {

// The signalled MTU and mode straight from the three trailer bytes (an MTU of 0 stays 0).
void read_trailer(ByteSpan trailer, std::uint32_t& mtu, std::uint8_t& mode) {
  // The first byte holds the mode in its top three bits and MTU bits 16 to 20 below them: 0x20
  // 0x01 0xF4 gives mode 1 and 0x01F4 = 500.
  mode = static_cast<std::uint8_t>(trailer[0] >> 5);
  mtu = static_cast<std::uint32_t>(trailer[0] & 0x1F) << 16 | static_cast<std::uint32_t>(trailer[1]) << 8 | trailer[2];
}

}  // namespace

std::expected<LinkRequestData, HandshakeError> LinkRequestData::unpack(ByteSpan payload) {
  if (payload.size() < kLinkRequestKeySize) return std::unexpected<HandshakeError>(HandshakeError::TooShort{});
  // Lengths 65, 66 and above 67 end here, since a trailer is either whole or absent.
  if (payload.size() != kLinkRequestKeySize && payload.size() != kLinkRequestSize) {
    return std::unexpected<HandshakeError>(HandshakeError::InvalidLength{payload.size()});
  }
  if (auto s = wire::link_signalling::parse_request_signalling(payload); !s) {
    return std::unexpected<HandshakeError>(HandshakeError::Signalling{s.error()});
  }
  LinkRequestData d;
  std::copy_n(payload.begin(), 32, d.x25519_public.begin());
  std::copy_n(payload.begin() + 32, 32, d.ed25519_public.begin());
  if (payload.size() == kLinkRequestSize) read_trailer(payload.subspan(kLinkRequestKeySize), d.mtu, d.mode);
  return d;
}

std::array<std::uint8_t, kLinkProofSize> LinkProofData::pack(const LinkProofData& data) {
  std::array<std::uint8_t, kLinkProofSize> out{};
  std::copy(data.signature.begin(), data.signature.end(), out.begin());
  std::copy(data.x25519_public.begin(), data.x25519_public.end(), out.begin() + 64);
  const auto trailer = wire::link_signalling::encode(data.mtu, data.mode);
  // Signature 64 plus key 32 puts the trailer at offset 96, and its three bytes fill the array to
  // 99.
  std::copy(trailer.begin(), trailer.end(), out.begin() + kLinkProofBaseSize);
  return out;
}

std::expected<LinkProofData, HandshakeError> LinkProofData::unpack(ByteSpan payload) {
  if (payload.size() < kLinkProofBaseSize) return std::unexpected<HandshakeError>(HandshakeError::TooShort{});
  if (payload.size() != kLinkProofBaseSize && payload.size() != kLinkProofSize) {
    return std::unexpected<HandshakeError>(HandshakeError::InvalidLength{payload.size()});
  }
  if (auto s = wire::link_signalling::parse_proof_signalling(payload); !s) {
    return std::unexpected<HandshakeError>(HandshakeError::Signalling{s.error()});
  }
  LinkProofData d;
  std::copy_n(payload.begin(), 64, d.signature.begin());
  std::copy_n(payload.begin() + 64, 32, d.x25519_public.begin());
  if (payload.size() == kLinkProofSize) read_trailer(payload.subspan(kLinkProofBaseSize), d.mtu, d.mode);
  return d;
}

wire::LinkId compute_link_id(const wire::DestHash& destination, ByteSpan request_payload) {
  static constexpr std::uint8_t kLinkRequestType = 0x02;
  static constexpr std::uint8_t kContextNone = 0x00;
  // The cap at the payload size keeps first() in range for a request shorter than 64 bytes, which
  // is hashed as it is.
  const ByteSpan keys = request_payload.first(std::min(request_payload.size(), kLinkRequestKeySize));
  const auto digest = crypto::sha256_concat(
      {ByteSpan(&kLinkRequestType, 1), destination.span(), ByteSpan(&kContextNone, 1), keys});
  wire::LinkId id;
  // The id takes as many leading digest bytes as it has room for.
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

std::expected<LinkKeys, LinkKeyError> perform_handshake(const crypto::X25519PrivateKey& own_secret,
                                                        const crypto::X25519PublicKey& peer_public,
                                                        const wire::LinkId& link_id, std::uint8_t mode) {
  return LinkKeys::derive(own_secret, peer_public, link_id, mode);
}

}  // namespace cvn::link
