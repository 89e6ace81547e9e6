// Blackhole lists between real daemons: a publishing `cvnd` asked for "/list" by a stack of this
// process over loopback TCP, a shared-instance client that must start neither task, and two
// daemons in network namespaces where one follows the other's list.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/linkengine/link_client.hpp"
#include "cvn/node/discovery_runtime.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/stack/startup.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace cvn::tools::cvnd::cvnd_blackhole_test {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using namespace std::chrono_literals;
using platform::Runtime;
using test::CvndNode;

const std::string kCvnd = CVND_BINARY;
const std::string kCvnid = CVNID_BINARY;
constexpr std::string_view kListName = "cvntransport.info.blackhole";
const std::string kKeyHex(64, '7');

std::string instance(std::string_view tag) { return fmt::format("{}-{}", tag, ::getpid()); }

// A loopback port nothing listens on at this moment.
std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::optional<wire::IdentityHash> transport_hash_of(const fs::path& home) {
  auto id = identity::Identity::from_file((home / "storage" / "transport_identity").string());
  if (!id) return std::nullopt;
  return id->hash();
}

// A stack of this process on its own directory, started from `corvane_lines`.
asio::awaitable<std::expected<node::CorvaneHandle, node::CorvaneError>> local_stack(fs::path dir,
                                                                                   std::string text) {
  test::write_cvnd_config(dir, text);
  stack::RuntimeInputs in;
  in.config_dir = dir;
  co_return co_await stack::init(std::move(in));
}

// Whether `message` is logged within a generous real-time bound.
asio::awaitable<bool> logged_within(const log::MemorySink& sink, std::string message, platform::Duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!sink.find(message)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await platform::sleep(100ms);
  }
  co_return true;
}

