// Packets that reach the link manager: those addressed to its destination, and those on its links,
// checked against the interface the link came in on and handled by context. Also the packet
// proofs both ways. The application's verdicts on packets it proves itself are in the receipts file.
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/linkengine/link_manager_internal.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using namespace link_manager_internal;
using transport::LinkEndpointDispatchOutcome;
using transport::LinkEndpointRole;
using transport::TransportMessage;
using Outcome = LinkPacketReceiptOutcome;
using inbound_link_packet::Verdict;

namespace {

constexpr std::uint8_t kProveNever = 0x21;
constexpr std::uint8_t kProveByApplication = 0x22;
constexpr std::uint8_t kProveAlways = 0x23;
// This value differs from the three strategies, so effective_proof_strategy can tell an absent
// override from an override that says never to prove.
constexpr std::uint8_t kNoOverride = 0x20;


// Hashes the whole packet, header included. The header type is passed along because the hash
// depends on the header's layout; a header that does not unpack is treated as Header1. The callers
// here pass packets that handle_inbound_packet_with_metrics has already unpacked.
wire::PacketHash full_hash(ByteSpan raw) {
  auto parsed = wire::PacketHeader::unpack(raw);
  const wire::HeaderType type = parsed ? parsed->first.header_type() : wire::HeaderType::Header1;
  return wire::hash::packet_hash(raw, type);
}

// A reading the interface did not supply leaves the last known one in place, so a packet without
// metrics does not wipe out earlier values.
void replace_metric(std::optional<double>& stored, const std::optional<float>& seen) {
  if (seen) stored = static_cast<double>(*seen);
}

}  // namespace

// ---------------------------------------------------------------- dispatch

std::uint8_t LinkManager::effective_proof_strategy() const {
  // The override wins over the destination's own strategy. With an override of 0x21 nothing is
  // proved even if the destination says 0x23; with 0x20 the destination's 0x23 applies. With
  // neither an override nor a destination the answer is 0x21.
  if (proof_strategy_override != kNoOverride) return proof_strategy_override;
  if (destination) return static_cast<std::uint8_t>(destination->proof_strategy);
  return kProveNever;
}

