/*
 * Checks how the daemon hands messages to the transport through a bounded channel that may be full
 * or closed. Tests build a small channel, fill or close it on purpose, and then compare what comes
 * out of the receiver, what stays staged and what was logged. Further tests cover putting a
 * message back in the router with a path request, recalling identity hashes, queue high-water
 * marks and the route table refresh, which runs as a task on a deterministic runtime. Manual
 * clocks make times and timeouts exact.
 */
#include "epistra/daemon/transport_staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "epistra/message/draft.hpp"
#include "epistra/message/message.hpp"
#include "epistra/message/router.hpp"

namespace transport_staging_test {
namespace {

namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using cvn::transport::PathTableRpcEntry;
using cvn::transport::TransportMessage;
using cvn::transport::TransportMessageSender;
using cvn::transport::TransportQuery;
using cvn::transport::TransportQueryResponse;
using cvn::wire::DestHash;
using epistra::daemon::RuntimeTransportStaging;

using Receiver = mpsc::Receiver<TransportMessage>;

DestHash dest(std::uint8_t b) {
  DestHash h;
  h.bytes.fill(b);
  return h;
}

// The capacity decides after how many unread messages a send is refused, so the tests pick small
// ones to reach the full state quickly.
std::pair<TransportMessageSender, Receiver> transport_channel(std::size_t capacity) {
  auto ch = mpsc::channel<TransportMessage>(capacity);
  EXPECT_TRUE(ch.has_value());
  return std::move(*ch);
}

// A numbered message; its number comes back through `number_of`.
TransportMessage numbered(int n) {
  // Two bytes are needed because the limit test counts past 255: 1025 becomes 4 and 1, and
  // number_of puts them together as 4 * 256 + 1.
  DestHash h;
  h.bytes[0] = static_cast<std::uint8_t>(n >> 8);
  h.bytes[1] = static_cast<std::uint8_t>(n);
  return TransportMessage::RequestPath{h};
}

// Gives -1 besides the test failure when the message is not a path request, a value that numbered
// is not used to make here.
int number_of(const TransportMessage& m) {
  const auto* r = std::get_if<TransportMessage::RequestPath>(&m.value);
  EXPECT_NE(r, nullptr);
  return r == nullptr ? -1 : (r->destination.bytes[0] << 8) | r->destination.bytes[1];
}

// Reads until nothing is waiting, which also frees every slot of the channel for the steps that
// follow.
std::vector<int> drain_numbers(Receiver& rx) {
  std::vector<int> out;
  while (auto m = rx.try_recv()) out.push_back(number_of(*m));
  return out;
}

TEST(TransportStaging, StagingLimitRefusesThe1025th) {
  log::MemorySink sink;
  auto [tx, rx] = transport_channel(1);
  // The only slot is taken up front, so each message queued below has to be staged.
  ASSERT_TRUE(tx.try_send(numbered(0)).has_value());
  RuntimeTransportStaging staging(tx);
  // An empty result means the message was accepted; a message coming back means it was refused.
  for (int i = 1; i <= 1023; ++i) ASSERT_FALSE(staging.queue_runtime_transport_recoverable(numbered(i), "announce"));
  ASSERT_EQ(staging.staged(), 1023u);
  EXPECT_FALSE(staging.queue_runtime_transport_recoverable(numbered(1024), "announce").has_value());
  EXPECT_EQ(staging.staged(), 1024u);
  // Reaching the limit is not an error. The log line appears when a message is refused for lack of
  // room, here from number 1025 on.
  EXPECT_EQ(sink.count("runtime transport staging queue full"), 0u);

  // The refused message is returned whole, so the caller still owns it and may offer it again
  // later.
  auto back = staging.queue_runtime_transport_recoverable(numbered(1025), "periodic announce");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(number_of(*back), 1025);
  // This variant reports refusal as false and does not give the message back.
  EXPECT_FALSE(staging.queue_runtime_transport(numbered(1026)));
  EXPECT_EQ(staging.staged(), 1024u);
  const auto full = sink.find("runtime transport staging queue full");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->level, log::Level::Error);
  EXPECT_EQ(full->field("operation"), "periodic announce");
  EXPECT_EQ(full->field("limit"), "1024");
  // The variant without an operation argument logs under this fixed operation name.
  EXPECT_EQ(sink.records().back().field("operation"), "opportunistic delivery proof");
}

// Order never changes: a message staged behind others waits although the channel has room, and a
// flush that meets a full channel leaves the first staged message first.
TEST(TransportStaging, StagedMessagesLeaveInOrder) {
  auto [tx, rx] = transport_channel(2);
  RuntimeTransportStaging staging(tx);
  EXPECT_FALSE(staging.queue_runtime_transport_recoverable(numbered(1), "a"));
  EXPECT_FALSE(staging.queue_runtime_transport_recoverable(numbered(2), "a"));
  EXPECT_FALSE(staging.queue_runtime_transport_recoverable(numbered(3), "a"));  // channel full: staged
  // Emptying the channel leaves 3 staged with two free slots, the state in which a newcomer could
  // overtake it.
  EXPECT_EQ(drain_numbers(rx), (std::vector<int>{1, 2}));
  EXPECT_TRUE(staging.queue_runtime_transport(numbered(4)));  // room now, but 3 waits
  EXPECT_EQ(staging.staged(), 2u);
  // Queueing does not flush by itself: both slots are free, yet 3 and 4 stay staged until
  // flush_runtime_transport is called.
  EXPECT_EQ(rx.len(), 0u);

  ASSERT_TRUE(tx.try_send(numbered(99)).has_value());  // another producer takes a slot
  // The staged order is now 3, 4, 5, and 99 holds one of the two slots. The flush can therefore
  // move 3 alone and must leave 4 at the front.
  EXPECT_FALSE(staging.queue_runtime_transport_recoverable(numbered(5), "a"));
  staging.flush_runtime_transport();
  EXPECT_EQ(staging.staged(), 2u);
  EXPECT_EQ(drain_numbers(rx), (std::vector<int>{99, 3}));
  // With both slots free again, the second flush empties the queue and keeps 4 before 5.
  staging.flush_runtime_transport();
  EXPECT_EQ(staging.staged(), 0u);
  EXPECT_EQ(drain_numbers(rx), (std::vector<int>{4, 5}));
  EXPECT_TRUE(staging.queue_runtime_transport(numbered(6)));  // empty queue: straight to the channel
  EXPECT_EQ(drain_numbers(rx), (std::vector<int>{6}));
}

TEST(TransportStaging, ClosedChannelDropsEveryStagedMessage) {
  log::MemorySink sink;
  auto [tx, rx] = transport_channel(1);
  // Holding the receiver in an optional lets the test destroy it at a chosen moment, which closes
  // the channel while the sender lives on.
  std::optional<Receiver> receiver(std::move(rx));
  RuntimeTransportStaging staging(tx);
  // Message 0 takes the single slot and 1 to 5 are staged, which gives the count of five.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(staging.queue_runtime_transport_recoverable(numbered(i), "a"));
  ASSERT_EQ(staging.staged(), 5u);
  receiver.reset();
  staging.flush_runtime_transport();
  EXPECT_EQ(staging.staged(), 0u);
  // The loss is summed up in one line, not one per message. Its count is 5, since message 0 had
  // already left the staging queue for the channel.
  ASSERT_EQ(sink.count("transport channel closed with staged daemon traffic"), 1u);
  const auto closed = sink.find("transport channel closed with staged daemon traffic");
  EXPECT_EQ(closed->level, log::Level::Error);
  EXPECT_EQ(closed->field("dropped"), "5");

  // Nothing staged: a closed channel hands the message back.
  auto back = staging.queue_runtime_transport_recoverable(numbered(7), "required announce");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(number_of(*back), 7);
  EXPECT_EQ(sink.find("transport channel closed")->field("operation"), "required announce");
  EXPECT_EQ(staging.staged(), 0u);
}

// Required messages are never staged: they enter the channel at once or the caller gets an error
// made of its own label and the reason for the refusal.
TEST(TransportStaging, RequiredTransportErrors) {
  struct Row {
    const char* name;
    int fill;  // messages sent before; -1 closes the channel
    const char* error;
  };
  const std::vector<Row> rows = {
      {"room", 0, nullptr},
      {"full", 1, "delivery destination registration could not be queued: no available capacity"},
      {"closed", -1, "delivery destination registration could not be queued: channel closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [tx, rx] = transport_channel(1);
    // The receiver sits in an optional so that the closed row can destroy it before the call.
    std::optional<Receiver> receiver(std::move(rx));
    if (row.fill > 0) {
      ASSERT_TRUE(tx.try_send(numbered(0)).has_value());
    }
    if (row.fill < 0) receiver.reset();
    auto r = epistra::daemon::queue_required_transport(tx, numbered(1), "delivery destination registration");
    if (row.error == nullptr) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(receiver->len(), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
}

// What reaches the channel, and the warnings, by the free slots and `drop_existing`.
TEST(TransportStaging, PathRequestOffers) {
  // One channel state and the expected outcome for it, with an error text that applies to each
  // warning of the row.
  struct Row {
    const char* name;
    int free_slots;  // -1: closed
    bool drop_existing;
    std::vector<const char*> sent;  // "drop" or "request", in order
    std::vector<const char*> warnings;
    const char* error;
  };
  const char* kDropWarn = "failed to queue path drop before EPISTRA retry";
  const char* kRequestWarn = "failed to queue path request before EPISTRA retry";
  // The drop and the request are offered separately, and a refused drop does not stop the request
  // from being tried. With one free slot the drop takes it and just the request is reported, while
  // a full or closed channel yields both warnings.
  const std::vector<Row> rows = {
      {"room for both", 2, true, {"drop", "request"}, {}, nullptr},
      {"room for the drop only", 1, true, {"drop"}, {kRequestWarn}, "no available capacity"},
      {"no drop asked", 1, false, {"request"}, {}, nullptr},
      {"full", 0, true, {}, {kDropWarn, kRequestWarn}, "no available capacity"},
      {"closed", -1, true, {}, {kDropWarn, kRequestWarn}, "channel closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::MemorySink sink;
    auto [tx, rx] = transport_channel(2);
    std::optional<Receiver> receiver(std::move(rx));
    // Sends one filler for each slot that must not be free: a row with 1 free slot sends one, with
    // 0 two, with 2 none. A closed row starts at -1 and fails the condition at once.
    for (int i = row.free_slots; i >= 0 && i < 2; ++i) {
      ASSERT_TRUE(tx.try_send(numbered(0)).has_value());
    }
    if (row.free_slots < 0) receiver.reset();
    epistra::daemon::queue_path_request(tx, dest(0xab), row.drop_existing, "direct delivery path request");

    std::vector<std::string> sent;
    if (receiver) {
      while (auto m = receiver->try_recv()) {
        if (const auto* rpc = std::get_if<TransportMessage::Rpc>(&m->value)) {
          const auto* drop = std::get_if<TransportQuery::DropPath>(&rpc->query.value);
          ASSERT_NE(drop, nullptr);
          EXPECT_EQ(drop->dest, dest(0xab));
          sent.push_back("drop");
        } else if (const auto* req = std::get_if<TransportMessage::RequestPath>(&m->value)) {
          // The fillers are path requests too, but for another destination, so comparing the
          // destination keeps them out of the result.
          if (req->destination == dest(0xab)) sent.push_back("request");
        }
      }
    }
    // Comparing whole lists also checks the order: the drop must reach the transport ahead of the
    // request.
    EXPECT_EQ(sent, std::vector<std::string>(row.sent.begin(), row.sent.end()));
    std::vector<std::string> warned;
    for (const auto& r : sink.records()) {
      if (r.level != log::Level::Warn) continue;
      warned.push_back(r.message);
      EXPECT_EQ(r.field("dest"), dest(0xab).to_hex());
      EXPECT_EQ(r.field("error"), row.error);
      EXPECT_EQ(r.field("reason"), "direct delivery path request");
    }
    EXPECT_EQ(warned, std::vector<std::string>(row.warnings.begin(), row.warnings.end()));
  }
}

// Supplies complete signed messages and a clock that stands still, so the retry times a requeue
// writes can be compared exactly.
class RequeueAfterPathRequest : public ::testing::Test {
 protected:
  epistra::message::EpMessage message(std::uint8_t method) {
    std::array<std::uint8_t, 16> to{};
    to.fill(0x5a);
    std::array<std::uint8_t, 16> from{};
    from.fill(0x33);
    // A message is built in three stages, draft, signature and final form, each consuming the one
    // before. The recipient bytes 0x5a differ from the 0x77 destination used for path requests, so
    // the log checks can tell the two apart.
    auto d = epistra::message::EpMessageDraft::create_with_limits(
        to, from, cvn::Bytes{'t'}, cvn::Bytes(4, 'c'), method, epistra::message::kDefaultMaxBytes,
        epistra::message::kDefaultMaxFields, clock_);
    EXPECT_TRUE(d.has_value());
    auto s = epistra::message::sign(std::move(*d), key_);
    EXPECT_TRUE(s.has_value());
    auto m = epistra::message::SignedEpMessage::finalize(std::move(*s), epistra::message::RecipientStamp::none());
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }

  cvn::platform::ManualClock clock_{1'700'000'100.5};
  cvn::crypto::Ed25519PrivateKey key_ = cvn::crypto::Ed25519PrivateKey::generate();
};

TEST_F(RequeueAfterPathRequest, CountsSetsTheRetryAndLogs) {
  for (const bool count : {true, false}) {
    SCOPED_TRACE(count ? "counted" : "not counted");
    log::MemorySink sink;
    auto [tx, rx] = transport_channel(4);
    epistra::message::EpmRouter router(epistra::message::RouterConfig{}, clock_);
    auto m = message(epistra::message::kMethodDirect);
    // Starting from 2 shows that the count is raised and not reset: a counted requeue gives 3, an
    // uncounted one leaves 2.
    m.metadata().delivery_attempts = 2;
    epistra::daemon::requeue_after_path_request(router, tx, std::move(m), dest(0x77),
                                                "opportunistic destination identity unknown", count, clock_);
    const std::uint32_t attempts = count ? 3 : 2;
    ASSERT_EQ(router.outbound_queue().size(), 1u);
    const auto& meta = router.outbound_queue().front().metadata();
    EXPECT_EQ(meta.delivery_attempts, attempts);
    EXPECT_EQ(meta.last_attempt, 1'700'000'100.5);
    // The retry falls 7 s after the attempt, 100.5 to 107.5 in the last digits, whether or not the
    // attempt was counted.
    EXPECT_EQ(meta.next_attempt, 1'700'000'107.5);
    auto req = rx.try_recv();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(std::get<TransportMessage::RequestPath>(req->value).destination, dest(0x77));
    EXPECT_FALSE(rx.try_recv().has_value());  // no path drop
    const auto warned = sink.find("re-queuing EPISTRA message after path request");
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(warned->level, log::Level::Warn);
    // The log names both the message's own recipient and the destination the path was asked for,
    // which need not be the same.
    EXPECT_EQ(warned->field("dest"), dest(0x5a).to_hex());
    EXPECT_EQ(warned->field("request_dest"), dest(0x77).to_hex());
    EXPECT_EQ(warned->field("attempts"), std::to_string(attempts));
    EXPECT_EQ(warned->field("reason"), "opportunistic destination identity unknown");
    EXPECT_EQ(sink.count("failed to re-queue EPISTRA message"), 0u);
  }
}

// With a default router configuration a propagated message is refused, as no propagation node is
// set. The message does not stay in the queue, and the log carries the caller's reason beside the
// router's error.
TEST_F(RequeueAfterPathRequest, RouterRefusalIsLogged) {
  log::MemorySink sink;
  auto [tx, rx] = transport_channel(4);
  epistra::message::EpmRouter router(epistra::message::RouterConfig{}, clock_);
  epistra::daemon::requeue_after_path_request(router, tx, message(epistra::message::kMethodPropagated), dest(0x77),
                                              "propagation readiness incomplete", true, clock_);
  EXPECT_TRUE(router.outbound_queue().empty());
  const auto failed = sink.find("failed to re-queue EPISTRA message");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->field("reason"), "propagation readiness incomplete");
  EXPECT_THAT(*failed->field("error"), ::testing::HasSubstr("no outbound propagation node"));
}

TEST(TransportStaging, RecallIdentityHash) {
  epistra::daemon::KnownIdentities known;
  std::array<std::uint8_t, 64> key{};
  // Multiplying by 7 and keeping the low byte gives 64 different values, for example 252 at index
  // 36 and 3 at index 37, so a digest over reordered or partial key bytes would not match.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  known[dest(0x11).to_hex()] = key;
  const auto digest = cvn::crypto::sha256(cvn::ByteSpan(key));
  const auto recalled = epistra::daemon::recall_identity_hash(known, dest(0x11));
  ASSERT_TRUE(recalled.has_value());
  // The comparison runs over the length of the recalled hash, so it must equal the leading bytes
  // of the SHA-256 digest of the key.
  EXPECT_TRUE(std::equal(recalled->bytes.begin(), recalled->bytes.end(), digest.begin()));
  EXPECT_FALSE(epistra::daemon::recall_identity_hash(known, dest(0x12)).has_value());
}

// A depth is logged when it exceeds the stored mark, which then rises to it. Equal or smaller
// depths are silent, and the level turns from Debug to Warn at 1024.
TEST(TransportStaging, HighWaterMarks) {
  struct Step {
    std::size_t depth;
    std::optional<log::Level> logged;
  };
  // After 1025 the mark stays there: the fall to 3 does not lower it, and so the return to 1024 is
  // no longer news.
  const std::vector<Step> steps = {
      {0, std::nullopt},    {5, log::Level::Debug},   {5, std::nullopt},       {1023, log::Level::Debug},
      {1024, log::Level::Warn}, {1025, log::Level::Warn}, {3, std::nullopt}, {1024, std::nullopt},
  };
  // The mark lives outside the loop because each step is judged against the highest depth seen so
  // far.
  std::uint64_t mark = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.depth);
    log::MemorySink sink;
    epistra::daemon::observe_lossless_queue_depth("link_packets", step.depth, mark);
    const auto records = sink.records();
    if (!step.logged) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "lossless daemon queue reached a new high-water mark");
    EXPECT_EQ(records[0].level, *step.logged);
    EXPECT_EQ(records[0].field("queue"), "link_packets");
    EXPECT_EQ(records[0].field("depth"), std::to_string(step.depth));
  }
  EXPECT_EQ(mark, 1025u);

  log::MemorySink sink;
  epistra::daemon::LosslessQueueMarks marks;
  // Depths are matched to queues by position, each with a mark of its own. The zeros do not exceed
  // a fresh mark, so just the first, third and seventh queues are logged, the last at Warn for its
  // 1024.
  marks.observe_lossless_queue_depths({1, 0, 3, 0, 0, 0, 1024});
  std::vector<std::string> queues;
  for (const auto& r : sink.records()) queues.push_back(*r.field("queue"));
  EXPECT_EQ(queues, (std::vector<std::string>{"control_commands", "delivery_accounting", "client_propagation_served"}));
  EXPECT_EQ(sink.records().back().level, log::Level::Warn);
}

// Drives one route refresh at a time as a task, with the test playing the transport. A test calls
// start, answers, drops or ignores the reply sender, and then calls finish to see that the task
// ended.
class RouteRefresh : public ::testing::Test {
 protected:
  // Starts a refresh and returns the query's reply sender, or nothing when no query was sent.
  std::optional<cvn::platform::oneshot::Sender<TransportQueryResponse>> start() {
    // Running until idle lets the task either send its query and wait for the reply, or end
    // because no refresh is due.
    task_.emplace(rt_.spawn(hops_.refresh_route_hops_from_transport(tx_)));
    rt_.run_until_idle();
    auto m = rx_.try_recv();
    if (!m) return std::nullopt;
    auto* rpc = std::get_if<TransportMessage::Rpc>(&m->value);
    EXPECT_NE(rpc, nullptr);
    EXPECT_TRUE(std::holds_alternative<TransportQuery::GetPathTable>(rpc->query.value));
    // The reply sender goes to the test, and the query stays open as long as the test holds it.
    // Destroying it tells the task that no answer will come.
    return std::move(rpc->reply);
  }
  void finish() {
    rt_.run_until_idle();
    ASSERT_TRUE(task_->is_finished());
  }
  double now() { return rt_.manual_clock().now_f64(); }

  // Members are initialised in this order, which matters: hops_ is built from the clock of rt_,
  // and tx_ and rx_ refer into channel_.
  cvn::platform::Runtime rt_{cvn::platform::Runtime::Deterministic{}};
  std::pair<TransportMessageSender, Receiver> channel_ = transport_channel(8);
  TransportMessageSender& tx_ = channel_.first;
  Receiver& rx_ = channel_.second;
  epistra::daemon::RouteHops hops_{rt_.manual_clock()};
  std::optional<cvn::platform::JoinHandle<void>> task_;
};

PathTableRpcEntry row(std::uint8_t d, double expires, std::uint8_t hops) {
  PathTableRpcEntry e;
  e.destination = dest(d);
  e.expires = expires;
  e.hops = hops;
  return e;
}

TEST_F(RouteRefresh, ScriptedTableGivesTheHopMap) {
  auto reply = start();
  ASSERT_TRUE(reply.has_value());
  const double t = now();
  TransportQueryResponse::PathList table;
  // At time t, row 2 has expired and row 4 expires at exactly t, so both are left out. Row 3
  // reports 0 hops and is stored as 1. Destination 1 appears twice, and the entry that comes later
  // and lasts longer, with 5 hops, wins.
  table.entries = {row(1, t + 60, 3), row(2, t - 1, 4), row(3, t + 60, 0), row(4, t, 2), row(1, t + 90, 5)};
  ASSERT_TRUE(std::move(*reply).send(TransportQueryResponse(std::move(table))).has_value());
  finish();
  const std::map<DestHash, std::uint8_t> expected = {{dest(1), 5}, {dest(3), 1}};
  EXPECT_EQ(hops_.hops(), expected);
  EXPECT_EQ(hops_.last_route_refresh(), t);

  // Within 300 s a filled map is kept without asking.
  rt_.manual_clock().advance_secs(299);
  EXPECT_FALSE(start().has_value());
  finish();
  // This brings the age to exactly 300 s, where the map counts as stale and the query is sent
  // again.
  rt_.manual_clock().advance_secs(1);
  EXPECT_TRUE(start().has_value());
}

TEST_F(RouteRefresh, UnansweredQueryKeepsTheOldMapAndAsksAgain) {
  hops_.hops()[dest(9)] = 2;
  // More than 300 s must pass, or the map filled by hand would count as fresh and no query would
  // be sent.
  rt_.manual_clock().advance_secs(301);
  auto reply = start();
  ASSERT_TRUE(reply.has_value());
  // The task waits 100 ms for the reply: it is still running at 99 and gives up with the next
  // millisecond.
  rt_.advance(std::chrono::milliseconds(99));
  EXPECT_FALSE(task_->is_finished());
  rt_.advance(std::chrono::milliseconds(1));
  finish();
  EXPECT_EQ(hops_.hops(), (std::map<DestHash, std::uint8_t>{{dest(9), 2}}));
  // The refresh time moves with a successful answer. Since it stays at 0.0, the next call asks
  // again at once and does not wait another 300 s.
  EXPECT_EQ(hops_.last_route_refresh(), 0.0);

  // A reply other than the path table, or none at all, changes nothing either.
  auto second = start();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(std::move(*second).send(TransportQueryResponse(TransportQueryResponse::Flag{true})).has_value());
  finish();
  auto third = start();
  ASSERT_TRUE(third.has_value());
  // Destroying the sender unanswered ends the wait without the 100 ms timeout, as finish advances
  // no time.
  third.reset();
  finish();
  EXPECT_EQ(hops_.hops().size(), 1u);
  EXPECT_EQ(hops_.last_route_refresh(), 0.0);
  EXPECT_TRUE(start().has_value());
}

TEST_F(RouteRefresh, RefusedQueryIsLoggedAtDebugLevel) {
  log::MemorySink sink;
  // Eight messages fill the channel, so the query itself is refused. The task then has nothing to
  // wait for and must end in the same pass.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx_.try_send(numbered(i)).has_value());
  // The task is spawned directly because start would read a filler from the channel and take it
  // for the query.
  task_.emplace(rt_.spawn(hops_.refresh_route_hops_from_transport(tx_)));
  finish();
  const auto refused = sink.find("failed to request transport path table for EPISTRA routing");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->level, log::Level::Debug);
  EXPECT_EQ(refused->field("error"), "no available capacity");
}

}  // namespace
}  // namespace transport_staging_test
