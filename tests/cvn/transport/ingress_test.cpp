// Ingress control on a manual clock: when announce and path-request bursts start and end, how held
// announces wait and come out, and how overrides build a controller.
#include "cvn/platform/clock.hpp"
#include "cvn/transport/ingress.hpp"
#include "cvn/transport/interface_ownership.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace cvn::transport::ingress_test {
namespace {

using namespace std::chrono_literals;

// The other 15 bytes are zero, so equal arguments give equal destinations, which is how a test
// replaces a held announce.
wire::DestHash dest(std::uint8_t b) { return wire::DestHash(std::array<std::uint8_t, 16>{b}); }

// The raw bytes repeat the destination and the hop count, so a test can tell which announce came
// out even when two had the same destination.
HeldAnnounce held(std::uint8_t d, std::uint8_t hops) {
  return HeldAnnounce{.raw = make_shared_bytes(Bytes{d, hops}), .destination = dest(d), .interface_id = 3, .hops = hops};
}

// `count` arrivals evenly spread over `span` seconds, ending now.
void arrivals(platform::ManualClock& clock, IngressController& c, int count, double span,
              void (IngressController::*record)() = &IngressController::received_announce) {
  for (int i = 0; i < count; ++i) {
    // The first arrival is at the current time and the remaining `count - 1` gaps fill the span:
    // 48 over 4 s are 4/47 s apart. A single arrival never reaches the division.
    if (i > 0) clock.advance_secs(span / (count - 1));
    (c.*record)();
  }
}

// A controller whose interface is past its "new" age (7,200 s by default).
IngressController old_controller(platform::ManualClock& clock) {
  // Age runs from construction, so the controller must be built before the clock moves. Exactly
  // 7,200 s already counts as old, as the 9.6/s case relies on.
  IngressController c(clock);
  clock.advance_secs(7200.0);
  return c;
}

TEST(IngressController, DefaultsDisabledAndOverrides) {
  platform::ManualClock clock;
  const IngressController c(clock);
  EXPECT_EQ(c.settings(), (IngressSettings{3.0, 10.0, 3.0, 8.0, 7200.0, 15.0, 15.0, 256, 5.0, 5.0, true, false}));

  IngressController off = IngressController::disabled(clock);
  // 48 per second is far above each default threshold, so only the disabled state can explain the
  // two false answers.
  arrivals(clock, off, 48, 1.0);
  arrivals(clock, off, 48, 1.0, &IngressController::received_path_request);
  EXPECT_FALSE(off.should_ingress_limit());
  EXPECT_FALSE(off.should_ingress_limit_pr());

  IngressOverrides o;
  o.ic_burst_freq = 20.0;
  o.ic_max_held_announces = 4;
  o.egress_control = true;
  auto tuned = IngressController::try_with_overrides(o, clock);
  ASSERT_TRUE(tuned);
  EXPECT_EQ(tuned->settings().ic_burst_freq, 20.0);
  EXPECT_EQ(tuned->settings().ic_max_held_announces, 4u);
  EXPECT_TRUE(tuned->settings().egress_control);
  EXPECT_EQ(tuned->settings().ic_burst_freq_new, 3.0) << "absent keys keep the default";

  struct Bad {
    IngressOverrides overrides;
    const char* key = "";
  };
  std::vector<Bad> bad(3);
  bad[0].overrides.ic_burst_freq = -1.0;
  bad[0].key = "ic_burst_freq";
  // Finite and positive, but too large to be held as a duration, so this tests the last part of
  // the error message.
  bad[1].overrides.ic_new_time = 1e300;
  bad[1].key = "ic_new_time";
  // Two values are bad here; the error names the frequency and not the hold.
  bad[2].overrides.ic_burst_freq_new = NAN;
  bad[2].overrides.ic_burst_hold = -1.0;
  bad[2].key = "ic_burst_freq_new";
  for (const auto& [overrides, key] : bad) {
    auto r = IngressController::try_with_overrides(overrides, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key(), key);
    EXPECT_EQ(r.error().message(),
              std::string("invalid ingress override ") + key + ": must be finite, nonnegative and representable");
  }
}

TEST(IngressController, ByInterfaceRole) {
  platform::ManualClock clock;
  IngressOverrides bad;
  bad.ic_burst_penalty = -1.0;
  // A local client would get a disabled controller anyway, but a bad override is still reported
  // and not ignored along with the rest.
  auto refused = ingress_for_role(InterfaceRole::local_client, bad, clock);
  ASSERT_FALSE(refused) << "overrides are validated first, whatever the role";
  EXPECT_EQ(refused.error().key(), "ic_burst_penalty");

  IngressOverrides tuned;
  tuned.ic_burst_freq = 1.0;
  // Valid overrides do not switch control on for these two roles; only the other roles use them.
  EXPECT_FALSE(ingress_for_role(InterfaceRole::local_client, tuned, clock)->is_enabled());
  EXPECT_FALSE(ingress_for_role(InterfaceRole::shared_instance_peer, tuned, clock)->is_enabled());
  EXPECT_EQ(ingress_for_role(InterfaceRole::normal, tuned, clock)->settings().ic_burst_freq, 1.0);
  EXPECT_EQ(ingress_for_role(InterfaceRole::shared_server, {}, clock)->settings(), IngressSettings{});
}

TEST(IngressController, WhenAnAnnounceBurstStarts) {
  struct Case {
    const char* name;
    bool old_interface;
    int count;
    double span;
    bool burst;
  };
  // The frequency is the number of arrivals divided by the age of the oldest: 48 / 4 = 12. By that
  // sum the last case would give 2 / 0.01 = 200, but at least three arrivals are needed before
  // there is a frequency.
  for (const auto& c : std::vector<Case>{
           {"48 in 4 s on an old interface: 12/s above 10", true, 48, 4.0, true},
           {"48 in 5 s on an old interface: 9.6/s", true, 48, 5.0, false},
           {"48 in 10 s on a new interface: 4.8/s above 3", false, 48, 10.0, true},
           {"48 in 20 s on a new interface: 2.4/s", false, 48, 20.0, false},
           {"two arrivals count as no frequency", true, 2, 0.01, false},
       }) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock;
    IngressController ic = c.old_interface ? old_controller(clock) : IngressController(clock);
    arrivals(clock, ic, c.count, c.span);
    // This question must be asked first: it is the call that starts a burst, and the next line
    // only sees the result.
    EXPECT_EQ(ic.should_ingress_limit(), c.burst);
    EXPECT_EQ(ic.announce_burst_active(), c.burst);
  }
}