// Entry point for a received packet. The header's link id decides the path: an unknown id sends
// the packet to dispatch_destination_packet, a known one leads through the interface check and
// then to the handler for the packet's type and context. Packets dropped before the switch leave
// the link's traffic counters alone, except for proofs, which are handled on their own path.
void LinkManager::handle_inbound_packet_with_metrics(SharedBytes packet, std::uint64_t interface_id,
                                                     std::optional<transport::InterfaceRegistrationStamp> owner,
                                                     const transport::PacketMetrics& metrics) {
  const Bytes& raw = *packet;
  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed) {
    log::warn("link_manager: packet header parse failed",
              {{"error", parsed.error().message()}, {"raw_len", raw.size()}});
    return;
  }
  const auto& [header, header_len] = *parsed;
  const wire::LinkId link_id = header.link_id();
  auto found = active_links.find(link_id);
  // An id that matches no active link is not an error: packets for the manager's own destination
  // arrive this way too, and so does traffic for a link that has already been closed.
  if (found == active_links.end()) {
    dispatch_destination_packet(packet, interface_id, metrics);
    return;
  }
  ActiveLink& active = found->second;
  // Both the interface number and its registration must match those the link was attached with.
  // Comparing the number alone would accept a packet from a later registration that carries the
  // same number. The check comes before the metrics and counters, so a stray packet cannot alter
  // them.
  if (interface_id != active.request_interface || !same_owner(owner, active.request_owner)) {
    log::warn("link packet ignored on unexpected interface", {{"link_id", link_id.to_hex()},
                                                               {"interface_id", interface_id},
                                                               {"attached_interface", active.request_interface}});
    return;
  }
  if (active.physical.enabled) {
    replace_metric(active.physical.rssi, metrics.rssi);
    replace_metric(active.physical.snr, metrics.snr);
    replace_metric(active.physical.quality, metrics.quality);
  }
  // A packet that ends with its header gets an empty payload; the comparison avoids asking for a
  // subspan past the end.
  const ByteSpan payload = header_len < raw.size() ? ByteSpan(raw).subspan(header_len) : ByteSpan();
  if (log::enabled(log::Level::Info)) {
    log::info("inbound link packet", {{"link_id", link_id.to_hex()},
                                      {"context", wire::to_string(header.context)},
                                      {"data_len", payload.size()}});
  }

  using wire::PacketContext;
  using wire::PacketType;
  // Proofs with no context or with LinkProof are settled here. A resource proof goes on to the
  // switch, where the resource code takes it, and other proof contexts are dropped. Of the
  // remaining packet types only Data goes further.
  if (header.packet_type == PacketType::Proof) {
    if (header.context == PacketContext::None || header.context == PacketContext::LinkProof) {
      handle_link_packet_proof(link_id, payload);
      return;
    }
    if (header.context != PacketContext::ResourcePrf) return;
  } else if (header.packet_type != PacketType::Data) {
    return;
  }

  // Every branch below finds the link again; the record itself is stable until a close.
  auto touch_and_count = [&](bool touch) -> ActiveLink* {
    auto it = active_links.find(link_id);
    if (it == active_links.end()) return nullptr;
    if (touch) it->second.link.record_inbound();
    it->second.link.record_rx(payload.size());
    return &it->second;
  };

  switch (header.context) {
    case PacketContext::None:
      handle_ordinary_link_packet(link_id, raw, header.packet_type, payload);
      return;
    case PacketContext::Resource:
    case PacketContext::ResourceAdv:
    case PacketContext::ResourceReq:
    case PacketContext::ResourceHmu:
    case PacketContext::ResourcePrf:
    case PacketContext::ResourceIcl:
    case PacketContext::ResourceRcl:
      // The link's activity and bytes are recorded here for all seven resource contexts, before
      // the resource code judges whether the packet is of any use.
      if (touch_and_count(true) == nullptr) return;
      handle_resource_packet(link_id, header.context, raw, payload);
      return;
    case PacketContext::Request: {
      ActiveLink* link = touch_and_count(true);
      if (link == nullptr) return;
      auto request = link->link.handle_request(payload);
      if (!request) return;
      // The request id is taken from the packet as received, not from the decrypted request, so it
      // can be computed from the same raw bytes at either end.
      const auto request_id = wire::hash::truncated_packet_hash(raw, header.header_type());
      handle_parsed_request(link_id, request_id.bytes, std::move(*request));
      return;
    }
    case PacketContext::Response: {
      ActiveLink* link = touch_and_count(true);
      if (link == nullptr) return;
      auto response = link->link.handle_response(payload);
      if (!response) return;
      log::debug("link response received — delivering to caller",
                 {{"link_id", link_id.to_hex()},
                  log::Field::hex("request_id", response->request_id),
                  {"response_len", response->data.size()}});
      // The response is offered without waiting. If the output is full or closed it is dropped,
      // and the link itself is not affected.
      if (link_response_tx) {
        (void)link_response_tx->try_send(
            LinkResponse{.link_id = link_id, .request_id = response->request_id, .response = std::move(response->data)});
      }
      return;
    }
    case PacketContext::Channel:
      handle_channel_packet(link_id, raw, payload);
      return;
    case PacketContext::Keepalive: {
      ActiveLink* link = touch_and_count(true);
      if (link == nullptr) return;
      // Anything but a request, including an empty payload or a keepalive answer, has done its
      // work once the activity above is recorded. Testing for an empty payload first keeps the
      // read of the first byte within bounds.
      if (payload.empty() || payload[0] != kKeepaliveRequest) return;
      // Only the responder's side answers keepalive requests, so the two ends do not answer each
      // other in turn.
      if (link->link.is_initiator()) {
        log::trace("ignoring keepalive request on initiator side", {{"link_id", link_id.to_hex()}});
        return;
      }
      if (!link->link.should_respond_to_keepalive()) {
        log::trace("recent outbound traffic suppresses redundant keepalive response", {{"link_id", link_id.to_hex()}});
        return;
      }
      const std::array<std::uint8_t, 1> answer{kKeepaliveResponse};
      Bytes packet_bytes = pack_link_packet(link_id, PacketType::Data, PacketContext::Keepalive, answer);
      link->link.record_tx_keepalive(answer.size());
      TransportMessage message =
          endpoint_send_message(link_id, role_of(link->link), make_shared_bytes(std::move(packet_bytes)));
      // Straight to the actor: a keepalive answer is worth nothing once it had to wait. One the
      // actor never took can never be answered, so its record goes too; kept, its closed reply
      // would read as a refused send and close a healthy link.
      if (!transport.try_send(std::move(message))) pending_sends.pop_back();
      return;
    }
    case PacketContext::LinkIdentify:
      handle_link_identification(link_id, payload);
      return;
    case PacketContext::LinkClose: {
      ActiveLink* link = touch_and_count(false);
      if (link == nullptr) return;
      // The payload must pass the link's own teardown check. A close that fails it leaves the link
      // open, though its bytes have been counted.
      if (!link->link.receive_teardown(payload)) return;
      log::info("link torn down by remote", {{"link_id", link_id.to_hex()}});
      close_active_link_inner(link_id, link::CloseReason::DestinationClosed, false, false);
      return;
    }
    case PacketContext::Lrrtt: {
      ActiveLink* link = touch_and_count(false);
      // The round-trip packet counts only while the link is in its handshake. A repeat on an
      // active link stops here, so on_link_established and the established channel are not
      // triggered a second time.
      if (link == nullptr || link->link.state() != link::LinkState::Handshake) return;
      if (auto rtt = link->link.receive_rtt_packet(payload); !rtt) {
        log::warn("LRRTT processing failed", {{"link_id", link_id.to_hex()}, {"error", rtt.error().message()}});
        return;
      }
      settle_half_open(*link);
      // One is added for the last hop and the sum is held at 255. The addition is done in
      // unsigned, so 3 becomes 4 and 255 becomes 256 and is then cut back to 255; without the cut
      // it would wrap to 0.
      link->hops = static_cast<std::uint8_t>(std::min<unsigned>(header.hops + 1u, 255u));
      const auto rtt = link->link.rtt();
      const auto rtt_ms = rtt ? std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count() : 0;
      log::info("link activated via LRRTT", {{"link_id", link_id.to_hex()}, {"rtt_ms", rtt_ms}});
      // The destination is told before the established channel, and both come after the link has
      // accepted the round-trip packet. A full or closed channel loses the notice but leaves the
      // link active.
      if (destination) destination->on_link_established(link_id);
      if (link_established_tx) (void)link_established_tx->try_send(link_id);
      return;
    }
    default:
      // Cache requests, path responses, commands, link proofs sent as data, link proofs of the
      // handshake and unnamed contexts mean nothing on an established link.
      return;
  }
}

