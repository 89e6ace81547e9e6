// Inbound relay admission: the offer gates as one table on a manual clock, the record's
// transitions, the throttle and its end, candidates dropped by their holders, and a flood of
// throttled peers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/kill_loop.hpp"
#include "epistra/message/stamper.hpp"
#include "epistra/propagation/propagation_admission.hpp"
#include "epistra/propagation/propagation_node.hpp"

namespace epistra::propagation::propagation_admission_test {
namespace {

using cvn::platform::Instant;
using cvn::platform::ManualClock;

// Only the first two bytes vary, so two hashes from this helper are equal exactly when both tag
// and extra agree.
Hash16Bytes h16(std::uint8_t tag, std::uint8_t extra = 0) {
  Hash16Bytes h{};
  h[0] = tag;
  h[1] = extra;
  h[15] = 0x5A;
  return h;
}

// The name holds only where a test registers this identity through set_static_peers, as the gate
// table does. Elsewhere it would be an ordinary peer.
const Hash16Bytes kStaticId = h16(1);
const Hash16Bytes kOtherId = h16(2);
const Hash16Bytes kThirdId = h16(3);
const Hash16Bytes kLinkA = h16(0xA0);
const Hash16Bytes kLinkB = h16(0xB0);

// A preflight gives either a candidate or a refusal code. Mapping the candidate to kPass lets both
// outcomes be compared as one number.
std::uint8_t code_of(const std::variant<PnOfferCandidate, std::uint8_t>& r) {
  return std::holds_alternative<std::uint8_t>(r) ? std::get<std::uint8_t>(r) : pn_gate::kPass;
}

// Brings a record on `link` for `identity` to `state` (0, 1 or 2).
void put_record(PnInboundAdmission& a, const Hash16Bytes& link, const Hash16Bytes& identity, std::uint8_t state,
                Instant now) {
  // Uses the same calls as a real transfer, in order: preflight, commit, resource started,
  // resource concluded. The preflight runs the gates too, so the admission passed in must still
  // let this peer through. ASSERT leaves only this helper, so a failed setup is reported but the
  // calling test goes on.
  auto r = a.preflight_offer(link, identity, now);
  ASSERT_TRUE(std::holds_alternative<PnOfferCandidate>(r)) << int(code_of(r));
  ASSERT_EQ(a.commit_validated_offer(std::get<PnOfferCandidate>(std::move(r)), 2, now), pn_gate::kRecordCreated);
  if (state >= 1) {
    ASSERT_EQ(a.resource_started(link), pn_gate::kMoved);
  }
  if (state >= 2) {
    ASSERT_EQ(a.resource_concluded(link), pn_gate::kMoved);
  }
}

// Each row sets up one situation, offers once on link A and compares the gate that stopped it.
// Rows in which two gates would refuse fix their order.
TEST(PnInboundGates, FollowTheGateTable) {
  struct Case {
    std::string name;
    PnInboundLimits limits;
    std::function<void(PnInboundAdmission&, Instant)> setup;
    std::optional<Hash16Bytes> identity;
    std::uint8_t want;
    // The code for the peer is coarser than the gate: a throttle, a full sync limit and a running
    // validation are all answered with 0xF6.
    std::uint8_t reply;  // 0 when the offer passes
  };
  // The throttle is stored under the peer's destination hash, not its identity hash, so the
  // identity has to be converted before it is installed.
  const auto throttle = [](const Hash16Bytes& id) {
    return [id](PnInboundAdmission& a, Instant now) {
      a.install_invalid_stamp_throttle(PnInboundAdmission::peer_destination_hash(id), now);
    };
  };
  // The record sits on another link and belongs to a third peer. What the row then sees comes from
  // the limits shared by all links and not from the one-record-per-link rule.
  const auto record = [](std::uint8_t state) {
    return [state](PnInboundAdmission& a, Instant now) { put_record(a, kLinkB, kThirdId, state, now); };
  };
  const auto nothing = [](PnInboundAdmission&, Instant) {};
  PnInboundLimits free_limits{.max_inbound_syncs = 8};
  PnInboundLimits static_only{.max_inbound_syncs = 8, .from_static_only = true};
  PnInboundLimits one_sync{.max_inbound_syncs = 1};
  PnInboundLimits zero_sync{.max_inbound_syncs = 0};
  PnInboundLimits sequential{.max_inbound_syncs = 8,
                             .sequential_pn_stamp_validation = true,
                             .static_peers_bypass_sequential = true};
  PnInboundLimits sequential_no_bypass{.max_inbound_syncs = 8, .sequential_pn_stamp_validation = true};
  // Records in states 1 and 2 fill the sync limit and a record in state 0 does not; a limit of
  // zero behaves as one. Sequential validation refuses only beside state 2. The throttled peer
  // under static-only gets kThrottled, so that gate comes before the static check, and the last
  // row puts the running validation before the throttle. The bypass frees a static peer from the
  // sequential gate and from the sync limit, even when sequential validation is off.
  const std::vector<Case> cases = {
      {"unidentified, all free", free_limits, nothing, std::nullopt, pn_gate::kUnidentified, 0xF0},
      {"unidentified, static only", static_only, nothing, std::nullopt, pn_gate::kUnidentified, 0xF0},
      {"identified, all free", free_limits, nothing, kOtherId, pn_gate::kPass, 0},
      {"static only, static peer", static_only, nothing, kStaticId, pn_gate::kPass, 0},
      {"static only, other peer", static_only, nothing, kOtherId, pn_gate::kNotStatic, 0xF1},
      {"static only, throttled other", static_only, throttle(kOtherId), kOtherId, pn_gate::kThrottled, 0xF6},
      {"throttled peer", free_limits, throttle(kOtherId), kOtherId, pn_gate::kThrottled, 0xF6},
      {"another peer's throttle", free_limits, throttle(kThirdId), kOtherId, pn_gate::kPass, 0},
      {"one sync, record in state 1", one_sync, record(1), kOtherId, pn_gate::kSyncsFull, 0xF6},
      {"one sync, record in state 2", one_sync, record(2), kOtherId, pn_gate::kSyncsFull, 0xF6},
      {"one sync, record in state 0", one_sync, record(0), kOtherId, pn_gate::kPass, 0},
      {"zero syncs is one, state 1", zero_sync, record(1), kOtherId, pn_gate::kSyncsFull, 0xF6},
      {"zero syncs is one, state 0", zero_sync, record(0), kOtherId, pn_gate::kPass, 0},
      {"sequential, static bypasses state 2", sequential, record(2), kStaticId, pn_gate::kPass, 0},
      {"sequential, other beside state 2", sequential, record(2), kOtherId, pn_gate::kValidationRunning, 0xF6},
      {"sequential, other beside state 1", sequential, record(1), kOtherId, pn_gate::kPass, 0},
      {"sequential without bypass, static", sequential_no_bypass, record(2), kStaticId,
       pn_gate::kValidationRunning, 0xF6},
      {"bypass also skips the sync limit",
       PnInboundLimits{.max_inbound_syncs = 1, .static_peers_bypass_sequential = true}, record(1), kStaticId,
       pn_gate::kPass, 0},
      {"sequential comes before the throttle", sequential,
       [&](PnInboundAdmission& a, Instant now) {
         // The record has to be made before the throttle is installed only for clarity of the row:
         // they concern different peers, and both are in place when the offer arrives.
         record(2)(a, now);
         throttle(kOtherId)(a, now);
       },
       kOtherId, pn_gate::kValidationRunning, 0xF6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and admission for each row, so that no record, throttle or pending offer carries
    // over.
    ManualClock clock;
    PnInboundAdmission a(c.limits);
    // Static peers are registered by destination hash, the same key that the throttle uses. The
    // offers themselves carry the identity hash.
    const Hash16Bytes statics[] = {PnInboundAdmission::peer_destination_hash(kStaticId)};
    a.set_static_peers(statics);
    c.setup(a, clock.now());
    const auto r = a.preflight_offer(kLinkA, c.identity, clock.now());
    EXPECT_EQ(code_of(r), c.want);
    if (c.want != pn_gate::kPass) {
      EXPECT_EQ(pn_gate_reply_code(c.want), c.reply);
    }
  }
}

// Follows one link through a pending offer, a dropped one, a committed record and the ways a
// candidate ends. A link takes a new offer only when it has neither a live candidate nor a record.
TEST(PnInboundGates, LinkHoldsOneOfferAndOneRecord) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 8});
  // The result is kept in a variable on purpose. The candidate holds a token, and the offer counts
  // as pending only while some copy of that token is alive.
  auto first = a.preflight_offer(kLinkA, kOtherId, clock.now());
  ASSERT_EQ(code_of(first), pn_gate::kPass);
  EXPECT_EQ(code_of(a.preflight_offer(kLinkA, kThirdId, clock.now())), pn_gate::kOfferPending);
  // Another link is free to take an offer at the same time. This candidate stays alive until the
  // end of the test, which matters for the link_closed check below.
  const auto on_b = a.preflight_offer(kLinkB, kThirdId, clock.now());
  EXPECT_EQ(code_of(on_b), pn_gate::kPass);
  // The holder drops the first candidate without ending it; the next preflight forgets it.
  first = std::uint8_t{0};
  auto second = a.preflight_offer(kLinkA, kThirdId, clock.now());
  ASSERT_EQ(code_of(second), pn_gate::kPass);
  auto& cand = std::get<PnOfferCandidate>(second);
  EXPECT_EQ(cand.peer_destination, PnInboundAdmission::peer_destination_hash(kThirdId));
  EXPECT_EQ(cand.identity_hash, kThirdId);

