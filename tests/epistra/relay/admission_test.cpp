// Admission scopes and records against an independent Python msgpack, download admission tokens
// counted at their consumer, and the process-wide download budgets, alone and under eight threads.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/relay/admission/budget.hpp"
#include "epistra/relay/admission/token.hpp"

namespace epistra::relay::admission_test {
namespace {

using namespace epistra::relay::admission;
using cvn::Bytes;
namespace hex = cvn::platform::hex;

// The values wrap at 256, so `filled<32>(250, 3)` begins 250, 253, 0, 3. A step of 0 repeats the
// first byte, which gives the all-0xff ids below.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t first, std::uint8_t step = 1) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i * step);
  return out;
}

AdmissionScope scope_of(std::uint8_t identity, std::uint8_t node, std::uint8_t transient) {
  return AdmissionScope{filled<16>(identity), filled<16>(node), filled<32>(transient)};
}

// Runs the script with the given arguments and returns its output by line. A failing script is
// reported here but does not stop the caller, so callers check the number of lines before they
// index.
std::vector<std::string> python_lines(const std::string& args) {
  auto py = cvn::test::run_python("admission_crosscheck.py", args);
  EXPECT_EQ(py.exit_code, 0) << py.output;
  std::vector<std::string> lines;
  std::istringstream in(py.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Both directions are tested: the encoding has to equal Python's byte for byte, and the decoder
// has to read it back to an equal value. A round trip alone would miss an error that encoder and
// decoder share.
TEST(AdmissionCodec, PythonWritesTheSameScopesAndRecordsInBothForms) {
  const std::vector<AdmissionScope> scopes{
      AdmissionScope{}, AdmissionScope{filled<16>(0xff, 0), filled<16>(0xff, 0), filled<32>(0xff, 0)},
      scope_of(0, 120, 200)};
  for (const auto& s : scopes) {
    auto py = python_lines("scope " + hex::encode(s.identity) + " " + hex::encode(s.node) + " " +
                           hex::encode(s.transient_id));
    ASSERT_EQ(py.size(), 2u);
    EXPECT_EQ(py[0], hex::encode(s.encode(Form::Map)));
    EXPECT_EQ(py[1], hex::encode(s.encode(Form::Array)));
    for (auto form : {Form::Map, Form::Array}) EXPECT_EQ(AdmissionScope::decode(s.encode(form), 1024).value(), s);
  }
  // The ids are written as arrays of integers, not as bin. The map header takes 1 byte, the three
  // keys 9 + 5 + 13, the 16-element arrays 3 + 16 each and the 32-element one 3 + 32, together
  // 101. A value of 0xff needs two bytes instead of one, and the 64 id bytes then bring the size
  // to 165.
  EXPECT_EQ(scopes[0].encode(Form::Map).size(), 101u);
  EXPECT_EQ(scopes[1].encode(Form::Map).size(), 165u);
  // 0x93 is the msgpack header of an array of three, so this form carries no field names.
  EXPECT_EQ(scopes[0].encode(Form::Array)[0], 0x93);

  std::vector<AdmissionRecord> records;
  // One record for each disposition. The even ones have a stored hash and the odd ones do not, so
  // both cases of the optional field are encoded.
  for (std::uint8_t d = 0; d < 4; ++d) {
    AdmissionRecord r;
    r.scope = scope_of(d, 100, 7);
    r.message_id = filled<32>(d, 9);
    r.received_wire_hash = filled<32>(250, 3);
    if (d % 2 == 0) r.stored_message_wire_hash = filled<32>(1, 5);
    r.disposition = static_cast<DurableDisposition>(d);
    // The times cover several integer widths of msgpack: 0 and 127 fit into one byte,
    // 1,700,000,000 needs a 32-bit integer and the maximum a 64-bit one.
    r.committed_at = std::array<std::uint64_t, 4>{0, 127, 1'700'000'000, std::numeric_limits<std::uint64_t>::max()}[d];
    records.push_back(r);
  }
  for (const auto& r : records) {
    // The script takes the record as separate words in a fixed order, with "-" in place of a
    // missing stored hash so that the later words keep their positions.
    auto py = python_lines("record " + hex::encode(r.scope.identity) + " " + hex::encode(r.scope.node) + " " +
                           hex::encode(r.scope.transient_id) + " " + hex::encode(r.message_id) + " " +
                           hex::encode(r.received_wire_hash) + " " +
                           (r.stored_message_wire_hash ? hex::encode(*r.stored_message_wire_hash) : "-") + " " +
                           std::string(to_string(r.disposition)) + " " + std::to_string(r.committed_at));
    ASSERT_EQ(py.size(), 2u);
    EXPECT_EQ(py[0], hex::encode(r.encode(Form::Map)));
    EXPECT_EQ(py[1], hex::encode(r.encode(Form::Array)));
    for (auto form : {Form::Map, Form::Array}) EXPECT_EQ(AdmissionRecord::decode(r.encode(form), 1024).value(), r);
  }

  // Epochs go out only inside the suppression file's records; both forms read back.
  AdmissionEpochs e{filled<32>(1), filled<32>(2), filled<32>(130), filled<32>(4)};
  for (auto form : {Form::Map, Form::Array}) {
    cvn::platform::msgpack::Writer w;
    e.write(w, form);
    EXPECT_EQ(AdmissionEpochs::decode(w.bytes(), 1024).value(), e);
  }
}

// The script prints encodings of one scope and one record in many shapes, and the table says for
// each whether it has to load and as what, or which error it has to give.
TEST(AdmissionCodec, ReadersTakeAndRefuseThePythonForms) {
  const AdmissionScope base = scope_of(0, 120, 200);
  // These values have to agree with the ones built into the script, since the decoded forms are
  // compared with `base` and `rec` and not with anything the script prints.
  AdmissionRecord rec;
  rec.scope = base;
  for (std::size_t i = 0; i < 32; ++i) {
    rec.message_id[i] = static_cast<std::uint8_t>(i);
    rec.received_wire_hash[i] = static_cast<std::uint8_t>(255 - i);
  }
  rec.stored_message_wire_hash = rec.received_wire_hash;
  rec.committed_at = 1'700'000'000;
  // Applies a change to a copy, so `rec` itself stays as the script has it for the other rows.
  auto with = [&](auto change) {
    AdmissionRecord r = rec;
    change(r);
    return r;
  };
  // A row with an empty error has to fill the member for its kind, because the loop dereferences
  // it without a check.
  struct Expect {
    std::optional<AdmissionScope> scope;
    std::optional<AdmissionRecord> record;
    std::string error;  // empty when the form must load
  };
  // The readers accept names or positions and skip an unknown key, but a wrong element count
  // fails, with different texts for too few and too many. A missing or nil stored hash reads as
  // absent, while a missing `committed_at` is an error. A disposition may come as an index, a name
  // or a map with a single key.
  const std::map<std::string, Expect> table{
      {"scope by_name", {base, {}, ""}},
      {"scope positions", {base, {}, ""}},
      {"scope bin_keys", {base, {}, ""}},
      {"scope bin_fields", {base, {}, ""}},
      {"scope unknown_key", {base, {}, ""}},
      {"scope long_bin", {base, {}, ""}},
      {"scope array_3", {base, {}, ""}},
      {"scope array_2", {{}, {}, "invalid length 2, expected struct AdmissionScope with 3 elements"}},
      {"scope array_4", {{}, {}, "array length mismatch: 4 items, struct AdmissionScope has 3 elements"}},
      {"scope bin_15", {{}, {}, "invalid length 15, expected 16 bytes"}},
      {"scope whole_bin", {{}, {}, "invalid type: byte array, expected struct AdmissionScope"}},
      {"scope duplicate", {{}, {}, "duplicate field `node`"}},
      {"record by_name", {{}, rec, ""}},
      {"record no_stored_hash", {{}, with([](AdmissionRecord& r) { r.stored_message_wire_hash.reset(); }), ""}},
      {"record nil_stored_hash", {{}, with([](AdmissionRecord& r) { r.stored_message_wire_hash.reset(); }), ""}},
      {"record disposition_2", {{}, with([](AdmissionRecord& r) { r.disposition = DurableDisposition::PolicyDiscard; }), ""}},
      {"record disposition_map", {{}, with([](AdmissionRecord& r) { r.disposition = DurableDisposition::UserDeleted; }), ""}},
      {"record disposition_bin", {{}, with([](AdmissionRecord& r) { r.disposition = DurableDisposition::Duplicate; }), ""}},
      {"record positions", {{}, rec, ""}},
      {"record disposition_4", {{}, {}, "invalid value: integer `4`, expected variant index 0 <= i < 4"}},
      {"record disposition_lower",
       {{}, {}, "unknown variant `committed`, expected one of `Committed`, `Duplicate`, `PolicyDiscard`, `UserDeleted`"}},
      {"record disposition_map_2", {{}, {}, "invalid length 2, expected map with a single key"}},
      {"record missing_committed_at", {{}, {}, "missing field `committed_at`"}},
      {"record array_5", {{}, {}, "invalid length 5, expected struct AdmissionRecord with 6 elements"}},
  };
  std::size_t seen = 0;
  for (const auto& line : python_lines("forms")) {
    std::istringstream in(line);
    std::string kind, name, h;
    in >> kind >> name >> h;
    const std::string key = kind + " " + name;
    auto it = table.find(key);
    // Stops at a form the script prints but the table does not know, so a new form cannot go by
    // unchecked.
    ASSERT_NE(it, table.end()) << key;
    ++seen;
    const Bytes bytes = hex::decode(h).value();
    if (kind == "scope") {
      auto got = AdmissionScope::decode(bytes, 1024);
      if (it->second.error.empty()) {
        ASSERT_TRUE(got) << key << ": " << got.error().message();
        EXPECT_EQ(*got, *it->second.scope) << key;
      } else {
        ASSERT_FALSE(got) << key;
        EXPECT_EQ(got.error().message(), it->second.error) << key;
      }
    } else {
      auto got = AdmissionRecord::decode(bytes, 1024);
      if (it->second.error.empty()) {
        ASSERT_TRUE(got) << key << ": " << got.error().message();
        EXPECT_EQ(*got, *it->second.record) << key;
      } else {
        ASSERT_FALSE(got) << key;
        EXPECT_EQ(got.error().message(), it->second.error) << key;
      }
    }
  }
  // Covers the other direction: if the script no longer prints a form, fewer lines than table rows
  // are seen.
  EXPECT_EQ(seen, table.size());
}

// --- tokens ---------------------------------------------------------------------------------------

struct Consumer {
  GenerationHandle generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<ResolutionReceiver> rx;
  std::optional<ResolutionSender> tx;  // the consumer's own sender keeps the channel open

  Consumer() {
    auto [s, r] = cvn::platform::mpsc::unbounded_channel<AdmissionResolution>();
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
  }
  // The token gets the shared counter and can thus be judged against its value later, after
  // `revoke` has raised it.
  DownloadAdmissionToken issue(const AdmissionScope& scope) {
    return DownloadAdmissionToken::issue(generation, scope, *tx);
  }
  // Tokens issued before this belong to an older generation than the counter now shows, while
  // tokens issued afterwards are valid again.
  void revoke() { generation->fetch_add(1); }
  // Dropping the receiver is what closes the channel for tokens that are still held. They then
  // have nowhere to deliver.
  void destroy() {
    rx.reset();
    tx.reset();
  }
  // Takes what is already queued without waiting, and gives an empty list after `destroy`.
  std::vector<AdmissionResolution> drain() {
    std::vector<AdmissionResolution> out;
    if (!rx) return out;
    while (auto r = rx->try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

TEST(DownloadAdmissionToken, EachTokenReachesItsConsumerAtMostOnce) {
  const AdmissionScope scope = scope_of(1, 2, 3);
  AdmissionRecord record;
  record.scope = scope;
  record.committed_at = 42;
  // Differs from `record` in one bit of the last id byte, so a comparison that looked only at part
  // of the scope would accept it.
  AdmissionRecord other = record;
  other.scope.transient_id[31] ^= 1;
  const auto cancelled = AdmissionOutcome::failed(SuppressionReason::Cancelled);
  using Result = std::expected<void, AdmissionError>;

  struct Case {
    std::string name;
    std::function<Result(Consumer&)> run;  // what the token's holder does; nullopt-like success for no resolve
    std::string error;                     // expected resolve error text, empty for success
    std::optional<AdmissionOutcome> received;  // the one resolution the channel holds, if any
    std::uint64_t received_generation = 0;
  };
  // The cases cover a token that is resolved, refused, revoked, dropped, moved from or
  // overwritten. They show that a refusal for the wrong scope still sends a cancellation, whereas
  // a revocation found before sending leaves the channel empty.
  const std::vector<Case> cases{
      {"failed outcome", [&](Consumer& c) { return DownloadAdmissionToken::resolve(c.issue(scope), AdmissionOutcome::failed(SuppressionReason::StorageBusy)); },
       "", AdmissionOutcome::failed(SuppressionReason::StorageBusy)},
      {"admitted outcome", [&](Consumer& c) { return DownloadAdmissionToken::resolve(c.issue(scope), AdmissionOutcome::admitted(record)); },
       "", AdmissionOutcome::admitted(record)},
      {"admitted for another scope", [&](Consumer& c) { return DownloadAdmissionToken::resolve(c.issue(scope), AdmissionOutcome::admitted(other)); },
       "admission scope does not match the downloaded ciphertext", cancelled},
      {"revoked before resolving", [&](Consumer& c) {
         auto t = c.issue(scope);
         c.revoke();
         return DownloadAdmissionToken::resolve(std::move(t), AdmissionOutcome::admitted(record));
       }, "admission was not committed: download generation was revoked", std::nullopt},
      {"revoked after sending", [&](Consumer& c) {
         // The callback revokes the generation once the outcome is in the channel. The holder then
         // gets the revocation error although the resolution was sent, so an error from `resolve`
         // does not prove that the consumer received nothing.
         return DownloadAdmissionToken::resolve_observed(c.issue(scope), AdmissionOutcome::admitted(record),
                                                         [&] { c.revoke(); });
       }, "admission was not committed: download generation was revoked", AdmissionOutcome::admitted(record)},
      {"consumer destroyed", [&](Consumer& c) {
         // With the receiver gone the holder learns it through the error, and there is no channel
         // left to drain.
         auto t = c.issue(scope);
         c.destroy();
         return DownloadAdmissionToken::resolve(std::move(t), AdmissionOutcome::admitted(record));
       }, "admission was not committed: download consumer is closed", std::nullopt},
      {"consumer destroyed, token dropped", [&](Consumer& c) {
         { auto t = c.issue(scope); c.destroy(); }
         return Result{};
       }, "", std::nullopt},
      {"dropped unresolved", [&](Consumer& c) {
         { auto t = c.issue(scope); }
         return Result{};
       }, "", cancelled},
      {"dropped unresolved after revocation", [&](Consumer& c) {
         { auto t = c.issue(scope); c.revoke(); }
         // The cancellation is delivered even though the generation was revoked. It carries 0, the
         // generation at issue, and not the 1 that the counter shows by then.
         return Result{};
       }, "", cancelled, 0},
      {"moved-from token resolved", [&](Consumer& c) {
         // The sender moves to `kept`, so the empty `t` can only report that it was consumed. The
         // single cancellation comes from dropping `kept`; if the moved-from token also sent one,
         // two would arrive.
         auto t = c.issue(scope);
         DownloadAdmissionToken kept = std::move(t);
         auto r = DownloadAdmissionToken::resolve(std::move(t), AdmissionOutcome::admitted(record));
         EXPECT_TRUE(kept.holds_sender());
         return r;  // `kept` is dropped unresolved
       }, "admission was not committed: download authority already consumed", cancelled},
      {"token assigned over", [&](Consumer& c) {
         // The second token is issued after the revocation, in generation 1, and can be resolved.
         // Assigning it over the first destroys a token that was not resolved, which sends its
         // cancellation first.
         auto t = c.issue(scope);
         c.revoke();
         t = c.issue(scope_of(9, 9, 9));  // the first token is destroyed unresolved
         return DownloadAdmissionToken::resolve(std::move(t), AdmissionOutcome::failed(SuppressionReason::Quota));
       }, "", cancelled},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Consumer c;
    // The tokens live inside the lambda, so by the time it returns their destructors have run and
    // whatever they send is in the channel before the drain.
    const Result r = tc.run(c);
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
    }
    auto got = c.drain();
    // This is the one case with two resolutions, which `received` cannot express. It is therefore
    // checked by hand, including the order.
    if (tc.name == "token assigned over") {
      // The overwritten token's cancellation (generation 0), then the resolution (generation 1).
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].outcome, cancelled);
      EXPECT_EQ(got[0].scope, scope);
      EXPECT_EQ(got[0].generation, 0u);
      EXPECT_EQ(got[1].outcome, AdmissionOutcome::failed(SuppressionReason::Quota));
      EXPECT_EQ(got[1].generation, 1u);
      continue;
    }
    if (!tc.received) {
      EXPECT_TRUE(got.empty()) << got.size();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].outcome, *tc.received);
    // The scope is that of the token, also in the case where the offered record named another one.
    EXPECT_EQ(got[0].scope, scope);
    EXPECT_EQ(got[0].generation, tc.received_generation);
  }
}

TEST(DownloadAdmissionToken, AdmissionErrorsReadAsTheirVariants) {
  // The uncertain case keeps its cause at the end of the text, so whoever reads the log sees why
  // the commit has to be reconciled. `debug` gives the variant's name instead, with the cause in
  // quotes.
  EXPECT_EQ(AdmissionError::commit_uncertain("x").message(),
            "admission publication is uncertain; reconcile all durability barriers: x");
  EXPECT_EQ(AdmissionError::disposition_ledger_full().message(), "durable disposition ledger is full");
  EXPECT_EQ(AdmissionError::not_committed("gone").debug(), "NotCommitted(\"gone\")");
  EXPECT_EQ(AdmissionError::wrong_scope().debug(), "WrongScope");
}

// --- budgets --------------------------------------------------------------------------------------

TEST(DownloadBudgets, LeaseBoundsAndWorkerSlots) {
  // Both pools belong to the process and not to the test, so the exact counts below hold only if
  // other tests have returned their permits and no other thread is using them.
  auto& bytes = processing_budget::bytes();
  auto& workers = ProcessingLease::workers();
  {
    auto zero = ProcessingLease::try_acquire(0);
    ASSERT_TRUE(zero);
    // The weight is four times the size plus 131,328, so even an empty download is charged. A size
    // of 1000 weighs 135,328.
    EXPECT_EQ(zero->weight(), 131'328u);
    EXPECT_EQ(bytes.available_permits(), processing_budget::BYTES - 131'328);
  }
  {
    // Four times 67,076,032 is 268,304,128, and with 131,328 added it comes to 268,435,456, the
    // whole byte budget. One byte more would need four permits more than there are.
    auto largest = ProcessingLease::try_acquire(67'076'032);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->weight(), processing_budget::BYTES);
    // The byte budget is spent: a small lease is short of weight, and takes no worker slot.
    EXPECT_EQ(ProcessingLease::try_acquire(1).error(), SuppressionReason::WorkerUnavailable);
    // The large lease has one of the four slots. Had the refused one kept a slot, 2 would be left.
    EXPECT_EQ(workers.available_permits(), 3u);
  }
  // The first size is just over the limit. For the others the multiplication by four would
  // overflow 64 bits: 2^62 times four wraps to 0, which would pass for an empty download if the
  // size were not checked first.
  for (std::uint64_t size : {std::uint64_t{67'076'033}, std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(ProcessingLease::try_acquire(size).error(), SuppressionReason::TooLarge) << size;
  }
  std::vector<ProcessingLease> held;
  for (int i = 0; i < 4; ++i) held.push_back(ProcessingLease::try_acquire(1000).value());
  // Here there is plenty of weight left, and it is the four worker slots that have run out. The
  // error is the same as for missing weight.
  EXPECT_EQ(ProcessingLease::try_acquire(0).error(), SuppressionReason::WorkerUnavailable);
  // A refused fifth lease leaves its weight behind.
  EXPECT_EQ(bytes.available_permits(), processing_budget::BYTES - 4 * (4000 + 131'328));
  // Erasing the first element moves the other three down, so this also tests that a moved lease
  // gives its permits back once and not twice. One slot becomes free for the next line.
  held.erase(held.begin());
  auto fifth = ProcessingLease::try_acquire(0);
  ASSERT_TRUE(fifth);
  held.clear();
  // The new lease is acquired before the old one is given up, so two slots are in use for a
  // moment. Afterwards only the new one counts, with a weight of 4 times 5 plus 131,328.
  fifth = ProcessingLease::try_acquire(5);  // the assigned-over lease returns its permits
  EXPECT_EQ(workers.available_permits(), 3u);
  EXPECT_EQ(bytes.available_permits(), processing_budget::BYTES - (20 + 131'328));
}

TEST(DownloadBudgets, RetainedResponsesAreViewsHoldingTheRawBudget) {
  auto& raw = raw_budget::budget();
  // Exactly the size of the budget, so retaining it takes the last permit and later calls meet an
  // empty pool.
  auto whole = cvn::make_shared_bytes(Bytes(raw_budget::BUDGET, 0x5a));
  const cvn::Bytes* buffer = whole.get();
  auto over = cvn::make_shared_bytes(Bytes(raw_budget::BUDGET + 1, 1));
  std::weak_ptr<const Bytes> over_watch = over;
  // The limit passed in allows this size, so the refusal comes from the budget itself. The next
  // refusal is the reverse: 10 bytes fit the budget but exceed the caller's limit of 9.
  EXPECT_EQ(retain_response(std::move(over), raw_budget::BUDGET + 1).error(), SuppressionReason::TooLarge);
  EXPECT_TRUE(over_watch.expired());  // released on refusal
  EXPECT_EQ(retain_response(cvn::make_shared_bytes(Bytes(10, 1)), 9).error(), SuppressionReason::TooLarge);

  auto view = retain_response(std::move(whole), raw_budget::BUDGET);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->get(), buffer);  // the same bytes, no copy
  EXPECT_EQ(raw.available_permits(), 0u);
  // The slice shows 50 bytes but keeps the whole buffer alive. After the reset below it is the
  // only owner, and the budget stays fully charged until it goes.
  message::SharedSlice body(*view, 100, 50);
  view->reset();
  // The size is allowed but no permit is free, so the reason is a shortage that can pass and not
  // `TooLarge`.
  EXPECT_EQ(retain_response(cvn::make_shared_bytes(Bytes(1, 1)), raw_budget::BUDGET).error(),
            SuppressionReason::WorkerUnavailable);
  // An empty response needs no permits and is accepted even with the budget used up.
  auto empty = retain_response(cvn::make_shared_bytes(Bytes{}), raw_budget::BUDGET);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(body.bytes()[0], 0x5a);
  body = message::SharedSlice();  // the last view: the permits come back
  EXPECT_EQ(raw.available_permits(), raw_budget::BUDGET);
  // The permits that came back can be used again. This response is a temporary and returns its own
  // permit at the end of the statement.
  EXPECT_TRUE(retain_response(cvn::make_shared_bytes(Bytes(1, 1)), raw_budget::BUDGET));
}

TEST(DownloadBudgets, EightThreadsNeverHoldMoreThanTheBudgets) {
  // The threads keep their own account of what they hold. These are the current totals, and the
  // line below has the highest values seen, which are compared with the budgets at the end.
  std::atomic<std::uint64_t> leases{0}, weight{0}, retained{0};
  std::atomic<std::uint64_t> max_leases{0}, max_weight{0}, max_retained{0};
  std::atomic<std::uint64_t> granted{0};
  // Raises the peak to `v` unless it is already as high. A failed exchange reloads `p`, so the
  // loop either tries again or stops because another thread has stored a larger value.
  auto raise = [](std::atomic<std::uint64_t>& peak, std::uint64_t v) {
    for (auto p = peak.load(); v > p && !peak.compare_exchange_weak(p, v);) {
    }
  };
  auto worker = [&](unsigned seed) {
    // A fixed seed per thread makes its sequence of random numbers repeatable, though not the way
    // the threads interleave.
    std::mt19937_64 rng(seed);
    std::vector<ProcessingLease> mine;
    std::vector<std::pair<message::SharedSlice, std::uint64_t>> views;
    for (int step = 0; step < 20'000; ++step) {
      switch (rng() % 4) {
        case 0: {
          // Sizes up to 40 million weigh up to about 160 million, so two large leases can exceed
          // the byte budget before the worker slots run out. Both limits are thus put under
          // pressure, and a refusal is simply passed over.
          const std::uint64_t size = rng() % 40'000'000;
          if (auto l = ProcessingLease::try_acquire(size)) {
            raise(max_leases, leases.fetch_add(1) + 1);
            // Totals are raised after the permits are obtained and lowered before they are
            // returned, so they can fall short of what is really held but not exceed it. A peak
            // over the budget is therefore a real breach and not an effect of timing.
            raise(max_weight, weight.fetch_add(l->weight()) + l->weight());
            granted.fetch_add(1);
            mine.push_back(std::move(*l));
          }
          break;
        }
        case 1:
          if (!mine.empty()) {
            const std::size_t i = rng() % mine.size();
            // The weight has to be read and subtracted before the erase, which destroys or
            // overwrites this element and releases its permits.
            weight.fetch_sub(mine[i].weight());
            leases.fetch_sub(1);
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
          }
          break;
        case 2: {
          // Sizes are cut short of the budget by a shared counter, not by allocating them.
          const std::uint64_t size = rng() % 4096;
          if (auto v = retain_response(cvn::make_shared_bytes(Bytes(size)), raw_budget::BUDGET)) {
            raise(max_retained, retained.fetch_add(size) + size);
            // Half of the bytes are visible, but the full size is recorded, since the permits
            // cover the whole buffer for as long as the slice holds it.
            views.emplace_back(message::SharedSlice(std::move(*v), 0, size / 2), size);
          }
          break;
        }
        default:
          if (!views.empty()) {
            retained.fetch_sub(views.back().second);
            views.pop_back();
          }
      }
    }
    // Takes what the thread still holds out of the totals. The leases and views themselves are
    // released when the vectors go out of scope at the return.
    for (auto& l : mine) weight.fetch_sub(l.weight());
    leases.fetch_sub(mine.size());
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) threads.emplace_back(worker, 1000 + t);
  for (auto& t : threads) t.join();
  // With no lease granted the limits below would hold trivially.
  EXPECT_GT(granted.load(), 0u);
  EXPECT_LE(max_leases.load(), ProcessingLease::WORKERS);
  EXPECT_LE(max_weight.load(), processing_budget::BYTES);
  EXPECT_LE(max_retained.load(), raw_budget::BUDGET);
  // With all threads joined the pools have to be full again. A lost permit would show here, and it
  // would also reduce what is left for the rest of the process.
  EXPECT_EQ(processing_budget::bytes().available_permits(), processing_budget::BYTES);
  EXPECT_EQ(ProcessingLease::workers().available_permits(), ProcessingLease::WORKERS);
  EXPECT_EQ(raw_budget::budget().available_permits(), raw_budget::BUDGET);
}

}  // namespace
}  // namespace epistra::relay::admission_test
