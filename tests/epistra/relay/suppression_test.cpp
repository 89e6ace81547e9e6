// The retry suppression ledger (holds, back-off, epochs, bounds) and its file against an
// independent Python msgpack: exact bytes, the lenient forms, the size and count bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/relay/persist/suppression.hpp"

namespace epistra::relay::suppression_test {
namespace {

using namespace epistra::relay::admission;
using cvn::Bytes;
namespace hex = cvn::platform::hex;
namespace persist = epistra::relay::persist;
// The last representable second; the saturation cases below expect sums that would pass it to stop
// here instead of wrapping round to a small time.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The first two bytes of the transient id are parameters because the back-off spread is derived
// from them; the remaining bytes are fixed filler, so two calls with the same arguments name the
// same scope.
AdmissionScope scope_with(std::uint8_t t0, std::uint8_t t1, std::uint8_t identity = 1, std::uint8_t node = 2) {
  AdmissionScope s;
  s.identity.fill(identity);
  s.node.fill(node);
  s.transient_id.fill(0x77);
  s.transient_id[0] = t0;
  s.transient_id[1] = t1;
  return s;
}

// Scope number i, spread so that neither identity nor node bounds are reached unless asked.
AdmissionScope numbered(std::uint32_t i, bool one_identity = false, std::uint32_t nodes = 0) {
  AdmissionScope s;
  if (!one_identity) {
    // Three bytes are needed because the bound tests go up to i = 65,536, which is 00 00 01 here;
    // with two bytes it would collide with number 0 and count as a scope already present.
    s.identity[0] = static_cast<std::uint8_t>(i);
    s.identity[1] = static_cast<std::uint8_t>(i >> 8);
    s.identity[2] = static_cast<std::uint8_t>(i >> 16);
  }
  // With nodes = 8, numbers 0 to 16,383 fall on eight nodes, 2,048 each. With nodes = 0 the node
  // is left as it is, so all scopes share one.
  if (nodes != 0) s.node[0] = static_cast<std::uint8_t>(i % nodes);
  s.transient_id[0] = static_cast<std::uint8_t>(i);
  s.transient_id[1] = static_cast<std::uint8_t>(i >> 8);
  s.transient_id[2] = static_cast<std::uint8_t>(i >> 16);
  return s;
}

// The four epochs get different fill bytes, v to v + 3, so a writer or reader that swaps two of
// them yields a different record.
AdmissionEpochs epochs_of(std::uint8_t v) {
  AdmissionEpochs e;
  e.policy.fill(v);
  e.keys.fill(static_cast<std::uint8_t>(v + 1));
  e.budget.fill(static_cast<std::uint8_t>(v + 2));
  e.storage_health.fill(static_cast<std::uint8_t>(v + 3));
  return e;
}

// Expiry is 1000 + 86,400. The retry time is 300 seconds after the failure, which is not what the
// back-off gives for a third attempt (216 to 264 seconds), so loading has to accept an interval
// without recomputing it.
SuppressionRecord valid_record(const AdmissionScope& scope) {
  return SuppressionRecord{scope, SuppressionReason::StorageBusy, epochs_of(1), 3, 1000, 1300, 87'400};
}

// Builds the file from plain pairs and not from a ledger, so a test can state the key and the
// record separately and write more entries than a ledger would hold. The layout is an array of one
// item holding a map from scope to record, and the scope appears twice: as the key and again
// inside the record.
Bytes file_of(const std::vector<std::pair<AdmissionScope, SuppressionRecord>>& entries) {
  cvn::platform::msgpack::Writer w;
  w.array_header(1);
  w.map_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [key, rec] : entries) {
    key.write(w, Form::Array);
    rec.write(w, Form::Array);
  }
  return w.take();
}

// As file_of with byte fields as bin values, which the reader takes too: the large files of the
// bound tests cost a few items per record instead of some two hundred.
Bytes compact_file_of(const std::vector<std::pair<AdmissionScope, SuppressionRecord>>& entries) {
  cvn::platform::msgpack::Writer w;
  w.array_header(1);
  w.map_header(static_cast<std::uint32_t>(entries.size()));
  // Field order must match the array form, since positions are all that identify the fields;
  // SizeAndCountBounds decodes one entry in both forms to show that they agree.
  auto scope = [&w](const AdmissionScope& s) { w.array_header(3).bin(s.identity).bin(s.node).bin(s.transient_id); };
  for (const auto& [key, rec] : entries) {
    scope(key);
    w.array_header(7);
    scope(rec.scope);
    w.str(to_string(rec.reason));
    w.array_header(4).bin(rec.epochs.policy).bin(rec.epochs.keys).bin(rec.epochs.budget).bin(rec.epochs.storage_health);
    w.uint64(rec.attempts).uint64(rec.last_failure).uint64(rec.next_retry).uint64(rec.expires_at);
  }
  return w.take();
}

// Runs the bytes through a real file, so the size check made by the loader applies as well as the
// decoder. Returns an empty string when the file loads and the error text otherwise; a failure of
// any kind but InvalidData also fails the calling test.
std::string loaded_error(cvn::ByteSpan bytes) {
  cvn::test::TempDir dir;
  // The name must be the one the loader looks for. A missing file loads as an empty ledger, so a
  // wrong name here would make every refusal look like a success.
  cvn::test::put_file(dir.path() / "propagation_suppression_v1", bytes);
  auto got = persist::load_suppression(dir.path().string());
  if (got) return "";
  EXPECT_EQ(got.error().kind(), cvn::platform::IoError::Kind::InvalidData) << got.error().message();
  return got.error().message();
}

// Checks the times a failure sets: doubling delays for a passing reason, a fixed long hold for a
// lasting one, then the limits of the clock and of the attempt counter.
TEST(SuppressionLedger, BackOffDelaysHoldsAndAttempts) {
  const AdmissionEpochs e = epochs_of(1);
  struct Delays {
    std::uint8_t t0, t1;
    std::vector<std::uint64_t> delays;
  };
  // The delays are 60 seconds doubled per attempt, capped at 3600, then scaled by 90 to 110
  // percent and truncated. The percentage is 90 plus the first two id bytes, read big-endian,
  // modulo 21: 0x0014 is 20 and gives 110, 0x0015 wraps to 90, and 0x1234 is 4660, remainder 19,
  // so 109 percent: 60 becomes 65.4, kept as 65. The cap comes before the scaling, so 3960 is
  // possible.
  const std::vector<Delays> tables{
      {0x00, 0x00, {54, 108, 216, 432, 864, 1728, 3240, 3240}},
      {0x00, 0x14, {66, 132, 264, 528, 1056, 2112, 3960, 3960}},
      {0x00, 0x15, {54, 108, 216, 432, 864, 1728, 3240}},
      {0x12, 0x34, {65, 130, 261, 523, 1046, 2092, 3924}},
  };
  for (const auto& t : tables) {
    SuppressionLedger ledger;
    const AdmissionScope scope = scope_with(t.t0, t.t1);
    std::uint64_t now = 1'000'000;
    for (std::size_t i = 0; i < t.delays.size(); ++i) {
      // The record is copied out of the ledger, so it stays as it was at this attempt when later
      // calls change the stored one.
      const auto rec = ledger.record_failure(scope, SuppressionReason::StorageBusy, e, now).value().get();
      EXPECT_EQ(rec.attempts, i + 1);
      EXPECT_EQ(rec.next_retry - now, t.delays[i]) << int(t.t0) << " " << int(t.t1) << " attempt " << i + 1;
      EXPECT_EQ(rec.expires_at, now + 86'400);
      EXPECT_EQ(rec.last_failure, now);
      // The next failure comes well before the retry time, which shows that a failure during a
      // hold still counts and that both retry and expiry are measured from the newest failure.
      now += 10;
    }
  }

  SuppressionLedger ledger;
  const AdmissionScope scope = scope_with(0, 0);
  // An invalid stamp gets no back-off: the retry and expiry times are both 2,592,000 seconds (30
  // days) after the failure, and a repeat moves them on while the count still rises.
  auto held = ledger.record_failure(scope, SuppressionReason::InvalidStamp, e, 500).value().get();
  EXPECT_EQ(held.attempts, 1);
  EXPECT_EQ(held.next_retry, 500 + 2'592'000);
  EXPECT_EQ(held.expires_at, 500 + 2'592'000);
  held = ledger.record_failure(scope, SuppressionReason::InvalidStamp, e, 900).value().get();
  EXPECT_EQ(held.attempts, 2);
  EXPECT_EQ(held.next_retry, 900 + 2'592'000);
  // A change of reason starts counting again.
  EXPECT_EQ(ledger.record_failure(scope, SuppressionReason::Quota, e, 1000).value().get().attempts, 1);
  // StorageBusy was not the reason just before, so this is attempt 1 again even though the scope
  // has failed four times.
  EXPECT_EQ(ledger.record_failure(scope, SuppressionReason::StorageBusy, e, 1001).value().get().attempts, 1);

  // Near the end of time the holds saturate.
  for (std::uint64_t now : {kMax - 2'592'000 + 1, kMax - 1}) {
    // The first start time is one second too late for a 30-day hold to fit, the second leaves one
    // second. Starting at kMax itself would leave expiry equal to the failure time, an interval
    // that from_records refuses.
    SuppressionLedger late;
    auto rec = late.record_failure(scope, SuppressionReason::TooLarge, e, now).value().get();
    EXPECT_EQ(rec.next_retry, kMax);
    EXPECT_EQ(rec.expires_at, kMax);
    EXPECT_TRUE(rec.interval_valid());
  }
  // attempts stays at 65,535.
  SuppressionRecord worn = valid_record(scope);
  // The count is set directly through from_records, as reaching 65,535 by failures would take that
  // many calls. The delay must also hold at its cap, 3600 at 90 percent for this scope, however
  // large the doubling exponent would be.
  worn.attempts = 65'535;
  auto many = SuppressionLedger::from_records({worn}).value();
  EXPECT_EQ(many.record_failure(scope, SuppressionReason::StorageBusy, worn.epochs, 1100).value().get().attempts,
            65'535);
  EXPECT_EQ(many.record_failure(scope, SuppressionReason::StorageBusy, worn.epochs, 1100).value().get().next_retry,
            1100 + 3240);

  // Wall seconds: truncated, 0 before the epoch or NaN, saturated beyond the range.
  const std::vector<std::pair<double, std::uint64_t>> walls{
      {1700000000.9, 1700000000}, {0.0, 0}, {-0.0, 0}, {-5.5, 0}, {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0}, {std::numeric_limits<double>::infinity(), kMax},
      {18446744073709551616.0, kMax}, {18446744073709549568.0, 18446744073709549568ULL}};
  // The last two pairs straddle the range: 2^64 is the first double that does not fit and must
  // saturate, while 2^64 - 2048 is the largest double below it and converts exactly. Converting an
  // out-of-range or NaN double directly would be undefined behaviour in C++, so these need their
  // own branches.
  for (const auto& [wall, want] : walls) EXPECT_EQ(whole_seconds(wall), want) << wall;
  EXPECT_EQ(saturating_add(kMax - 1, 2), kMax);
}

// Covers the two ways a record stops applying: a change in an epoch its reason depends on, and the
// passing of time. The retry time ends the hold, but only the expiry time or such an epoch change
// removes the record.
TEST(SuppressionLedger, EpochsActivityAndPruning) {
  const AdmissionEpochs base = epochs_of(1);
  // Flips one bit in the last byte of one epoch, so a comparison that stopped short of the full 32
  // bytes would miss the change. The index follows the column order of the table below.
  auto changed = [&](int which) {
    AdmissionEpochs e = base;
    std::array<std::uint8_t, 32>* fields[] = {&e.policy, &e.keys, &e.budget, &e.storage_health};
    (*fields[which])[31] ^= 1;
    return e;
  };
  // For each reason, which of policy, keys, budget, storage_health end it.
  const std::map<SuppressionReason, std::array<bool, 4>> ends{
      {SuppressionReason::Malformed, {true, false, false, false}},
      {SuppressionReason::WrongDestination, {true, false, false, false}},
      {SuppressionReason::InvalidSignature, {true, true, false, false}},
      {SuppressionReason::InvalidStamp, {true, false, false, false}},
      {SuppressionReason::DecryptionFailed, {false, true, false, false}},
      {SuppressionReason::TooLarge, {false, false, true, false}},
      {SuppressionReason::MissingKey, {false, true, false, false}},
      {SuppressionReason::StorageUnavailable, {false, false, false, true}},
      {SuppressionReason::StorageBusy, {false, false, false, true}},
      {SuppressionReason::Quota, {false, false, false, true}},
      {SuppressionReason::WorkerUnavailable, {true, false, false, false}},
      {SuppressionReason::DispositionLedgerFull, {false, false, false, true}},
      {SuppressionReason::Cancelled, {true, false, false, false}},
  };
  // Map keys are unique, so an equal size means that no reason is left out; a new reason fails
  // here until its row is added.
  ASSERT_EQ(ends.size(), kSuppressionReasonCount);
  const AdmissionScope scope = scope_with(0, 0);
  for (const auto& [reason, which] : ends) {
    for (int f = 0; f < 4; ++f) {
      SuppressionLedger ledger;
      const auto rec = ledger.record_failure(scope, reason, base, 100).value().get();
      // The clock is at the failure time and pruning follows one second later, inside every hold,
      // so the epoch change alone decides the results below.
      EXPECT_TRUE(rec.active(100, base));
      EXPECT_EQ(rec.active(100, changed(f)), !which[f]) << to_string(reason) << " epoch " << f;
      ledger.prune(101, changed(f));
      EXPECT_EQ(ledger.get(scope) != nullptr, !which[f]) << to_string(reason) << " epoch " << f;
    }
  }

  SuppressionLedger ledger;
  const auto rec = ledger.record_failure(scope, SuppressionReason::StorageBusy, base, 100).value().get();
  // 100 + 54, the first delay for id bytes 00 00. The retry second itself is outside the hold:
  // active at 153, no longer at 154.
  ASSERT_EQ(rec.next_retry, 154u);
  EXPECT_TRUE(rec.active(153, base));
  EXPECT_FALSE(rec.active(154, base));
  ledger.prune(154, base);  // past its retry time a record stays
  ASSERT_NE(ledger.get(scope), nullptr);
  EXPECT_FALSE(ledger.get(scope)->active(86'499, base));
  ledger.prune(86'499, base);
  EXPECT_NE(ledger.get(scope), nullptr);
  // Expiry is 100 + 86,400 and is exclusive too: the record survives pruning at 86,499 and goes at
  // 86,500. Keeping it past the retry time is what lets the next failure continue the attempt
  // count.
  ledger.prune(86'500, base);
  EXPECT_EQ(ledger.get(scope), nullptr);
}

TEST(SuppressionLedger, BoundsRefuseNewScopesOnly) {
  const AdmissionEpochs e = epochs_of(1);
  struct Bound {
    const char* name;
    std::uint32_t count;
    bool one_identity;
    std::uint32_t nodes;  // 0: one node for all
  };
  // Each row reaches its own bound while staying clear of the others. In the second, 16,384
  // records of one identity over eight nodes are 2,048 per pair, under the 4,096 of the third; in
  // the first, every record has an identity of its own.
  for (const Bound& b : {Bound{"total", 65'536, false, 0}, Bound{"identity", 16'384, true, 8},
                         Bound{"identity and node", 4'096, true, 0}}) {
    SCOPED_TRACE(b.name);
    std::vector<SuppressionRecord> records;
    for (std::uint32_t i = 0; i < b.count; ++i) records.push_back(valid_record(numbered(i, b.one_identity, b.nodes)));
    auto ledger = SuppressionLedger::from_records(records).value();
    const AdmissionScope fresh = numbered(b.count, b.one_identity, b.nodes);
    const AdmissionScope present = records.back().scope;
    EXPECT_TRUE(ledger.saturated(fresh.identity, fresh.node));
    EXPECT_EQ(ledger.record_failure(fresh, SuppressionReason::Quota, e, 1000).error(),
              AdmissionError::disposition_ledger_full());
    // A full ledger still takes a failure for a scope it holds, since the record is replaced and
    // the count stays the same; otherwise a full ledger could no longer extend its existing holds.
    EXPECT_TRUE(ledger.record_failure(present, SuppressionReason::Quota, e, 1000));
    EXPECT_EQ(ledger.records.size(), b.count);
    // One record fewer: the new scope fits.
    records.pop_back();
    // The removed record was the one for present, so here present is the new scope and takes the
    // last free place.
    auto fewer = SuppressionLedger::from_records(records).value();
    EXPECT_FALSE(fewer.saturated(present.identity, present.node));
    EXPECT_TRUE(fewer.record_failure(present, SuppressionReason::Quota, e, 1000));
    // And one more is refused by from_records.
    records.push_back(valid_record(present));
    // The list had count - 1 records after the removal, so the two additions bring it to one above
    // the bound.
    records.push_back(valid_record(fresh));
    EXPECT_EQ(SuppressionLedger::from_records(records).error(), AdmissionError::disposition_ledger_full());
  }
}

// Starts from a valid record and changes one thing at a time, so each refusal can be traced to a
// single rule on the interval.
TEST(SuppressionLedger, FromRecordsRefusals) {
  const AdmissionScope s = scope_with(5, 5);
  auto with = [&](auto change) {
    SuppressionRecord r = valid_record(s);
    change(r);
    return r;
  };
  // The rules at their edges, with the failure at 1000: at least one attempt, a retry time not
  // before 1000, and an expiry time after 1000 by at most 2,592,000 seconds. Exactly 30 days
  // passes and one second more does not; a retry time equal to the failure time passes. An empty
  // text marks a record that must be accepted.
  const std::vector<std::pair<SuppressionRecord, std::string>> cases{
      {with([](SuppressionRecord& r) { r.attempts = 0; }), "invalid suppression interval"},
      {with([](SuppressionRecord& r) { r.next_retry = r.last_failure - 1; }), "invalid suppression interval"},
      {with([](SuppressionRecord& r) { r.expires_at = r.last_failure; }), "invalid suppression interval"},
      {with([](SuppressionRecord& r) { r.expires_at = r.last_failure + 2'592'001; }), "invalid suppression interval"},
      {with([](SuppressionRecord& r) { r.expires_at = r.last_failure + 2'592'000; r.next_retry = r.last_failure; }), ""},
      {with([](SuppressionRecord& r) { r.last_failure = kMax - 5; r.next_retry = kMax; r.expires_at = kMax; }), ""},
      {with([](SuppressionRecord& r) { r.next_retry = kMax; }), ""},  // not compared with expires_at
  };
  for (const auto& [rec, text] : cases) {
    auto got = SuppressionLedger::from_records({rec});
    if (text.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), AdmissionError::not_committed(text));
    }
  }
  // Two records for one scope are refused even when identical, rather than one silently replacing
  // the other.
  EXPECT_EQ(SuppressionLedger::from_records({valid_record(s), valid_record(s)}).error(),
            AdmissionError::not_committed("duplicate suppression scope"));
  EXPECT_TRUE(SuppressionLedger::from_records({}).value().records.empty());
}

TEST(SuppressionFile, WritesWhatPythonWritesAndReadsItBack) {
  cvn::test::TempDir dir;
  const std::string path = (dir.path() / "state" / "nested").string();
  EXPECT_TRUE(persist::load_suppression(path).value().records.empty());  // missing file
  // The nested directories do not exist yet, so saving has to create them.
  ASSERT_TRUE(persist::save_suppression(path, SuppressionLedger{}));
  // 0x91 is an array of one item and 0x80 an empty map: an empty ledger is still written as a full
  // file.
  EXPECT_EQ(cvn::test::get_file(dir.path() / "state" / "nested" / "propagation_suppression_v1"), (Bytes{0x91, 0x80}));
  EXPECT_TRUE(persist::load_suppression(path).value().records.empty());

  SuppressionLedger one;
  AdmissionScope scope = scope_with(0x12, 0x34);
  scope.node[0] = 0xff;
  // Byte values from 0x80 up take two bytes as msgpack integers and smaller ones take one, so
  // these keys beside zero epochs exercise both widths.
  const AdmissionEpochs e{{}, [] { std::array<std::uint8_t, 32> k{}; k.fill(0x80); return k; }(), {}, {}};
  ASSERT_TRUE(one.record_failure(scope, SuppressionReason::StorageBusy, e, 1'700'000'000));
  const SuppressionRecord& r = one.records.begin()->second;
  // Python receives the times and the count the ledger worked out, so the comparison tests the
  // encoding alone and not the back-off.
  auto py = cvn::test::run_python(
      "admission_crosscheck.py",
      "suppression " + hex::encode(scope.identity) + " " + hex::encode(scope.node) + " " +
          hex::encode(scope.transient_id) + " StorageBusy " + hex::encode(e.policy) + " " + hex::encode(e.keys) + " " +
          hex::encode(e.budget) + " " + hex::encode(e.storage_health) + " " + std::to_string(r.attempts) + " " +
          std::to_string(r.last_failure) + " " + std::to_string(r.next_retry) + " " + std::to_string(r.expires_at));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  ASSERT_TRUE(persist::save_suppression(path, one));
  const Bytes written = cvn::test::get_file(dir.path() / "state" / "nested" / "propagation_suppression_v1");
  EXPECT_EQ(hex::encode(written), cvn::test::trimmed(py.output));
  // A record starts as an array of 7 (97), its scope as an array of 3 (93), and the identity as an
  // array of 16 integers (dc 0010). Finding this run pins the byte fields to the array form rather
  // than bin.
  EXPECT_NE(hex::encode(written).find("97" "93dc0010"), std::string::npos);

  // Many records, every reason: saved and loaded, the same records.
  SuppressionLedger many;
  // Reason numbers run from 0 to 12, so i % 13 goes through each of them at least 23 times; 300
  // records also need a map 16 header and a second byte in the scope numbers.
  for (std::uint32_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(many.record_failure(numbered(i), static_cast<SuppressionReason>(i % 13), epochs_of(7),
                                    1'000 + i));
  }
  ASSERT_TRUE(persist::save_suppression(path, many));
  EXPECT_EQ(persist::load_suppression(path).value().records, many.records);
}

TEST(SuppressionFile, ReadsThePythonFormsAndRefusesTheRest) {
  AdmissionScope scope;
  // These values must equal those the Python script builds its forms from. The node bytes run from
  // 120 to 135 and so cross 127, where the integer encoding grows from one byte to two.
  for (std::size_t i = 0; i < 16; ++i) {
    scope.identity[i] = static_cast<std::uint8_t>(i);
    scope.node[i] = static_cast<std::uint8_t>(120 + i);
  }
  scope.transient_id[0] = 0x12;
  scope.transient_id[1] = 0x34;
  for (std::size_t i = 2; i < 32; ++i) scope.transient_id[i] = static_cast<std::uint8_t>(i - 2);
  AdmissionEpochs e;
  e.policy.fill(1);
  e.keys.fill(2);
  e.budget.fill(3);
  e.storage_health.fill(4);
  const SuppressionRecord expected{scope, SuppressionReason::StorageBusy, e, 3, 1000, 1300, 87'400};
  // Maps the name of each form to the error it must give; an empty text means that it decodes to
  // the expected record. The reader is lenient about layout, such as maps for structs and fields
  // in another order, but strict about types: a signed integer passes for attempts and not for the
  // reason.
  const std::map<std::string, std::string> table{
      {"array_form", ""},
      {"map_bin_keys_reordered_extra", ""},
      {"map_positions", ""},
      {"top_map", ""},
      {"top_map_position", ""},
      {"reason_name", ""},
      {"reason_bin", ""},
      {"reason_tag", ""},
      {"reason_map", ""},
      {"attempts_signed", ""},
      {"reason_lower",
       "unknown variant `storagebusy`, expected one of `Malformed`, `WrongDestination`, `InvalidSignature`, "
       "`InvalidStamp`, `DecryptionFailed`, `TooLarge`, `MissingKey`, `StorageUnavailable`, `StorageBusy`, "
       "`Quota`, `WorkerUnavailable`, `DispositionLedgerFull`, `Cancelled`"},
      {"reason_13", "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {"reason_signed", "invalid type: integer `8` in signed form, expected variant identifier"},
      {"reason_float", "invalid type: floating point `8`, expected variant identifier"},
      {"reason_nil", "invalid type: nil, expected variant identifier"},
      {"reason_map_value", "invalid type: integer `1`, expected unit variant"},
      {"attempts_65536", "invalid value: integer `65536`, expected u16"},
      {"record_of_6", "invalid length 6, expected struct SuppressionRecord with 7 elements"},
      {"empty_top", "invalid length 0, expected struct Wire with 1 element"},
      {"top_of_2", "array length mismatch: 2 items, struct Wire has 1 element"},
      {"top_bin", "invalid type: byte array, expected struct Wire"},
      {"records_array", "invalid type: sequence, expected bounded unique suppression map"},
      {"key_mismatch", "invalid suppression scope or capacity"},
      {"key_repeated", "invalid suppression scope or capacity"},
      {"top_map_twice", "duplicate field `records`"},
  };
  auto py = cvn::test::run_python("admission_crosscheck.py", "suppression-forms");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::istringstream in(py.output);
  std::size_t seen = 0;
  // The script prints pairs of a form name and its bytes in hex. A name absent from the table
  // stops the test, so a form added on the Python side needs its expected result here.
  for (std::string name, h; in >> name >> h;) {
    auto it = table.find(name);
    ASSERT_NE(it, table.end()) << name;
    ++seen;
    const Bytes bytes = hex::decode(h).value();
    if (!it->second.empty()) {
      EXPECT_EQ(loaded_error(bytes), it->second) << name;
      continue;
    }
    auto got = persist::decode_suppression(bytes);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    ASSERT_EQ(got->records.size(), 1u) << name;
    SuppressionRecord want = expected;
    EXPECT_EQ(got->records.begin()->second, want) << name;
  }
  // Without this count, a script that printed too few forms, or none, would pass.
  EXPECT_EQ(seen, table.size());
}

TEST(SuppressionFile, SizeAndCountBounds) {
  const SuppressionRecord rec = valid_record(numbered(1));
  // A valid file of exactly the bound, padded under an unknown top-level key.
  auto padded = [&](std::size_t total) {
    cvn::platform::msgpack::Writer head;
    head.map_header(2).str("records").map_header(1);
    rec.scope.write(head, Form::Array);
    rec.write(head, Form::Array);
    head.str("pad");
    Bytes out = head.take();
    // The pad is what remains after the head and the five bytes of a bin 32 header (one type byte,
    // four length bytes). That header is used only for more than 65,535 bytes, so total must be
    // well above that; the size assertion below checks the sum.
    const std::size_t pad = total - out.size() - 5;  // bin 32 header
    cvn::platform::msgpack::Writer tail;
    tail.bin(Bytes(pad, 0xab));
    const Bytes t = tail.take();
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  // The bound is 32 MiB plus 4096 bytes. Loading a file of exactly this size shows both that the
  // limit is inclusive and that the unknown key is skipped.
  const Bytes exact = padded(persist::kSuppressionFileBound);
  ASSERT_EQ(exact.size(), 33'558'528u);
  EXPECT_EQ(loaded_error(exact), "");
  // One byte more is refused by size before anything is decoded (else it would be a trailing byte).
  Bytes over = exact;
  over.push_back(0xc0);
  EXPECT_EQ(loaded_error(over), "router state exceeds bounded capacity");
  // The same extra byte on a small file passes the size check and reaches the decoder, which
  // reports it with a different text; the two messages show which check fired.
  Bytes trailing = file_of({{rec.scope, rec}});
  trailing.push_back(0xc0);
  EXPECT_EQ(loaded_error(trailing), "unpack failed: trailing field bytes");

  std::vector<std::pair<AdmissionScope, SuppressionRecord>> entries;
  for (std::uint32_t i = 0; i < 65'536; ++i) entries.emplace_back(numbered(i), valid_record(numbered(i)));
  // Establishes that the compact form means the same as the written one before the large cases
  // rely on it.
  ASSERT_EQ(persist::decode_suppression(compact_file_of({entries[0]})).value().records,
            persist::decode_suppression(file_of({entries[0]})).value().records);
  auto full = persist::decode_suppression(compact_file_of(entries));
  ASSERT_TRUE(full) << full.error().message();
  // Byte 0 is the outer array, so byte 1 is the map header, whose type depends on the number of
  // records.
  EXPECT_EQ(full->records.size(), 65'536u);
  // Written back under the shortest map header: map 16 from 16 records, map 32 only at 65,536.
  EXPECT_EQ(full->encode().at(1), 0xdf);
  SuppressionLedger fewer = *full;
  // 65,535 records fit the 16-bit count of a map 16 header, so removing one changes the header
  // type.
  fewer.records.erase(fewer.records.begin());
  EXPECT_EQ(fewer.encode().at(1), 0xde);
  while (fewer.records.size() > 16) fewer.records.erase(fewer.records.begin());
  const Bytes sixteen = fewer.encode();
  EXPECT_EQ(Bytes(sixteen.begin(), sixteen.begin() + 4), (Bytes{0x91, 0xde, 0x00, 0x10}));
  fewer.records.erase(fewer.records.begin());
  // With 15 records the count fits in the header byte itself: 0x80 + 15.
  EXPECT_EQ(fewer.encode().at(1), 0x8f);
  EXPECT_EQ(persist::decode_suppression(sixteen).value().records.size(), 16u);
  entries.emplace_back(numbered(65'536), valid_record(numbered(65'536)));
  // One record above the total is refused by the file reader with the same text as a mismatched or
  // repeated key, whereas the identity bound below gives the ledger's own error.
  EXPECT_EQ(loaded_error(compact_file_of(entries)), "invalid suppression scope or capacity");

  entries.clear();
  // One more than an identity may hold. Spread over eight nodes, at most 2,049 share a pair, and
  // the total is far from full, so the identity bound is the one that refuses the file.
  for (std::uint32_t i = 0; i < 16'385; ++i) {
    const AdmissionScope s = numbered(i, true, 8);
    entries.emplace_back(s, valid_record(s));
  }
  EXPECT_EQ(loaded_error(compact_file_of(entries)), "durable disposition ledger is full");
}

}  // namespace
}  // namespace epistra::relay::suppression_test
