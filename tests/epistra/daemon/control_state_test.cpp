/*
 * Exercises how a runner turns its configuration into router state, publishes a control snapshot
 * and works off queued control commands. The tests fill the config, the peer table or the command
 * channel by hand, call apply_config, refresh_control_state or drain_control_commands directly,
 * and then read back the router, the snapshot and the captured log records. apply_config has to
 * come before refresh_control_state, because the snapshot is built from the lists and the start
 * time it leaves behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner_rig.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/epistrad_control.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/daemon/storage_namespace.hpp"

namespace control_state_test {
namespace {

namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using cvn::transport::TransportMessage;
using epistra::daemon::ControlCommand;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;

std::array<std::uint8_t, 16> fill16(std::uint8_t n) {
  std::array<std::uint8_t, 16> h{};
  h.fill(n);
  return h;
}

// A runner over the fake link actor on the deterministic runtime; its control command receiver
// swapped for one whose sender the test holds.
struct ControlStateRig {
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed
  // creation leaves runner null and the tests check it before going on.
  ControlStateRig() {
    EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value());
    auto made = runner_rig::create_runner(f, dir());
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    f.rt.run_until_idle();
    if (made) runner = std::move(*made);
    auto [tx, rx] = mpsc::unbounded_channel<ControlCommand>();
    // Held in an optional so that a test can destroy the sender and thereby close the channel.
    commands.emplace(std::move(tx));
    if (runner) runner->receivers().control_commands = std::move(rx);
  }
  fs::path dir() const { return tmp.path() / "epistrad"; }
  // Copies the snapshot under its mutex, so the caller can inspect it without holding the lock.
  // The runner must not be null.
  epistra::daemon::ControlSnapshot snapshot() {
    std::lock_guard lock(*runner->control_snapshot_mutex());
    return *runner->control_snapshot();
  }
  void add_peer(std::uint8_t n, bool alive = true) {
    epistra::message::EpmPeer peer(fill16(n), f.clock());
    peer.alive = alive;
    // Any value other than zero would do: a sync command sets it to 0.0, so 5000.0 shows whether a
    // peer was left alone.
    peer.next_sync_attempt = 5000.0;
    runner->router().peers.emplace(peer.destination_hash, peer);
  }
  // Members are destroyed in reverse order: the runner goes before the runtime it runs on and the
  // directory it stores in, so this order must stay.
  cvn::test::TempDir tmp;
  cvn::test::LinkEngineFixture f{64};
  std::unique_ptr<EpistradRunner> runner;
  std::optional<mpsc::UnboundedSender<ControlCommand>> commands;
};

TEST(ApplyConfig, ListsAreAppliedAndBadHashesSkipped) {
  ControlStateRig rig;
  ASSERT_NE(rig.runner, nullptr);
  auto& r = *rig.runner;
  const std::string own = r.identity_hex();
  const std::string other = hex::encode(fill16(0xC1));
  auto& config = r.config();
  config.enable_node = true;
  config.max_peers = 1;
  config.control_allowed = {"not-a-hash", own, other, other};
  // "51" is valid hex but only one byte long, so it is refused for its length; the repeated 0x52
  // must end up in the list once.
  config.static_peers = {hex::encode(fill16(0x51)), "51", hex::encode(fill16(0x52)), hex::encode(fill16(0x52))};
  config.prioritise_destinations = {hex::encode(fill16(0x61)), "zz"};
  config.auth_required = true;
  // Already in the table and full: it keeps its state and only becomes static; 0x52 still joins.
  rig.add_peer(0x51, false);

  log::MemorySink sink;
  r.apply_config();
  const struct {
    const char* message;
    const char* hash;
  } warnings[] = {{"ignoring invalid control_allowed hash: ", "not-a-hash"},
                  {"ignoring invalid static peer hash: ", "51"},
                  {"ignoring invalid prioritised destination hash: ", "zz"}};
  std::size_t warned = 0;
  // Warnings must come in table order, one for each bad entry. The bound is asserted before
  // indexing, so an unexpected extra warning stops the test instead of reading past the array.
  for (const auto& record : sink.records()) {
    if (record.level != log::Level::Warn) continue;
    ASSERT_LT(warned, std::size(warnings)) << record.text;
    EXPECT_EQ(record.message.rfind(warnings[warned].message, 0), 0u) << record.message;
    EXPECT_EQ(record.field("hash"), warnings[warned].hash);
    ++warned;
  }
  EXPECT_EQ(warned, std::size(warnings));

  auto& router = r.router();
  EXPECT_EQ(router.control_allowed.size(), 2u);
  EXPECT_EQ(router.static_peers, (std::vector<std::array<std::uint8_t, 16>>{fill16(0x51), fill16(0x52)}));
  ASSERT_EQ(router.peers.size(), 2u) << "static peers join beyond max_peers";
  EXPECT_TRUE(router.peers.at(fill16(0x51)).is_static);
  EXPECT_FALSE(router.peers.at(fill16(0x51)).alive) << "an existing peer keeps its state";
  EXPECT_EQ(router.peers.at(fill16(0x51)).next_sync_attempt, 5000.0);
  EXPECT_TRUE(router.peers.at(fill16(0x52)).is_static);
  EXPECT_TRUE(router.prioritised_levels.contains(fill16(0x61)));
  EXPECT_TRUE(router.config.enable_node);
  ASSERT_TRUE(r.relay_start_time.has_value());
  const double started = *r.relay_start_time;
  r.apply_config();
  EXPECT_EQ(*r.relay_start_time, started) << "the start time is set once";

  r.allowed_list = {cvn::wire::DestHash(fill16(0xD1))};
  // The start time was taken in apply_config and the clock has stood still since, so this makes
  // the uptime 30 seconds.
  rig.f.rt.advance(std::chrono::seconds(30));
  r.refresh_control_state();
  const auto snapshot = rig.snapshot();
  ASSERT_EQ(snapshot.control_allowed.size(), 2u) << "the own identity once, first";
  EXPECT_EQ(snapshot.control_allowed[0], r.identity().hash());
  EXPECT_EQ(snapshot.control_allowed[1], cvn::wire::IdentityHash(fill16(0xC1)));
  EXPECT_EQ(snapshot.allowed, std::vector<cvn::wire::IdentityHash>{cvn::wire::IdentityHash(fill16(0xD1))});
  EXPECT_EQ(snapshot.peers, (std::set<cvn::wire::DestHash>{cvn::wire::DestHash(fill16(0x51)),
                                                          cvn::wire::DestHash(fill16(0x52))}));
  EXPECT_TRUE(snapshot.auth_required);
  ASSERT_TRUE(snapshot.statistics.has_value());
  // The snapshot carries the statistics already encoded, so they go through the reply decoder
  // before single keys can be read.
  const auto stats = epistra::daemon::decode_control_response(*snapshot.statistics);
  ASSERT_NE(stats.stats(), nullptr);
  EXPECT_EQ(stats.stats()->map.find("total_peers")->as_u64(), 2u);
  EXPECT_EQ(stats.stats()->map.find("static_peers")->as_u64(), 2u);
  EXPECT_NEAR(stats.stats()->map.find("uptime")->as_f64().value_or(0.0), 30.0, 1e-3);
}

// With enable_node left at its default the start time stays unset and the snapshot has no
// statistics, while the allowed list is still published.
TEST(ApplyConfig, WithoutRelayThereAreNoStatistics) {
  ControlStateRig rig;
  ASSERT_NE(rig.runner, nullptr);
  auto& r = *rig.runner;
  r.config().control_allowed = {r.identity_hex()};
  r.apply_config();
  EXPECT_FALSE(r.relay_start_time.has_value());
  EXPECT_FALSE(r.router().config.enable_node);
  r.refresh_control_state();
  const auto snapshot = rig.snapshot();
  EXPECT_FALSE(snapshot.statistics.has_value());
  EXPECT_EQ(snapshot.control_allowed, std::vector<cvn::wire::IdentityHash>{r.identity().hash()});
  EXPECT_FALSE(snapshot.auth_required);
}

TEST(ControlCommands, SyncAndUnpeer) {
  ControlStateRig rig;
  ASSERT_NE(rig.runner, nullptr);
  auto& r = *rig.runner;
  rig.add_peer(0x71, false);
  rig.add_peer(0x72);
  {
    log::MemorySink sink;
    ASSERT_TRUE(rig.commands->send(ControlCommand{.kind = ControlCommand::kSync, .peer = cvn::wire::DestHash(fill16(0x71))}));
    ASSERT_TRUE(rig.commands->send(ControlCommand{.kind = ControlCommand::kSync, .peer = cvn::wire::DestHash(fill16(0x7F))}));
    // One drain takes both commands: 0x71 is revived and made due at once, 0x7F is not in the
    // table and changes nothing.
    r.drain_control_commands();
    const auto& peer = r.router().peers.at(fill16(0x71));
    EXPECT_TRUE(peer.alive);
    EXPECT_EQ(peer.next_sync_attempt, 0.0);
    EXPECT_EQ(r.pending_peer_syncs, std::set<cvn::wire::DestHash>{cvn::wire::DestHash(fill16(0x71))});
    ASSERT_EQ(sink.count("control: queued peer sync"), 1u) << "an unknown peer is ignored without a log";
    EXPECT_EQ(sink.find("control: queued peer sync")->field("peer"), hex::encode(fill16(0x71)));
  }
  {
    log::MemorySink sink;
    ASSERT_TRUE(rig.commands->send(ControlCommand{.kind = ControlCommand::kUnpeer, .peer = cvn::wire::DestHash(fill16(0x71))}));
    // The sync queued above is still pending here, which is what shows that unpeering also
    // withdraws it.
    r.drain_control_commands();
    EXPECT_FALSE(r.router().peers.contains(fill16(0x71)));
    EXPECT_TRUE(r.pending_peer_syncs.empty());
    EXPECT_EQ(sink.count("Failed to save router state after control unpeer: "), 0u);
    EXPECT_EQ(sink.count("control: unpeered peer"), 1u);
  }
  // Saving the router state fails: warned about, and the unpeer is still logged.
  const fs::path state = rig.dir() / "storage/epistra";
  fs::rename(state, rig.dir() / "storage/epistra.moved");
  // A regular file in place of the directory makes every path below it impossible to open,
  // whatever the user's permissions.
  cvn::test::put_file(state, cvn::Bytes{'x'});
  log::MemorySink sink;
  ASSERT_TRUE(rig.commands->send(ControlCommand{.kind = ControlCommand::kUnpeer, .peer = cvn::wire::DestHash(fill16(0x72))}));
  r.drain_control_commands();
  EXPECT_FALSE(r.router().peers.contains(fill16(0x72)));
  std::vector<std::string> order;
  for (const auto& record : sink.records()) {
    if (record.message.starts_with("Failed to save router state after control unpeer: ") ||
        record.message == "control: unpeered peer") {
      // Both texts are cut to 22 characters: that drops the variable error text after the first
      // and is the full length of the second.
      order.push_back(record.message.substr(0, 22));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Failed to save router ", "control: unpeered peer"}));
  // A closed channel ends the drain.
  rig.commands.reset();
  r.drain_control_commands();
}

}  // namespace
}  // namespace control_state_test
