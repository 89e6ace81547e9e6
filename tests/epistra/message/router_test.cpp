// The router's outbound side on a manual wall clock: direct planning over whole attempt budgets,
// the plan table, the pass's rules (size boundary, expiry, pass limit, due times, propagated
// messages), the announce triggers, completion marks, the stamp-cost cache with its bound, and
// submissions with and without a runtime; background stamps on a real blocking pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/transport/messages.hpp"
#include "values.hpp"
#include "epistra/message/handlers.hpp"
#include "epistra/message/router.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::message::router_test {
namespace {

using test_values::filled_hash;
namespace hex = cvn::platform::hex;
namespace log = cvn::platform::log;
using cvn::Bytes;
using Plan = DirectDeliveryPlan;

// Tests give times as offsets from this wall time. It is far from 0, which matters because a
// `last_attempt` or `next_attempt` of 0.0 means "not set".
constexpr double kT0 = 1'700'000'000.0;

// What a message's callbacks saw.
struct Seen {
  // The callbacks only add to these counts, so a test that expects 1 also proves that a callback
  // did not run twice.
  int failed = 0;
  int delivered = 0;
  // Stays 0 until a callback runs; the rejected case in CompletionMarks relies on this to show
  // that none did.
  std::uint8_t state = 0;
};

// Both callbacks hold the shared pointer by value, so the counts can still be read after the
// message has been moved into the router and destroyed there. The state is copied while the
// callback runs, so it shows what the owner of the callback would see at that moment, not a later
// value.
void watch_callbacks(EpMessage& m, const std::shared_ptr<Seen>& seen) {
  m.metadata().failed_callback = [seen](const EpMessage& x) {
    ++seen->failed;
    seen->state = x.metadata().state;
  };
  m.metadata().delivered_callback = [seen](const EpMessage& x) {
    ++seen->delivered;
    seen->state = x.metadata().state;
  };
}

// Builds a lookup that gives the same answer for each destination. The input is captured by value,
// so the lookup may outlive the argument; `std::nullopt` stands for a lookup that knows nothing
// about the destination.
DirectPlanLookup always(std::optional<DirectDeliveryPlanInput> input) {
  return [input](const Hash16&) { return input; };
}

// A route of 3 hops, a known path and no link yet: the combination for which the planner answers
// `StartNewLink { hops: 3 }`.
const DirectDeliveryPlanInput kReachable{DirectRouteSnapshot(filled_hash(0x5a), 3), true, ReusableLinkState::Absent};

// Makes messages at each stage the router accepts: a draft, a signed message that still needs its
// stamp decided, and a finalised message ready for `try_send`. All of them take their time from
// `clock_`, so a test sets the wall time before it makes a message whose age matters.
class MessageMaker {
 protected:
  explicit MessageMaker(double start) : clock_(start), key_(cvn::crypto::Ed25519PrivateKey::generate()) {}

  // The size of the message is steered through `content`, and `max_bytes` can be lowered to make a
  // message with no room left for a stamp. Errors are reported with EXPECT because the ASSERT
  // macros need a function that returns void.
  EpMessageDraft draft(std::uint8_t method, std::uint8_t to, std::size_t content,
                       std::size_t max_bytes = kDefaultMaxBytes) {
    auto d = EpMessageDraft::create_with_limits(filled_hash(to), filled_hash(0x33), Bytes{'t'}, Bytes(content, 'c'),
                                                method, max_bytes, kDefaultMaxFields, clock_);
    EXPECT_TRUE(d) << d.error().message();
    return std::move(*d);
  }
  SignedEpMessage signed_message(EpMessageDraft d) {
    auto s = sign(std::move(d), key_);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  // The cost is set on the message after signing, so a case can choose any cost, or none, without
  // going through the router's stamp-cost cache.
  SignedEpMessage signed_message(std::uint8_t method, std::optional<std::uint8_t> cost, std::uint8_t to = 0x5a) {
    SignedEpMessage s = signed_message(draft(method, to, 4));
    s.recipient_stamp_cost = cost;
    return s;
  }
  // Finalised without a stamp, so the message can go straight to `try_send` and skips the cost and
  // stamp steps of `submit_signed`.
  EpMessage message(std::uint8_t method, std::uint8_t to = 0x5a, std::size_t content = 4) {
    auto m = SignedEpMessage::finalize(signed_message(draft(method, to, content)), RecipientStamp::none());
    EXPECT_TRUE(m) << m.error().message();
    return std::move(*m);
  }
  // A message whose payload (the wire image after its header) is exactly `payload` bytes.
  EpMessage message_with_payload(std::uint8_t method, std::size_t payload) {
    // Tries content lengths upwards until the wire length fits, so the test need not know how many
    // bytes the title, the fields and the encoding add. The content is part of the payload, so
    // lengths above `payload` need no try.
    for (std::size_t content = 0; content <= payload; ++content) {
      EpMessageDraft d = draft(method, 0x5a, content);
      if (*d.checked_wire_len() == kWireHeaderBytes + payload) {
        auto m = SignedEpMessage::finalize(signed_message(std::move(d)), RecipientStamp::none());
        EXPECT_EQ(m->wire().size(), kWireHeaderBytes + payload);
        return std::move(*m);
      }
    }
    // The test has failed by now; the ordinary message below only gives the caller a value to go
    // on with.
    ADD_FAILURE() << "no content length gives a payload of " << payload;
    return message(method);
  }

  // Routers are built on this clock and see later `set_wall` calls, so it has to outlive them. As
  // a base class member it is built before, and destroyed after, the members of the fixtures.
  cvn::platform::ManualClock clock_;
  cvn::crypto::Ed25519PrivateKey key_;
};

class Router : public MessageMaker, public ::testing::Test {
 protected:
  Router() : MessageMaker(kT0), router_(RouterConfig{}, clock_) {}

  // Moves the clock to an absolute wall time and runs one pass. Nothing happens between calls, so
  // a test decides exactly which moments the router gets to see. The default lookup knows no
  // route, path or link.
  std::vector<OutboundAction> pass_at(double at, const DirectPlanLookup& lookup = always(std::nullopt)) {
    clock_.set_wall(at);
    return router_.process_outbound_with_direct(lookup);
  }
  // The id is read before the move, since the message belongs to the router afterwards.
  MessageId queue(EpMessage m) {
    const MessageId id = m.message_id();
    EXPECT_TRUE(router_.try_send(std::move(m)));
    return id;
  }

