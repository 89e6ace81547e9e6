// Requests that an application answers later. The answer crosses from any task to the link
// manager through a one-shot and a shared notifier; what it may cost in memory meanwhile is charged
// to one budget for the whole process, so that slow answers cannot pile up without bound.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace cvn::linkengine {

// What a request handler answers.
struct RequestOutcome {
  struct Response {
    Bytes response;
  };
  struct ResponseWithResource {
    Bytes response;
    Bytes resource_data;
    std::optional<Bytes> metadata;
    std::uint8_t compression = 0;
  };
  struct NoResponse {};
  using Variant = std::variant<NoResponse, Response, ResponseWithResource>;
  Variant value;
  bool is_response() const { return !std::holds_alternative<NoResponse>(value); }
};

// What became of a deferred answer.
enum class DeferredResponseOutcome : std::uint8_t {
  ResponseSent = 0,
  LinkClosed = 1,
  TimedOut = 2,
  SendFailed = 3,
  NoResponse = 4,
};

// Why `respond` refused an answer; the answer is dropped in both cases.
enum class DeferredRespondError : std::uint8_t { Cancelled = 0, TooLarge = 1 };

namespace deferred_request {

inline constexpr platform::Duration kDeadline = std::chrono::seconds(120);
inline constexpr std::uint64_t kMaxReservations = 4;
inline constexpr std::uint64_t kBudgetBytes = 256ULL * 1024 * 1024;
inline constexpr std::uint64_t kRequestFactor = 16;
inline constexpr std::uint64_t kResponseFactor = 8;
inline constexpr std::uint64_t kReserveBytes = 16ULL * 1024 * 1024;

// Open reservations and bytes charged across the process.
struct Counts {
  std::mutex mutex;
  std::uint64_t reservations = 0;
  std::uint64_t bytes = 0;
};
const std::shared_ptr<Counts>& process_counts();

// One reservation's charge; given back when the last holder lets go.
class RequestLease {
 public:
  RequestLease(std::shared_ptr<Counts> counts, std::uint64_t bytes) : counts_(std::move(counts)), bytes_(bytes) {}
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;
  ~RequestLease();
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<Counts> counts_;
  std::uint64_t bytes_;
};

// The answer on its way to the manager, with the way back for its fate.
struct Resolution {
  RequestOutcome outcome;
  platform::oneshot::Sender<DeferredResponseOutcome> feedback;
};

// Shared by both halves of a reservation.
struct State {
  std::mutex mutex;
  platform::Instant deadline{};
  const platform::Clock* clock = nullptr;
  std::shared_ptr<platform::Notify> notify;
  std::shared_ptr<RequestLease> lease;
  std::uint64_t allowance = 0;
  bool active = true;

  bool open() {
    std::lock_guard lock(mutex);
    return active && clock->now() < deadline;
  }
};

}  // namespace deferred_request

// The application's half: answers once, from any task.
class DeferredRequestResponder {
 public:
  DeferredRequestResponder(platform::oneshot::Sender<deferred_request::Resolution> tx,
                           std::shared_ptr<deferred_request::State> state)
      : tx_(std::move(tx)), state_(std::move(state)) {}
  DeferredRequestResponder(DeferredRequestResponder&&) noexcept = default;
  DeferredRequestResponder& operator=(DeferredRequestResponder&&) noexcept = default;
  ~DeferredRequestResponder();

  std::expected<platform::oneshot::Receiver<DeferredResponseOutcome>, DeferredRespondError> respond(
      RequestOutcome outcome) &&;
  bool is_cancelled() const;
  std::uint64_t allowance() const { return state_ ? state_->allowance : 0; }

 private:
  std::optional<platform::oneshot::Sender<deferred_request::Resolution>> tx_;
  std::shared_ptr<deferred_request::State> state_;
};

// The manager's half.
class PendingResponse {
 public:
  PendingResponse(std::shared_ptr<deferred_request::State> state,
                  platform::oneshot::Receiver<deferred_request::Resolution> rx)
      : state_(std::move(state)), rx_(std::move(rx)) {}
  PendingResponse(PendingResponse&&) noexcept = default;
  PendingResponse& operator=(PendingResponse&&) noexcept = default;
  ~PendingResponse();

  // Ends the reservation from the manager's side; an answer already waiting hears `code`.
  void close(DeferredResponseOutcome code);
  std::expected<deferred_request::Resolution, platform::oneshot::TryRecvError> try_recv() {
    if (!rx_) return std::unexpected(platform::oneshot::TryRecvError::Closed);
    return rx_->try_recv();
  }
  // Hands the reservation's charge to the caller (once).
  std::shared_ptr<deferred_request::RequestLease> take_lease() {
    std::lock_guard lock(state_->mutex);
    return std::move(state_->lease);
  }
  const std::shared_ptr<deferred_request::State>& state() const { return state_; }
  bool expired() const { return state_->clock->now() >= state_->deadline; }

 private:
  std::shared_ptr<deferred_request::State> state_;
  std::optional<platform::oneshot::Receiver<deferred_request::Resolution>> rx_;
};

namespace deferred_request {

// The budget check: a responder and the manager's pending half, or nothing when refused.
std::optional<std::pair<DeferredRequestResponder, PendingResponse>> reserve(std::uint64_t request_size,
                                                                           std::uint64_t max_response_size,
                                                                           std::shared_ptr<platform::Notify> notify,
                                                                           const platform::Clock& clock);

}  // namespace deferred_request

}  // namespace cvn::linkengine
