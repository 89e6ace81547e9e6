// The runner's outbound peer synchronisation on the manual clock, against a scripted sync task and
// scripted peering-key jobs: which peer starts and when, the key jobs and their results, the sync
// reports applied to the peer table and its files, the control commands, and the node announces
// that retire a peer or restart its sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner_rig.hpp"
#include "cvn/identity/name_hash.hpp"
#include "cvn/node/announce_subscription.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/peer_sync.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/handlers.hpp"
#include "epistra/message/stamper.hpp"

namespace peer_sync_test {
namespace {

namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
namespace msg = epistra::message;
using cvn::transport::AnnounceHandlerEvent;
using cvn::wire::DestHash;
using epistra::daemon::ControlCommand;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;
using epistra::propagation::propagation_sync::PeerIdentityKeys;
using epistra::propagation::propagation_sync::PropagationSyncOutcome;

// Top of the unsigned 64-bit counters. The saturation case starts at or just below it, where an
// unchecked addition would wrap round to a small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// All bytes are equal, so these hashes sort in the same order as their fill bytes. The walk cases
// rely on that to say which peer comes next.
DestHash peer_hash(std::uint8_t fill) {
  DestHash d;
  d.bytes.fill(fill);
  return d;
}

// What the scripted task was asked and what it answers.
struct SyncScript {
  // Stays as the test sets it: an accepted request does not turn it false, so a case can start
  // several peers one after another without finishing any.
  bool idle = true;
  bool accept = true;
  bool cancel_answer = false;
  // Holds what was asked for, refused or not, so a refusal also shows up here.
  std::vector<DestHash> requests;
  std::vector<DestHash> cancels;
  // Set by an accepted request or by the test. Neither a cancel nor a taken outcome clears it, so
  // a case that needs no current peer resets it by hand.
  std::optional<msg::DestinationHash> current;
  std::vector<msg::TransientId> handled;
  std::optional<PropagationSyncOutcome> outcome;
  int ticks = 0;
};

// The runner owns the task, while the test keeps its hold on the shared script. That way the
// answers can be changed and the calls read after the task has been handed over.
class ScriptedSyncTask final : public epistra::daemon::PeerSyncTask {
 public:
  explicit ScriptedSyncTask(std::shared_ptr<SyncScript> s) : s_(std::move(s)) {}
  // Link events are ignored; the task makes progress only through what a case writes into the
  // script.
  void drain_events(const PeerIdentityKeys&) override {}
  void tick() override { ++s_->ticks; }
  bool idle() const override { return s_->idle; }
  // The hash is recorded before the answer is chosen. A refused request therefore appears in
  // `requests` but leaves `current` as it was.
  bool request_sync_now_with_policy(msg::OutboundOfferPolicy policy) override {
    s_->requests.emplace_back(policy.destination_hash);
    if (!s_->accept) return false;
    s_->current = policy.destination_hash;
    return true;
  }
  // Only records the call and gives the scripted answer. The runner has to tidy the peer table and
  // the pending set itself, and that is what the cases check.
  bool cancel_peer_sync(const msg::DestinationHash& peer) override {
    s_->cancels.emplace_back(peer);
    return s_->cancel_answer;
  }
  std::optional<msg::DestinationHash> current_peer() const override { return s_->current; }
  // The exchange hands the ids over once and leaves the script empty, so a second round cannot
  // apply them twice. The outcome below works the same way.
  std::vector<msg::TransientId> take_newly_handled_ids() override { return std::exchange(s_->handled, {}); }
  std::optional<PropagationSyncOutcome> take_outcome() override { return std::exchange(s_->outcome, std::nullopt); }

 private:
  std::shared_ptr<SyncScript> s_;
};

// The key jobs started (peer and cost) and what the next ones yield: a key of `value`, no key, or a
// job that throws.
struct KeyJobs {
  // Appended by the job body, so it counts jobs that have actually run. Searches the runner has
  // merely marked as started are seen in its in-flight set.
  std::vector<std::pair<DestHash, std::uint8_t>> started;
  // Read when a job runs and not when the runner queues it, and shared by all jobs. Set it before
  // `run_jobs`.
  std::optional<std::uint32_t> value;
  bool throws = false;
};

// A relay-node runner over the fake link actor on the manual clock, its sync task scripted, its key
// jobs scripted, and its control commands fed by the test.
struct SyncRig {
  // Members are destroyed in reverse order: the runner goes before the link fixture it was created
  // on, and both go before the directory that holds its files.
  cvn::test::TempDir tmp;
  cvn::test::LinkEngineFixture f{64, true};
  std::unique_ptr<EpistradRunner> runner;
  std::shared_ptr<SyncScript> script = std::make_shared<SyncScript>();
  std::shared_ptr<KeyJobs> jobs = std::make_shared<KeyJobs>();
  std::optional<mpsc::UnboundedSender<ControlCommand>> commands;
  std::optional<mpsc::Sender<AnnounceHandlerEvent>> announces;

