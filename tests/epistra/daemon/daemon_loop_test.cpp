#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cvn/platform/channel.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/entry.hpp"
#include "epistra/daemon/main_loop.hpp"
#include "epistra/daemon/peer_sync.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/shutdown.hpp"
#include "epistra/daemon/storage_namespace.hpp"

namespace daemon_loop_test {
namespace {

namespace fs = std::filesystem;
namespace log = cvn::platform::log;
using namespace std::chrono_literals;
using cvn::platform::Instant;
using cvn::transport::TransportMessage;
using cvn::transport::TransportQuery;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;

// A runner over the fake routing actor, on the deterministic runtime whose manual clock it reads.
struct LoopRig {
  LoopRig() {
    EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value());
    auto made = f.rt.block_on([](cvn::transport::TransportMessageSender tx, fs::path d, const cvn::platform::Clock* clock)
                                  -> asio::awaitable<std::unique_ptr<EpistradRunner>> {
      auto r = EpistradRunner::create(DaemonConfig{}, std::move(d), std::move(tx), std::nullopt, *clock);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
      co_return r ? std::move(*r) : nullptr;
    }(f.main, dir(), &f.clock()));
    runner = std::move(made);
    f.rt.run_until_idle();
  }
  fs::path dir() const { return tmp.path() / "epistrad"; }

  std::size_t interface_queries() const {
    std::size_t n = 0;
    for (const auto* rpc : f.actor.all<TransportMessage::Rpc>()) {
      if (std::holds_alternative<TransportQuery::GetInterfaceStats>(rpc->query.value)) ++n;
    }
    return n;
  }
  std::size_t delivery_announces() const {
    std::size_t n = 0;
    for (const auto* m : f.actor.all<TransportMessage::Outbound>()) {
      if (m->packet.destination == runner->delivery_destination()) ++n;
    }
    return n;
  }

  cvn::test::TempDir tmp;
  cvn::test::LinkEngineFixture f{64};
  std::unique_ptr<EpistradRunner> runner;
};

TEST(StartupAnnounce, ThirtyAttemptsASecondApartThenAnnouncesAnyway) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  log::MemorySink sink;
  cvn::platform::ShutdownSignal shutdown;
  const Instant start = rig.f.clock().now();
  // The fake actor answers every query with a flag: never an interface list.
  rig.f.rt.block_on(epistra::daemon::send_startup_announce(*rig.runner, rig.f.main, shutdown, rig.f.clock()));
  rig.f.rt.run_until_idle();
  EXPECT_EQ(rig.interface_queries(), 30u);
  EXPECT_EQ(rig.f.clock().now() - start, 30s);
  EXPECT_EQ(sink.count("Waiting for interfaces to come online before announcing..."), 1u);
  EXPECT_EQ(sink.count("No online interface detected after 30s, announcing anyway"), 1u);
  EXPECT_EQ(sink.count("Startup announce cancelled by shutdown"), 0u);
  EXPECT_EQ(rig.delivery_announces(), 1u);
}

// A daemon killed and started again within the wall second of its last announce: its first
// attempts are refused (an announce must be later than the last one, across restarts) until the
// wall time has moved on, and then one sends it instead of giving up on the start-up announce.
TEST(StartupAnnounce, ARefusedAnnounceIsSentAtALaterAttempt) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  rig.f.actor.interfaces_online = true;
  auto earlier = rig.f.rt.block_on(rig.runner->send_announce());
  ASSERT_TRUE(earlier.has_value()) << earlier.error();
  log::MemorySink sink;
  cvn::platform::ShutdownSignal shutdown;
  const Instant start = rig.f.clock().now();
  rig.f.rt.block_on(epistra::daemon::send_startup_announce(*rig.runner, rig.f.main, shutdown, rig.f.clock()));
  rig.f.rt.run_until_idle();
  EXPECT_EQ(rig.f.clock().now() - start, 2s);
  EXPECT_EQ(rig.interface_queries(), 3u);
  EXPECT_EQ(sink.count("Failed to send startup announce: announce coalesced until wall time advances"), 2u);
  EXPECT_EQ(sink.count("Startup announce sent (interface online)"), 1u);
  EXPECT_EQ(sink.count("No online interface detected after 30s, announcing anyway"), 0u);
  EXPECT_EQ(rig.delivery_announces(), 2u);
}