// A publishes with an empty table (and with a local entry for an identity it never heard, which is
// not listed either): "/list" answers the empty manifest, another path nothing at all. A stack of
// this process on A's shared instance, with both settings on, is a client and starts neither task.
TEST(CvndBlackhole, PublisherAnswersListOnlyAndASharedInstanceClientStartsNothing) {
  test::TempDir tmp;
  const fs::path home_a = tmp.path() / "a";
  const std::string name_a = instance("bh-list");
  const std::uint16_t port = unused_loopback_port();
  ASSERT_NE(port, 0);
  test::write_cvnd_config(
      home_a, test::cvnd_node_config(name_a,
                                     fmt::format("  enable_transport = yes\n  publish_blackhole = yes\n  rpc_key = {}\n",
                                                 kKeyHex),
                                     fmt::format("  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                                 "    listen_ip = 127.0.0.1\n    listen_port = {}\n",
                                                 port)));
  log::MemorySink sink(log::Level::Debug);
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](fs::path tmp, fs::path home_a, std::string name_a, std::uint16_t port,
                 log::MemorySink& sink) -> asio::awaitable<void> {
    CvndNode a;
    if (!co_await a.start(kCvnd, home_a)) co_return;
    EXPECT_TRUE(co_await a.wait_for("corvane started in Shared mode")) << a.output();
    EXPECT_TRUE(co_await a.wait_for("blackhole publisher started")) << a.output();
    const auto a_hash = transport_hash_of(home_a);
    EXPECT_TRUE(a_hash.has_value());
    if (!a_hash) co_return;
    const std::string dest = identity::Destination::hash_from_name_and_identity(std::string(kListName), *a_hash).to_hex();
    EXPECT_NE(a.output().find("blackhole publisher started dest=" + dest), std::string::npos) << a.output();

    // A local entry for an identity A never heard announce: it is not published.
    const auto unheard = identity::Identity::generate().hash().to_hex();
    const auto added = test::run_command(
        fmt::format("/usr/bin/python3 {} blackhole {} {} {} 2>&1", CVN_RPC_PEER_SCRIPT, kKeyHex, name_a, unheard));
    EXPECT_NE(added.output.find("reply blackhole True"), std::string::npos) << added.output;
    EXPECT_NE(added.output.find("listed " + unheard), std::string::npos) << added.output;

    // The stack of this process follows A too: its first pass, 20 s after its start, pulls the
    // empty list through the subscriber's own pull and apply.
    auto follower = co_await local_stack(
        tmp / "x", fmt::format("[corvane]\n  share_instance = no\n  blackhole_sources = {}\n[interfaces]\n"
                               "  [[To A]]\n    type = TCPClientInterface\n    enabled = yes\n"
                               "    target_host = 127.0.0.1\n    target_port = {}\n",
                               a_hash->to_hex(), port));
    EXPECT_TRUE(follower.has_value()) << (follower ? "" : follower.error().message());
    if (!follower) co_return;
    EXPECT_TRUE(co_await a.wait_for("accepted TCP connection")) << a.output();
    const linkengine::LinkClient client(follower->transport, identity::Identity::generate(), *follower->clock);
    auto listed = co_await client.query(std::string(kListName), *a_hash, "/list", Bytes{}, 25s, 8);
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().message()) << a.output();
    if (listed) {
      EXPECT_EQ(*listed, Bytes{0x80});
    }
    // No response: the query runs out of its own time.
    auto other = co_await client.query(std::string(kListName), *a_hash, "/status", Bytes{}, 8s, 8);
    EXPECT_FALSE(other.has_value());
    EXPECT_TRUE(co_await logged_within(sink, "blackhole manifest applied", 60s)) << a.output();
    if (auto applied = sink.find("blackhole manifest applied")) {
      EXPECT_EQ(applied->field("source"), a_hash->to_hex());
      EXPECT_EQ(applied->field("applied"), "0");
    }
    co_await follower->shutdown_and_wait();

    // Both settings on a client of A's shared instance: neither task starts.
    sink.clear();
    auto attached = co_await local_stack(
        tmp / "y", fmt::format("[corvane]\n  share_instance = yes\n  instance_name = {}\n  publish_blackhole = yes\n"
                               "  blackhole_sources = {}\n",
                               name_a, a_hash->to_hex()));
    EXPECT_TRUE(attached.has_value()) << (attached ? "" : attached.error().message());
    if (!attached) co_return;
    EXPECT_EQ(attached->instance_mode, node::InstanceMode::Client);
    EXPECT_EQ(sink.count("blackhole publisher started"), 0u);
    EXPECT_EQ(sink.count("blackhole subscriber requires a local identity with private keys"), 0u);
    {
      auto started = co_await attached->discovery->blackhole_subscriber_started.lock();
      EXPECT_FALSE(*started);
    }
    co_await attached->shutdown_and_wait();

    EXPECT_EQ(co_await a.stop(SIGINT), (platform::ExitStatus{0, std::nullopt})) << a.output();
  }(tmp.path(), home_a, name_a, port, sink));
}

// The tool inside `ns`, its messages and log lines merged into the output read by the test.
std::vector<std::string> cvnid_in(const test::NetNamespace& ns, const fs::path& home, std::vector<std::string> args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", kCvnid, "--config", home.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ns.exec(argv);
}

std::string b_config(std::string_view name, std::string_view a_address, std::string_view sources) {
  return test::cvnd_node_config(name, sources.empty() ? "" : fmt::format("  blackhole_sources = {}\n", sources),
                                fmt::format("  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                            "    target_host = {}\n    target_port = 4242\n",
                                            a_address));
}

