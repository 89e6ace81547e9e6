// The process-wide budgets that bound downloads: the processing lease of one message being decoded
// and admitted (weight and worker slot), and the raw budget of retained download responses. Owned
// by epistra_relay; the propagation client and the daemon's download stages take them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/sync.hpp"
#include "epistra/relay/admission/records.hpp"

namespace epistra::relay::admission {

namespace processing_budget {
// Bytes of processing weight in use at once.
inline constexpr std::uint64_t BYTES = 268'435'456;
cvn::platform::Semaphore& bytes();
}  // namespace processing_budget

namespace raw_budget {
// Bytes of retained responses held at once.
inline constexpr std::uint64_t BUDGET = 134'217'727;
cvn::platform::Semaphore& budget();
}  // namespace raw_budget

// One message in processing: its weight on the byte budget and one worker slot. Dropping it
// returns the weight first, then the slot.
class ProcessingLease {
 public:
  // Leases in processing at once.
  static constexpr std::uint64_t WORKERS = 4;
  static cvn::platform::Semaphore& workers();

  // Four times the size plus 131,328 bytes; none when it overflows.
  static std::optional<std::uint64_t> weight_of(std::uint64_t size);
  // Never waits: TooLarge (no later attempt can cure it) or WorkerUnavailable (a shortage now).
  static std::expected<ProcessingLease, SuppressionReason> try_acquire(std::uint64_t size);

  ProcessingLease(ProcessingLease&&) noexcept = default;
  ProcessingLease& operator=(ProcessingLease&& other) noexcept;
  ~ProcessingLease();

  std::size_t weight() const { return byte_permit_.count(); }

 private:
  ProcessingLease(cvn::platform::Semaphore::Permit bytes, cvn::platform::Semaphore::Permit worker)
      : byte_permit_(std::move(bytes)), worker_permit_(std::move(worker)) {}
  void release();

  cvn::platform::Semaphore::Permit byte_permit_;
  cvn::platform::Semaphore::Permit worker_permit_;
};

// Owns one retained response and its raw permit, one unit per byte; behind every view of it.
struct RetainedResponse {
  cvn::SharedBytes body;
  cvn::platform::Semaphore::Permit permit;
};

// A view of the same bytes owned by a RetainedResponse; the permit returns with the last view.
// Fails with TooLarge above the smaller of `max` and the raw budget, or WorkerUnavailable while the
// budget is short; the body is then released. An empty body always succeeds.
std::expected<cvn::SharedBytes, SuppressionReason> retain_response(cvn::SharedBytes body, std::uint64_t max);

}  // namespace epistra::relay::admission