  EpmRouter router_;
};

// --- direct planning over a whole budget ------------------------------------------------------------

TEST_F(Router, DirectMessageWithRouteStartsFourLinksDefersTwiceThenFails) {
  auto seen = std::make_shared<Seen>();
  EpMessage m = message(kMethodDirect);
  watch_callbacks(m, seen);
  queue(std::move(m));
  // `attempts` and `next_attempt` are the values expected after the pass at `at`, whether or not
  // that pass gave an action.
  struct Step {
    double at;
    std::optional<std::string> plan;  // the Direct action's plan, or no action
    std::uint32_t attempts;
    double next_attempt;
  };
  // Each counted attempt books the next one 10 s later, so the pass at 9.5 does nothing and the
  // one at 10 makes attempt 2. Attempts 1 to 4 start links at 0, 10, 20 and 30. Attempts 5 and 6,
  // at 40 and 50, are counted and booked but give no action, which leaves the last link time to
  // finish.
  const Step steps[] = {
      {0, "StartNewLink { hops: 3 }", 1, 10},  {9.5, {}, 1, 10}, {10, "StartNewLink { hops: 3 }", 2, 20},
      {20, "StartNewLink { hops: 3 }", 3, 30}, {30, "StartNewLink { hops: 3 }", 4, 40},
      {40, {}, 5, 50},  // DeferTerminalFailure: counted, no action
      {45, {}, 5, 50},  {50, {}, 6, 60},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    auto actions = pass_at(kT0 + s.at, always(kReachable));
    ASSERT_EQ(actions.size(), s.plan ? 1u : 0u);
    if (s.plan) {
      const auto* direct = actions[0].get_if<OutboundAction::Direct>();
      ASSERT_TRUE(direct);
      EXPECT_EQ(direct->plan.debug(), *s.plan);
      EXPECT_EQ(direct->destination_hash, filled_hash(0x5a));
      EXPECT_EQ(direct->message.metadata().delivery_attempts, s.attempts);
    }
    ASSERT_EQ(router_.outbound_queue().size(), 1u);
    const MessageMetadata& md = router_.outbound_queue()[0].metadata();
    EXPECT_EQ(md.delivery_attempts, s.attempts);
    // The offsets are whole or half seconds, which a double holds exactly at this size, so
    // comparing for equality is sound.
    EXPECT_EQ(md.next_attempt, kT0 + s.next_attempt);
    // The sending state comes from the pass and not from the planner: in PlanTable,
    // `plan_direct_delivery` alone gives the same plan and leaves the state at outbound.
    EXPECT_EQ(md.state, kStateSending);
    EXPECT_EQ(md.progress, 0.03);
  }
  EXPECT_EQ(seen->failed, 0);
  // The next pass, due or not, fails it.
  auto last = pass_at(kT0 + 50.5, always(kReachable));
  // `next_attempt` is 60 here, yet the pass at 50.5 acts: spent attempts are looked at before the
  // due time.
  ASSERT_EQ(last.size(), 1u);
  ASSERT_TRUE(last[0].get_if<OutboundAction::Failed>());
  EXPECT_EQ(last[0].message().metadata().state, kStateFailed);
  EXPECT_EQ(seen->failed, 1);
  EXPECT_EQ(seen->state, kStateFailed);
  EXPECT_TRUE(router_.outbound_queue().empty());
}

// Without a path each attempt is a path request that books the next one 7 s later, so the six fall
// at 0, 7, 14, 21, 28 and 35. Unlike link starts, attempts 5 and 6 still give an action.
TEST_F(Router, DirectMessageWithoutPathRequestsSixPathsThenFails) {
  auto seen = std::make_shared<Seen>();
  EpMessage m = message(kMethodDirect);
  watch_callbacks(m, seen);
  queue(std::move(m));
  for (int n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    if (n > 0) {
      // Half a second early, for example at 6.5 when the next attempt is booked for 7, the pass
      // must neither act nor count an attempt.
      EXPECT_TRUE(pass_at(kT0 + 7 * n - 0.5).empty());  // not due yet
    }
    auto actions = pass_at(kT0 + 7 * n);  // the lookup knows nothing: no route, no path, no link
    ASSERT_EQ(actions.size(), 1u);
    // The flag is false because there is no existing path to drop; it is true when a link has gone
    // stale.
    EXPECT_EQ(actions[0].get_if<OutboundAction::Direct>()->plan, (Plan{Plan::RequestPath{false}}));
    EXPECT_EQ(router_.outbound_queue()[0].metadata().delivery_attempts, static_cast<std::uint32_t>(n + 1));
    EXPECT_EQ(router_.outbound_queue()[0].metadata().progress, 0.01);
  }
  // The sixth request booked the next attempt for 42, but with six attempts counted the message
  // fails on the next pass, here at 35.5.
  auto last = pass_at(kT0 + 35.5);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].get_if<OutboundAction::Failed>());
  EXPECT_EQ(seen->failed, 1);
}

// The state of a link can change at any moment, so for these two states the pass plans the message
// again each time, without waiting for its due time and without using up the attempt budget.
TEST_F(Router, BusyAndStaleLinksArePlannedOnEveryPassWithoutCountingAttempts) {
  EpMessage m = message(kMethodDirect);
  m.metadata().next_attempt = kT0 + 1000.0;  // not due
  const MessageId id = queue(std::move(m));
  for (double at : {0.0, 0.1, 0.2}) {
    // A busy link means waiting for it, so three passes give three identical plans and leave the
    // attempt count and the due time as they were.
    auto actions = pass_at(kT0 + at, always(DirectDeliveryPlanInput{kReachable.route, true, ReusableLinkState::Busy}));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].get_if<OutboundAction::Direct>()->plan, (Plan{Plan::WaitForReusableLink{}}));
  }
  EXPECT_EQ(router_.outbound_queue()[0].metadata().delivery_attempts, 0u);
  EXPECT_EQ(router_.outbound_queue()[0].metadata().next_attempt, kT0 + 1000.0);
  for (double at : {1.0, 1.5}) {
    auto actions = pass_at(kT0 + at, always(DirectDeliveryPlanInput{kReachable.route, true, ReusableLinkState::Stale}));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].get_if<OutboundAction::Direct>()->plan, (Plan{Plan::RequestPath{true}}));
    // A stale link does move the due time, to 7 s after each pass: the pass at 1.0 gives 8.0 and
    // the one at 1.5 gives 8.5, in place of the 1000 set at the start.
    EXPECT_EQ(router_.outbound_queue()[0].metadata().next_attempt, kT0 + at + 7.0);
  }
  EXPECT_EQ(router_.outbound_queue()[0].metadata().delivery_attempts, 0u);
  // The owner's path request moves the next attempt itself.
  EXPECT_TRUE(router_.defer_outbound_for_path_request(id, kT0 + 100.0));
  // The new time is the given time plus the same 7 s wait, 100 + 7 = 107. It counts from the
  // argument, not from the clock, which still stands at 1.5.
  EXPECT_EQ(router_.outbound_queue()[0].metadata().next_attempt, kT0 + 107.0);
  // An id that matches no queued message changes nothing and gives false.
  EXPECT_FALSE(router_.defer_outbound_for_path_request(MessageId{}, kT0 + 100.0));
}