  // A copy of the candidate is stale once the original has been committed.
  PnOfferCandidate copy = cand;
  // Committing uses the candidate up. The copy is left as the only owner of the token, which the
  // use count below shows.
  ASSERT_EQ(a.commit_validated_offer(std::move(cand), 1, clock.now()), pn_gate::kRecordCreated);
  EXPECT_EQ(copy.token.use_count(), 1);
  // Holding the token does not make the copy valid again: the pending entry went with the first
  // commit. A second commit is refused and must leave the existing record as it was.
  EXPECT_EQ(a.commit_validated_offer(copy, 1, clock.now()), pn_gate::kStaleCandidate);
  // The record takes its 1 from the count given to commit and starts in state 0.
  EXPECT_EQ(a.record(kLinkA),
            (PnInboundRecord{1, 0, kThirdId, PnInboundAdmission::peer_destination_hash(kThirdId)}));
  // With a record on the link the refusal changes from kOfferPending to kLinkHasRecord, even for a
  // different peer.
  EXPECT_EQ(code_of(a.preflight_offer(kLinkA, kOtherId, clock.now())), pn_gate::kLinkHasRecord);

  // Nothing wanted: committed without a record; a discarded candidate reports whether it was there.
  EXPECT_EQ(a.link_closed(kLinkB), 3);
  // The link was closed just above with only a candidate on it, which is reported as 3; that also
  // freed it for this offer.
  auto empty = a.preflight_offer(kLinkB, kOtherId, clock.now());
  ASSERT_EQ(a.commit_validated_offer(std::get<PnOfferCandidate>(std::move(empty)), 0, clock.now()),
            pn_gate::kNothingWanted);
  EXPECT_FALSE(a.record(kLinkB));
  auto d = a.preflight_offer(kLinkB, kOtherId, clock.now());
  PnOfferCandidate d_copy = std::get<PnOfferCandidate>(d);
  // The first discard finds the entry and returns false. The second, made with a copy after the
  // entry is gone, returns true. The copy keeps the token alive across the first call, so the
  // result does not depend on the token having expired.
  EXPECT_FALSE(a.discard_candidate(std::get<PnOfferCandidate>(std::move(d))));
  EXPECT_TRUE(a.discard_candidate(std::move(d_copy)));
  EXPECT_EQ(a.pending_candidate_count(), 0u);
}