// Handles a packet that belongs to no active link. With an identity it is processed as a
// destination packet and, if the destination asks for it, proved. The raw bytes go to the raw
// output whether or not that succeeded, and processed is used only for the log line.
void LinkManager::dispatch_destination_packet(const SharedBytes& packet, std::uint64_t interface_id,
                                              const transport::PacketMetrics& metrics) {
  const Bytes& raw = *packet;
  bool processed = false;
  if (identity) {
    auto plaintext = process_destination_packet(raw, metrics);
    if (plaintext && destination) {
      auto parsed = wire::PacketHeader::unpack(raw);
      if (parsed) {
        processed = true;
        const wire::PacketHeader& header = parsed->first;
        // A proof is considered only for a Data packet that was processed successfully, so the
        // sender gets none for something this side could not read.
        if (header.packet_type == wire::PacketType::Data && destination->should_prove(raw)) {
          // The two forms of the hash have separate uses: the full one is what the destination
          // proves, and the truncated one becomes the address the proof packet is sent to, which
          // ties the proof to the packet it answers.
          const auto [hash, truncated] = wire::hash::packet_hash_pair(raw, header.header_type());
          auto proof = destination->prove(hash, *identity, implicit_proofs);
          if (proof) {
            wire::PacketHeader proof_header;
            proof_header.packet_type = wire::PacketType::Proof;
            proof_header.destination_type = static_cast<std::uint8_t>(identity::DestinationType::Single);
            proof_header.context = wire::PacketContext::None;
            proof_header.hops = 0;
            proof_header.destination_hash = truncated.bytes;
            Bytes proof_packet = proof_header.pack();
            proof_packet.insert(proof_packet.end(), proof->begin(), proof->end());
            // The proof is attached to the interface the packet came in on. It is offered once
            // without waiting; if the transport queue is full or closed the proof is lost with a
            // warning, and the packet is still forwarded below.
            auto sent = transport.try_send(TransportMessage::OutboundAttached{
                .packet = transport::OutboundPacket{.raw = make_shared_bytes(std::move(proof_packet)),
                                                    .destination = wire::DestHash(truncated.bytes)},
                .interface_id = interface_id});
            if (!sent) {
              log::warn("failed to queue destination packet proof",
                        {log::Field::hex("destination", destination_hash.bytes),
                         {"err", sent.error().is_full() ? "full" : "closed"}});
            }
          } else {
            log::warn("failed to prove destination packet",
                      {log::Field::hex("destination", destination_hash.bytes), {"error", proof.error().message()}});
          }
        }
      }
    }
  }
  // The output gets a copy of its own, because the packet's bytes are shared and may have other
  // holders.
  if (inbound_raw_tx) (void)inbound_raw_tx->try_send(Bytes(raw));
  auto parsed = wire::PacketHeader::unpack(raw);
  // If the header did not unpack, its length is taken as the whole packet, which makes the logged
  // data length 0.
  const std::size_t header_len = parsed ? parsed->second : raw.size();
  log::debug("link_manager: non-link packet forwarded to application (raw)",
             {parsed ? log::Field::hex("dest", parsed->first.destination_hash) : log::Field("dest", ""),
              {"data_len", raw.size() > header_len ? raw.size() - header_len : 0},
              {"processed", processed}});
}

