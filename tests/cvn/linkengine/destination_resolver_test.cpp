// The destination resolver against a scripted actor on the deterministic runtime: known and unknown
// destinations, the 50 ms polls after one path request, the single deadline, and wrong answers.
#include "cvn/linkengine/destination_resolver.hpp"

#include "scripted_actor.hpp"

#include "cvn/platform/runtime.hpp"

#include <gtest/gtest.h>

namespace cvn::linkengine::destination_resolver_test {
namespace {

using namespace std::chrono_literals;
using scripted_actor::ScriptedActor;
using transport::TransportQuery;
using transport::TransportQueryResponse;
using R = std::expected<transport::RecalledDestination, DestinationResolveError>;

// The hash the resolver is asked for in these tests. The lambda lets the bytes be filled once and
// the constant still be const.
const wire::DestHash kDest = [] {
  wire::DestHash d;
  d.bytes.fill(0x42);
  return d;
}();

// Gives the same record for the same hash, so a test can build it a second time to know which
// public key to expect.
transport::RecalledDestination record_of(const wire::DestHash& dest) {
  transport::RecalledDestination r;
  r.destination = dest;
  r.public_key.fill(7);
  return r;
}

// `actor` is declared before `rt` and so is destroyed after it: the detached actor task holds a
// plain pointer to it.
struct Resolver : ::testing::Test {
  ScriptedActor actor;
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 5}};
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<transport::TransportMessage>> channel =
      platform::mpsc::channel<transport::TransportMessage>(16).value();
  transport::TransportMessageSender main = channel.first;
  platform::Instant start;

  void SetUp() override {
    // The actor gets the runtime's own clock, so the times it records can be compared exactly with
    // `start`.
    actor.clock = &rt.clock();
    // The receiver moves into the task here, which leaves `channel.second` empty; tests send
    // through `main`.
    rt.spawn(scripted_actor::run_scripted_actor(&actor, std::move(channel.second))).detach();
    start = rt.clock().now();
  }

  // The destination becomes known from the `n`-th recall on (1-based).
  void known_from_recall(std::size_t n) {
    // The count in `recall_times` already includes the recall being answered. With n = 5, the
    // first four recalls get an empty `Recalled` and the fifth gets the record. Queries other than
    // a recall, such as a path drop, get `Done`.
    actor.answer_query = [this, n](const TransportQuery& q) -> std::optional<TransportQueryResponse> {
      if (!std::holds_alternative<TransportQuery::RecallDestination>(q.value)) return TransportQueryResponse::Done{};
      if (actor.recall_times.size() < n) return TransportQueryResponse::Recalled{};
      return TransportQueryResponse::Recalled{record_of(kDest)};
    };
  }

  R resolve(platform::Duration timeout, bool drop_first = false, bool request_when_known = false) {
    // Drives the resolver and the actor task together until the resolver returns, so a test sees
    // the finished trace and the clock where the resolver left it.
    return rt.block_on(destination_resolver::resolve_destination_on_transport(main, kDest, timeout, drop_first,
                                                                            request_when_known, rt.clock()));
  }
};

TEST_F(Resolver, KnownDestinationTakesOneQueryAndRequestsAPathOnlyWhenAsked) {
  known_from_recall(1);
  auto r = resolve(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->destination, kDest);
  EXPECT_EQ(r->public_key, record_of(kDest).public_key);
  EXPECT_EQ(actor.recall_times.size(), 1u);
  EXPECT_TRUE(actor.path_request_times.empty());

  // The counters run on from the first call: two recalls in total means this call again took one,
  // and the single path request belongs to it although the destination was known.
  r = resolve(5s, false, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(actor.recall_times.size(), 2u);
  EXPECT_EQ(actor.path_request_times.size(), 1u);
}

TEST_F(Resolver, UnknownDestinationSendsOnePathRequestAndPollsEvery50msUntilKnown) {
  known_from_recall(5);
  auto r = resolve(10s);
  ASSERT_TRUE(r.has_value());
  // The two sizes are asserted before the elements are read, so a wrong count ends the test
  // instead of indexing past the end.
  ASSERT_EQ(actor.path_request_times.size(), 1u);
  ASSERT_EQ(actor.recall_times.size(), 5u);
  // The first recall precedes the path request; the first poll follows it without a pause.
  EXPECT_EQ(actor.recall_times[0], start);
  EXPECT_EQ(actor.path_request_times[0], start);
  EXPECT_EQ(actor.recall_times[1], start);
  EXPECT_EQ(actor.recall_times[2], start + 50ms);
  EXPECT_EQ(actor.recall_times[3], start + 100ms);
  EXPECT_EQ(actor.recall_times[4], start + 150ms);
  // Recalls travel as "Rpc", so the trace shows one recall, the path request, then the four polls.
  EXPECT_EQ(actor.names(), (std::vector<std::string>{"Rpc", "RequestPath", "Rpc", "Rpc", "Rpc", "Rpc"}));
}

TEST_F(Resolver, UnknownDestinationTimesOutAtTheDeadline) {
  struct Case {
    platform::Duration timeout;
    std::vector<platform::Duration> polls;  // after the first recall
  };
  // The pause before a poll is cut to the time that is left, and a last recall is made at the
  // deadline itself. With 30 ms the polls fall at 0 and 30; with 120 ms at 0, 50 and 100, then
  // after the remaining 20 ms at 120.
  for (const Case& c : {Case{30ms, {0ms, 30ms}}, Case{120ms, {0ms, 50ms, 100ms, 120ms}}}) {
    actor.recall_times.clear();
    actor.path_request_times.clear();
    // The previous case moved the clock on by its timeout, so times must be measured from a new
    // start.
    start = rt.clock().now();
    auto r = resolve(c.timeout);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<DestinationResolveError::Timeout>());
    EXPECT_EQ(rt.clock().now(), start + c.timeout);
    EXPECT_EQ(actor.path_request_times.size(), 1u);
    // One more than the polls, for the recall that precedes the path request.
    ASSERT_EQ(actor.recall_times.size(), c.polls.size() + 1);
    for (std::size_t i = 0; i < c.polls.size(); ++i) EXPECT_EQ(actor.recall_times[i + 1], start + c.polls[i]) << i;
  }
}

