// Inbound relay admission: the offer gates as one table on a manual clock, the record's
// transitions, the throttle and its end, candidates dropped by their holders, and a flood of
// throttled peers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cvn/platform/clock.hpp"
#include "epistra/propagation/propagation_admission.hpp"

namespace epistra::propagation::propagation_admission_test {
namespace {

using cvn::platform::Instant;
using cvn::platform::ManualClock;

Hash16Bytes h16(std::uint8_t tag, std::uint8_t extra = 0) {
  Hash16Bytes h{};
  h[0] = tag;
  h[1] = extra;
  h[15] = 0x5A;
  return h;
}

const Hash16Bytes kStaticId = h16(1);
const Hash16Bytes kOtherId = h16(2);
const Hash16Bytes kThirdId = h16(3);
const Hash16Bytes kLinkA = h16(0xA0);
const Hash16Bytes kLinkB = h16(0xB0);

std::uint8_t code_of(const std::variant<PnOfferCandidate, std::uint8_t>& r) {
  return std::holds_alternative<std::uint8_t>(r) ? std::get<std::uint8_t>(r) : pn_gate::kPass;
}

// Brings a record on `link` for `identity` to `state` (0, 1 or 2).
void put_record(PnInboundAdmission& a, const Hash16Bytes& link, const Hash16Bytes& identity, std::uint8_t state,
                Instant now) {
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

TEST(PnInboundGates, FollowTheGateTable) {
  struct Case {
    std::string name;
    PnInboundLimits limits;
    std::function<void(PnInboundAdmission&, Instant)> setup;
    std::optional<Hash16Bytes> identity;
    std::uint8_t want;
    std::uint8_t reply;  // 0 when the offer passes
  };
  const auto throttle = [](const Hash16Bytes& id) {
    return [id](PnInboundAdmission& a, Instant now) {
      a.install_invalid_stamp_throttle(PnInboundAdmission::peer_destination_hash(id), now);
    };
  };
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
         record(2)(a, now);
         throttle(kOtherId)(a, now);
       },
       kOtherId, pn_gate::kValidationRunning, 0xF6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    PnInboundAdmission a(c.limits);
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

TEST(PnInboundGates, LinkHoldsOneOfferAndOneRecord) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 8});
  auto first = a.preflight_offer(kLinkA, kOtherId, clock.now());
  ASSERT_EQ(code_of(first), pn_gate::kPass);
  EXPECT_EQ(code_of(a.preflight_offer(kLinkA, kThirdId, clock.now())), pn_gate::kOfferPending);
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
  ASSERT_EQ(a.commit_validated_offer(std::move(cand), 1, clock.now()), pn_gate::kRecordCreated);
  EXPECT_EQ(copy.token.use_count(), 1);
  EXPECT_EQ(a.commit_validated_offer(copy, 1, clock.now()), pn_gate::kStaleCandidate);
  EXPECT_EQ(a.record(kLinkA),
            (PnInboundRecord{1, 0, kThirdId, PnInboundAdmission::peer_destination_hash(kThirdId)}));
  EXPECT_EQ(code_of(a.preflight_offer(kLinkA, kOtherId, clock.now())), pn_gate::kLinkHasRecord);

  // Nothing wanted: committed without a record; a discarded candidate reports whether it was there.
  EXPECT_EQ(a.link_closed(kLinkB), 3);
  auto empty = a.preflight_offer(kLinkB, kOtherId, clock.now());
  ASSERT_EQ(a.commit_validated_offer(std::get<PnOfferCandidate>(std::move(empty)), 0, clock.now()),
            pn_gate::kNothingWanted);
  EXPECT_FALSE(a.record(kLinkB));
  auto d = a.preflight_offer(kLinkB, kOtherId, clock.now());
  PnOfferCandidate d_copy = std::get<PnOfferCandidate>(d);
  EXPECT_FALSE(a.discard_candidate(std::get<PnOfferCandidate>(std::move(d))));
  EXPECT_TRUE(a.discard_candidate(std::move(d_copy)));
  EXPECT_EQ(a.pending_candidate_count(), 0u);
}

TEST(PnInboundGates, CommitRunsTheGatesAgain) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 1});
  auto cand = a.preflight_offer(kLinkA, kOtherId, clock.now());
  ASSERT_EQ(code_of(cand), pn_gate::kPass);
  put_record(a, kLinkB, kThirdId, 1, clock.now());
  EXPECT_EQ(a.commit_validated_offer(std::get<PnOfferCandidate>(std::move(cand)), 2, clock.now()),
            pn_gate::kSyncsFull);
  EXPECT_FALSE(a.record(kLinkA));
  EXPECT_EQ(a.pending_candidate_count(), 0u);
}

