// The retry suppression ledger: holds, back-off with a per-message jitter, epochs and bounds.
#include "epistra/relay/admission/suppression.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace epistra::relay::admission {

namespace mp = cvn::platform::msgpack;
namespace codec = message::record_codec;

namespace {

// Keeps one record per scope whose admission failed and works out how long to hold that message
// back. record_failure prunes, checks the bounds, counts repeats of a reason and sets both times;
// active and retained then judge a record by the time and epochs the caller passes in. A reason
// depends on some of the epochs, and a change in one of those ends its record early. from_records
// rebuilds a ledger under the same bounds, and write and read both follow the order of the names
// below.
constexpr std::string_view kSuppressionFields[] = {"scope",        "reason",     "epochs",    "attempts",
                                                   "last_failure", "next_retry", "expires_at"};

// Which stored epochs a reason's record depends on.
struct EpochMask {
  bool policy, keys, budget, storage;
};

// A false member means that epoch is ignored. MissingKey depends on keys alone, so a new policy
// epoch leaves its record in force and a new keys epoch ends it.
EpochMask suppression_epochs_of(SuppressionReason r) {
  using R = SuppressionReason;
  switch (r) {
    case R::Malformed:
    case R::WrongDestination:
    case R::InvalidStamp:
    case R::WorkerUnavailable:
    case R::Cancelled: return {true, false, false, false};
    case R::InvalidSignature: return {true, true, false, false};
    case R::DecryptionFailed:
    case R::MissingKey: return {false, true, false, false};
    case R::TooLarge: return {false, false, true, false};
    case R::StorageUnavailable:
    case R::StorageBusy:
    case R::Quota:
    case R::DispositionLedgerFull: return {false, false, false, true};
  }
  // For a reason no case names: it depends on all four epochs, so a change in any of them ends the
  // record.
  return {true, true, true, true};
}

// Epochs are compared for equality, not order, so one that moves backwards ends the record just as
// one that advances does.
bool suppression_epochs_hold(const SuppressionRecord& rec, const AdmissionEpochs& current) {
  const EpochMask m = suppression_epochs_of(rec.reason);
  return (!m.policy || rec.epochs.policy == current.policy) && (!m.keys || rec.epochs.keys == current.keys) &&
         (!m.budget || rec.epochs.budget == current.budget) &&
         (!m.storage || rec.epochs.storage_health == current.storage_health);
}

// Rests on the numeric tags of the enum. Renumbering a reason across the line between 5 and 6
// would switch it between the long hold and the back-off.
bool suppression_holds_long(SuppressionReason r) { return static_cast<std::uint8_t>(r) <= 5; }

template <class T>
codec::Result<void> suppression_assign(codec::Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

}  // namespace

std::uint64_t whole_seconds(double wall_seconds) {
  // Written as a negation because comparisons with NaN are false: `wall_seconds <= 0.0` would let
  // NaN reach the cast, where the result is undefined.
  if (!(wall_seconds > 0.0)) return 0;  // before the epoch, zero, NaN
  // 2^64 as a double; anything at or above it is beyond the range.
  if (wall_seconds >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(wall_seconds);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

bool SuppressionRecord::active(std::uint64_t now, const AdmissionEpochs& current) const {
  // The two times differ for backed-off reasons: past next_retry the message may be tried again,
  // while the record and its attempts count live on until expires_at.
  return now < expires_at && now < next_retry && suppression_epochs_hold(*this, current);
}

bool SuppressionRecord::retained(std::uint64_t now, const AdmissionEpochs& current) const {
  return now < expires_at && suppression_epochs_hold(*this, current);
}

bool SuppressionRecord::interval_valid() const {
  // The sum saturates because a wrapped one would be small and refuse a record dated near the top
  // of the range. next_retry may lie past expires_at, since active tests both.
  return attempts >= 1 && last_failure <= next_retry && last_failure < expires_at &&
         expires_at <= saturating_add(last_failure, SuppressionLedger::HOLD_SECONDS);
}

void SuppressionRecord::write(mp::Writer& w, Form form) const {
  // The header announces 7 fields; a field added below must raise this count and extend
  // kSuppressionFields and the cases in read.
  codec::write_struct_header(w, form, 7);
  codec::write_field_name(w, form, kSuppressionFields[0]);
  scope.write(w, form);
  codec::write_field_name(w, form, kSuppressionFields[1]);
  w.str(to_string(reason));
  codec::write_field_name(w, form, kSuppressionFields[2]);
  epochs.write(w, form);
  codec::write_field_name(w, form, kSuppressionFields[3]);
  w.uint64(attempts);
  codec::write_field_name(w, form, kSuppressionFields[4]);
  w.uint64(last_failure);
  codec::write_field_name(w, form, kSuppressionFields[5]);
  w.uint64(next_retry);
  codec::write_field_name(w, form, kSuppressionFields[6]);
  w.uint64(expires_at);
}

// Decodes only. The interval is not tested here but in from_records, so a record read on its own
// may still break interval_valid.
codec::Result<SuppressionRecord> SuppressionRecord::read(RecordReader& r, std::size_t depth) {
  static constexpr codec::StructShape shape{"SuppressionRecord", kSuppressionFields};
  SuppressionRecord rec;
  auto done = r.read_struct(depth, shape, [&](std::size_t i) -> codec::Result<void> {
    switch (i) {
      case 0: return suppression_assign(AdmissionScope::read(r, depth + 1), rec.scope);
      case 1: return suppression_assign(read_suppression_reason(r, depth + 1), rec.reason);
      case 2: return suppression_assign(AdmissionEpochs::read(r, depth + 1), rec.epochs);
      case 3: {
        auto a = r.read_uint(depth + 1, UINT16_MAX, "u16");
        if (!a) return std::unexpected(a.error());
        rec.attempts = static_cast<std::uint16_t>(*a);
        return {};
      }
      case 4: return suppression_assign(r.read_uint(depth + 1, UINT64_MAX, "u64"), rec.last_failure);
      case 5: return suppression_assign(r.read_uint(depth + 1, UINT64_MAX, "u64"), rec.next_retry);
      default: return suppression_assign(r.read_uint(depth + 1, UINT64_MAX, "u64"), rec.expires_at);
    }
  });
  if (!done) return std::unexpected(done.error());
  return rec;
}

std::expected<SuppressionLedger, AdmissionError> SuppressionLedger::from_records(
    std::vector<SuppressionRecord> records) {
  SuppressionLedger ledger;
  ledger.records.reserve(records.size());
  // Counts of this build only; the ledger itself keeps no index.
  std::map<std::array<std::uint8_t, 16>, std::size_t> per_identity;
  std::map<std::pair<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>>, std::size_t> per_node;
  for (auto& rec : records) {
    if (ledger.records.contains(rec.scope)) {
      return std::unexpected(AdmissionError::not_committed("duplicate suppression scope"));
    }
    if (!rec.interval_valid()) return std::unexpected(AdmissionError::not_committed("invalid suppression interval"));
    auto& identity = per_identity[rec.scope.identity];
    auto& node = per_node[{rec.scope.identity, rec.scope.node}];
    // Tested before the counts go up, so the 16,384th record of an identity is taken and the next
    // one refused.
    if (ledger.records.size() >= MAX_RECORDS || identity >= MAX_PER_IDENTITY || node >= MAX_PER_IDENTITY_NODE) {
      return std::unexpected(AdmissionError::disposition_ledger_full());
    }
    ++identity;
    ++node;
    const AdmissionScope scope = rec.scope;
    ledger.records.emplace(scope, std::move(rec));
  }
  return ledger;
}

// The pointer leads into the map. It survives inserts and rehashing, but not the erasure of its
// entry by prune or by the owner.
const SuppressionRecord* SuppressionLedger::get(const AdmissionScope& scope) const {
  auto it = records.find(scope);
  return it == records.end() ? nullptr : &it->second;
}

bool SuppressionLedger::saturated(const std::array<std::uint8_t, 16>& identity,
                                  const std::array<std::uint8_t, 16>& node) const {
  if (records.size() >= MAX_RECORDS) return true;
  // Counted by scanning, so entries the owner erases directly from `records` need no bookkeeping.
  // The cost is up to two passes over the map.
  const auto with_identity = std::count_if(records.begin(), records.end(),
                                           [&](const auto& e) { return e.first.identity == identity; });
  if (static_cast<std::size_t>(with_identity) >= MAX_PER_IDENTITY) return true;
  const auto with_node = std::count_if(records.begin(), records.end(), [&](const auto& e) {
    return e.first.identity == identity && e.first.node == node;
  });
  return static_cast<std::size_t>(with_node) >= MAX_PER_IDENTITY_NODE;
}

void SuppressionLedger::prune(std::uint64_t now, const AdmissionEpochs& epochs) {
  std::erase_if(records, [&](const auto& e) { return !e.second.retained(now, epochs); });
}

std::expected<std::reference_wrapper<const SuppressionRecord>, AdmissionError> SuppressionLedger::record_failure(
    const AdmissionScope& scope, SuppressionReason reason, const AdmissionEpochs& epochs, std::uint64_t now) {
  // Comes first so that ended records neither fill the bounds nor pass on their count: a failure
  // after a relevant epoch change starts at 1 again.
  prune(now, epochs);
  auto it = records.find(scope);
  // A scope already present replaces its own record and adds no entry, so it is updated even when
  // the ledger is full.
  if (it == records.end() && saturated(scope.identity, scope.node)) {
    return std::unexpected(AdmissionError::disposition_ledger_full());
  }
  std::uint16_t attempts = 1;
  if (it != records.end() && it->second.reason == reason) {
    // Without the cap 65,535 + 1 would wrap to 0, a count interval_valid refuses.
    attempts = it->second.attempts == UINT16_MAX ? UINT16_MAX : static_cast<std::uint16_t>(it->second.attempts + 1);
  }
  SuppressionRecord rec{scope, reason, epochs, attempts, now, 0, 0};
  if (suppression_holds_long(reason)) {
    rec.next_retry = rec.expires_at = saturating_add(now, HOLD_SECONDS);
  } else {
    // Attempts 1, 2 and 3 give 60, 120 and 240 seconds, the sixth 1,920; from the seventh on, 60
    // << 6 = 3,840 is cut to 3,600. Capping the shift also keeps a high count from shifting by 64
    // bits or more, which is undefined.
    const std::uint64_t base = std::min<std::uint64_t>(60ULL << std::min<std::uint16_t>(attempts - 1, 6), 3'600);
    // A jitter fixed per message, 90 to 110 percent, so retries of many messages spread out.
    const std::uint64_t w = (std::uint64_t{scope.transient_id[0]} << 8) | scope.transient_id[1];
    // ID bytes 1 and 2 give w = 258, 258 % 21 = 6 and f = 96, so a base of 240 becomes 240 * 96 /
    // 100 = 230 seconds. Multiplying first keeps the division from discarding the percentage.
    const std::uint64_t f = 90 + w % 21;
    rec.next_retry = saturating_add(now, base * f / 100);
    rec.expires_at = saturating_add(now, LAPSE_SECONDS);
  }
  if (it == records.end()) {
    it = records.emplace(scope, rec).first;
  } else {
    it->second = rec;
  }
  // Refers to the stored record, so it must not be used after a later call prunes that entry.
  return std::cref(it->second);
}

cvn::Bytes SuppressionLedger::encode() const {
  mp::Writer w;
  w.array_header(1);
  w.map_header(static_cast<std::uint32_t>(records.size()));
  // Follows the hash map's order, so two equal ledgers may encode to different bytes.
  for (const auto& [scope, rec] : records) {
    scope.write(w, Form::Array);
    rec.write(w, Form::Array);
  }
  return w.take();
}

}  // namespace epistra::relay::admission
