// The retry suppression ledger's file "propagation_suppression_v1": a bounded read, a shape check,
// a decode straight into records, and a durable write. Owned by epistra_relay; the daemon's runner
// loads it at start and saves copies of the propagation client's ledger.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/platform/io_error.hpp"
#include "epistra/relay/admission/suppression.hpp"

namespace epistra::relay::persist {

inline constexpr std::string_view kSuppressionFile = "propagation_suppression_v1";
// The largest suppression file read.
inline constexpr std::uint64_t kSuppressionFileBound = 33'558'528;

namespace suppression_records {
// The records map: a map from scope to record, each record under its own scope, no scope twice,
// at most 65,536 entries; the records in file order.
struct Records {
  static constexpr std::string_view kExpecting = "bounded unique suppression map";
  static message::record_codec::Result<std::vector<admission::SuppressionRecord>> read(
      message::record_codec::RecordReader& r, std::size_t depth);
};
}  // namespace suppression_records

// The ledger in a file's bytes: one value nested at most 64 levels with nothing after it, then the
// records, then the ledger's own checks. Every refusal is InvalidData.
std::expected<admission::SuppressionLedger, cvn::platform::IoError> decode_suppression(cvn::ByteSpan bytes);

// An empty ledger when the file does not exist.
std::expected<admission::SuppressionLedger, cvn::platform::IoError> load_suppression(const std::string& directory);
std::expected<void, cvn::platform::IoError> save_suppression(const std::string& directory,
                                                             const admission::SuppressionLedger& ledger);

}  // namespace epistra::relay::persist