TEST(PnInboundRecords, TransitionsReturnTheirCodes) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 8});
  EXPECT_EQ(a.resource_started(kLinkA), 255);
  EXPECT_EQ(a.resource_concluded(kLinkA), 255);
  EXPECT_EQ(a.validation_concluded(kLinkA, 0, clock.now()), std::make_pair(std::uint8_t{254}, std::uint8_t{4}));
  EXPECT_EQ(a.resource_failed(kLinkA), 4);
  EXPECT_EQ(a.link_closed(kLinkA), 4);

  put_record(a, kLinkA, kOtherId, 0, clock.now());
  EXPECT_EQ(a.resource_concluded(kLinkA), 0);
  EXPECT_EQ(a.validation_concluded(kLinkA, 0, clock.now()), std::make_pair(std::uint8_t{0}, std::uint8_t{2}));
  EXPECT_EQ(a.resource_started(kLinkA), pn_gate::kMoved);
  EXPECT_EQ(a.resource_started(kLinkA), 1);
  EXPECT_EQ(a.record(kLinkA)->state, 1);
  EXPECT_EQ(a.validation_concluded(kLinkA, 0, clock.now()), std::make_pair(std::uint8_t{1}, std::uint8_t{2}));
  EXPECT_EQ(a.resource_concluded(kLinkA), pn_gate::kMoved);
  EXPECT_EQ(a.resource_concluded(kLinkA), 2);
  EXPECT_EQ(a.validation_concluded(kLinkA, 0, clock.now()), std::make_pair(std::uint8_t{254}, std::uint8_t{2}));
  EXPECT_FALSE(a.record(kLinkA));
  EXPECT_EQ(a.throttle_count(), 0u);

  using Remove = std::uint8_t (PnInboundAdmission::*)(const Hash16Bytes&);
  for (Remove remove : {&PnInboundAdmission::resource_rejected, &PnInboundAdmission::resource_failed,
                        &PnInboundAdmission::resource_cancelled, &PnInboundAdmission::link_closed}) {
    for (std::uint8_t state = 0; state <= 2; ++state) {
      put_record(a, kLinkB, kThirdId, state, clock.now());
      EXPECT_EQ((a.*remove)(kLinkB), state);
      EXPECT_FALSE(a.record(kLinkB));
    }
  }
}

TEST(PnInboundThrottle, InvalidStampRefusesThePeerFor180Seconds) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 8});
  put_record(a, kLinkA, kOtherId, 2, clock.now());
  const auto start = clock.now();
  EXPECT_EQ(a.validation_concluded(kLinkA, 1, start), std::make_pair(std::uint8_t{254}, std::uint8_t{2}));
  EXPECT_EQ(a.throttle_count(), 1u);
  EXPECT_EQ(pn_gate_reply_code(code_of(a.preflight_offer(kLinkA, kOtherId, clock.now()))), 0xF6);
  const auto on_b = a.preflight_offer(kLinkB, kThirdId, clock.now());
  EXPECT_EQ(code_of(on_b), pn_gate::kPass);
  clock.advance(std::chrono::seconds(180) - std::chrono::nanoseconds(1));
  EXPECT_EQ(code_of(a.preflight_offer(kLinkA, kOtherId, clock.now())), pn_gate::kThrottled);
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(code_of(a.preflight_offer(kLinkA, kOtherId, clock.now())), pn_gate::kPass);
  EXPECT_EQ(a.throttle_count(), 0u);

  // A later deadline stays; an earlier one is replaced; an all-zero hash installs nothing.
  const auto dest = PnInboundAdmission::peer_destination_hash(kOtherId);
  const auto late = a.install_invalid_stamp_throttle(dest, clock.now() + std::chrono::seconds(100));
  EXPECT_EQ(a.install_invalid_stamp_throttle(dest, clock.now()), late);
  EXPECT_EQ(late, clock.now() + std::chrono::seconds(280));
  a.install_invalid_stamp_throttle(Hash16Bytes{}, clock.now());
  EXPECT_EQ(a.throttle_count(), 1u);
  // Near the end of the clock the deadline is the largest instant.
  EXPECT_EQ(a.install_invalid_stamp_throttle(h16(9), Instant::max() - std::chrono::seconds(1)), Instant::max());
}

TEST(PnInboundThrottle, FloodOfThrottledPeersStaysBounded) {
  ManualClock clock;
  PnInboundAdmission a(PnInboundLimits{.max_inbound_syncs = 8});
  const auto first = PnInboundAdmission::peer_destination_hash(h16(0x10, 0));
  a.install_invalid_stamp_throttle(first, clock.now());
  clock.advance(std::chrono::milliseconds(1));
  for (std::size_t i = 0; i < kMaxInvalidStampThrottles + 100; ++i) {
    Hash16Bytes d{};
    d[0] = 0x77;
    d[1] = static_cast<std::uint8_t>(i);
    d[2] = static_cast<std::uint8_t>(i >> 8);
    a.install_invalid_stamp_throttle(d, clock.now() + std::chrono::seconds(1));
  }
  EXPECT_EQ(a.throttle_count(), kMaxInvalidStampThrottles);
  EXPECT_EQ(a.check_offer_gates(kLinkA, first, clock.now()), pn_gate::kPass);
}

}  // namespace
}  // namespace epistra::propagation::propagation_admission_test
