// The one-shot link client: one request-response exchange with a remote destination over a private,
// short-lived link, without a link manager. Each query runs on its caller's task under one overall
// deadline and leaves nothing registered in the routing actor once it (or its clean-up) is done.
#pragma once

#include "cvn/identity/identity.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/linkengine/destination_resolver.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/context.hpp"
#include "cvn/wire/types.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace cvn::linkengine {

class LinkClientError {
 public:
  struct LinkRequest {
    transport::LinkRequestDispatchError error;
  };
  struct TransportUnavailable {};
  // Names the step whose wait ran out.
  struct Timeout {
    std::string step;
  };
  struct IdentityUnknown {};
  struct ProofInvalid {
    std::string text;
  };
  struct EstablishmentFailed {
    std::string text;
  };
  struct NoSigningKey {};
  struct Encryption {
    std::string text;
  };
  struct UnexpectedResponse {
    std::string text;
  };
  using Variant = std::variant<LinkRequest, TransportUnavailable, Timeout, IdentityUnknown, ProofInvalid,
                               EstablishmentFailed, NoSigningKey, Encryption, UnexpectedResponse>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkClientError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

namespace link_client {

// The local destination name under which each query's link id is registered (never announced).
inline constexpr std::string_view kLinkClientDestinationName = "cvnstatus.linkclient";
inline constexpr std::size_t kLinkEventCapacity = 128;
inline constexpr platform::Duration kRequestReceiptTimeout = std::chrono::seconds(5);
// The round-trip time a response resource assumes when the link measured none.
inline constexpr platform::Duration kUnmeasuredResourceRtt = std::chrono::milliseconds(500);
// How often a response resource being received checks whether its parts stopped coming.
inline constexpr platform::Duration kResourceWatchdogInterval = std::chrono::seconds(1);

// Header1 packets with hops 0 and the broadcast transport type: a link request to a destination,
// and data and proof packets on a link.
Bytes build_link_request_packet(const wire::DestHash& destination, ByteSpan request);
Bytes build_data_packet(const wire::LinkId& link_id, wire::PacketContext context, ByteSpan data);
Bytes build_proof_packet(const wire::LinkId& link_id, wire::PacketContext context, ByteSpan data);

// Sends a link request and waits for the actor's admission answer.
asio::awaitable<std::expected<void, transport::LinkRequestDispatchError>> dispatch_link_request(
    transport::TransportMessageSender transport, Bytes packet, wire::DestHash destination);

// A data packet on the link, encrypted with the link's keys when asked, sent through its endpoint.
asio::awaitable<std::expected<void, LinkClientError>> send_link_data(transport::TransportMessageSender transport,
                                                                     const link::Link& link, wire::LinkId link_id,
                                                                     wire::PacketContext context, Bytes data,
                                                                     bool encrypt);

// What is left until the overall deadline; Timeout("overall query") once nothing is.
std::expected<platform::Duration, LinkClientError> time_remaining(platform::Instant deadline,
                                                                  const platform::Clock& clock);

LinkClientError map_destination_resolve_error(const DestinationResolveError& error);

}  // namespace link_client

class LinkClient {
 public:
  LinkClient(transport::TransportMessageSender transport, identity::Identity identity,
             const platform::Clock& clock = platform::system_clock());

  // One exchange: resolve, link, prove, identify, request, wait for the response (a packet or a
  // resource), tear down. `timeout` bounds the whole; `hops` goes to the initiator link.
  asio::awaitable<std::expected<Bytes, LinkClientError>> query(std::string destination_name,
                                                               wire::IdentityHash identity_hash, std::string path,
                                                               Bytes data, platform::Duration timeout,
                                                               std::uint8_t hops) const;

  asio::awaitable<std::expected<void, LinkClientError>> send_link_packet(wire::LinkId link_id, Bytes packet) const;

  transport::TransportMessageSender transport;
  std::shared_ptr<const identity::Identity> identity;

 private:
  const platform::Clock* clock_;
};

}  // namespace cvn::linkengine
