// The relay node over a real store on disk: objects published with the store's own operations,
// interrupted retirements, the lock seen by the real flock program, maintenance plans and their
// retirement before reaping, peer files, and the "/offer" reply read by an independent Python
// msgpack with a peering key from an independent Python search.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/spawn.hpp"
#include "cvn/test/support.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"

namespace epistra::propagation::propagation_node_test {
namespace {

namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
namespace store = relay::propagation_store_v2;
namespace strict = cvn::identity::persistence::strict;
using cvn::Bytes;
using message::DestinationHash;
using message::TransientId;

// The manual clocks start here and the tests do not advance them, so an age written as kNow minus
// seconds stays exact.
constexpr double kNow = 1'800'000'000.0;
// Thirty days in seconds (30 * 86,400), used as the expiry of opened nodes and of plan_retirement
// called directly.
constexpr std::uint64_t kExpiry = 2'592'000;

// Owns a fresh directory for one test and removes it with its contents at the end. Pass it by
// reference, since a copy would remove the same directory when it dies. Declare it before the
// node, so that the node is destroyed first.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs this mutable string,
    // and the path is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "epistra-node-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // The path handed to the node is a stem: the data directory is this name with .v2 added, and the
  // lock file is this name with .store-lock added.
  std::string store() const { return (path / "relay").string(); }
  std::string v2() const { return (path / "relay.v2").string(); }
  std::string objects() const { return v2() + "/objects"; }
};

// The default limit has ample room for the small test messages, so culling by size stays out of
// the way, and cost 0 lets offers without a peering key through. Tests pass a limit of 0 to force
// culling, or a cost of 8 to make the key count.
PropagationNodeSettings settings(std::uint64_t storage_limit = 1'000'000'000, std::uint8_t peering_cost = 0) {
  PropagationNodeSettings s;
  s.storage_limit = storage_limit;
  s.message_expiry = kExpiry;
  s.max_message_size = 1'000'000;
  s.sync_transfer_limit = 1'000'000;
  s.peering_cost = peering_cost;
  return s;
}

DestinationHash own() {
  DestinationHash h{};
  h.fill(0x42);
  return h;
}

// Must differ from own(): the peering key test relies on a key made for this identity failing for
// the other.
DestinationHash peer_hash() {
  DestinationHash h{};
  h.fill(0x24);
  return h;
}

// One repeated byte gives a readable id. tid(9) serves as the id of no stored message in several
// tests.
TransientId tid(std::uint8_t n) {
  TransientId id{};
  id.fill(n);
  return id;
}

// What a test needs to find a published message again: its id, the path of its object file, from
// which the .entry and .delete names follow, and the manifest to compare with the loaded index
// entry.
struct Published {
  TransientId transient_id{};
  std::string object;
  store::EntryManifest manifest;
};

// A stamped message of `size` bytes (its last 32 the stamp), committed with the store's own publication.
Published publish(const TempDir& dir, std::uint8_t seed, std::size_t size, double stored_at) {
  // The size must be at least 32, or the unsigned size - 32 below wraps around. The seed in the
  // first byte keeps messages with different seeds distinct whatever the random fill gives.
  Bytes bytes(size);
  cvn::crypto::fill_random(bytes);
  bytes[0] = seed;
  store::EntryManifest m;
  cvn::crypto::fill_random(m.admission_id);
  // The id covers the message without its 32-byte stamp, while the content hash covers the whole.
  // For 600 bytes the id is the SHA-256 of the first 568. Both must come after the seed is
  // written, since that changes the hashed bytes.
  m.transient_id = cvn::crypto::sha256(cvn::ByteSpan(bytes).first(size - 32));
  m.content_hash = cvn::crypto::sha256(bytes);
  std::copy_n(bytes.begin(), 16, m.destination.begin());
  m.size = size;
  m.stamp_value = static_cast<std::uint8_t>(seed + 10);
  m.stored_at = stored_at;
  m.stamped = true;
  // This writes into the objects directory without going through a node, so the store must have
  // been opened once before. An error becomes an exception, which ends the test.
  auto published = store::publish_object(dir.objects() + "/" + m.filename(), m, bytes);
  if (!published) throw std::runtime_error(published.error().message());
  return {m.transient_id, published->object, m};
}

// The returned node holds the store lock, so a test must let one node go out of scope before it
// opens the next on the same directory.
std::expected<PropagationNode, IoError> open(const TempDir& dir, const cvn::platform::Clock& clock,
                                             const PropagationNodeSettings& s = settings()) {
  return PropagationNode::with_storage(s, own(), dir.store(), clock);
}

// Opens and closes the node once, so the fresh store exists for publication.
void create_store(const TempDir& dir, const cvn::platform::Clock& clock) { ASSERT_TRUE(open(dir, clock).has_value()); }

// Asks for the lock without waiting: 0 means flock got it and ran the command, 1 that someone else
// holds it, and -1 that the program gave no normal exit code. The child's lock ends with it, so
// the check does not block later opens.
int flock_status(const TempDir& dir) {
  auto run = cvn::platform::run_bounded_output({"flock", "-n", dir.store() + ".store-lock", "true"}, 4096);
  if (!run || !run->status.code) return -1;
  return *run->status.code;
}

// The offer generation is 0 for an empty store and 1 after a load, however many objects came in.
// It starts afresh with each open: the second round sees 1 again, not 2.
TEST(NodeOpen, LoadsPublishedObjectsAgainAfterARestart) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  {
    auto fresh = open(dir, clock);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_EQ(fresh->message_count(), 0U);
    EXPECT_EQ(fresh->offer_generation(), 0U);
    EXPECT_EQ(fresh->store_root(), fs::canonical(dir.path).string() + "/relay.v2");
  }
  // The half second in the last time checks that the stored time keeps its fraction. The sizes add
  // up to 600 + 700 + 800 = 2100.
  std::vector<Published> objects = {publish(dir, 1, 600, kNow - 10), publish(dir, 2, 700, kNow - 20),
                                    publish(dir, 3, 800, kNow - 30.5)};
  // The node dies at the end of a round, which frees the lock for the next open.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first open" : "after a restart");
    auto node = open(dir, clock);
    ASSERT_TRUE(node.has_value()) << node.error().message();
    EXPECT_EQ(node->message_count(), 3U);
    EXPECT_EQ(node->total_size(), 2100U);
    EXPECT_EQ(node->index().total_bytes, 2100U);
    EXPECT_EQ(node->offer_generation(), 1U);
    for (const auto& p : objects) {
      EXPECT_TRUE(node->contains(p.transient_id));
      EXPECT_EQ(node->object_path(p.transient_id), p.object);
      const auto& e = node->index().entries.at(p.transient_id);
      EXPECT_EQ(e.secondary_id, p.transient_id);
      EXPECT_EQ(e.destination_hash, p.manifest.destination);
      EXPECT_EQ(e.received, p.manifest.stored_at);
      EXPECT_EQ(e.size, p.manifest.size);
      EXPECT_EQ(e.stamp_value, p.manifest.stamp_value);
      EXPECT_TRUE(e.stamped);
    }
    EXPECT_FALSE(node->contains(tid(9)));
  }
}

