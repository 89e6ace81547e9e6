// Three built daemons A - R - C in three namespaces, joined by two veth pairs with a subnet each: R
// a relay node whose stack serves TCP on both links with transport on, A and C its TCP clients that
// name R's relay as their outbound node. One-shot sends run in A's namespace as clients of A's
// shared instance, each with a daemon directory of its own. Both links lose packets where a test
// asks for it (netem on every end, where the kernel has it), so the traffic sees retransmissions
// on both hops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace epistrad_mesh_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;

const std::string kEpistrad = EPISTRAD_BINARY;
constexpr int kPort = 4243;

std::string mesh_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_mesh_text(const fs::path& path, std::string_view text) {
  cvn::test::put_file(path, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One daemon of the mesh: its namespace and its two directories.
struct MeshNode {
  std::string name;
  const cvn::test::NetNamespace* ns = nullptr;
  fs::path daemon;
  fs::path stack;
  std::vector<std::string> args() const { return {"--cvnconfig", stack.string()}; }
};

int next_mesh_serial() {
  static int next = 0;
  return ++next;
}

class Mesh {
 public:
  Mesh() : ns_a_("ema"), ns_r_("emr"), ns_c_("emc"), ar_(ns_a_, ns_r_, 1), rc_(ns_r_, ns_c_, 2) {
    a_ = {"A", &ns_a_, tmp_.path() / "epistrad-a", tmp_.path() / "stack-a"};
    r_ = {"R", &ns_r_, tmp_.path() / "epistrad-r", tmp_.path() / "stack-r"};
    c_ = {"C", &ns_c_, tmp_.path() / "epistrad-c", tmp_.path() / "stack-c"};
  }

  // Empty when the mesh is ready; the reason to skip otherwise.
  std::string unavailable() const {
    if (!ns_a_.made() || !ns_r_.made() || !ns_c_.made()) return "cannot make network namespaces here (ip netns add failed)";
    if (!ar_.made() || !rc_.made()) return "cannot join the namespaces with veth pairs";
    return {};
  }

  // Every directory and configuration. R's identity is made here, so A and C can name its relay.
  void prepare() {
    const std::string servers = fmt::format(
        "  [[Towards A]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = {}\n    listen_port = {}\n"
        "  [[Towards C]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = {}\n    listen_port = {}\n",
        ar_.b_address(), kPort, rc_.a_address(), kPort);
    cvn::test::write_cvnd_config(r_.stack, cvn::test::cvnd_node_config(instance("r"), "  enable_transport = yes\n",
                                                                       servers));
    fs::create_directories(r_.daemon);
    const auto relay = cvn::identity::Identity::generate();
    EXPECT_TRUE(relay.to_file((r_.daemon / "identity").string()).has_value());
    relay_hex_ = cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation", relay.hash()).to_hex();
    put_mesh_text(r_.daemon / "config", "[epistra]\n  announce_at_start = yes\n[propagation]\n  enable_node = yes\n");
    write_client(a_, ar_.b_address(), "a");
    write_client(c_, rc_.a_address(), "c");
  }

  // 10 % of the packets lost on each end of both links.
  bool lossy() const {
    bool ok = true;
    ok = ok && netem(ns_a_, ar_.a_end()) && netem(ns_r_, ar_.b_end());
    ok = ok && netem(ns_r_, rc_.a_end()) && netem(ns_c_, rc_.b_end());
    return ok;
  }

  const MeshNode& a() const { return a_; }
  const MeshNode& r() const { return r_; }
  const MeshNode& c() const { return c_; }
  fs::path root() const { return tmp_.path(); }

  // C's delivery destination, as lower-case hex.
  std::string c_destination() const {
    auto identity = cvn::identity::Identity::from_file((c_.daemon / "identity").string());
    if (!identity) return {};
    return cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity->hash()).to_hex();
  }

  // A one-shot send in A's namespace through A's stack, from a daemon directory of its own.
  std::vector<std::string> sender_args(const std::string& tag, const std::vector<std::string>& send) const {
    const fs::path dir = sender_dir(tag);
    fs::create_directories(dir);
    put_mesh_text(dir / "config", "[epistra]\n  announce_at_start = no\n");
    std::vector<std::string> argv{"--cvnconfig", a_.stack.string()};
    argv.insert(argv.end(), send.begin(), send.end());
    return argv;
  }
  fs::path sender_dir(const std::string& tag) const { return tmp_.path() / ("sender-" + tag); }

 private:
  std::string instance(std::string_view tag) const { return fmt::format("em-{}-{}-{}", tag, ::getpid(), serial_); }

  void write_client(const MeshNode& node, const std::string& server, std::string_view tag) const {
    cvn::test::write_cvnd_config(
        node.stack, cvn::test::cvnd_node_config(
                        instance(tag), "",
                        fmt::format("  [[Relay]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                    "    target_host = {}\n    target_port = {}\n",
                                    server, kPort)));
    fs::create_directories(node.daemon);
    // Transfers of up to 1 MB, so a 20 KiB direct send is taken as a resource.
    put_mesh_text(node.daemon / "config",
                  fmt::format("[epistra]\n  announce_at_start = yes\n  delivery_transfer_max_accepted_size = 1000\n"
                              "[propagation]\n  outbound_node = {}\n",
                              relay_hex_));
  }

  static bool netem(const cvn::test::NetNamespace& ns, const std::string& end) {
    return ns.shell("tc qdisc add dev " + end + " root netem loss 10% 2>&1").exit_code == 0;
  }

  cvn::test::NetNamespace ns_a_;
  cvn::test::NetNamespace ns_r_;
  cvn::test::NetNamespace ns_c_;
  cvn::test::VethPair ar_;
  cvn::test::VethPair rc_;
  cvn::test::TempDir tmp_;
  MeshNode a_;
  MeshNode r_;
  MeshNode c_;
  std::string relay_hex_;
  int serial_ = next_mesh_serial();
};

// The three daemons, started R first, each up once its start-up announce went out.
struct Running {
  std::array<std::unique_ptr<CvndNode>, 3> nodes;
};

asio::awaitable<bool> start_node(std::unique_ptr<CvndNode>& slot, const MeshNode& node) {
  slot = std::make_unique<CvndNode>();
  if (!co_await slot->start(kEpistrad, node.daemon, node.args(), node.ns)) co_return false;
  const bool up = co_await slot->wait_for("Startup announce sent", 60s);
  EXPECT_TRUE(up) << node.name << ": " << slot->output();
  co_return up;
}

// The saved messages in C's directory that carry `content`.
std::size_t stored_with(const fs::path& daemon, std::string_view content) {
  std::size_t n = 0;
  const fs::path dir = daemon / "storage/messages";
  if (!fs::is_directory(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".epm") continue;
    if (mesh_text(entry.path()).find(content) != std::string::npos) ++n;
  }
  return n;
}

// Kept out of the coroutines: braced lists of strings inside one do not compile with every
// supported compiler.
std::vector<std::string> opportunistic_send(const std::string& dest, const std::string& text,
                                            std::string_view timeout = "120") {
  return {"--send", dest, text, "--send-timeout-secs", std::string(timeout)};
}
std::vector<std::string> direct_send(const std::string& dest, const fs::path& body) {
  return {"--send", dest, "--send-method", "direct", "--send-file", body.string(), "--send-timeout-secs", "120"};
}

asio::awaitable<cvn::test::ToolRun> send_from_a(const Mesh& mesh, std::string tag, std::vector<std::string> send) {
  std::vector<std::string> argv{kEpistrad, "--config", mesh.sender_dir(tag).string()};
  const auto rest = mesh.sender_args(tag, send);
  argv.insert(argv.end(), rest.begin(), rest.end());
  co_return co_await cvn::test::run_tool_within(argv, mesh.root() / ("err-" + tag), mesh.a().ns, 300s);
}

const std::string kOpportunistic = "across the relay, opportunistically";

// An opportunistic send and a 20 KiB direct send (a link resource) from A to C through R: both
// exit 0, and each message is in C's `storage/messages` once.
void two_sends_arrive_once(const Mesh& mesh) {
  const fs::path body = mesh.root() / "body.txt";
  const std::string big(20 * 1024, 'r');
  put_mesh_text(body, big);
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](const Mesh* m, fs::path body, std::string big) -> asio::awaitable<void> {
    Running run;
    if (!co_await start_node(run.nodes[1], m->r())) co_return;
    if (!co_await start_node(run.nodes[2], m->c())) co_return;
    if (!co_await start_node(run.nodes[0], m->a())) co_return;
    const std::string dest = m->c_destination();
    EXPECT_EQ(dest.size(), 32u);

    const auto small = co_await send_from_a(*m, "opportunistic", opportunistic_send(dest, kOpportunistic));
    EXPECT_EQ(small.status, 0) << small.out << small.err;
    EXPECT_NE(small.out.find("Message sent to " + dest + "\n"), std::string::npos) << small.out;
    const auto direct = co_await send_from_a(*m, "direct", direct_send(dest, body));
    EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
    EXPECT_NE(direct.out.find("Message sent to " + dest + "\n"), std::string::npos) << direct.out;

    // Stopped, C has written everything it proved; a retransmission must not have made a copy.
    EXPECT_EQ(co_await run.nodes[2]->stop(SIGINT), exited(0)) << run.nodes[2]->output();
    EXPECT_EQ(stored_with(m->c().daemon, kOpportunistic), 1u);
    EXPECT_EQ(stored_with(m->c().daemon, big), 1u);
    for (int i : {0, 1}) EXPECT_EQ(co_await run.nodes[i]->stop(SIGINT), exited(0)) << run.nodes[i]->output();
  }(&mesh, body, big));
}

