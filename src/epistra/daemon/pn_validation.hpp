// Validation of a relay resource that a peer pushed to this node: the transfer wrapper unpacked,
// each message's node stamp checked, and a verdict on the whole resource. Pure code without the
// async runtime, so the fuzz configuration builds it; the runner calls it on its blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::daemon {

using PnLinkId = std::array<std::uint8_t, 16>;
using PnResourceHash = std::array<std::uint8_t, 32>;
// Never 0, unique among the validations in flight.
using PnValidationToken = std::uint64_t;

enum class PnValidationOutcome : std::uint8_t { Valid = 0, InvalidStamp = 1, UnauthorizedMultiple = 2, Failed = 3 };
std::string_view debug_name(PnValidationOutcome outcome);

// A completed resource handed to validation; `expected` is false for an unsolicited one.
struct PnValidationJob {
  cvn::Bytes data;
  PnValidationToken token = 0;
  PnLinkId link_id{};
  bool expected = false;
};

// One message that passed its stamp check.
struct ValidatedPnEntry {
  cvn::Bytes data;  // without the stamp
  message::Stamp stamp{};
  std::uint32_t stamp_value = 0;
};

struct PnValidationWorkerResult {
  std::vector<ValidatedPnEntry> entries;
  PnValidationToken token = 0;
  PnLinkId link_id{};
  // Failed stamps; for UnauthorizedMultiple, the messages the resource carried.
  std::uint64_t rejected = 0;
  PnValidationOutcome outcome = PnValidationOutcome::Failed;
};

// Largest wrapper and smallest stamp cost are the daemon's; the job's data is consumed.
PnValidationWorkerResult validate_pn_resource_job(PnValidationJob job, std::uint64_t max_wrapper_bytes,
                                                  std::uint8_t min_stamp_cost);

// A limit in kilobytes as bytes, saturating.
std::uint64_t pn_kilobytes_to_bytes(std::uint64_t kilobytes);

}  // namespace epistra::daemon
