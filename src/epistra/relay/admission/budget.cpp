// Download budgets: semaphores made on first use and kept for the life of the process, only tried.
#include "epistra/relay/admission/budget.hpp"

#include <algorithm>

namespace epistra::relay::admission {

namespace {

// Fixed cost of any message in processing, on top of four times its size.
constexpr std::uint64_t kLeaseOverhead = 131'328;

}  // namespace

// The budgets are never destroyed, so a lease or view dropped during process exit still has its
// semaphore.
cvn::platform::Semaphore& processing_budget::bytes() {
  static cvn::platform::Semaphore* const sem = new cvn::platform::Semaphore(static_cast<std::size_t>(BYTES));
  return *sem;
}

cvn::platform::Semaphore& raw_budget::budget() {
  static cvn::platform::Semaphore* const sem = new cvn::platform::Semaphore(static_cast<std::size_t>(BUDGET));
  return *sem;
}

cvn::platform::Semaphore& ProcessingLease::workers() {
  static cvn::platform::Semaphore* const sem = new cvn::platform::Semaphore(static_cast<std::size_t>(WORKERS));
  return *sem;
}

std::optional<std::uint64_t> ProcessingLease::weight_of(std::uint64_t size) {
  std::uint64_t times_four = 0;
  std::uint64_t weight = 0;
  if (__builtin_mul_overflow(size, std::uint64_t{4}, &times_four) ||
      __builtin_add_overflow(times_four, kLeaseOverhead, &weight)) {
    return std::nullopt;
  }
  return weight;
}

std::expected<ProcessingLease, SuppressionReason> ProcessingLease::try_acquire(std::uint64_t size) {
  const auto weight = weight_of(size);
  if (!weight || *weight > processing_budget::BYTES) return std::unexpected(SuppressionReason::TooLarge);
  auto bytes = processing_budget::bytes().try_acquire(static_cast<std::size_t>(*weight));
  if (!bytes) return std::unexpected(SuppressionReason::WorkerUnavailable);
  auto worker = workers().try_acquire(1);
  if (!worker) return std::unexpected(SuppressionReason::WorkerUnavailable);  // the byte permit returns here
  return ProcessingLease(std::move(*bytes), std::move(*worker));
}

void ProcessingLease::release() {
  byte_permit_.release();
  worker_permit_.release();
}

ProcessingLease& ProcessingLease::operator=(ProcessingLease&& other) noexcept {
  if (this != &other) {
    release();
    byte_permit_ = std::move(other.byte_permit_);
    worker_permit_ = std::move(other.worker_permit_);
  }
  return *this;
}

ProcessingLease::~ProcessingLease() { release(); }

std::expected<cvn::SharedBytes, SuppressionReason> retain_response(cvn::SharedBytes body, std::uint64_t max) {
  if (!body) body = cvn::make_shared_bytes(cvn::Bytes{});
  const std::uint64_t size = body->size();
  if (size > std::min(max, raw_budget::BUDGET)) return std::unexpected(SuppressionReason::TooLarge);
  auto owner = std::make_shared<RetainedResponse>();
  if (size > 0) {
    auto permit = raw_budget::budget().try_acquire(static_cast<std::size_t>(size));
    if (!permit) return std::unexpected(SuppressionReason::WorkerUnavailable);
    owner->permit = std::move(*permit);
  }
  owner->body = std::move(body);
  const cvn::Bytes* bytes = owner->body.get();
  return cvn::SharedBytes(std::move(owner), bytes);
}

}  // namespace epistra::relay::admission