// Decrypts ordinary link data and passes it on according to the proof strategy. Under the
// application's strategy the packet is handed to the admission path with no proof made here.
// Otherwise it is proved if the strategy says always, and then goes to whichever data output is
// installed.
void LinkManager::handle_ordinary_link_packet(const wire::LinkId& link_id, ByteSpan raw, wire::PacketType,
                                              ByteSpan payload) {
  // A link on this list has its data dropped before decryption, so nothing is counted, proved or
  // delivered for it.
  if (ignored_packet_links.contains(link_id)) return;
  const std::uint8_t strategy = effective_proof_strategy();
  auto it = active_links.find(link_id);
  if (it == active_links.end() || it->second.link.state() == link::LinkState::Closed) return;
  // Activity and bytes are recorded after decryption succeeds, so a payload that does not decrypt
  // neither counts as traffic nor refreshes the link.
  auto plaintext = it->second.link.decrypt(payload);
  if (!plaintext) return;
  it->second.link.record_inbound();
  it->second.link.record_rx(payload.size());
  const wire::PacketHash packet_hash = full_hash(raw);
  const bool responder = !it->second.link.is_initiator();

  if (strategy == kProveByApplication) {
    admit_inbound_link_packet(link_id, std::move(*plaintext), packet_hash, responder);
    return;
  }
  // This becomes true once the proof has been accepted for sending, not when it is merely made. It
  // later decides whether a refused delivery counts as a dropped proved packet.
  bool proved = false;
  if (strategy == kProveAlways) {
    auto proof = prove_received_link_packet(it->second.link, packet_hash, identity ? &*identity : nullptr);
    // A proof that cannot be made or queued does not hold back the data: the application still
    // gets the packet, and the peer is simply left without its proof.
    if (proof) {
      const std::size_t proof_len = proof->size();
      if (send_link_packet_proof(link_id, role_of(it->second.link), std::move(*proof),
                                 wire::PacketContext::LinkProof)) {
        if (auto again = active_links.find(link_id); again != active_links.end()) again->second.link.record_tx(proof_len);
        proved = true;
      }
    }
  }
  // The link has no received-data callback of its own: what the peer sent goes to the outputs.
  if (inbound_link_packet_tx) {
    auto sent = inbound_link_packet_tx->try_send(InboundLinkPacket::create(
        std::nullopt, nullptr, std::move(*plaintext), link_id, destination_hash, packet_hash, responder));
    if (!sent && proved) {
      // The peer holds a proof for data the application never saw; say so.
      if (note_refusal(dropped_proved_packets)) {
        log::warn("proved link packet dropped: application output is full or closed",
                  {{"link_id", link_id.to_hex()}, {"dropped", dropped_proved_packets}});
      }
    }
  } else if (link_packet_tx) {
    // Here a full output is counted and a closed one is passed over in silence, as there is no
    // longer anyone to receive. A packet that was proved also raises the count of dropped proved
    // packets, but the warning follows the output's own counter.
    auto sent = link_packet_tx->try_send(std::make_pair(std::move(*plaintext), link_id));
    if (!sent && sent.error().is_full()) {
      if (proved) ++dropped_proved_packets;
      if (note_refusal(refusals.output_items)) {
        log::warn("link packet dropped: the link packet output is full",
                  {{"link_id", link_id.to_hex()}, {"dropped", refusals.output_items}});
      }
    }
  }
}

