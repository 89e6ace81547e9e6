// The application handle: transport queries with their time limit and warning at exact virtual
// instants, the blocking query (answered by a real routing actor from a blocking job, refused on a
// worker thread, never waiting for a slot), the first-hop correction, cloning and the handle slot.
#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/test/runtime.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "handle_fixture.hpp"

namespace cvn::node::handle_test {
namespace {

using namespace cvn::node;

using namespace std::chrono_literals;
using handle_fixture::make_handle;
using platform::Runtime;
using transport::TransportMessage;
using transport::TransportQuery;
using transport::TransportQueryResponse;
namespace log = platform::log;

using MainChannel = std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>>;

// Eight slots are enough for queries to enter without waiting. Tests of a full channel ask for one
// slot and fill it themselves before the query starts.
MainChannel main_channel(std::size_t capacity = 8) {
  return platform::mpsc::channel<TransportMessage>(capacity).value();
}

// Plays the routing actor: answers each query with a count after the scripted virtual delay
// (front first); nullopt holds the reply sender without answering, a negative delay drops it.
asio::awaitable<void> scripted_actor(platform::mpsc::Receiver<TransportMessage> rx,
                                     std::deque<std::optional<platform::Duration>> delays,
                                     const platform::Clock& clock) {
  // Keeping an unanswered reply sender alive is what makes a query run into its time limit. If it
  // were destroyed, the query would end at once as unavailable, which is the other case the script
  // can play.
  std::vector<platform::oneshot::Sender<TransportQueryResponse>> held;
  std::uint64_t answered = 0;
  // The loop ends when the channel gives no more messages, so the task finishes by itself once the
  // senders are gone.
  while (auto message = co_await rx.recv()) {
    auto* rpc = std::get_if<TransportMessage::Rpc>(&message->value);
    // A message that is not a query is skipped before the script is read, so it uses up no
    // scripted delay.
    if (rpc == nullptr) continue;
    // A query beyond the end of the script is answered without delay.
    std::optional<platform::Duration> delay = 0s;
    if (!delays.empty()) {
      delay = delays.front();
      delays.pop_front();
    }
    if (!delay) {
      held.push_back(std::move(rpc->reply));
      continue;
    }
    // The message, with the reply sender inside it, is destroyed at the end of this pass, so the
    // waiting query learns at once that no answer will come.
    if (*delay < 0s) continue;
    // Queries are served one after another, so a delay here also holds back those queued behind
    // it. Sleeping on the given clock keeps the delay in virtual time.
    co_await platform::sleep(*delay, clock);
    (void)std::move(rpc->reply).send(TransportQueryResponse::Count{++answered});
  }
}

// The time taken is read from the virtual clock, so tests compare it for equality and need no
// tolerance.
struct QueryOutcome {
  TransportQueryResult result;
  platform::Duration took;
};

// Runs one query to its end and measures it. The runtime must be a deterministic one with a manual
// clock: running until the task is finished moves virtual time forward, so a five-second limit
// costs no real waiting.
QueryOutcome run_query(Runtime& rt, const CorvaneHandle& handle, TransportQuery query) {
  const auto start = rt.manual_clock().now();
  // The handle and query are passed as parameters, which a coroutine copies into its own frame.
  // Captures would live in the temporary closure, which is gone before the task first resumes.
  auto task = rt.spawn([](CorvaneHandle h, TransportQuery q) -> asio::awaitable<TransportQueryResult> {
    co_return co_await h.query_transport_result(std::move(q));
  }(handle, std::move(query)));
  EXPECT_TRUE(rt.run_until([&] { return task.is_finished(); }));
  auto r = task.join_blocking();
  // Joining wraps the query's result in one of its own. Only that outer layer is opened here, so a
  // failed query still reaches the test as an error to inspect.
  return QueryOutcome{std::move(r.value()), rt.manual_clock().now() - start};
}

// Pins the limit and the warning at exact instants. An answer after exactly 1 s is still quiet,
// one after 1.5 s warns, one at 4.999 s is still accepted, and silence ends at 5 s.
TEST(HandleQuery, SlowAnswersWarnOnceAndTheLimitIsExactlyFiveSeconds) {
  struct Case {
    const char* name;
    std::optional<platform::Duration> actor_delay;
    platform::Duration took;
    bool answered;
    const char* warning;  // the fields of the one warning, or nullptr for none
  };
  const Case cases[] = {
      {"answered at once", 0s, 0s, true, nullptr},
      {"answered in exactly 1 s", 1s, 1s, true, nullptr},
      {"answered after 1.5 s", 1500ms, 1500ms, true, "send_ms=0 total_ms=1500 timed_out=false"},
      {"answered after 4.999 s", 4999ms, 4999ms, true, "send_ms=0 total_ms=4999 timed_out=false"},
      {"never answered", std::nullopt, 5s, false, "send_ms=0 total_ms=5000 timed_out=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sink and runtime are new for every case, so the warning count starts at zero and virtual
    // time does not carry over.
    log::MemorySink sink(log::Level::Trace);
    Runtime rt(Runtime::Deterministic{.seed = 3});
    auto [tx, rx] = main_channel();
    auto actor = rt.spawn(scripted_actor(std::move(rx), {c.actor_delay}, rt.clock()));
    CorvaneHandle handle = make_handle(tx, rt.clock());
    auto out = run_query(rt, handle, TransportQuery::GetLinkCount{});
    EXPECT_EQ(out.took, c.took);
    if (c.answered) {
      ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
      // The scripted actor counts its answers from 1, so this value also shows that the query was
      // the first one it answered.
      EXPECT_EQ(std::get<TransportQueryResponse::Count>(out.result->value).value, 1u);
    } else {
      ASSERT_FALSE(out.result.has_value());
      ASSERT_TRUE(out.result.error().is<ControlError::Timeout>());
      EXPECT_EQ(out.result.error().get_if<ControlError::Timeout>()->limit, 5s);
    }
    const auto warnings = sink.count("transport query slow or failed");
    if (c.warning == nullptr) {
      EXPECT_EQ(warnings, 0u);
    } else {
      ASSERT_EQ(warnings, 1u);
      const auto event = sink.find("transport query slow or failed");
      EXPECT_EQ(event->level, log::Level::Warn);
      EXPECT_EQ(event->field("query"), std::optional<std::string>("GetLinkCount"));
      // The three fields are joined into one text so that a single comparison covers them. A
      // missing field becomes an empty piece and fails the match. For the 1.5 s case the send
      // takes 0 ms, since the channel has room, and the total is 1500.
      const std::string fields = "send_ms=" + event->field("send_ms").value_or("") +
                                 " total_ms=" + event->field("total_ms").value_or("") +
                                 " timed_out=" + event->field("timed_out").value_or("");
      EXPECT_EQ(fields, c.warning);
    }
  }
}

TEST(HandleQuery, FullClosedAndUnansweredChannels) {
  {
    SCOPED_TRACE("a send still waiting for a slot at the deadline is never delivered");
    log::MemorySink sink(log::Level::Trace);
    Runtime rt(Runtime::Deterministic{.seed = 4});
    auto [tx, rx] = main_channel(1);
    // The tick takes the only slot and nobody receives, so the query spends its whole limit
    // waiting to send. That is why send_ms and total_ms below are both 5000.
    ASSERT_TRUE(tx.try_send(TransportMessage{TransportMessage::Tick{}}));
    auto out = run_query(rt, make_handle(tx, rt.clock()), TransportQuery::GetLinkCount{});
    EXPECT_EQ(out.took, 5s);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_TRUE(out.result.error().is<ControlError::Timeout>());
    // The tick is still the only message, so the send given up at the deadline left nothing behind
    // that an actor could answer later.
    EXPECT_EQ(rx.len(), 1u);
    EXPECT_TRUE(rx.try_recv()->is<TransportMessage::Tick>());
    const auto event = sink.find("transport query slow or failed");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->field("send_ms"), std::optional<std::string>("5000"));
    EXPECT_EQ(event->field("total_ms"), std::optional<std::string>("5000"));
  }
  {
    SCOPED_TRACE("an actor that has ended");
    log::MemorySink sink(log::Level::Trace);
    Runtime rt(Runtime::Deterministic{.seed = 5});
    auto [tx, rx] = main_channel();
    { auto gone = std::move(rx); }
    // The receiver is already destroyed, so the send fails without any virtual time passing. The
    // failure is logged like a slow query, but with timed_out=false.
    CorvaneHandle handle = make_handle(tx, rt.clock());
    auto out = run_query(rt, handle, TransportQuery::GetLinkCount{});
    EXPECT_EQ(out.took, 0s);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_TRUE(out.result.error().is<ControlError::TransportUnavailable>());
    EXPECT_EQ(sink.find("transport query slow or failed")->field("timed_out"), std::optional<std::string>("false"));
    // The plain form of the query drops the reason for a failure and gives an empty optional
    // instead of an error.
    auto plain = rt.block_on([](CorvaneHandle h) -> asio::awaitable<std::optional<TransportQueryResponse>> {
      co_return co_await h.query_transport(TransportQuery::GetLinkCount{});
    }(handle));
    EXPECT_FALSE(plain.has_value());
  }
  {
    SCOPED_TRACE("an actor that drops the reply unanswered");
    Runtime rt(Runtime::Deterministic{.seed = 6});
    auto [tx, rx] = main_channel();
    // The negative delay makes the actor take the query and drop its reply. The send succeeds
    // here, yet the result is the same as for a closed channel: unavailable, with no wait.
    auto actor = rt.spawn(scripted_actor(std::move(rx), {-1s}, rt.clock()));
    auto out = run_query(rt, make_handle(tx, rt.clock()), TransportQuery::GetLinkCount{});
    EXPECT_EQ(out.took, 0s);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_TRUE(out.result.error().is<ControlError::TransportUnavailable>());
  }
}

// The actor answers from its own tables; its task runs on the threaded runtime's workers while
// the blocking pool's thread waits.
TEST(BlockingTransportQuery, FromABlockingJobGetsTheActorsAnswer) {
  Runtime rt(cvn::test::small_runtime());
  auto created = transport::TransportActor::create_with_capacity(16, 100);
  // This copy of the sender outlives the job, which captures a copy of its own, and is used at the
  // end to stop the actor.
  transport::TransportMessageSender main = created.sender;
  auto actor = rt.spawn(transport::TransportActor::run(std::move(created.actor)));
  auto job = rt.spawn_blocking([main] {
    auto links = node::blocking_transport_query(main, TransportQuery::GetLinkCount{});
    auto listing = node::blocking_transport_query(main, TransportQuery::GetInterfaceStats{});
    return std::pair{std::move(links), std::move(listing)};
  });
  auto answers = job.join_blocking();
  ASSERT_TRUE(answers.has_value());
  ASSERT_TRUE(answers->first.has_value());
  // A newly created actor has no links and no interfaces, so a count of 0 and an empty list are
  // real answers and differ from the empty result of a refused query.
  EXPECT_EQ(std::get<TransportQueryResponse::Count>(answers->first->value).value, 0u);
  ASSERT_TRUE(answers->second.has_value());
  EXPECT_TRUE(std::get<TransportQueryResponse::InterfaceStatList>(answers->second->value).entries.empty());
  // The actor is told to end because senders are still held here. Without the message the join
  // below would have nothing to wait for but a running loop.
  ASSERT_TRUE(main.try_send(TransportMessage{TransportMessage::Shutdown{}}));
  EXPECT_TRUE(actor.join_blocking().has_value());
}

TEST(BlockingTransportQuery, FullOrClosedChannelGivesNothingAtOnce) {
  // From a plain thread, with no runtime at all: a wait here would hang the test.
  auto [tx, rx] = main_channel(1);
  // With the only slot taken, the blocking query has to give up at once. The second call, after
  // the receiver is gone, meets a closed channel and must return just as quickly.
  ASSERT_TRUE(tx.try_send(TransportMessage{TransportMessage::Tick{}}));
  EXPECT_FALSE(node::blocking_transport_query(tx, TransportQuery::GetLinkCount{}).has_value());
  EXPECT_EQ(rx.len(), 1u) << "the query was dropped, not queued";
  { auto gone = std::move(rx); }
  EXPECT_FALSE(node::blocking_transport_query(tx, TransportQuery::GetLinkCount{}).has_value());
}

// Body of the death test. The channel is open and has free slots, so a full or closed channel
// cannot be the reason the call ends; what remains is the thread it is made on.
void blocking_query_on_a_worker() {
  Runtime rt(cvn::test::small_runtime());
  auto [tx, rx] = main_channel();
  rt.block_on([](transport::TransportMessageSender main) -> asio::awaitable<void> {
    (void)node::blocking_transport_query(main, TransportQuery::GetLinkCount{});
    co_return;
  }(tx));
}

TEST(BlockingTransportQueryDeathTest, RefusedOnAWorkerThread) {
  // The threadsafe style starts the binary again for the child instead of continuing from a bare
  // fork, which matters because the body creates a runtime with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(blocking_query_on_a_worker(), "blocking call refused.*blocking_transport_query");
}

TEST(SharedInstanceLatency, OnlyAClientsNumericFirstHopAnswerWithAForcedBitrateIsRaised) {
  platform::ManualClock clock;
  auto [tx, rx] = main_channel();
  const wire::DestHash dest;
  struct Case {
    const char* name;
    InstanceMode mode;
    std::optional<std::uint64_t> bitrate;
    bool first_hop_query;
    std::optional<double> answer;
    std::optional<double> expected;
  };
  // The first case is the one that changes: 6.0 becomes 6.5, and the added 0.5 s is the time 4000
  // bits take at 8000 bit/s. Every other case alters one condition of it and must come back
  // untouched.
  const Case cases[] = {
      {"client, 8000 bit/s", InstanceMode::Client, 8000, true, 6.0, 6.5},
      {"shared instance", InstanceMode::Shared, 8000, true, 6.0, 6.0},
      {"another query", InstanceMode::Client, 8000, false, 6.0, 6.0},
      {"bitrate 0", InstanceMode::Client, 0, true, 6.0, 6.0},
      {"no forced bitrate", InstanceMode::Client, std::nullopt, true, 6.0, 6.0},
      {"no number", InstanceMode::Client, 8000, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CorvaneHandle handle = make_handle(tx, clock, c.mode);
    handle.config.force_shared_instance_bitrate = c.bitrate;
    const TransportQuery query = c.first_hop_query ? TransportQuery(TransportQuery::FirstHopTimeout{dest})
                                                   : TransportQuery(TransportQuery::GetNextHop{dest});
    const auto out = handle.apply_shared_instance_latency(query, TransportQueryResponse::OptionalFloat{c.answer});
    ASSERT_TRUE(out.is<TransportQueryResponse::OptionalFloat>());
    // Both sides are optionals, so the case without a number passes by both being empty. 6.5 is
    // exact in binary, which allows plain equality.
    EXPECT_EQ(std::get<TransportQueryResponse::OptionalFloat>(out.value).value, c.expected);
  }
  const TransportQuery first_hop = TransportQuery::FirstHopTimeout{dest};
  CorvaneHandle handle = make_handle(tx, clock, InstanceMode::Client);
  handle.config.force_shared_instance_bitrate = 8000;
  // The query and settings qualify here, but the answer is a count and not an optional number, so
  // it passes through unchanged.
  const auto count = handle.apply_shared_instance_latency(first_hop, TransportQueryResponse::Count{3});
  EXPECT_EQ(std::get<TransportQueryResponse::Count>(count.value).value, 3u);
}

TEST(HandleClone, SharesTheRuntimeAndCopiesTheSettings) {
  platform::ManualClock clock;
  auto [tx, rx] = main_channel();
  // Held in an optional so that the first handle can be destroyed midway while its clone lives on.
  std::optional<CorvaneHandle> first = make_handle(tx, clock, InstanceMode::Shared);
  { auto released = std::move(tx); }
  CorvaneHandle clone = *first;
  // One draw through each handle gives 1 and then 2. A copied counter would hand out 1 twice, and
  // two interfaces would share an id.
  EXPECT_EQ(interface::next_interface_id(clone.next_interface_id), 1u);
  EXPECT_EQ(interface::next_interface_id(first->next_interface_id), 2u) << "one counter";
  clone.shutdown.trigger();
  EXPECT_TRUE(first->shutdown.is_triggered()) << "one shutdown signal";
  clone.transport_active->store(false);
  EXPECT_FALSE(first->transport_active->load());
  EXPECT_EQ(clone.identity.get(), first->identity.get());
  EXPECT_EQ(clone.discovery.get(), first->discovery.get());
  clone.config.instance_name = "other";
  clone.interface_failures.emplace_back("eth", "down");
  EXPECT_EQ(first->config.instance_name, "default") << "settings are copied";
  EXPECT_TRUE(first->interface_failures.empty());
  EXPECT_EQ(clone.instance_mode, InstanceMode::Shared);

  // The test's own sender and the first handle are both gone now, so what keeps the channel open
  // can only be held by the clone.
  first.reset();
  EXPECT_FALSE(rx.is_closed()) << "the clone still holds a sender";
  EXPECT_TRUE(clone.transport.try_send(TransportMessage{TransportMessage::Tick{}}));
}

// The three offers of the slot test: the first is kept, a second handle and the first again are not.
bool slot_keeps_only_the_first_offer() {
  platform::ManualClock clock;
  auto [tx, rx] = main_channel();
  CorvaneHandle first = make_handle(tx, clock);
  CorvaneHandle second = make_handle(tx, clock);
  // Every offer has its own statement, so all three are made whatever the earlier ones return. The
  // last offers the very handle that was kept, which shows that a filled slot refuses even its own
  // content.
  const bool kept = node::offer_instance(first);
  const bool second_refused = !node::offer_instance(second);
  const bool first_again_refused = !node::offer_instance(first);
  return kept && second_refused && first_again_refused;
}

TEST(HandleSlot, TheFirstHandleOfTheProcessIsKept) {
  // The slot is process-wide and start-up tests in this binary fill it, so the check runs in a
  // freshly started copy of the binary (which runs this test alone).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the verdict from the child to the parent: 0 for the expected three
  // results, 1 otherwise. Leaving through _Exit skips static destructors in the child.
  EXPECT_EXIT(std::_Exit(slot_keeps_only_the_first_offer() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(LocalHopsDelta, EveryValueFromTwoToSevenAndNothingElse) {
  // There is one counter for each value from 0 to 255, so a stray result such as 1 or 8 is counted
  // and reported by its number.
  std::array<int, 256> seen{};
  // With 3000 draws over six values, an even generator gives about 500 of each, so a value that is
  // missing by chance is out of the question in practice.
  for (int i = 0; i < 3000; ++i) ++seen[node::generate_local_hops_delta()];
  for (int v = 0; v < 256; ++v) {
    if (v >= 2 && v <= 7) {
      EXPECT_GT(seen[v], 0) << v;
    } else {
      EXPECT_EQ(seen[v], 0) << v;
    }
  }
}

}  // namespace
}  // namespace cvn::node::handle_test
