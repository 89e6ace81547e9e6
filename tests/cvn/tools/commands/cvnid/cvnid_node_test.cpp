// The identity tool between two nodes: `cvnd` in two network namespaces joined by a veth pair, the
// tool on each node attached to its daemon; one node's tool asks the network for an identity, the
// other node's tool announces it while the first waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace cvn::tools::cvnid::cvnid_node_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Runtime;
using test::CvndNode;

const std::string kCvnd = CVND_BINARY;
const std::string kCvnid = CVNID_BINARY;

std::string instance(std::string_view tag) { return fmt::format("{}-{}", tag, ::getpid()); }

// The tool inside `ns`, its messages and log lines merged into the output read by the test.
std::vector<std::string> cvnid_in(const test::NetNamespace& ns, const fs::path& home, std::vector<std::string> args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", kCvnid, "--config", home.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ns.exec(argv);
}

// A serves TCP as a transport node whose server interface discovers paths (gateway mode), so a
// path request it cannot answer yet is remembered and answered when the announce arrives; B is its
// TCP client. Both share their instance over TCP on the loopback device of their namespace.
TEST(CvnidNodes, RequestOnOneNodeReceivesTheIdentityAnnouncedOnTheOther) {
  test::NetNamespace ns_a("ida");
  test::NetNamespace ns_b("idb");
  if (!ns_a.made() || !ns_b.made()) GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
  test::VethPair veth(ns_a, ns_b);
  ASSERT_TRUE(veth.made());
  test::TempDir tmp;
  const fs::path home_a = tmp.path() / "a";
  const fs::path home_b = tmp.path() / "b";
  test::write_cvnd_config(
      home_a, test::cvnd_node_config(instance("cvnid-a"), "  enable_transport = yes\n  shared_instance_type = tcp\n",
                                     fmt::format("  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                                 "    listen_ip = {}\n    listen_port = 4242\n"
                                                 "    interface_mode = gateway\n",
                                                 veth.a_address())));
  test::write_cvnd_config(home_b, test::cvnd_node_config(instance("cvnid-b"), "  shared_instance_type = tcp\n",
                                                         fmt::format("  [[Client]]\n    type = TCPClientInterface\n"
                                                                     "    enabled = yes\n    target_host = {}\n"
                                                                     "    target_port = 4242\n"
                                                                     // Many announces in a few seconds on a new
                                                                     // interface are a burst its ingress control
                                                                     // would hold back.
                                                                     "    ingress_control = no\n",
                                                                     veth.a_address())));
  const fs::path identity_file = tmp.path() / "announced.id";
  const auto generated = test::run_command(kCvnid + " -g " + identity_file.string());
  ASSERT_EQ(generated.exit_code, 0) << generated.output;
  // "New identity <32 hex digits> written to <path>"
  const auto line = generated.output.find("New identity ");
  ASSERT_NE(line, std::string::npos) << generated.output;
  const std::string hash = generated.output.substr(line + 13, 32);
  const auto identity_hash = *wire::IdentityHash::from_hex(hash);
  const std::string cvn_id = identity::Destination::hash_from_name_and_identity("cvn.id", identity_hash).to_hex();

  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const test::NetNamespace& ns_a, const test::NetNamespace& ns_b, fs::path home_a, fs::path home_b,
                 std::string b_address, fs::path identity_file, std::string hash,
                 std::string cvn_id) -> asio::awaitable<void> {
    CvndNode a;
    CvndNode b;
    if (!co_await a.start(kCvnd, home_a, {}, &ns_a)) co_return;
    EXPECT_TRUE(co_await a.wait_for("corvane started in Shared mode")) << a.output();
    if (!co_await b.start(kCvnd, home_b, {}, &ns_b)) co_return;
    EXPECT_TRUE(co_await b.wait_for("corvane started in Shared mode")) << b.output();
    // B's client says nothing when it connects; A's server logs the connection from B's address.
    EXPECT_TRUE(co_await a.wait_for("accepted TCP connection")) << a.output();
    EXPECT_NE(a.output().find("peer=" + b_address), std::string::npos) << a.output();

    // B asks, at debug level so its log shows the path requests leaving.
    // Argument lists are built before each co_await: a braced list inside the awaited expression
    // is more than this compiler's coroutines handle.
    const std::vector<std::string> request_args{"-v", "-i", hash, "-R", "-p", "-t", "20"};
    std::vector<std::string> request_argv = cvnid_in(ns_b, home_b, request_args);
    const platform::SpawnOptions no_input{.in = platform::Stdio::Discard};
    auto spawned = co_await platform::ChildProcess::spawn(std::move(request_argv), no_input);
    EXPECT_TRUE(spawned.has_value());
    if (!spawned) co_return;
    std::optional<platform::ChildProcess> requester(std::move(*spawned));
    test::KillOnExit guard{&requester};
    auto requester_out = requester->take_stdout();
    std::string asked;
    EXPECT_TRUE(co_await test::read_until_within(*requester_out, asked, "path request broadcast dest=" + cvn_id))
        << asked;

    // A announces while B waits.
    const std::vector<std::string> announce_args{"-i", identity_file.string(), "-a"};
    std::vector<std::string> announce_argv = cvnid_in(ns_a, home_a, announce_args);
    auto spawned_announcer = co_await platform::ChildProcess::spawn(std::move(announce_argv), no_input);
    EXPECT_TRUE(spawned_announcer.has_value());
    if (!spawned_announcer) co_return;
    std::optional<platform::ChildProcess> announcer(std::move(*spawned_announcer));
    test::KillOnExit announcer_guard{&announcer};
    auto announcer_out = announcer->take_stdout();
    // Bounded, so a hung announcer fails the test and its guard kills it, instead of ctest's
    // timeout leaving it and both daemons behind.
    auto announce_text = co_await platform::timeout(30s, test::read_all(std::move(*announcer_out)));
    EXPECT_TRUE(announce_text.has_value()) << "the announcer did not finish its output";
    const std::string announce_output = announce_text ? *announce_text : std::string();
    auto announce_status = co_await platform::timeout(30s, announcer->wait());
    EXPECT_TRUE(announce_status.has_value() && *announce_status == (platform::ExitStatus{0, std::nullopt}))
        << announce_output;
    EXPECT_NE(announce_output.find("Announcing destination <" + cvn_id + ">\n"), std::string::npos) << announce_output;

    const std::string received = "Received Identity <" + hash + "> for destination <" + hash + "> from the network\n";
    EXPECT_TRUE(co_await test::read_until_within(*requester_out, asked, received)) << asked;
    EXPECT_TRUE(co_await test::read_until_within(*requester_out, asked, "Identity Hash : <" + hash + ">\n")) << asked;
    // Read to the end while the requester winds down, so its debug log cannot fill the pipe and
    // hold it on a write.
    auto rest = co_await platform::timeout(60s, test::read_all(std::move(*requester_out)));
    if (rest) asked += *rest;
    auto status = co_await platform::timeout(60s, requester->wait());
    EXPECT_TRUE(status.has_value() && *status == (platform::ExitStatus{0, std::nullopt})) << asked;

    EXPECT_EQ(co_await b.stop(SIGINT), (platform::ExitStatus{0, std::nullopt})) << b.output();
    EXPECT_EQ(co_await a.stop(SIGINT), (platform::ExitStatus{0, std::nullopt})) << a.output();
  }(ns_a, ns_b, home_a, home_b, veth.b_address(), identity_file, hash, cvn_id));
}

