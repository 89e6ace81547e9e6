// What the link manager sends to the routing actor without ever waiting for room: link control
// and the destination's announces, each offered at once or staged in order behind what waits.
#include "cvn/linkengine/link_manager.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/wire/header.hpp"

#include <cmath>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using transport::TransportMessage;

namespace {

// Outcome of one non-blocking send. Full and Closed both leave the message with the caller, but
// only Full makes it worth keeping: the staging code queues on Full and gives up on Closed.
enum class Offer { Sent, Full, Closed };

// Offers the message without waiting; on Full or Closed the message is handed back in `message`.
Offer offer(transport::TransportMessageSender& transport, TransportMessage& message) {
  auto result = transport.try_send(std::move(message));
  if (result) return Offer::Sent;
  // The reason must be read before the next line moves the error's contents out to recover the
  // message.
  const bool full = result.error().is_full();
  message = std::move(result.error()).into_value();
  return full ? Offer::Full : Offer::Closed;
}

// Sends the queue's messages in order until the channel has no room; a closed channel discards
// the whole queue. Returns how many were discarded.
std::size_t flush_queue(transport::TransportMessageSender& transport, std::deque<TransportMessage>& queue) {
  while (!queue.empty()) {
    TransportMessage message = std::move(queue.front());
    // The message leaves the queue before it is offered, so a Full result must put it back at the
    // front to keep the order. With A, B, C queued and room for one, A is sent, B returns to the
    // front and the queue is B, C.
    queue.pop_front();
    switch (offer(transport, message)) {
      case Offer::Sent:
        continue;
      case Offer::Full:
        queue.push_front(std::move(message));
        return 0;
      case Offer::Closed: {
        // The extra one counts the message already popped. If three were queued, the first was
        // sent and the second met a closed channel, one is still in the queue and the result is 2.
        const std::size_t discarded = queue.size() + 1;
        queue.clear();
        return discarded;
      }
    }
  }
  return 0;
}

}  // namespace

// Returns true when the message was sent or staged, false when it was dropped because the queue is
// at its limit or the channel is closed. While anything is pending, the channel is not tried,
// since a direct send could overtake older control messages.
bool LinkManager::stage_link_control(TransportMessage message) {
  if (!pending_control.empty()) {
    // With 255 messages waiting one more is staged, making 256; with 256 waiting the new one is
    // refused and the older ones stay.
    if (pending_control.size() >= link_manager_limits::kStagedControlLimit) {
      log::error("link control retry queue is full",
                 {{"pending", pending_control.size()}, {"limit", link_manager_limits::kStagedControlLimit}});
      return false;
    }
    pending_control.push_back(std::move(message));
    return true;
  }
  switch (offer(transport, message)) {
    case Offer::Sent:
      return true;
    case Offer::Full:
      pending_control.push_back(std::move(message));
      return true;
    case Offer::Closed:
      return false;
  }
  return false;
}

// Keeps the same order as stage_link_control but applies no limit, so pending_control can grow
// past kStagedControlLimit; stage_link_control then refuses until flushing brings it below the
// limit. The caller gets no result, and a message that meets a closed channel is dropped.
void LinkManager::stage_required_link_control(TransportMessage message) {
  if (!pending_control.empty()) {
    pending_control.push_back(std::move(message));
    return;
  }
  if (offer(transport, message) == Offer::Full) pending_control.push_back(std::move(message));
}

void LinkManager::flush_pending_link_control() {
  // A zero count covers both an emptied queue and one still waiting for room, so the warning
  // appears only when a closed channel cost messages.
  if (const std::size_t discarded = flush_queue(transport, pending_control)) {
    log::warn("discarding pending link control after transport shutdown", {{"discarded", discarded}});
  }
}

void LinkManager::flush_pending_destination_announces() {
  if (const std::size_t discarded = flush_queue(transport, pending_announces)) {
    log::warn("discarding pending destination announces after transport shutdown", {{"discarded", discarded}});
  }
}

