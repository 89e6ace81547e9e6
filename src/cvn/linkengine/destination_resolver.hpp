// Asks the routing actor for a remote destination's announced key, sending one path request and
// polling when the destination is not known yet, all under a single deadline. Runs on the caller's
// task; the one-shot link client and one-shot message sends resolve their peers with it.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace cvn::linkengine {

class DestinationResolveError {
 public:
  struct Timeout {};
  struct TransportUnavailable {};
  // The actor gave the wrong kind of answer, or a record of another destination; names the step.
  struct UnexpectedResponse {
    std::string step;
  };
  using Variant = std::variant<Timeout, TransportUnavailable, UnexpectedResponse>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  DestinationResolveError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

 private:
  Variant v_;
};

namespace destination_resolver {

// Time between two recalls while waiting for an announce.
inline constexpr platform::Duration kPollInterval = std::chrono::milliseconds(50);

// `now + d`, or nothing when that instant cannot be represented.
std::optional<platform::Instant> deadline_after(platform::Instant now, platform::Duration d);

// Hands one message to the actor, waiting for room at most until the deadline (the message is
// dropped when it did not go).
asio::awaitable<std::expected<void, DestinationResolveError>> send_before_deadline(
    transport::TransportMessageSender transport, transport::TransportMessage message, platform::Instant deadline,
    const platform::Clock& clock = platform::system_clock());

// Asks one query; the send and the answer share the deadline.
asio::awaitable<std::expected<transport::TransportQueryResponse, DestinationResolveError>> query_before_deadline(
    transport::TransportMessageSender transport, transport::TransportQuery query, platform::Instant deadline,
    const platform::Clock& clock = platform::system_clock());

// The actor's record of the destination, or nothing when it knows none.
asio::awaitable<std::expected<std::optional<transport::RecalledDestination>, DestinationResolveError>>
recall_destination(transport::TransportMessageSender transport, wire::DestHash destination, platform::Instant deadline,
                   const platform::Clock& clock = platform::system_clock());

// The destination's record, asking the network for a path when the actor does not know it yet.
asio::awaitable<std::expected<transport::RecalledDestination, DestinationResolveError>>
resolve_destination_on_transport(transport::TransportMessageSender transport, wire::DestHash destination,
                                 platform::Duration timeout, bool drop_path_first, bool request_path_when_known,
                                 const platform::Clock& clock = platform::system_clock());

}  // namespace destination_resolver

}  // namespace cvn::linkengine
