// Opening, closing and releasing announce subscriptions.
#include "cvn/node/announce_subscription.hpp"

#include <utility>

#include "cvn/node/handle.hpp"

namespace cvn::node {

using transport::TransportMessage;

// Opening a subscription sends the routing actor a register message with the sending end of a
// bounded channel, a shared drop counter and a one-shot reply; the id that comes back becomes
// registration_, which marks the object as still holding a registration. close() and the
// destructor both send a deregister message for that id, but only close() waits for the answer. A
// move hands the id over, so two objects do not deregister the same one. A failed send and a
// missing reply both come out as TransportUnavailable.
std::string AnnounceSubscriptionError::message() const {
  switch (kind_) {
    case Kind::InvalidCapacity: return "announce subscription capacity must be greater than zero";
    case Kind::TransportUnavailable: return "transport channel is unavailable";
  }
  // Reached only when kind_ holds a value outside the enumerators, so the function still returns a
  // text.
  return "transport channel is unavailable";
}

AnnounceSubscription::AnnounceSubscription(transport::AnnounceHandlerId registration,
                                           platform::mpsc::Receiver<transport::AnnounceHandlerEvent> events,
                                           std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                           transport::TransportMessageSender transport)
    : registration_(registration), events_(std::move(events)), dropped_(std::move(dropped)),
      transport_(std::move(transport)) {}

// Moving an optional leaves the source engaged, so the id is exchanged for nullopt; otherwise both
// destructors would deregister it. The counter and the sender are copied, which keeps
// dropped_events() usable on the moved-from object.
AnnounceSubscription::AnnounceSubscription(AnnounceSubscription&& other) noexcept
    : registration_(std::exchange(other.registration_, std::nullopt)), events_(std::move(other.events_)),
      dropped_(other.dropped_), transport_(other.transport_) {}

AnnounceSubscription& AnnounceSubscription::operator=(AnnounceSubscription&& other) noexcept {
  if (this != &other) {
    // Has to run before the members are replaced: it needs the old id and the old sender, and both
    // are lost after the assignments below.
    deregister_without_waiting();
    registration_ = std::exchange(other.registration_, std::nullopt);
    events_ = std::move(other.events_);
    dropped_ = other.dropped_;
    transport_ = other.transport_;
  }
  return *this;
}

AnnounceSubscription::~AnnounceSubscription() { deregister_without_waiting(); }

void AnnounceSubscription::deregister_without_waiting() {
  // The id is cleared before the send, so a second call sends nothing, and a moved-from or closed
  // subscription returns at the next line.
  auto id = std::exchange(registration_, std::nullopt);
  if (!id) return;
  (void)transport_.try_send(TransportMessage{TransportMessage::DeregisterAnnounceSubscription{std::nullopt, *id}});
}

asio::awaitable<std::expected<bool, AnnounceSubscriptionError>> AnnounceSubscription::close() {
  using E = AnnounceSubscriptionError;
  if (!registration_) co_return false;
  auto reply = platform::oneshot::channel<bool>();
  TransportMessage message{TransportMessage::DeregisterAnnounceSubscription{std::move(reply.first), *registration_}};
  auto sent = co_await transport_.send(std::move(message));
  if (!sent) co_return std::unexpected(E(E::Kind::TransportUnavailable));
  // Cleared only once the message is sent: a failed send keeps the id for another close() or the
  // destructor, while a missing answer afterwards does not lead to a second notice.
  registration_.reset();
  auto answer = co_await reply.second.recv();
  if (!answer) co_return std::unexpected(E(E::Kind::TransportUnavailable));
  co_return *answer;
}

asio::awaitable<std::expected<AnnounceSubscription, AnnounceSubscriptionError>>
CorvaneHandle::subscribe_announces_with_capacity(std::optional<std::string> filter, bool include_path_responses,
                                                 std::size_t capacity) const {
  using E = AnnounceSubscriptionError;
  if (capacity == 0) co_return std::unexpected(E(E::Kind::InvalidCapacity));
  auto stream = platform::mpsc::channel<transport::AnnounceHandlerEvent>(capacity);
  if (!stream) co_return std::unexpected(E(E::Kind::InvalidCapacity));
  auto events = std::move(stream->second);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto reply = platform::oneshot::channel<transport::AnnounceHandlerId>();
  TransportMessage message{TransportMessage::RegisterAnnounceSubscription{
      std::move(filter), std::move(stream->first), dropped, std::move(reply.first), include_path_responses}};
  auto tx = transport;
  auto sent = co_await tx.send(std::move(message));
  if (!sent) {
    events.close();
    co_return std::unexpected(E(E::Kind::TransportUnavailable));
  }
  auto id = co_await reply.second.recv();
  if (!id) {
    // Closing comes first so that no new event can enter while the loop below discards those
    // already queued.
    events.close();
    while (events.try_recv()) {
    }
    co_return std::unexpected(E(E::Kind::TransportUnavailable));
  }
  co_return AnnounceSubscription(*id, std::move(events), std::move(dropped), transport);
}

}  // namespace cvn::node