TEST(StartupAnnounce, AShutdownDuringTheWaitCancelsIt) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  log::MemorySink sink;
  cvn::platform::ShutdownSignal shutdown;
  const Instant start = rig.f.clock().now();
  auto trigger = rig.f.rt.spawn([](cvn::platform::ShutdownSignal s, const cvn::platform::Clock* clock) -> asio::awaitable<void> {
    co_await cvn::platform::sleep(5500ms, *clock);
    s.trigger();
  }(shutdown, &rig.f.clock()));
  rig.f.rt.block_on(epistra::daemon::send_startup_announce(*rig.runner, rig.f.main, shutdown, rig.f.clock()));
  EXPECT_EQ(rig.f.clock().now() - start, 5500ms);
  EXPECT_EQ(rig.interface_queries(), 6u);
  EXPECT_EQ(sink.count("Startup announce cancelled by shutdown"), 1u);
  EXPECT_EQ(sink.count("No online interface detected after 30s, announcing anyway"), 0u);
  EXPECT_EQ(rig.delivery_announces(), 0u);
}

TEST(MainLoop, IntervalsFireOnEntryAndAStallGivesOneLateTickOfEach) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  cvn::platform::ShutdownSignal shutdown;
  const Instant start = rig.f.clock().now();
  std::vector<Instant> fast;
  std::vector<Instant> periodic;
  epistra::daemon::MainLoopProbe probe;
  probe.on_fast = [&](Instant) { fast.push_back(rig.f.clock().now()); };
  probe.on_periodic = [&](Instant) {
    periodic.push_back(rig.f.clock().now());
    if (periodic.size() == 1) rig.f.clock().advance(10s);  // the first wake-up is stuck for 10 s
  };
  auto stopper = rig.f.rt.spawn([](cvn::platform::ShutdownSignal s, const cvn::platform::Clock* clock) -> asio::awaitable<void> {
    co_await cvn::platform::sleep(19s, *clock);
    s.trigger();
  }(shutdown, &rig.f.clock()));
  rig.f.rt.block_on(epistra::daemon::run_main_loop(*rig.runner, shutdown, rig.f.clock(), &probe));

  ASSERT_EQ(periodic.size(), 4u);
  EXPECT_EQ(periodic[0], start);
  EXPECT_EQ(periodic[1], start + 10s);
  EXPECT_EQ(periodic[2], start + 14s);
  EXPECT_EQ(periodic[3], start + 18s);
  ASSERT_GE(fast.size(), 2u);
  EXPECT_EQ(fast[0], start);
  std::size_t during_stall = 0;
  for (const auto at : fast) {
    if (at > start && at < start + 10s + 25ms) ++during_stall;
  }
  EXPECT_EQ(during_stall, 1u);  // the missed ones give one tick, the next comes 25 ms on
  EXPECT_TRUE(std::find(fast.begin(), fast.end(), start + 10s + 25ms) != fast.end());
  EXPECT_GE(fast.back(), start + 18s);
}

// A sync task whose link traffic is a channel of numbers; each drain takes all that waits and
// records when it ran and how much it took.
class TrafficOnlySyncTask final : public epistra::daemon::PeerSyncTask {
 public:
  explicit TrafficOnlySyncTask(const cvn::platform::Clock& clock)
      : clock_(&clock), channel_(cvn::platform::mpsc::channel<int>(64).value()) {}
  cvn::platform::mpsc::Sender<int>& traffic() { return channel_.first; }
  void drain_events(const epistra::propagation::propagation_sync::PeerIdentityKeys&) override {
    std::size_t taken = 0;
    while (channel_.second.try_recv()) ++taken;
    drains.emplace_back(clock_->now(), taken);
  }
  void tick() override {}
  bool idle() const override { return true; }
  bool request_sync_now_with_policy(epistra::message::OutboundOfferPolicy) override { return false; }
  bool cancel_peer_sync(const epistra::message::DestinationHash&) override { return false; }
  std::optional<epistra::message::DestinationHash> current_peer() const override { return std::nullopt; }
  std::vector<epistra::message::TransientId> take_newly_handled_ids() override { return {}; }
  std::optional<epistra::propagation::propagation_sync::PropagationSyncOutcome> take_outcome() override {
    return std::nullopt;
  }
  bool link_traffic_waiting() const override { return !channel_.second.is_empty(); }
  void watch_link_traffic(cvn::platform::detail::EcArm& arm,
                          const std::shared_ptr<cvn::platform::detail::SelectWaker>& waker) override {
    channel_.second.select_start(arm, waker);
  }

