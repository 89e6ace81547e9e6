// The daemon's traffic to the routing actor without ever waiting on its channel: the staging queue
// flushed by the tick, required and best-effort offers, the message retry after a path request,
// the high-water marks of the lossless queues, and the hop counts refreshed from the path table.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::message {
class EpMessage;
class EpmRouter;
}  // namespace epistra::message

namespace epistra::daemon {

inline constexpr std::size_t kTransportStagingLimit = 1024;
inline constexpr std::uint64_t kLosslessQueueWarningDepth = 1024;
inline constexpr double kRouteRefreshIntervalSecs = 300.0;
inline constexpr std::chrono::milliseconds kRouteQueryTimeout{100};
inline constexpr double kPathRequestRetryDelaySecs = 7.0;

using KnownIdentities = std::map<std::string, std::array<std::uint8_t, 64>, std::less<>>;

// Messages that may wait a few seconds (announces, delivery proofs): sent at once while nothing
// waits and the channel has room, otherwise staged and moved on, in order, by the tick.
class RuntimeTransportStaging {
 public:
  explicit RuntimeTransportStaging(cvn::transport::TransportMessageSender sender) : sender_(std::move(sender)) {}

  // Nothing when sent or staged; the message itself, handed back, when refused.
  std::optional<cvn::transport::TransportMessage> queue_runtime_transport_recoverable(
      cvn::transport::TransportMessage message, std::string_view operation);
  // True when sent or staged; a refused message is dropped.
  bool queue_runtime_transport(cvn::transport::TransportMessage message);
  void flush_runtime_transport();

  std::size_t staged() const { return staged_.size(); }
  cvn::transport::TransportMessageSender& sender() { return sender_; }

 private:
  cvn::transport::TransportMessageSender sender_;
  std::deque<cvn::transport::TransportMessage> staged_;
  std::uint64_t refused_full_ = 0;  // for thinning the queue-full line a peer's flood can cause
};

// One offer without waiting; refused, "<operation> could not be queued: <reason>".
std::expected<void, cvn::platform::IoError> queue_required_transport(cvn::transport::TransportMessageSender& sender,
                                                                   cvn::transport::TransportMessage message,
                                                                   std::string_view operation);

// A path request for the outbound relay node whose identity is not known yet, offered without
// waiting; false when the channel is full or closed (warned about).
bool queue_unknown_propagation_node_path_request(cvn::transport::TransportMessageSender& sender,
                                                 const cvn::wire::DestHash& node);

// Best effort: an optional path drop (its answer discarded), then the path request; refusals warn.
void queue_path_request(cvn::transport::TransportMessageSender& sender, const cvn::wire::DestHash& destination,
                        bool drop_existing, std::string_view reason);

// Asks for a path to `request_destination` and hands the message back to the router for a retry
// in 7 s.
void requeue_after_path_request(message::EpmRouter& router, cvn::transport::TransportMessageSender& sender,
                                message::EpMessage message, const cvn::wire::DestHash& request_destination,
                                std::string_view reason, bool count_attempt, const cvn::platform::Clock& clock);

// The identity hash of the destination's known public key, if the key is known.
std::optional<cvn::wire::IdentityHash> recall_identity_hash(const KnownIdentities& known,
                                                            const cvn::wire::DestHash& destination);

// Logs each new high-water mark: at warning level from 1024, at debug level below.
void observe_lossless_queue_depth(std::string_view queue, std::size_t depth, std::uint64_t& high_water_mark);

// The observed queues in the order the marks are taken; the first seven are the runner's channels,
// the last the running relay store writes.
inline constexpr std::array<std::string_view, 8> kLosslessQueueNames = {
    "control_commands",        "link_packets",          "delivery_accounting",       "propagation_link_packets",
    "propagation_accounting",  "propagation_store_commits", "client_propagation_served", "propagation_store_write_tasks"};

struct LosslessQueueMarks {
  std::array<std::uint64_t, kLosslessQueueNames.size()> marks{};

  // The runner's seven channels, depths in the order of the names.
  void observe_lossless_queue_depths(const std::array<std::size_t, 7>& channel_depths);
};

// Hop counts (at least 1) from the routing actor's path table, rebuilt at most every 300 s and
// sooner while empty; announces set single entries.
class RouteHops {
 public:
  explicit RouteHops(const cvn::platform::Clock& clock) : clock_(&clock) {}

  // Waits at most 100 ms for the table; without one the old counts stay and the next call asks again.
  asio::awaitable<void> refresh_route_hops_from_transport(cvn::transport::TransportMessageSender& sender);

  std::map<cvn::wire::DestHash, std::uint8_t>& hops() { return hops_; }
  const std::map<cvn::wire::DestHash, std::uint8_t>& hops() const { return hops_; }
  double last_route_refresh() const { return last_route_refresh_; }

 private:
  const cvn::platform::Clock* clock_;
  std::map<cvn::wire::DestHash, std::uint8_t> hops_;
  double last_route_refresh_ = 0.0;
};

}  // namespace epistra::daemon