// Passing the preflight reserves no sync. Between preflight and commit another link may take the
// last one, so commit has to check again or the limit of one would be exceeded.
TEST(PnInboundGates, CommitRunsTheGatesAgain) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 1});
  auto cand = a.preflight_offer(kLinkA, kOtherId, clock.now());
  ASSERT_EQ(code_of(cand), pn_gate::kPass);
  // This goes through because the waiting candidate on link A does not count as a sync.
  put_record(a, kLinkB, kThirdId, 1, clock.now());
  EXPECT_EQ(a.commit_validated_offer(std::get<PnOfferCandidate>(std::move(cand)), 2, clock.now()),
            pn_gate::kSyncsFull);
  // The refused commit also ends the candidate. The peer has to start again with a new preflight;
  // nothing stays pending on the link.
  EXPECT_FALSE(a.record(kLinkA));
  EXPECT_EQ(a.pending_candidate_count(), 0u);
}

// Walks a record through its states and pins the code for each call that comes too early, twice or
// without a record. A call in the wrong state returns the state found and changes nothing.
TEST(PnInboundRecords, TransitionsReturnTheirCodes) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 8});
  EXPECT_EQ(a.resource_started(kLinkA), 255);
  EXPECT_EQ(a.resource_concluded(kLinkA), 255);
  // The first number is the state of a record that stayed in place, or 254 when none is left. The
  // second is 4 if there was no record to begin with and 2 if there was. The same pair is read at
  // each stage below.
  EXPECT_EQ(a.validation_concluded(kLinkA, 0, clock.now()), std::make_pair(std::uint8_t{254}, std::uint8_t{4}));
  EXPECT_EQ(a.resource_failed(kLinkA), 4);
  EXPECT_EQ(a.link_closed(kLinkA), 4);

  put_record(a, kLinkA, kOtherId, 0, clock.now());
  // The transfer cannot conclude before it has started: the call returns the present state, 0, and
  // the record does not skip ahead to state 2.
  EXPECT_EQ(a.resource_concluded(kLinkA), 0);
  EXPECT_EQ(a.validation_concluded(kLinkA, 0, clock.now()), std::make_pair(std::uint8_t{0}, std::uint8_t{2}));
  EXPECT_EQ(a.resource_started(kLinkA), pn_gate::kMoved);
  EXPECT_EQ(a.resource_started(kLinkA), 1);
  EXPECT_EQ(a.record(kLinkA)->state, 1);
  EXPECT_EQ(a.validation_concluded(kLinkA, 0, clock.now()), std::make_pair(std::uint8_t{1}, std::uint8_t{2}));
  EXPECT_EQ(a.resource_concluded(kLinkA), pn_gate::kMoved);
  EXPECT_EQ(a.resource_concluded(kLinkA), 2);
  // Only in state 2 does concluding the validation remove the record. The argument 0 means no
  // invalid stamps, so no throttle follows.
  EXPECT_EQ(a.validation_concluded(kLinkA, 0, clock.now()), std::make_pair(std::uint8_t{254}, std::uint8_t{2}));
  EXPECT_FALSE(a.record(kLinkA));
  EXPECT_EQ(a.throttle_count(), 0u);

  using Remove = std::uint8_t (PnInboundAdmission::*)(const Hash16Bytes&);
  for (Remove remove : {&PnInboundAdmission::resource_rejected, &PnInboundAdmission::resource_failed,
                        &PnInboundAdmission::resource_cancelled, &PnInboundAdmission::link_closed}) {
    // Dropping works from each state and returns the state the record had. The next round can use
    // link B again only because the record is really gone.
    for (std::uint8_t state = 0; state <= 2; ++state) {
      put_record(a, kLinkB, kThirdId, state, clock.now());
      EXPECT_EQ((a.*remove)(kLinkB), state);
      EXPECT_FALSE(a.record(kLinkB));
    }
  }
}

// Covers one throttle from its cause to its end, then the rule for installing a second one over
// the first.
TEST(PnInboundThrottle, InvalidStampRefusesThePeerFor180Seconds) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 8});
  put_record(a, kLinkA, kOtherId, 2, clock.now());
  const auto start = clock.now();
  // One invalid stamp is enough. The record is removed as after a clean validation, and in
  // addition its peer is throttled from the instant passed in.
  EXPECT_EQ(a.validation_concluded(kLinkA, 1, start), std::make_pair(std::uint8_t{254}, std::uint8_t{2}));
  EXPECT_EQ(a.throttle_count(), 1u);
  EXPECT_EQ(pn_gate_reply_code(code_of(a.preflight_offer(kLinkA, kOtherId, clock.now()))), 0xF6);
  // The throttle belongs to the peer, so a different identity still passes on another link.
  const auto on_b = a.preflight_offer(kLinkB, kThirdId, clock.now());
  EXPECT_EQ(code_of(on_b), pn_gate::kPass);
  // One nanosecond before the deadline the peer is still refused, and at the deadline it passes,
  // so the 180 seconds do not include their last instant.
  clock.advance(std::chrono::seconds(180) - std::chrono::nanoseconds(1));
  EXPECT_EQ(code_of(a.preflight_offer(kLinkA, kOtherId, clock.now())), pn_gate::kThrottled);
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(code_of(a.preflight_offer(kLinkA, kOtherId, clock.now())), pn_gate::kPass);
  // The offer that passed also removed the expired entry. No separate cleanup call is needed for
  // that.
  EXPECT_EQ(a.throttle_count(), 0u);

  // A later deadline stays; an earlier one is replaced; an all-zero hash installs nothing.
  const auto dest = PnInboundAdmission::peer_destination_hash(kOtherId);
  // Installed from 100 seconds ahead, so the deadline is 100 + 180 = 280 seconds from now.
  // Installing again from now would give 180, which is earlier, and the later deadline is returned
  // instead.
  const auto late = a.install_invalid_stamp_throttle(dest, clock.now() + std::chrono::seconds(100));
  EXPECT_EQ(a.install_invalid_stamp_throttle(dest, clock.now()), late);
  EXPECT_EQ(late, clock.now() + std::chrono::seconds(280));
  a.install_invalid_stamp_throttle(Hash16Bytes{}, clock.now());
  EXPECT_EQ(a.throttle_count(), 1u);
  // Near the end of the clock the deadline is the largest instant.
  EXPECT_EQ(a.install_invalid_stamp_throttle(h16(9), Instant::max() - std::chrono::seconds(1)), Instant::max());
}

