// The routing actor's saved state over its life: the save gates and their in-flight refusals, the
// synchronous save that overtakes a queued one, the shutdown save and its hash list wait, the
// shared-instance client that writes nothing, the files a snapshot renames into place and their
// order, what a load stages and how staged records find their interface, the sweep of the cached
// announces, a restart across two processes and a save loop killed at random moments.
#include "announce_node.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/persistence/announce_cache.hpp"
#include "cvn/transport/persistence/blackhole.hpp"
#include "cvn/transport/persistence/codec.hpp"
#include "cvn/transport/persistence/legacy_tables.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Drives a routing actor through saving, loading, promotion and sweeping, and judges it by its log
// records, its files and its own fields. Most tests use a `Scene`: files are put in its directory
// first, `load` stages their records, and `add` registers an interface, which moves the matching
// staged records into the live tables. Time moves by hand there, and with no runtime a background
// save runs inline, so its result can be checked on the next line. Tests about queued jobs create
// a deterministic runtime instead. The last two tests start the runner program, one to restart on
// saved files and one to be killed while saving; the latter hands `environ` to `posix_spawn`.
extern char** environ;

namespace cvn::transport::routing_state_test {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using namespace std::chrono_literals;
using cvn::test::FakeInterface;
using testing::Announcer;

// Every clock here starts at this value, and record times are offsets from it, so `kNow + 3600` is
// live and `kNow` itself already counts as expired.
constexpr double kNow = 1'700'000'000.0;

// Sixteen equal bytes, so destinations made from different `b` differ and a test can name one by a
// small number.
wire::DestHash dest(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return wire::DestHash(a);
}

Bytes bytes(std::size_t n, std::uint8_t b) { return Bytes(n, b); }
Bytes bytes_of(ByteSpan s) { return Bytes(s.begin(), s.end()); }

// A persisted record can carry this 32-byte digest of the interface name, and a registration can
// match on it when the record has no name.
Bytes name_hash(const std::string& name) {
  const auto d = crypto::full_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  return Bytes(d.begin(), d.end());
}

// Every entry below a directory with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing(const fs::path& dir) {
  // Keys are relative paths in sorted order, so two listings of the same directory compare with
  // `==`.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories are listed with size 0 but with their modification time, so a file added,
    // removed or renamed inside one shows up even if the files themselves look the same.
    out[fs::relative(e.path(), dir).string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
  }
  return out;
}

// An actor on a manual clock with a storage directory of its own; interfaces are registered by
// name and kept for the scene's lifetime.
struct Scene {
  cvn::test::TempDir dir;
  // Declared ahead of the actor, which reads its time from this clock; members are destroyed in
  // reverse order, so the clock outlives the actor.
  platform::ManualClock clock{kNow};
  TransportActor::Created created = TransportActor::create_with_capacity(64, 1000, clock);
  TransportActor& actor = *created.actor;
  log::MemorySink sink{log::Level::Trace};
  // A deque, because `add` hands out references and a later `emplace_back` on a deque leaves
  // references to its elements valid; a vector could move them.
  std::deque<FakeInterface> fakes;

  const fs::path& storage() const { return dir.path(); }
  fs::path cache_dir() const { return persistence::announce_cache_dir(storage()); }
  // Kept apart from construction so that a test can write files first, or leave the actor without
  // a storage directory.
  void load() { actor.initialize_storage(storage()); }
  // Registering is also what promotes staged records, so tests call this after `load` when they
  // check the rebinding of saved records.
  FakeInterface& add(std::uint64_t id, const std::string& name) {
    FakeInterface& iface = fakes.emplace_back(id, created.sender, FakeInterface::Options{.name = name});
    actor.handle_message(iface.registration());
    // Ingress control is switched off so that it has no say in whether a test's announce is
    // accepted. The lookup skips an interface that the actor did not register.
    if (auto it = actor.interfaces.find(id); it != actor.interfaces.end()) it->second.ingress = IngressController::disabled(clock);
    return iface;
  }
  // A signed announce of `announcer` stored as a cached announce received on `name`.
  wire::PacketHash cache(const Announcer& announcer, std::optional<std::string> name) {
    const Bytes raw = announcer.packet(static_cast<std::uint64_t>(kNow));
    const auto header = wire::PacketHeader::unpack(raw)->first;
    // The hash is taken as for a received packet, with the header type from the unpacked header. A
    // table record that carries the returned hash as its `packet_hash` finds this cached file.
    const wire::PacketHash hash = wire::hash::packet_hash(raw, header.header_type());
    // EXPECT and not ASSERT, because a function that returns a value cannot use the ASSERT macros.
    EXPECT_TRUE(persistence::write_legacy_cached_announce_if_absent(cache_dir(), hash, raw, name));
    return hash;
  }
  void native_paths(std::vector<PersistedPathEntry> entries) {
    // A failed ASSERT returns from this helper, not from the test that called it; the failure is
    // still recorded.
    ASSERT_TRUE(persistence::atomic_write(storage() / "path_table.msgpack", persistence::PersistedPathTable{std::move(entries)}));
  }
  void native_tunnels(std::vector<PersistedTunnelEntry> entries) {
    ASSERT_TRUE(persistence::atomic_write(storage() / "tunnel_table.msgpack", persistence::PersistedTunnelTable{std::move(entries)}));
  }
  std::optional<log::Record> event(std::string_view message) const { return sink.find(message); }
};

bool logged_with_prefix(const Scene& s, log::Level level, std::string_view prefix) {
  // A prefix is compared because these messages end in the loader's own error text.
  for (const auto& r : s.sink.records()) {
    if (r.level == level && r.message.starts_with(prefix)) return true;
  }
  return false;
}

PersistedPathEntry native_path(const wire::DestHash& d, std::optional<std::string> name, std::optional<Bytes> hash = {}) {
  // Id 4 is not the id under which tests register the interface for these records, so a promoted
  // path that carries the live id was found by name or digest and given the new id.
  return PersistedPathEntry{.destination_hash = bytes_of(d.span()), .timestamp = kNow - 10, .hops = 2,
                            .expires = kNow + 3600, .interface_id = 4, .interface_name = std::move(name),
                            .interface_hash = std::move(hash)};
}

PersistedTunnelEntry native_tunnel(std::uint8_t id, std::optional<std::string> name) {
  // The tunnel and its one path both live for an hour past `kNow`, so a test that needs an expired
  // record must change it.
  PersistedTunnelEntry t{.tunnel_id = bytes(32, id), .interface_id = 4, .expires = kNow + 3600,
                         .interface_name = std::move(name)};
  t.paths.push_back(persistence::PersistedTunnelPath{.destination_hash = bytes_of(dest(0x31).span()), .hops = 1,
                                                     .expires = kNow + 3600, .timestamp = kNow});
  return t;
}

persistence::LegacyDestinationEntry legacy_path(const Announcer& a, const wire::PacketHash& hash, double expires) {
  // The record carries no interface name, just the digest of "if-A"; the loader takes the name
  // from the cached announce that `hash` points to. With `received_from` equal to the destination
  // itself, the staged path has no next hop.
  persistence::LegacyDestinationEntry e;
  e.destination_hash = a.dest.bytes;
  e.timestamp = kNow - 5;
  e.received_from = a.dest.bytes;
  e.hops = 1;
  e.expires = expires;
  const Bytes h = name_hash("if-A");
  std::copy(h.begin(), h.end(), e.interface_hash.begin());
  e.packet_hash = hash;
  return e;
}

