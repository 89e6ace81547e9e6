// A remote delivery destination for tests of link owners: it accepts the link request that a
// routing actor double received with a real responder link, proves the link, takes the RTT packet
// and the initiator's identification, opens what the initiator sends on it (link packets, resource
// advertisements), answers its requests and proves packets.
#pragma once

#include "cvn/crypto/ed25519.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/protocol/resource_adv.hpp"
#include "cvn/wire/types.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace cvn::test {

class LinkResponder {
 public:
  explicit LinkResponder(const platform::Clock& clock);

  const wire::DestHash& destination() const { return destination_; }
  crypto::Ed25519PublicKey public_key() const { return key_.public_key(); }
  // The responder link, once a request was accepted.
  link::Link& link() { return *link_; }
  bool has_link() const { return link_.has_value(); }

  // Accepts a link request packet (header included) addressed to this destination; the proof payload.
  std::expected<Bytes, std::string> accept(ByteSpan request_packet);
  // Completes the handshake with the initiator's link: it checks the proof, and the responder takes
  // its RTT payload, so both ends are Active.
  std::expected<void, std::string> establish(link::Link& initiator);
  // The plaintext of an encrypted packet (header included) sent on the link.
  std::expected<Bytes, std::string> open(ByteSpan packet) const;
  // The advertisement an encrypted ResourceAdv packet carries.
  std::expected<protocol::ResourceAdvertisement, std::string> advertisement(ByteSpan packet) const;
  // The 96-byte proof of a packet (header included) received on the link.
  std::expected<Bytes, std::string> prove(ByteSpan packet) const;

  // The initiator's RTT packet (header included): the responder link becomes Active.
  std::expected<void, std::string> receive_rtt(ByteSpan packet);
  // The identity an identification packet (header included) proves.
  std::expected<link::IdentityPublicKey, std::string> identification(ByteSpan packet);
  // Answers a request packet (header included) with what `answer` makes of it: the response
  // packet, under the request's id as its sender computes it (the request packet's truncated hash).
  std::expected<Bytes, std::string> respond(ByteSpan request_packet,
                                            const std::function<Bytes(const link::ParsedRequest&)>& answer) const;

 private:
  const platform::Clock* clock_;
  crypto::Ed25519PrivateKey key_;
  wire::DestHash destination_;
  std::optional<link::Link> link_;
};

}  // namespace cvn::test