// Fills the throttle table beyond its limit and checks that it stops growing, and that the entry
// given up for the newcomers is the one that would have ended first.
TEST(PnInboundThrottle, FloodOfThrottledPeersStaysBounded) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 8});
  const auto first = PnInboundAdmission::peer_destination_hash(h16(0x10, 0));
  // This throttle begins before all the others, so its deadline is the earliest in the table.
  a.install_invalid_stamp_throttle(first, clock.now());
  clock.advance(std::chrono::milliseconds(1));
  for (std::size_t i = 0; i < kMaxInvalidStampThrottles + 100; ++i) {
    Hash16Bytes d{};
    d[0] = 0x77;
    // The counter is spread over two bytes, which keeps the hashes distinct for up to 65,536
    // entries. Repeated hashes would only renew old throttles and would not fill the table.
    d[1] = static_cast<std::uint8_t>(i);
    d[2] = static_cast<std::uint8_t>(i >> 8);
    a.install_invalid_stamp_throttle(d, clock.now() + std::chrono::seconds(1));
  }
  EXPECT_EQ(a.throttle_count(), kMaxInvalidStampThrottles);
  // Only a millisecond of the 180 seconds has passed, so this peer is let through because its
  // entry was pushed out and not because it expired. The bound on memory is paid for with an early
  // end to the oldest throttle.
  EXPECT_EQ(a.check_offer_gates(kLinkA, first, clock.now()), pn_gate::kPass);
}

// ---- relay admission over a real store ------------------------------------------------------

namespace fs = std::filesystem;
using cvn::Bytes;