constexpr std::string_view kNoNetem = "tc netem is not available here (the kernel has no netem qdisc)";

TEST(EpistradMesh, OverCleanLinksAnOpportunisticAndADirectSendFromAToCEachArriveOnce) {
  Mesh mesh;
  if (const auto why = mesh.unavailable(); !why.empty()) GTEST_SKIP() << why;
  mesh.prepare();
  two_sends_arrive_once(mesh);
}

TEST(EpistradMesh, OverLossyLinksAnOpportunisticAndADirectSendFromAToCEachArriveOnce) {
  Mesh mesh;
  if (const auto why = mesh.unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!mesh.lossy()) GTEST_SKIP() << kNoNetem;
  mesh.prepare();
  two_sends_arrive_once(mesh);
}

// What a daemon left on disk when it stopped: its identity and every file below its storage.
struct Kept {
  std::string identity;
  std::map<std::string, std::string> files;
};

Kept kept_by(const MeshNode& node) {
  Kept out;
  out.identity = mesh_text(node.daemon / "identity");
  const fs::path storage = node.daemon / "storage/epistra";
  if (!fs::is_directory(storage)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(storage)) {
    if (entry.is_regular_file()) out.files[fs::relative(entry.path(), storage).string()] = mesh_text(entry.path());
  }
  return out;
}