// Recreates a retirement that stopped after its deletion record was written: the object, its
// manifest and its index are still there beside the record. The open has to finish the removal, so
// that the doomed message is neither counted nor left on disk.
TEST(NodeOpen, CompletesAnInterruptedRetirementAndLoadsTheRest) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  create_store(dir, clock);
  const auto kept = publish(dir, 1, 600, kNow);
  const auto doomed = publish(dir, 2, 700, kNow);
  store::DeletionRecord record;
  // The record names the object by its file name alone, without the directory.
  record.object = fs::path(doomed.object).filename().string();
  record.content_hash = doomed.manifest.content_hash;
  record.transient_id = doomed.transient_id;
  cvn::test::put_file(doomed.object + ".delete", record.encode());

  auto node = open(dir, clock);
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(node->message_count(), 1U);
  EXPECT_TRUE(node->contains(kept.transient_id));
  EXPECT_FALSE(node->contains(doomed.transient_id));
  // The empty suffix checks the object file itself. The .active index needs its own check below,
  // because it is named after the transient id and not after the object.
  for (const char* suffix : {"", ".entry", ".delete"}) EXPECT_FALSE(fs::exists(doomed.object + suffix)) << suffix;
  EXPECT_FALSE(fs::exists(dir.objects() + "/" + hex::encode(doomed.transient_id) + ".active"));
}

