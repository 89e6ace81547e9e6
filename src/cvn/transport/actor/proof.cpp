// Proofs after the inbound pipeline: link request proofs for links of this process or travelling
// back along a transit link entry (checked against the destination's known key first), delivery
// proofs that conclude receipts of packets sent here, and proofs of other nodes' packets that go
// back along the reverse table or along a link.
#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/link_signalling.hpp"

#include <algorithm>
#include <cmath>

namespace cvn::transport {

namespace log = platform::log;

namespace {

// A link proof starts with the 64-byte signature, followed by the responder's key up to
// kLrproofSize. The signalled form appends kSignallingSize bytes, and no other length is carried
// along a transit link.
constexpr std::size_t kLrproofSize = wire::link_signalling::kProofDataSize;
constexpr std::size_t kLrproofSignalledSize = kLrproofSize + wire::link_signalling::kSignallingSize;
constexpr std::size_t kSignatureSize = 64;

// The offset is clamped to the packet size, since a subspan that starts past the end would be
// undefined. A packet shorter than its header therefore gives an empty span. The result only views
// `packet`, which must outlive it.
ByteSpan payload_of(const Bytes& packet, std::size_t header_len) {
  return ByteSpan(packet).subspan(std::min(header_len, packet.size()));
}

}  // namespace

// Decides whether a proof may travel back along `entry`, with the signature check last, after the
// length, signalling, registration and key lookups. The entry is only read: process_proof marks it
// validated once the proof has been sent on. Warnings are charged to the next hop interface, which
// process_proof has already matched to the one the proof came in on.
bool TransportActor::validate_transit_lrproof(const Bytes& packet, const wire::PacketHeader& header,
                                              std::size_t header_len, const LinkEntry& entry) {
  const wire::LinkId link_id = header.link_id();
  // Tested apart from the length check below because payload_of would turn a truncated packet into
  // an empty payload and hide the difference in the log.
  if (packet.size() < header_len) {
    if (peer_warnings.note(entry.next_hop_interface, PeerWarning::ProofInvalid)) {
      inbound_event(log::Level::Warn, "link proof missing payload, not transporting",
                    {log::Field::hex("link_id", link_id.span()), {"raw_len", packet.size()}});
    }
    return false;
  }
  const ByteSpan payload = payload_of(packet, header_len);
  // The slices at kSignatureSize and kLrproofSize further down rely on one of these two lengths.
  if (payload.size() != kLrproofSize && payload.size() != kLrproofSignalledSize) {
    if (peer_warnings.note(entry.next_hop_interface, PeerWarning::ProofInvalid)) {
      inbound_event(log::Level::Warn, "malformed link request proof length, not transporting",
                    {log::Field::hex("link_id", link_id.span()), {"proof_len", payload.size()}});
    }
    return false;
  }
  auto signalling = wire::link_signalling::parse_proof_signalling(payload);
  // The responder may lower the link's MTU but not raise it, and once the link is validated the
  // value is fixed. With an entry MTU of 1000, a first proof for 800 passes and process_proof
  // stores 800; after that a proof for 700 or 1000 is refused.
  if (!signalling || signalling->mode != entry.mode || signalling->mtu > entry.mtu ||
      (entry.validated && signalling->mtu != entry.mtu)) {
    return false;
  }
  if (!link_registration_is_current(entry)) return false;

  auto recent = recent_announces.find(entry.destination);
  // The signature can only be checked against a key learned from an announce of the destination,
  // so a proof that arrives before such an announce is refused.
  if (recent == recent_announces.end() || !recent->second.public_key) {
    if (peer_warnings.note(entry.next_hop_interface, PeerWarning::ProofInvalid)) {
      inbound_event(log::Level::Warn, "link request proof has no known destination identity, not transporting",
                    {log::Field::hex("link_id", link_id.span()), log::Field::hex("destination", entry.destination.span())});
    }
    return false;
  }
  // The signing key is the second 32 bytes of the announced public key; the first 32 play no part
  // in this check.
  const ByteSpan signing_key = ByteSpan(*recent->second.public_key).subspan(32, 32);
  auto key = crypto::Ed25519PublicKey::from_bytes(signing_key);
  if (!key) {
    if (peer_warnings.note(entry.next_hop_interface, PeerWarning::ProofInvalid)) {
      inbound_event(log::Level::Warn, "link request proof destination identity is invalid, not transporting",
                    {log::Field::hex("link_id", link_id.span()),
                     log::Field::hex("destination", entry.destination.span()),
                     {"error", key.error().message()}});
    }
    return false;
  }
  // Signed: the link id, the responder's key, the destination's signing key and the signalling.
  Bytes signed_data;
  // Room for the signalled form. The order of the four appends is part of what was signed, so
  // changing it makes every verification fail.
  signed_data.reserve(16 + 32 + 32 + wire::link_signalling::kSignallingSize);
  signed_data.insert(signed_data.end(), link_id.bytes.begin(), link_id.bytes.end());
  signed_data.insert(signed_data.end(), payload.begin() + kSignatureSize, payload.begin() + kLrproofSize);
  signed_data.insert(signed_data.end(), signing_key.begin(), signing_key.end());
  // An empty range for a proof without signalling. When signalling is present the signature covers
  // it, so the MTU later copied into the link entry is the one the destination signed.
  signed_data.insert(signed_data.end(), payload.begin() + kLrproofSize, payload.end());
  crypto::Ed25519Signature signature{};
  std::copy_n(payload.begin(), kSignatureSize, signature.begin());
  if (!key->verify(signed_data, signature)) {
    if (peer_warnings.note(entry.next_hop_interface, PeerWarning::ProofInvalid)) {
      inbound_event(log::Level::Warn, "invalid link request proof signature, not transporting",
                    {log::Field::hex("link_id", link_id.span()), log::Field::hex("destination", entry.destination.span())});
    }
    return false;
  }
  return true;
}

// The packet's destination field is read in several ways: as a local address, as the truncated
// hash of the proven packet, and through the header as a link id. Link request proofs are settled
// entirely in the first branch. Other proofs try the receipts, the link table, the reverse table
// and the local senders in that order, and the first one to claim the proof ends the search.
void TransportActor::process_proof(const SharedBytes& packet, const wire::PacketHeader& header, std::size_t header_len,
                                   std::uint64_t interface_id, const PacketMetrics& metrics) {
  const wire::DestHash destination = header.dest_hash();
  const wire::LinkId link_id = header.link_id();
  const Address address(destination.bytes);
  const bool from_local_client = is_local_client_interface(interface_id);

  const std::optional<InterfaceRegistrationStamp> receiving_stamp = registration_stamp(interface_id);
  // Hands over the shared packet without waiting. The result tells a full channel from a closed
  // one, and each caller decides whether a failure is counted.
  auto deliver_to_link = [&](DestinationEventSender& sender) {
    return sender.try_send(DestinationEvent{DestinationEvent::InboundPacket{packet, interface_id, metrics, receiving_stamp}});
  };

  if (header.context == wire::PacketContext::Lrproof) {
    // A link this process opened: only over an interface its request went out on, as registered
    // then, and only in the default mode within the MTU floor.
    if (local.addresses.contains(address)) {
      // The interfaces the request went out on, each with the owner id it had at that time.
      auto owners = local.link_interface_owners.find(link_id);
      if (owners == local.link_interface_owners.end()) return;
      auto recorded = owners->second.find(interface_id);
      auto it = interfaces.find(interface_id);
      if (recorded == owners->second.end() || it == interfaces.end()) return;
      const InterfaceEntry& entry = it->second;
      // An interface id alone is not enough, because it may since have been registered anew. The
      // owner must be the recorded one, the registration still open and its generation that of the
      // table entry.
      const RegistrationState& state = *entry.owner.registration();
      if (entry.owner.owner_id() != recorded->second || state.is_closed() ||
          state.current_generation() != entry.generation()) {
        return;
      }
      auto signalling = wire::link_signalling::parse_proof_signalling(payload_of(*packet, header_len));
      // The bound here is the fixed default MTU, not the MTU of a link table entry as for transit
      // links.
      if (!signalling || signalling->mode != wire::kDefaultLinkMode || signalling->mtu > wire::kDefaultLinkMtu) return;
      // Whether or not the channel takes the packet, the proof ends here: a proof for an address
      // of this process never reaches the link table, and a failed send is not counted as a drop.
      if (auto sender = local.senders.find(address); sender != local.senders.end()) (void)deliver_to_link(sender->second);
      return;
    }

    bool link_concerns_local_client = false;
    LinkEntry* entry = link_table.get_mut(link_id);
    // A link with a local client at either end is carried even when transport is disabled.
    if (entry != nullptr) {
      link_concerns_local_client = is_local_client_interface(entry->next_hop_interface) ||
                                   is_local_client_interface(entry->received_on_interface);
    }
    if (entry != nullptr && (link_concerns_local_client || transport_enabled || from_local_client)) {
      // A pending link accepts its proof only strictly before a finite deadline: with a timeout of
      // 100, a proof at 100 is already late. An infinite or NaN timeout counts as expired.
      // Validated links are exempt from the deadline.
      if (!entry->validated && !(std::isfinite(entry->proof_timeout) && now() < entry->proof_timeout)) {
        if (log::enabled(log::Level::Trace)) {
          inbound_event(log::Level::Trace, "expired pending transit Link cannot accept a late proof",
                        {log::Field::hex("link_id", link_id.span())});
        }
        return;
      }
      // A wrong hop count or interface does not end the method. The proof is merely not
      // transported and goes on to the lookup of a pending local link below, whereas a failure in
      // validate_transit_lrproof returns at once.
      bool transportable = true;
      if (header.hops != entry->remaining_hops) {
        if (peer_warnings.note(interface_id, PeerWarning::ProofInvalid)) {
          inbound_event(log::Level::Warn, "link proof hop mismatch, not transporting",
                        {log::Field::hex("link_id", link_id.span()),
                         {"expected_hops", entry->remaining_hops},
                         {"actual_hops", header.hops}});
        }
        transportable = false;
      } else if (interface_id != entry->next_hop_interface) {
        if (peer_warnings.note(interface_id, PeerWarning::ProofInvalid)) {
          inbound_event(log::Level::Warn, "link proof received on wrong interface, not transporting",
                        {log::Field::hex("link_id", link_id.span()),
                         {"expected_interface", entry->next_hop_interface},
                         {"actual_interface", interface_id}});
        }
        transportable = false;
      }
      if (transportable) {
        // Validation comes before the hash list, so a refused proof leaves no record there and the
        // same packet can still pass later, for instance once the destination's announce is known.
        if (!validate_transit_lrproof(*packet, header, header_len, *entry)) return;
        if (!packet_hashlist.insert(wire::hash::packet_hash(*packet, header.header_type()))) {
          if (log::enabled(log::Level::Trace)) {
            inbound_event(log::Level::Trace, "duplicate LRPROOF dropped after link-table claim",
                          {log::Field::hex("link_id", link_id.span())});
          }
          return;
        }
        // Both ends are local clients, in which case the hop count must stay as it came.
        const bool both_local = is_local_client_interface(entry->next_hop_interface) &&
                                is_local_client_interface(entry->received_on_interface);
        // The packet is shared with other holders, so the hop byte is changed in a copy. The hash
        // above was taken from the unchanged packet.
        Bytes copy = *packet;
        // The delta replaces the hop count only for a proof that comes from a local client and
        // leaves towards a side that is not one. With a delta of 2 and 5 hops in the header, such
        // a proof leaves with 2; between two local clients it keeps 5.
        copy[1] = local_hops_delta != 0 && from_local_client && !both_local ? local_hops_delta : header.hops;
        // Copied out of the entry because it is needed again after the send, when `entry` may no
        // longer be valid.
        const std::uint64_t back = entry->received_on_interface;
        // Validated signalling: the proof's MTU, at most the entry's.
        const std::uint32_t mtu =
            wire::link_signalling::parse_proof_signalling(payload_of(*packet, header_len)).value().mtu;
        // The link counts as validated only once its proof was accepted for sending; on failure
        // the entry keeps its old MTU and its deadline.
        if (!send_to_interface(back, make_shared_bytes(std::move(copy)))) return;
        // The send may have changed the table: look the entry up again.
        if (LinkEntry* sent = link_table.get_mut(link_id)) {
          // From here on the proof deadline no longer applies and validate_transit_lrproof demands
          // exactly this MTU.
          sent->validated = true;
          sent->mtu = mtu;
          if (!shared_connection_up) use_destination(sent->destination);
        }
        if (log::enabled(log::Level::Debug)) {
          inbound_event(log::Level::Debug, "link proof (LRPROOF) routed via link table",
                        {log::Field::hex("link_id", link_id.span()), {"via_interface", back}, {"hops", header.hops}});
        }
        return;
      }
    }

    // A link of this process still waiting for its proof under this id.
    auto sender = local.senders.find(address);
    // Reached without a usable link entry or after a hop or interface mismatch. Without a sender
    // under this address the proof is dropped silently.
    if (sender == local.senders.end()) return;
    auto sent = deliver_to_link(sender->second);
    // The hash is recorded only after the channel took the packet, so a proof lost to a full
    // channel is not marked as seen.
    if (sent) {
      (void)packet_hashlist.insert(wire::hash::packet_hash(*packet, header.header_type()));
      return;
    }
    // Every drop is counted, even when peer_warnings withholds the warning, so the logged total
    // also covers the silent ones.
    ++destination_event_drops;
    if (auto count = peer_warnings.note(interface_id, PeerWarning::LocalDeliveryDropped)) {
      inbound_event(log::Level::Warn, "failed to deliver LRPROOF to local pending link (channel full)",
                    {log::Field::hex("dest", destination.span()),
                     {"drops", destination_event_drops},
                     {"err", destination_send_error_text(sent.error().is_full())},
                     {"count", *count}});
    }
    return;
  }

  // Delivery proof for a packet sent from here.
  const wire::TruncatedHash truncated(destination.bytes);
  if (auto receipt_it = receipts.find(truncated); receipt_it != receipts.end()) {
    // A truncated packet leaves the receipt pending.
    if (packet->size() < header_len) return;
    wire::PacketReceipt& receipt = receipt_it->second;
    // Serves the log only: it tells whether an announce supplied a key, and stays false when the
    // receipt already carries its own key but no announce is held.
    bool identity_known = false;
    if (receipt.destination_hash) {
      auto recent = recent_announces.find(*receipt.destination_hash);
      if (recent != recent_announces.end() && recent->second.public_key) {
        identity_known = true;
        // A key from the announce only fills a gap; one the receipt already holds is not replaced.
        if (!receipt.destination_public_key) receipt.destination_public_key = recent->second.public_key;
      }
    }
    const ByteSpan proof = payload_of(*packet, header_len);
    // A failed proof does not consume the receipt, so a valid one arriving later can still
    // conclude it.
    if (!receipt.validate_proof_from_destination(proof)) {
      if (auto count = peer_warnings.note(interface_id, PeerWarning::ProofInvalid)) {
        inbound_event(log::Level::Warn, "invalid delivery proof rejected",
                      {log::Field::hex("trunc", truncated.span()),
                       {"proof_len", proof.size()},
                       {"identity_known", identity_known},
                       {"count", *count}});
      }
      return;
    }
    const std::optional<platform::Duration> rtt = receipt.get_rtt();
    // Extracting removes the watcher with the lookup, so it is told at most once.
    if (auto watcher = local.receipt_watchers.extract(truncated); !watcher.empty()) {
      ReceiptUpdate update;
      if (rtt) {
        update.value = *rtt;
      } else {
        // The watcher still learns of the delivery when no round trip time could be measured.
        update.value = ReceiptMark::ConcludedWithoutRtt;
      }
      (void)watcher.mapped().send(std::move(update));
    }
    if (auto message_id = local.receipt_message_ids.extract(truncated); !message_id.empty()) {
      const std::string& msg_id = message_id.mapped();
      if (log::enabled(log::Level::Debug)) {
        inbound_event(log::Level::Debug, "delivery proof received for outbound message",
                      {{"msg_id", msg_id}, log::Field::hex("trunc", truncated.span())});
      }
      // A message with a registered owner is confirmed to that owner alone. The broadcast to all
      // local senders happens only when none is registered.
      if (auto owner = local.proof_owners.extract(truncated); !owner.empty()) {
        if (!owner.mapped().send(DestinationEvent{DestinationEvent::DeliveryProof{msg_id, rtt}})) {
          inbound_event(log::Level::Error, "direct delivery-proof owner closed before confirmation", {{"msg_id", msg_id}});
        }
      } else {
        // Nothing says which sender the message belongs to, so each gets the event with the
        // message id. A failing sender does not stop the loop, and each failure adds one to the
        // drop counter.
        for (auto& [sender_address, sender] : local.senders) {
          auto sent = sender.try_send(DestinationEvent{DestinationEvent::DeliveryProof{msg_id, rtt}});
          if (sent) continue;
          ++destination_event_drops;
          inbound_event(log::Level::Error, "failed to deliver legacy DeliveryProof; sender will not receive confirmation",
                        {log::Field::hex("dest", sender_address.span()),
                         {"msg_id", msg_id},
                         {"drops", destination_event_drops},
                         {"err", destination_send_error_text(sent.error().is_full())}});
        }
      }
    }
    // The receipt is gone after its first valid proof; a repeated proof finds none and continues
    // with the tables below.
    receipts.erase(truncated);
    return;
  }

  // Tried before the reverse table; true means the proof has been dealt with.
  if (route_link_packet_via_link_table(packet, header, interface_id, "proof")) return;

  // Determined while the reverse entry still exists, since the answer is needed both to permit the
  // routing and to choose the hop count after the entry has been removed.
  bool proof_concerns_local_client = false;
  if (const ReverseEntry* reverse = reverse_table.get(truncated)) {
    proof_concerns_local_client = is_local_client_interface(reverse->received_on_interface);
  }
  if (transport_enabled || from_local_client || proof_concerns_local_client) {
    // The entry leaves the table before the interfaces are compared, so it serves one proof
    // whatever the outcome. After a mismatch the proof still goes on to the local senders.
    if (auto reverse = reverse_table.remove(truncated)) {
      if (interface_id == reverse->outbound_interface) {
        Bytes copy = *packet;
        // The same hop rule as for link proofs, except that only the interface the proof goes back
        // to is asked whether it is a local client.
        copy[1] = local_hops_delta != 0 && from_local_client && !proof_concerns_local_client ? local_hops_delta
                                                                                           : header.hops;
        (void)send_to_interface(reverse->received_on_interface, make_shared_bytes(std::move(copy)));
        if (log::enabled(log::Level::Trace)) {
          inbound_event(log::Level::Trace, "proof routed via reverse table",
                        {log::Field::hex("dest", destination.span()), {"via_interface", reverse->received_on_interface}});
        }
        return;
      }
      if (log::enabled(log::Level::Debug)) {
        inbound_event(log::Level::Debug, "proof arrived on wrong interface, not routing via reverse table",
                      {log::Field::hex("dest", destination.span()),
                       {"expected", reverse->outbound_interface},
                       {"actual", interface_id}});
      }
    }
  }

  // A proof for a link of this process.
  auto sender = local.senders.find(address);
  // Nobody here waits under this address, so the proof ends without a log entry.
  if (sender == local.senders.end()) return;
  auto sent = deliver_to_link(sender->second);
  if (sent) return;
  // Counted in the same total as the other failed deliveries in this method, while the log entry
  // depends on peer_warnings.
  ++destination_event_drops;
  if (auto count = peer_warnings.note(interface_id, PeerWarning::LocalDeliveryDropped)) {
    inbound_event(log::Level::Error, "failed to deliver link proof to local link",
                  {log::Field::hex("dest", destination.span()),
                   {"drops", destination_event_drops},
                   {"err", destination_send_error_text(sent.error().is_full())},
                   {"count", *count}});
  }
}

}  // namespace cvn::transport
