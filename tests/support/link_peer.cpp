/*
 * Plays the initiating end of a link towards a destination whose key is known beforehand. The
 * constructor opens one initiator link, link_request_packet wraps that link's handshake bytes in a
 * header, and accept_proof checks the answer against the same link. Request and proof therefore
 * have to go through the same object.
 */
#include "cvn/test/link_peer.hpp"

#include "cvn/wire/header.hpp"

#include <utility>

namespace cvn::test {

LinkTestPeer::LinkTestPeer(const wire::DestHash& destination, const crypto::Ed25519PublicKey& destination_key,
                           const platform::Clock& clock, std::uint8_t hops)
    : destination_(destination),
      destination_key_(destination_key),
      link_(link::Link::new_initiator(destination, hops, clock)) {}

Bytes LinkTestPeer::link_request_packet() const {
  wire::PacketHeader header;
  header.packet_type = wire::PacketType::LinkRequest;
  header.destination_type = 0;  // single
  header.destination_hash = destination_.bytes;
  // The header's hop count is fixed at 1, whatever hops the constructor gave the link.
  header.hops = 1;
  Bytes packet = header.pack();
  const ByteSpan payload = link_.handshake_payload();
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

std::expected<Bytes, std::string> LinkTestPeer::accept_proof(ByteSpan proof_packet) {
  auto parsed = wire::PacketHeader::unpack(proof_packet);
  if (!parsed) return std::unexpected("unparsable proof header: " + parsed.error().message());
  const auto& [header, len] = *parsed;
  if (header.packet_type != wire::PacketType::Proof) return std::unexpected(std::string("not a proof packet"));
  if (header.context != wire::PacketContext::Lrproof) return std::unexpected(std::string("not a link proof"));
  if (header.link_id() != link_.link_id()) return std::unexpected(std::string("proof for another link"));
  // Only the bytes behind the header are validated. The result is what the responder's link takes
  // as its RTT data, without a packet header.
  auto rtt = link_.validate_proof(proof_packet.subspan(len), destination_key_, destination_key_.to_bytes());
  if (!rtt) return std::unexpected(rtt.error().message());
  return std::move(*rtt);
}

}  // namespace cvn::test
