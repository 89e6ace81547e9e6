/*
 * Turns the raw bytes of a pushed resource into a list of stamped messages and one verdict. The
 * wrapper is unpacked under a size limit, then an unsolicited batch is refused, and only then is
 * each stamp checked, so the costly step comes last. Results carry the job's token and link id on
 * every path, which lets the caller match them to the job. The only shared state is an atomic
 * counter, so jobs may run in parallel.
 */
#include "epistra/daemon/pn_validation.hpp"

#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "epistra/message/message.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;

// A peer can push unreadable resources at will, so their warning is thinned.
std::atomic<std::uint64_t> pn_unreadable_resources{0};

// `Failed` is returned after the switch, so a value outside the enum reads the same.
std::string_view debug_name(PnValidationOutcome outcome) {
  switch (outcome) {
    case PnValidationOutcome::Valid:
      return "Valid";
    case PnValidationOutcome::InvalidStamp:
      return "InvalidStamp";
    case PnValidationOutcome::UnauthorizedMultiple:
      return "UnauthorizedMultiple";
    case PnValidationOutcome::Failed:
      break;
  }
  return "Failed";
}

std::uint64_t pn_kilobytes_to_bytes(std::uint64_t kilobytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before multiplying, as a wrapped product would turn a huge limit into a small one: 5
  // gives 5000, while anything above 18,446,744,073,709,551 gives the maximum.
  return kilobytes > kMax / 1000 ? kMax : kilobytes * 1000;
}

PnValidationWorkerResult validate_pn_resource_job(PnValidationJob job, std::uint64_t max_wrapper_bytes,
                                                  std::uint8_t min_stamp_cost) {
  PnValidationWorkerResult result;
  result.token = job.token;
  result.link_id = job.link_id;
  const std::size_t limit = max_wrapper_bytes > std::numeric_limits<std::size_t>::max()
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(max_wrapper_bytes);
  auto wrapper = message::unpack_propagation_wrapper_owned(cvn::make_shared_bytes(std::move(job.data)), limit);
  if (!wrapper) {
    // `fetch_add` returns the old value, so 1 is added to count this failure too.
    const auto count = pn_unreadable_resources.fetch_add(1, std::memory_order_relaxed) + 1;
    if (cvn::transport::worth_reporting(count))
      log::warn("failed to unpack propagation Resource: " + wrapper.error().message(),
                {{"link_id", cvn::platform::hex::encode(job.link_id)}, {"count", std::to_string(count)}});
    result.outcome = PnValidationOutcome::Failed;
    return result;
  }
  // Only an offer the node accepted may bring a batch; an unsolicited push carries one message.
  if (!job.expected && wrapper->entries.size() > 1) {
    result.rejected = wrapper->entries.size();
    result.outcome = PnValidationOutcome::UnauthorizedMultiple;
    return result;
  }
  result.entries.reserve(wrapper->entries.size());
  for (const auto& entry : wrapper->entries) {
    // A bad stamp drops only its own message; the rest are still checked and kept.
    auto stamped = message::validate_pn_stamp(entry.bytes(), min_stamp_cost);
    if (!stamped) {
      ++result.rejected;
      continue;
    }
    result.entries.push_back(
        ValidatedPnEntry{std::move(stamped->payload), stamped->stamp, static_cast<std::uint32_t>(stamped->value)});
  }
  // With three messages and one bad stamp, the result is `InvalidStamp` with two entries and
  // `rejected` 1. An empty wrapper is `Valid`.
  result.outcome = result.rejected > 0 ? PnValidationOutcome::InvalidStamp : PnValidationOutcome::Valid;
  return result;
}

}  // namespace epistra::daemon