TEST_F(Resolver, UnrepresentableDeadlineTimesOutBeforeAnyQuery) {
  // Now plus the longest duration does not fit an instant. The resolver reports that as a timeout
  // rather than waiting without a limit.
  auto r = resolve(platform::max_duration());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<DestinationResolveError::Timeout>());
  // Lets the actor take whatever might be queued, so the empty trace really means nothing was
  // sent.
  rt.run_until_idle();
  EXPECT_TRUE(actor.trace.empty());
  EXPECT_EQ(rt.clock().now(), start);
}

TEST_F(Resolver, WrongAnswersAreUnexpectedResponsesNamingTheStep) {
  struct Case {
    std::function<std::optional<TransportQueryResponse>(const TransportQuery&)> answer;
    bool drop_first;
    std::string step;
  };
  wire::DestHash other = kDest;
  // One flipped bit gives a well-formed record for a different destination, which must not be
  // taken for the one asked for.
  other.bytes[0] ^= 1;
  const std::vector<Case> cases = {
      {[&](const TransportQuery&) -> std::optional<TransportQueryResponse> {
         return TransportQueryResponse::Recalled{record_of(other)};
       },
       false, "destination recall"},
      {[](const TransportQuery&) -> std::optional<TransportQueryResponse> { return TransportQueryResponse::Flag{true}; },
       false, "destination recall"},
      {[](const TransportQuery& q) -> std::optional<TransportQueryResponse> {
         // Only the drop is answered wrongly here; the recall answer would be valid, so the error
         // has to come from the first step.
         if (std::holds_alternative<TransportQuery::DropPath>(q.value)) return TransportQueryResponse::Flag{true};
         return TransportQueryResponse::Recalled{};
       },
       true, "path drop"},
  };
  for (const auto& c : cases) {
    actor.answer_query = c.answer;
    auto r = resolve(5s, c.drop_first);
    ASSERT_FALSE(r.has_value());
    const auto* e = std::get_if<DestinationResolveError::UnexpectedResponse>(&r.error().variant());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->step, c.step);
  }
  // All three cases fail at the drop or at the first recall, before a path would be requested.
  EXPECT_TRUE(actor.path_request_times.empty());
}

TEST_F(Resolver, DropsThePathFirstWhenAskedThenRequestsIt) {
  // The recall after the drop has to come back empty, otherwise no path request would follow: n =
  // 2 makes the second recall the first to succeed.
  known_from_recall(2);
  auto r = resolve(5s, true);
  ASSERT_TRUE(r.has_value());
  // The first "Rpc" is the path drop, the second the empty recall, and the last the recall that
  // finds the destination.
  EXPECT_EQ(actor.names(), (std::vector<std::string>{"Rpc", "Rpc", "RequestPath", "Rpc"}));
}

TEST_F(Resolver, DroppedReplyAndClosedChannelAreTransportUnavailable) {
  actor.answer_query = [](const TransportQuery&) { return std::optional<TransportQueryResponse>{}; };
  // The dropped reply is the actor going away without an answer.
  auto r = resolve(5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<DestinationResolveError::TransportUnavailable>());

  // A separate channel whose receiver is destroyed at once: here the send itself fails, while
  // above the message was delivered and only its reply was lost.
  auto [tx, rx] = platform::mpsc::channel<transport::TransportMessage>(4).value();
  { auto gone = std::move(rx); }
  auto closed = rt.block_on(destination_resolver::resolve_destination_on_transport(tx, kDest, 5s, false, false, rt.clock()));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is<DestinationResolveError::TransportUnavailable>());
}

TEST_F(Resolver, AFullChannelTimesOutAtTheDeadlineWithoutSending) {
  // One slot, taken by the first Tick. `rx` stays alive and is never read, so the channel is full
  // but not closed, which would be a different error.
  auto [tx, rx] = platform::mpsc::channel<transport::TransportMessage>(1).value();
  ASSERT_TRUE(tx.try_send(transport::TransportMessage::Tick{}));
  auto r = rt.block_on(destination_resolver::send_before_deadline(tx, transport::TransportMessage::Tick{},
                                                                  start + 200ms, rt.clock()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<DestinationResolveError::Timeout>());
  EXPECT_EQ(rt.clock().now(), start + 200ms);
  // Still just the first Tick: the message that timed out was not queued late.
  EXPECT_EQ(rx.len(), 1u);
}

}  // namespace
}  // namespace cvn::linkengine::destination_resolver_test