TEST(NodeOpen, RefusesASecondCopyOfATransientId) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  create_store(dir, clock);
  const auto p = publish(dir, 1, 600, kNow);
  auto node = open(dir, clock);
  ASSERT_TRUE(node.has_value());
  // The store's names allow one index per id; the open's per-index step is what refuses a second.
  auto again = node->load_indexed_object(dir.objects() + "/" + hex::encode(p.transient_id) + ".active");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "duplicate relay TID");
  // The refused load must leave the index as it was, so the message is not counted twice.
  EXPECT_EQ(node->message_count(), 1U);
}

TEST(NodeOpen, HoldsTheStoreLockForItsLife) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  {
    auto node = open(dir, clock);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(flock_status(dir), 1);
    // The lock also shuts out a second node in the same process, not just other programs.
    EXPECT_FALSE(open(dir, clock).has_value());
  }
  EXPECT_EQ(flock_status(dir), 0);

  // A failed open releases the lock it took.
  cvn::test::put_file(dir.objects() + "/" + std::string(64, 'a') + ".active", Bytes{0xC0});
  // The planted index has a name of 64 hex digits, the form of a real id, but its content is a
  // lone msgpack nil, so the open returns an error instead of a node.
  auto broken = open(dir, clock);
  EXPECT_FALSE(broken.has_value());
  // The failed result is still in scope here, so the lock was given up by the failing open itself
  // and not by a later destructor.
  EXPECT_EQ(flock_status(dir), 0);
}

struct PlanEntry {
  std::uint8_t id;
  std::uint64_t size;
  double age;  // seconds before now
  bool prioritised = false;
};

// One plan to compute: limit is the byte total that may remain, and retired lists the expected ids
// in plan order.
struct PlanCase {
  const char* name;
  std::vector<PlanEntry> entries;
  std::uint64_t limit;
  std::vector<std::uint8_t> retired;
};

