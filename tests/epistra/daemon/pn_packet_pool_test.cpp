/*
 * Runs the packet validation pool on a deterministic runtime and single packet jobs against a real
 * store in a temporary directory. The pool tests push jobs into one channel, drive the runtime
 * until idle and read worker results from another channel, so start order, slot use and shutdown
 * can be asserted exactly. Stub executors stand in where only scheduling matters; the blocking
 * executor and a real node are used where a stored message decides the verdict. Nothing in the
 * pool moves until the runtime is driven, so each check follows a `run_until_idle`. The last test
 * covers how long a packet's buffer keeps its charge.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "cvn/platform/channel.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"
#include "pn_wrappers.hpp"
#include "epistra/daemon/pn_packet_pool.hpp"

namespace epistra::daemon::pn_packet_pool_test {
namespace {

namespace mpsc = cvn::platform::mpsc;
namespace oneshot = cvn::platform::oneshot;
using pn_wrappers::kCost;

PnLinkId link(std::uint8_t n) {
  PnLinkId l{};
  l.fill(n);
  return l;
}

// The payload is the job index as a single byte, which is how stubs and checks recognise a job.
// Node and limits stay at their defaults, since the stub executors never read them.
PnPacketValidationJob job_for(std::uint8_t link_byte, std::uint8_t index) {
  PnPacketValidationJob job;
  job.link_id = link(link_byte);
  job.payload = cvn::make_shared_bytes(cvn::Bytes{index});
  return job;
}

// Executions the test finishes one at a time, recording the order they started in.
struct HeldExecutions {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> started;  // link byte, job index
  // Keyed by job index alone, so indexes must differ within a test whatever their link: `emplace`
  // keeps an older sender.
  std::map<std::uint8_t, oneshot::Sender<int>> release;

  // The lambda holds a pointer to this object, which must stay alive and in place while jobs can
  // still start.
  PnPacketExecutor executor() {
    return [this](PnPacketValidationJob job) -> asio::awaitable<PnPacketExecution> {
      const std::uint8_t index = (*job.payload)[0];
      started.emplace_back(job.link_id[0], index);
      auto [tx, rx] = oneshot::channel<int>();
      // Stored before the wait below, so `finish` finds the sender as soon as the execution is
      // suspended.
      release.emplace(index, std::move(tx));
      (void)co_await rx.recv();
      PnPacketExecution out;
      out.result.link_id = job.link_id;
      out.result.payload = job.payload;
      out.result.stored = true;
      co_return out;
    };
  }
  // The job must have started, as `at` throws for an unknown index. The execution goes on only
  // when the runtime is next driven.
  void finish(std::uint8_t index) {
    (void)std::move(release.at(index)).send(0);
    // With finished entries gone, an empty `release` means no execution is being held.
    release.erase(index);
  }
};

// `rt` is declared first and so destroyed last, after the channel ends and the join handle.
struct Pool : ::testing::Test {
  cvn::platform::Runtime rt{cvn::platform::Runtime::Deterministic{}};
  std::optional<mpsc::Sender<PnPacketValidationJob>> jobs;
  std::optional<mpsc::Receiver<PnPacketValidationWorkerResult>> results;
  std::optional<cvn::platform::JoinHandle<void>> pool;

  // May be called again within a test: `emplace` replaces the earlier ends. Both channels hold 256
  // entries, far above the ten jobs of the largest test, so a full queue never affects a result.
  void start(PnPacketExecutor executor) {
    auto [job_tx, job_rx] = *mpsc::channel<PnPacketValidationJob>(256);
    auto [result_tx, result_rx] = *mpsc::channel<PnPacketValidationWorkerResult>(256);
    jobs.emplace(std::move(job_tx));
    results.emplace(std::move(result_rx));
    pool.emplace(rt.spawn(run_pn_packet_validation_pool(std::move(job_rx), std::move(result_tx), std::move(executor))));
  }
  // Drains without waiting, so a second call returns only what arrived since the first.
  std::vector<std::uint8_t> result_indexes() {
    std::vector<std::uint8_t> out;
    while (auto r = results->try_recv()) out.push_back((*r->payload)[0]);
    return out;
  }
};

TEST_F(Pool, LinksAreServedInRotationFourAtATime) {
  HeldExecutions held;
  start(held.executor());
  // Jobs 1 to 4 sit on links 0x0B to 0x0E, one each, and fill the four slots.
  for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(jobs->try_send(job_for(10 + i, i)));
  rt.run_until_idle();
  ASSERT_EQ(held.started.size(), 4U);
  // Link A's three packets queued before link B's one.
  for (std::uint8_t i = 5; i <= 7; ++i) ASSERT_TRUE(jobs->try_send(job_for(0xA, i)));
  ASSERT_TRUE(jobs->try_send(job_for(0xB, 8)));
  rt.run_until_idle();
  EXPECT_EQ(held.started.size(), 4U);  // a fifth waits for a free slot

  for (std::uint8_t i = 1; i <= 4; ++i) {
    held.finish(i);
    rt.run_until_idle();
    EXPECT_EQ(held.started.size(), 4U + i);
  }
  // The first four starts are skipped. Link 0xA gives job 5, then 0xB gets its turn with job 8,
  // and with 0xB empty 0xA goes on with 6 and 7.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> next(held.started.begin() + 4, held.started.end());
  EXPECT_EQ(next, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0xA, 5}, {0xB, 8}, {0xA, 6}, {0xA, 7}}));
  EXPECT_EQ(result_indexes(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  for (std::uint8_t i : {5, 8, 6, 7}) held.finish(i);
  rt.run_until_idle();
  EXPECT_EQ(result_indexes(), (std::vector<std::uint8_t>{5, 8, 6, 7}));
  // The job sender is still open, so an idle pool keeps waiting for more.
  EXPECT_FALSE(pool->is_finished());
}

TEST_F(Pool, ClosingTheJobChannelFinishesEveryQueuedJob) {
  HeldExecutions held;
  start(held.executor());
  // `i % 3` spreads the jobs over three links: 3, 6, 9 on link 0, then 1, 4, 7, 10 on link 1, and
  // 2, 5, 8 on link 2.
  for (std::uint8_t i = 1; i <= 10; ++i) ASSERT_TRUE(jobs->try_send(job_for(i % 3, i)));
  jobs.reset();
  rt.run_until_idle();
  ASSERT_EQ(held.started.size(), 4U);
  // Each finished job frees a slot and may add a new entry to the map, so the loop takes the
  // lowest index afresh every time.
  while (!held.release.empty()) {
    held.finish(held.release.begin()->first);
    rt.run_until_idle();
  }
  EXPECT_EQ(held.started.size(), 10U);
  EXPECT_EQ(result_indexes().size(), 10U);
  EXPECT_TRUE(pool->is_finished());
}

TEST_F(Pool, AThrowingExecutionLosesOnlyItsOwnResult) {
  // The body is a coroutine, so the exception surfaces when the pool awaits it, not when the
  // executor is called.
  start([](PnPacketValidationJob job) -> asio::awaitable<PnPacketExecution> {
    if ((*job.payload)[0] == 2) throw std::runtime_error("worker died");
    PnPacketExecution out;
    out.result.payload = job.payload;
    co_return out;
  });
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(jobs->try_send(job_for(1, i)));
  jobs.reset();
  rt.run_until_idle();
  EXPECT_EQ(result_indexes(), (std::vector<std::uint8_t>{1, 3}));
  EXPECT_TRUE(pool->is_finished());
}

struct Relay {
  // Declared before `node`, so this object's reference to the store goes before the directory
  // does.
  cvn::test::TempDir dir;
  std::shared_ptr<propagation::SharedPropagationNode> node;
  Relay() {
    propagation::PropagationNodeSettings s;
    s.storage_limit = 100'000'000;
    s.message_expiry = 2'592'000;
    s.max_message_size = 1'000'000;
    s.sync_transfer_limit = 1'000'000;
    s.minimum_stamp_value = kCost;
    auto opened = propagation::PropagationNode::with_storage(s, {}, (dir.path() / "relay").string());
    if (!opened) throw std::runtime_error(opened.error().message());
    node = std::make_shared<propagation::SharedPropagationNode>(std::move(*opened));
  }
  PnPacketValidationJob job(const cvn::Bytes& packet, std::uint8_t link_byte = 1) const {
    PnPacketValidationJob j;
    j.payload = cvn::make_shared_bytes(packet);
    j.node = node;
    j.link_id = link(link_byte);
    j.max_wrapper_bytes = 1'000'000;
    j.min_stamp_cost = kCost;
    return j;
  }
  std::uint64_t held() { return node->with([](propagation::PropagationNode& n) { return n.message_count(); }); }
};

TEST(PnPacketExecution, VerdictsOfStoredPacketsOverARealStore) {
  Relay relay;
  struct Row {
    const char* name;
    cvn::Bytes packet;
    PnPacketVerdict verdict;
    // Sizes of newly written messages only: an accepted duplicate leaves this empty.
    std::vector<std::uint64_t> committed;
    std::uint64_t held_after;
  };
  const auto& p = pn_wrappers::python_wrappers();
  // The rows share one store and depend on their order: the second is a duplicate only because the
  // first committed, and `held_after` accumulates from 2 to 3.
  const std::vector<Row> rows = {
      {"two_messages_stored", p.at("two_good"), PnPacketVerdict::Accept, {168, 268}, 2},
      {"committed_duplicate_proved_again", p.at("two_good"), PnPacketVerdict::Accept, {}, 2},
      {"one_bad_stamp_admits_nothing", p.at("good_bad_good"), PnPacketVerdict::RejectAndClose, {}, 2},
      {"144_bytes_is_no_wrapper", p.at("one_144"), PnPacketVerdict::DropWithoutProof, {}, 2},
      {"no_wrapper", cvn::Bytes{0x01, 0x02, 0x03}, PnPacketVerdict::DropWithoutProof, {}, 2},
      {"no_messages_is_proved", p.at("empty"), PnPacketVerdict::Accept, {}, 2},
      {"shortest_message", p.at("one_145"), PnPacketVerdict::Accept, {113}, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto execution = execute_pn_packet_job(relay.job(row.packet));
    EXPECT_EQ(pn_packet_verdict(execution.result), row.verdict);
    EXPECT_TRUE(execution.waiters.empty());
    std::vector<std::uint64_t> sizes;
    for (const auto& [id, size] : execution.result.committed) sizes.push_back(size);
    EXPECT_EQ(sizes, row.committed);
    EXPECT_EQ(relay.held(), row.held_after);
    // The result keeps the very buffer it was given.
    EXPECT_EQ(*execution.result.payload, row.packet);
  }
  // A packet over the largest wrapper size is no wrapper.
  auto over = relay.job(p.at("one_145"));
  // The loop has just accepted this same packet, so the limit set one byte below its size is the
  // only cause of the refusal.
  over.max_wrapper_bytes = p.at("one_145").size() - 1;
  EXPECT_TRUE(execute_pn_packet_job(std::move(over)).result.malformed);
}

// Two packets carrying one message: the second is proved only once the first commits.
TEST_F(Pool, ASecondCopyWaitsForTheFirstAdmission) {
  for (const bool commits : {true, false}) {
    SCOPED_TRACE(commits);
    Relay relay;
    const auto& packet = pn_wrappers::python_wrappers().at("one_145");
    // The first copy's admission, planned and not yet written.
    auto first = execute_pn_packet_job(relay.job(pn_wrappers::python_wrappers().at("empty")));
    (void)first;
    // The packet's last 145 bytes are its single message, so the plan below concerns the same
    // message as the packet.
    const auto entry = cvn::Bytes(packet.end() - 145, packet.end());
    auto blob = propagation::ValidatedOpaquePropagationBlob::validate(entry, kCost);
    ASSERT_TRUE(blob);
    auto plan = relay.node->with([&](propagation::PropagationNode& n) { return n.plan_opaque_admission(*blob); });
    ASSERT_TRUE(plan.write());

    start(blocking_pn_packet_executor());
    ASSERT_TRUE(jobs->try_send(relay.job(packet, 2)));
    rt.run_until_idle();
    EXPECT_TRUE(results->is_empty());  // settling

    if (commits) {
      // Persisting happens outside the node's `with`, and only the commit runs inside it. The
      // waiting copy is then accepted although it committed nothing itself.
      auto persisted = std::move(*plan.write()).persist();
      ASSERT_TRUE(persisted);
      ASSERT_TRUE(relay.node->with([&](propagation::PropagationNode& n) { return n.commit_store_write(std::move(*persisted)); }));
    } else {
      // Replacing the outcome destroys the unwritten plan, so the waiting copy ends without a
      // proof.
      plan.outcome = propagation::PropagationAdmission::Rejected{};
    }
    rt.run_until_idle();
    auto result = results->try_recv();
    ASSERT_TRUE(result);
    EXPECT_EQ(pn_packet_verdict(*result), commits ? PnPacketVerdict::Accept : PnPacketVerdict::CloseWithoutProof);
    EXPECT_TRUE(result->committed.empty());
    jobs.reset();
    rt.run_until_idle();
    EXPECT_TRUE(pool->is_finished());
    pool.reset();
  }
}

TEST(PnPacketPayload, TheSharedBufferHoldsThePacketLease) {
  auto counts = std::make_shared<cvn::linkengine::inbound_link_packet::Counts>();
  auto epoch = std::make_shared<cvn::linkengine::inbound_link_packet::Counts>();
  auto lease = std::make_shared<cvn::linkengine::inbound_link_packet::PacketLease>(counts, epoch, 3);
  {
    // The counters are set by hand to one packet of three bytes, matching what the lease gives
    // back at its end.
    std::lock_guard guard(counts->mutex);
    counts->packets = 1;
    counts->bytes = 3;
  }
  {
    std::lock_guard guard(epoch->mutex);
    epoch->packets = 1;
    epoch->bytes = 3;
  }
  auto shared = pn_packet_payload(cvn::linkengine::LinkPacketPayload(cvn::Bytes{7, 8, 9}, std::move(lease)));
  EXPECT_EQ(*shared, (cvn::Bytes{7, 8, 9}));
  const auto charged = [&] {
    std::lock_guard guard(counts->mutex);
    return counts->packets;
  };
  EXPECT_EQ(charged(), 1U);
  auto second = shared;
  // One of two references goes and the charge stays; it falls to zero with the last one.
  shared.reset();
  EXPECT_EQ(charged(), 1U);
  second.reset();
  EXPECT_EQ(charged(), 0U);
}

}  // namespace
}  // namespace epistra::daemon::pn_packet_pool_test
