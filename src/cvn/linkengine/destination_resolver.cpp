/*
 * Turns a lookup into messages to the actor, in layers: a recall is a query, and a query is a
 * bounded send followed by a wait on a one-shot reply. The relative timeout becomes an absolute
 * instant once, at the start, and each step receives that instant, so time spent in one step is
 * taken from the next. Failures at any layer end the lookup at once; only an answer that the
 * destination is unknown leads on to the path request and the polling loop.
 */
#include "cvn/linkengine/destination_resolver.hpp"

#include "cvn/platform/timer.hpp"

#include <cstdint>

namespace cvn::linkengine::destination_resolver {

using transport::TransportMessage;
using transport::TransportQuery;
using transport::TransportQueryResponse;

std::optional<platform::Instant> deadline_after(platform::Instant now, platform::Duration d) {
  std::int64_t sum = 0;
  // Reports overflow instead of saturating. A timeout too large for the clock therefore makes
  // `resolve_destination_on_transport` return Timeout before it sends anything.
  if (__builtin_add_overflow(now.time_since_epoch().count(), d.count(), &sum)) return std::nullopt;
  return platform::Instant(platform::Duration(sum));
}

asio::awaitable<std::expected<void, DestinationResolveError>> send_before_deadline(
    transport::TransportMessageSender transport, TransportMessage message, platform::Instant deadline,
    const platform::Clock& clock) {
  auto sent = co_await transport.send_until(std::move(message), deadline, clock);
  if (sent) co_return std::expected<void, DestinationResolveError>{};
  if (sent.error().kind() == platform::SendTimeoutError<TransportMessage>::Kind::Timeout) {
    co_return std::unexpected(DestinationResolveError::Timeout{});
  }
  co_return std::unexpected(DestinationResolveError::TransportUnavailable{});
}

asio::awaitable<std::expected<TransportQueryResponse, DestinationResolveError>> query_before_deadline(
    transport::TransportMessageSender transport, TransportQuery query, platform::Instant deadline,
    const platform::Clock& clock) {
  auto [reply_tx, reply_rx] = platform::oneshot::channel<TransportQueryResponse>();
  // Named, not converted inside the co_await: gcc 12 destroys such a temporary twice.
  TransportMessage message(TransportMessage::Rpc{.query = std::move(query), .reply = std::move(reply_tx)});
  auto sent = co_await send_before_deadline(std::move(transport), std::move(message), deadline, clock);
  if (!sent) co_return std::unexpected(sent.error());
  // The remaining time is worked out after the send: with 10 s in all and 3 s spent waiting for
  // room, the reply gets 7 s.
  auto answer = co_await platform::timeout(platform::saturating_since(deadline, clock.now()), reply_rx.recv(), clock);
  if (!answer) co_return std::unexpected(DestinationResolveError::Timeout{});
  // The outer result is empty when time ran out, the inner one when the reply channel ended
  // without an answer.
  if (!*answer) co_return std::unexpected(DestinationResolveError::TransportUnavailable{});
  co_return std::move(**answer);
}

asio::awaitable<std::expected<std::optional<transport::RecalledDestination>, DestinationResolveError>>
recall_destination(transport::TransportMessageSender transport, wire::DestHash destination, platform::Instant deadline,
                   const platform::Clock& clock) {
  TransportQuery query(TransportQuery::RecallDestination{destination});
  auto answer = co_await query_before_deadline(std::move(transport), std::move(query), deadline, clock);
  if (!answer) co_return std::unexpected(answer.error());
  const auto* recalled = answer->get_if<TransportQueryResponse::Recalled>();
  // An empty record is a valid answer meaning unknown. A filled one must name the destination
  // asked for, so a key belonging to another peer is never returned.
  if (recalled == nullptr || (recalled->destination && recalled->destination->destination != destination)) {
    co_return std::unexpected(DestinationResolveError::UnexpectedResponse{"destination recall"});
  }
  co_return recalled->destination;
}

asio::awaitable<std::expected<transport::RecalledDestination, DestinationResolveError>>
resolve_destination_on_transport(transport::TransportMessageSender transport, wire::DestHash destination,
                                 platform::Duration timeout, bool drop_path_first, bool request_path_when_known,
                                 const platform::Clock& clock) {
  const auto deadline_or = deadline_after(clock.now(), timeout);
  if (!deadline_or) co_return std::unexpected(DestinationResolveError::Timeout{});
  const platform::Instant deadline = *deadline_or;

  // The recall comes before the path drop, so `drop_path_first` has no effect on a destination
  // that is already known.
  auto known = co_await recall_destination(transport, destination, deadline, clock);
  if (!known) co_return std::unexpected(known.error());
  if (*known) {
    if (request_path_when_known) {
      TransportMessage request(TransportMessage::RequestPath{destination});
      // The lookup does not wait for the path itself, only for the message to be accepted; if that
      // fails, the error is returned in place of the known record.
      auto sent = co_await send_before_deadline(transport, std::move(request), deadline, clock);
      if (!sent) co_return std::unexpected(sent.error());
    }
    co_return std::move(**known);
  }

  if (drop_path_first) {
    TransportQuery drop(TransportQuery::DropPath{destination});
    // Waiting for Done before asking for a new path makes sure the actor has answered the drop
    // first, so the drop cannot remove what the new request brings in.
    auto dropped = co_await query_before_deadline(transport, std::move(drop), deadline, clock);
    if (!dropped) co_return std::unexpected(dropped.error());
    if (!dropped->is<TransportQueryResponse::Done>()) {
      co_return std::unexpected(DestinationResolveError::UnexpectedResponse{"path drop"});
    }
  }

  // Sent once, outside the loop: polling only repeats the recall, so waiting longer puts no
  // further path requests on the network.
  TransportMessage request(TransportMessage::RequestPath{destination});
  auto requested = co_await send_before_deadline(transport, std::move(request), deadline, clock);
  if (!requested) co_return std::unexpected(requested.error());

  for (;;) {
    // The first poll follows the request without a pause, and a failed recall ends the loop rather
    // than being retried.
    auto polled = co_await recall_destination(transport, destination, deadline, clock);
    if (!polled) co_return std::unexpected(polled.error());
    if (*polled) co_return std::move(**polled);
    const platform::Instant now = clock.now();
    if (now >= deadline) co_return std::unexpected(DestinationResolveError::Timeout{});
    // The sleep is cut at the deadline: with 20 ms left it lasts 20 ms, not 50, and one last
    // recall is tried before the loop gives up.
    co_await platform::sleep_until(std::min(platform::saturating_add(now, kPollInterval), deadline), clock);
  }
}

}  // namespace cvn::linkengine::destination_resolver