// Entries 1 and 2 total 12 bytes. With limit 8, dropping entry 1 leaves 8, which fits; with limit
// 2 it does not, so entry 2 goes too. Expired entry 3 brings the total to 22, and its loss leaves
// 12, which meets that limit without culling. Priority cuts entry 1's weight from 20 to 2, below
// entry 2's 8, so entry 2 goes instead and 4 bytes remain.
TEST(NodeMaintenance, PlansExpiryThenTheHeaviestUntilWithinTheLimit) {
  constexpr double kDay = 86'400.0;
  // Entry 1 (4 bytes, 20 days old: weight 20) outweighs entry 2 (8 bytes, new: weight 8).
  const std::vector<PlanCase> cases = {
      {"10 bytes over: both", {{1, 4, 20 * kDay}, {2, 8, 0}}, 2, {1, 2}},
      {"4 bytes over: the first", {{1, 4, 20 * kDay}, {2, 8, 0}}, 8, {1}},
      {"within the limit", {{1, 4, 20 * kDay}, {2, 8, 0}}, 12, {}},
      {"exactly the expiry old stays", {{1, 4, double(kExpiry)}}, 100, {}},
      {"one second more expires", {{1, 4, double(kExpiry) + 1}}, 100, {1}},
      {"expired bytes count before culling", {{1, 4, 20 * kDay}, {2, 8, 0}, {3, 10, double(kExpiry) + 1}}, 12, {3}},
      {"a prioritised destination weighs a tenth", {{1, 4, 20 * kDay, true}, {2, 8, 0}}, 8, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    message::PropagationStore index;
    for (const auto& e : c.entries) {
      message::PropagationEntry entry;
      entry.transient_id = tid(e.id);
      // Each entry has its own destination, so marking one as prioritised lowers the weight of
      // that entry alone.
      entry.destination_hash.fill(e.id);
      entry.received = kNow - e.age;
      entry.size = e.size;
      index.insert_admitted(entry);
      if (e.prioritised) index.prioritised_destinations.insert(entry.destination_hash);
    }
    std::vector<TransientId> expected;
    for (auto n : c.retired) expected.push_back(tid(n));
    // The vectors are compared element by element, so the order of retirement counts as well as
    // the choice.
    EXPECT_EQ(plan_retirement(index, kNow, kExpiry, c.limit), expected);
  }
}

// Follows a plan through its steps: planning changes nothing, persist removes the files and takes
// them out of the counts, and the next plan_maintenance drops their index entries. Between the
// last two steps the index still lists files that are gone, so code that needs the live state must
// ask contains or the counts, not the index.
TEST(NodeMaintenance, PersistedPlanCountsAsGoneBeforeReaping) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  create_store(dir, clock);
  const auto old1 = publish(dir, 1, 600, kNow - double(kExpiry) - 100);
  const auto old2 = publish(dir, 2, 700, kNow - double(kExpiry) - 200);
  const auto young = publish(dir, 3, 800, kNow - 10);
  auto node = open(dir, clock);
  ASSERT_TRUE(node.has_value());

  auto plan = node->plan_maintenance();
  // Compared as sets, so the test does not depend on the order in which the two expired objects
  // were planned.
  EXPECT_EQ(std::set<std::string>(plan.objects().begin(), plan.objects().end()),
            (std::set<std::string>{old1.object, old2.object}));
  EXPECT_EQ(node->message_count(), 3U);  // planning alone retires nothing
  ASSERT_TRUE(plan.persist().has_value());

  EXPECT_EQ(node->message_count(), 1U);
  EXPECT_EQ(node->total_size(), 800U);
  EXPECT_EQ(node->unhandled_message_count({}), 1U);
  // Ids passed in are left out of the count. The young message is the one still held, so naming it
  // brings the count to 0.
  EXPECT_EQ(node->unhandled_message_count({young.transient_id}), 0U);
  // Loading gave 1 and the two retirements add one each: 1 + 2 = 3.
  EXPECT_EQ(node->offer_generation(), 3U);
  EXPECT_EQ(node->index().entries.size(), 3U);  // not yet reaped
  for (const auto& gone : {old1, old2}) {
    EXPECT_FALSE(node->contains(gone.transient_id));
    EXPECT_FALSE(node->eligible(gone.transient_id));
    EXPECT_FALSE(fs::exists(gone.object));
  }
  EXPECT_TRUE(node->contains(young.transient_id));
  EXPECT_TRUE(node->eligible(young.transient_id));
  // Eligible does not mean held: the unknown id 9 is eligible too, while an id that is retired but
  // not yet reaped is not.
  EXPECT_TRUE(node->eligible(tid(9)));

  // This call also reaps the retired entries. The 800 bytes left are young and within the limit,
  // so the new plan is empty.
  auto next = node->plan_maintenance();
  EXPECT_TRUE(next.empty());
  EXPECT_EQ(node->index().entries.size(), 1U);
  EXPECT_EQ(node->index().total_bytes, 800U);
  EXPECT_FALSE(node->object_path(old1.transient_id).has_value());
  EXPECT_EQ(node->offer_generation(), 3U);  // reaping leaves the generation
}

// Both plans are made before either is persisted, so the second lists a path that is gone by its
// turn. It must still succeed, and the generation rises once, from 1 to 2.
TEST(NodeMaintenance, TwoPlansOfOnePathRetireItOnce) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  create_store(dir, clock);
  const auto old = publish(dir, 1, 600, kNow - double(kExpiry) - 1);
  auto node = open(dir, clock);
  ASSERT_TRUE(node.has_value());
  auto first = node->plan_maintenance();
  auto second = node->plan_maintenance();
  ASSERT_EQ(first.objects(), std::vector<std::string>{old.object});
  ASSERT_EQ(second.objects(), first.objects());

  int store_calls = 0;
  strict::DurableOps counting = strict::DurableOps::system();
  // Counts the syncs and passes them on to the real call, so the first persist still does its
  // work. An unchanged count after the second persist shows that it synced nothing.
  counting.fsync = [&store_calls](const cvn::platform::Fd& fd) {
    ++store_calls;
    return strict::DurableOps::system().fsync(fd);
  };
  ASSERT_TRUE(first.persist(counting).has_value());
  EXPECT_GT(store_calls, 0);
  const int after_first = store_calls;
  ASSERT_TRUE(second.persist(counting).has_value());
  EXPECT_EQ(store_calls, after_first);
  EXPECT_EQ(node->offer_generation(), 2U);
}

