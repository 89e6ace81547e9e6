/*
 * Bind and send requests are put on a channel with a non-blocking try_send, and the caller gets
 * back the receiving end of a oneshot to read later. A bind yields a receipt, and the token taken
 * from that receipt stamps each packet with its binding and generation. An error returned directly
 * means nothing was queued, while later results arrive through the oneshot. Atomic flags shared
 * with the queued request let the owner withdraw a bind or a send afterwards.
 */
#include "cvn/transport/link_endpoint_dispatch.hpp"

#include <chrono>

namespace cvn::transport {

namespace {

constexpr auto kMaxSendAhead = std::chrono::seconds(120);

// Any refusal other than a full queue is reported as Closed, so callers can tell a retry that may
// succeed from a channel that is gone.
template <class T>
LinkEndpointDispatchError refusal(const platform::TrySendError<T>& e) {
  return e.is_full() ? LinkEndpointDispatchError::Full : LinkEndpointDispatchError::Closed;
}

}  // namespace

std::string_view to_string(LinkEndpointRole role) {
  return role == LinkEndpointRole::Initiator ? "Initiator" : "Responder";
}

std::string_view to_string(LinkEndpointTerminalReason reason) {
  switch (reason) {
    case LinkEndpointTerminalReason::Unbound:
      return "Unbound";
    case LinkEndpointTerminalReason::InterfaceRemoved:
      return "InterfaceRemoved";
    case LinkEndpointTerminalReason::InterfaceClosed:
      return "InterfaceClosed";
    case LinkEndpointTerminalReason::InterfaceOffline:
      return "InterfaceOffline";
    case LinkEndpointTerminalReason::InterfaceNotOutbound:
      return "InterfaceNotOutbound";
    case LinkEndpointTerminalReason::EgressQueueExhausted:
      return "EgressQueueExhausted";
    case LinkEndpointTerminalReason::TransportShutdown:
      return "TransportShutdown";
  }
  // Reached only for a value outside the enumerators, since each listed case returns.
  return "unknown";
}

std::string LinkRequestDispatchError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Capacity>) {
          return v.error.message();
        } else if constexpr (std::is_same_v<V, InvalidRequest>) {
          return "invalid local Link request or unsupported endpoint signalling";
        } else if constexpr (std::is_same_v<V, NoEligibleInterface>) {
          return "no eligible interface accepted the Link request";
        } else {
          // This branch takes whatever the tests above leave, now only TransportUnavailable. A new
          // alternative would get this text too unless it has its own test.
          return "transport is unavailable";
        }
      },
      v_);
}

std::expected<LinkEndpointDispatchBindReceipt, LinkEndpointDispatchError> LinkEndpointDispatchHandle::try_bind(
    LinkEndpointBinding binding, platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent> lifecycle) const {
  auto [reply_tx, reply_rx] = platform::oneshot::channel<LinkEndpointBindReply>();
  // Request and receipt hold the same flag, so an owner that drops its receipt can be noticed from
  // the request's side.
  auto flag = std::make_shared<std::atomic<PublicationState>>(PublicationState::Pending);
  LinkEndpointDispatchRequest request{
      LinkEndpointDispatchRequest::Bind{std::move(binding), std::move(lifecycle), flag, std::move(reply_tx)}};
  auto sent = sender_.try_send(std::move(request));
  if (!sent) return std::unexpected(refusal(sent.error()));
  return LinkEndpointDispatchBindReceipt(std::move(reply_rx), std::move(flag));
}

LinkEndpointDispatchBindReceipt::~LinkEndpointDispatchBindReceipt() {
  // A moved-from receipt has a null flag and must not abandon the bind that now belongs to its
  // successor.
  if (!flag_) return;
  auto expected = PublicationState::Pending;
  // The exchange succeeds only from Pending, so a bind already marked Published by try_recv keeps
  // that state when the receipt is destroyed.
  flag_->compare_exchange_strong(expected, PublicationState::Abandoned, std::memory_order_acq_rel);
}

LinkEndpointDispatchBindReceipt::Poll LinkEndpointDispatchBindReceipt::try_recv() {
  if (!reply_) return Closed{};
  auto r = reply_->try_recv();
  if (!r) {
    // Nothing has changed at this point, so the owner may poll again.
    if (r.error() == platform::oneshot::TryRecvError::Pending) return Empty{};
    // The flag stays Pending here, and the destructor will then turn it to Abandoned.
    reply_.reset();
    return Closed{};
  }
  // The answer can be taken once; later calls find no receiver and return Closed. Published is
  // stored for a refusal as well as for a token, because either way the owner has its answer.
  reply_.reset();
  flag_->store(PublicationState::Published, std::memory_order_release);
  if (auto* token = std::get_if<LinkEndpointDispatchToken>(&*r)) return std::move(*token);
  return std::get<LinkEndpointBindResult>(std::move(*r));
}

std::expected<std::pair<LinkEndpointDispatchToken::OutcomeReceiver, LinkEndpointDispatchCancellation>,
              LinkEndpointDispatchError>
LinkEndpointDispatchToken::try_send_cancellable(SharedBytes packet, platform::Instant deadline,
                                                const platform::Clock& clock) const {
  // A deadline exactly 120 seconds ahead is accepted and anything later is refused. One already in
  // the past is not rejected here. The saturating addition keeps a clock near its maximum from
  // wrapping.
  if (deadline > platform::saturating_add(clock.now(), kMaxSendAhead)) {
    return std::unexpected(LinkEndpointDispatchError::DeadlineTooFar);
  }
  auto [tx, rx] = platform::oneshot::channel<LinkEndpointDispatchOutcome>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  LinkEndpointDispatchCancellation cancellation(flag);
  // An invalid packet is answered through the receiver, not as a dispatch error, so the caller
  // handles it like any other failed send and the queue is never used. With the limit of 500, 500
  // bytes pass and 501 fail.
  if (packet == nullptr || packet->size() > kMaxLinkEndpointPacket) {
    (void)std::move(tx).send(LinkEndpointDispatchOutcome::Failed{LinkEndpointSendResult::InvalidPacket{}});
    return std::pair{std::move(rx), std::move(cancellation)};
  }
  LinkEndpointDispatchRequest request{LinkEndpointDispatchRequest::Send{
      binding_, generation_, LinkEndpointPacket{std::move(packet), binding_.link_id},
      LinkEndpointDispatchCompletion{std::move(tx), flag, deadline}}};
  auto sent = handle_.try_send(std::move(request));
  if (!sent) return std::unexpected(refusal(sent.error()));
  return std::pair{std::move(rx), std::move(cancellation)};
}

std::expected<LinkEndpointDispatchToken::OutcomeReceiver, LinkEndpointDispatchError>
LinkEndpointDispatchToken::try_send(SharedBytes packet, platform::Instant deadline, const platform::Clock& clock) const {
  // Dropping the cancellation handle does not cancel the send, as only an explicit cancel() sets
  // its flag.
  auto r = try_send_cancellable(std::move(packet), deadline, clock);
  if (!r) return std::unexpected(r.error());
  return std::move(r->first);
}

}  // namespace cvn::transport