// Calls the planner directly, without queue or pass, so each row shows what `plan_direct_delivery`
// itself writes into the metadata.
TEST_F(Router, PlanTable) {
  struct Case {
    const char* name;
    // Kept as a raw byte and cast below, so that rows can also use bytes such as 1 and 9, which
    // the planner reads as stale and absent.
    std::uint8_t link;
    bool path_known;
    std::optional<std::uint8_t> hops;
    std::uint32_t attempts_before;
    double progress_before;
    const char* plan;
    std::uint8_t code;
    std::uint32_t attempts_after;
    double next_attempt;  // after, relative to now (0: unchanged at 0)
    double progress;
    std::uint8_t state;
  };
  // The rows show the order of decisions. Six spent attempts fail the message even when its link
  // is ready. Next comes the link state: ready, busy and stale count no attempt. Only an absent
  // link counts one, then needs both a path and a route to start a link; with 4 attempts before,
  // the count becomes 5 and the plan is to defer.
  const Case cases[] = {
      {"ready", 4, true, 2, 0, 0.0, "UseReusableLink", 0, 0, 0, 0.05, kStateSending},
      {"ready keeps higher progress", 4, true, 2, 0, 0.5, "UseReusableLink", 0, 0, 0, 0.5, kStateSending},
      {"busy", 3, true, 2, 0, 0.0, "WaitForReusableLink", 1, 0, 0, 0.0, kStateOutbound},
      {"stale", 0, true, 2, 0, 0.0, "RequestPath { drop_existing: true }", 3, 0, 7, 0.01, kStateOutbound},
      {"byte 1 reads as stale", 1, true, 2, 3, 0.0, "RequestPath { drop_existing: true }", 3, 3, 7, 0.01,
       kStateOutbound},
      {"absent, no path", 2, false, 2, 0, 0.0, "RequestPath { drop_existing: false }", 3, 1, 7, 0.01, kStateOutbound},
      {"absent, no path, fifth attempt", 2, false, {}, 4, 0.0, "RequestPath { drop_existing: false }", 3, 5, 7, 0.01,
       kStateOutbound},
      {"absent, path, no route", 2, true, {}, 0, 0.0, "RequestPath { drop_existing: false }", 3, 1, 7, 0.01,
       kStateOutbound},
      {"absent, route of 0 hops", 2, true, 0, 0, 0.0, "StartNewLink { hops: 1 }", 2, 1, 10, 0.03, kStateOutbound},
      {"absent, fourth attempt", 2, true, 7, 3, 0.0, "StartNewLink { hops: 7 }", 2, 4, 10, 0.03, kStateOutbound},
      {"absent, fifth attempt", 2, true, 7, 4, 0.0, "DeferTerminalFailure", 4, 5, 10, 0.0, kStateOutbound},
      {"absent, sixth attempt", 2, true, 7, 5, 0.0, "DeferTerminalFailure", 4, 6, 10, 0.0, kStateOutbound},
      {"byte 9 reads as absent", 9, true, 2, 0, 0.0, "StartNewLink { hops: 2 }", 2, 1, 10, 0.03, kStateOutbound},
      {"attempts spent", 4, true, 2, 6, 0.0, "Fail", 5, 6, 0, 0.0, kStateFailed},
  };
  const double now = kT0 + 50.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    EpMessage m = message(kMethodDirect);
    watch_callbacks(m, seen);
    // Set by hand because this message never passes through `try_send`, which puts queued messages
    // into the outbound state.
    m.metadata().state = kStateOutbound;
    m.metadata().delivery_attempts = c.attempts_before;
    m.metadata().progress = c.progress_before;
    DirectDeliveryPlanInput input;
    // A row without hops leaves the input's default, which the planner treats as no known route.
    if (c.hops) input.route = DirectRouteSnapshot(filled_hash(0x5a), *c.hops);
    input.path_known = c.path_known;
    input.link_state = static_cast<ReusableLinkState>(c.link);
    const Plan plan = plan_direct_delivery(m, input, now);
    EXPECT_EQ(plan.debug(), c.plan);
    EXPECT_EQ(plan.code(), c.code);
    EXPECT_EQ(m.metadata().delivery_attempts, c.attempts_after);
    // `last_attempt` moves exactly when the attempt count does, so a stale link's path request
    // books a next attempt without recording one.
    EXPECT_EQ(m.metadata().last_attempt, c.attempts_after != c.attempts_before ? now : 0.0);
    EXPECT_EQ(m.metadata().next_attempt, c.next_attempt == 0 ? 0.0 : now + c.next_attempt);
    // Progress is only ever raised by these plans: a ready link lifts 0.0 to 0.05 but leaves 0.5
    // alone.
    EXPECT_EQ(m.metadata().progress, c.progress);
    EXPECT_EQ(m.metadata().state, c.state);
    EXPECT_EQ(seen->failed, c.state == kStateFailed ? 1 : 0);
  }
  // The snapshot itself turns 0 hops into 1, which is why the row with a route of 0 hops plans a
  // link of 1 hop.
  EXPECT_EQ(DirectRouteSnapshot(filled_hash(1), 0).hops, 1);
}

// --- the pass's rules -------------------------------------------------------------------------------

TEST_F(Router, OpportunisticPayloadBoundary) {
  // A payload of 311 bytes is the largest that stays opportunistic; one byte more turns the
  // message into a direct one.
  struct Case {
    std::size_t payload;
    std::uint8_t method;
  };
  for (const Case c : {Case{311, kMethodOpportunistic}, Case{312, kMethodDirect}}) {
    SCOPED_TRACE(c.payload);
    EpmRouter router(RouterConfig{}, clock_);
    ASSERT_TRUE(router.try_send(message_with_payload(kMethodOpportunistic, c.payload)));
    // The method is changed when the message is queued, so the queue shows it before any pass has
    // run.
    EXPECT_EQ(router.outbound_queue()[0].metadata().method, c.method);
    EXPECT_EQ(router.outbound_queue()[0].metadata().state, kStateOutbound);
    auto actions = router.process_outbound_with_direct(always(std::nullopt));
    ASSERT_EQ(actions.size(), 1u);
    if (c.method == kMethodOpportunistic) {
      const auto* sent = actions[0].get_if<OutboundAction::Opportunistic>();
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->destination_hash, filled_hash(0x5a));
      EXPECT_EQ(sent->message.metadata().state, kStateSent);
      EXPECT_EQ(sent->message.metadata().progress, 0.5);
      // An opportunistic message is done once handed out, so it leaves the queue with its action.
      // A direct one stays, because later passes may have to plan further attempts for it.
      EXPECT_TRUE(router.outbound_queue().empty());
    } else {
      EXPECT_TRUE(actions[0].get_if<OutboundAction::Direct>());
      EXPECT_EQ(router.outbound_queue().size(), 1u);
    }
  }
}