// --- saving ----------------------------------------------------------------------------------------

TEST(RoutingSave, TheTickSavesAChangeAtOnceAndTheNextOneAfter300Seconds) {
  Scene s;
  s.add(1, "if-A");
  // Without a storage directory the gate never calls the save.
  s.actor.routing_state_dirty = true;
  s.actor.on_tick();
  EXPECT_EQ(s.actor.save_coordination()->routing_save_generation.load(), 0u);
  // The time of the last save starts at 0, so once a directory is set the first change is already
  // more than 300 s overdue and the next tick saves it.
  EXPECT_EQ(s.actor.timers.last_routing_save, 0.0);

  s.load();
  s.actor.routing_state_dirty = true;
  s.actor.on_tick();  // no runtime: the job runs inline
  EXPECT_EQ(s.sink.count("flushed routing state"), 1u);
  EXPECT_EQ(s.actor.timers.last_routing_save, kNow);
  EXPECT_TRUE(fs::exists(s.storage() / "path_table.msgpack"));
  // The blackhole expiry marks the state changed every minute; the gate still waits its 300 s.
  while (s.clock.now_f64() < kNow + 299.75 - 1e-9) {
    s.clock.advance(250ms);
    s.actor.on_tick();
  }
  EXPECT_EQ(s.sink.count("flushed routing state"), 1u);
  // The change is held back, not lost: the flag stays set until a tick at which the save may run.
  EXPECT_TRUE(s.actor.routing_state_dirty);
  s.clock.advance(250ms);
  s.actor.on_tick();
  EXPECT_EQ(s.sink.count("flushed routing state"), 2u) << "at exactly 300 s";
  EXPECT_EQ(s.actor.timers.last_routing_save, kNow + 300);
  // Each save that starts takes one generation number, so the ticks held back by the gate used
  // none.
  EXPECT_EQ(s.actor.save_coordination()->routing_save_generation.load(), 2u);
}

TEST(RoutingSave, ABackgroundSaveInFlightIsRefusedAndRetriedWithTheDirtyFlagKept) {
  Scene s;
  s.load();
  auto& saves = *s.actor.save_coordination();
  // Set by hand to stand for a background job that has not finished; the test clears it itself
  // further down.
  saves.routing_save_in_flight = true;
  s.actor.routing_state_dirty = true;
  s.actor.on_tick();
  EXPECT_EQ(s.sink.count("routing-state save already in flight; retry next interval"), 1u);
  EXPECT_TRUE(s.actor.routing_state_dirty);
  // A refusal leaves the time of the last save alone. If it were moved forward, the retry would
  // wait another 300 s and not just one tick.
  EXPECT_EQ(s.actor.timers.last_routing_save, 0.0);
  // A refused save takes no generation number, so it cannot make an earlier snapshot look
  // superseded.
  EXPECT_EQ(saves.routing_save_generation.load(), 0u);
  s.clock.advance(250ms);
  s.actor.on_tick();
  EXPECT_EQ(s.sink.count("routing-state save already in flight; retry next interval"), 2u) << "every tick tries";
  saves.routing_save_in_flight = false;
  s.clock.advance(250ms);
  s.actor.on_tick();
  EXPECT_EQ(s.sink.count("flushed routing state"), 1u);
  EXPECT_FALSE(saves.routing_save_in_flight.load());
  // Two steps of 250 ms have passed since the first try, and the save is stamped with the tick
  // that ran it, not with the tick that first asked.
  EXPECT_EQ(s.actor.timers.last_routing_save, kNow + 0.5);
}

TEST(RoutingSave, ASynchronousSaveOvertakesTheQueuedSnapshot) {
  // A runtime is needed here because without one the job would run inside `on_tick` and nothing
  // could overtake it.
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 5, .wall_start = kNow}};
  cvn::test::TempDir dir;
  log::MemorySink sink(log::Level::Trace);
  auto created = TransportActor::create_with_capacity(64, 1000, rt.clock());
  TransportActor& actor = *created.actor;
  actor.initialize_storage(dir.path());
  FakeInterface a(1, created.sender, {.name = "if-A"});
  actor.handle_message(a.registration());
  // One path in the table makes the queued snapshot differ from the empty table written later, so
  // the file shows which of the two landed last.
  actor.path_table.insert(dest(1), PathEntry{.expires = kNow + 100, .interface_id = 1, .hops = 1});
  actor.routing_state_dirty = true;
  // Inside the coroutine the runtime is current, so `on_tick` queues its job. Nothing is awaited
  // before `co_return`, so that job cannot run until the synchronous save has finished.
  rt.block_on([&]() -> asio::awaitable<void> {
    actor.on_tick();  // queues the background save: one path
    EXPECT_TRUE(actor.save_coordination()->routing_save_in_flight.load());
    (void)actor.handle_query(TransportQuery::DropPathTable{});  // writes the empty table at once
    co_return;
  }());
  // The queued job runs here, sees that a newer generation exists and returns without writing.
  rt.run_until_idle();
  const auto skipped = sink.find("skipping superseded routing-state snapshot");
  ASSERT_TRUE(skipped.has_value());
  // The tick's snapshot took generation 1 and the synchronous save a later one, so it is the older
  // of the two that is skipped.
  EXPECT_EQ(skipped->field("generation"), "1");
  EXPECT_EQ(sink.count("flushed routing state"), 1u) << "only the synchronous save wrote";
  // A skipped job must clear the flag too, or each later background save would be refused.
  EXPECT_FALSE(actor.save_coordination()->routing_save_in_flight.load());
  auto paths = persistence::load_path_table(dir.path() / "path_table.msgpack");
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty()) << "the older snapshot never lands over the newer one";
}

// Saves asked for while the runtime closes (here by a task as it unwinds) are queued aborted and
// dropped unrun: both in-flight flags are given back, so the next save of each kind runs instead of
// being refused for good.
struct SaveWhenUnwound {
  // Not owned: the actor has to outlive the runtime whose closing runs the destructor, so the test
  // creates it before the runtime's block.
  TransportActor* actor;
  ~SaveWhenUnwound() { actor->save_state_async(); }
};

asio::awaitable<void> save_as_it_unwinds(TransportActor* actor, std::shared_ptr<platform::Notify> never) {
  // A local of the coroutine, so it is destroyed with the coroutine's frame when the runtime
  // closes while the task still waits below.
  const SaveWhenUnwound save{actor};
  co_await never->notified();
}

TEST(RoutingSave, SaveJobsDroppedUnrunGiveTheirInFlightFlagsBack) {
  cvn::test::TempDir dir;
  log::MemorySink sink(log::Level::Trace);
  platform::ManualClock clock{kNow};
  auto created = TransportActor::create_with_capacity(64, 1000, clock);
  TransportActor& actor = *created.actor;
  actor.initialize_storage(dir.path());
  // Without transport `save_state_async` leaves out the hash list, and the second of the two flags
  // would go untested.
  actor.transport_enabled = true;
  actor.packet_hashlist.insert(wire::PacketHash{});
  const auto& saves = *actor.save_coordination();
  {
    // The block sets the moment of closing: at its end the runtime is destroyed and the waiting
    // task unwinds.
    platform::Runtime rt{platform::Runtime::Deterministic{.seed = 6, .wall_start = kNow}};
    auto never = std::make_shared<platform::Notify>();
    (void)rt.spawn(save_as_it_unwinds(&actor, never));
    // Runs the task up to its wait. A task that had not started would have no guard object to
    // destroy, and no save would be requested.
    rt.run_until_idle();
  }
  // This also shows that the saves were not run inline during the unwinding, which would clear the
  // flags by another route.
  EXPECT_EQ(sink.count("flushed routing state"), 0u) << "the jobs never ran";
  EXPECT_FALSE(saves.routing_save_in_flight.load());
  EXPECT_FALSE(saves.hashlist_save_in_flight.load());
  actor.save_state_async();  // no runtime now: both run inline
  EXPECT_EQ(sink.count("flushed routing state"), 1u);
  EXPECT_EQ(sink.count("flushed hashlist"), 1u);
}