// Channel data is proved first, then fed to the link's channel, and the resulting messages go to
// the message output. The packet is withheld if any stage before receive_data fails.
void LinkManager::handle_channel_packet(const wire::LinkId& link_id, ByteSpan raw, ByteSpan payload) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return;
  it->second.link.record_inbound();
  it->second.link.record_rx(payload.size());
  ActiveLink& active = it->second;
  const link::LinkState state = active.link.state();
  // A stale link is still accepted, since data arriving on it shows that the peer is there. In
  // other states the packet is counted as traffic but neither proved nor processed.
  if (state != link::LinkState::Active && state != link::LinkState::Stale) {
    log::debug("channel data received before active link",
               {{"link_id", link_id.to_hex()}, {"state", link::to_string(state)}});
    return;
  }
  // Without registered message types the application has no use for a channel.
  if (!active.channel && !channel_message_types.empty()) ensure_link_channel(link_id);
  // No proof is sent in this case, so the peer is not told that data was delivered which no
  // channel has taken.
  if (!active.channel) {
    log::debug("channel data received before the application opened a channel", {{"link_id", link_id.to_hex()}});
    return;
  }
  // The proof goes first: channel data the peer will resend must not be processed twice.
  bool retained = false;
  auto proof = prove_received_link_packet(active.link, full_hash(raw), identity ? &*identity : nullptr);
  if (proof) {
    const std::size_t proof_len = proof->size();
    if (send_link_packet_proof(link_id, role_of(active.link), std::move(*proof), wire::PacketContext::None)) {
      active.link.record_tx(proof_len);
      log::debug("delivery proof queued for channel packet", {{"link_id", link_id.to_hex()}, {"proof_len", proof_len}});
      // Set once the proof has been staged. A proof that could not be made and one that could not
      // be staged both leave it false and lead to the same refusal below.
      retained = true;
    } else {
      log::error("channel delivery proof could not be retained",
                 {{"link_id", link_id.to_hex()}, {"proof_len", proof_len}});
    }
  }
  if (!retained) {
    log::warn("channel packet withheld because its delivery proof was not retained", {{"link_id", link_id.to_hex()}});
    return;
  }
  // One packet may yield no messages or several, since the channel decides what can be delivered.
  // This runs even when no message output is installed, so the channel still takes in data that
  // has been proved.
  auto messages = active.channel->receive_data(payload);
  if (!messages) {
    log::warn("channel data processing failed", {{"link_id", link_id.to_hex()}, {"error", messages.error().message()}});
    return;
  }
  if (!channel_message_tx) return;
  for (auto& message : *messages) {
    // Each message is offered on its own, and a refused one does not stop the rest. By now the
    // peer holds the proof, so a refused message is lost; it is added to the same counter as
    // dropped proved link packets.
    auto sent = channel_message_tx->try_send(LinkChannelMessage{
        .link_id = link_id, .message_type = message.message_type, .payload = std::move(message.payload)});
    if (!sent) {
      if (note_refusal(dropped_proved_packets)) {
        log::warn("proved channel message dropped: application output is full or closed",
                  {{"link_id", link_id.to_hex()}, {"dropped", dropped_proved_packets}});
      }
    }
  }
}

