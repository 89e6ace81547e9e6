// Two relay daemons in two network namespaces joined by a veth pair, each the other's static peer:
// R1, seeded with 3 MiB of messages before it starts, makes its peering key for R2 and syncs every
// message to R2; the control queries show the result, and breaking the peering removes R2's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../propagation/relay_fixture.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"
#include "epistra/daemon/epistrad_runtime.hpp"
#include "epistra/daemon/storage_namespace.hpp"

namespace peer_sync_process_test {
namespace {

namespace fs = std::filesystem;
using cvn::test::put_text;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;
using cvn::test::ToolRun;

const std::string kEpistrad = EPISTRAD_BINARY;
// More ids than one offer packet holds, so the offer goes as a resource; 3 MiB in all, so the
// transfer is a chain of segments.
constexpr std::size_t kMessages = 40;
constexpr std::size_t kTotalBytes = 3 * 1024 * 1024;
// R2's price for peering: small, so R1's key is made in moments.
constexpr int kPeeringCost = 6;

// SHA-256 of every stored object of a relay store, by file name.
std::map<std::string, std::string> object_hashes(const fs::path& message_store) {
  std::map<std::string, std::string> out;
  const fs::path objects = message_store.string() + ".v2/objects";  // the node's own layout
  if (!fs::exists(objects)) return out;
  for (const auto& entry : fs::directory_iterator(objects)) {
    // The objects themselves; their entry records and indexes carry a suffix.
    if (!entry.is_regular_file() || entry.path().has_extension()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const cvn::Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    out[cvn::platform::hex::encode(cvn::crypto::sha256(bytes))] = entry.path().filename().string();
  }
  return out;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Two relays, one at each end of the veth pair.
class RelayPair {
 public:
  RelayPair() : ns1_("ps1"), ns2_("ps2"), veth_(ns1_, ns2_, 41) {}

  std::string unavailable() const {
    if (!ns1_.made() || !ns2_.made()) return "cannot make network namespaces here (ip netns add failed)";
    if (!veth_.made()) return "cannot join the namespaces with a veth pair";
    return {};
  }

  // `shared`: how many of R1's messages R2 holds already, byte for byte, before it starts.
  void prepare(std::size_t shared = 0) {
    const auto id1 = cvn::identity::Identity::generate();
    const auto id2 = cvn::identity::Identity::generate();
    r1_hex = cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation", id1.hash()).to_hex();
    r2_hex = cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation", id2.hash()).to_hex();
    const std::string suffix = std::to_string(::getpid());
    // UDP between the two ends: either relay can restart without the other reconnecting.
    for (int n : {1, 2}) {
      const std::string& own = n == 1 ? veth_.a_address() : veth_.b_address();
      const std::string& other = n == 1 ? veth_.b_address() : veth_.a_address();
      cvn::test::write_cvnd_config(
          stack(n), cvn::test::cvnd_node_config(fmt::format("eps{}-{}", n, suffix), "",
                                                fmt::format("  [[Veth]]\n    type = UDPInterface\n    enabled = yes\n"
                                                            "    listen_ip = {}\n    listen_port = 4251\n"
                                                            "    forward_ip = {}\n    forward_port = 4251\n",
                                                            own, other)));
    }
    for (int n : {1, 2}) {
      ASSERT_TRUE(epistra::daemon::initialize_storage_namespace(daemon(n)).has_value());
      ASSERT_TRUE((n == 1 ? id1 : id2).to_file((daemon(n) / "identity").string()).has_value());
      put_text(daemon(n) / "config",
               fmt::format("[epistra]\n  announce_at_start = yes\n[propagation]\n  enable_node = yes\n"
                           "  announce_at_start = yes\n  static_peers = {}\n  peering_cost = {}\n"
                           "  propagation_stamp_cost_target = 13\n  propagation_stamp_cost_flexibility = 13\n"
                           "  propagation_message_max_accepted_size = 500\n",
                           n == 1 ? r2_hex : r1_hex, kPeeringCost));
    }
    // R1's store, laid out by its node, then 40 messages of 3 MiB in all through the store's own
    // publication.
    for (int n : {1, 2}) {
      namespace fx = epistra::propagation::relay_fixture;
      auto opened = epistra::propagation::PropagationNode::with_storage(fx::relay_settings(), fx::destination(0x42),
                                                                       message_store(n).string());
      ASSERT_TRUE(opened.has_value());
    }
    const std::string objects = message_store(1).string() + ".v2/objects";
    const std::string held = message_store(2).string() + ".v2/objects";
    const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    for (std::size_t i = 0; i < kMessages; ++i) {
      const std::size_t size = kTotalBytes / kMessages + (i == 0 ? kTotalBytes % kMessages : 0);
      cvn::Bytes bytes(size);
      cvn::crypto::fill_random(bytes);
      std::fill(bytes.begin(), bytes.begin() + 16, static_cast<std::uint8_t>(i + 1));
      publish_into(objects, bytes, now);
      if (i < shared) publish_into(held, bytes, now);
    }
  }

  fs::path stack(int n) const { return tmp_.path() / ("stack" + std::to_string(n)); }
  fs::path daemon(int n) const { return tmp_.path() / ("r" + std::to_string(n)); }
  fs::path message_store(int n) const { return daemon(n) / "storage/epistra/messagestore"; }
  fs::path err() const { return tmp_.path() / "stderr"; }
  const cvn::test::NetNamespace& ns(int n) const { return n == 1 ? ns1_ : ns2_; }
  std::vector<std::string> args(int n) const { return {"-vv", "--cvnconfig", stack(n).string()}; }

  asio::awaitable<bool> start(int n, CvndNode& node) const {
    co_return co_await node.start(kEpistrad, daemon(n), args(n), &ns(n));
  }
  // A control query of relay `n` from its own directory, inside its namespace.
  asio::awaitable<ToolRun> ask(int n, std::vector<std::string> words) const {
    std::vector<std::string> argv{kEpistrad, "-q", "-c", daemon(n).string(), "--cvnconfig", stack(n).string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return cvn::test::run_tool_within(std::move(argv), err(), &ns(n));
  }

  // Shapes the traffic leaving both ends (`tc qdisc ... netem <args>`); false when tc cannot.
  bool shape(const std::string& netem) const {
    return ns1_.shell(fmt::format("tc qdisc add dev {} root netem {} 2>&1", veth_.a_end(), netem)).exit_code == 0 &&
           ns2_.shell(fmt::format("tc qdisc add dev {} root netem {} 2>&1", veth_.b_end(), netem)).exit_code == 0;
  }

  std::string r1_hex;
  std::string r2_hex;

 private:
  static void publish_into(const std::string& objects, const cvn::Bytes& bytes, double stored_at) {
    namespace store = epistra::relay::propagation_store_v2;
    const std::size_t size = bytes.size();
    store::EntryManifest m;
    cvn::crypto::fill_random(m.admission_id);
    m.transient_id = cvn::crypto::sha256(cvn::ByteSpan(bytes).first(size - 32));
    m.content_hash = cvn::crypto::sha256(bytes);
    std::fill(m.destination.begin(), m.destination.end(), bytes[0]);
    m.size = size;
    m.stamp_value = 20;
    m.stored_at = stored_at;
    m.stamped = true;
    auto published = store::publish_object(objects + "/" + m.filename(), m, bytes);
    ASSERT_TRUE(published.has_value()) << published.error().message();
  }

  cvn::test::NetNamespace ns1_;
  cvn::test::NetNamespace ns2_;
  cvn::test::VethPair veth_;
  cvn::test::TempDir tmp_;
};

std::vector<std::string> words(std::string_view a, std::string_view b = {}) {
  std::vector<std::string> out{std::string(a)};
  if (!b.empty()) out.emplace_back(b);
  return out;
}

// Waits for `needle` from `node`, reading `other`'s output in between: a daemon whose output
// nobody reads blocks on its full pipe, and a sync with it stalls.
asio::awaitable<bool> wait_reading_both(CvndNode& node, std::string needle, CvndNode& other,
                                        cvn::platform::Duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (co_await node.wait_for(needle, 200ms)) co_return true;
    (void)co_await other.wait_for(std::string_view("\x01", 1), 50ms);
  }
  co_return false;
}

// R2 holds every message of R1 exactly once: its status counts them, its objects are R1's byte for
// byte, and no transient id is stored twice.
asio::awaitable<void> expect_every_message_once(RelayPair* pair) {
  // The statistics are taken once per tick: a query right after the writes may see the tick before.
  const std::string stored_line = fmt::format("Messagestore contains {} messages", kMessages);
  ToolRun status;
  for (int attempt = 0; attempt < 10 && status.out.find(stored_line) == std::string::npos; ++attempt) {
    status = co_await pair->ask(2, words("--status"));
    EXPECT_EQ(status.status, 0) << status.out << status.err;
  }
  EXPECT_NE(status.out.find(stored_line), std::string::npos) << status.out;
  const std::map<std::string, std::string> left = object_hashes(pair->message_store(1));
  const std::map<std::string, std::string> right = object_hashes(pair->message_store(2));
  std::vector<std::string> l;
  std::vector<std::string> r;
  std::set<std::string> ids;
  for (const auto& [h, name] : left) l.push_back(h);
  for (const auto& [h, name] : right) {
    r.push_back(h);
    ids.insert(name.substr(0, 64));
  }
  EXPECT_EQ(l, r) << "the objects R2 stored are R1's, byte for byte";
  EXPECT_EQ(r.size(), kMessages);
  EXPECT_EQ(ids.size(), kMessages) << "one object per transient id";
}

// Seconds into the day of the first log line holding `needle` (the log's own time stamps).
std::optional<double> logged_at(const std::string& log, std::string_view needle) {
  const auto at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  int h = 0;
  int m = 0;
  double sec = 0.0;
  if (std::sscanf(log.c_str() + start, "%*4d-%*2d-%*2dT%d:%d:%lfZ", &h, &m, &sec) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec;
}

// How long R2 took from the offer to the committed writes, as a figure for the record; and the
// transfer alone (to the reassembled payload), the part the sync task's benchmark models.
void record_sync_rate(const std::string& r2_log) {
  const auto from = logged_at(r2_log, "propagation: handling offer request");
  const auto to = logged_at(r2_log, "propagation store writes committed");
  if (!from || !to || *to <= *from) return;
  const double seconds = *to - *from;
  const double mbit = static_cast<double>(kTotalBytes) * 8.0 / seconds / 1e6;
  ::testing::Test::RecordProperty("sync_seconds", fmt::format("{:.3f}", seconds));
  std::printf("sync of %zu messages (%zu bytes): %.3f s, %.2f Mbit/s\n", kMessages, kTotalBytes, seconds, mbit);
  const auto reassembled = logged_at(r2_log, "split-resource reassembly complete");
  if (!reassembled || *reassembled <= *from) return;
  ::testing::Test::RecordProperty("transfer_seconds", fmt::format("{:.3f}", *reassembled - *from));
  std::printf("offer to reassembled payload: %.3f s\n", *reassembled - *from);
}

asio::awaitable<void> sync_two_relays(RelayPair* pair, cvn::platform::Duration bound = 120s) {
  CvndNode r1;
  CvndNode r2;
  EXPECT_TRUE(co_await pair->start(1, r1));
  EXPECT_TRUE(co_await r1.wait_for("EPISTRA Daemon running")) << r1.output();
  const ToolRun seeded = co_await pair->ask(1, words("--status"));
  EXPECT_NE(seeded.out.find(fmt::format("Messagestore contains {} messages", kMessages)), std::string::npos)
      << seeded.out << seeded.err;
  EXPECT_TRUE(co_await pair->start(2, r2));
  // R2's node announce teaches R1 its terms; R1 then makes its key and syncs.
  const bool committed = co_await wait_reading_both(r2, "propagation store writes committed", r1, bound);
  EXPECT_TRUE(committed) << "R1:\n" << r1.output() << "\nR2:\n" << r2.output();
  EXPECT_TRUE(co_await r2.wait_for("EPISTRA Daemon running", 10s)) << r2.output();
  record_sync_rate(r2.output());

  co_await expect_every_message_once(pair);

  // R1's file for R2, read by Python's msgpack: a key reaching R2's cost.
  const fs::path peer_file = pair->message_store(1).string() + ".v2/" + pair->r2_hex + ".peer";
  EXPECT_TRUE(fs::exists(peer_file));
  const auto py = cvn::test::run_command(
      "/usr/bin/python3 -c \"import msgpack,sys; d=msgpack.unpackb(open(sys.argv[1],'rb').read(), raw=False, "
      "strict_map_key=False); k=d['peering_key']; print(len(k[0]), k[1])\" " +
      peer_file.string() + " 2>&1");
  EXPECT_EQ(py.exit_code, 0) << py.output;
  int length = 0;
  int value = -1;
  EXPECT_EQ(std::sscanf(py.output.c_str(), "%d %d", &length, &value), 2) << py.output;
  EXPECT_EQ(length, 32) << py.output;
  EXPECT_GE(value, kPeeringCost) << py.output;

  const ToolRun peers = co_await pair->ask(1, words("--peers"));
  EXPECT_EQ(peers.status, 0) << peers.out << peers.err;
  EXPECT_NE(peers.out.find(fmt::format("Sync key   : Generated, value is {}", value)), std::string::npos) << peers.out;

  const ToolRun broke = co_await pair->ask(1, words("--break", pair->r2_hex));
  EXPECT_EQ(broke.status, 0) << broke.out << broke.err;
  EXPECT_NE(broke.out.find("Broke peering with <" + pair->r2_hex + ">"), std::string::npos) << broke.out;
  EXPECT_TRUE(co_await r1.wait_for("control: unpeered peer", 10s)) << r1.output();
  EXPECT_FALSE(fs::exists(peer_file));

  EXPECT_EQ(co_await r2.stop(SIGINT), exited(0)) << r2.output();
  EXPECT_EQ(co_await r1.stop(SIGINT), exited(0)) << r1.output();
  EXPECT_EQ(occurrences(r1.output(), "could not generate a peering key"), 0u) << r1.output();
}

// Which relay a SIGTERM ends while the transfer runs, and how the sync is resumed after its restart.
struct TermRow {
  const char* name;
  int stopped;     // the relay signalled
  bool sync_command;  // resumed by `--sync <R2>` on R1 (else R1's own next attempt)
};
const TermRow kTermRows[] = {
    {"R1 ended mid-transfer, restarted", 1, false},
    {"R2 ended mid-transfer, restarted, then asked for", 2, true},
};

asio::awaitable<void> terminate_mid_transfer(RelayPair* pair, const TermRow* row) {
  std::optional<CvndNode> nodes[2];
  nodes[0].emplace();
  nodes[1].emplace();
  CvndNode* r1 = &*nodes[0];
  CvndNode* r2 = &*nodes[1];
  EXPECT_TRUE(co_await pair->start(1, *r1));
  EXPECT_TRUE(co_await r1->wait_for("EPISTRA Daemon running")) << r1->output();
  EXPECT_TRUE(co_await pair->start(2, *r2));
  // The transfer of the messages, not the offer (a few parts): a segment of over 2,200 parts.
  EXPECT_TRUE(co_await wait_reading_both(*r2, "is_complete=false total_parts=22", *r1, 120s)) << r2->output();
  CvndNode& victim = row->stopped == 1 ? *r1 : *r2;
  EXPECT_EQ(co_await victim.stop(SIGTERM), exited(0)) << victim.output();
  EXPECT_EQ(occurrences(victim.output(), "EPISTRA Daemon stopped"), 1u) << victim.output();
  EXPECT_EQ(occurrences(r2->output(), "propagation store writes committed"), 0u) << "stopped before the end";

  nodes[row->stopped - 1].reset();
  nodes[row->stopped - 1].emplace();
  r1 = &*nodes[0];
  r2 = &*nodes[1];
  CvndNode& restarted = row->stopped == 1 ? *r1 : *r2;
  EXPECT_TRUE(co_await pair->start(row->stopped, restarted));
  EXPECT_TRUE(co_await wait_reading_both(restarted, "EPISTRA Daemon running", row->stopped == 1 ? *r2 : *r1, 60s))
      << restarted.output();
  if (row->sync_command) {
    // R2's node announce after its start gives R1 a path to it again.
    EXPECT_TRUE(co_await wait_reading_both(*r1, "learned propagation-node stamp cost from announce", *r2, 60s));
    const ToolRun asked = co_await pair->ask(1, words("--sync", pair->r2_hex));
    EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
    EXPECT_NE(asked.out.find("Sync requested for peer <" + pair->r2_hex + ">"), std::string::npos) << asked.out;
  }
  const bool committed = co_await wait_reading_both(*r2, "propagation store writes committed", *r1, 240s);
  EXPECT_TRUE(committed) << "R1:\n" << r1->output() << "\nR2:\n" << r2->output();
  co_await expect_every_message_once(pair);
  EXPECT_EQ(co_await r2->stop(SIGINT), exited(0)) << r2->output();
  EXPECT_EQ(co_await r1->stop(SIGINT), exited(0)) << r1->output();
}

TEST(PeerSyncProcess, ASigtermMidTransferLeavesEveryMessageOnceAfterTheRestart) {
  for (const auto& row : kTermRows) {
    SCOPED_TRACE(row.name);
    RelayPair pair;
    if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
    pair.prepare();
    if (HasFatalFailure()) return;
    Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
    rt.block_on(terminate_mid_transfer(&pair, &row));
  }
}

// A measurement, run by hand: the same sync with 100 ms of delay and 5 % loss each way.
TEST(PeerSyncProcess, DISABLED_FortyMessagesUnderDelayAndLoss) {
  RelayPair pair;
  if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!pair.shape("delay 100ms loss 5%")) GTEST_SKIP() << "tc netem is not available";
  pair.prepare();
  if (HasFatalFailure()) return;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on(sync_two_relays(&pair, 900s));
}

// R2 already holds ten of R1's messages: it wants the other thirty, more than one response packet
// lists, so its reply comes as a response resource; R1 takes it and sends just those.
asio::awaitable<void> sync_overlapping_stores(RelayPair* pair) {
  CvndNode r1;
  CvndNode r2;
  EXPECT_TRUE(co_await pair->start(1, r1));
  EXPECT_TRUE(co_await r1.wait_for("EPISTRA Daemon running")) << r1.output();
  EXPECT_TRUE(co_await pair->start(2, r2));
  const bool committed = co_await wait_reading_both(r2, "propagation store writes committed", r1, 120s);
  EXPECT_TRUE(committed) << "R1:\n" << r1.output() << "\nR2:\n" << r2.output();
  EXPECT_NE(r2.output().find("link request handled — response sent as Resource"), std::string::npos)
      << "the reply did not fit one packet";
  co_await expect_every_message_once(pair);
  EXPECT_EQ(co_await r2.stop(SIGINT), exited(0)) << r2.output();
  EXPECT_EQ(co_await r1.stop(SIGINT), exited(0)) << r1.output();
}

TEST(PeerSyncProcess, OverlappingStoresSyncTheRestOnce) {
  RelayPair pair;
  if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
  pair.prepare(10);
  if (HasFatalFailure()) return;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on(sync_overlapping_stores(&pair));
}

TEST(PeerSyncProcess, TwoRelaysSyncFortyMessagesAndBreakThePeering) {
  RelayPair pair;
  if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
  pair.prepare();
  if (HasFatalFailure()) return;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on(sync_two_relays(&pair));
}

}  // namespace
}  // namespace peer_sync_process_test