  // The fatal gtest assertions cannot be used in a constructor, so a failed creation is recorded
  // and leaves `runner` null. Tests must check the pointer before using the rig.
  SyncRig() {
    EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value());
    DaemonConfig config;
    config.enable_node = true;
    auto made = runner_rig::create_runner(f, dir(), config, f.dispatch);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    f.rt.run_until_idle();
    if (!made) return;
    runner = std::move(*made);
    runner->apply_config();
    EXPECT_NE(runner->sync_task(), nullptr) << "a relay node makes its sync task at start";
    // Replaces the real task only after the check above has seen that the configuration created
    // one. From here on the runner's sync decisions end in the script.
    runner->install_sync_task(std::make_unique<ScriptedSyncTask>(script));
    // The lambda captures its own copy of the shared pointer and not the rig, so a job needs
    // nothing but `KeyJobs` to stay alive.
    runner->peering_key_job = [jobs = jobs](const msg::DestinationHash& peer, std::uint8_t cost,
                                            const cvn::wire::IdentityHash&, const cvn::wire::IdentityHash&) {
      jobs->started.emplace_back(DestHash(peer), cost);
      if (jobs->throws) throw std::runtime_error("key job failed");
      // Peer and cost are echoed back because the runner compares them with the peer's present
      // terms when it takes the result. An empty key means the search found nothing.
      msg::PeeringKeyWorkerResult result{std::nullopt, peer, cost};
      if (jobs->value) result.peering_key = msg::PeeringKey{{}, *jobs->value};
      return result;
    };
    // The test keeps the sending end and the runner gets the receiving end in place of its own, so
    // `drain_control_commands` reads exactly what a case sent.
    auto [tx, rx] = mpsc::unbounded_channel<ControlCommand>();
    commands.emplace(std::move(tx));
    runner->receivers().control_commands = std::move(rx);
    // Room for 64 events is ample, since `announce` drains the queue after each one it sends.
    auto [atx, arx] = mpsc::channel<AnnounceHandlerEvent>(64).value();
    announces.emplace(std::move(atx));
    std::vector<cvn::node::AnnounceSubscription> subs;
    subs.emplace_back(7, std::move(arx), std::make_shared<std::atomic<std::uint64_t>>(0), f.main);
    runner->install_announce_subscriptions(std::move(subs));
  }

  fs::path dir() const { return tmp.path() / "epistrad"; }
  // The cases never move the manual clock, so readings before and after a step agree and deadlines
  // can be compared exactly, as in `before + 720.0`.
  double now() { return epistra::daemon::runner_wall_now(f.clock()); }
  // The relay node keeps its peers' files beside its objects.
  fs::path peer_file(const DestHash& d) {
    // The suffix is added to the directory's own name, which makes this a sibling of the message
    // store and not something inside it.
    return fs::path(runner->paths().message_store_dir.string() + ".v2") / (d.to_hex() + ".peer");
  }
  // Throws if the peer is not in the table, so cases that expect a removal ask `contains` instead.
  msg::EpmPeer& peer(const DestHash& d) { return runner->router().peers.at(d.bytes); }

  // A pending peer whose identity is known, its stamp terms known, not due on its own.
  msg::EpmPeer& add_pending(std::uint8_t fill, std::uint8_t peering_cost = 0, bool alive = true) {
    const DestHash d = peer_hash(fill);
    msg::EpmPeer p(d.bytes, f.clock());
    p.peering_cost = peering_cost;
    p.stamp_cost = 8;
    p.stamp_cost_flexibility = 2;
    p.alive = alive;
    // A million seconds ahead, so the check for due peers cannot pick this one up. If it starts,
    // that is because of its entry in the pending set.
    p.next_sync_attempt = now() + 1e6;
    runner->router().peers.insert_or_assign(d.bytes, p);
    // A freshly generated key that has no relation to the hash. The runner only needs to find some
    // identity under the peer's hex name.
    runner->known_identities()[d.to_hex()] = cvn::identity::Identity::generate().get_public_key();
    runner->pending_peer_syncs.insert(d);
    // Refers to the entry in the table and not to the local `p`, so a case can change the peer
    // through it and the runner sees the change.
    return runner->router().peers.at(d.bytes);
  }
  // One main-task round of the tick's peer steps, the key jobs run in between.
  void drive() {
    // Results come first so that a key which has just arrived is stored before the walk looks for
    // it, and its sync can start in the same round. Queued jobs do not run here; a case calls
    // `run_jobs` for that.
    runner->drain_peering_key_results();
    runner->drive_pending_peer_syncs(now());
  }
  void run_jobs() { f.rt.run_until_idle(); }