// A routing file past the read bound (sparse, so it costs no disk) is refused unread with a warning
// naming it, and the next save leaves it as it is while it writes the other files.
TEST(RoutingSave, AnOversizedStateFileIsRefusedUnreadAndNeverReplaced) {
  Scene s;
  const fs::path paths = s.storage() / "path_table.msgpack";
  const fs::path tunnels = s.storage() / "tunnel_table.msgpack";
  for (const fs::path& file : {paths, tunnels}) {
    std::ofstream(file).put('\x90');
    // One byte past the limit, the smallest size that is refused.
    fs::resize_file(file, persistence::kRoutingStateFileLimit + 1);
  }
  s.load();
  EXPECT_EQ(s.sink.count("routing state file over its size limit; not loaded and left as it is"), 2u);
  const auto warned = s.sink.find("routing state file over its size limit; not loaded and left as it is");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->field("path"), paths.string());
  EXPECT_EQ(warned->field("limit"), std::to_string(persistence::kRoutingStateFileLimit));
  s.actor.save_state();
  // The tables in memory are empty, so a rewritten file would be far smaller; an unchanged size
  // shows that the save kept its hands off it.
  EXPECT_EQ(fs::file_size(paths), persistence::kRoutingStateFileLimit + 1);
  EXPECT_EQ(fs::file_size(tunnels), persistence::kRoutingStateFileLimit + 1);
  EXPECT_TRUE(fs::exists(s.storage() / "announce_cache.msgpack")) << "the other files are still written";
}

// Unlike a routing save, a refused hash list save is reported as skipped, not as something to
// retry. The transport check comes first: with transport off, neither the background save nor the
// shutdown save writes the list.
TEST(RoutingSave, HashListSavesNeedTransportAndAreDroppedWhileOneRuns) {
  Scene s;
  s.load();
  s.actor.packet_hashlist.insert(wire::PacketHash{});
  s.actor.save_state_async();  // transport off: routing files only
  EXPECT_EQ(s.sink.count("flushed routing state"), 1u);
  EXPECT_FALSE(fs::exists(s.storage() / persistence::kRawHashlistFile));
  s.actor.on_shutdown();
  EXPECT_FALSE(fs::exists(s.storage() / persistence::kRawHashlistFile));

  s.actor.transport_enabled = true;
  auto& saves = *s.actor.save_coordination();
  // Both flags are set by hand, so one call shows both refusals and that each kind of save looks
  // at its own flag.
  saves.routing_save_in_flight = true;
  saves.hashlist_save_in_flight = true;
  s.actor.save_state_async();
  EXPECT_EQ(s.sink.count("routing-state save already in flight; retry next interval"), 1u);
  EXPECT_EQ(s.sink.count("hashlist save already in flight; skipping"), 1u);
  saves.routing_save_in_flight = false;
  saves.hashlist_save_in_flight = false;
  s.actor.save_state_async();
  const auto flushed = s.event("flushed hashlist");
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(flushed->field("entries"), "1");
  // The raw list is just the hashes one after another with no header, so one entry makes a file of
  // exactly 32 bytes.
  EXPECT_EQ(fs::file_size(s.storage() / persistence::kRawHashlistFile), 32u);
  EXPECT_FALSE(saves.hashlist_save_in_flight.load());
}

// Real time: the wait sleeps on the actor's thread.
TEST(RoutingSave, ShutdownGivesUpOnAHashListSaveThatOutlastsFifteenSeconds) {
  Scene s;
  s.load();
  s.actor.transport_enabled = true;
  s.actor.packet_hashlist.insert(wire::PacketHash{});
  // Nothing clears this flag during the test, so the shutdown has to wait out its full limit.
  s.actor.save_coordination()->hashlist_save_in_flight = true;  // a job the test holds
  // Measured with the steady clock, because the scene's manual clock stands still while the thread
  // sleeps.
  const auto started = std::chrono::steady_clock::now();
  s.actor.on_shutdown();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 15s);
  EXPECT_EQ(s.sink.count("in-flight hashlist save did not finish before sync save"), 1u);
  EXPECT_EQ(s.sink.count("flushed hashlist"), 0u);
  EXPECT_FALSE(fs::exists(s.storage() / persistence::kRawHashlistFile)) << "no second hash list write";
  EXPECT_EQ(s.sink.count("flushed routing state"), 1u) << "the routing files were written first";
}

// The directory is first filled by an ordinary instance, then the same actor becomes a client and
// goes through each way of saving. The files are compared by size and modification time, so even a
// rewrite with equal content would be noticed.
TEST(RoutingSave, ASharedInstanceClientLeavesTheStorageDirectoryAsItWas) {
  Scene s;
  s.load();
  s.add(1, "if-A");
  const Announcer announcer;
  s.actor.handle_message(s.fakes.front().inbound(announcer.packet(static_cast<std::uint64_t>(kNow))));
  s.actor.transport_enabled = true;
  s.actor.packet_hashlist.insert(wire::PacketHash{});
  s.actor.save_state();  // a full set of files to stay as they are
  ASSERT_TRUE(fs::exists(s.storage() / persistence::kRawHashlistFile));
  const auto before = listing(s.storage());

  s.actor.shared_instance_client = true;
  // Goes far past the 300 s gate, so the tick below is due for a save and only client mode can
  // hold it back.
  s.clock.advance(1000s);
  const Announcer other;
  // From an announcer not seen before, so a cached announce written for it would appear as a new
  // file in the listing.
  s.actor.handle_message(s.fakes.front().inbound(other.packet(static_cast<std::uint64_t>(kNow + 1000))));
  s.actor.routing_state_dirty = true;
  s.actor.on_tick();  // routing save gate and sweep
  s.actor.save_state_async();
  s.actor.save_routing_state();
  s.actor.on_shutdown();
  EXPECT_EQ(listing(s.storage()), before);
  // Several of the calls above reach the routing save and each logs its own refusal, so a single
  // gate on the tick would not be enough to pass.
  EXPECT_GE(s.sink.count("skipping routing-state save in shared-instance client mode"), 3u);
  EXPECT_FALSE(s.actor.routing_state_dirty) << "a skipped save still counts as an attempt";
}