// Success means the announce was sent or staged, not that it has gone out on an interface. Both
// the destination and the private identity must be present before any ratchet or packet work
// starts.
std::expected<void, DestinationControlError> LinkManager::send_destination_announce(
    const transport::AnnounceRequest& request, std::optional<Bytes> app_data,
    std::optional<crypto::X25519PublicKey> ratchet) {
  if (!destination) {
    log::debug("announce requested but no destination is configured",
               {{"app_name", request.app_name}, {"path_response", request.path_response}});
    return std::unexpected(DestinationControlError(DestinationControlError::NoDestination{}));
  }
  if (!identity) {
    log::warn("announce requested but no private identity is available",
              {{"app_name", request.app_name}, {"path_response", request.path_response}});
    return std::unexpected(DestinationControlError(DestinationControlError::NoSigningIdentity{}));
  }
  std::optional<crypto::X25519PublicKey> announced = ratchet;
  // With a persistent store, its current ratchet is the one announced, and a caller may only name
  // that same key. Without a store the caller's ratchet, or none, is used as given.
  if (persistent_ratchets) {
    auto current = persistent_ratchets->ensure_current(*identity);
    if (!current) {
      return std::unexpected(DestinationControlError(DestinationControlError::RatchetPersistence{current.error()}));
    }
    if (ratchet && *ratchet != *current) {
      return std::unexpected(DestinationControlError(DestinationControlError::CallerRatchetMismatch{}));
    }
    // Set only after the mismatch check, so a refused request leaves the destination's ratchet
    // unchanged.
    destination->current_ratchet = *current;
    announced = *current;
  }
  double now = clock_->now_f64();
  // NaN compares false with 0.0, so the sign test alone would let it through; NaN, infinities and
  // negative times such as -3.5 all become 0.0.
  if (!std::isfinite(now) || now < 0.0) now = 0.0;
  auto packet = destination->announce_packet(*identity, std::move(app_data), announced, now, request.path_response,
                                             request.tag);
  if (!packet) {
    return std::unexpected(DestinationControlError(DestinationControlError::DestinationOperation{packet.error()}));
  }
  transport::OutboundPacket outbound{.raw = make_shared_bytes(std::move(*packet)), .destination = destination_hash};
  if (request.attached_interface) {
    return queue_destination_announce(
        TransportMessage::OutboundAttached{.packet = std::move(outbound), .interface_id = *request.attached_interface},
        request);
  }
  return queue_destination_announce(TransportMessage::Outbound{.packet = std::move(outbound)}, request);
}

std::expected<void, DestinationControlError> LinkManager::queue_destination_announce(
    TransportMessage message, const transport::AnnounceRequest& request) {
  if (!pending_announces.empty()) {
    if (pending_announces.size() >= link_manager_limits::kStagedAnnounceLimit) {
      log::warn("destination announce retry queue is full", {{"app_name", request.app_name},
                                                             {"path_response", request.path_response},
                                                             {"pending", pending_announces.size()}});
      return std::unexpected(DestinationControlError(DestinationControlError::TransportUnavailable{}));
    }
    // Appending before flushing puts this announce behind the older ones, yet it can still leave
    // within this call if the channel has room for them all.
    pending_announces.push_back(std::move(message));
    flush_pending_destination_announces();
    return {};
  }
  switch (offer(transport, message)) {
    case Offer::Sent:
      return {};
    case Offer::Full:
      pending_announces.push_back(std::move(message));
      log::debug("staged requested announce until transport ingress has capacity",
                 {{"app_name", request.app_name}, {"path_response", request.path_response}});
      return {};
    case Offer::Closed:
      log::warn("failed to queue requested announce: transport channel is closed",
                {{"app_name", request.app_name}, {"path_response", request.path_response}});
      return std::unexpected(DestinationControlError(DestinationControlError::TransportUnavailable{}));
  }
  return {};
}

// Returns the plaintext, or nullopt for every kind of failure, so the caller cannot tell a packet
// for another destination from one that failed to decrypt. The header's hash and destination type
// are matched before any decryption is tried.
std::optional<Bytes> LinkManager::process_destination_packet(ByteSpan packet, const transport::PacketMetrics&) {
  if (!destination) return std::nullopt;
  auto parsed = wire::PacketHeader::unpack(packet);
  if (!parsed) return std::nullopt;
  const auto& [header, header_len] = *parsed;
  if (header.dest_hash() != destination->hash()) return std::nullopt;
  if (header.destination_type != static_cast<std::uint8_t>(destination->type())) return std::nullopt;
  // Stays empty when there is no persistent store.
  identity::RatchetSecrets ratchets;
  if (persistent_ratchets) ratchets = persistent_ratchets->ring().keys();
  // The payload starts right after the parsed header, while the whole packet is passed alongside
  // it. A missing identity is passed as a null pointer.
  auto plaintext = destination->receive_packet_with_ratchets(header.packet_type, packet.subspan(header_len), packet,
                                                             identity ? &*identity : nullptr, ratchets);
  if (!plaintext) return std::nullopt;
  return std::move(*plaintext);
}

}  // namespace cvn::linkengine