  // Sends one event and drains it at once, so the effects on the peer table and files are visible
  // on return. A full queue fails the assertion and leaves only this helper, not the calling case.
  void announce(const DestHash& d, msg::PropagationNodeAnnounceData data) {
    AnnounceHandlerEvent e;
    e.destination = d;
    e.name_hash = cvn::identity::name_hash::name_hash("epistra.propagation");
    e.public_key.fill(d.bytes[0]);
    e.hops = 1;
    e.app_data = msg::handlers::get_propagation_node_app_data(data);
    ASSERT_TRUE(announces->try_send(e).has_value());
    runner->drain_announce_events();
  }
  msg::PropagationNodeAnnounceData node_data(std::int64_t timebase, std::uint8_t peering_cost, bool enabled = true) {
    msg::PropagationNodeAnnounceData data(enabled, 256, 10240, 8, 2, peering_cost, f.clock());
    // Overrides whatever the constructor derived from the clock, so a case can make one announce
    // older than, equal to or newer than another.
    data.timebase = timebase;
    return data;
  }
};

// A plain function pointer, so the case lambdas cannot capture anything and all their state lives
// in the rig they are given.
struct Case {
  const char* name;
  void (*run)(SyncRig&);
};

// The order carries no meaning, as each case runs on a rig of its own. The fill bytes differ
// between cases mainly to make a failure easy to place.
const Case kCases[] = {
    {"a peer without a peering cost starts without a key",
     [](SyncRig& rig) {
       rig.add_pending(0x10, 0);
       const double before = rig.now();
       rig.drive();
       EXPECT_EQ(rig.script->requests, std::vector<DestHash>{peer_hash(0x10)});
       EXPECT_TRUE(rig.jobs->started.empty());
       const auto& p = rig.peer(peer_hash(0x10));
       EXPECT_TRUE(p.syncing);
       // Starting a sync already charges one back-off step: 0 becomes 720 s and the next attempt
       // moves to the start time plus 720. A completed report later sets the back-off to 0 again.
       EXPECT_EQ(p.sync_backoff, 720.0);
       EXPECT_EQ(p.next_sync_attempt, before + 720.0);
       EXPECT_TRUE(rig.runner->pending_peer_syncs.empty());
       EXPECT_EQ(rig.runner->sync_cursor, peer_hash(0x10));
     }},
    {"one key job per peer, the sync once its result is taken",
     [](SyncRig& rig) {
       rig.add_pending(0x11, 8);
       rig.jobs->value = 9;
       rig.drive();
       // The first round put the peer in the in-flight set. This second one finds it there and
       // must not queue another search.
       rig.drive();
       EXPECT_EQ(rig.runner->peering_keys_in_flight, std::set<DestHash>{peer_hash(0x11)});
       rig.run_jobs();
       rig.runner->drive_pending_peer_syncs(rig.now());  // the result waits, still in flight
       ASSERT_EQ(rig.jobs->started.size(), 1u);
       EXPECT_EQ(rig.jobs->started[0], std::make_pair(peer_hash(0x11), std::uint8_t{8}));
       EXPECT_TRUE(rig.script->requests.empty());
       // Takes the waiting result, stores the key of value 9, which covers the cost of 8, and
       // requests the sync in the same round. No second search is needed, so the job count stays
       // at one.
       rig.drive();
       ASSERT_TRUE(rig.peer(peer_hash(0x11)).peering_key.has_value());
       EXPECT_EQ(rig.peer(peer_hash(0x11)).peering_key->value, 9u);
       EXPECT_TRUE(fs::exists(rig.peer_file(peer_hash(0x11)))) << "a new key is written with its peer";
       EXPECT_TRUE(rig.runner->peering_keys_in_flight.empty());
       EXPECT_EQ(rig.script->requests, std::vector<DestHash>{peer_hash(0x11)});
       EXPECT_EQ(rig.jobs->started.size(), 1u);
     }},
    {"no key (or a failed job) leaves the pending set for 720 s with a warning",
     [](SyncRig& rig) {
       for (const bool throws : {false, true}) {
         SCOPED_TRACE(throws ? "the job throws" : "the job finds no key");
         // A different peer for each pass, as the first one is postponed by the time the second
         // pass begins.
         const std::uint8_t fill = throws ? 0x13 : 0x12;
         rig.add_pending(fill, 9);
         rig.jobs->value.reset();
         rig.jobs->throws = throws;
         // Created anew in each pass, so the warning found below belongs to this pass and not to
         // the one before.
         log::MemorySink sink;
         rig.drive();
         rig.run_jobs();
         const double now = rig.now();
         // Only the results are drained, without a walk, which shows that handling the result is
         // what postpones the peer.
         rig.runner->drain_peering_key_results();
         EXPECT_FALSE(rig.runner->pending_peer_syncs.contains(peer_hash(fill)));
         EXPECT_EQ(rig.peer(peer_hash(fill)).next_sync_attempt, now + 720.0);
         const auto warned = sink.find("could not generate a peering key; sync remains postponed");
         ASSERT_TRUE(warned.has_value());
         EXPECT_EQ(warned->field("peer"), peer_hash(fill).to_hex());
         EXPECT_EQ(warned->field("peering_cost"), "9");
       }
       EXPECT_TRUE(rig.script->requests.empty());
     }},
    {"a result for an old cost is ignored and a job at the new cost follows",
     [](SyncRig& rig) {
       rig.add_pending(0x14, 8);
       rig.jobs->value = 8;
       rig.drive();
       rig.run_jobs();
       // The cost changes while a finished result for cost 8 is still waiting to be taken.
       rig.peer(peer_hash(0x14)).peering_cost = 12;
       const double next = rig.peer(peer_hash(0x14)).next_sync_attempt;
       log::MemorySink sink;
       // Draining discards the result because 8 is no longer the peer's cost, and it frees the
       // in-flight place. The walk in the same round then starts a search at 12. A stale result is
       // not a failure, so there is no warning and the next attempt keeps its time.
       rig.drive();
       rig.run_jobs();
       EXPECT_FALSE(rig.peer(peer_hash(0x14)).peering_key.has_value());
       EXPECT_EQ(rig.peer(peer_hash(0x14)).next_sync_attempt, next);
       EXPECT_EQ(sink.count("could not generate a peering key; sync remains postponed"), 0u);
       ASSERT_EQ(rig.jobs->started.size(), 2u);
       EXPECT_EQ(rig.jobs->started[1].second, 12);
       EXPECT_TRUE(rig.script->requests.empty());
     }},
    {"only alive peers are walked while one is alive, all of them otherwise",
     [](SyncRig& rig) {
       // The peer that is not alive has the smaller hash, so it would be asked first if the walk
       // did not filter.
       rig.add_pending(0x20, 0, false);
       rig.add_pending(0x30, 0, true);
       rig.drive();
       EXPECT_EQ(rig.script->requests, std::vector<DestHash>{peer_hash(0x30)});
       rig.script->current.reset();
       // Without a cursor the walk begins at the smallest hash. 0x30 has left the pending set, so
       // only 0x20 and 0x21 remain, neither of them alive, and 0x20 is chosen.
       rig.runner->sync_cursor.reset();
       rig.add_pending(0x21, 0, false);
       rig.drive();
       EXPECT_EQ(rig.script->requests.back(), peer_hash(0x20)) << "none alive: the smallest of all";
     }},
    {"after the largest pending hash the walk wraps to the smallest",
     [](SyncRig& rig) {
       rig.add_pending(0x05);
       rig.add_pending(0x90);
       rig.add_pending(0xF0);
       // Nothing pending lies above 0xF0, so the walk starts over at 0x05. That moves the cursor
       // to 0x05, and the next round picks 0x90.
       rig.runner->sync_cursor = peer_hash(0xF0);
       rig.drive();
       EXPECT_EQ(rig.script->requests, std::vector<DestHash>{peer_hash(0x05)});
       rig.drive();
       EXPECT_EQ(rig.script->requests.back(), peer_hash(0x90)) << "then the next after the cursor";
       // Unsigned byte order: 0x80 comes after 0x7F.
       rig.runner->sync_cursor = peer_hash(0x7F);
       rig.add_pending(0x7E);
       rig.add_pending(0x80);
       // The cursor does not have to be a pending peer; the walk takes the first hash above it.
       // Pending are 0x7E, 0x80 and 0xF0, so 0x80 follows 0x7F.
       rig.drive();
       EXPECT_EQ(rig.script->requests.back(), peer_hash(0x80));
     }},
    {"a refusal ends the walk and a busy task starts nothing",
     [](SyncRig& rig) {
       rig.add_pending(0x40);
       rig.add_pending(0x41);
       // The refusal of 0x40 must end the round before 0x41 is asked. It must also leave no trace:
       // both peers stay pending, 0x40 is not marked as syncing and the cursor is not set, so
       // nobody loses a turn.
       rig.script->accept = false;
       rig.drive();
       EXPECT_EQ(rig.script->requests, std::vector<DestHash>{peer_hash(0x40)});
       EXPECT_EQ(rig.runner->pending_peer_syncs.size(), 2u);
       EXPECT_FALSE(rig.peer(peer_hash(0x40)).syncing);
       EXPECT_FALSE(rig.runner->sync_cursor.has_value());
       rig.script->accept = true;
       // The task would now accept, but it is not idle. The request count staying at one shows
       // that the runner looks at `idle` before it asks.
       rig.script->idle = false;
       rig.drive();
       EXPECT_EQ(rig.script->requests.size(), 1u);
     }},
    {"peers waiting for an identity or stamp terms are passed over, departed ones dropped",
     [](SyncRig& rig) {
       rig.add_pending(0x50);
       rig.runner->known_identities().erase(peer_hash(0x50).to_hex());
       // The reset acts on the table entry through the returned reference. The peer keeps its
       // stamp cost but lacks the flexibility, and that alone is enough to hold it back.
       rig.add_pending(0x51).stamp_cost_flexibility.reset();
       rig.add_pending(0x53, 6);
       rig.add_pending(0x52);
       // Erased from the table only, so its hash is left behind in the pending set with a known
       // identity.
       rig.runner->router().peers.erase(peer_hash(0x52).bytes);
       log::MemorySink sink;
       rig.drive();
       rig.run_jobs();
       EXPECT_EQ(sink.count("peer sync postponed until its identity is known"), 1u);
       EXPECT_EQ(sink.count("peer sync postponed until its stamp policy is known"), 1u);
       EXPECT_FALSE(rig.runner->pending_peer_syncs.contains(peer_hash(0x52))) << "gone from the table: dropped";
       EXPECT_TRUE(rig.runner->pending_peer_syncs.contains(peer_hash(0x50)));
       EXPECT_TRUE(rig.runner->pending_peer_syncs.contains(peer_hash(0x51)));
       // 0x50 and 0x51 sort before 0x53, so the two peers that have to wait did not keep the walk
       // from reaching the one that could go on.
       ASSERT_EQ(rig.jobs->started.size(), 1u) << "the walk goes on past a started key job";
       EXPECT_EQ(rig.jobs->started[0].first, peer_hash(0x53));
       EXPECT_TRUE(rig.script->requests.empty());
       // With none alive every pending hash is walked, and the one gone from the table is dropped.
       for (const std::uint8_t fill : {0x50, 0x51, 0x53}) rig.peer(peer_hash(fill)).alive = false;
       rig.drive();
       EXPECT_FALSE(rig.runner->pending_peer_syncs.contains(peer_hash(0x52)));
       EXPECT_TRUE(rig.runner->pending_peer_syncs.contains(peer_hash(0x50)));
     }},
    {"peers that left the table leave the pending set, known or not, while others wait",
     [](SyncRig& rig) {
       rig.add_pending(0x56, 6);  // alive, waits for its key job
       // With the task busy no sync can start, so the first round shows that departed peers are
       // cleared out regardless.
       rig.script->idle = false;
       // Eight hashes, 0x57 to 0x5E, are pending but absent from the table. The even ones also
       // lose their identity, so a missing identity must not be mistaken for a reason to keep
       // waiting.
       for (std::uint8_t fill = 0x57; fill < 0x5F; ++fill) {
         rig.add_pending(fill);
         rig.runner->router().peers.erase(peer_hash(fill).bytes);
         if (fill % 2 == 0) rig.runner->known_identities().erase(peer_hash(fill).to_hex());
       }
       rig.drive();
       EXPECT_EQ(rig.runner->pending_peer_syncs, std::set<DestHash>{peer_hash(0x56)}) << "even with a sync running";
       rig.script->idle = true;
       rig.drive();
       rig.run_jobs();
       EXPECT_EQ(rig.runner->pending_peer_syncs, std::set<DestHash>{peer_hash(0x56)});
       ASSERT_EQ(rig.jobs->started.size(), 1u);
       EXPECT_EQ(rig.jobs->started[0].first, peer_hash(0x56));
     }},
    {"a due peer waits while the store has nothing it has not been offered",
     [](SyncRig& rig) {
       // An attempt time of 0 is long past, so time does not hold this peer back. With the pending
       // set emptied on the next line, only the check for due peers could put it back.
       rig.add_pending(0x55).next_sync_attempt = 0.0;
       rig.runner->pending_peer_syncs.clear();
       rig.drive();
       EXPECT_TRUE(rig.runner->pending_peer_syncs.empty()) << "an empty store is generation 0";
       EXPECT_TRUE(rig.script->requests.empty());
     }},
    {"sync now: an unknown peer changes nothing, a known one is alive and due",
     [](SyncRig& rig) {
       auto& p = rig.add_pending(0x60);
       p.alive = false;
       rig.runner->pending_peer_syncs.clear();
       log::MemorySink sink;
       // 0x6F is in no table. The command must be dropped without a pending entry and without a
       // log record.
       ASSERT_TRUE(rig.commands->send(ControlCommand{.kind = ControlCommand::kSync, .peer = peer_hash(0x6F)}));
       rig.runner->drain_control_commands();
       EXPECT_TRUE(rig.runner->pending_peer_syncs.empty());
       EXPECT_EQ(sink.records().size(), 0u);
       ASSERT_TRUE(rig.commands->send(ControlCommand{.kind = ControlCommand::kSync, .peer = peer_hash(0x60)}));
       rig.runner->drain_control_commands();
       EXPECT_TRUE(rig.peer(peer_hash(0x60)).alive);
       // Zero counts as due at once and replaces the far-off time given by `add_pending`.
       EXPECT_EQ(rig.peer(peer_hash(0x60)).next_sync_attempt, 0.0);
       EXPECT_EQ(sink.count("control: queued peer sync"), 1u);
       // The store is still empty, yet the sync starts: a command puts the peer in the pending set
       // directly and does not wait for something new to offer.
       rig.drive();
       EXPECT_EQ(rig.script->requests, std::vector<DestHash>{peer_hash(0x60)});
     }},
    {"unpeer is logged although removing the peer file and saving the router both fail",
     [](SyncRig& rig) {
       const DestHash d = peer_hash(0x61);
       rig.add_pending(d.bytes[0], 7);
       rig.drive();  // a key job in flight
       // A non-empty directory where the peer file would be makes its removal fail, without
       // relying on file permissions. The same trick below blocks writing the router state.
       fs::create_directories(rig.peer_file(d) / "held");
       const fs::path state = rig.runner->paths().epistra_storage_dir / "local_deliveries";
       fs::create_directories(state / "held");
       log::MemorySink sink;
       ASSERT_TRUE(rig.commands->send(ControlCommand{.kind = ControlCommand::kUnpeer, .peer = d}));
       rig.runner->drain_control_commands();
       EXPECT_EQ(rig.script->cancels, std::vector<DestHash>{d});
       EXPECT_FALSE(rig.runner->router().peers.contains(d.bytes));
       EXPECT_FALSE(rig.runner->pending_peer_syncs.contains(d));
       // Only the first 30 characters are compared, so the remainder of a longer message is not
       // pinned. The list fixes the order as well: both failures come first, then the success
       // line, and nothing else is logged.
       std::vector<std::string> seen;
       for (const auto& r : sink.records()) seen.push_back(r.message.substr(0, 30));
       EXPECT_EQ(seen, (std::vector<std::string>{"failed to remove persisted pro", "Failed to save router state af",
                                                 "control: unpeered peer"}));
       // Unpeering does not take back a search that has begun. Its in-flight entry stays until the
       // result is drained, and that result must not bring the peer back into the table.
       EXPECT_TRUE(rig.runner->peering_keys_in_flight.contains(d));
       rig.run_jobs();
       rig.runner->drain_peering_key_results();
       EXPECT_TRUE(rig.runner->peering_keys_in_flight.empty()) << "a late result only leaves the set";
       EXPECT_FALSE(rig.runner->router().peers.contains(d.bytes));
     }},
    {"a report's counters saturate and a completed sync marks its generation",
     [](SyncRig& rig) {
       auto& p = rig.add_pending(0x70);
       // Adding 5 to `kMax - 2` would wrap to 2, so the total has to stop at `kMax`. `tx_bytes` is
       // already full and its 10 more bytes change nothing, while `outgoing` adds normally from 5
       // to 8.
       p.offered = kMax - 2;
       p.outgoing = 5;
       p.tx_bytes = kMax;
       // Not zero, so the reset by a completed sync can be seen.
       p.sync_backoff = 1440.0;
       rig.script->outcome = PropagationSyncOutcome{.peer_destination_hash = p.destination_hash,
                                                    .failed = false,
                                                    .offer_generation = 7,
                                                    .offer_generation_processed = true,
                                                    .link_establishment_rate = 4000.0,
                                                    .sync_transfer_rate = 90000.0,
                                                    .offered_count = 5,
                                                    .delivered_count = 3,
                                                    .delivered_bytes = 10};
       // Takes the report and finds the peer by the hash inside it; the script has no current peer
       // in this case. The changed peer is also written to its file.
       rig.runner->drive_propagation_sync();
       const auto& after = rig.peer(peer_hash(0x70));
       EXPECT_EQ(after.offered, kMax);
       EXPECT_EQ(after.outgoing, 8u);
       EXPECT_EQ(after.tx_bytes, kMax);
       EXPECT_EQ(after.ler, 4000.0);
       EXPECT_EQ(after.str, 90000.0);
       EXPECT_EQ(after.sync_backoff, 0.0);
       EXPECT_EQ(after.processed_offer_generation, 7u);
       EXPECT_TRUE(fs::exists(rig.peer_file(peer_hash(0x70))));
       EXPECT_EQ(rig.script->ticks, 1);
     }},
    {"a failed report with a rate marks the peer heard, then fails it; counters stay",
     [](SyncRig& rig) {
       auto& p = rig.add_pending(0x71);
       p.alive = false;
       p.sync_backoff = 1440.0;
       p.offered = 4;
       // The link came up, since there is an establishment rate, but the sync then failed. The
       // offered count of 6 and generation 9 are filled in so that it shows if a failed report
       // applied them by mistake.
       rig.script->outcome = PropagationSyncOutcome{.peer_destination_hash = p.destination_hash,
                                                    .failed = true,
                                                    .offer_generation = 9,
                                                    .offer_generation_processed = true,
                                                    .link_establishment_rate = 1200.0,
                                                    .sync_transfer_rate = std::nullopt,
                                                    .offered_count = 6,
                                                    .delivered_count = 0,
                                                    .delivered_bytes = 0};
       const double now = rig.now();
       rig.runner->drive_propagation_sync();
       const auto& after = rig.peer(peer_hash(0x71));
       EXPECT_EQ(after.ler, 1200.0);
       EXPECT_EQ(after.last_heard, now);
       EXPECT_TRUE(after.alive);
       // Hearing from the peer clears the 1440 s before the failure is counted, so the result must
       // lie below it. How large the new step is remains open here.
       EXPECT_LT(after.sync_backoff, 1440.0) << "heard first: the back-off starts again";
       EXPECT_EQ(after.offered, 4u);
       // Generation 9 is not recorded although the report calls it processed. Recording it would
       // make the peer look as if it had already been offered what it did not get.
       EXPECT_EQ(after.processed_offer_generation, 0u);
     }},
    {"handled ids go to the current peer; a departed peer's are dropped",
     [](SyncRig& rig) {
       msg::TransientId id{};
       id.fill(0xAB);
       rig.add_pending(0x72);
       // Set by hand, as no request was made. The ids carry no peer of their own, so the runner
       // files them under whichever peer the task calls current.
       rig.script->current = peer_hash(0x72).bytes;
       rig.script->handled = {id};
       rig.runner->drive_propagation_sync();
       EXPECT_TRUE(rig.peer(peer_hash(0x72)).handled_ids.contains(id));
       EXPECT_TRUE(fs::exists(rig.peer_file(peer_hash(0x72))));
       rig.script->current = peer_hash(0x73).bytes;
       rig.script->handled = {id};
       rig.runner->drive_propagation_sync();
       // Looking up the departed peer must not create an entry for it, in the table or on disk.
       EXPECT_FALSE(rig.runner->router().peers.contains(peer_hash(0x73).bytes));
       EXPECT_FALSE(fs::exists(rig.peer_file(peer_hash(0x73))));
       EXPECT_TRUE(rig.script->handled.empty()) << "taken from the task all the same";
     }},
    {"a node announce reporting the node disabled retires a discovered peer unless older",
     [](SyncRig& rig) {
       const DestHash d = peer_hash(0x80);
       const auto t = static_cast<std::int64_t>(rig.now());
       // The first announce of an enabled node that was not known adds it to the table and writes
       // its file. The retirement below needs both to exist.
       rig.announce(d, rig.node_data(t, 10));
       ASSERT_TRUE(rig.runner->router().peers.contains(d.bytes));
       ASSERT_TRUE(fs::exists(rig.peer_file(d)));
       // Added by hand so that the retirement has a pending entry to clear.
       rig.runner->pending_peer_syncs.insert(d);
       rig.announce(d, rig.node_data(t - 1, 10, false));
       EXPECT_TRUE(rig.runner->router().peers.contains(d.bytes)) << "an older timebase leaves it";
       EXPECT_TRUE(fs::exists(rig.peer_file(d)));
       EXPECT_TRUE(rig.script->cancels.empty());
       // The timebase equals the stored one and is accepted; only a strictly older announce, such
       // as `t - 1` above, is ignored.
       rig.announce(d, rig.node_data(t, 10, false));
       EXPECT_FALSE(rig.runner->router().peers.contains(d.bytes));
       EXPECT_FALSE(fs::exists(rig.peer_file(d)));
       EXPECT_FALSE(rig.runner->pending_peer_syncs.contains(d));
       EXPECT_EQ(rig.script->cancels, std::vector<DestHash>{d});
       // A static peer stays whatever it announces.
       const DestHash s = peer_hash(0x81);
       rig.runner->config().static_peers = {s.to_hex()};
       rig.runner->apply_config();
       // The timebase is newer than the others, so the peer does not stay merely because its
       // announce was taken for a stale one.
       rig.announce(s, rig.node_data(t + 5, 10, false));
       EXPECT_TRUE(rig.runner->router().peers.contains(s.bytes));
     }},
    {"a changed peering cost cancels the running sync and makes the peer pending",
     [](SyncRig& rig) {
       const DestHash d = peer_hash(0x82);
       const auto t = static_cast<std::int64_t>(rig.now());
       rig.announce(d, rig.node_data(t, 10));
       // Marked by hand, since no sync was requested from the script in this case.
       rig.peer(d).syncing = true;
       rig.announce(d, rig.node_data(t + 1, 10));
       EXPECT_TRUE(rig.script->cancels.empty()) << "unchanged terms only save the peer";
       rig.script->cancel_answer = true;
       // The cost goes from 10 to 14. A key found for 10 need not reach 14, so the sync under way
       // is cancelled and the peer goes back to the pending set to be prepared on the new terms.
       rig.announce(d, rig.node_data(t + 2, 14));
       EXPECT_EQ(rig.script->cancels, std::vector<DestHash>{d});
       EXPECT_TRUE(rig.runner->pending_peer_syncs.contains(d));
       EXPECT_FALSE(rig.peer(d).syncing);
       EXPECT_EQ(rig.peer(d).peering_cost, 14);
     }},
    {"the rotation retires the peers it drops: sync cancelled, pending entry and file gone",
     [](SyncRig& rig) {
       const DestHash fixed = peer_hash(0xA2);
       rig.runner->config().max_peers = 4;  // a headroom of 1: five peers leave two to drop
       rig.runner->config().static_peers = {fixed.to_hex()};
       rig.runner->apply_config();
       auto& router = rig.runner->router();
       ASSERT_EQ(router.config.max_peers, 4u);
       // Offer counters (first, second): a ratio below 0.5 is dropped unless syncing or static.
       struct Row {
         std::uint8_t fill;
         std::uint64_t first, second;
         bool syncing;
       };
       // The ratio is second over first. 0xA0 has 1/10 and is dropped. 0xA1 has the same ratio but
       // is syncing, and 0xA2 has 0/10 but is static. 0xA3 has made no offers, so there is no
       // ratio to hold against it, and 0xA4 has 9/10. Two could go, but only one qualifies.
       for (const Row r : {Row{0xA0, 10, 1, false}, Row{0xA1, 10, 1, true}, Row{0xA2, 10, 0, false},
                           Row{0xA3, 0, 0, false}, Row{0xA4, 10, 9, false}}) {
         msg::EpmPeer& p = rig.add_pending(r.fill);
         p.last_sync_attempt = 1.0;
         p.first_offer_counter = r.first;
         p.second_offer_counter = r.second;
         p.syncing = r.syncing;
         // `add_pending` writes no file. Without this save, the missing file of 0xA0 would prove
         // nothing and the checks on the kept peers would fail.
         auto saved = rig.runner->propagation_node()->with(
             [&](epistra::propagation::PropagationNode& n) { return n.save_peer(p); });
         ASSERT_TRUE(saved.has_value());
       }
       router.job_runs = 334;
       // Put back to 0 before each call, because the manual clock stands still between them and
       // the second run would otherwise not be due.
       router.last_job_run = 0.0;
       rig.runner->run_router_jobs();  // the 335th run rotates nothing
       EXPECT_EQ(router.peers.size(), 5u);
       router.last_job_run = 0.0;
       rig.runner->run_router_jobs();
       EXPECT_EQ(router.job_runs, 336u);
       EXPECT_FALSE(router.peers.contains(peer_hash(0xA0).bytes));
       EXPECT_EQ(router.peers.size(), 4u);
       EXPECT_EQ(rig.script->cancels, std::vector<DestHash>{peer_hash(0xA0)});
       for (const std::uint8_t fill : {0xA0, 0xA1, 0xA2, 0xA3, 0xA4}) {
         SCOPED_TRACE(static_cast<int>(fill));
         const bool kept = fill != 0xA0;
         EXPECT_EQ(fs::exists(rig.peer_file(peer_hash(fill))), kept);
         EXPECT_EQ(rig.runner->pending_peer_syncs.contains(peer_hash(fill)), kept);
       }
     }},
    {"nodes that come and go cannot run more key searches at once than the table holds",
     [](SyncRig& rig) {
       rig.runner->config().max_peers = 3;
       rig.runner->apply_config();
       const auto t = static_cast<std::int64_t>(rig.now());
       // Each node announces itself with a peering cost, waits for its search to start and
       // leaves (node disabled) while it runs; the next one comes.
       std::size_t most = 0;
       // Twelve nodes take turns, so the table holds one of them at a time. The jobs are never run
       // inside the loop, so each search that starts stays in flight after its peer has left.
       for (std::uint8_t fill = 0xB0; fill < 0xBC; ++fill) {
         const DestHash d = peer_hash(fill);
         rig.announce(d, rig.node_data(t, 10));
         ASSERT_TRUE(rig.runner->router().peers.contains(d.bytes));
         rig.runner->pending_peer_syncs.insert(d);
         rig.drive();
         most = std::max(most, rig.runner->peering_keys_in_flight.size());
         rig.announce(d, rig.node_data(t, 10, false));
         ASSERT_FALSE(rig.runner->router().peers.contains(d.bytes));
       }
       // The limit counts searches whose peers are already gone. The first three nodes use up the
       // places and the other nine come and go without a search.
       EXPECT_EQ(most, 3u);
       rig.run_jobs();
       EXPECT_EQ(rig.jobs->started.size(), 3u);
       // Their results free the places; a peer in the table gets its search.
       const DestHash stays = peer_hash(0xC0);
       rig.announce(stays, rig.node_data(t, 10));
       rig.runner->pending_peer_syncs.insert(stays);
       // Drains the three old results first, which empties the in-flight set, and only then walks
       // the pending peers. That order lets the new peer get its search in this very round.
       rig.drive();
       EXPECT_EQ(rig.runner->peering_keys_in_flight, std::set<DestHash>{stays});
       rig.run_jobs();
       ASSERT_EQ(rig.jobs->started.size(), 4u);
       EXPECT_EQ(rig.jobs->started.back().first, stays);
     }},
};

TEST(PeerSync, Cases) {
  for (const auto& c : kCases) {
    // All cases share one gtest test, so this name is what tells a reader which of them failed.
    SCOPED_TRACE(c.name);
    SyncRig rig;
    ASSERT_NE(rig.runner, nullptr);
    // A fatal assertion inside a case returns from its lambda only, so the remaining cases still
    // run. The check on the runner above ends the whole test instead.
    c.run(rig);
  }
}

// A key search honours its stop flag, which the runner sets as it ends: a daemon shutting down
// with a search at a high cost running does not wait for it to finish.
TEST(PeerSync, KeyJobStopsWhenTheRunnerEnds) {
  const DestHash peer = peer_hash(0x90);
  cvn::wire::IdentityHash theirs;
  theirs.bytes.fill(0x11);
  cvn::wire::IdentityHash ours;
  ours.bytes.fill(0x22);
  // Set before the search begins, so the job has to notice it by itself. It still returns the peer
  // and cost it was given, just without a key.
  const std::atomic<bool> stopped{true};
  const auto given_up = epistra::daemon::generate_peering_key_job(peer.bytes, 40, theirs, ours, stopped);
  EXPECT_FALSE(given_up.peering_key) << "a search at cost 40 would otherwise run for hours";
  EXPECT_EQ(given_up.destination_hash, peer.bytes);
  EXPECT_EQ(given_up.peering_cost, 40);

  const std::atomic<bool> running{false};
  // A real search, at a cost low enough to finish quickly. The key may be worth more than was
  // asked, hence the check for at least 4.
  const auto found = epistra::daemon::generate_peering_key_job(peer.bytes, 4, theirs, ours, running);
  ASSERT_TRUE(found.peering_key);
  EXPECT_GE(found.peering_key->value, 4U);
  // Two 16-byte identity hashes side by side. The order belongs to what the key proves, so both
  // ends must build the material the same way.
  std::array<std::uint8_t, 32> material{};
  std::copy(theirs.bytes.begin(), theirs.bytes.end(), material.begin());
  std::copy(ours.bytes.begin(), ours.bytes.end(), material.begin() + 16);
  EXPECT_TRUE(msg::validate_peering_key(material, found.peering_key->stamp, 4)) << "their identity first, then ours";

  SyncRig rig;
  ASSERT_NE(rig.runner, nullptr);
  // Kept across the `reset` below, because the flag has to outlive the runner: a search still
  // running reads it after the runner is gone.
  const auto stop = rig.runner->peering_key_stop();
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(stop->load());
  // Destroying the runner is all it takes to raise the flag; no separate shutdown call comes
  // before it.
  rig.runner.reset();
  EXPECT_TRUE(stop->load());
}

}  // namespace
}  // namespace peer_sync_test
