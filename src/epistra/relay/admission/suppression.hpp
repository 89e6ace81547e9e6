// The retry suppression ledger: one record per downloaded message whose admission failed, holding
// the message back for 30 days or backing off from a minute to an hour, until its reason's epoch
// changes. Owned by the propagation client; a plain single-owner value that never reads a clock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <unordered_map>
#include <vector>

#include "epistra/relay/admission/records.hpp"

namespace epistra::relay::admission {

// Wall seconds (as the clock gives them) truncated to whole seconds: 0 before the epoch or for
// NaN, 2^64 - 1 beyond the range.
std::uint64_t whole_seconds(double wall_seconds);
// a + b, or 2^64 - 1 where it would overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

struct SuppressionRecord {
  AdmissionScope scope;
  SuppressionReason reason = SuppressionReason::Malformed;
  AdmissionEpochs epochs;  // current when the latest failure was recorded
  std::uint16_t attempts = 1;  // consecutive failures for this reason; stays at 65,535
  std::uint64_t last_failure = 0;
  std::uint64_t next_retry = 0;
  std::uint64_t expires_at = 0;

  // Holds the message back: before both times, and no epoch of the reason changed.
  bool active(std::uint64_t now, const AdmissionEpochs& current) const;
  // Stays in the ledger: before expires_at, and no epoch of the reason changed.
  bool retained(std::uint64_t now, const AdmissionEpochs& current) const;
  // attempts >= 1, last_failure <= next_retry, last_failure < expires_at <= last_failure + 30 days.
  bool interval_valid() const;

  void write(cvn::platform::msgpack::Writer& w, Form form) const;
  static message::record_codec::Result<SuppressionRecord> read(RecordReader& r, std::size_t depth);

  friend bool operator==(const SuppressionRecord&, const SuppressionRecord&) = default;
};

class SuppressionLedger {
 public:
  static constexpr std::size_t MAX_RECORDS = 65'536;
  static constexpr std::size_t MAX_PER_IDENTITY = 16'384;
  static constexpr std::size_t MAX_PER_IDENTITY_NODE = 4'096;
  static constexpr std::uint64_t HOLD_SECONDS = 2'592'000;   // tags 0 to 5
  static constexpr std::uint64_t LAPSE_SECONDS = 86'400;     // tags 6 to 12

  // The records in order; the first refused one ends the build.
  static std::expected<SuppressionLedger, AdmissionError> from_records(std::vector<SuppressionRecord> records);

  // Prunes, then stores the failure; a new scope that would break a bound is DispositionLedgerFull.
  std::expected<std::reference_wrapper<const SuppressionRecord>, AdmissionError> record_failure(
      const AdmissionScope& scope, SuppressionReason reason, const AdmissionEpochs& epochs, std::uint64_t now);
  // A pure lookup: lapsed records stay until a prune.
  const SuppressionRecord* get(const AdmissionScope& scope) const;
  // Whether a new scope of this identity and node would be refused.
  bool saturated(const std::array<std::uint8_t, 16>& identity, const std::array<std::uint8_t, 16>& node) const;
  void prune(std::uint64_t now, const AdmissionEpochs& epochs);

  // The file form: [ {scope: record, ...} ], structures as arrays, under the shortest map header.
  cvn::Bytes encode() const;

  // Keyed by each record's own scope; the owner removes an admitted scope's entry directly.
  std::unordered_map<AdmissionScope, SuppressionRecord, message::admission::AdmissionScopeHash> records;
};

}  // namespace epistra::relay::admission