// Handles the peer's statement of who it is. The link verifies it, the gate may refuse it, and
// then it is recorded under both the identity and the link before the owner is told.
void LinkManager::handle_link_identification(const wire::LinkId& link_id, ByteSpan payload) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return;
  it->second.link.record_rx(payload.size());
  // This has to be read before handle_identification, which may itself mark the link as
  // identified; read afterwards, a first identification could look like a repeat.
  const bool already = it->second.link.identified();
  auto remote = it->second.link.handle_identification(payload);
  if (!remote) {
    log::warn("link identification failed", {{"link_id", link_id.to_hex()}, {"error", remote.error().message()}});
    return;
  }
  // A repeat stops before the gate and the maps, so the gate is not asked again and the recorded
  // identity does not change.
  if (already) {
    log::debug("ignoring repeat link identification (first-identity-wins)", {{"link_id", link_id.to_hex()}});
    return;
  }
  const wire::IdentityHash identity_hash(crypto::truncated_hash(*remote));
  bool allowed = true;
  if (link_identity_gate) {
    // An exception from the gate counts as a refusal. Caught here, it cannot escape into the
    // packet handling, and a gate that fails does not let the peer in.
    try {
      allowed = link_identity_gate(link_id, identity_hash);
    } catch (...) {
      log::error("link identity gate panicked", {{"link_id", link_id.to_hex()}});
      allowed = false;
    }
  }
  if (!allowed) {
    // A refused identity is never recorded or reported: it would outlive the link it came on.
    log::warn("link identity refused by the identification gate",
              {{"link_id", link_id.to_hex()}, log::Field::hex("identity_hash", identity_hash.bytes)});
    // The close may remove the link's record, so neither the iterator nor anything reached through
    // it may be used afterwards.
    close_active_link_inner(link_id, link::CloseReason::InitiatorClosed, true, false);
    return;
  }
  // If the same identity comes in on a second link, the newer link takes over this entry.
  // forget_link_identity relies on that when the older link goes.
  identity_links.insert_or_assign(identity_hash, link_id);
  {
    // The lock covers just the write to the shared map and is released before the notice is sent,
    // so a receiver that reads the map on hearing of the link finds the entry there.
    std::lock_guard lock(identified_links->mutex);
    identified_links->links.insert_or_assign(link_id, identity_hash);
  }
  if (link_identified_tx) (void)link_identified_tx->try_send(std::make_pair(link_id, identity_hash));
  log::info("remote peer identified on link — backchannel tracked",
            {{"link_id", link_id.to_hex()},
             log::Field::hex("remote_pub", *remote),
             log::Field::hex("identity_hash", identity_hash.bytes)});
}

// ---------------------------------------------------------------- proofs

std::expected<Bytes, link::LinkProofError> LinkManager::prove_received_link_packet(
    const link::Link& link, const wire::PacketHash& packet_hash, const identity::Identity* manager_identity) {
  auto proof = link.prove_packet_with_local_signer(packet_hash);
  if (proof) return proof;
  if (!proof.error().is<link::LinkProofError::MissingSigningKey>() || link.is_initiator() ||
      manager_identity == nullptr) {
    return proof;
  }
  // The manager's identity signs only for a link in handshake, active or stale state. The state is
  // checked before signing, so a closed link yields InvalidState and no signature is made.
  const link::LinkState state = link.state();
  if (state != link::LinkState::Handshake && state != link::LinkState::Active && state != link::LinkState::Stale) {
    return std::unexpected(link::LinkProofError(link::LinkProofError::InvalidState{state}));
  }
  return link.encode_packet_proof(packet_hash, manager_identity->sign(packet_hash));
}

