/*
 * Checks the background work a daemon tick starts, polls and reschedules: hooks, the suppression
 * save, periodic jobs and the pruning of known identities. The rigs hold a deterministic runtime,
 * so a started job does nothing until run_until_idle, and its result is read by a later drive or
 * settle. The tests therefore repeat the order start, run, read, and check the state between those
 * steps. Time moves only by hand, through the runtime's advance or as seconds passed to a periodic
 * job. Outcomes are seen in real files below a temporary directory and in the flags and job slots
 * left behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/background_jobs.hpp"
#include "epistra/daemon/hook_outbox.hpp"
#include "epistra/message/draft.hpp"
#include "epistra/propagation/propagation_client/client.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/relay/persist/suppression.hpp"

namespace epistra::daemon::background_jobs_test {
namespace {

namespace fs = std::filesystem;
namespace msg = epistra::message;
namespace store_ns = epistra::relay::admission_store;
using namespace std::chrono_literals;
using cvn::identity::Identity;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing file reads as empty text and so gives no lines, which lets a test count hook runs
// before the log exists.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Shared base of the rigs. The clock is a reference into the runtime, so rt has to be declared
// before it, and tmp comes first so that the directory is removed after the runtime is gone.
struct Jobs {
  cvn::test::TempDir tmp;
  cvn::platform::Runtime rt{cvn::platform::Runtime::Deterministic{}};
  const cvn::platform::Clock& clock = rt.clock();

  double wall() const { return clock.now_f64(); }
};

// --- the hook outbox ---

// A store holding `count` admissions whose hook is owed, and a hook script that records each run
// ("<EPISTRA_EVENT_ID> <path>") and exits with the status in `status` (0 when it is absent).
struct HookRig : Jobs {
  fs::path storage = tmp.path() / "epistra";
  fs::path messages = tmp.path() / "messages";
  fs::path log = tmp.path() / "hook.log";
  fs::path status = tmp.path() / "status";
  std::optional<store_ns::FileAdmissionStore> store;
  std::optional<std::string> on_inbound;
  HookOutbox outbox;
  // The channel belongs to the rig, not to a single drive, because a job started by one drive
  // finishes between two calls.
  std::pair<cvn::platform::mpsc::UnboundedSender<bool>, cvn::platform::mpsc::UnboundedReceiver<bool>> completions =
      cvn::platform::mpsc::unbounded_channel<bool>();

  HookRig() {
    fs::create_directories(storage);
    fs::create_directories(messages);
    const fs::path script = tmp.path() / "hook.sh";
    // The log line is written before the status is looked at, so failed runs are counted too. The
    // final exit 0 is needed: without the status file the test before && fails, and the script
    // would otherwise end with that failure. The temporary stream closes at the end of the
    // statement, so the script is complete before a hook can run it.
    std::ofstream(script) << "printf '%s %s\\n' \"$EPISTRA_EVENT_ID\" \"$1\" >> '" << log.string() << "'\n"
                          << "[ -f '" << status.string() << "' ] && exit \"$(cat '" << status.string() << "')\"\n"
                          << "exit 0\n";
    // Started through sh, so the script file needs no execute permission.
    on_inbound = "sh " + script.string();
    reopen();
  }
  // Drops the old store before opening the same directories again, so that the new one has only
  // the disk to learn from. The ASSERT works here because this is a void function; in the
  // constructor itself it would not compile.
  void reopen() {
    store.reset();
    auto opened = store_ns::FileAdmissionStore::open(storage.string(), messages.string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store = std::move(*opened);
  }
  // Commits one small signed message from fresh identities. The number n serves as its content and
  // its transient id, so calls with different numbers make distinct admissions. After the commit
  // the store lists one more pending hook.
  void admit(std::uint8_t n) {
    const Identity sender = Identity::generate();
    const Identity daemon = Identity::generate();
    const auto to = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", daemon.hash());
    const auto from = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", sender.hash());
    auto draft = msg::EpMessageDraft::create_with_limits(to.bytes, from.bytes, cvn::Bytes{'t'}, cvn::Bytes{n},
                                                         msg::kMethodPropagated, msg::kDefaultMaxBytes,
                                                         msg::kDefaultMaxFields, clock);
    auto signed_message = msg::sign(std::move(*draft), *sender.get_signing_key());
    auto m = msg::SignedEpMessage::finalize(std::move(*signed_message), msg::RecipientStamp::none());
    ASSERT_TRUE(m.has_value());
    store_ns::AdmissionRecord record;
    record.scope.transient_id.fill(n);
    record.message_id = m->message_id();
    record.committed_at = 1'700'000'000;
    auto committed = store->prepare(record, m->wire_owned(), true).commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
  }
  // The receiver is passed before the sender, the reverse of their order in the pair.
  void drive() { outbox.drive(rt, clock, store, on_inbound, completions.second, completions.first); }
  // One tick: the step, then whatever it started runs.
  void tick() {
    // Driving comes before running, so the result of a job started in this tick stays unread until
    // the next drive.
    drive();
    rt.run_until_idle();
  }
};

// Three owed hooks need four ticks' worth of steps: each drive reads the answer of the previous
// hook before it starts the next, so the last answer needs a drive of its own.
TEST(HookOutbox, PendingHooksRunOneAfterAnother) {
  HookRig rig;
  for (std::uint8_t n = 1; n <= 3; ++n) rig.admit(n);
  ASSERT_EQ(rig.store->pending_hooks().size(), 3u);
  rig.drive();
  rig.drive();  // the first job has not run: no second one starts
  rig.rt.run_until_idle();
  // One line after two drives shows that the second drive left the waiting job alone.
  EXPECT_EQ(lines_of(rig.log).size(), 1u);
  rig.tick();
  rig.tick();
  rig.tick();  // reports the third; nothing is pending any more
  const auto runs = lines_of(rig.log);
  ASSERT_EQ(runs.size(), 3u);
  std::set<std::string> events;
  for (const auto& line : runs) {
    const auto space = line.find(' ');
    // The event id has to be exactly 64 lowercase hex digits: the space sits at index 64, and that
    // is also the first character outside the digit set.
    ASSERT_EQ(space, 64u) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), 64u) << line;
    events.insert(line.substr(0, space));
    EXPECT_TRUE(fs::exists(line.substr(space + 1))) << line;
  }
  // Three different ids in three runs mean that no admission ran twice while another was left out.
  EXPECT_EQ(events.size(), 3u);
  EXPECT_TRUE(rig.store->pending_hooks().empty());
  rig.tick();
  EXPECT_EQ(lines_of(rig.log).size(), 3u);
}

// The wait counts from the drive that reads the failure, not from the moment the hook ran. That is
// why the number of log lines is checked just before and just at the 60 s mark.
TEST(HookOutbox, FailedHookIsRetriedAMinuteLaterUntilItSucceeds) {
  HookRig rig;
  rig.admit(1);
  // From here the script exits with 3 until the file is removed.
  std::ofstream(rig.status) << "3";
  rig.tick();                 // runs and fails
  rig.drive();                // takes the failure: the next scan is 60 s on
  ASSERT_EQ(lines_of(rig.log).size(), 1u);
  // 14 ticks of 4 s reach 56 s, one tick short of the retry.
  for (int i = 0; i < 14; ++i) {  // 56 s of 4 s ticks
    rig.rt.advance(4s);
    rig.tick();
  }
  EXPECT_EQ(lines_of(rig.log).size(), 1u);
  rig.rt.advance(4s);  // 60 s after the report
  rig.tick();
  ASSERT_EQ(lines_of(rig.log).size(), 2u);
  EXPECT_EQ(lines_of(rig.log)[0], lines_of(rig.log)[1]) << "the same event and path";
  EXPECT_EQ(rig.store->pending_hooks().size(), 1u);
  fs::remove(rig.status);
  // The second run was at 60 s, but its failure is read only here, at 120 s. The third run
  // therefore comes at 180 s, after one more full minute.
  rig.rt.advance(60s);
  rig.tick();  // takes the second failure, waits again
  rig.rt.advance(60s);
  rig.tick();
  rig.drive();
  ASSERT_EQ(lines_of(rig.log).size(), 3u);
  EXPECT_TRUE(rig.store->pending_hooks().empty());
  // The reopened store knows only what was written to disk, so an entry whose completion was kept
  // in memory alone would show up as pending again.
  rig.reopen();
  EXPECT_TRUE(rig.store->pending_hooks().empty()) << "the completion is durable";
  rig.rt.advance(60s);
  rig.tick();
  EXPECT_EQ(lines_of(rig.log).size(), 3u);
}

// A hook run needs both a store and a command, while maintenance needs only the store. The
// maintenance due time moves on in each case, so a missing store does not make the job due on each
// tick.
TEST(HookOutbox, MaintenanceAndHooksNeedTheirInputs) {
  struct Row {
    const char* name;
    bool store;
    bool on_inbound;
    bool hook_runs;
    bool maintenance_runs;
  };
  for (const Row& row : {Row{"no store", false, true, false, false}, Row{"no hook command", true, false, false, true},
                         Row{"both", true, true, true, true}}) {
    SCOPED_TRACE(row.name);
    HookRig rig;
    rig.admit(1);
    // The inputs are taken away after the admission, because admit itself writes through the
    // store.
    if (!row.store) rig.store.reset();
    if (!row.on_inbound) rig.on_inbound.reset();
    const auto start = rig.clock.now();
    rig.tick();
    EXPECT_EQ(rig.outbox.maintenance_due, start + kHookMaintenanceInterval);
    // Both slots are still filled after the tick if their job was started, since the jobs ran
    // after the drive and nobody has read their answers yet.
    EXPECT_EQ(rig.outbox.maintenance_job.has_value(), row.maintenance_runs);
    EXPECT_EQ(rig.outbox.hook_job.has_value(), row.hook_runs);
    EXPECT_EQ(fs::exists(rig.log), row.hook_runs);
    // One second short of the interval of 3600 s the due time stays put. The next second reaches
    // it exactly, and that is enough to move it by another interval.
    rig.rt.advance(3599s);
    rig.tick();
    EXPECT_EQ(rig.outbox.maintenance_due, start + kHookMaintenanceInterval);
    rig.rt.advance(1s);
    rig.tick();
    EXPECT_EQ(rig.outbox.maintenance_due, start + 2 * kHookMaintenanceInterval);
  }
}

// --- the ledger save ---

struct LedgerRig : Jobs {
  // Keeping the pair in the rig holds the receiving end open for as long as the client has its
  // sender. It must be declared before the client, whose initializer uses it.
  std::pair<cvn::transport::TransportMessageSender, cvn::platform::mpsc::Receiver<cvn::transport::TransportMessage>>
      transport = *cvn::platform::mpsc::channel<cvn::transport::TransportMessage>(16);
  propagation::propagation_client::PropagationClient client{transport.first, std::nullopt, std::nullopt, clock};
  SuppressionPersistence persistence;
  fs::path storage = tmp.path() / "epistra";

  LedgerRig() { fs::create_directories(storage); }
  void drive() { persistence.drive(rt, clock, client, storage.string()); }
  // Filling the policy epoch with another n gives the client a new suppression revision. The dirty
  // flag is set by hand so that the next drive has a reason to save.
  void change_ledger(std::uint8_t n) {
    relay::admission::AdmissionEpochs epochs;
    epochs.policy.fill(n);
    client.update_admission_epochs(epochs);
    client.suppression_dirty = true;
  }
};

// A save covers the revision it started with. If its success cleared the flag after a later
// change, that change would stay in memory and be lost on a restart.
TEST(SuppressionPersistence, OnlyASaveOfTheCurrentRevisionClearsTheFlags) {
  LedgerRig rig;
  rig.change_ledger(1);
  const auto first = rig.client.suppression_revision();
  rig.drive();
  ASSERT_TRUE(rig.persistence.task.has_value());
  rig.change_ledger(2);  // changed while the save of `first` runs
  ASSERT_NE(rig.client.suppression_revision(), first);
  rig.drive();  // still pending: nothing else starts
  rig.rt.run_until_idle();
  rig.drive();  // the older revision is saved: the flag stays, and the next save starts at once
  EXPECT_TRUE(rig.client.suppression_dirty);
  ASSERT_TRUE(rig.persistence.task.has_value());
  // This second save carries the current revision, so the drive after it may clear the flag and
  // leave the slot empty.
  rig.rt.run_until_idle();
  rig.drive();
  EXPECT_FALSE(rig.client.suppression_dirty);
  EXPECT_FALSE(rig.client.suppression_unavailable);
  EXPECT_FALSE(rig.persistence.task.has_value());
  EXPECT_TRUE(relay::persist::load_suppression(rig.storage.string()).has_value());
}

TEST(SuppressionPersistence, AFailedSavePausesWantsAndRetriesAMinuteLater) {
  LedgerRig rig;
  fs::remove_all(rig.storage);
  // A plain file at the storage path makes any write below it fail, whatever rights the test runs
  // with.
  std::ofstream(rig.storage) << "a file where the directory belongs";
  rig.change_ledger(1);
  rig.drive();
  rig.rt.run_until_idle();
  rig.drive();
  EXPECT_TRUE(rig.client.suppression_unavailable);
  // The flag has to survive the failure, or the retry would find nothing to save.
  EXPECT_TRUE(rig.client.suppression_dirty);
  EXPECT_FALSE(rig.persistence.task.has_value());
  // The failure was read at 0 s, so 59 s is still too early. The directory is put back before the
  // last second passes, and the retry at 60 s can succeed.
  rig.rt.advance(59s);
  rig.drive();
  EXPECT_FALSE(rig.persistence.task.has_value());
  fs::remove(rig.storage);
  fs::create_directories(rig.storage);
  rig.rt.advance(1s);
  rig.drive();
  ASSERT_TRUE(rig.persistence.task.has_value());
  rig.rt.run_until_idle();
  rig.drive();
  EXPECT_FALSE(rig.client.suppression_unavailable);
  EXPECT_FALSE(rig.client.suppression_dirty);
}

// --- relay maintenance and the checkpoint ---

TEST(PeriodicJobs, OutcomesSetTheNextRun) {
  enum class Outcome { Success, Failure, Vanished };
  struct Row {
    const char* name;
    Outcome outcome;
    double next_after;  // seconds after the answer is read at which the job is due again
  };
  for (const Row& row : {Row{"success", Outcome::Success, 300.0}, Row{"I/O error", Outcome::Failure, 60.0},
                         Row{"vanished", Outcome::Vanished, 60.0}}) {
    SCOPED_TRACE(row.name);
    Jobs jobs;
    PeriodicJobSlot slot;
    slot.last_run = 1000.0;
    // The period must be exceeded, not just reached: with a last run at 1000.0, the time 1300.0 is
    // not yet due and 1300.5 is.
    EXPECT_FALSE(slot.due(1300.0));
    ASSERT_TRUE(slot.due(1300.5));
    // The outcome is copied into the job, which runs only later, in run_until_idle.
    slot.start(jobs.rt, [o = row.outcome]() -> std::expected<void, cvn::platform::IoError> {
      if (o == Outcome::Vanished) throw std::runtime_error("job lost");
      if (o == Outcome::Failure) return std::unexpected(cvn::platform::IoError::from_errno(EIO));
      return {};
    });
    // Starting a job does not move last_run, so the test sets it to the start time itself.
    slot.last_run = 1300.5;
    EXPECT_TRUE(slot.settle(1304.5, "job failed")) << "pending until it runs";
    jobs.rt.run_until_idle();
    EXPECT_FALSE(slot.settle(1308.5, "job failed"));
    EXPECT_FALSE(slot.task.has_value());
    // Success counts from the start of the job, failure from the moment its answer is read. A
    // start at 1300.5 is due again past 1600.5; a failure read at 1308.5 is due past 1368.5.
    const double base = row.outcome == Outcome::Success ? 1300.5 : 1308.5;
    EXPECT_FALSE(slot.due(base + row.next_after));
    EXPECT_TRUE(slot.due(base + row.next_after + 0.5));
  }
}

// The snapshot function is called only when a job starts, so its counter shows how many
// checkpoints were begun.
TEST(PeriodicJobs, CheckpointStillRunningDelaysTheNext) {
  Jobs jobs;
  fs::create_directories(jobs.tmp.path() / "ratchets" / "received");
  fs::create_directories(jobs.tmp.path() / "epistra");
  PeriodicJobSlot slot;
  msg::EpmRouter router(msg::RouterConfig{}, jobs.clock);
  int snapshots = 0;
  const auto snapshot = [&] {
    ++snapshots;
    DaemonCheckpoint c;
    c.ratchets_dir = jobs.tmp.path() / "ratchets";
    c.epistra_storage_dir = jobs.tmp.path() / "epistra";
    c.known_identities["00112233445566778899aabbccddeeff"] = Identity::generate().get_public_key();
    c.router_state = router.state_snapshot();
    return c;
  };
  drive_daemon_checkpoint(slot, 299.0, jobs.rt, snapshot);
  EXPECT_EQ(snapshots, 0);
  drive_daemon_checkpoint(slot, 301.0, jobs.rt, snapshot);
  EXPECT_EQ(snapshots, 1);
  // The ticks run from 305 to 997, well past 601, where the next checkpoint would be due if the
  // first had answered.
  for (double t = 305.0; t < 1000.0; t += 4.0) drive_daemon_checkpoint(slot, t, jobs.rt, snapshot);
  EXPECT_EQ(snapshots, 1) << "no second job while the first has not answered";
  jobs.rt.run_until_idle();
  EXPECT_TRUE(fs::exists(jobs.tmp.path() / "ratchets" / "known_identities"));
  // This one call reads the success and, as the last run was at 301, starts the next job as well.
  drive_daemon_checkpoint(slot, 1001.0, jobs.rt, snapshot);
  EXPECT_EQ(snapshots, 2) << "overdue: the next starts when the answer is read";
  EXPECT_EQ(slot.last_run, 1001.0);
}

TEST(PeriodicJobs, FailedRetirementAndCheckpointRetryAMinuteLater) {
  Jobs jobs;
  // No path below a plain file can be created or removed, so this one file makes both the
  // retirement and the checkpoint fail.
  const fs::path blocker = jobs.tmp.path() / "not-a-directory";
  std::ofstream(blocker) << "x";
  msg::RouterConfig settings;
  msg::EpmRouter router(settings, jobs.clock);
  auto retired = std::make_shared<propagation::RetiredEntries>();
  int plans = 0;
  const std::function<std::optional<propagation::PropagationRetirementPlan>()> plan = [&] {
    ++plans;
    return std::optional<propagation::PropagationRetirementPlan>(
        propagation::PropagationRetirementPlan({(blocker / "entry").string()}, retired));
  };
  int snapshots = 0;
  const std::function<DaemonCheckpoint()> snapshot = [&] {
    ++snapshots;
    DaemonCheckpoint c;
    c.ratchets_dir = blocker / "ratchets";
    c.epistra_storage_dir = blocker;
    return c;
  };
  PeriodicJobSlot retirement;
  PeriodicJobSlot checkpoint;
  drive_relay_maintenance(retirement, 301.0, jobs.rt, router, plan);
  drive_daemon_checkpoint(checkpoint, 301.0, jobs.rt, snapshot);
  jobs.rt.run_until_idle();
  drive_relay_maintenance(retirement, 305.0, jobs.rt, router, plan);  // reads the failure
  drive_daemon_checkpoint(checkpoint, 305.0, jobs.rt, snapshot);
  // A failure is stored as an earlier last run: 305 - 300 + 60 = 65, so the usual 300 s test ends
  // up waiting only 60 s.
  EXPECT_EQ(retirement.last_run, 65.0);
  EXPECT_EQ(checkpoint.last_run, 65.0);
  EXPECT_EQ(plans, 1);
  EXPECT_EQ(snapshots, 1);
  // 365 - 65 is exactly 300, which is not yet more than the period; at 369 the difference is 304
  // and both jobs start again.
  drive_relay_maintenance(retirement, 365.0, jobs.rt, router, plan);
  drive_daemon_checkpoint(checkpoint, 365.0, jobs.rt, snapshot);
  EXPECT_EQ(plans, 1);
  EXPECT_EQ(snapshots, 1);
  drive_relay_maintenance(retirement, 369.0, jobs.rt, router, plan);
  drive_daemon_checkpoint(checkpoint, 369.0, jobs.rt, snapshot);
  EXPECT_EQ(plans, 2);
  EXPECT_EQ(snapshots, 2);
  jobs.rt.run_until_idle();
  // Without a relay node the maintenance still moves its clock.
  PeriodicJobSlot nodeless;
  drive_relay_maintenance(nodeless, 400.0, jobs.rt, router, {});
  EXPECT_EQ(nodeless.last_run, 400.0);
  EXPECT_FALSE(nodeless.task.has_value());
}

// A state file that could not be read at start must not be replaced by the empty or partial state
// in memory. Each flag turned off has to keep its own file unchanged and leave the others to be
// written.
TEST(PeriodicJobs, CheckpointLeavesUnreadStateFilesAsFound) {
  struct Row {
    const char* name;
    bool known;
    bool router;
    bool policies;
  };
  for (const Row& row : {Row{"all written", true, true, true}, Row{"known identities unread", false, true, true},
                         Row{"router state unread", true, false, true}, Row{"node policies unread", true, true, false}}) {
    SCOPED_TRACE(row.name);
    Jobs jobs;
    const fs::path ratchets = jobs.tmp.path() / "ratchets";
    const fs::path storage = jobs.tmp.path() / "epistra";
    fs::create_directories(ratchets / "received");
    fs::create_directories(storage);
    // The same text stands in both files beforehand, so a file that still equals it was not
    // written.
    const std::string damaged = "damaged, unreadable at start";
    std::ofstream(ratchets / "known_identities") << damaged;
    std::ofstream(storage / std::string(msg::persist::kNodePoliciesFile)) << damaged;
    msg::EpmRouter router(msg::RouterConfig{}, jobs.clock);
    DaemonCheckpoint c;
    c.ratchets_dir = ratchets;
    c.epistra_storage_dir = storage;
    c.known_identities["00112233445566778899aabbccddeeff"] = Identity::generate().get_public_key();
    c.router_state = router.state_snapshot();
    c.write_known_identities = row.known;
    c.write_router_state = row.router;
    c.write_node_policies = row.policies;
    ASSERT_TRUE(c.persist().has_value());
    EXPECT_EQ(read_file(ratchets / "known_identities") == damaged, !row.known);
    EXPECT_EQ(read_file(storage / std::string(msg::persist::kNodePoliciesFile)) == damaged, !row.policies);
    // The storage directory starts with only the node policies file, so any other entry must come
    // from the router state.
    std::size_t router_files = 0;
    for (const auto& entry : fs::directory_iterator(storage)) {
      if (entry.path().filename() != msg::persist::kNodePoliciesFile) ++router_files;
    }
    EXPECT_EQ(router_files != 0, row.router);
  }
}

// --- the crypto cache ---

TEST(CryptoCache, KnownIdentitiesPruneToTheLimit) {
  struct Row {
    const char* name;
    std::size_t identities;
    std::size_t without_ratchet;
    std::size_t removed;
  };
  for (const Row& row : {Row{"10005, 3 without a ratchet", 10'005, 3, 5}, Row{"exactly 10000", 10'000, 3, 0},
                         Row{"10003, all without", 10'003, 10'003, 3}, Row{"10002, none without", 10'002, 0, 2}}) {
    SCOPED_TRACE(row.name);
    KnownIdentities known;
    ReceivedRatchets received;
    const auto key = cvn::crypto::X25519PrivateKey::generate().public_key();
    for (std::size_t i = 0; i < row.identities; ++i) {
      char text[33];
      // The modulus is a prime larger than the number of identities, so no two indexes share a
      // name. The names also do not rise with i: they start again from low values once the product
      // passes 1000003, first at i = 127.
      std::snprintf(text, sizeof text, "%032zx", i * 7919 % 1'000'003);
      known[text].fill(1);
      if (i >= row.without_ratchet) {
        // Received times run backwards from the map's order, so age and order disagree.
        const cvn::platform::ManualClock at(1'700'000'000.0 - static_cast<double>(i));
        received.emplace(text, cvn::identity::ReceivedRatchet(key, at));
      }
    }
    std::vector<std::string> oldest;
    {
      std::vector<std::pair<double, std::string>> ages;
      for (const auto& [text, r] : received) ages.emplace_back(r.received(), text);
      std::ranges::sort(ages);
      // With no ratchets at all the list of ages is empty, so the limit of two has to yield to its
      // size.
      for (std::size_t i = 0; i < std::min<std::size_t>(2, ages.size()); ++i) oldest.push_back(ages[i].second);
    }
    const auto before = known;
    EXPECT_EQ(prune_known_identities(known, received), row.removed);
    EXPECT_EQ(known.size(), std::min<std::size_t>(row.identities, kKnownIdentityLimit));
    for (const auto& [text, k] : before) {
      const bool has_ratchet = received.contains(text);
      const bool kept = known.contains(text);
      if (row.identities <= kKnownIdentityLimit) {
        EXPECT_TRUE(kept);
      } else if (!has_ratchet && row.without_ratchet <= row.identities - kKnownIdentityLimit) {
        // Checked only when the excess covers all identities without a ratchet. With 10003 of them
        // and 3 to remove, which ones go is left open.
        EXPECT_FALSE(kept) << text << " has no ratchet";
      }
    }
    // In both rows two removals remain for identities with a ratchet: 5 - 3 and 2 - 0. The name is
    // turned into a string because comparing two char pointers would compare addresses.
    if (row.name == std::string("10005, 3 without a ratchet") || row.name == std::string("10002, none without")) {
      for (const auto& text : oldest) EXPECT_FALSE(known.contains(text)) << text << " is among the oldest";
    }
  }
}

}  // namespace
}  // namespace epistra::daemon::background_jobs_test