TEST(IngressController, BurstLastsItsHoldAndEndsOnACallThatStillLimits) {
  platform::ManualClock clock;
  IngressController ic = old_controller(clock);
  arrivals(clock, ic, 48, 4.0);
  ASSERT_TRUE(ic.should_ingress_limit());  // burst starts here (t = 4)

  // The oldest arrival is now 10 s old, so 48 / 10 = 4.8, well under the 10 that started the
  // burst. The hold alone keeps it going.
  clock.advance_secs(6.0);  // frequency has dropped to 4.8/s, but only 6 s of the 15 s hold passed
  EXPECT_TRUE(ic.should_ingress_limit());
  EXPECT_TRUE(ic.announce_burst_active());

  clock.advance_secs(9.5);  // 15.5 s into the burst, quiet
  EXPECT_TRUE(ic.should_ingress_limit()) << "the call that ends the burst still limits";
  EXPECT_FALSE(ic.announce_burst_active());
  // Only the call after the one that ended the burst lets announces through, so a caller sees one
  // more limited answer than the hold suggests.
  EXPECT_FALSE(ic.should_ingress_limit());
}

TEST(IngressController, BurstNeedsSixArrivalsOnRecordToEnd) {
  platform::ManualClock clock;
  IngressController ic = old_controller(clock);
  arrivals(clock, ic, 3, 0.1);
  ASSERT_TRUE(ic.should_ingress_limit());  // 3 in 0.1 s
  // Twice the 15 s hold, and quiet: time and frequency would both allow an end, which leaves the
  // number of arrivals as the reason it goes on.
  clock.advance_secs(30.0);
  EXPECT_TRUE(ic.should_ingress_limit());
  EXPECT_TRUE(ic.announce_burst_active()) << "fewer than 6 arrivals recorded";
  // Slow arrivals: the burst ends on the first call that finds 6 on record (after that call has
  // dropped its one stale entry), never before.
  bool ended = false;
  // The bound makes a burst that never ends fail the check after the loop instead of running
  // forever.
  for (int i = 0; i < 10 && !ended; ++i) {
    clock.advance_secs(1.0);
    ic.received_announce();
    EXPECT_TRUE(ic.should_ingress_limit());
    ended = !ic.announce_burst_active();
    // The size is read after the decision, so an entry which that call dropped is no longer
    // counted.
    EXPECT_EQ(ended, ic.received_announces().size() >= 6) << "arrival " << i;
  }
  EXPECT_TRUE(ended);
}

