// The way out to the routing actor for the relay's own link owners (the outbound sync task, the
// propagation client): a message goes on the actor's bounded channel when a slot is free at once,
// and otherwise waits, in order, in a small local queue that each pass flushes. Nothing here
// waits.
#pragma once

#include "cvn/transport/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace epistra::propagation {

// Messages held back while the actor's channel is full.
inline constexpr std::size_t kActorOutboxLimit = 256;

// What became of one message handed to the outbox.
enum class OutboxAnswer : std::uint8_t {
  Sent,     // on the actor's channel
  Staged,   // in the local queue, behind any earlier ones
  Refused,  // dropped: the local queue was full, or the actor's channel is closed
};

// What one flush left behind.
enum class OutboxFlush : std::uint8_t {
  Drained,  // nothing is staged any more
  Waiting,  // the channel filled up; the rest stays staged, in order
  Closed,   // the channel is closed; every staged message was dropped
};

class ActorOutbox {
 public:
  explicit ActorOutbox(cvn::transport::TransportMessageSender actor);

  // While anything is staged, a new message joins the end of the queue (order is kept), unless
  // kActorOutboxLimit are already there. Otherwise one slot of the actor's channel is taken
  // without waiting: the message goes at once, or is staged when the channel is full.
  OutboxAnswer send(cvn::transport::TransportMessage message);

  // Sends staged messages from the front while slots are free.
  OutboxFlush flush();

  std::size_t staged() const { return staged_.size(); }
  bool empty() const { return staged_.empty(); }
  // Drops every staged message (their one-shot replies then read as closed).
  void clear() { staged_.clear(); }
  // Drops the staged messages `pred` picks, keeping the others in order; returns how many went.
  template <class Pred>
  std::size_t discard_staged_if(Pred pred) {
    return std::erase_if(staged_, pred);
  }
  const std::deque<cvn::transport::TransportMessage>& staged_messages() const { return staged_; }

  // The actor's channel, for what needs a sender of its own (a clone).
  const cvn::transport::TransportMessageSender& actor() const { return actor_; }

 private:
  cvn::transport::TransportMessageSender actor_;
  std::deque<cvn::transport::TransportMessage> staged_;
};

}  // namespace epistra::propagation
