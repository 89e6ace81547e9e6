// A program's bounded stream of the announces the routing actor accepts. The actor fills it without
// waiting and counts what does not fit; closing or releasing the subscription deregisters it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "cvn/platform/channel.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::node {

class AnnounceSubscriptionError {
 public:
  enum class Kind : std::uint8_t { InvalidCapacity = 0, TransportUnavailable = 1 };
  explicit AnnounceSubscriptionError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const AnnounceSubscriptionError&, const AnnounceSubscriptionError&) = default;

 private:
  Kind kind_;
};

class AnnounceSubscription {
 public:
  AnnounceSubscription(transport::AnnounceHandlerId registration,
                       platform::mpsc::Receiver<transport::AnnounceHandlerEvent> events,
                       std::shared_ptr<std::atomic<std::uint64_t>> dropped, transport::TransportMessageSender transport);
  AnnounceSubscription(AnnounceSubscription&& other) noexcept;
  AnnounceSubscription& operator=(AnnounceSubscription&& other) noexcept;
  AnnounceSubscription(const AnnounceSubscription&) = delete;
  AnnounceSubscription& operator=(const AnnounceSubscription&) = delete;
  // Deregisters without waiting; a full or closed actor channel loses the notice, and the actor
  // then forgets the registration once it finds the stream closed.
  ~AnnounceSubscription();

  // Deregisters: the actor's answer (true when it held the registration), false at once when no
  // registration is left. A closed actor channel fails and leaves the subscription open.
  asio::awaitable<std::expected<bool, AnnounceSubscriptionError>> close();

  // Events that did not fit the stream since it opened.
  std::uint64_t dropped_events() const { return dropped_->load(std::memory_order_relaxed); }
  // The events in arrival order; the stream ends once the actor has let go and it is drained.
  platform::mpsc::Receiver<transport::AnnounceHandlerEvent>& events() { return events_; }
  std::optional<transport::AnnounceHandlerId> registration() const { return registration_; }

 private:
  void deregister_without_waiting();

  std::optional<transport::AnnounceHandlerId> registration_;
  platform::mpsc::Receiver<transport::AnnounceHandlerEvent> events_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  transport::TransportMessageSender transport_;
};

}  // namespace cvn::node
