/*
 * Plays the answering end of a link, with a key generated for each object. accept has to succeed
 * first: it creates the link that the later calls work on, and another successful accept replaces
 * it. The handshake is then finished either by establish, directly with an initiator object, or by
 * receive_rtt from a packet. The remaining calls take whole packets, split off the header where
 * they need the payload, and report failures as text.
 */
#include "cvn/test/link_responder.hpp"

#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

namespace cvn::test {

namespace {
// The returned span points into packet, so the caller's bytes must outlive it. If unpack reports a
// header of 19 bytes in a packet of 100, the span covers the last 81.
std::expected<std::pair<wire::PacketHeader, ByteSpan>, std::string> split_packet(ByteSpan packet) {
  auto parsed = wire::PacketHeader::unpack(packet);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::pair{parsed->first, packet.subspan(parsed->second)};
}
}  // namespace

LinkResponder::LinkResponder(const platform::Clock& clock)
    : clock_(&clock), key_(crypto::Ed25519PrivateKey::generate()) {
  const auto key_bytes = key_.public_key().to_bytes();
  std::array<std::uint8_t, 16> hash{};
  // The destination is the start of the public key itself, 16 bytes copied without hashing. accept
  // refuses requests for any other destination.
  std::copy_n(key_bytes.begin(), hash.size(), hash.begin());
  destination_ = wire::DestHash(hash);
}

std::expected<Bytes, std::string> LinkResponder::accept(ByteSpan request_packet) {
  auto split = split_packet(request_packet);
  if (!split) return std::unexpected(split.error());
  const auto& [header, payload] = *split;
  if (header.packet_type != wire::PacketType::LinkRequest) return std::unexpected(std::string("not a link request"));
  if (header.dest_hash() != destination_) return std::unexpected(std::string("request for another destination"));
  auto link = link::Link::new_responder(payload, key_, destination_, header.hops, *clock_);
  if (!link) return std::unexpected(link.error().message());
  link_.emplace(std::move(*link));
  // The proof is returned as an owned copy of the bare payload. A caller that wants to send it as
  // a packet has to put a header before it.
  const ByteSpan proof = link_->handshake_payload();
  return Bytes(proof.begin(), proof.end());
}

// Completes both ends without building packets: the initiator validates the proof payload, and the
// RTT bytes it returns go straight into this end's link. If the initiator rejects the proof, this
// end's link is left as it was.
std::expected<void, std::string> LinkResponder::establish(link::Link& initiator) {
  if (!link_) return std::unexpected(std::string("no request accepted"));
  if (initiator.link_id() != link_->link_id()) return std::unexpected(std::string("another link"));
  const auto key = key_.public_key();
  auto rtt = initiator.validate_proof(link_->handshake_payload(), key, key.to_bytes());
  if (!rtt) return std::unexpected(rtt.error().message());
  auto taken = link_->receive_rtt_packet(*rtt);
  if (!taken) return std::unexpected(taken.error().message());
  return {};
}

// The link id in the header is compared before decryption, so a packet of another link gives a
// clear error instead of a failed decryption.
std::expected<Bytes, std::string> LinkResponder::open(ByteSpan packet) const {
  if (!link_) return std::unexpected(std::string("no link"));
  auto split = split_packet(packet);
  if (!split) return std::unexpected(split.error());
  if (split->first.link_id() != link_->link_id()) return std::unexpected(std::string("packet for another link"));
  auto plain = link_->decrypt(split->second);
  if (!plain) return std::unexpected(std::string(plain.error().message()));
  return std::move(*plain);
}

std::expected<protocol::ResourceAdvertisement, std::string> LinkResponder::advertisement(ByteSpan packet) const {
  auto split = split_packet(packet);
  if (!split) return std::unexpected(split.error());
  // The context stands in the header, so other packets are turned away before anything is
  // decrypted. open then checks that there is a link and that the id matches.
  if (split->first.context != wire::PacketContext::ResourceAdv) return std::unexpected(std::string("no advertisement"));
  auto plain = open(packet);
  if (!plain) return std::unexpected(plain.error());
  return protocol::ResourceAdvertisement::unpack(*plain);
}

std::expected<Bytes, std::string> LinkResponder::prove(ByteSpan packet) const {
  if (!link_) return std::unexpected(std::string("no link"));
  // The hash is taken from the whole packet, header included, and read as Header1, so pass the
  // packet as it was sent and not its payload.
  auto proof = link_->prove_packet_with_local_signer(wire::hash::packet_hash(packet, wire::HeaderType::Header1));
  if (!proof) return std::unexpected(proof.error().message());
  return std::move(*proof);
}

std::expected<void, std::string> LinkResponder::receive_rtt(ByteSpan packet) {
  if (!link_) return std::unexpected(std::string("no link"));
  auto split = split_packet(packet);
  if (!split) return std::unexpected(split.error());
  if (split->first.context != wire::PacketContext::Lrrtt) return std::unexpected(std::string("not an RTT packet"));
  // Unlike in establish, the RTT data arrives here inside a packet, so only the part behind the
  // header goes to the link.
  auto taken = link_->receive_rtt_packet(split->second);
  if (!taken) return std::unexpected(taken.error().message());
  return {};
}

std::expected<link::IdentityPublicKey, std::string> LinkResponder::identification(ByteSpan packet) {
  if (!link_) return std::unexpected(std::string("no link"));
  auto split = split_packet(packet);
  if (!split) return std::unexpected(split.error());
  if (split->first.context != wire::PacketContext::LinkIdentify) return std::unexpected(std::string("not an identification"));
  auto identity = link_->handle_identification(split->second);
  if (!identity) return std::unexpected(std::string(identity.error().message()));
  return *identity;
}

std::expected<Bytes, std::string> LinkResponder::respond(
    ByteSpan request_packet, const std::function<Bytes(const link::ParsedRequest&)>& answer) const {
  if (!link_) return std::unexpected(std::string("no link"));
  auto split = split_packet(request_packet);
  if (!split) return std::unexpected(split.error());
  if (split->first.context != wire::PacketContext::Request) return std::unexpected(std::string("not a request"));
  auto request = link_->handle_request(split->second);
  if (!request) return std::unexpected(std::string(request.error().message()));
  // The response names its request by this id, which is derived from the complete request packet
  // and not from the decrypted content. Passing a rebuilt or shortened packet would give the
  // response a different id.
  const link::RequestId id = wire::hash::truncated_packet_hash(request_packet, wire::HeaderType::Header1).bytes;
  auto plain = link::Link::pack_response(id, answer(*request));
  if (!plain) return std::unexpected(std::string(plain.error().message()));
  auto token = link_->encrypt(*plain);
  if (!token) return std::unexpected(std::string(token.error().message()));
  return wire::pack_link_packet(link_->link_id(), wire::PacketType::Data, wire::PacketContext::Response, *token);
}

}  // namespace cvn::test