// Thirty days are 30 × 86,400 = 2,592,000 s. A message of exactly that age is kept, and one second
// more expires it.
TEST_F(Router, ThirtyDaysOldStaysOneSecondMoreExpiresWhateverTheMethod) {
  // Needed for the propagated message, which `try_send` refuses while no node is set.
  router_.outbound_propagation_node = filled_hash(0x77);
  for (std::uint8_t method : {kMethodOpportunistic, kMethodDirect, kMethodPropagated}) {
    SCOPED_TRACE(static_cast<int>(method));
    // Wound back for each method, since the message takes its creation time from the clock and the
    // previous round left it past the thirty days.
    clock_.set_wall(kT0);
    auto seen = std::make_shared<Seen>();
    EpMessage m = message(method);
    watch_callbacks(m, seen);
    m.metadata().next_attempt = kT0 + 1e8;  // never due here, so only expiry can act
    queue(std::move(m));
    EXPECT_TRUE(pass_at(kT0 + 2'592'000.0).empty());
    EXPECT_EQ(router_.outbound_queue().size(), 1u);
    auto actions = pass_at(kT0 + 2'592'001.0);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(actions[0].get_if<OutboundAction::Expired>());
    EXPECT_EQ(seen->failed, 1);
    // Expiry has its own action, but for the message itself it is a failure: same state and same
    // callback.
    EXPECT_EQ(seen->state, kStateFailed);
    EXPECT_TRUE(router_.outbound_queue().empty());
  }
}

// The limit counts actions, not messages looked at, so messages that are not due cannot keep those
// behind them from being sent.
TEST_F(Router, PassLimitCountsOnlyMessagesActedUpon) {
  struct Case {
    const char* name;
    std::optional<std::size_t> limit;
    bool process;
    std::size_t first_pass;
  };
  const Case cases[] = {{"no limit", {}, true, 2}, {"limit 1", 1, true, 1}, {"limit 0", 0, true, 0},
                        {"processing off", {}, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_wall(kT0);
    RouterConfig config;
    config.outbound_pass_limit = c.limit;
    config.process_outbound = c.process;
    EpmRouter router(config, clock_);
    // Stands first in the queue and is not due. If it used up the limit, the pass with limit 1
    // would come back empty instead of giving the message to 0x02.
    EpMessage waiting = message(kMethodOpportunistic, 0x01);
    waiting.metadata().next_attempt = kT0 + 100.0;
    ASSERT_TRUE(router.try_send(std::move(waiting)));
    ASSERT_TRUE(router.try_send(message(kMethodOpportunistic, 0x02)));
    ASSERT_TRUE(router.try_send(message(kMethodOpportunistic, 0x03)));
    auto first = router.process_outbound_with_direct(always(std::nullopt));
    ASSERT_EQ(first.size(), c.first_pass);
    if (!first.empty()) {
      EXPECT_EQ(first[0].get_if<OutboundAction::Opportunistic>()->destination_hash, filled_hash(2));
    }
    if (c.limit == std::optional<std::size_t>(1)) {
      // The second pass, at the same wall time, picks up where the limit stopped the first one.
      auto second = router.process_outbound_with_direct(always(std::nullopt));
      ASSERT_EQ(second.size(), 1u);
      EXPECT_EQ(second[0].get_if<OutboundAction::Opportunistic>()->destination_hash, filled_hash(3));
    }
    // Of three messages, "no limit" leaves 3 - 2 = 1, "limit 1" leaves 3 - 1 - 1 = 1 after its two
    // passes, and the two cases without actions leave all 3. The waiting message is therefore
    // still at the front in each case.
    EXPECT_EQ(router.outbound_queue().size(), 3 - c.first_pass - (c.limit == std::optional<std::size_t>(1) ? 1 : 0));
    EXPECT_EQ(router.outbound_queue()[0].metadata().state, kStateOutbound);
  }
}

// A set `next_attempt` decides alone. Without it the message is due 10 s after `last_attempt`, and
// with neither it is due at once.
TEST_F(Router, DueTimes) {
  struct Case {
    const char* name;
    double last_attempt;  // relative to kT0, or 0 for none
    double next_attempt;
    double at;
    bool due;
  };
  // In the fourth row, last + 10 would be 11, but the next attempt at 4 makes it due at 4. In the
  // fifth, 11 has been reached, but the next attempt at 30 holds it back.
  const Case cases[] = {
      {"nothing set", 0, 0, 0, true},
      {"last attempt, 9.5 s later", 1, 0, 10.5, false},
      {"last attempt, 10 s later", 1, 0, 11, true},
      {"next attempt wins over last + 10", 1, 4, 4, true},
      {"next attempt not reached", 1, 30, 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpmRouter router(RouterConfig{}, clock_);
    EpMessage m = message(kMethodOpportunistic);
    m.metadata().last_attempt = c.last_attempt == 0 ? 0.0 : kT0 + c.last_attempt;
    m.metadata().next_attempt = c.next_attempt == 0 ? 0.0 : kT0 + c.next_attempt;
    ASSERT_TRUE(router.try_send(std::move(m)));
    // The clock is not wound back between rows, so the fourth message is made at 11 and handed to
    // a pass at 4. A creation time ahead of the clock does not count as expired.
    clock_.set_wall(kT0 + c.at);
    EXPECT_EQ(router.process_outbound_with_direct(always(std::nullopt)).size(), c.due ? 1u : 0u);
  }
}

TEST_F(Router, PropagatedMessagesNeedANode) {
  // Submitted without a node: refused first, not queued, no callback.
  auto seen = std::make_shared<Seen>();
  // `submit_signed` reports the missing node as an error and leaves the message's callbacks alone,
  // whereas `try_send` below fails the message and tells its owner.
  SignedEpMessage unsent = signed_message(kMethodPropagated, std::nullopt);
  watch_callbacks(unsent.message(), seen);
  auto refused = router_.submit_signed(std::move(unsent));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MessageError::Kind::PackFailed);
  // `text()` is the bare reason; `message()` puts the kind in front, as in the "pack failed: ..."
  // checked in SubmissionsWithoutARuntime.
  EXPECT_EQ(refused.error().text(), "outbound propagation node is not configured");
  EXPECT_EQ(seen->failed, 0);
  EXPECT_TRUE(router_.outbound_queue().empty());

  // Given to `try_send`: the failed callback runs, a rejected message keeps its state.
  for (std::uint8_t state : {kStateOutbound, kStateRejected}) {
    SCOPED_TRACE(static_cast<int>(state));
    auto seen_here = std::make_shared<Seen>();
    EpMessage m = message(kMethodPropagated);
    watch_callbacks(m, seen_here);
    m.metadata().state = state;
    // Set to something other than 0 so that the reset to 0.0 on refusal can be seen.
    m.metadata().progress = 0.4;
    auto sent = router_.try_send(std::move(m));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), SendError::Kind::NoOutboundPropagationNode);
    EXPECT_EQ(sent.error().message(), "attempt to send propagated message with no outbound propagation node configured");
    // The error carries the refused message, so the caller gets it back although it was moved into
    // the call.
    ASSERT_TRUE(sent.error().refused());
    const std::uint8_t expected = state == kStateRejected ? kStateRejected : kStateFailed;
    EXPECT_EQ(sent.error().refused()->metadata().state, expected);
    EXPECT_EQ(sent.error().refused()->metadata().progress, 0.0);
    EXPECT_EQ(seen_here->failed, 1);
    EXPECT_EQ(seen_here->state, expected);
  }
  EXPECT_TRUE(router_.outbound_queue().empty());

  // With a node: handed out when due; without one at pass time, left queued.
  router_.outbound_propagation_node = filled_hash(0x77);
  queue(message(kMethodPropagated));
  // The node is looked up again on each pass, so having had one when the message was queued is not
  // enough.
  router_.outbound_propagation_node.reset();
  EXPECT_TRUE(pass_at(kT0).empty());
  router_.outbound_propagation_node = filled_hash(0x77);
  // The same wall time as the empty pass before it: a pass without a node leaves the message due,
  // so it goes out as soon as a node is set.
  auto actions = pass_at(kT0);
  ASSERT_EQ(actions.size(), 1u);
  const auto* propagated = actions[0].get_if<OutboundAction::Propagated>();
  ASSERT_TRUE(propagated);
  EXPECT_EQ(propagated->node_hash, filled_hash(0x77));
  // A propagated message leaves the queue in the sending state, while an opportunistic one leaves
  // it already marked as sent.
  EXPECT_EQ(propagated->message.metadata().state, kStateSending);
  EXPECT_TRUE(router_.outbound_queue().empty());
}