// A local client may end as soon as the tool says it announced: each of twenty runs of `cvnid -a`
// on A (a new destination each time) must have left A by then, so B, A's TCP client, learns every
// one of the twenty paths.
TEST(CvnidNodes, EveryAnnounceOfAShortLivedToolLeavesTheNode) {
  test::NetNamespace ns_a("ana");
  test::NetNamespace ns_b("anb");
  if (!ns_a.made() || !ns_b.made()) GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
  test::VethPair veth(ns_a, ns_b);
  ASSERT_TRUE(veth.made());
  test::TempDir tmp;
  const fs::path home_a = tmp.path() / "a";
  const fs::path home_b = tmp.path() / "b";
  test::write_cvnd_config(home_a, test::cvnd_node_config(instance("ann-a"), "",
                                                         fmt::format("  [[Server]]\n    type = TCPServerInterface\n"
                                                                     "    enabled = yes\n    listen_ip = {}\n"
                                                                     "    listen_port = 4242\n",
                                                                     veth.a_address())));
  test::write_cvnd_config(home_b, test::cvnd_node_config(instance("ann-b"), "",
                                                         fmt::format("  [[Client]]\n    type = TCPClientInterface\n"
                                                                     "    enabled = yes\n    target_host = {}\n"
                                                                     "    target_port = 4242\n"
                                                                     // Many announces in a few seconds on a new
                                                                     // interface are a burst its ingress control
                                                                     // would hold back.
                                                                     "    ingress_control = no\n",
                                                                     veth.a_address())));
  const fs::path identity_file = tmp.path() / "announcer.id";
  const auto generated = test::run_command(kCvnid + " -g " + identity_file.string());
  ASSERT_EQ(generated.exit_code, 0) << generated.output;

  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const test::NetNamespace& ns_a, const test::NetNamespace& ns_b, fs::path home_a, fs::path home_b,
                 fs::path identity_file) -> asio::awaitable<void> {
    CvndNode a;
    CvndNode b;
    if (!co_await a.start(kCvnd, home_a, {}, &ns_a)) co_return;
    EXPECT_TRUE(co_await a.wait_for("corvane started in Shared mode")) << a.output();
    // B logs at debug level, where each learnt path shows.
    const std::vector<std::string> debug{"-v"};
    if (!co_await b.start(kCvnd, home_b, debug, &ns_b)) co_return;
    EXPECT_TRUE(co_await b.wait_for("corvane started in Shared mode")) << b.output();
    EXPECT_TRUE(co_await a.wait_for("accepted TCP connection")) << a.output();

    std::size_t learnt = 0;
    for (int i = 0; i < 20; ++i) {
      const std::vector<std::string> args{"-i", identity_file.string(), "-a", fmt::format("walk.n{}", i)};
      const std::vector<std::string> argv = cvnid_in(ns_a, home_a, args);
      const fs::path err_file = home_a / "cvnid.err";
      const auto run = co_await test::run_tool_within(argv, err_file);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      // "Announcing destination <32 hex digits>"
      const auto at = run.out.find("Announcing destination <");
      EXPECT_NE(at, std::string::npos) << run.out;
      if (at == std::string::npos) continue;
      const std::string dest = run.out.substr(at + 24, 32);
      // A bound on the wait only: the announce is on its way once the tool has ended.
      if (co_await b.wait_for("path learned from announce dest=" + dest, 10s)) {
        ++learnt;
      } else {
        ADD_FAILURE() << "B did not learn " << dest << "\n--- A\n" << a.output();
      }
    }
    EXPECT_EQ(learnt, 20u);

    EXPECT_EQ(co_await b.stop(SIGINT), (platform::ExitStatus{0, std::nullopt}));
    EXPECT_EQ(co_await a.stop(SIGINT), (platform::ExitStatus{0, std::nullopt})) << a.output();
  }(ns_a, ns_b, home_a, home_b, identity_file));
}

}  // namespace
}  // namespace cvn::tools::cvnid::cvnid_node_test