// The renames of one snapshot, as the kernel saw them.
TEST(RoutingSnapshotFiles, SevenFilesAreRenamedIntoPlaceInTheirOrder) {
  if (cvn::test::run_command("command -v strace").exit_code != 0) GTEST_SKIP() << "strace is not installed";
  struct Row {
    const char* name;
    bool identity;
    bool directory_in_the_way;
    // The expected targets relative to the directory, with repeats in a row counted once and each
    // file under `blackhole/` reduced to the directory name.
    std::vector<std::string> renamed;
  };
  const std::vector<Row> rows{
      {"with a transport identity", true, false,
       {"path_table.msgpack", "destination_table", "blackhole_table.msgpack", "blackhole/", "announce_cache.msgpack",
        "tunnel_table.msgpack", "tunnels"}},
      {"without one", false, false,
       {"path_table.msgpack", "destination_table", "blackhole_table.msgpack", "announce_cache.msgpack",
        "tunnel_table.msgpack", "tunnels"}},
      {"destination_table is a directory", true, true,
       {"path_table.msgpack", "blackhole_table.msgpack", "blackhole/", "announce_cache.msgpack", "tunnel_table.msgpack",
        "tunnels"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cvn::test::TempDir dir;
    // A file cannot be renamed over a directory, so this one step fails; the row checks that the
    // steps after it still run.
    if (row.directory_in_the_way) fs::create_directory(dir.path() / "destination_table");
    // The trace goes beside the state directory, not into it, so it is not among the snapshot's
    // files.
    const fs::path trace = dir.path().parent_path() / (dir.path().filename().string() + ".strace");
    // The leak check cannot run under a tracer.
    const auto run = cvn::test::run_command("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=rename,renameat,renameat2 -o '" +
                                            trace.string() + "' " + CVN_ROUTING_STATE_RUNNER + " snapshot '" +
                                            dir.path().string() + "' " + (row.identity ? "identity" : "none") + " 2>&1");
    // Some environments have strace but do not let it attach; that is a reason to skip, not a
    // failure of the snapshot.
    if (run.exit_code != 0 && run.output.find("ptrace") != std::string::npos) GTEST_SKIP() << run.output;
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // The runner's snapshot mode exits with 0 whatever the write did, so the log line is the
    // evidence that the snapshot was written.
    EXPECT_NE(run.output.find("flushed routing state"), std::string::npos) << run.output;
    std::ifstream in(trace);
    std::vector<std::string> renamed;
    const std::string prefix = dir.path().string() + "/";
    for (std::string line; std::getline(in, line);) {
      if (line.find(" = 0") == std::string::npos) continue;  // a refused rename put nothing in place
      // The target is the last quoted argument. In `rename("/t/a.tmp", "/t/a") = 0` the last
      // comma, space and quote stand before `/t/a`, and the 3 below skips those three characters.
      const auto last = line.rfind(", \"");
      if (last == std::string::npos) continue;
      std::string target = line.substr(last + 3, line.find('"', last + 3) - last - 3);
      // Renames outside the state directory do not belong to the snapshot.
      if (target.rfind(prefix, 0) != 0) continue;
      target.erase(0, prefix.size());
      if (target.rfind("blackhole/", 0) == 0) target = "blackhole/";
      // Several files may go into the blackhole directory one after another; merging equal
      // neighbours keeps the list free of their number and names, while a return to an earlier
      // target would still show.
      if (renamed.empty() || renamed.back() != target) renamed.push_back(target);
    }
    EXPECT_EQ(renamed, row.renamed);
    // With an error code the cleanup cannot throw and end the test.
    std::error_code ec;
    fs::remove(trace, ec);
  }
}

// --- loading and staging ---------------------------------------------------------------------------

TEST(RoutingStateLoad, StagingAndPromotionCases) {
  struct Row {
    const char* name;
    // A failed ASSERT inside a row's lambda ends that row alone; the loop at the end goes on with
    // the next one.
    std::function<void(Scene&)> run;
  };
  const std::vector<Row> rows{
      {"the compatibility file wins and the native one is not read",
       [](Scene& s) {
         const Announcer a;
         const auto hash = s.cache(a, "if-A");
         ASSERT_TRUE(persistence::write_legacy_destination_table({legacy_path(a, hash, kNow + 100)},
                                                                 s.storage() / "destination_table"));
         // The two files name different destinations, so the single staged record tells which file
         // was read.
         s.native_paths({native_path(dest(2), "if-A")});
         s.load();
         ASSERT_EQ(s.actor.staged_paths.size(), 1u);
         EXPECT_EQ(s.actor.staged_paths[0].destination_hash, bytes_of(a.dest.span()));
         // The compatibility format has no interface id, so the staged record keeps 0 until a
         // registration gives it a live one.
         EXPECT_EQ(s.actor.staged_paths[0].interface_id, 0u);
         EXPECT_EQ(s.actor.staged_paths[0].interface_name, "if-A") << "the name comes from the cached file";
         EXPECT_EQ(s.actor.staged_paths[0].next_hop, std::nullopt) << "received from the destination itself";
         EXPECT_EQ(s.event("staged legacy destination_table entries")->field("pending"), "1");
         EXPECT_EQ(s.sink.count("staged path entries from disk"), 0u);
         ASSERT_TRUE(s.actor.recent_announces.contains(a.dest)) << "rebuilt from the cached packet";
         EXPECT_EQ(s.actor.recent_announces.at(a.dest).packet_hash, hash);
       }},
      {"a compatibility file that stages nothing gives way to the native one",
       [](Scene& s) {
         const Announcer expired, uncached;
         const auto hash = s.cache(expired, "if-A");
         auto missing = legacy_path(uncached, hash, kNow + 100);
         // No cached file has this hash. Without the packet the record has neither an interface
         // name nor an announce to answer with, so it is counted under `missing_cache` and not
         // staged.
         missing.packet_hash.fill(0x99);
         ASSERT_TRUE(persistence::write_legacy_destination_table({legacy_path(expired, hash, kNow), missing},
                                                                 s.storage() / "destination_table"));
         s.native_paths({native_path(dest(2), "if-A")});
         s.load();
         const auto staged = s.event("staged legacy destination_table entries");
         ASSERT_TRUE(staged.has_value());
         EXPECT_EQ(staged->field("total"), "2");
         // With nothing pending, the native file gets its turn, although the compatibility file
         // itself was read without error.
         EXPECT_EQ(staged->field("pending"), "0");
         EXPECT_EQ(staged->field("expired"), "1") << "expiring now counts as expired";
         EXPECT_EQ(staged->field("missing_cache"), "1");
         ASSERT_EQ(s.actor.staged_paths.size(), 1u);
         EXPECT_EQ(s.actor.staged_paths[0].destination_hash, bytes_of(dest(2).span()));
       }},
      {"native records: a short hash is dropped uncounted, one without name or hash is legacy",
       [](Scene& s) {
         auto short_hash = native_path(dest(3), "if-A");
         short_hash.destination_hash.pop_back();
         auto expired = native_path(dest(4), "if-A");
         expired.expires = kNow;
         s.native_paths({short_hash, expired, native_path(dest(5), std::nullopt), native_path(dest(6), "if-A")});
         s.load();
         const auto staged = s.event("staged path entries from disk");
         ASSERT_TRUE(staged.has_value());
         // The counts leave a gap on purpose: of 4 records one is pending, one expired and one
         // legacy, and the fourth, with its 15-byte hash, is in no count but the total.
         EXPECT_EQ(staged->field("total"), "4");
         EXPECT_EQ(staged->field("pending"), "1");
         EXPECT_EQ(staged->field("expired"), "1");
         EXPECT_EQ(staged->field("legacy"), "1");
         s.add(9, "if-A");
         EXPECT_EQ(s.actor.path_table.size(), 1u);
         EXPECT_NE(s.actor.path_table.get(dest(6)), nullptr);
       }},
      {"a record matches by the name's SHA-256, but a 16-byte hash only by name",
       [](Scene& s) {
         Bytes short_digest = name_hash("if-A");
         // Half a digest with no name beside it: the record is staged, but no registration can
         // match it.
         short_digest.resize(16);
         s.native_paths({native_path(dest(1), std::nullopt, name_hash("if-A")),
                         native_path(dest(2), std::nullopt, short_digest)});
         s.load();
         s.add(3, "if-B");
         EXPECT_EQ(s.actor.path_table.size(), 0u) << "another name matches nothing";
         s.add(5, "if-A");
         ASSERT_NE(s.actor.path_table.get(dest(1)), nullptr);
         EXPECT_EQ(s.actor.path_table.get(dest(1))->interface_id, 5u);
         EXPECT_EQ(s.actor.path_table.get(dest(2)), nullptr);
         // The record with the short digest stays staged after "if-A" has come, since a
         // registration removes just the records that it matched.
         EXPECT_EQ(s.actor.staged_paths.size(), 1u);
       }},
      {"an interface under a new id and the same name takes its records with the new id",
       [](Scene& s) {
         s.native_paths({native_path(dest(1), "if-A")});
         s.native_tunnels({native_tunnel(0x70, "if-A")});
         s.load();
         s.add(9, "if-A");
         EXPECT_EQ(s.actor.path_table.get(dest(1))->interface_id, 9u);
         const auto rebound = s.event("rebound persisted path entries to live interface");
         ASSERT_TRUE(rebound.has_value());
         EXPECT_EQ(rebound->field("interface_id"), "9");
         EXPECT_EQ(rebound->field("name"), "if-A");
         EXPECT_EQ(rebound->field("promoted"), "1");
         TunnelId id{};
         id.fill(0x70);
         ASSERT_TRUE(s.actor.tunnel_table.entries().contains(id));
         // The saved id was 4, so 9 shows that the tunnel was moved to the live interface together
         // with the path.
         EXPECT_EQ(s.actor.tunnel_table.entries().at(id).interface_id, 9u);
         EXPECT_EQ(s.event("rebound persisted tunnel entries to live interface")->field("promoted"), "1");
         EXPECT_TRUE(s.actor.staged_paths.empty());
         EXPECT_TRUE(s.actor.staged_tunnels.empty());
       }},
      {"lengths no live entry holds are left out at promotion",
       [](Scene& s) {
         // Each field gets a length one byte off what a live entry holds: 15 for 16, 9 for 10 and
         // 31 for 32. The record itself still has to be promoted.
         auto odd = native_path(dest(1), "if-A");
         odd.next_hop = bytes(15, 1);
         odd.random_blobs = {bytes(10, 2), bytes(9, 3), bytes(10, 4)};
         odd.packet_hash = bytes(31, 5);
         s.native_paths({odd});
         s.load();
         s.add(2, "if-A");
         const PathEntry* path = s.actor.path_table.get(dest(1));
         ASSERT_NE(path, nullptr);
         EXPECT_FALSE(path->next_hop.has_value());
         EXPECT_FALSE(path->packet_hash.has_value());
         ASSERT_EQ(path->random_blobs.size(), 2u);
         // The odd blob is taken out of the middle and the others keep their order, so the blob
         // filled with 4 moves from index 2 to index 1.
         EXPECT_EQ(path->random_blobs[1][0], 4);
         EXPECT_EQ(path->hops, 2);
         EXPECT_EQ(path->expires, kNow + 3600);
       }},
      {"a live path learnt before the registration stays; the staged one is dropped",
       [](Scene& s) {
         s.native_paths({native_path(dest(1), "if-A")});
         s.load();
         // Inserted between staging and registration, as an announce that arrives early would do.
         // What is learnt live takes precedence over what was saved.
         s.actor.path_table.insert(dest(1), PathEntry{.expires = kNow + 50, .interface_id = 6, .hops = 4});
         s.add(2, "if-A");
         EXPECT_EQ(s.actor.path_table.get(dest(1))->interface_id, 6u);
         EXPECT_TRUE(s.actor.staged_paths.empty());
         // The event is logged for promoted records, and here the one match was dropped, so it
         // does not appear.
         EXPECT_EQ(s.sink.count("rebound persisted path entries to live interface"), 0u);
       }},
      {"a destination rebuilt from its cached packet keeps the announce cache's retained mark",
       [](Scene& s) {
         const Announcer a;
         const auto hash = s.cache(a, "if-A");
         ASSERT_TRUE(persistence::write_legacy_destination_table({legacy_path(a, hash, kNow + 100)},
                                                                 s.storage() / "destination_table"));
         RecentAnnounce saved;
         saved.destination = a.dest;
         // Differs from the `kNow - 5` in the table record, so the check on `received` below shows
         // which source won.
         saved.received = kNow - 100;
         saved.retained = true;
         saved.last_used = kNow - 50;
         ASSERT_TRUE(persistence::save_announce_cache(std::vector<RecentAnnounce>{saved}, s.storage() / "announce_cache.msgpack"));
         s.load();
         const RecentAnnounce& r = s.actor.recent_announces.at(a.dest);
         EXPECT_EQ(r.packet_hash, hash) << "the record rebuilt from the packet stays";
         EXPECT_EQ(r.received, kNow - 5);
         // The two sources are merged: hash and time come from the rebuilt record, while
         // `retained` and `last_used`, which the packet cannot supply, come from the saved cache.
         EXPECT_TRUE(r.retained);
         EXPECT_EQ(r.last_used, kNow - 50);
       }},
      {"a compatibility tunnel whose every path expired is dropped; only its paths count",
       [](Scene& s) {
         const Announcer a;
         const auto hash = s.cache(a, "if-A");
         persistence::LegacyTunnelEntry t;
         t.tunnel_id.fill(0x71);
         // The tunnel itself is still live; it is dropped because none of its paths is left.
         t.expires = kNow + 100;
         for (std::uint8_t i = 0; i < 2; ++i) {
           persistence::LegacyTunnelPath p;
           p.destination_hash = dest(i).bytes;
           p.expires = kNow - 1;
           p.packet_hash = hash;
           t.paths.push_back(p);
         }
         ASSERT_TRUE(persistence::write_legacy_tunnel_table({t}, s.storage() / "tunnels"));
         s.load();
         const auto staged = s.event("staged legacy tunnel entries");
         ASSERT_TRUE(staged.has_value());
         EXPECT_EQ(staged->field("total"), "1");
         EXPECT_EQ(staged->field("pending"), "0");
         // The 2 counts the paths. The tunnel that is dropped with them adds nothing to any of the
         // counts but the total.
         EXPECT_EQ(staged->field("expired"), "2");
         EXPECT_EQ(staged->field("legacy"), "0");
         EXPECT_TRUE(s.actor.staged_tunnels.empty());
       }},
      {"a compatibility tunnel takes its name from the first kept path's cached file",
       [](Scene& s) {
         const Announcer a, b;
         // The first path's cached file has no interface name, so the staging has to look on to
         // the second one to find "if-T".
         const auto nameless = s.cache(a, std::nullopt);
         const auto named = s.cache(b, "if-T");
         persistence::LegacyTunnelEntry t;
         t.tunnel_id.fill(0x72);
         t.expires = kNow + 100;
         for (const auto& [announcer, hash] : {std::pair{&a, nameless}, std::pair{&b, named}}) {
           persistence::LegacyTunnelPath p;
           p.destination_hash = announcer->dest.bytes;
           p.received_from = announcer->dest.bytes;
           p.expires = kNow + 100;
           p.packet_hash = hash;
           t.paths.push_back(p);
         }
         ASSERT_TRUE(persistence::write_legacy_tunnel_table({t}, s.storage() / "tunnels"));
         // It has the same interface name but another id, so it would show up as a second staged
         // tunnel if the native file were read as well.
         s.native_tunnels({native_tunnel(0x73, "if-T")});
         s.load();
         ASSERT_EQ(s.actor.staged_tunnels.size(), 1u) << "the native file is not read";
         EXPECT_EQ(s.actor.staged_tunnels[0].interface_name, "if-T");
         EXPECT_EQ(s.actor.staged_tunnels[0].paths.size(), 2u);
         EXPECT_TRUE(s.actor.recent_announces.contains(a.dest));
         EXPECT_TRUE(s.actor.recent_announces.contains(b.dest));
         s.add(4, "if-T");
         TunnelId id{};
         id.fill(0x72);
         ASSERT_TRUE(s.actor.tunnel_table.entries().contains(id));
         EXPECT_EQ(s.actor.tunnel_table.entries().at(id).paths.size(), 2u);
       }},
      {"after DropPathTable a registration promotes tunnels but no paths",
       [](Scene& s) {
         s.native_paths({native_path(dest(1), "if-A")});
         s.native_tunnels({native_tunnel(0x74, "if-A")});
         s.load();
         (void)s.actor.handle_query(TransportQuery::DropPathTable{});
         s.add(2, "if-A");
         // Dropping the table covers the staged paths too; otherwise a later registration would
         // bring back what was just dropped.
         EXPECT_EQ(s.actor.path_table.size(), 0u);
         EXPECT_EQ(s.actor.tunnel_table.size(), 1u);
       }},
      {"the blackhole directory waits for the transport identity",
       [](Scene& s) {
         const wire::IdentityHash local = *wire::IdentityHash::from_slice(bytes(16, 0xE1));
         const wire::IdentityHash blocked = *wire::IdentityHash::from_slice(bytes(16, 0xB1));
         BlackholeTable table;
         table.add_with_reason_label(blocked, std::nullopt, BlackholeReason::Manual, std::nullopt);
         ASSERT_TRUE(persistence::save_legacy_blackhole_files(table, local, s.storage() / "blackhole"));
         s.load();
         // Reading the directory takes the local identity, which marks the node's own entries, so
         // the load alone puts nothing into the table.
         EXPECT_FALSE(s.actor.blackhole_snapshot()->contains(blocked));
         s.actor.handle_message(TransportMessage::SetTransportIdentity{local});
         EXPECT_TRUE(s.actor.blackhole_snapshot()->contains(blocked));
         EXPECT_FALSE(s.actor.blackhole_table.entries().at(blocked).source.has_value()) << "its own entry is local";
         EXPECT_EQ(s.event("loaded legacy blackhole files")->field("count"), "1");
       }},
      {"the native blackhole file is read at once",
       [](Scene& s) {
         const wire::IdentityHash blocked = *wire::IdentityHash::from_slice(bytes(16, 0xB2));
         BlackholeTable table;
         table.add_with_reason_label(blocked, std::nullopt, BlackholeReason::Malformed, std::nullopt);
         ASSERT_TRUE(persistence::save_blackhole_table(table, s.storage() / persistence::kBlackholeTableFile));
         s.load();
         // In contrast to the directory in the row above, no transport identity is set here before
         // the entry is found.
         EXPECT_TRUE(s.actor.blackhole_snapshot()->contains(blocked));
         EXPECT_EQ(s.sink.count("loaded 1 blackhole entries from disk"), 1u);
       }},
      {"a second SetStoragePaths stages again and leaves no duplicate after promotion",
       [](Scene& s) {
         s.native_paths({native_path(dest(1), "if-A")});
         s.load();
         s.actor.handle_message(TransportMessage::SetStoragePaths{s.storage()});
         EXPECT_EQ(s.sink.count("staged path entries from disk"), 2u);
         // Staging appends without looking for duplicates. The first copy is promoted; the second
         // then meets a live path and is dropped, so `promoted` is 1 and not 2.
         EXPECT_EQ(s.actor.staged_paths.size(), 2u);
         s.add(2, "if-A");
         EXPECT_EQ(s.actor.path_table.size(), 1u);
         EXPECT_TRUE(s.actor.staged_paths.empty());
         EXPECT_EQ(s.event("rebound persisted path entries to live interface")->field("promoted"), "1");
       }},
      {"a path waiter is answered when its destination is promoted",
       [](Scene& s) {
         s.native_paths({native_path(dest(1), "if-A")});
         s.load();
         auto [tx, rx] = platform::oneshot::channel<bool>();
         s.actor.handle_message(TransportMessage::AwaitPath{dest(1), std::move(tx)});
         // A staged path does not answer the waiter, because it has no live interface yet.
         EXPECT_EQ(rx.try_recv().error(), platform::oneshot::TryRecvError::Pending);
         s.add(2, "if-A");
         EXPECT_EQ(rx.try_recv().value(), true);
       }},
      {"unreadable files are logged at trace and the next step still runs",
       [](Scene& s) {
         cvn::test::put_file(s.storage() / "destination_table", Bytes{0x81, 0x01, 0x02});
         cvn::test::put_file(s.storage() / "path_table.msgpack", Bytes{0xC1});
         s.native_tunnels({native_tunnel(0x75, "if-A")});
         s.load();
         EXPECT_TRUE(logged_with_prefix(s, log::Level::Trace, "failed to load legacy destination_table: "));
         // The native path file is tried after the compatibility one has failed, and the tunnels
         // after both, so one unreadable file does not end the load.
         EXPECT_TRUE(logged_with_prefix(s, log::Level::Trace, "failed to load path table: "));
         EXPECT_EQ(s.actor.staged_tunnels.size(), 1u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new scene for each row, with its own directory, actor and log, so that event counts start
    // from zero.
    Scene s;
    row.run(s);
  }
}

// Files this node did not write can list more records than its tables hold: staging stops at the
// tables' bounds and says how many it left out.
TEST(RoutingStateLoad, StagingFromAnOversizedFileStopsAtTheTableBounds) {
  Scene s;
  std::vector<PersistedPathEntry> paths;
  paths.reserve(constants::kMaxPaths + 3);
  for (std::size_t i = 0; i < constants::kMaxPaths + 3; ++i) {
    // No interface of this name is registered, so the records stay staged and can be counted.
    PersistedPathEntry e = native_path(dest(0), "if-far");
    // The index goes into the first four bytes, lowest byte first, which keeps the destinations
    // distinct: 258 becomes 2, 1, 0, 0. The count can then not be lowered by equal records.
    for (std::size_t b = 0; b < 4; ++b) e.destination_hash[b] = static_cast<std::uint8_t>(i >> (8 * b));
    paths.push_back(std::move(e));
  }
  s.native_paths(std::move(paths));
  std::vector<PersistedTunnelEntry> tunnels;
  for (std::size_t i = 0; i < kMaxTunnels + 2; ++i) {
    PersistedTunnelEntry t = native_tunnel(0, "if-far");
    t.tunnel_id[0] = static_cast<std::uint8_t>(i);
    t.tunnel_id[1] = static_cast<std::uint8_t>(i >> 8);
    tunnels.push_back(std::move(t));
  }
  s.native_tunnels(std::move(tunnels));
  s.load();
  EXPECT_EQ(s.actor.staged_paths.size(), constants::kMaxPaths);
  EXPECT_EQ(s.actor.staged_tunnels.size(), kMaxTunnels);
  ASSERT_TRUE(s.event("staged path entries from disk").has_value());
  // Records past the bound are counted, so the log accounts for the three that were left out.
  EXPECT_EQ(s.event("staged path entries from disk")->field("over_bound"), "3");
  ASSERT_TRUE(s.event("staged tunnel entries from disk").has_value());
  EXPECT_EQ(s.event("staged tunnel entries from disk")->field("over_bound"), "2");
}

// --- the cached-announce sweep ---------------------------------------------------------------------

TEST(AnnounceCacheSweep, TheFirstTickTakesWhatNothingNamesAndIsOldEnough) {
  // Where the row's hash is referenced: `Nothing` leaves the file unnamed, and the others put the
  // hash into one table or staged list of the actor.
  enum class Named { Nothing, Path, TunnelPath, RetainedAnnounce, RecentAnnounce, StagedPath, StagedTunnel };
  struct Row {
    const char* name;
    std::string file;  // empty: the 64 digits of the row's hash
    const char* age;   // for `touch -d`
    Named named;
    bool stays;
  };
  const std::vector<Row> rows{
      {"named by nothing, ten minutes old", "", "-10 min", Named::Nothing, false},
      {"a stray temporary file", "x.tmp", "-10 min", Named::Nothing, false},
      {"a name of 63 digits", std::string(63, 'a'), "-10 min", Named::Nothing, false},
      {"named only by a recent announce that is not retained", "", "-10 min", Named::RecentAnnounce, false},
      {"named by a retained recent announce", "", "-10 min", Named::RetainedAnnounce, true},
      {"named by a live path", "", "-10 min", Named::Path, true},
      {"named by a tunnel path", "", "-10 min", Named::TunnelPath, true},
      {"named only by a staged path", "", "-10 min", Named::StagedPath, true},
      {"named only by a staged tunnel's path", "", "-10 min", Named::StagedTunnel, true},
      {"upper-case digits of a path's hash", "UPPER", "-10 min", Named::Path, true},
      {"modified in the future", "", "+10 min", Named::Nothing, true},
      {"four minutes old", "", "-4 min", Named::Nothing, true},
  };
  Scene s;
  s.add(1, "if-A");  // the culls ahead of the sweep take paths of unregistered interfaces
  fs::create_directories(s.cache_dir());
  std::vector<fs::path> files;
  std::uint8_t n = 0;
  for (const Row& row : rows) {
    wire::PacketHash hash{};
    // Row k gets a hash of 32 bytes equal to k. The upper-case row is the tenth, so its digits are
    // 0A; in an earlier row the hash would have no letters and changing the case would test
    // nothing.
    hash.fill(++n);
    std::string name = row.file.empty() ? platform::hex::encode(hash) : row.file;
    if (name == "UPPER") {
      name = platform::hex::encode(hash);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The hash's own digits with a suffix, so the name is refused as a cached announce for its
    // ending alone.
    if (name == "x.tmp") name = platform::hex::encode(hash) + ".tmp";
    const fs::path file = s.cache_dir() / name;
    { std::ofstream(file) << "x"; }
    // The stream above is closed before this, so no later write resets the time. The ages are
    // relative to the system clock, not to the scene's manual clock.
    const auto touched = cvn::test::run_command(std::string("touch -d '") + row.age + "' '" + file.string() + "'");
    ASSERT_EQ(touched.exit_code, 0) << touched.output;
    files.push_back(file);
    const Bytes h = bytes_of(hash);
    switch (row.named) {
      case Named::Nothing: break;
      // The path is live and on the registered interface 1, so it is still in the table when the
      // sweep collects the names.
      case Named::Path: s.actor.path_table.insert(dest(n), PathEntry{.expires = kNow + 3600, .interface_id = 1, .packet_hash = hash}); break;
      case Named::TunnelPath: {
        TunnelEntry t;
        t.tunnel_id.fill(n);
        t.interface_id = 1;
        t.expires = kNow + 3600;
        t.paths.emplace(dest(n), TunnelPath{.timestamp = kNow, .expires = kNow + 3600, .packet_hash = hash});
        s.actor.tunnel_table.insert(std::move(t));
        break;
      }
      case Named::RetainedAnnounce:
      case Named::RecentAnnounce:
      {
        RecentAnnounce& r = s.actor.recent_announces[dest(n)];
        r.destination = dest(n);
        r.packet_hash = hash;
        // The two announce rows differ in this flag alone, so it is what decides whether the file
        // stays.
        r.retained = row.named == Named::RetainedAnnounce;
        break;
      }
      // Staged records hold the hash as a byte string and not as an array. They have to protect
      // their files as well, or a path waiting for its interface would lose its announce.
      case Named::StagedPath: s.actor.staged_paths.push_back(PersistedPathEntry{.packet_hash = h}); break;
      case Named::StagedTunnel: {
        PersistedTunnelEntry t;
        t.paths.push_back(persistence::PersistedTunnelPath{.packet_hash = h});
        s.actor.staged_tunnels.push_back(t);
        break;
      }
    }
  }
  fs::create_directory(s.cache_dir() / "a-directory");  // not a regular file: never counted
  // Sets just the directory, without a load, so the staged lists hold what the rows put there and
  // nothing else.
  s.actor.storage_path = s.storage();
  s.actor.on_tick();
  std::size_t removed = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(fs::exists(files[i]), rows[i].stays);
    // Four of the twelve rows go, so the expected log fields are 4 removed of 12 in total.
    removed += rows[i].stays ? 0 : 1;
  }
  const auto cleaned = s.event("cleaned cached announces");
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->field("removed"), std::to_string(removed));
  EXPECT_EQ(cleaned->field("total"), std::to_string(rows.size())) << "the largest pass";

  // A directory that is empty or missing: nothing removed, nothing counted.
  Scene empty;
  // Called directly because this scene has never been loaded and its cache directory does not
  // exist yet. The 300 is an age in seconds; the rows above, at four and ten minutes, lie on
  // either side of it.
  EXPECT_EQ(persistence::sweep_announce_cache(empty.storage(), {}, 300.0), (std::pair<std::size_t, std::size_t>{0, 0}));
  fs::create_directories(empty.cache_dir());
  EXPECT_EQ(persistence::sweep_announce_cache(empty.storage(), {}, 300.0), (std::pair<std::size_t, std::size_t>{0, 0}));
}

// --- across processes ------------------------------------------------------------------------------

std::map<std::string, std::string> results_of(const std::string& output) {
  std::map<std::string, std::string> out;
  std::istringstream in(output);
  // Reads word by word, so other output between the result lines, such as log text, is passed
  // over. A value must be one non-empty word, or the next word would be taken for it.
  for (std::string word, key, value; in >> word;) {
    if (word != "result") continue;
    in >> key >> value;
    out[key] = value;
  }
  return out;
}

// Two separate processes share nothing but the directory, and the hex values that the first one
// prints are handed to the second as arguments. "if-A" has id 1 in the first run and 7 in the
// second, so a promoted id of 7 can only come from matching the interface anew.
TEST(RoutingStateRestart, APathItsAnnounceABlackholeAndARetainedAnnounceOutliveTheProcess) {
  cvn::test::TempDir dir;
  const std::string runner = CVN_ROUTING_STATE_RUNNER;
  const auto first = cvn::test::run_command(runner + " first-run '" + dir.path().string() + "'");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  const auto saved = results_of(first.output);
  ASSERT_TRUE(saved.contains("payload") && saved.contains("destination") && saved.contains("identity")) << first.output;

  const auto second = cvn::test::run_command(runner + " second-run '" + dir.path().string() + "' " +
                                             saved.at("destination") + " " + saved.at("identity"));
  ASSERT_EQ(second.exit_code, 0) << second.output;
  const auto restored = results_of(second.output);
  // A missing key is compared as an empty string, which fails with the program's output attached,
  // where `at` alone would throw.
  EXPECT_EQ(restored.count("promoted") ? restored.at("promoted") : "", "7") << second.output;
  // Both runs print what follows the packet header, since the header of a path response may differ
  // from that of the announce as it came in.
  EXPECT_EQ(restored.count("response") ? restored.at("response") : "", saved.at("payload"))
      << "the path response carries the announce as it was received";
  EXPECT_EQ(restored.count("blackholed") ? restored.at("blackholed") : "", "1");
  EXPECT_EQ(restored.count("retained") ? restored.at("retained") : "", "1");
}

std::string line_from(FILE* in) {
  std::array<char, 64> buf{};
  // An empty string means the runner closed its output, so a runner that has ended fails the next
  // comparison and does not leave the test waiting.
  if (std::fgets(buf.data(), static_cast<int>(buf.size()), in) == nullptr) return {};
  return cvn::test::trimmed(buf.data());
}

// Each turn sends one byte, reads the writer's process id, kills the writer after a random delay
// and waits for the runner to report it gone before any file is read. The files are carried over
// from kill to kill, so later writers work over what earlier ones left, temporary files included.
TEST(RoutingStateKills, EveryFileASaveLoopLeavesLoadsAfterEachKill) {
  cvn::test::TempDir dir;
  const fs::path state = dir.path() / "state";
  const fs::path copies = dir.path() / "copies";
  fs::create_directories(state);
  int to_runner[2];
  int from_runner[2];
  ASSERT_EQ(::pipe(to_runner), 0);
  ASSERT_EQ(::pipe(from_runner), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_runner[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_runner[1], STDOUT_FILENO);
  // The runner must not hold the write end of its own input; if it did, closing the test's end
  // would not give it an end of file and the final wait would hang.
  posix_spawn_file_actions_addclose(&actions, to_runner[1]);
  posix_spawn_file_actions_addclose(&actions, from_runner[0]);
  std::string program = CVN_ROUTING_STATE_RUNNER;
  std::string mode = "save-loop";
  std::string target = state.string();
  // `posix_spawn` takes pointers to non-const characters, so the arguments live in named strings
  // that outlast the call.
  char* argv[] = {program.data(), mode.data(), target.data(), nullptr};
  pid_t runner = 0;
  ASSERT_EQ(posix_spawn(&runner, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_runner[0]);
  ::close(from_runner[1]);
  FILE* out = ::fdopen(from_runner[0], "r");
  ASSERT_NE(out, nullptr);
  // The runner prints this after a complete first round, so even the earliest kill meets a
  // directory that has a full set of files.
  ASSERT_EQ(line_from(out), "ready");

  // The bytes 0xEE and 0x77 match the transport identity and the blackhole source in the runner's
  // snapshots, so the loader is asked for the files of both.
  const wire::IdentityHash local = *wire::IdentityHash::from_slice(bytes(16, 0xEE));
  const std::vector<wire::IdentityHash> sources{*wire::IdentityHash::from_slice(bytes(16, 0x77))};
  // A fixed seed repeats the delays from run to run, though the point at which a writer is hit
  // still depends on scheduling.
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  std::set<std::size_t> seen_sizes;  // paths in the path file after a kill: both contents show up
  constexpr int kKills = 200;
  for (int kill = 0; kill < kKills; ++kill) {
    // Writers start from alternating contents, so a quick kill does not hit the same version each
    // time.
    const char start = (kill % 2 == 0) ? '0' : '1';
    ASSERT_EQ(::write(to_runner[1], &start, 1), 1);
    const pid_t writer = static_cast<pid_t>(std::stol(line_from(out)));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    // The runner prints this after it has reaped the writer, so no process is writing when the
    // files are loaded. "ended" would mean that the writer stopped by itself after a failed save.
    ASSERT_EQ(line_from(out), "killed");
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto present = [&](const char* name) { return fs::exists(state / name); };
    const auto loads = [&](const char* name, auto load) {
      if (!present(name)) return;
      auto loaded = load(state / name);
      // The streamed part is evaluated only when the check fails, so `error()` is not called on a
      // result that holds a value.
      EXPECT_TRUE(loaded) << name << ": " << loaded.error().message();
    };
    loads("path_table.msgpack", [&](const fs::path& p) {
      auto paths = persistence::load_path_table(p);
      // The size tells which snapshot the file came from: the first has 3 paths and the second 3 +
      // 5 = 8.
      if (paths) seen_sizes.insert(paths->size());
      return paths;
    });
    loads("destination_table", [](const fs::path& p) { return persistence::load_legacy_destination_table(p); });
    loads("blackhole_table.msgpack", [](const fs::path& p) { return persistence::load_blackhole_table(p); });
    loads("announce_cache.msgpack", [](const fs::path& p) { return persistence::load_announce_cache(p); });
    loads("tunnel_table.msgpack", [](const fs::path& p) { return persistence::load_tunnel_table(p); });
    loads("tunnels", [](const fs::path& p) { return persistence::load_legacy_tunnel_table(p); });
    loads("blackhole", [&](const fs::path& p) { return persistence::load_legacy_blackhole_dir(p, local, sources, kNow); });
    loads(persistence::kRawHashlistFile, [](const fs::path& p) {
      auto hashes = persistence::load_hashlist_raw(p);
      if (hashes) {
        // The loader can succeed and still report bytes that it passed over, so a successful load
        // alone would not show that the list is complete.
        EXPECT_EQ(hashes->ignored_bytes, 0u);
      }
      return hashes;
    });
    // Leaves the loop but not the test, so the runner's input is still closed and the process is
    // still waited for.
    if (::testing::Test::HasFailure()) break;
    // The compatibility files as this kill left them, for Python to read at the end.
    const fs::path copy = copies / std::to_string(kill);
    fs::create_directories(copy / "blackhole");
    for (const char* name : {"destination_table", "tunnels"}) {
      if (present(name)) fs::copy_file(state / name, copy / name);
    }
    for (const auto& e : fs::directory_iterator(state / "blackhole")) {
      // Temporary files of a killed writer may be incomplete and are no part of the saved state,
      // so they are not copied.
      if (e.path().filename().string().find(".tmp") == std::string::npos) fs::copy_file(e.path(), copy / "blackhole" / e.path().filename());
    }
  }
  ::close(to_runner[1]);
  std::fclose(out);
  int status = 0;
  // With its input closed, the runner's read returns 0 and its loop ends, so this wait returns and
  // the exit status should be 0.
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Both sizes must have turned up; otherwise the kills would have left one version in place
  // throughout and tested no replacement.
  EXPECT_EQ(seen_sizes, (std::set<std::size_t>{3, 8}));
  // All copies are decoded in a single Python run at the end, which saves starting an interpreter
  // for each of the 200 kills.
  const auto decoded = cvn::test::run_python("legacy_files_crosscheck.py", "decode-all '" + copies.string() + "'");
  EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
  EXPECT_NE(decoded.output.find("decoded"), std::string::npos) << decoded.output;
}

}  // namespace
}  // namespace cvn::transport::routing_state_test