TEST_F(Router, AnnounceTriggers) {
  const Hash16 node = filled_hash(0x77);
  const Bytes node_data =
      handlers::get_propagation_node_app_data(PropagationNodeAnnounceData(true, 256, 10'240, 16, 3, 18, clock_));
  // Data the announce parser refuses. The row that uses it has the right node hash, so it shows
  // that a matching hash alone triggers nothing.
  const Bytes unparsable{0x93, 0xc2, 0x01, 0x02};
  struct Case {
    const char* name;
    bool delivery;  // a delivery announce, else a propagation node's
    Hash16 hash;
    std::optional<Hash16> outbound_node;
    Bytes data;
    std::vector<bool> made_due;  // per queued message: opportunistic, direct and propagated to A, direct to B
  };
  // A delivery announce matches messages by destination, whatever their method. A node announce
  // matches the propagated ones, whatever their destination, and only if it comes from the
  // configured outbound node and its data parses.
  const Case cases[] = {
      {"delivery announce of A", true, filled_hash(0xa1), node, {}, {true, true, true, false}},
      {"delivery announce of nobody", true, filled_hash(0xee), node, {}, {false, false, false, false}},
      {"node announce", false, node, node, node_data, {false, false, true, false}},
      {"node announce, unparsable data", false, node, node, unparsable, {false, false, false, false}},
      {"announce of another node", false, filled_hash(0x78), node, node_data, {false, false, false, false}},
      {"no outbound node", false, node, std::nullopt, node_data, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_wall(kT0);
    EpmRouter router(RouterConfig{}, clock_);
    // Set for queueing, because `try_send` refuses the propagated message otherwise. The row's own
    // node replaces it before the announce.
    router.outbound_propagation_node = node;
    for (auto [method, to] : {std::pair{kMethodOpportunistic, 0xa1}, {kMethodDirect, 0xa1}, {kMethodPropagated, 0xa1},
                              {kMethodDirect, 0xb2}}) {
      EpMessage m = message(method, static_cast<std::uint8_t>(to));
      // Tried 3 s ago and booked far ahead, so none of the four is due on its own when the
      // announce arrives at 60.
      m.metadata().last_attempt = kT0 - 3.0;
      m.metadata().next_attempt = kT0 + 500.0;
      ASSERT_TRUE(router.try_send(std::move(m)));
    }
    router.outbound_propagation_node = c.outbound_node;
    clock_.set_wall(kT0 + 60.0);
    const std::size_t count = c.delivery ? router.trigger_outbound_for_delivery_announce(c.hash)
                                         : router.trigger_outbound_for_propagation_node_announce(c.hash, c.data);
    std::size_t expected = 0;
    for (std::size_t i = 0; i < c.made_due.size(); ++i) {
      const MessageMetadata& md = router.outbound_queue()[i].metadata();
      expected += c.made_due[i] ? 1 : 0;
      EXPECT_EQ(md.next_attempt, c.made_due[i] ? kT0 + 60.0 : kT0 + 500.0) << i;
      // A triggered message gets now as its next attempt and now - 10 as its last one, here 60 and
      // 50. With both moved, the message is due under either rule of DueTimes.
      EXPECT_EQ(md.last_attempt, c.made_due[i] ? kT0 + 50.0 : kT0 - 3.0) << i;
    }
    EXPECT_EQ(count, expected);
  }
}

TEST_F(Router, CompletionMarks) {
  enum class Mark { Failed, Rejected, Delivered, Completed };
  struct Case {
    const char* name;
    Mark mark;
    int failed;
    int delivered;
    std::uint8_t state;  // as the callback saw it
  };
  // Rejection runs neither callback, so its row expects the untouched state 0. Completed ends like
  // delivered.
  const Case cases[] = {
      {"failed", Mark::Failed, 1, 0, kStateFailed},
      {"rejected", Mark::Rejected, 0, 0, 0},
      {"delivered", Mark::Delivered, 0, 1, kStateDelivered},
      {"completed", Mark::Completed, 0, 1, kStateDelivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EpmRouter router(RouterConfig{}, clock_);
    auto seen = std::make_shared<Seen>();
    // Queued beside the marked message in each case, to show that a mark removes the message with
    // its id and no other.
    EpMessage other = message(kMethodDirect, 0x02);
    EpMessage m = message(kMethodDirect, 0x01);
    watch_callbacks(m, seen);
    const MessageId id = m.message_id();
    ASSERT_TRUE(router.try_send(std::move(other)));
    bool found = true;
    switch (c.mark) {
      case Mark::Failed:
        // Marking an id that is not queued gives false and runs no callback; the count of 1
        // checked below would otherwise be 2. The other marks are tried the same way.
        EXPECT_FALSE(router.mark_outbound_failed(id));
        ASSERT_TRUE(router.try_send(std::move(m)));
        found = router.mark_outbound_failed(id);
        break;
      case Mark::Rejected:
        EXPECT_FALSE(router.mark_outbound_rejected(id));
        ASSERT_TRUE(router.try_send(std::move(m)));
        found = router.mark_outbound_rejected(id);
        break;
      case Mark::Delivered:
        EXPECT_FALSE(router.mark_outbound_delivered(id));
        ASSERT_TRUE(router.try_send(std::move(m)));
        found = router.mark_outbound_delivered(id);
        break;
      // Takes a message that is not in the queue, as an action hands it out, and gives no result
      // to check, so `found` keeps its initial true.
      case Mark::Completed: router.complete_outbound_message(std::move(m)); break;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(seen->failed, c.failed);
    EXPECT_EQ(seen->delivered, c.delivered);
    EXPECT_EQ(seen->state, c.state);
    ASSERT_EQ(router.outbound_queue().size(), 1u);  // only the other message is left
    EXPECT_EQ(router.outbound_queue()[0].destination_hash()[0], 0x02);
  }
}

TEST_F(Router, DeliveryOfATicketCarrierIsRecordedAndThrowingCallbacksAreContained) {
  EpMessageDraft d = draft(kMethodDirect, 0x61, 4);
  ASSERT_TRUE(d.set_msgpack_field(kTicketFieldId, Bytes{0xc0}));  // any value of field 12 counts
  auto carrier = SignedEpMessage::finalize(signed_message(std::move(d)), RecipientStamp::none());
  ASSERT_TRUE(carrier);
  // One callback throws a standard exception and the other, below, a plain int, so the router has
  // to catch more than `std::exception` to pass.
  carrier->metadata().delivered_callback = [](const EpMessage&) { throw std::runtime_error("boom"); };
  const MessageId carrier_id = carrier->message_id();
  queue(std::move(*carrier));
  EpMessage plain = message(kMethodDirect, 0x62);
  plain.metadata().failed_callback = [](const EpMessage&) { throw 7; };
  const MessageId plain_id = queue(std::move(plain));

  log::MemorySink sink(log::Level::Warn);
  // Moved on by 5 s so that the recorded delivery time can be told from the time the message was
  // made.
  clock_.set_wall(kT0 + 5.0);
  EXPECT_TRUE(router_.mark_outbound_delivered(carrier_id));
  EXPECT_TRUE(router_.mark_outbound_failed(plain_id));
  EXPECT_EQ(sink.count("message callback panicked"), 2u);
  // Recorded under the destination although the delivered callback threw. The failed message
  // leaves no such record.
  EXPECT_EQ(router_.ticket_store.last_deliveries().at(filled_hash(0x61)), kT0 + 5.0);
  EXPECT_EQ(router_.ticket_store.last_deliveries().count(filled_hash(0x62)), 0u);
  // Both messages are gone, so a throwing callback does not leave its message behind to be sent
  // again.
  EXPECT_TRUE(router_.outbound_queue().empty());
  // The router goes on.
  queue(message(kMethodOpportunistic));
  EXPECT_EQ(pass_at(kT0 + 6.0).size(), 1u);
}

// --- stamp costs, preparation and submission ---------------------------------------------------------

TEST_F(Router, StampCostCacheLifetimeAndPreparation) {
  const Hash16 a = filled_hash(0x41);
  ASSERT_TRUE(router_.set_stamp_cost(a, 9));
  // A cached cost of 0 is a real entry and counts in the cache size, but preparation below treats
  // it like no cost.
  ASSERT_TRUE(router_.set_stamp_cost(filled_hash(0x42), 0));
  struct Case {
    double age;
    std::optional<std::uint8_t> cost;
  };
  // The lifetime is 45 × 86,400 = 3,888,000 s, and an entry of exactly that age no longer counts.
  // Reading it gives no cost but does not remove it.
  for (const Case c : {Case{0, 9}, Case{3'887'999, 9}, Case{3'888'000, std::nullopt}}) {
    SCOPED_TRACE(c.age);
    clock_.set_wall(kT0 + c.age);
    EXPECT_EQ(router_.get_stamp_cost(a), c.cost);
    EXPECT_EQ(router_.stamp_costs().size(), 2u);  // a stale entry stays until culled
  }
  // One second before the end of the lifetime culling must keep both entries, so culling and
  // reading agree on the boundary.
  clock_.set_wall(kT0 + 3'887'999);
  router_.cull_stamp_costs();
  EXPECT_EQ(router_.stamp_costs().size(), 2u);
  clock_.set_wall(kT0);

  // Preparation takes a cached cost other than 0 when the draft has none.
  struct Prep {
    const char* name;
    std::uint8_t to;
    std::optional<std::uint8_t> own;
    std::optional<std::uint8_t> expected;
  };
  // The recipient 0x41 has 9 in the cache: a draft without a cost takes 9, while one with its own
  // cost of 5 keeps it.
  const Prep preps[] = {{"cached cost", 0x41, {}, 9},
                        {"cached 0", 0x42, {}, {}},
                        {"nothing cached", 0x43, {}, {}},
                        {"own cost kept", 0x41, 5, 5}};
  for (const Prep& p : preps) {
    SCOPED_TRACE(p.name);
    EpMessageDraft d = draft(kMethodDirect, p.to, 4);
    d.recipient_stamp_cost = p.own;
    ASSERT_TRUE(router_.prepare_outbound(d));
    EXPECT_EQ(d.recipient_stamp_cost, p.expected);
  }
  // At full age, preparation ignores the entry even though it has not been culled yet.
  clock_.set_wall(kT0 + 3'888'000);
  EpMessageDraft late = draft(kMethodDirect, 0x41, 4);
  ASSERT_TRUE(router_.prepare_outbound(late));
  EXPECT_FALSE(late.recipient_stamp_cost);
  router_.cull_stamp_costs();
  EXPECT_TRUE(router_.stamp_costs().empty());
}

// The cache has a fixed bound. Once it is full, new recipients are refused and nobody is pushed
// out to make room, while known recipients can still be updated.
TEST_F(Router, StampCostFloodStopsAtTheBoundAndKnownRecipientsRenew) {
  log::MemorySink sink(log::Level::Warn);
  // Writes the number into the first four bytes of the hash, so different numbers give different
  // recipients.
  auto hash_of = [](std::uint32_t n) {
    Hash16 h{};
    std::memcpy(h.data(), &n, sizeof n);
    return h;
  };
  for (std::uint32_t n = 0; n < kMaxStampCostEntries; ++n) ASSERT_TRUE(router_.set_stamp_cost(hash_of(n), 8));
  constexpr std::uint64_t kRefused = 1000;
  std::size_t warnings = 0;
  for (std::uint64_t n = 1; n <= kRefused; ++n) {
    EXPECT_FALSE(router_.set_stamp_cost(hash_of(static_cast<std::uint32_t>(kMaxStampCostEntries + n)), 8));
    // The router does not warn about each refusal. The expected number is worked out with the same
    // `worth_reporting` rule on the running count of refusals, so it does not have to be written
    // down here.
    warnings += cvn::transport::worth_reporting(n) ? 1 : 0;
  }
  EXPECT_EQ(router_.stamp_costs().size(), kMaxStampCostEntries);
  EXPECT_EQ(sink.count("stamp cost cache full"), warnings);
  clock_.set_wall(kT0 + 100.0);
  // Renewing works with the cache full because it adds no entry; it replaces both the cost and the
  // time.
  EXPECT_TRUE(router_.set_stamp_cost(hash_of(7), 12));
  EXPECT_EQ(router_.stamp_costs().at(hash_of(7)), (StampCostEntry{12, kT0 + 100.0}));
  // Culled entries make room again.
  clock_.set_wall(kT0 + 3'888'000.0);
  router_.cull_stamp_costs();
  // Entries set at the start have reached 3,888,000 s and go. The one renewed at 100 is 3,887,900
  // s old and stays.
  EXPECT_EQ(router_.stamp_costs().size(), 1u);
  EXPECT_TRUE(router_.set_stamp_cost(hash_of(static_cast<std::uint32_t>(kMaxStampCostEntries + 1)), 8));
}

TEST_F(Router, SubmissionsWithoutARuntime) {
  // The fixture builds this router outside any runtime, so it has no pool to hand a stamp search
  // to.
  ASSERT_EQ(router_.runtime(), nullptr);
  struct Case {
    const char* name;
    bool deferred;
    std::optional<std::uint8_t> cost;
    bool ticket;
    bool waits;  // in the deferred table after submission
    RecipientStamp::Kind stamp;
  };
  // A message waits only if deferral is on, its cost is above 0 and no ticket is known. A ticket
  // takes the place of the search even at cost 8, and cost 0 gives a stamp of the proof-of-work
  // kind without one.
  const Case cases[] = {
      {"deferred, cost 8", true, 8, false, true, RecipientStamp::Kind::ProofOfWork},
      {"deferred, cost 0", true, 0, false, false, RecipientStamp::Kind::ProofOfWork},
      {"deferred, no cost", true, {}, false, false, RecipientStamp::Kind::None},
      {"deferred, ticket known", true, 8, true, false, RecipientStamp::Kind::Ticket},
      {"not deferred, cost 8", false, 8, false, false, RecipientStamp::Kind::ProofOfWork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterConfig config;
    config.deferred_stamps = c.deferred;
    EpmRouter router(config, clock_);
    SignedEpMessage s = signed_message(kMethodDirect, c.cost);
    if (c.ticket) s.outbound_ticket = TicketToken{9, 9, 9};
    // The stamp does not change the id, so the id read here also finds the message in the deferred
    // table and, once stamped, in the queue.
    const MessageId id = s.message().message_id();
    ASSERT_TRUE(router.submit_signed(std::move(s)));
    EXPECT_EQ(router.deferred_stamp_messages().size(), c.waits ? 1u : 0u);
    EXPECT_EQ(router.outbound_queue().size(), c.waits ? 0u : 1u);
    if (c.waits) {
      EXPECT_EQ(router.deferred_stamp_messages().at(id).message().metadata().state, kStateOutbound);
      router.process_deferred_stamps();  // no runtime: searched here and now
      EXPECT_FALSE(router.active_stamp_job());
      ASSERT_EQ(router.outbound_queue().size(), 1u);
    }
    const EpMessage& queued = router.outbound_queue()[0];
    EXPECT_EQ(queued.message_id(), id);
    EXPECT_EQ(queued.recipient_stamp().kind(), c.stamp);
    if (c.stamp == RecipientStamp::Kind::ProofOfWork && c.cost && *c.cost != 0) {
      EXPECT_TRUE(validate_stamp(id, queued.recipient_stamp().bytes(), *c.cost, kMessageStampRounds));
    }
  }

  // A cost no search reaches: refused at once when searched in the call, failed with a warning
  // when it waited.
  RouterConfig inline_config;
  inline_config.deferred_stamps = false;
  EpmRouter inline_router(inline_config, clock_);
  // With deferral off the search runs inside the call, so its failure is the call's own error and
  // nothing is queued.
  auto refused = inline_router.submit_signed(signed_message(kMethodDirect, 58));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pack failed: recipient stamp generation failed");
  EXPECT_TRUE(inline_router.outbound_queue().empty());

  log::MemorySink sink(log::Level::Warn);
  auto seen = std::make_shared<Seen>();
  SignedEpMessage high = signed_message(kMethodDirect, 58);
  watch_callbacks(high.message(), seen);
  const MessageId id = high.message().message_id();
  // Submission succeeds here because the search has not started yet. The owner learns of the
  // failure later, through the failed callback.
  ASSERT_TRUE(router_.submit_signed(std::move(high)));
  router_.process_deferred_stamps();
  EXPECT_EQ(seen->failed, 1);
  EXPECT_EQ(seen->state, kStateFailed);
  ASSERT_EQ(sink.count("recipient stamp generation failed"), 1u);
  EXPECT_EQ(sink.records()[0].field("message_id"), hex::encode(id));
  EXPECT_TRUE(router_.deferred_stamp_messages().empty());
  EXPECT_TRUE(router_.outbound_queue().empty());
}

// The router hands work back as actions and puts nothing into the transport channel. It does own
// the sender, so replacing it closes the earlier channel.
TEST_F(Router, TransportSenderIsKeptAndNeverSentOn) {
  auto first = cvn::platform::mpsc::channel<cvn::transport::TransportMessage>(4);
  auto second = cvn::platform::mpsc::channel<cvn::transport::TransportMessage>(4);
  ASSERT_TRUE(first && second);
  router_.set_transport(std::move(first->first));
  ASSERT_TRUE(router_.transport_sender());
  queue(message(kMethodOpportunistic));
  queue(message(kMethodDirect));
  // One opportunistic and one direct action, both returned to the caller; the channel checked next
  // stays empty.
  EXPECT_EQ(pass_at(kT0, always(kReachable)).size(), 2u);
  EXPECT_FALSE(first->second.try_recv());
  EXPECT_FALSE(first->second.is_closed());
  router_.set_transport(std::move(second->first));
  EXPECT_TRUE(first->second.is_closed());  // the earlier sender is dropped
  EXPECT_FALSE(second->second.is_closed());
}

// --- background stamps on a real pool -----------------------------------------------------------------

// One blocking thread, so a job queued after the router's search runs only once that search has
// answered: joining it waits for the answer without polling.
class BackgroundStamps : public MessageMaker, public ::testing::Test {
 protected:
  // The runtime is a member of the fixture and routers are locals of the tests, so each router is
  // gone before the runtime it refers to.
  BackgroundStamps() : MessageMaker(kT0), runtime_(cvn::platform::Runtime::Options{1, 1}) {}

  // Built inside the runtime, so the router records it.
  std::unique_ptr<EpmRouter> router_in_runtime() {
    // `block_on` finishes within this statement, so the temporary lambda, and with it the captured
    // `this`, lives as long as the coroutine needs it.
    return runtime_.block_on([this]() -> asio::awaitable<std::unique_ptr<EpmRouter>> {
      co_return std::make_unique<EpmRouter>(RouterConfig{}, clock_);
    }());
  }
  void drain_pool() { ASSERT_TRUE(runtime_.spawn_blocking([] {}).join_blocking()); }

  cvn::platform::Runtime runtime_;
};

// Sets a search's flag when the test leaves early, so the runtime's end does not wait for it.
struct CancelOnExit {
  // Shares the flag with the running search, so setting it here reaches the pool thread. It may be
  // empty, hence the check before use.
  CancelFlag flag;
  ~CancelOnExit() {
    if (flag) flag->store(true);
  }
};

TEST_F(BackgroundStamps, StampedSubmissionsAreSearchedOneAfterTheOther) {
  auto router = router_in_runtime();
  ASSERT_EQ(router->runtime(), &runtime_);
  SignedEpMessage a = signed_message(kMethodDirect, 8, 0x01);
  SignedEpMessage b = signed_message(kMethodDirect, 8, 0x02);
  std::vector<MessageId> ids{a.message().message_id(), b.message().message_id()};
  ASSERT_TRUE(router->submit_signed(std::move(a)));
  ASSERT_TRUE(router->submit_signed(std::move(b)));
  // Both messages have a cost, so they are held back in the deferred table until their stamps are
  // found.
  EXPECT_TRUE(router->outbound_queue().empty());

  std::vector<MessageId> searched;
  // One call does two things: it takes up a finished search and starts the next. The first round
  // starts a search with 2 waiting and 0 queued. The second queues that result and starts the
  // other, with 1 waiting and 1 queued. The call after the loop takes up the last result.
  for (std::size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    router->process_deferred_stamps();
    auto job = router->active_stamp_job();
    ASSERT_TRUE(job);
    // By the end of the round `drain_pool` has seen the search finish, so the guard then cancels
    // nothing that still matters.
    CancelOnExit guard{job->cancel};
    searched.push_back(job->message_id);
    EXPECT_EQ(router->deferred_stamp_messages().size(), 2 - n);  // the searched message waits there
    EXPECT_EQ(router->outbound_queue().size(), n);
    drain_pool();
  }
  router->process_deferred_stamps();
  EXPECT_FALSE(router->active_stamp_job());
  EXPECT_TRUE(router->deferred_stamp_messages().empty());
  ASSERT_EQ(router->outbound_queue().size(), 2u);
  // Which of the two is searched first is left open; the test only asks that they differ and that
  // the queue keeps the order of the searches.
  EXPECT_NE(searched[0], searched[1]);
  for (std::size_t n = 0; n < 2; ++n) {
    const EpMessage& m = router->outbound_queue()[n];
    EXPECT_EQ(m.message_id(), searched[n]);  // queued in the order they were searched
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), m.message_id()) != ids.end());
    ASSERT_EQ(m.recipient_stamp().kind(), RecipientStamp::Kind::ProofOfWork);
    EXPECT_TRUE(validate_stamp(m.message_id(), m.recipient_stamp().bytes(), 8, kMessageStampRounds));
    EXPECT_EQ(m.metadata().state, kStateOutbound);
  }
}

TEST_F(BackgroundStamps, SearchesWithoutAStampAndFailedFinalisationsFailTheirMessage) {
  enum class Kind { CostTooHigh, Cancelled, FinalisationFails };
  struct Case {
    const char* name;
    Kind kind;
    const char* warning;
  };
  const Case cases[] = {
      {"cost 58", Kind::CostTooHigh, "recipient stamp generation failed"},
      {"cancelled search", Kind::Cancelled, "recipient stamp generation failed"},
      {"no room for the stamp", Kind::FinalisationFails, "recipient stamp finalization failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = router_in_runtime();
    SignedEpMessage s = [&] {
      if (c.kind != Kind::FinalisationFails) return signed_message(kMethodDirect, c.kind == Kind::Cancelled ? 40 : 58);
      // Limits that hold the signed message but not its 34 stamp bytes.
      const std::size_t len = *draft(kMethodDirect, 0x5a, 4).checked_wire_len();
      // The limit is the exact wire length of an equal draft, so signing succeeds and the message
      // is full to the last byte.
      SignedEpMessage tight = signed_message(draft(kMethodDirect, 0x5a, 4, len));
      // A low cost, so that the search itself succeeds and the failure comes from finalising the
      // message with its stamp.
      tight.recipient_stamp_cost = 4;
      return tight;
    }();
    auto seen = std::make_shared<Seen>();
    watch_callbacks(s.message(), seen);
    const MessageId id = s.message().message_id();
    ASSERT_TRUE(router->submit_signed(std::move(s)));
    // Opened after submission, so the first record can be expected to be the warning about the
    // search.
    log::MemorySink sink(log::Level::Warn);
    router->process_deferred_stamps();
    auto job = router->active_stamp_job();
    ASSERT_TRUE(job);
    CancelOnExit guard{job->cancel};
    // Set between the two calls, as if from outside. The search then ends without a stamp, and the
    // router treats that like a search that found none.
    if (c.kind == Kind::Cancelled) job->cancel->store(true);
    drain_pool();
    // The failure shows only now: the pool thread just leaves its answer, and the message is
    // failed, reported and removed on the thread that calls the router.
    router->process_deferred_stamps();
    EXPECT_FALSE(router->active_stamp_job());
    EXPECT_EQ(seen->failed, 1);
    EXPECT_EQ(seen->state, kStateFailed);
    ASSERT_EQ(sink.count(c.warning), 1u);
    EXPECT_EQ(sink.records()[0].level, log::Level::Warn);
    EXPECT_EQ(sink.records()[0].field("message_id"), hex::encode(id));
    EXPECT_TRUE(router->deferred_stamp_messages().empty());
    EXPECT_TRUE(router->outbound_queue().empty());
  }
}

TEST_F(BackgroundStamps, ALongSearchEndsWithItsRouter) {
  auto router = router_in_runtime();
  ASSERT_TRUE(router->submit_signed(signed_message(kMethodDirect, 40)));
  router->process_deferred_stamps();
  auto job = router->active_stamp_job();
  ASSERT_TRUE(job);
  CancelOnExit guard{job->cancel};
  EXPECT_FALSE(job->cancel->load());
  // The test holds its own copy of the job, so the flag can still be read after the router that
  // started the search is gone.
  router.reset();
  EXPECT_TRUE(job->cancel->load());
  drain_pool();  // returns only once the search has given up
}

TEST_F(BackgroundStamps, ALongSearchEndsWhenItsMessageIsThirtyDaysOld) {
  auto router = router_in_runtime();
  auto seen = std::make_shared<Seen>();
  SignedEpMessage s = signed_message(kMethodDirect, 40);
  watch_callbacks(s.message(), seen);
  const MessageId id = s.message().message_id();
  ASSERT_TRUE(router->submit_signed(std::move(s)));
  router->process_deferred_stamps();
  auto job = router->active_stamp_job();
  ASSERT_TRUE(job);
  CancelOnExit guard{job->cancel};

  // Exactly thirty days old, the message is still alive, so the search goes on and nothing is
  // reported, the same boundary as for queued messages.
  clock_.set_wall(kT0 + 2'592'000.0);
  router->process_deferred_stamps();
  ASSERT_TRUE(router->active_stamp_job());
  EXPECT_FALSE(job->cancel->load());
  EXPECT_EQ(seen->failed, 0);

  log::MemorySink sink(log::Level::Warn);
  clock_.set_wall(kT0 + 2'592'001.0);
  // One call sets the cancel flag, fails the message and clears the job. It does not wait for the
  // pool thread to answer, which is why the checks below come before `drain_pool`.
  router->process_deferred_stamps();
  EXPECT_FALSE(router->active_stamp_job());
  EXPECT_TRUE(job->cancel->load());
  EXPECT_EQ(seen->failed, 1);
  ASSERT_EQ(sink.count("recipient stamp generation failed"), 1u);
  EXPECT_EQ(sink.records()[0].field("message_id"), hex::encode(id));
  EXPECT_TRUE(router->deferred_stamp_messages().empty());
  // Joins the pool once the flag is set, so the test also shows that the cost 40 search really
  // stops when told to.
  drain_pool();
}

}  // namespace
}  // namespace epistra::message::router_test
