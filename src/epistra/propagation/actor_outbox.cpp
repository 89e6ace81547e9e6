/*
 * Hands messages to the routing actor's channel without blocking, with a local queue as fallback.
 * The channel is tried directly only while that queue is empty, so a later message cannot overtake
 * a staged one.
 */
#include "epistra/propagation/actor_outbox.hpp"

#include <utility>

namespace epistra::propagation {

using cvn::transport::TransportMessage;

ActorOutbox::ActorOutbox(cvn::transport::TransportMessageSender actor) : actor_(std::move(actor)) {}

OutboxAnswer ActorOutbox::send(TransportMessage message) {
  if (!staged_.empty()) {
    if (staged_.size() >= kActorOutboxLimit) return OutboxAnswer::Refused;
    staged_.push_back(std::move(message));
    return OutboxAnswer::Staged;
  }
  auto permit = actor_.try_reserve();
  if (permit) {
    permit->send(std::move(message));
    return OutboxAnswer::Sent;
  }
  if (permit.error() == cvn::platform::ReserveError::Full) {
    staged_.push_back(std::move(message));
    return OutboxAnswer::Staged;
  }
  return OutboxAnswer::Refused;
}

OutboxFlush ActorOutbox::flush() {
  while (!staged_.empty()) {
    auto permit = actor_.try_reserve();
    if (!permit) {
      if (permit.error() == cvn::platform::ReserveError::Full) return OutboxFlush::Waiting;
      staged_.clear();
      return OutboxFlush::Closed;
    }
    // The slot is reserved before the front message is moved out, so a full channel leaves that
    // message whole and first in line.
    permit->send(std::move(staged_.front()));
    staged_.pop_front();
  }
  return OutboxFlush::Drained;
}

}  // namespace epistra::propagation