  std::vector<std::pair<Instant, std::size_t>> drains;

 private:
  const cvn::platform::Clock* clock_;
  std::pair<cvn::platform::mpsc::Sender<int>, cvn::platform::mpsc::Receiver<int>> channel_;
};

TEST(MainLoop, SyncTrafficIsDrivenOnArrivalWhileAnIdleLoopWaitsForItsIntervals) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  auto owned = std::make_unique<TrafficOnlySyncTask>(rig.f.clock());
  TrafficOnlySyncTask& task = *owned;
  rig.runner->install_sync_task(std::move(owned));
  cvn::platform::ShutdownSignal shutdown;
  const Instant start = rig.f.clock().now();
  std::size_t fast = 0;
  std::size_t periodic = 0;
  std::vector<Instant> woken;
  epistra::daemon::MainLoopProbe probe;
  probe.on_fast = [&](Instant) { ++fast; };
  probe.on_periodic = [&](Instant) { ++periodic; };
  probe.on_sync_traffic = [&](Instant) {
    woken.push_back(rig.f.clock().now());
    if (woken.size() > 1000) shutdown.trigger();  // a spinning loop ends the test instead of hanging it
  };
  // Bursts between two fast ticks: five packets at once, later a single one.
  auto feeder = rig.f.rt.spawn([](cvn::platform::mpsc::Sender<int>* tx, cvn::platform::ShutdownSignal s,
                                  const cvn::platform::Clock* clock) -> asio::awaitable<void> {
    co_await cvn::platform::sleep(110ms, *clock);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx->try_send(i).has_value());
    co_await cvn::platform::sleep(400ms, *clock);
    EXPECT_TRUE(tx->try_send(5).has_value());
    co_await cvn::platform::sleep(500ms, *clock);  // past the tick at 1 s
    s.trigger();
  }(&task.traffic(), shutdown, &rig.f.clock()));
  rig.f.rt.block_on(epistra::daemon::run_main_loop(*rig.runner, shutdown, rig.f.clock(), &probe));

  EXPECT_EQ(woken, (std::vector<Instant>{start + 110ms, start + 510ms}));
  auto at = [&](Instant when) {
    std::vector<std::size_t> taken;
    for (const auto& [t, n] : task.drains) {
      if (t == when) taken.push_back(n);
    }
    return taken;
  };
  EXPECT_EQ(at(start + 110ms), std::vector<std::size_t>{5});  // one wake-up took the whole burst
  EXPECT_EQ(at(start + 510ms), std::vector<std::size_t>{1});
  // Apart from the two bursts, the task is driven only by the intervals: the idle loop never spins.
  EXPECT_EQ(fast, 41u);  // every 25 ms from the start to the full second, both included
  EXPECT_EQ(task.drains.size(), fast + periodic + woken.size());
}

TEST(MainLoop, AFullActorChannelKeepsTheBlackholeSet) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  cvn::wire::IdentityHash held;
  held.bytes.fill(0x3c);
  rig.runner->blackholed_identities = {held};
  rig.f.actor.hold();
  rig.f.fill();
  log::MemorySink sink;
  rig.f.rt.block_on(rig.runner->refresh_blackholed_identities_from_transport());
  const auto warned = sink.find("could not determine message source blackhole status");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, log::Level::Warn);
  EXPECT_EQ(warned->field("error"), "no available capacity");
  EXPECT_EQ(rig.runner->blackholed_identities, std::set<cvn::wire::IdentityHash>{held});
  rig.f.actor.release();
}