TEST(IngressController, HeldAnnouncesLeaveFromFifteenSecondsOnePerFiveFewestHopsFirst) {
  platform::ManualClock clock;
  IngressController ic = old_controller(clock);
  arrivals(clock, ic, 48, 4.0);
  ASSERT_TRUE(ic.should_ingress_limit());
  // The burst started in the call just above, with the clock standing still, so the offsets below
  // are measured from its exact start.
  const platform::Instant burst_start = clock.now();

  ic.hold_announce(held(1, 5));
  ic.hold_announce(held(2, 2));
  ic.hold_announce(held(3, 9));
  // The newer announce wins although it has more hops, 7 against 5. With the 127-hop one refused,
  // destinations 1, 2 and 3 remain.
  ic.hold_announce(held(1, 7));  // replaces destination 1's announce
  ic.hold_announce(held(4, 127));  // too far to keep
  EXPECT_EQ(ic.held_count(), 3u);

  // Sets the time as an offset from the burst's start, so the boundaries at 15.0 and 20.0 do not
  // gather rounding from earlier steps. It can only be used with increasing offsets.
  auto at = [&](double secs) { clock.advance_to(burst_start + std::chrono::duration_cast<platform::Duration>(
                                                                  std::chrono::duration<double>(secs))); };
  at(14.9);
  EXPECT_FALSE(ic.try_release_held()) << "the burst penalty has not passed";
  at(15.0);
  auto first = ic.try_release_held();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->destination, dest(2));
  EXPECT_EQ(first->hops, 2);
  // 4.9 s after the release at 15.0; the next one is possible at 20.0.
  at(19.9);
  EXPECT_FALSE(ic.try_release_held()) << "one release per 5 s";
  at(20.0);
  auto second = ic.try_release_held();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->destination, dest(1));
  EXPECT_EQ(second->hops, 7) << "the replacement, not the first announce";
  EXPECT_EQ(*second->raw, (Bytes{1, 7}));

  // A fresh burst of arrivals keeps the rest in.
  at(24.0);
  // These end at 25 s, when the 5 s since the last release have passed, so it is the 48 per second
  // that keeps the announce in.
  arrivals(clock, ic, 48, 1.0);
  EXPECT_FALSE(ic.try_release_held());
  // At 45 s the 48 arrivals reach back 21 s, about 2.3 per second, so the last announce may leave.
  clock.advance_secs(20.0);
  auto third = ic.try_release_held();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->destination, dest(3));
  EXPECT_FALSE(ic.try_release_held());
  EXPECT_EQ(ic.held_count(), 0u);
}