// The storage limit of 0 makes even the new message surplus, so the plan holds the expired object
// first and the surplus one after it. That order lets the failure strike after one retirement has
// succeeded.
TEST(NodeMaintenance, FailedRetirementKeepsTheEarlierAndPlansTheRestAgain) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  create_store(dir, clock);
  const auto expired = publish(dir, 1, 600, kNow - double(kExpiry) - 1);
  const auto surplus = publish(dir, 2, 700, kNow);
  auto node = open(dir, clock, settings(0));
  ASSERT_TRUE(node.has_value());
  auto plan = node->plan_maintenance();
  ASSERT_EQ(plan.objects(), (std::vector<std::string>{expired.object, surplus.object}));

  strict::DurableOps failing = strict::DurableOps::system();
  // Fails just the rename that would put the surplus object's deletion record in place and passes
  // other renames on, so the expired object retires normally and the surplus one keeps its file.
  failing.rename = [&surplus](const std::string& from, const std::string& to) -> std::expected<void, IoError> {
    if (to == surplus.object + ".delete") return std::unexpected(IoError(IoError::Kind::Other, "injected"));
    return strict::DurableOps::system().rename(from, to);
  };
  EXPECT_FALSE(plan.persist(failing).has_value());
  EXPECT_FALSE(fs::exists(expired.object));
  EXPECT_TRUE(fs::exists(surplus.object));
  EXPECT_FALSE(fs::exists(surplus.object + ".delete"));
  EXPECT_EQ(node->message_count(), 1U);
  EXPECT_TRUE(node->contains(surplus.transient_id));
  // One of the two retirements went through, so the generation is the 1 from loading plus 1.
  EXPECT_EQ(node->offer_generation(), 2U);
  // The object that failed can be planned again, and the one already retired is not listed a
  // second time.
  EXPECT_EQ(node->plan_maintenance().objects(), std::vector<std::string>{surplus.object});
}

// Two threads persist plans that list the same six paths. Each path may raise the generation once,
// so it ends at 1 + 6 = 7; a higher number would mean that a path was retired twice.
TEST(NodeMaintenance, PlansPersistedAtOnceRetireEachPathOnce) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  create_store(dir, clock);
  // The ages run from one to six seconds past the expiry, so the plan takes all six objects.
  for (std::uint8_t seed = 1; seed <= 6; ++seed) publish(dir, seed, 600, kNow - double(kExpiry) - seed);
  auto opened = open(dir, clock);
  ASSERT_TRUE(opened.has_value());
  SharedPropagationNode shared(std::move(*opened));
  // The callback gets the node under its lock. The plan it returns is used later without that
  // lock.
  auto first = shared.with([](PropagationNode& n) { return n.plan_maintenance(); });
  auto second = shared.with([](PropagationNode& n) { return n.plan_maintenance(); });
  ASSERT_EQ(first.objects().size(), 6U);

  // Each thread writes its own result, and both are read after the joins, so they need no lock.
  std::expected<void, IoError> a, b;
  std::thread one([&] { a = first.persist(); });
  std::thread two([&] { b = second.persist(); });
  // The node stays usable while plans run outside its lock.
  for (int i = 0; i < 50; ++i) shared.with([](PropagationNode& n) { return n.message_count(); });
  one.join();
  two.join();
  EXPECT_TRUE(a.has_value()) << a.error().message();
  EXPECT_TRUE(b.has_value()) << b.error().message();
  shared.with([](PropagationNode& n) {
    EXPECT_EQ(n.message_count(), 0U);
    EXPECT_EQ(n.offer_generation(), 7U);
  });
}

