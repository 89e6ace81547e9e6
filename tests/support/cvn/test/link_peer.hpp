// A remote peer that opens links to a destination with a real initiator link: for tests that need
// only the peer's side, without the scripted routing actor of link_engine.hpp.
#pragma once

#include "cvn/crypto/ed25519.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace cvn::test {

// A remote peer that opens one link to a destination with a real initiator link.
class LinkTestPeer {
 public:
  LinkTestPeer(const wire::DestHash& destination, const crypto::Ed25519PublicKey& destination_key,
               const platform::Clock& clock, std::uint8_t hops = 1);

  const wire::LinkId& link_id() const { return link_.link_id(); }
  link::Link& link() { return link_; }
  // The link request packet the destination receives.
  Bytes link_request_packet() const;
  // Checks the destination's proof packet (header included); the RTT packet's payload on success.
  std::expected<Bytes, std::string> accept_proof(ByteSpan proof_packet);

 private:
  wire::DestHash destination_;
  crypto::Ed25519PublicKey destination_key_;
  link::Link link_;
};

}  // namespace cvn::test
