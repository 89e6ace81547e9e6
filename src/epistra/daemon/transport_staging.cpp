/*
 * Passes daemon messages to the transport channel and keeps small pieces of routing state. Sends
 * are tried without waiting; one route keeps what a full channel refuses in a bounded staging
 * queue, in order, until a flush, while the others try once and report or log the refusal.
 * Messages needing a path go back to the router with a later attempt time. The hop table is
 * refreshed by a query whose wait is bounded, and the queue marks record only new highest depths.
 */
#include "epistra/daemon/transport_staging.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "epistra/message/message.hpp"
#include "epistra/message/router.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using cvn::platform::IoError;
using cvn::transport::TransportMessage;
using cvn::transport::TransportMessageSender;
using cvn::transport::TransportQuery;
using cvn::transport::TransportQueryResponse;

namespace {

template <class T>
std::string_view staging_refusal_text(const cvn::platform::TrySendError<T>& e) {
  return e.is_full() ? "no available capacity" : "channel closed";
}

// A reading that is not finite or not positive becomes 0, so no NaN gets into the stored attempt
// times or the comparisons with route expiry.
double staging_wall_now(const cvn::platform::Clock& clock) {
  const double now = clock.now_f64();
  return std::isfinite(now) && now > 0.0 ? now : 0.0;
}

}  // namespace

// An empty result means the message was sent or staged. Otherwise the caller gets the message
// itself back, because the staging queue is at its limit or the channel is closed.
std::optional<TransportMessage> RuntimeTransportStaging::queue_runtime_transport_recoverable(TransportMessage message,
                                                                                           std::string_view operation) {
  // While anything is staged, a new message joins the end even if the channel has room again, or
  // it would overtake older ones.
  if (!staged_.empty()) {
    if (staged_.size() >= kTransportStagingLimit) {
      // Each refusal is counted, but only the counts that worth_reporting picks are logged, so a
      // lasting jam does not flood the log.
      if (cvn::transport::worth_reporting(++refused_full_)) {
        log::error("runtime transport staging queue full",
                   {{"operation", operation}, {"limit", kTransportStagingLimit}, {"count", refused_full_}});
      }
      return message;
    }
    staged_.push_back(std::move(message));
    return std::nullopt;
  }
  auto sent = sender_.try_send(std::move(message));
  if (sent) return std::nullopt;
  if (sent.error().is_full()) {
    // The refused send gives the message back, and it becomes the first staged one, since the
    // queue was found empty above.
    staged_.push_back(std::move(sent.error()).into_value());
    return std::nullopt;
  }
  log::error("transport channel closed", {{"operation", operation}});
  return std::move(sent.error()).into_value();
}

// False means the message was refused and is destroyed here; a caller that needs it back uses the
// recoverable form.
bool RuntimeTransportStaging::queue_runtime_transport(TransportMessage message) {
  return !queue_runtime_transport_recoverable(std::move(message), "opportunistic delivery proof").has_value();
}

// Sends from the front until the queue is empty or the channel refuses. With A, B and C staged and
// room for one, A goes out, B returns to the front, and B and C wait for the next flush.
void RuntimeTransportStaging::flush_runtime_transport() {
  while (!staged_.empty()) {
    TransportMessage front = std::move(staged_.front());
    staged_.pop_front();
    auto sent = sender_.try_send(std::move(front));
    if (sent) continue;
    if (sent.error().is_full()) {
      staged_.push_front(std::move(sent.error()).into_value());
      return;
    }
    // The message in hand has already left the queue, hence the one added: three staged and a
    // closed channel give 2 + 1 = 3.
    const std::size_t dropped = staged_.size() + 1;
    staged_.clear();
    log::error("transport channel closed with staged daemon traffic", {{"dropped", dropped}});
    return;
  }
}

std::expected<void, IoError> queue_required_transport(TransportMessageSender& sender, TransportMessage message,
                                                      std::string_view operation) {
  auto sent = sender.try_send(std::move(message));
  if (sent) return {};
  // WouldBlock marks a full channel, where a later try may succeed; a closed one is reported as
  // Other. Nothing is staged in either case.
  const auto kind = sent.error().is_full() ? IoError::Kind::WouldBlock : IoError::Kind::Other;
  return std::unexpected(
      IoError(kind, std::string(operation) + " could not be queued: " + std::string(staging_refusal_text(sent.error()))));
}

bool queue_unknown_propagation_node_path_request(TransportMessageSender& sender, const cvn::wire::DestHash& node) {
  auto sent = sender.try_send(TransportMessage::RequestPath{node});
  if (!sent) {
    log::warn("failed to queue propagation node path request before download",
              {{"node", node.to_hex()}, {"error", staging_refusal_text(sent.error())}});
    return false;
  }
  log::debug("propagation node identity unknown; requesting path before download", {{"node", node.to_hex()}});
  return true;
}