TEST(IngressController, HoldsAtMostItsCapacity) {
  platform::ManualClock clock;
  IngressController ic(clock);
  for (int i = 0; i < 257; ++i) {
    auto a = held(0, 1);
    // Two bytes are needed for 257 different destinations: number 256 becomes {0, 1}, not a second
    // {0, 0}. It is the one refused for lack of room.
    a.destination = wire::DestHash(std::array<std::uint8_t, 16>{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
    ic.hold_announce(a);
  }
  EXPECT_EQ(ic.held_count(), 256u);
  ic.hold_announce(held(0, 3));  // destination 0 is held: replaced, not refused
  EXPECT_EQ(ic.held_count(), 256u);
}

TEST(IngressController, PathRequestBurstEndsAfterItsHold) {
  platform::ManualClock clock;
  IngressController ic = old_controller(clock);
  // 9.6 per second would not start an announce burst on an old interface, whose threshold is 10;
  // path requests have their own, lower one.
  arrivals(clock, ic, 48, 5.0, &IngressController::received_path_request);  // 9.6/s above 8
  EXPECT_TRUE(ic.should_ingress_limit_pr());
  EXPECT_FALSE(ic.should_ingress_limit()) << "announces have their own history";
  clock.advance_secs(15.5);
  EXPECT_TRUE(ic.should_ingress_limit_pr());
  EXPECT_FALSE(ic.path_request_burst_active());
  EXPECT_FALSE(ic.should_ingress_limit_pr());
}

TEST(IngressFrequency, DecisionsDropOneStaleEntryReportsDropNone) {
  platform::ManualClock clock;
  IngressHistory h;
  for (int i = 0; i < 5; ++i) {
    h.push_back(clock.now());
    clock.advance_secs(1.0);
  }
  clock.advance_secs(8.0);  // ages now 13, 12, 11, 10, 9 s
  // The report leaves out arrivals older than the window and divides by the age of the oldest one
  // left, 10 s. An arrival exactly as old as the window still counts.
  EXPECT_DOUBLE_EQ(frequency_from_deque(h, 1, 10s, clock.now()), 2.0 / 10.0);  // 10 s and 9 s count
  // The count must be greater than the second argument: two arrivals are enough for 1 but not for
  // 2.
  EXPECT_EQ(frequency_from_deque(h, 2, 10s, clock.now()), 0.0);
  // The decision counts all five, stale ones included, over the oldest's 13 s, and then drops that
  // one. Finding five also shows that the two reports above removed nothing.
  EXPECT_DOUBLE_EQ(frequency_from_deque_mut(h, 2, 10s, clock.now()), 5.0 / 13.0);
  EXPECT_EQ(h.size(), 4u);
  // Four arrivals are not more than 4, so there is no frequency, and the oldest stays although it
  // is 12 s old.
  EXPECT_EQ(frequency_from_deque_mut(h, 4, 10s, clock.now()), 0.0);
  EXPECT_EQ(h.size(), 4u);

  IngressController ic(clock);
  for (int i = 0; i < 60; ++i) ic.received_announce();
  EXPECT_EQ(ic.received_announces().size(), kIngressHistoryLength);
}

// The history keeps the newest instants in arrival order however often it has wrapped, and a copy
// (an interface record copied or moved) goes on apart from its original.
TEST(IngressFrequency, HistoryKeepsTheNewestInOrderAcrossWrapsAndCopies) {
  platform::ManualClock clock;
  const platform::Instant start = clock.now();
  auto at = [&](int s) { return start + std::chrono::seconds(s); };
  // Reads the history through its iterators, so the comparisons also check the order across the
  // point where the storage wraps.
  auto seconds_of = [&](const IngressHistory& h) {
    std::vector<long> out;
    for (const auto& t : h) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
    return out;
  };
  std::vector<long> expected;
  IngressHistory h;
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
  h.pop_front();  // nothing to drop
  EXPECT_TRUE(h.empty());
  for (int i = 0; i < 130; ++i) h.push_back(at(i));  // wrapped twice and a bit
  // 130 arrivals with room for 48 leave seconds 82 to 129.
  for (int i = 130 - static_cast<int>(kIngressHistoryLength); i < 130; ++i) expected.push_back(i);
  EXPECT_EQ(h.size(), kIngressHistoryLength);
  EXPECT_EQ(h.front(), at(82));
  EXPECT_EQ(h.back(), at(129));
  EXPECT_EQ(seconds_of(h), expected);

  // Taken while the history is full and wrapped; the changes to `h` below must not reach it.
  IngressHistory copy = h;
  for (int i = 0; i < 5; ++i) h.pop_front();
  h.push_back(at(500));
  // 48 less five dropped plus one added is 44, with second 87 now the oldest.
  EXPECT_EQ(h.size(), kIngressHistoryLength - 4);
  EXPECT_EQ(h.front(), at(87));
  EXPECT_EQ(h.back(), at(500));
  EXPECT_EQ(seconds_of(copy), expected);
  // A decision reads the oldest instant and drops it once stale, through the wrap.
  EXPECT_DOUBLE_EQ(frequency_from_deque_mut(h, 1, 10s, at(500)), static_cast<double>(kIngressHistoryLength - 4) / 413.0);
  // Second 87 was 413 s old, far outside the 10 s window, so the decision counted it and then
  // removed it.
  EXPECT_EQ(h.front(), at(88));
}

}  // namespace
}  // namespace cvn::transport::ingress_test
