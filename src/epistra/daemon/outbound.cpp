// Carrying out the router's outbound actions. Only the opportunistic send is built: a message for
// a recipient whose key is known goes out as one encrypted packet with its receipt registered, and
// waits in `pending_opportunistic_deliveries` for the proof (opportunistic.cpp settles it).
#include "epistra/daemon/runner.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/daemon/announces.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using cvn::transport::TransportMessage;

namespace {

// Header and ciphertext together; a larger packet goes over a link.
constexpr std::size_t kOpportunisticPacketLimit = 500;
constexpr double kOpportunisticRetrySecs = 10.0;
constexpr auto kOpportunisticReceiptTimeout = std::chrono::seconds(15);
// Oversized attempts above this count are handed back for the router to fail on its own terms.
constexpr std::uint32_t kOversizedAttemptBudget = 4;
constexpr std::uint32_t kLoggedMaxAttempts = 5;

std::string_view outbound_reserve_text(cvn::platform::ReserveError e) {
  return e == cvn::platform::ReserveError::Full ? "no available capacity" : "channel closed";
}

void count_outbound_attempt(message::EpMessage& m, double now) {
  auto& meta = m.metadata();
  if (meta.delivery_attempts < UINT32_MAX) ++meta.delivery_attempts;
  meta.last_attempt = now;
  meta.next_attempt = now + kOpportunisticRetrySecs;
}

}  // namespace

void EpistradRunner::queue_router_message(message::EpMessage m, std::string_view operation) {
  if (auto sent = router_.try_send(std::move(m)); !sent) {
    log::warn("router rejected EPISTRA message", {{"error", sent.error().message()}, {"operation", operation}});
  }
}

std::optional<cvn::Bytes> EpistradRunner::encrypt_for_destination(const std::string& destination,
                                                                  cvn::ByteSpan plaintext) const {
  const auto key = known_identities_.find(destination);
  if (key == known_identities_.end()) return std::nullopt;
  auto recipient = cvn::identity::Identity::from_public_key(cvn::ByteSpan(key->second));
  if (!recipient) return std::nullopt;
  std::optional<cvn::crypto::X25519PublicKey> ratchet;
  if (const auto held = received_ratchets_.find(destination);
      held != received_ratchets_.end() && !held->second.is_expired(*clock_)) {
    ratchet = held->second.ratchet();
  }
  auto sealed = recipient->encrypt(plaintext, ratchet);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

void EpistradRunner::execute_encrypted_actions(std::vector<message::OutboundAction> actions) {
  for (auto& action : actions) {
    if (auto* opportunistic = std::get_if<message::OutboundAction::Opportunistic>(&action.value)) {
      send_opportunistic(std::move(opportunistic->message), cvn::wire::DestHash(opportunistic->destination_hash));
    }
    // The other kinds are carried out by their own flows; until those are built they are dropped here.
  }
}

void EpistradRunner::send_opportunistic(message::EpMessage m, const cvn::wire::DestHash& destination) {
  const std::string dest = destination.to_hex();
  auto ciphertext = encrypt_for_destination(dest, m.wire().subspan(16));
  if (!ciphertext) {
    log::warn("destination key unknown, re-queuing", {{"dest", dest},
                                                       {"attempts", m.metadata().delivery_attempts},
                                                       {"error", "no identity key for destination " + dest}});
    requeue_after_path_request(router_, transport_, std::move(m), destination,
                               "opportunistic destination identity unknown", true, *clock_);
    return;
  }
  log::info("outbound EPISTRA: encrypted opportunistic payload", {{"dest", dest}, {"encrypted_len", ciphertext->size()}});

  cvn::wire::PacketHeader header;
  header.packet_type = cvn::wire::PacketType::Data;
  header.destination_hash = destination.bytes;
  cvn::Bytes packet = header.pack();
  if (header.size() + ciphertext->size() > kOpportunisticPacketLimit) {
    log::info("packet exceeds MTU; routing to link delivery",
              {{"dest", dest}, {"packet_len", header.size() + ciphertext->size()}});
    send_oversized_opportunistic(std::move(m), destination);
    return;
  }
  packet.insert(packet.end(), ciphertext->begin(), ciphertext->end());

  const double now = runner_wall_now(*clock_);
  count_outbound_attempt(m, now);

  // Both slots first: a receipt without its packet, or the reverse, would leave the proof unmatched.
  auto defer = [&](std::string error) {
    log::warn("transport backpressure deferred opportunistic message", {{"dest", dest}, {"error", error}});
    queue_router_message(std::move(m), "opportunistic transport backpressure");
  };
  auto receipt_slot = transport_.try_reserve();
  if (!receipt_slot) {
    defer("receipt reservation failed: " + std::string(outbound_reserve_text(receipt_slot.error())));
    return;
  }
  auto packet_slot = transport_.try_reserve();
  if (!packet_slot) {
    receipt_slot->release();
    defer("packet reservation failed: " + std::string(outbound_reserve_text(packet_slot.error())));
    return;
  }

  const auto [full_hash, truncated] = cvn::wire::hash::packet_hash_pair(cvn::ByteSpan(packet), header.header_type());
  const std::string id_hex = cvn::platform::hex::encode(m.message_id());
  TransportMessage::RegisterReceipt receipt{.message_id = id_hex,
                                            .timeout = std::chrono::duration_cast<cvn::platform::Duration>(
                                                kOpportunisticReceiptTimeout),
                                            .hash = truncated,
                                            .packet_hash = full_hash,
                                            .destination = destination,
                                            .destination_public_key = known_identities_.at(dest)};
  receipt_slot->send(std::move(receipt));
  packet_slot->send(TransportMessage::Outbound{
      cvn::transport::OutboundPacket{.raw = cvn::make_shared_bytes(std::move(packet)), .destination = destination}});

  const auto id = m.message_id();
  const double retry_at = m.metadata().next_attempt;
  pending_opportunistic_deliveries.insert_or_assign(id, PendingOpportunisticDelivery{std::move(m), retry_at});
  log::info("message sent; awaiting delivery proof", {{"hash", id_hex}});
}

void EpistradRunner::send_oversized_opportunistic(message::EpMessage m, const cvn::wire::DestHash& destination) {
  const std::string dest = destination.to_hex();
  count_outbound_attempt(m, runner_wall_now(*clock_));
  if (m.metadata().delivery_attempts > kOversizedAttemptBudget) {
    log::warn("oversized direct delivery attempt budget reached; deferring terminal failure",
              {{"dest", dest}, {"attempts", m.metadata().delivery_attempts}, {"max_attempts", kLoggedMaxAttempts}});
    queue_router_message(std::move(m), "oversized direct retry deferral");
    return;
  }
  // The link delivery manager is not held yet, so the start is refused the way a failed link start
  // is: a path request and a retry, the attempt already counted.
  const std::string error = "link delivery is not available";
  log::warn("failed to start oversized direct link delivery", {{"error", error}, {"dest", dest}});
  requeue_after_path_request(router_, transport_, std::move(m), destination, error, false, *clock_);
}

}  // namespace epistra::daemon
