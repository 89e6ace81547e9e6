/*
 * Admits a request against the process-wide limits, then carries its one answer from the
 * application to the manager. `reserve` does the admission and builds one `State` held by both
 * halves; `respond` checks the answer against it, sends it and notifies, and `close` ends the
 * exchange from the other side. The charge lives in a lease and goes back when that lease is
 * destroyed, not when the answer is sent.
 */
#include "cvn/linkengine/deferred_request.hpp"

#include <limits>

namespace cvn::linkengine {

namespace deferred_request {

const std::shared_ptr<Counts>& process_counts() {
  static const std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  return counts;
}

// Both subtractions are clamped, so the unsigned counters stop at zero instead of wrapping to a
// huge value that would refuse later reservations.
RequestLease::~RequestLease() {
  std::lock_guard lock(counts_->mutex);
  counts_->reservations -= std::min<std::uint64_t>(counts_->reservations, 1);
  counts_->bytes -= std::min(counts_->bytes, bytes_);
}

std::optional<std::pair<DeferredRequestResponder, PendingResponse>> reserve(std::uint64_t request_size,
                                                                           std::uint64_t max_response_size,
                                                                           std::shared_ptr<platform::Notify> notify,
                                                                           const platform::Clock& clock) {
  const platform::Instant deadline = platform::saturating_add(clock.now(), kDeadline);
  // A request is held in memory several times over while it is served, so it is charged sixteen
  // times its size; what is left of the budget bounds the answer.
  if (request_size > std::numeric_limits<std::uint64_t>::max() / kRequestFactor) return std::nullopt;
  const std::uint64_t request_charge = kRequestFactor * request_size;
  if (request_charge + kReserveBytes > kBudgetBytes) return std::nullopt;
  // A 1 MiB request is charged 16 MiB, leaving (256 - 16 - 16) / 8 = 28 MiB for the answer. With
  // `max_response_size` at 1 MiB the allowance is 1 MiB and the whole charge 16 + 16 + 8 = 40 MiB.
  // A 15 MiB request leaves nothing and is refused below.
  const std::uint64_t allowance =
      std::min((kBudgetBytes - kReserveBytes - request_charge) / kResponseFactor, max_response_size);
  if (allowance == 0) return std::nullopt;
  const std::uint64_t charge = request_charge + kReserveBytes + kResponseFactor * allowance;

  const auto& counts = process_counts();
  {
    // Checking and adding under one lock keeps two callers from both taking the same remaining
    // room.
    std::lock_guard lock(counts->mutex);
    if (counts->reservations >= kMaxReservations) return std::nullopt;
    const std::uint64_t room = counts->bytes >= kBudgetBytes ? 0 : kBudgetBytes - counts->bytes;
    if (charge > room) return std::nullopt;
    ++counts->reservations;
    counts->bytes += charge;
  }
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  // Only the address is kept, so the clock must outlive both halves.
  state->clock = &clock;
  state->notify = std::move(notify);
  state->lease = std::make_shared<RequestLease>(counts, charge);
  state->allowance = allowance;
  auto [tx, rx] = platform::oneshot::channel<Resolution>();
  return std::make_pair(DeferredRequestResponder(std::move(tx), state), PendingResponse(state, std::move(rx)));
}

}  // namespace deferred_request

namespace {

std::optional<std::uint64_t> answer_size(const RequestOutcome& outcome) {
  if (const auto* r = std::get_if<RequestOutcome::Response>(&outcome.value)) return r->response.size();
  if (const auto* r = std::get_if<RequestOutcome::ResponseWithResource>(&outcome.value)) {
    std::uint64_t total = r->response.size();
    for (std::uint64_t part : {static_cast<std::uint64_t>(r->resource_data.size()),
                               static_cast<std::uint64_t>(r->metadata ? r->metadata->size() : 0)}) {
      // Tested before adding, so a sum that would wrap gives no size, which `respond` reports as
      // TooLarge.
      if (total > std::numeric_limits<std::uint64_t>::max() - part) return std::nullopt;
      total += part;
    }
    return total;
  }
  return 0;
}

}  // namespace

DeferredRequestResponder::~DeferredRequestResponder() {
  // A moved-from optional stays engaged, but a moved-from `state_` is null; that keeps a
  // moved-from responder from notifying.
  if (!tx_ || !state_) return;
  // Closing the one-shot unanswered tells the manager the request ends without a response.
  tx_.reset();
  if (state_->notify) state_->notify->notify_one();
}

std::expected<platform::oneshot::Receiver<DeferredResponseOutcome>, DeferredRespondError>
DeferredRequestResponder::respond(RequestOutcome outcome) && {
  // Consumed in every case: whatever happens below, the request then ends.
  auto tx = std::move(tx_);
  tx_.reset();
  auto state = std::move(state_);
  state_.reset();
  if (!state) return std::unexpected(DeferredRespondError::Cancelled);
  auto wake = [&] {
    if (state->notify) state->notify->notify_one();
  };
  // This is only an early check: the manager may still close before the send below, which then
  // fails and also gives Cancelled.
  if (!tx || !state->open()) {
    wake();
    return std::unexpected(DeferredRespondError::Cancelled);
  }
  auto size = answer_size(outcome);
  if (!size || *size > state->allowance) {
    wake();
    return std::unexpected(DeferredRespondError::TooLarge);
  }
  auto [feedback_tx, feedback_rx] = platform::oneshot::channel<DeferredResponseOutcome>();
  auto sent = std::move(*tx).send(deferred_request::Resolution{std::move(outcome), std::move(feedback_tx)});
  wake();
  if (!sent) return std::unexpected(DeferredRespondError::Cancelled);
  // Success means only that the answer was handed over; its fate arrives through this receiver.
  return std::move(feedback_rx);
}

bool DeferredRequestResponder::is_cancelled() const { return !state_ || !state_->open(); }

PendingResponse::~PendingResponse() {
  if (state_ && rx_) close(DeferredResponseOutcome::LinkClosed);
}

void PendingResponse::close(DeferredResponseOutcome code) {
  if (!state_ || !rx_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->active = false;
  }
  // Closing before the receive shuts out later answers, so the single `try_recv` finds whichever
  // answer got in first.
  rx_->close();
  if (auto waiting = rx_->try_recv()) (void)std::move(waiting->feedback).send(code);
  rx_.reset();
}

}  // namespace cvn::linkengine