// One of the two handled ids belongs to no stored message and must be missing after the round trip
// through the file. The directory then gets entries that load_peers has to pass over while still
// returning the good peer.
TEST(NodePeers, FilesKeepHandledIdsOnlyForHeldMessages) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  create_store(dir, clock);
  const auto held = publish(dir, 1, 600, kNow);
  auto node = open(dir, clock);
  ASSERT_TRUE(node.has_value());

  DestinationHash destination{};
  destination.fill(0xAB);
  message::EpmPeer peer(destination, clock);
  peer.handled_ids = {held.transient_id, tid(9)};
  ASSERT_TRUE(node->save_peer(peer).has_value());
  const std::string file = node->peer_path(destination);
  // The file name is the 16-byte destination as 32 hex digits.
  EXPECT_EQ(file, node->store_root() + "/" + "abababababababababababababababab" + ".peer");
  std::ifstream in(file, std::ios::binary);
  const Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // These bytes are reused below as good records under wrong names. If they were empty, those
  // copies could be skipped for their content and would prove nothing about the extension.
  ASSERT_FALSE(saved.empty());
  // Left out: a directory, an undecodable record, one past the size bound, and good records under other extensions.
  cvn::test::put_file(node->store_root() + "/bad.peer", Bytes{0x92, 0x01});
  {
    std::ofstream big(node->store_root() + "/big.peer", std::ios::binary);
    // One byte written at offset kPeerFileBound makes the file kPeerFileBound + 1 bytes long, the
    // smallest size past the bound, without writing the bytes before it.
    big.seekp(static_cast<std::streamoff>(kPeerFileBound));
    big.put('\0');
  }
  fs::create_directory(node->store_root() + "/directory.peer");
  cvn::test::put_file(node->store_root() + "/copy.peer.bak", saved);
  cvn::test::put_file(node->store_root() + "/copy.peers", saved);

  auto peers = node->load_peers();
  ASSERT_EQ(peers.size(), 1U);
  EXPECT_EQ(peers[0].destination_hash, destination);
  EXPECT_EQ(peers[0].handled_ids, message::HandledIds{held.transient_id});
  auto one = node->load_peer(destination);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->handled_ids, message::HandledIds{held.transient_id});
  DestinationHash unknown{};
  EXPECT_FALSE(node->load_peer(unknown).has_value());
}

// The first round deletes the file, so the second finds none, yet delete_peer must succeed and
// still drop the session. The session is put back at the start of each round because the previous
// delete removed it.
TEST(NodePeers, DeleteForgetsTheSessionWithOrWithoutAFile) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  auto node = open(dir, clock);
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE(node->save_peer(message::EpmPeer(peer_hash(), clock)).has_value());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "with a file" : "without a file");
    node->sync_sessions().emplace(peer_hash(), SyncSession(peer_hash()));
    EXPECT_TRUE(node->delete_peer(peer_hash()).has_value());
    EXPECT_FALSE(node->sync_sessions().contains(peer_hash()));
    EXPECT_FALSE(fs::exists(node->peer_path(peer_hash())));
  }
  // Failures other than a missing file reach the caller.
  fs::create_directory(node->peer_path(peer_hash()));
  // A directory now stands where the peer file belongs, so the delete fails, and so does the save
  // after it.
  EXPECT_FALSE(node->delete_peer(peer_hash()).has_value());
  EXPECT_FALSE(node->save_peer(message::EpmPeer(peer_hash(), clock)).has_value());
}

// Passes the replies as hex and reads back two words for each: the value and a yes or no flag. A
// value must contain no spaces, or the pairs would shift. The exit code is checked with EXPECT,
// since ASSERT cannot be used in a function that returns a value.
std::vector<std::string> python_reads(const std::vector<Bytes>& replies) {
  std::string args = "decode";
  for (const auto& r : replies) args += " " + hex::encode(r);
  auto py = cvn::test::run_python("offer_crosscheck.py", args);
  EXPECT_EQ(py.exit_code, 0) << py.output;
  std::vector<std::string> lines;
  std::istringstream in(py.output);
  for (std::string value, shortest; in >> value >> shortest;) lines.push_back(value + " " + shortest);
  return lines;
}