TEST(Shutdown, EveryStepRunsInOrderAndFailedSavesSetTheSendStatus) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  // The state directory replaced by a file: every save fails.
  const fs::path state = rig.dir() / "storage/epistra";
  fs::rename(state, rig.dir() / "storage/epistra.moved");
  cvn::test::put_file(state, cvn::Bytes{'x'});
  log::MemorySink sink;
  std::optional<std::int32_t> status = 0;
  rig.f.rt.block_on(epistra::daemon::run_shutdown_sequence(*rig.runner, status));
  EXPECT_EQ(status, 1);
  const std::vector<std::string> order{"EPISTRA Daemon shutting down", "crypto checkpoint did not commit on shutdown",
                                       "failed to persist propagation node policies", "Failed to save router state on shutdown: ",
                                       "EPISTRA Daemon stopped"};
  std::vector<std::string> seen;
  for (const auto& record : sink.records()) {
    for (const auto& step : order) {
      if (record.message.starts_with(step)) seen.push_back(step);
    }
  }
  EXPECT_EQ(seen, order);
  EXPECT_FALSE(rig.runner->packet_validation_pool().has_value());

  // In daemon mode the same failures leave no status to set.
  std::optional<std::int32_t> none;
  rig.f.rt.block_on(epistra::daemon::run_shutdown_sequence(*rig.runner, none));
  EXPECT_FALSE(none.has_value());
}

// A periodic checkpoint still writing when shutdown begins holds an older snapshot: its write must
// land before the final save of the same file, never after it.
TEST(Shutdown, WaitsForARunningCheckpointBeforeTheFinalSaves) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  log::MemorySink sink;
  const fs::path deliveries = rig.dir() / "storage/epistra/local_deliveries";
  const cvn::Bytes stale{0xc1};
  // The job writes its old bytes only once shutdown is waiting for it (or, when shutdown never
  // waits, after shutdown has made its own save).
  rig.runner->checkpoint.start(rig.f.rt, [&sink, deliveries, stale]() -> std::expected<void, cvn::platform::IoError> {
    if (!sink.wait_for_count("waiting for a running background job before the final saves", 1, 10s)) {
      (void)sink.wait_for_count("EPISTRA Daemon stopped", 1, 10s);
    }
    cvn::test::put_file(deliveries, stale);
    return {};
  });
  std::optional<std::int32_t> status = 0;
  rig.f.rt.block_on(epistra::daemon::run_shutdown_sequence(*rig.runner, status));
  EXPECT_FALSE(rig.runner->checkpoint.task.has_value());
  if (auto left = std::exchange(rig.runner->checkpoint.task, std::nullopt)) (void)rig.f.rt.block_on(left->job.join());
  EXPECT_EQ(status, 0);
  std::ifstream in(deliveries, std::ios::binary);
  const cvn::Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(on_disk, stale);
  EXPECT_FALSE(on_disk.empty());
}

// The tick reports the running relay store-write batches as a lossless queue and drops finished ones.
TEST(Tick, CountsRunningStoreWriteBatches) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  log::MemorySink sink;
  auto& tasks = rig.runner->store_write_tasks();
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(rig.f.rt.spawn([](const cvn::platform::Clock* clock) -> asio::awaitable<void> {
      co_await cvn::platform::sleep(3s, *clock);
    }(&rig.f.clock())));
  }
  rig.runner->tick();
  std::optional<std::string> depth;
  for (const auto& record : sink.records()) {
    if (record.message == "lossless daemon queue reached a new high-water mark" &&
        record.field("queue") == std::optional<std::string>("propagation_store_write_tasks")) {
      depth = record.field("depth");
    }
  }
  EXPECT_EQ(depth, std::optional<std::string>("2"));
  rig.f.rt.advance(4s);
  rig.f.rt.run_until_idle();
  rig.runner->tick();
  EXPECT_TRUE(rig.runner->store_write_tasks().empty());
}

TEST(Shutdown, GetWorkersAreClosedAndJoined) {
  LoopRig rig;
  ASSERT_NE(rig.runner, nullptr);
  auto& workers = rig.runner->get_workers();
  bool finished = false;
  workers.state->workers.push_back(rig.f.rt.spawn([](bool* done, const cvn::platform::Clock* clock) -> asio::awaitable<void> {
    co_await cvn::platform::sleep(3s, *clock);
    *done = true;
  }(&finished, &rig.f.clock())));
  rig.f.rt.block_on(epistra::daemon::close_and_join(workers));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(workers.state->closed);
  EXPECT_TRUE(workers.state->workers.empty());
}

}  // namespace
}  // namespace daemon_loop_test