// Packs the proof and stages it as link control. True means it was accepted for sending, and
// callers count the bytes or release channel data on the strength of that. On false the record
// made for this send has been taken back.
bool LinkManager::send_link_packet_proof(const wire::LinkId& link_id, LinkEndpointRole role, Bytes proof,
                                         wire::PacketContext context) {
  Bytes packet = pack_link_packet(link_id, wire::PacketType::Proof, context, proof);
  TransportMessage message = endpoint_send_message(link_id, role, make_shared_bytes(std::move(packet)));
  if (stage_link_control(std::move(message))) return true;
  // Never offered: no answer will come for it.
  pending_sends.pop_back();
  return false;
}

// Settles a proof the peer sent for one of our packets. After the length and signature checks it
// is offered to the channel first and then to the awaited proofs; one that matches neither is
// counted and ignored.
void LinkManager::handle_link_packet_proof(const wire::LinkId& link_id, ByteSpan payload) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return;
  ActiveLink& active = it->second;
  active.link.record_inbound();
  // The length must be checked before the hash is copied out of the payload, since the copy itself
  // does not look at the payload's size.
  if (payload.size() < link::kPacketProofSize) {
    if (note_refusal(refusals.invalid_proofs)) {
      log::warn("short link packet proof ignored", {{"link_id", link_id.to_hex()}, {"proof_len", payload.size()}});
    }
    return;
  }
  wire::PacketHash packet_hash{};
  std::copy_n(payload.begin(), packet_hash.size(), packet_hash.begin());
  // The packet hash is read from the proof itself, so at this point it is only the peer's claim.
  // Validation shows that the peer signed that hash, not that we sent such a packet; the channel
  // and the awaited list decide that.
  if (!active.link.validate_peer_packet_proof(packet_hash, payload)) {
    if (note_refusal(refusals.invalid_proofs)) {
      log::warn("invalid link packet proof ignored",
                {{"link_id", link_id.to_hex()}, log::Field::hex("packet_hash", packet_hash)});
    }
    return;
  }
  if (active.channel) {
    const auto rtt = active.link.rtt();
    // Without a measured round trip the channel is given 0.0 seconds.
    const double rtt_seconds = rtt ? std::chrono::duration<double>(*rtt).count() : 0.0;
    // A hash the channel knows ends here: it is recorded as a proof for the keepalive but raises
    // no accounting event or packet proof notice. A hash the channel does not know falls through
    // to the awaited proofs, so both kinds of packet can share a link.
    if (auto sequence = active.channel->delivered_by_packet_hash(packet_hash, rtt_seconds)) {
      active.link.keepalive().record_proof();
      log::debug("channel packet delivery proof accepted", {{"link_id", link_id.to_hex()},
                                                             {"sequence", *sequence},
                                                             log::Field::hex("packet_hash", packet_hash)});
      return;
    }
  }
  // The peer signs with its own key, so it can prove any hash it likes: only a packet this manager
  // sent on the link and still waits on is reported, and once.
  if (active.awaited_proofs.erase(packet_hash) == 0) {
    if (note_refusal(refusals.unawaited_proofs)) {
      log::debug("link packet proof for no awaited packet ignored",
                 {{"link_id", link_id.to_hex()}, log::Field::hex("packet_hash", packet_hash),
                  {"ignored", refusals.unawaited_proofs}});
    }
    return;
  }
  emit_accounting(LinkManagerAccountingEvent{
      LinkManagerAccountingEvent::PacketProof{.packet_hash = packet_hash, .link_id = link_id}});
  queue_legacy_notice(legacy_notifications.packet_proofs,
                      LinkPacketProof{.link_id = link_id, .packet_hash = packet_hash});
}