// A serves TCP and publishes its list; B is its TCP client. The tool on B announces identity C,
// A hears it and gets a local entry for C through its control endpoint. B then follows A: its first
// pass pulls A's list and applies C as learned from A, and the per-source file B leaves behind
// holds C with A as its source. B starts following only once A holds the entry, so its first pass
// cannot find an empty list and then wait out the interval.
TEST(CvndBlackhole, TwoNodesFollowerLearnsThePublishersEntry) {
  test::NetNamespace ns_a("bha");
  test::NetNamespace ns_b("bhb");
  if (!ns_a.made() || !ns_b.made()) GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
  test::VethPair veth(ns_a, ns_b);
  ASSERT_TRUE(veth.made());
  test::TempDir tmp;
  const fs::path home_a = tmp.path() / "a";
  const fs::path home_b = tmp.path() / "b";
  const std::string name_a = instance("bh-a");
  const std::string name_b = instance("bh-b");
  test::write_cvnd_config(
      home_a, test::cvnd_node_config(name_a,
                                     fmt::format("  enable_transport = yes\n  publish_blackhole = yes\n  rpc_key = {}\n",
                                                 kKeyHex),
                                     fmt::format("  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                                 "    listen_ip = {}\n    listen_port = 4242\n",
                                                 veth.a_address())));
  test::write_cvnd_config(home_b, b_config(name_b, veth.a_address(), ""));
  const fs::path c_file = tmp.path() / "c.id";
  const auto generated = test::run_command(kCvnid + " -g " + c_file.string());
  ASSERT_EQ(generated.exit_code, 0) << generated.output;
  auto c_identity = identity::Identity::from_file(c_file.string());
  ASSERT_TRUE(c_identity.has_value());
  const std::string c_hex = c_identity->hash().to_hex();

  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const test::NetNamespace& ns_a, const test::NetNamespace& ns_b, fs::path home_a, fs::path home_b,
                 std::string name_a, std::string name_b, std::string a_address, fs::path c_file,
                 std::string c_hex) -> asio::awaitable<void> {
    CvndNode a;
    // A at debug level, where the announce it hears shows.
    const std::vector<std::string> debug{"-v"};
    if (!co_await a.start(kCvnd, home_a, debug, &ns_a)) co_return;
    EXPECT_TRUE(co_await a.wait_for("blackhole publisher started")) << a.output();
    EXPECT_TRUE(co_await a.wait_for("corvane started in Shared mode")) << a.output();
    const auto a_hash = transport_hash_of(home_a);
    EXPECT_TRUE(a_hash.has_value());
    if (!a_hash) co_return;
    const std::string a_hex = a_hash->to_hex();

    {
      CvndNode b;
      if (!co_await b.start(kCvnd, home_b, {}, &ns_b)) co_return;
      EXPECT_TRUE(co_await b.wait_for("corvane started in Shared mode")) << b.output();
      EXPECT_TRUE(co_await a.wait_for("accepted TCP connection")) << a.output();
      const std::vector<std::string> announce_args{"-i", c_file.string(), "-a"};
      const auto run = co_await test::run_tool_within(cvnid_in(ns_b, home_b, announce_args), home_b / "cvnid.err");
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      const std::string c_dest = identity::Destination::hash_from_name_and_identity(
                                     "cvn.id", *wire::IdentityHash::from_hex(c_hex)).to_hex();
      EXPECT_TRUE(co_await a.wait_for("path learned from announce dest=" + c_dest)) << a.output();
      EXPECT_EQ(co_await b.stop(SIGINT), (platform::ExitStatus{0, std::nullopt})) << b.output();
    }
    const auto added = ns_a.shell(
        fmt::format("/usr/bin/python3 {} blackhole {} {} {} 2>&1", CVN_RPC_PEER_SCRIPT, kKeyHex, name_a, c_hex));
    EXPECT_NE(added.output.find("reply blackhole True"), std::string::npos) << added.output;
    EXPECT_NE(added.output.find("listed " + c_hex), std::string::npos) << added.output;

    // B again, now following A, at debug level for the applied line.
    test::write_cvnd_config(home_b, b_config(name_b, a_address, a_hex));
    CvndNode b;
    if (!co_await b.start(kCvnd, home_b, debug, &ns_b)) co_return;
    EXPECT_TRUE(co_await b.wait_for("corvane started in Shared mode")) << b.output();
    EXPECT_TRUE(co_await b.wait_for("blackhole manifest applied source=" + a_hex + " applied=1", 60s)) << b.output();
    EXPECT_EQ(co_await b.stop(SIGINT), (platform::ExitStatus{0, std::nullopt})) << b.output();
    EXPECT_EQ(co_await a.stop(SIGINT), (platform::ExitStatus{0, std::nullopt})) << a.output();

    const auto stored =
        test::run_python("blackhole_crosscheck.py", "read-file " + (home_b / "storage" / "blackhole" / a_hex).string());
    EXPECT_EQ(stored.output, "entry " + c_hex + " source " + a_hex + " until None reason spam\n") << stored.output;
  }(ns_a, ns_b, home_a, home_b, name_a, name_b, veth.a_address(), c_file, c_hex));
}

}  // namespace
}  // namespace cvn::tools::cvnd::cvnd_blackhole_test