// The drop is queued ahead of the request on the same channel, so the new request is not the one
// undone by it. A drop that cannot be queued is logged and the request is still tried.
void queue_path_request(TransportMessageSender& sender, const cvn::wire::DestHash& destination, bool drop_existing,
                        std::string_view reason) {
  if (drop_existing) {
    // The receiving side goes at once: the actor's answer is of no use to a retry.
    auto [reply, ignored] = cvn::platform::oneshot::channel<TransportQueryResponse>();
    auto sent = sender.try_send(
        TransportMessage::Rpc{TransportQuery(TransportQuery::DropPath{destination}), std::move(reply)});
    if (!sent) {
      log::warn("failed to queue path drop before EPISTRA retry",
                {{"dest", destination.to_hex()}, {"error", staging_refusal_text(sent.error())}, {"reason", reason}});
    }
  }
  auto sent = sender.try_send(TransportMessage::RequestPath{destination});
  if (!sent) {
    log::warn("failed to queue path request before EPISTRA retry",
              {{"dest", destination.to_hex()}, {"error", staging_refusal_text(sent.error())}, {"reason", reason}});
  }
}

void requeue_after_path_request(message::EpmRouter& router, TransportMessageSender& sender, message::EpMessage message,
                                const cvn::wire::DestHash& request_destination, std::string_view reason,
                                bool count_attempt, const cvn::platform::Clock& clock) {
  const double now = staging_wall_now(clock);
  auto& meta = message.metadata();
  // The counter stops at UINT32_MAX instead of wrapping to 0, which would make an exhausted
  // message look new.
  if (count_attempt && meta.delivery_attempts < UINT32_MAX) ++meta.delivery_attempts;
  meta.last_attempt = now;
  // Both times are set before the message moves into the router. At now = 1000 the next attempt
  // falls at 1000 plus the retry delay.
  meta.next_attempt = now + kPathRequestRetryDelaySecs;
  queue_path_request(sender, request_destination, false, reason);
  log::warn("re-queuing EPISTRA message after path request",
            {log::Field::hex("dest", message.destination_hash()),
             {"request_dest", request_destination.to_hex()},
             {"attempts", meta.delivery_attempts},
             {"reason", reason}});
  if (auto sent = router.try_send(std::move(message)); !sent) {
    log::warn("failed to re-queue EPISTRA message", {{"error", sent.error().message()}, {"reason", reason}});
  }
}

std::optional<cvn::wire::IdentityHash> recall_identity_hash(const KnownIdentities& known,
                                                            const cvn::wire::DestHash& destination) {
  const auto found = known.find(destination.to_hex());
  if (found == known.end()) return std::nullopt;
  // The identity hash is the leading part of the SHA-256 of the stored key bytes, cut to the size
  // of IdentityHash.
  const auto digest = cvn::crypto::sha256(cvn::ByteSpan(found->second));
  cvn::wire::IdentityHash out;
  std::copy_n(digest.begin(), out.bytes.size(), out.bytes.begin());
  return out;
}

// Reports growth only: from a mark of 0, depths 3, 5, 4, 5, 6 are logged at 3, 5 and 6. The mark
// is not lowered when the queue drains.
void observe_lossless_queue_depth(std::string_view queue, std::size_t depth, std::uint64_t& high_water_mark) {
  if (depth <= high_water_mark) return;
  high_water_mark = depth;
  const auto level = depth >= kLosslessQueueWarningDepth ? log::Level::Warn : log::Level::Debug;
  log::event(level, "lossless daemon queue reached a new high-water mark", {{"queue", queue}, {"depth", depth}});
}

// Depth, name and mark are paired by index alone, so the caller must pass the depths in the order
// of kLosslessQueueNames.
void LosslessQueueMarks::observe_lossless_queue_depths(const std::array<std::size_t, 7>& channel_depths) {
  for (std::size_t i = 0; i < channel_depths.size(); ++i) {
    observe_lossless_queue_depth(kLosslessQueueNames[i], channel_depths[i], marks[i]);
  }
}

asio::awaitable<void> RouteHops::refresh_route_hops_from_transport(TransportMessageSender& sender) {
  const double now = staging_wall_now(*clock_);
  // An empty table is asked for again on every call, whatever the time of the last refresh.
  if (now - last_route_refresh_ < kRouteRefreshIntervalSecs && !hops_.empty()) co_return;
  auto [reply, answer] = cvn::platform::oneshot::channel<TransportQueryResponse>();
  auto sent = sender.try_send(TransportMessage::Rpc{TransportQuery(TransportQuery::GetPathTable{}), std::move(reply)});
  if (!sent) {
    log::debug("failed to request transport path table for EPISTRA routing",
               {{"error", staging_refusal_text(sent.error())}});
    co_return;
  }
  auto got = co_await cvn::platform::timeout(kRouteQueryTimeout, answer.recv(), *clock_);
  // A timeout or a reply channel closed without an answer ends here. Like the other early exits it
  // leaves the old hops and refresh time in place, so routing goes on with them and a later call
  // can try again.
  if (!got || !*got) co_return;
  const auto* table = (*got)->get_if<TransportQueryResponse::PathList>();
  if (table == nullptr) co_return;
  std::map<cvn::wire::DestHash, std::uint8_t> fresh;
  for (const auto& row : table->entries) {
    // Expired rows are left out, judged by the time read before the query was sent. A hop count of
    // 0 is stored as 1.
    if (row.expires > now) fresh.insert_or_assign(row.destination, std::max<std::uint8_t>(row.hops, 1));
  }
  // The table is replaced, not merged, so destinations that the transport no longer lists
  // disappear.
  hops_ = std::move(fresh);
  last_route_refresh_ = now;
}

}  // namespace epistra::daemon