// Notes that a packet was sent and until when its proof is of interest. handle_link_packet_proof
// removes the entry when the proof comes, and the number of entries per link is bounded.
void LinkManager::await_packet_proof(ActiveLink& link, const wire::PacketHash& packet_hash,
                                     platform::Instant until) {
  // A hash that is already awaited needs no new place, so renewing it at the limit pushes nothing
  // out.
  if (link.awaited_proofs.size() >= link_manager_limits::kAwaitedProofsPerLink &&
      !link.awaited_proofs.contains(packet_hash)) {
    // Full: the packet sent first gives way.
    auto oldest = std::min_element(link.awaited_proofs.begin(), link.awaited_proofs.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    link.awaited_proofs.erase(oldest);
  }
  // The order number grows with every call and marks age. If the awaited packets have orders 5, 6
  // and 7 at the limit, a new one removes 5 and enters as 8. Renewing a hash also gives it a new
  // number, which makes it the youngest.
  link.awaited_proofs.insert_or_assign(packet_hash, AwaitedProof{.until = until, .order = next_awaited_proof++});
}

// Clears what the manager keeps about a closed link's inbound packets: the epoch, the mark that
// its data is ignored, and the entries still pending.
void LinkManager::end_inbound_packets_of(const wire::LinkId& link_id) {
  // The flag is cleared before the node is dropped, so whoever still holds this epoch sees that
  // the link's packets are over. A link without an epoch gives an empty node and is skipped.
  if (auto epoch = packet_epochs.extract(link_id); !epoch.empty()) epoch.mapped()->open = false;
  ignored_packet_links.erase(link_id);
  // Dropping an unfinished entry reports Closed to whoever waits for it.
  std::erase_if(pending_inbound_packets, [&](const PendingInboundPacket& p) { return p.link_id == link_id; });
}

void LinkManager::forget_link_identity(const wire::LinkId& link_id) {
  // A link identifies once, so its one identity is found through the link; a later link of the
  // same identity keeps its entry.
  std::lock_guard lock(identified_links->mutex);
  // The lookup goes from link to identity, so a link that never identified, or was already
  // forgotten, returns here with nothing changed.
  auto known = identified_links->links.find(link_id);
  if (known == identified_links->links.end()) return;
  // Say link A and then link B identified as the same peer: the identity's entry now names B.
  // Forgetting A finds B there, leaves the entry alone and removes just A's own record, so the
  // peer stays reachable through B.
  if (auto entry = identity_links.find(known->second); entry != identity_links.end() && entry->second == link_id) {
    identity_links.erase(entry);
  }
  identified_links->links.erase(known);
}

// ---------------------------------------------------------------- waiting for dispatches

bool DispatchWatch::ready(PendingInboundPacket& entry) {
  // An entry with no dispatch, or with a dispatch that has no receiver and no result, is reported
  // as not ready. There is nothing to poll in either case.
  if (!entry.dispatch) return false;
  PacketDispatch& dispatch = *entry.dispatch;
  if (dispatch.arrived) return true;
  if (!dispatch.completion) return false;
  auto polled = dispatch.completion->try_recv();
  if (polled) {
    dispatch.arrived.emplace(std::move(*polled));
  } else if (polled.error() == platform::oneshot::TryRecvError::Closed) {
    // A sender that went away without answering also counts as arrived, but with an empty value
    // inside. The outer optional says that the wait is over, the inner one whether there was an
    // answer.
    dispatch.arrived.emplace(std::nullopt);
  } else {
    return false;
  }
  // The receiver stays: a select re-checks its sources while their wake-ups are still linked into
  // this channel, so dropping it here could free what the wake-up is unlinked from. It goes with
  // its entry.
  return true;
}

// True while there is a receiver to wait on and its result has not been taken. An entry that has
// already arrived must not be armed, as its channel has nothing more to deliver.
bool DispatchWatch::armable(const PendingInboundPacket& entry) {
  return entry.dispatch && entry.dispatch->completion && !entry.dispatch->arrived;
}

// The pointers are followed without a check, so this may be called only for an entry for which
// armable is true.
void DispatchWatch::arm(PendingInboundPacket& entry, platform::detail::EcArm& arm,
                        const std::shared_ptr<platform::detail::SelectWaker>& waker) {
  entry.dispatch->completion->select_start(arm, waker);
}

}  // namespace cvn::linkengine