// In msgpack c3, c2 and c0 are true, false and nil, and cc introduces an unsigned byte, so ccf0 is
// 240. The prefix 92c420 opens a list of two whose first item is a 32-byte string. Each row goes
// through the encoder, back through from_msgpack, and then to the Python reader.
TEST(NodeOffer, ReplyBytesAsAnIndependentReaderSeesThem) {
  using Kind = OfferResponse::Kind;
  const Bytes a(32, 0xAA);
  const Bytes b(32, 0x0B);
  struct Row {
    OfferResponse response;
    std::string bytes;
    std::string python;
  };
  const std::vector<Row> rows = {
      {OfferResponse(Kind::AllWanted), "c3", "true"},
      {OfferResponse(Kind::NoneWanted), "c2", "false"},
      {OfferResponse::wanted_ids({a, b}), "92c420" + hex::encode(a) + "c420" + hex::encode(b),
       "[" + hex::encode(a) + "," + hex::encode(b) + "]"},
      {OfferResponse(Kind::NoIdentity), "ccf0", "240"},
      {OfferResponse(Kind::Refused), "ccf1", "241"},
      {OfferResponse(Kind::InvalidPeeringKey), "ccf3", "243"},
      {OfferResponse(Kind::BusyOrThrottled), "ccf6", "246"},
      {OfferResponse(Kind::InvalidData), "ccf4", "244"},
      {OfferResponse(Kind::CodeF5), "ccf5", "245"},
      {OfferResponse(Kind::Unknown), "c0", "nil"},
  };
  std::vector<Bytes> encoded;
  for (const auto& row : rows) {
    encoded.push_back(PropagationNode::encode_offer_response(row.response));
    EXPECT_EQ(hex::encode(encoded.back()), row.bytes) << row.python;
    EXPECT_EQ(OfferResponse::from_msgpack(encoded.back()), row.response) << row.python;
  }
  const auto lines = python_reads(encoded);
  // Has to stop the test on a mismatch, because the loop below indexes lines by row number.
  ASSERT_EQ(lines.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(lines[i], rows[i].python + " yes");
}

// A cost of 8 makes the key count, which the default of 0 does not. One of the two offered ids is
// held, so the accepted offer gets a partial answer and the reply is a list rather than true or
// false.
TEST(NodeOffer, PeeringKeyFromAnIndependentSearch) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  create_store(dir, clock);
  const auto held = publish(dir, 1, 600, kNow);
  auto node = open(dir, clock, settings(1'000'000'000, 8));
  ASSERT_TRUE(node.has_value());

  auto py = cvn::test::run_python("offer_crosscheck.py", "key " + hex::encode(own()) + " " + hex::encode(peer_hash()) +
                                                             " 8 " + hex::encode(own()));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::istringstream words(py.output);
  std::string key, flipped;
  words >> key >> flipped;
  // Builds the list [key, [held, 9]]: 92 opens a list of two and c420 a 32-byte string. A key word
  // that is not valid hex makes value() throw.
  auto body = [&](const std::string& k) {
    return hex::decode("92c420" + k + "92c420" + hex::encode(held.transient_id) + "c420" + hex::encode(tid(9))).value();
  };

  auto taken = node->evaluate_offer_request(body(key), own(), peer_hash());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->wanted(), std::vector<TransientId>{tid(9)});
  // The evaluation is moved from here, so wanted() has to be read before this line. One id is left
  // to ask for, hence the list header 91.
  EXPECT_EQ(hex::encode(PropagationNode::encode_offer_response(std::move(*taken).into_wire_response())),
            "91c420" + hex::encode(tid(9)));

  auto refused = node->evaluate_offer_request(body(flipped), own(), peer_hash());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PnOfferError::Kind::InvalidPeeringKey);
  // The same key checked against another offering identity is no key of it.
  EXPECT_FALSE(node->evaluate_offer_request(body(key), own(), own()).has_value());
}

// The header holds an empty key and an array 16 of 0x7530 = 30,000 ids. At 34 bytes an id, the
// body is 6 + 30,000 * 34 = 1,020,006 bytes, above the default limit of 1,000,000, so the test
// sets its own. A limit equal to the body size accepts it, and one byte less refuses it.
TEST(NodeOffer, OfferIsBoundedByTheSyncTransferLimit) {
  TempDir dir;
  cvn::platform::ManualClock clock(kNow);
  constexpr std::size_t kIds = 30'000;
  Bytes body = hex::decode("92c400dc7530").value();
  for (std::size_t i = 0; i < kIds; ++i) {
    body.insert(body.end(), {0xC4, 0x20});
    TransientId id{};
    // Two bytes of the counter are enough to make the ids distinct, as 30,000 is below 65,536.
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    body.insert(body.end(), id.begin(), id.end());
  }
  auto s = settings();
  s.sync_transfer_limit = body.size();
  {
    // This node must close at the end of the block, because the open with the smaller limit needs
    // the lock.
    auto node = open(dir, clock, s);
    ASSERT_TRUE(node.has_value());
    auto all = node->evaluate_offer_request(body, own(), peer_hash());
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->kind(), PnOfferEvaluation::Kind::AllWanted);
  }
  s.sync_transfer_limit = body.size() - 1;
  auto node = open(dir, clock, s);
  ASSERT_TRUE(node.has_value());
  auto refused = node->evaluate_offer_request(body, own(), peer_hash());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PnOfferError::Kind::InvalidData);
}

}  // namespace
}  // namespace epistra::propagation::propagation_node_test