// The files a start-up only reads: the ratchet ring, the ratchets received, the known identities
// and the delivered message ids, which only grow while the daemon runs.
bool read_only_at_start(const std::string& file) {
  return file == "ratchets/ring" || file.starts_with("ratchets/received/") || file == "ratchets/known_identities" ||
         file == "local_deliveries";
}
bool only_grows(const std::string& file) { return file == "ratchets/known_identities" || file == "local_deliveries"; }

// Log lines of a start-up that did not take its state files as they were, and of a stop that did
// not save them.
const std::array<std::string_view, 3> kUnreadAtStart{"No identity found, generating new one", "could not be read",
                                                    "Failed to load"};
const std::array<std::string_view, 4> kUnsavedAtStop{"left as found on shutdown", "did not commit", "Failed to save",
                                                    "failed to persist"};

// While a send from A is under way, each daemon in turn is stopped with SIGTERM: an orderly stop
// with status 0, and restarted it takes its identity, ratchets, known identities, router state and
// whatever else it had written as they were. At the end a send from A still reaches C.
TEST(EpistradMesh, EachDaemonStoppedWithSigtermDuringASendRestartsOnWhatItKept) {
  Mesh mesh;
  if (const auto why = mesh.unavailable(); !why.empty()) GTEST_SKIP() << why;
  mesh.prepare();
  // Lossy where the kernel can make it so; the stops do not depend on it.
  if (!mesh.lossy()) std::cout << "links without loss: " << kNoNetem << "\n";
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](const Mesh* m) -> asio::awaitable<void> {
    Running run;
    if (!co_await start_node(run.nodes[1], m->r())) co_return;
    if (!co_await start_node(run.nodes[2], m->c())) co_return;
    if (!co_await start_node(run.nodes[0], m->a())) co_return;
    const std::string dest = m->c_destination();
    // A first message, so C knows a sender and A's stack knows the way to C.
    const auto first = co_await send_from_a(*m, "first", opportunistic_send(dest, "before the stops"));
    EXPECT_EQ(first.status, 0) << first.out << first.err;

    const std::array<const MeshNode*, 3> order{&m->a(), &m->r(), &m->c()};
    std::array<Kept, 3> stopped_state;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const MeshNode& node = *order[i];
      const std::string tag = "during-" + node.name;
      CvndNode sender;
      const auto sending = m->sender_args(tag, opportunistic_send(dest, "sent while " + node.name + " stops", "30"));
      if (!co_await sender.start(kEpistrad, m->sender_dir(tag), sending, m->a().ns)) co_return;
      EXPECT_TRUE(co_await sender.wait_for("sending message...", 60s)) << sender.output();

      auto& daemon = run.nodes[i];
      EXPECT_EQ(co_await daemon->stop(SIGTERM), exited(0)) << node.name << ": " << daemon->output();
      const std::string stopped = daemon->output();
      EXPECT_EQ(count_of(stopped, "EPISTRA Daemon stopped"), 1u) << node.name << ": " << stopped;
      for (const auto lost : kUnsavedAtStop) {
        EXPECT_EQ(stopped.find(lost), std::string::npos) << node.name << ": " << lost;
      }

      const Kept before = kept_by(node);
      for (const char* file : {"ratchets/ring", "ratchets/known_identities", "local_deliveries"}) {
        EXPECT_TRUE(before.files.contains(file)) << node.name << ": " << file;
      }
      stopped_state[i] = before;

      if (!co_await start_node(daemon, node)) co_return;
      const std::string restarted = daemon->output();
      EXPECT_NE(restarted.find("Loading identity from"), std::string::npos) << node.name << ": " << restarted;
      EXPECT_NE(restarted.find("Loaded persisted router state from"), std::string::npos) << node.name << ": "
                                                                                          << restarted;
      for (const auto lost : kUnreadAtStart) {
        EXPECT_EQ(restarted.find(lost), std::string::npos) << node.name << ": " << lost << "\n" << restarted;
      }
      const Kept after = kept_by(node);
      EXPECT_EQ(after.identity, before.identity) << node.name;
      for (const auto& [file, text] : before.files) {
        EXPECT_TRUE(after.files.contains(file)) << node.name << ": " << file;
        if (read_only_at_start(file) && after.files.contains(file)) {
          EXPECT_EQ(after.files.at(file), text) << node.name << ": " << file;
        }
      }
      // The send ends one way or the other; a stop on its road may fail it.
      EXPECT_TRUE((co_await sender.finish(200s)).has_value()) << sender.output();
    }
    // The known identities and ratchets came back: C's destination is the same, and a send after
    // all three restarts arrives.
    EXPECT_EQ(m->c_destination(), dest);
    const auto last = co_await send_from_a(*m, "last", opportunistic_send(dest, "after the stops"));
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(co_await run.nodes[2]->stop(SIGTERM), exited(0)) << run.nodes[2]->output();
    EXPECT_EQ(stored_with(m->c().daemon, "before the stops"), 1u);
    EXPECT_EQ(stored_with(m->c().daemon, "after the stops"), 1u);
    for (int i : {0, 1}) EXPECT_EQ(co_await run.nodes[i]->stop(SIGTERM), exited(0)) << run.nodes[i]->output();
    // What a restart had read was saved again at the last stop: nothing of it was dropped.
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Kept last_state = kept_by(*order[i]);
      for (const auto& [file, text] : stopped_state[i].files) {
        if (!only_grows(file)) continue;
        const auto now = last_state.files.find(file);
        EXPECT_TRUE(now != last_state.files.end() && now->second.size() >= text.size()) << order[i]->name << ": " << file;
      }
    }
  }(&mesh));
}

}  // namespace
}  // namespace epistrad_mesh_test