struct AdmissionDir {
  fs::path path;
  AdmissionDir() {
    std::string pattern = (fs::temp_directory_path() / "epistra-admission-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer. The path is taken from the string afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~AdmissionDir() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which would be fatal inside a
    // destructor. A directory that cannot be removed is left behind.
    fs::remove_all(path, ec);
  }
  // A name inside the temporary directory, which this type does not create itself. The kill test
  // can therefore empty the directory between rounds and have the store built anew.
  std::string store() const { return (path / "relay").string(); }
};

// Only the storage limit and the minimum stamp value differ between tests. The size limits are far
// above the blobs used here, so they do not get in the way unless a test lowers them.
PropagationNodeSettings admission_settings(std::uint64_t storage_limit, std::uint8_t minimum) {
  PropagationNodeSettings s;
  s.storage_limit = storage_limit;
  s.message_expiry = 2'592'000;
  s.max_message_size = 1'000'000;
  s.sync_transfer_limit = 1'000'000;
  s.minimum_stamp_value = minimum;
  return s;
}

// A stored-form blob of `size` bytes whose stamp (its last 32 bytes) is any candidate; `value` is
// its value measured over the 1000-round workblock here, independently of `validate`.
struct StampedBlob {
  Bytes bytes;
  // The hash of everything except the last 32 bytes. Two blobs with the same body but different
  // stamps therefore share one id.
  std::array<std::uint8_t, 32> transient_id{};
  unsigned value = 0;
};

// Random bytes stand in for a searched stamp, so the value is whatever they happen to give and
// tests must read it from the result. The size has to be more than 32. With same_body the stamp
// stays new while the rest is copied, which is only right when both blobs have the same size.
StampedBlob stamped_blob(std::size_t size, std::uint8_t tag, const Bytes* same_body = nullptr) {
  StampedBlob b;
  b.bytes.resize(size);
  cvn::crypto::fill_random(b.bytes);
  if (same_body) {
    // Copies all but the old stamp. For 300 bytes that is 268 copied, with the 32 random bytes at
    // the end kept.
    std::copy(same_body->begin(), same_body->end() - 32, b.bytes.begin());
  } else {
    b.bytes[0] = tag;
  }
  const auto id = cvn::crypto::sha256(cvn::ByteSpan(b.bytes).first(size - 32));
  std::copy(id.begin(), id.end(), b.transient_id.begin());
  // The workblock depends on the id, so the value can be worked out only after the body is final.
  b.value = message::stamp_value(message::stamp_workblock(id, 1000), cvn::ByteSpan(b.bytes).last(32));
  return b;
}

// Minimum 0 lets any stamp through, so the node's own minimum is what decides later. It throws
// instead of using ASSERT because it has to return a value.
ValidatedOpaquePropagationBlob checked(const StampedBlob& b) {
  auto v = ValidatedOpaquePropagationBlob::validate(b.bytes, 0);
  if (!v) throw std::runtime_error("blob did not validate");
  return std::move(*v);
}

TEST(RelayAdmissionValidate, ChecksLengthAndStampValue) {
  // 49 bytes is the shortest accepted form: a 32-byte stamp and 17 bytes in front of it. Removing
  // one byte, as done further down, makes it invalid at any minimum.
  const auto b49 = stamped_blob(49, 1);
  auto v = ValidatedOpaquePropagationBlob::validate(b49.bytes, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->transient_id, b49.transient_id);
  // The stored value is a byte, so the measured one is capped at 255 before they are compared.
  EXPECT_EQ(v->stamp_value, std::min(b49.value, 255u));
  EXPECT_EQ(v->blob, b49.bytes);
  // The minimum is inclusive: a stamp passes at exactly its own value and fails when one more is
  // asked for.
  EXPECT_TRUE(ValidatedOpaquePropagationBlob::validate(b49.bytes, static_cast<std::uint8_t>(b49.value)));
  EXPECT_FALSE(ValidatedOpaquePropagationBlob::validate(b49.bytes, static_cast<std::uint8_t>(b49.value + 1)));
  // 48 bytes are never valid, even at minimum 0; neither is an empty blob.
  EXPECT_FALSE(ValidatedOpaquePropagationBlob::validate(Bytes(b49.bytes.begin(), b49.bytes.end() - 1), 0));
  EXPECT_FALSE(ValidatedOpaquePropagationBlob::validate(Bytes{}, 0));
}

// Takes blobs through the whole admission: a plan reserves bytes, persist writes the file, and
// commit makes the message known to the node. The later blocks share one node, so each must leave
// the reservations in a state the next one can start from.
TEST(RelayAdmission, PlansWritesCommitsAndAborts) {
  AdmissionDir dir;
  ManualClock clock(1'800'000'000.0);
  Hash16Bytes own{};
  own.fill(0x42);
  // Every call opens the same store directory under other settings. A failure is thrown, since a
  // lambda that returns a node cannot use ASSERT.
  const auto open = [&](std::uint64_t limit, std::uint8_t minimum) {
    auto node = PropagationNode::with_storage(admission_settings(limit, minimum), own, dir.store(), clock);
    if (!node) throw std::runtime_error(node.error().message());
    return std::move(*node);
  };

  {
    SCOPED_TRACE("minimum stamp value");
    const auto b = stamped_blob(200, 1);
    auto at_min = open(1'000'000, static_cast<std::uint8_t>(b.value));
    auto a = at_min.plan_opaque_admission(checked(b));
    ASSERT_TRUE(a.write());
    // The bytes are counted from the moment of planning, before anything is on disk. The
    // reservation lasts as long as the plan, which is why it is held in a variable.
    EXPECT_EQ(at_min.reserved_bytes(), 200u);
  }
  {
    const auto b = stamped_blob(200, 1);
    // One above the blob's value, so the node refuses it although validate accepted it at minimum
    // 0. The refusal must come before any reservation.
    auto above = open(1'000'000, static_cast<std::uint8_t>(b.value + 1));
    EXPECT_TRUE(above.plan_opaque_admission(checked(b)).rejected());
    EXPECT_EQ(above.reservation_count(), 0u);
  }

  auto node = open(1'000'000, 0);
  const auto b = stamped_blob(300, 2);
  {
    SCOPED_TRACE("two deliveries before a write, then a third");
    // The first delivery gets the write and the second becomes a waiter on the same reservation.
    // Only one of them may write, and the 300 bytes are counted once.
    auto first = node.plan_opaque_admission(checked(b));
    auto second = node.plan_opaque_admission(checked(b));
    ASSERT_TRUE(first.write());
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(second.wait()->outcome(), admission_outcome::kPending);
    EXPECT_EQ(node.reserved_bytes(), 300u);
    const auto& plan = *first.write();
    EXPECT_EQ(plan.entry.transient_id, b.transient_id);
    EXPECT_EQ(plan.entry.secondary_id, b.transient_id);
    EXPECT_EQ(plan.entry.received, clock.now_f64());
    EXPECT_EQ(plan.entry.size, 300u);
    EXPECT_TRUE(plan.entry.stamped);
    EXPECT_TRUE(std::equal(b.bytes.begin(), b.bytes.begin() + 16, plan.entry.destination_hash.begin()));

    // Another stamp on the same message while it is reserved.
    const auto restamped = stamped_blob(300, 2, &b.bytes);
    // The id leaves the stamp out, so both blobs name the same message. Different bytes under a
    // reserved id are turned away instead of waiting for a write that would not store them.
    ASSERT_EQ(restamped.transient_id, b.transient_id);
    EXPECT_TRUE(node.plan_opaque_admission(checked(restamped)).rejected());

    // Read before the write so that the step of exactly one can be tied to the commit.
    const auto generation = node.offer_generation();
    // persist consumes the plan, so the entry had to be checked before this line. It puts the
    // message on disk but does not settle the outcome: the waiter stays pending until commit.
    auto written = std::move(*first.write()).persist();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(second.wait()->outcome(), admission_outcome::kPending);
    EXPECT_TRUE(node.commit_store_write(std::move(*written)));
    EXPECT_EQ(second.wait()->outcome(), admission_outcome::kAdmitted);
    EXPECT_EQ(node.offer_generation(), generation + 1);
    EXPECT_EQ(node.reserved_bytes(), 0u);
    EXPECT_EQ(node.reservation_count(), 0u);
    EXPECT_TRUE(node.contains(b.transient_id));
    EXPECT_EQ(node.total_size(), 300u);

    // Now that the message is held, the same blob is neither written nor reserved again. The
    // answer points at the stored object, and verify confirms the copy on disk.
    auto third = node.plan_opaque_admission(checked(b));
    ASSERT_TRUE(third.duplicate());
    EXPECT_EQ(third.duplicate()->object, node.object_path(b.transient_id));
    EXPECT_TRUE(third.duplicate()->verify());
  }
  {
    SCOPED_TRACE("a lost plan tells its waiter and frees its bytes at the next planning");
    const auto c = stamped_blob(120, 3);
    // Wrapped in an optional so that the plan can be destroyed at a chosen moment, as when a
    // delivery ends before writing.
    std::optional<PropagationAdmission> lost = node.plan_opaque_admission(checked(c));
    auto waiter = node.plan_opaque_admission(checked(c));
    ASSERT_TRUE(waiter.wait());
    lost.reset();
    EXPECT_EQ(waiter.wait()->outcome(), admission_outcome::kNotAdmitted);
    // The waiter hears of the loss at once, but the node still counts the 120 bytes. It notices
    // the dead reservation at the next planning.
    EXPECT_EQ(node.reserved_bytes(), 120u);
    auto again = node.plan_opaque_admission(checked(c));
    ASSERT_TRUE(again.write());
    // Still 120 and not 240: the abandoned reservation was released before the new one was added.
    EXPECT_EQ(node.reserved_bytes(), 120u);
    EXPECT_EQ(node.reservation_count(), 1u);
  }
  {
    SCOPED_TRACE("commit of a write whose reservation was replaced");
    const auto d = stamped_blob(90, 4);
    auto plan = node.plan_opaque_admission(checked(d));
    ASSERT_TRUE(plan.write());
    // A write put together by hand, with the right object and entry but a reservation the node did
    // not issue. Commit has to compare the reservation itself, since the id alone would match the
    // plan still open above.
    PersistedPropagationStoreWrite stale{plan.write()->object, plan.write()->entry,
                                         std::make_shared<AdmissionReservation>(std::array<std::uint8_t, 32>{}, 90)};
    // Subscribed before the write is moved away. The waiters of the foreign reservation must still
    // learn that nothing was admitted.
    auto waiter = PropagationAdmissionWaiter{stale.reservation->subscribe()};
    EXPECT_FALSE(node.commit_store_write(std::move(stale)));
    EXPECT_EQ(waiter.outcome(), admission_outcome::kNotAdmitted);
    EXPECT_FALSE(node.contains(d.transient_id));
  }
}

// Shows that held and reserved bytes are added together, and that the limit is compared with what
// is already counted, without the size of the newcomer.
TEST(RelayAdmission, StorageLimitCountsHeldAndReservedBytes) {
  AdmissionDir dir;
  ManualClock clock(1'800'000'000.0);
  Hash16Bytes own{};
  own.fill(0x42);
  auto node = PropagationNode::with_storage(admission_settings(1000, 0), own, dir.store(), clock);
  ASSERT_TRUE(node) << node.error().message();
  // The full path of plan, persist and commit. An ASSERT in here leaves only the lambda, so the
  // totals checked afterwards are what shows a failed admission to the rest of the test.
  const auto admit = [&](const StampedBlob& b) {
    auto a = node->plan_opaque_admission(checked(b));
    ASSERT_TRUE(a.write());
    auto w = std::move(*a.write()).persist();
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(node->commit_store_write(std::move(*w)));
  };
  admit(stamped_blob(600, 1));
  // 600 held and 400 reserved: exactly at the limit, so one more is still admitted...
  auto reserved = node->plan_opaque_admission(checked(stamped_blob(400, 2)));
  ASSERT_TRUE(reserved.write());
  // 600 held and 400 reserved are not over 1,000, so a further 500 is accepted and the count goes
  // to 1,500. The limit can be passed by one blob, and the next one is refused.
  auto at_limit = node->plan_opaque_admission(checked(stamped_blob(500, 3)));
  ASSERT_TRUE(at_limit.write());
  // ...and now 1,500 are counted, over the limit.
  EXPECT_TRUE(node->plan_opaque_admission(checked(stamped_blob(50, 4))).rejected());
  // Overwriting the two plans destroys them, which gives up their reservations. Only the 600 held
  // bytes are left to count at the next planning.
  at_limit = PropagationAdmission{PropagationAdmission::Rejected{}};
  reserved = PropagationAdmission{PropagationAdmission::Rejected{}};
  // One byte over with nothing reserved.
  auto small = node->plan_opaque_admission(checked(stamped_blob(401, 5)));
  ASSERT_TRUE(small.write());
  auto w = std::move(*small.write()).persist();
  ASSERT_TRUE(w);
  ASSERT_TRUE(node->commit_store_write(std::move(*w)));
  EXPECT_EQ(node->total_size(), 1001u);
  // This time held bytes alone are over the limit by one. The refused call also cleared out the
  // two abandoned reservations, as the zero counts below show.
  EXPECT_TRUE(node->plan_opaque_admission(checked(stamped_blob(50, 6))).rejected());
  EXPECT_EQ(node->reservation_count(), 0u);
  EXPECT_EQ(node->reserved_bytes(), 0u);

  // An ignored destination is refused before anything is reserved.
  auto ignored = stamped_blob(60, 7);
  Hash16Bytes dest{};
  // The destination is the first 16 bytes of the blob, the same part that the plan puts into its
  // entry.
  std::copy_n(ignored.bytes.begin(), 16, dest.begin());
  // A second store with plenty of room, so that the full first one cannot be the reason for the
  // refusal.
  auto roomy = PropagationNode::with_storage(admission_settings(1'000'000, 0), own, dir.store() + "2", clock);
  ASSERT_TRUE(roomy);
  roomy->ignore_destination(dest);
  EXPECT_TRUE(roomy->plan_opaque_admission(checked(ignored)).rejected());
  EXPECT_EQ(roomy->reservation_count(), 0u);
}

// A write that fails must leave no object file and no reserved bytes, and its cleanup may arrive
// after someone else has begun the same message again.
TEST(RelayAdmission, PendingDeletionAndAbortsLeaveNothingReserved) {
  AdmissionDir dir;
  ManualClock clock(1'800'000'000.0);
  Hash16Bytes own{};
  own.fill(0x42);
  auto node = PropagationNode::with_storage(admission_settings(1'000'000, 0), own, dir.store(), clock);
  ASSERT_TRUE(node) << node.error().message();
  const auto b = stamped_blob(150, 1);
  auto a = node->plan_opaque_admission(checked(b));
  ASSERT_TRUE(a.write());
  auto waiter = node->plan_opaque_admission(checked(b));
  ASSERT_TRUE(waiter.wait());
  // Copied now because persist takes the plan, and the path is needed afterwards.
  const std::string object = a.write()->object;
  // Marks the object as waiting for deletion. The temporary stream is closed at the end of the
  // statement, so the file exists before persist looks for it.
  std::ofstream(object + ".delete") << "x";
  auto failed = std::move(*a.write()).persist();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kDeletionPendingReadmission);
  // The failed persist already told the waiter; it does not depend on the abort that follows.
  EXPECT_EQ(waiter.wait()->outcome(), admission_outcome::kNotAdmitted);
  EXPECT_FALSE(fs::exists(object));
  // Returns the bytes without waiting for the next planning to find the dead reservation.
  node->abort_store_write(b.transient_id, 150);
  EXPECT_EQ(node->reservation_count(), 0u);
  EXPECT_EQ(node->reserved_bytes(), 0u);
  // With the marker gone the same message can be written again, which the rest of the test needs.
  fs::remove(object + ".delete");

  // A late abort for the failed write leaves the newer admission of the same id alone.
  auto newer = node->plan_opaque_admission(checked(b));
  ASSERT_TRUE(newer.write());
  // Same id and size as the reservation now in place, so those two alone cannot decide. The newer
  // plan is still alive, and its reservation has to survive the late call or its commit would
  // fail.
  node->abort_store_write(b.transient_id, 150);
  EXPECT_EQ(node->reservation_count(), 1u);
  EXPECT_EQ(node->reserved_bytes(), 150u);
  auto w = std::move(*newer.write()).persist();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(node->commit_store_write(std::move(*w)));
  EXPECT_TRUE(node->contains(b.transient_id));
}

// Covers the entry point that takes body and stamp apart together with the value the caller
// expects. It gives a plan only when the result is a new write.
TEST(RelayAdmission, AcceptsAStampedMessageOnlyAtItsExpectedValue) {
  AdmissionDir dir;
  ManualClock clock(1'800'000'000.0);
  Hash16Bytes own{};
  own.fill(0x42);
  auto s = admission_settings(1'000'000, 0);
  // Exactly the size of the first blob, 268 bytes of body and 32 of stamp, so the limit is tested
  // as inclusive here and as exceeded by the 301-byte blob below.
  s.max_message_size = 300;
  auto node = PropagationNode::with_storage(s, own, dir.store(), clock);
  ASSERT_TRUE(node) << node.error().message();
  const auto b = stamped_blob(300, 1);
  const cvn::ByteSpan all(b.bytes);
  const auto v = static_cast<std::uint8_t>(b.value);
  // The two refused calls come first and must not reserve anything, because the correct call after
  // them would then not get a write.
  EXPECT_FALSE(node->plan_accept_stamped_propagated_blob(all.first(268), all.last(32), v + 1));
  EXPECT_FALSE(node->plan_accept_stamped_propagated_blob(all.first(268), all.last(31), v));
  auto plan = node->plan_accept_stamped_propagated_blob(all.first(268), all.last(32), v);
  ASSERT_TRUE(plan);
  // The plan holds the two parts joined again, body first and stamp last.
  EXPECT_EQ(plan->blob, b.bytes);
  // A second delivery would wait, which is not a write.
  EXPECT_FALSE(node->plan_accept_stamped_propagated_blob(all.first(268), all.last(32), v));
  // The stamp value is right for this blob, so its size of 269 + 32 = 301 is the only thing that
  // differs from an acceptable message.
  const auto big = stamped_blob(301, 2);
  EXPECT_FALSE(node->plan_accept_stamped_propagated_blob(cvn::ByteSpan(big.bytes).first(269),
                                                        cvn::ByteSpan(big.bytes).last(32),
                                                        static_cast<std::uint8_t>(big.value)));
}

// The transient ids named by the store's ".active" index files, one per file.
std::vector<std::string> indexed_ids(const std::string& v2) {
  // A vector and not a set, so that an id indexed twice would appear twice and the callers can
  // compare the count with the number of distinct ids.
  std::vector<std::string> ids;
  const fs::path objects = fs::path(v2) / "objects";
  // A store that was stopped early may not have this directory yet, and the iterator would throw
  // on a missing path. No directory means no indexed messages.
  if (!fs::exists(objects)) return ids;
  for (const auto& e : fs::directory_iterator(objects)) {
    // Without the extension the file name is the transient id in hex, the form in which the kill
    // test collects its expected ids.
    if (e.path().extension() == ".active") ids.push_back(e.path().stem().string());
  }
  return ids;
}

// Plans, writes and commits one blob; on a failed write the reservation is given back.
enum class Admitted { Written, Duplicate, Waited, Rejected, Failed };
// Planning and commit each run inside with(), while persist and verify run between those calls, so
// the file work is not done with the node in hand. Other threads can therefore plan the same blob
// in the meantime and get a waiter. Waiters are passed on only if the caller gave a vector.
Admitted admit_once(SharedPropagationNode& shared, const ValidatedOpaquePropagationBlob& blob,
                    std::vector<PropagationAdmissionWaiter>* waiters = nullptr) {
  auto a = shared.with([&](PropagationNode& n) { return n.plan_opaque_admission(blob); });
  if (a.duplicate()) return a.duplicate()->verify() ? Admitted::Duplicate : Admitted::Failed;
  if (auto* w = a.wait()) {
    if (waiters) waiters->push_back(std::move(*w));
    return Admitted::Waited;
  }
  if (a.rejected()) return Admitted::Rejected;
  auto written = std::move(*a.write()).persist();
  if (!written) {
    // The write failed, so its reservation is returned at once by id and size. Without this the
    // bytes would stay counted until another planning found the dead reservation.
    shared.with([&](PropagationNode& n) { n.abort_store_write(blob.transient_id, blob.blob.size()); });
    return Admitted::Failed;
  }
  const bool committed = shared.with([&](PropagationNode& n) { return n.commit_store_write(std::move(*written)); });
  return committed ? Admitted::Written : Admitted::Failed;
}

// A child process writes four messages and is killed at some moment; the parent then reopens the
// store. What the child reported must be there, nothing may be indexed twice, and the missing
// messages must still be admissible.
TEST(RelayAdmissionCrash, EachMessageIsIndexedOnceThroughKills) {
  AdmissionDir dir;
  ManualClock clock(1'800'000'000.0);
  Hash16Bytes own{};
  own.fill(0x42);
  std::vector<ValidatedOpaquePropagationBlob> blobs;
  std::set<std::string> all_ids;
  for (std::uint8_t i = 0; i < 4; ++i) {
    // Sizes of 200, 237, 274 and 311 bytes. The blobs are made before the loop, so child and
    // parent work with the same messages in every round.
    blobs.push_back(checked(stamped_blob(200 + 37 * i, i)));
    all_ids.insert(cvn::platform::hex::encode(blobs.back().transient_id));
  }
  // Used by both processes. It returns an empty optional on failure, so that the child can exit
  // with a code and the parent can use ASSERT.
  const auto open_shared = [&]() -> std::optional<SharedPropagationNode> {
    auto node = PropagationNode::with_storage(admission_settings(1'000'000, 0), own, dir.store(), clock);
    if (!node) return std::nullopt;
    return std::optional<SharedPropagationNode>(std::in_place, std::move(*node));
  };
  const cvn::test::KillLoop loop{.rounds = 200, .seed = 100, .max_delay = std::chrono::microseconds(20'000)};
  cvn::test::run_kill_loop(
      loop,
      [&](const cvn::test::KillChild& child) {
        auto shared = open_shared();
        // _exit ends the child without running destructors or exit handlers, which belong to the
        // test program it was copied from. Code 3 means the store did not open and 4 that an
        // admission failed.
        if (!shared) ::_exit(3);
        child.ready();
        for (std::size_t i = 0; i < blobs.size(); ++i) {
          const auto r = admit_once(*shared, blobs[i]);
          // A duplicate is acceptable as well as a write. A wait or refusal would be wrong,
          // because this process has no second writer and ample room.
          if (r != Admitted::Written && r != Admitted::Duplicate) ::_exit(4);
          const char tag = static_cast<char>(i);
          // Sent only after the commit returned, so a reported message is one the store has
          // promised to keep. The tag is a raw byte and may be 0, hence the view with an explicit
          // length.
          child.report(std::string_view(&tag, 1));
        }
        // With all messages written the child has nothing left to do and stays until it is killed,
        // so a late kill tests a finished store.
        for (;;) ::pause();
      },
      [&](int round, const std::string& reports) {
        SCOPED_TRACE(round);
        {
          // The inner block closes the reopened node before the directory is emptied at the end of
          // the round.
          auto shared = open_shared();
          ASSERT_TRUE(shared) << "reopening failed";
          // Looked at before the parent admits anything, so duplicates left by the kill cannot be
          // hidden by the later writes.
          const auto before = indexed_ids(shared->with([](PropagationNode& n) { return n.store_root(); }));
          EXPECT_EQ(std::set<std::string>(before.begin(), before.end()).size(), before.size());
          // Reports are a lower bound: a message may have been stored without its report being
          // sent, but not the other way round.
          for (char tag : reports) {
            EXPECT_TRUE(shared->with(
                [&](PropagationNode& n) { return n.contains(blobs[static_cast<std::uint8_t>(tag)].transient_id); }));
          }
          for (const auto& b : blobs) {
            // Whichever step the kill hit, a second try must succeed: as a duplicate if the
            // message was kept, or as a new write if it was not. A leftover from a half-finished
            // write must not block it.
            const auto r = admit_once(*shared, b);
            EXPECT_TRUE(r == Admitted::Written || r == Admitted::Duplicate) << static_cast<int>(r);
          }
          const auto root = shared->with([](PropagationNode& n) { return n.store_root(); });
          const auto after = indexed_ids(root);
          // The set shows that all four ids are present and no others, and the size check after it
          // that none is indexed twice. The node's own count has to agree with the files.
          EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), all_ids);
          EXPECT_EQ(after.size(), blobs.size());
          EXPECT_EQ(shared->with([](PropagationNode& n) { return n.message_count(); }), blobs.size());
        }
        // Each round starts from an empty store, so every kill lands among first writes.
        for (const auto& e : fs::directory_iterator(dir.path)) fs::remove_all(e.path());
      });
}

// Four threads offer the same twelve messages and four of their own each. However the calls
// interleave, one thread writes a message and the others get a duplicate or wait for that write.
TEST(RelayAdmissionThreads, FourThreadsWriteEachMessageOnce) {
  AdmissionDir dir;
  ManualClock clock(1'800'000'000.0);
  Hash16Bytes own{};
  own.fill(0x42);
  auto node = PropagationNode::with_storage(admission_settings(100'000'000, 0), own, dir.store(), clock);
  ASSERT_TRUE(node) << node.error().message();
  SharedPropagationNode shared(std::move(*node));
  std::vector<ValidatedOpaquePropagationBlob> common;
  for (std::uint8_t i = 0; i < 12; ++i) common.push_back(checked(stamped_blob(100 + i, i)));
  constexpr int kThreads = 4;
  std::vector<std::vector<ValidatedOpaquePropagationBlob>> own_blobs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The tag in the first byte differs per thread, so these blobs are not shared. They keep each
    // thread writing while the others compete for the common ones.
    for (std::uint8_t i = 0; i < 4; ++i) own_blobs[t].push_back(checked(stamped_blob(300 + i, 0x80 + t)));
  }
  std::mutex seen_mu;
  std::vector<std::pair<Admitted, std::array<std::uint8_t, 32>>> seen;
  std::vector<PropagationAdmissionWaiter> waiters;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::vector<PropagationAdmissionWaiter> mine;
      std::vector<std::pair<Admitted, std::array<std::uint8_t, 32>>> results;
      for (std::size_t i = 0; i < common.size(); ++i) {
        // Each thread walks the shared blobs from another start, interleaved with its own.
        const auto& b = common[(i + 3 * t) % common.size()];
        results.emplace_back(admit_once(shared, b, &mine), b.transient_id);
        // Own blobs are mixed into the first four turns only, since each thread has just four.
        if (i < own_blobs[t].size()) {
          results.emplace_back(admit_once(shared, own_blobs[t][i], &mine), own_blobs[t][i].transient_id);
        }
      }
      // Results are gathered locally and merged under the lock once at the end, so the lock does
      // not line the threads up while they compete.
      std::lock_guard lock(seen_mu);
      seen.insert(seen.end(), results.begin(), results.end());
      for (auto& w : mine) waiters.push_back(std::move(w));
    });
  }
  // After the join no thread touches the shared vectors, so they are read below without the lock.
  for (auto& th : threads) th.join();

  std::map<std::array<std::uint8_t, 32>, int> writes;
  for (const auto& [r, id] : seen) {
    // No outcome here may be a refusal or a failure: the limit is far above the total, and a loser
    // of the race has to end as a waiter or a duplicate.
    EXPECT_NE(r, Admitted::Rejected);
    EXPECT_NE(r, Admitted::Failed);
    if (r == Admitted::Written) ++writes[id];
  }
  // 12 shared and 4 x 4 own messages make 28. The map has an entry only for ids that were written,
  // so its size shows that none was missed.
  const std::size_t total = common.size() + kThreads * 4;
  EXPECT_EQ(writes.size(), total);
  for (const auto& [id, n] : writes) EXPECT_EQ(n, 1) << cvn::platform::hex::encode(id);
  // Checked only now because a waiter stays pending until the writer commits. After the join every
  // writer is done, and a pending outcome would mean a lost notification.
  for (const auto& w : waiters) EXPECT_EQ(w.outcome(), admission_outcome::kAdmitted);
  // The node's count, its reservations and the index files are compared last, when each plan has
  // been committed and nothing should still be reserved.
  shared.with([&](PropagationNode& n) {
    EXPECT_EQ(n.message_count(), total);
    EXPECT_EQ(n.reservation_count(), 0u);
    EXPECT_EQ(n.reserved_bytes(), 0u);
    EXPECT_EQ(indexed_ids(n.store_root()).size(), total);
  });
}

}  // namespace
}  // namespace epistra::propagation::propagation_admission_test
