// The application handle's transport queries, the blocking query, the first-hop correction for
// shared-instance clients, the local hop delta and the process-wide handle slot.
#include "cvn/node/handle.hpp"

#include <chrono>

#include "cvn/crypto/random.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::node {

// Carries a query from application code to the routing actor and brings back its answer or a typed
// error. The timed query does the work: it sends the query together with a one-shot reply sender,
// waits on the matching receiver, and sorts failures into timeout or unavailable transport. The
// two shorter forms wrap it with the default limit or drop the error, and the blocking form uses
// the same channel from a plain thread. The latency correction, the hop delta and the handle slot
// stand apart from that path.
ControlError::ControlError(Variant v) : v_(std::move(v)) {}
ControlError::ControlError(const ControlError&) = default;
ControlError& ControlError::operator=(const ControlError&) = default;
ControlError::ControlError(ControlError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
ControlError& ControlError::operator=(ControlError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
ControlError::~ControlError() = default;

namespace log = platform::log;
using transport::TransportMessage;
using transport::TransportQuery;
using transport::TransportQueryResponse;

namespace {

// Whole milliseconds, rounded down.
std::uint64_t handle_whole_ms(platform::Duration d) {
  // A negative count cast to unsigned would become a huge number, so it is reported as 0.
  if (d <= platform::Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

constexpr platform::Duration kSlowQuery = std::chrono::seconds(1);

}  // namespace

std::string ControlError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The final else serves Timeout and reads its limit, so a new alternative needs its own
        // branch here.
        if constexpr (std::is_same_v<V, Unavailable>) return "shared instance unavailable";
        else if constexpr (std::is_same_v<V, AuthenticationFailed>) return "shared instance authentication failed";
        else if constexpr (std::is_same_v<V, Rpc>) return "control RPC error: " + v.text;
        else if constexpr (std::is_same_v<V, Unsupported>) return "query not supported through the shared instance";
        else if constexpr (std::is_same_v<V, TransportUnavailable>) return "transport unavailable";
        else return "transport query timed out after " + std::to_string(handle_whole_ms(v.limit)) + " ms";
      },
      v_);
}

// The awaitable starts lazily and reads the handle through this, so the handle must still exist
// when it first runs, and the clock must last until it completes.
asio::awaitable<TransportQueryResult> CorvaneHandle::query_transport_result_with_timeout(
    TransportQuery query, platform::Duration limit) const {
  const platform::Clock& clk = *clock;
  // Rendered before the send whether or not the warning is written: the query moves to the actor.
  const std::string text = transport::to_string(query);
  const platform::Instant start = clk.now();
  auto reply_channel = platform::oneshot::channel<TransportQueryResponse>();
  auto reply_tx = std::move(reply_channel.first);
  auto reply_rx = std::move(reply_channel.second);
  // One deadline covers both the send and the reply. The saturating add keeps a huge limit from
  // overflowing.
  const platform::Instant deadline = platform::saturating_add(start, limit);

  std::optional<platform::Duration> send_duration;
  std::optional<TransportQueryResult> result;
  auto tx = transport;
  TransportMessage message{TransportMessage::Rpc{std::move(query), std::move(reply_tx)}};
  auto sent = co_await tx.send_until(std::move(message), deadline, clk);
  if (!sent) {
    // The message is dropped unsent either way.
    if (sent.error().kind() == platform::SendTimeoutError<TransportMessage>::Kind::Timeout)
      result.emplace(std::unexpected(ControlError(ControlError::Timeout{limit})));
    else
      result.emplace(std::unexpected(ControlError(ControlError::TransportUnavailable{})));
  } else {
    send_duration = clk.now() - start;
    const platform::Instant now = clk.now();
    // What the send left over: with a 5 s limit and a 2 s send, 3 s remain. A deadline at the
    // maximum means no limit, and one that has already passed gives zero rather than a negative
    // wait.
    const platform::Duration remaining =
        deadline == platform::Instant::max() ? platform::max_duration() : std::max(deadline - now, platform::Duration::zero());
    auto wait = reply_rx.recv();
    // Two layers of result: the outer one is empty when the time ran out, the inner one when the
    // reply sender was dropped without an answer.
    auto reply = co_await platform::timeout(remaining, std::move(wait), clk);
    if (!reply) {
      // A later answer from the actor finds the receiver gone and is discarded.
      result.emplace(std::unexpected(ControlError(ControlError::Timeout{limit})));
    } else if (!*reply) {
      result.emplace(std::unexpected(ControlError(ControlError::TransportUnavailable{})));
    } else {
      result.emplace(std::move(**reply));
    }
  }

  const platform::Duration total = clk.now() - start;
  // Every branch above has filled result, so this dereference is valid and tests the query's
  // outcome. An answer after exactly 1 s is not logged. When the send itself failed, send_ms
  // repeats the total.
  if (!*result || total > kSlowQuery) {
    const bool timed_out = !*result && result->error().is<ControlError::Timeout>();
    log::warn("transport query slow or failed", {{"query", text},
                                                 {"send_ms", handle_whole_ms(send_duration.value_or(total))},
                                                 {"total_ms", handle_whole_ms(total)},
                                                 {"timed_out", timed_out}});
  }
  // The explicit move is needed because a dereferenced optional is not moved implicitly.
  co_return std::move(*result);
}

asio::awaitable<TransportQueryResult> CorvaneHandle::query_transport_result(TransportQuery query) const {
  co_return co_await query_transport_result_with_timeout(std::move(query), kTransportQueryLimit);
}

asio::awaitable<std::optional<TransportQueryResponse>> CorvaneHandle::query_transport(TransportQuery query) const {
  auto r = co_await query_transport_result(std::move(query));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

TransportQueryResponse CorvaneHandle::apply_shared_instance_latency(const TransportQuery& query,
                                                                     TransportQueryResponse answer) const {
  if (instance_mode != InstanceMode::Client) return answer;
  if (!std::holds_alternative<TransportQuery::FirstHopTimeout>(query.value)) return answer;
  const auto& bitrate = config.force_shared_instance_bitrate;
  // A zero bitrate would make the division below yield infinity.
  if (!bitrate || *bitrate == 0) return answer;
  // Points into the by-value answer, so the addition changes what is returned. At 1000 bits per
  // second, 500 bytes are 4000 bits and add 4 s.
  auto* seconds = std::get_if<TransportQueryResponse::OptionalFloat>(&answer.value);
  if (seconds == nullptr || !seconds->value) return answer;
  // The time 500 bytes take at the forced bitrate.
  *seconds->value += 4000.0 / static_cast<double>(*bitrate);
  return answer;
}

asio::awaitable<void> CorvaneHandle::shutdown_and_wait() const { co_await shutdown_coordinator.start_and_wait(); }

std::optional<TransportQueryResponse> blocking_transport_query(transport::TransportMessageSender transport,
                                                               TransportQuery query) {
  // Refused before anything is sent, so a misplaced call fails whatever the channel's state.
  platform::refuse_blocking_on_task_thread("blocking_transport_query");
  auto [reply_tx, reply_rx] = platform::oneshot::channel<TransportQueryResponse>();
  TransportMessage message{TransportMessage::Rpc{std::move(query), std::move(reply_tx)}};
  // A failed send returns here, because waiting for a reply to a query that was never queued would
  // be pointless.
  if (!transport.try_send(std::move(message))) return std::nullopt;
  // Parks the whole thread until the actor answers or drops the reply sender.
  auto reply = reply_rx.blocking_recv();
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::uint8_t generate_local_hops_delta() {
  std::uint8_t byte = 0;
  crypto::fill_random(std::span<std::uint8_t>(&byte, 1));
  // The remainder is 0 to 5, so 255 gives 3 and then 5. As 256 is not a multiple of 6, results 2
  // to 5 come up slightly more often (43 byte values each) than 6 and 7 (42 each).
  return static_cast<std::uint8_t>(byte % 6 + 2);
}

namespace {
// Never released: the first handle lives as long as the process, and nothing runs its destructor
// after the runtime and the logger are gone.
std::atomic<CorvaneHandle*> handle_instance_slot{nullptr};
}  // namespace

bool offer_instance(const CorvaneHandle& handle) {
  // Only a shortcut that spares the copy once the slot is taken; two threads can both pass it.
  if (handle_instance_slot.load(std::memory_order_acquire) != nullptr) return false;
  auto fresh = std::make_unique<CorvaneHandle>(handle);
  CorvaneHandle* expected = nullptr;
  // The exchange decides between racing offers. The loser's copy is freed by its unique_ptr, while
  // the winner gives up ownership only after the slot holds the pointer.
  if (!handle_instance_slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return false;
  (void)fresh.release();
  return true;
}

std::string_view to_string(InstanceMode mode) {
  switch (mode) {
    case InstanceMode::Shared:
      return "Shared";
    case InstanceMode::Client:
      return "Client";
    case InstanceMode::Standalone:
      return "Standalone";
  }
  // Reached only by a value outside the enumerators.
  return "Standalone";
}

}  // namespace cvn::node
