// The built daemon running a whole stack: the README's run command on a fresh directory, service
// mode with its rotated log, the console fed through standard input, a failed start-up, and two
// daemons in network namespaces of their own finding each other's probe destination.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/tools/log_file.hpp"

namespace cvn::tools::cvnd::cvnd_node_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Runtime;
using test::CvndNode;

const std::string kCvnd = CVND_BINARY;

using test::exited;

std::string text_of(const fs::path& p) {
  auto b = test::get_file(p);
  return std::string(b.begin(), b.end());
}

// The last line the daemon's own sequence wrote. The background jobs task ends on the shutdown
// signal by itself, beside the drain rather than inside it, so its closing line may be written
// after "cvnd shutting down" on a busy machine; it is passed over.
std::string last_line(const std::string& text) {
  std::string_view t(text);
  for (;;) {
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    const auto nl = t.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? t : t.substr(nl + 1);
    if (line.find("background jobs shutting down") == std::string_view::npos || nl == std::string_view::npos)
      return std::string(line);
    t = t.substr(0, nl);
  }
}

// An instance name of this test process, so parallel tests never share a control name.
std::string instance(std::string_view tag) { return fmt::format("{}-{}", tag, ::getpid()); }

// Service mode logs to its file only: wait (within a generous real-time bound) until the file
// holds `needle`.
asio::awaitable<bool> log_file_shows(fs::path file, std::string needle) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file) && text_of(file).find(needle) != std::string::npos) co_return true;
    co_await platform::sleep(50ms);
  }
  co_return false;
}

// The README's run command is `cvnd --config <directory>` on a fresh directory: the default
// configuration is written, the instance is shared on the default names, the auto interface finds
// no link-local address in a namespace with only a loopback device and the daemon keeps running
// until SIGINT.
TEST(CvndRun, RunCommandOnAFreshDirectoryInANamespaceOfItsOwn) {
  test::NetNamespace ns("cvnd");
  if (!ns.made()) GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed)";
  test::TempDir tmp;
  const fs::path home = tmp.path() / "cvnd-home";
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const test::NetNamespace& ns, fs::path home) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home, {}, &ns)) co_return;
    EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();
    EXPECT_TRUE(co_await node.wait_for("no link-local IPv6 addresses found")) << node.output();
    const std::string config = text_of(home / "config");
    EXPECT_EQ(std::count(config.begin(), config.end(), '\n'), 15) << config;
    const std::vector<std::string> names{"cvn/default", "cvn/default/rpc"};
    const auto table = co_await test::unix_names_once_listening(ns, names);
    EXPECT_TRUE(test::listens(table, "cvn/default")) << table;
    EXPECT_TRUE(test::listens(table, "cvn/default/rpc")) << table;
    auto running = node.child().try_wait();
    EXPECT_TRUE(running && !running->has_value()) << node.output();

    auto status = co_await node.stop(SIGINT);
    EXPECT_EQ(status, exited(0)) << node.output();
    EXPECT_NE(last_line(node.output()).find("cvnd shutting down"), std::string::npos) << node.output();
  }(ns, home));
}

// Service mode: a log file of exactly the threshold is rotated before the first line, the daemon
// logs to the new file only (no colour codes, nothing on standard output), and SIGTERM ends it
// cleanly after the drain.
TEST(CvndRun, ServiceModeRotatesItsLogAndEndsOnSigterm) {
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_cvnd_config(home, test::cvnd_node_config(instance("svc")));
  test::put_file(home / "logfile", Bytes(kLogRotateBytes, 'x'));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](fs::path home) -> asio::awaitable<void> {
    CvndNode node;
    const std::vector<std::string> service{"-s"};
    if (!co_await node.start(kCvnd, home, service)) co_return;
    EXPECT_TRUE(co_await log_file_shows(home / "logfile", "corvane started in Shared mode")) << text_of(home / "logfile");
    EXPECT_EQ(fs::file_size(home / "logfile.1"), kLogRotateBytes);
    auto status = co_await node.stop(SIGTERM);
    EXPECT_EQ(status, exited(0));
    EXPECT_EQ(node.output(), "");
  }(home));
  const std::string log = text_of(home / "logfile");
  EXPECT_NE(log.find(" info cvnd 1.4.0 starting\n"), std::string::npos) << log;
  EXPECT_NE(last_line(log).find("cvnd shutting down"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// A missing configuration directory is made in service mode, before the log file goes into it
// (in a namespace of its own: the fresh directory gets the default configuration).
TEST(CvndRun, ServiceModeMakesAMissingDirectory) {
  test::NetNamespace ns("cvnds");
  if (!ns.made()) GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed)";
  test::TempDir tmp;
  const fs::path home = tmp.path() / "a" / "b";
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const test::NetNamespace& ns, fs::path home) -> asio::awaitable<void> {
    CvndNode node;
    const std::vector<std::string> service{"--service"};
    if (!co_await node.start(kCvnd, home, service, &ns)) co_return;
    EXPECT_TRUE(co_await log_file_shows(home / "logfile", "corvane started in Shared mode"));
    EXPECT_EQ(co_await node.stop(SIGTERM), exited(0));
  }(ns, home));
  EXPECT_TRUE(fs::is_regular_file(home / "config"));
}

// The console answers through the pipes; SIGTERM while it is open leaves it open (it goes on
// answering) until its input ends, and then the daemon drains and ends with status 0.
TEST(CvndRun, ConsoleAnswersAndOutlivesSigtermUntilItsInputEnds) {
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_cvnd_config(home, test::cvnd_node_config(instance("console")));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](fs::path home) -> asio::awaitable<void> {
    CvndNode node;
    const std::vector<std::string> interactive{"-i"};
    if (!co_await node.start(kCvnd, home, interactive)) co_return;
    EXPECT_TRUE(co_await node.wait_for("Type exit() or press Ctrl-D to return.\n>>> ")) << node.output();
    EXPECT_NE(node.output().find("cvnd 1.4.0 interactive console\nCorvane instance mode: Shared\n"), std::string::npos)
        << node.output();
    const std::string lines = "mode\n  Mode  \nprint(__version__)\n";
    auto wrote = co_await node.input()->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()));
    EXPECT_TRUE(wrote.has_value());
    EXPECT_TRUE(co_await node.wait_for(">>> Shared\n>>> NameError: name 'Mode' is not defined\n>>> 1.4.2\n>>> "))
        << node.output();

    EXPECT_TRUE(node.child().kill(SIGTERM).has_value());
    EXPECT_TRUE(co_await node.wait_for("received shutdown signal")) << node.output();
    const std::string more = "print('after the signal')\n";
    wrote = co_await node.input()->write_all(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
    EXPECT_TRUE(wrote.has_value());
    EXPECT_TRUE(co_await node.wait_for("after the signal\n>>> ")) << node.output();
    auto running = node.child().try_wait();
    EXPECT_TRUE(running && !running->has_value()) << node.output();
    EXPECT_EQ(node.output().find("cvnd shutting down"), std::string::npos) << node.output();

    node.input().reset();  // Ctrl-D
    auto status = co_await node.finish();
    EXPECT_EQ(status, exited(0)) << node.output();
    EXPECT_NE(last_line(node.output()).find("cvnd shutting down"), std::string::npos) << node.output();
  }(home));
}

// A reader of the log that goes away (`cvnd | grep ...` ended first) does not end the daemon: the
// signal after it still ends it through the drain with status 0.
TEST(CvndRun, AGoneLogReaderDoesNotEndTheDaemon) {
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_cvnd_config(home, test::cvnd_node_config(instance("pipe")));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](fs::path home) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home)) co_return;
    EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();
    node.close_output();
    EXPECT_EQ(co_await node.stop(SIGINT), exited(0));
  }(home));
}

// A start-up that fails is logged and ends with status 1, without any drain.
TEST(CvndRun, FailedStartUpEndsWithStatusOne) {
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_cvnd_config(home, "[corvane\nthis is not a configuration\n");
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](fs::path home) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home)) co_return;
    auto status = co_await node.finish();
    EXPECT_EQ(status, exited(1)) << node.output();
    EXPECT_NE(node.output().find("failed to start corvane: "), std::string::npos) << node.output();
    EXPECT_EQ(node.output().find("cvnd shutting down"), std::string::npos) << node.output();
    // Standard output is a pipe here, not a terminal: plain lines, no colour codes.
    EXPECT_EQ(node.output().find('\x1b'), std::string::npos) << node.output();
  }(home));
}

// On a terminal the level words are coloured (the same failed start-up, through script(1)'s
// pseudo-terminal).
TEST(CvndRun, LogLinesAreColouredOnATerminal) {
  if (test::run_command("command -v script").exit_code != 0) GTEST_SKIP() << "script(1) is not installed";
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_cvnd_config(home, "[corvane\n");
  const auto run = test::run_command("script -qec '" + kCvnd + " --config " + home.string() + "' /dev/null");
  EXPECT_NE(run.output.find("failed to start corvane: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\x1b["), std::string::npos) << run.output;
}

// Something other than a regular file where the node keeps a file of its own (a FIFO, say) is
// refused by name at once: start-up neither waits in `open` for a writer nor goes on without it.
TEST(CvndRun, NodeFilesThatAreNotRegularFilesEndStartUpByName) {
  struct Case {
    const char* what;
    std::string config;  // empty: a FIFO is the configuration file
    fs::path fifo;       // relative to the configuration directory
  };
  const std::vector<Case> cases{
      {"configuration file", "", "config"},
      {"transport identity", "[corvane]\nshare_instance = no\n", fs::path("storage") / "transport_identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    fs::create_directories((home / c.fifo).parent_path());
    if (!c.config.empty()) test::write_cvnd_config(home, c.config);
    const fs::path fifo = home / c.fifo;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
    rt.block_on([](fs::path home, fs::path fifo) -> asio::awaitable<void> {
      CvndNode node;
      if (!co_await node.start(kCvnd, home)) co_return;
      auto status = co_await node.finish();
      EXPECT_EQ(status, exited(1)) << node.output();
      EXPECT_NE(node.output().find("failed to start corvane: "), std::string::npos) << node.output();
      EXPECT_NE(node.output().find("not a regular file: " + fifo.string() + " (a FIFO)"), std::string::npos)
          << node.output();
    }(home, fifo));
  }
}

// Ctrl-C while the first start pauses after writing the configuration is a clean stop: status 0
// and the usual last line, not a start-up failure.
TEST(CvndRun, CtrlCDuringTheFirstRunPauseIsACleanStop) {
  test::NetNamespace ns("cvndc");
  if (!ns.made()) GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed)";
  test::TempDir tmp;
  const fs::path home = tmp.path() / "fresh";
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const test::NetNamespace& ns, fs::path home) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home, {}, &ns)) co_return;
    EXPECT_TRUE(co_await node.wait_for("created default Corvane config")) << node.output();
    auto status = co_await node.stop(SIGINT);
    EXPECT_EQ(status, exited(0)) << node.output();
    EXPECT_EQ(node.output().find("failed to start corvane"), std::string::npos) << node.output();
    EXPECT_NE(last_line(node.output()).find("cvnd shutting down"), std::string::npos) << node.output();
  }(ns, home));
}

// Two daemons in namespaces joined by a veth pair, A serving TCP and answering probes, B its TCP
// client: a path request sent to B's control name finds A's probe destination, whose row then
// shows in B's path table.
TEST(CvndRun, TwoNodesFindTheProbeDestinationOverTcp) {
  test::NetNamespace ns_a("proba");
  test::NetNamespace ns_b("probb");
  if (!ns_a.made() || !ns_b.made()) GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
  test::VethPair veth(ns_a, ns_b);
  ASSERT_TRUE(veth.made());
  test::TempDir tmp;
  const fs::path home_a = tmp.path() / "a";
  const fs::path home_b = tmp.path() / "b";
  const std::string key_hex(64, '7');
  test::write_cvnd_config(home_a, test::cvnd_node_config("probe-a", "  respond_to_probes = yes\n",
                                                         fmt::format("  [[Server]]\n    type = TCPServerInterface\n"
                                                                     "    enabled = yes\n    listen_ip = {}\n"
                                                                     "    listen_port = 4242\n",
                                                                     veth.a_address())));
  test::write_cvnd_config(home_b, test::cvnd_node_config("probe-b", fmt::format("  rpc_key = {}\n", key_hex),
                                                         fmt::format("  [[Client]]\n    type = TCPClientInterface\n"
                                                                     "    enabled = yes\n    target_host = {}\n"
                                                                     "    target_port = 4242\n",
                                                                     veth.a_address())));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const test::NetNamespace& ns_a, const test::NetNamespace& ns_b, fs::path home_a, fs::path home_b,
                 std::string key_hex) -> asio::awaitable<void> {
    CvndNode a;
    CvndNode b;
    if (!co_await a.start(kCvnd, home_a, {}, &ns_a)) co_return;
    EXPECT_TRUE(co_await a.wait_for("corvane started in Shared mode")) << a.output();
    EXPECT_TRUE(co_await a.wait_for("probe responder started")) << a.output();
    if (!co_await b.start(kCvnd, home_b, {}, &ns_b)) co_return;
    EXPECT_TRUE(co_await b.wait_for("corvane started in Shared mode")) << b.output();
    EXPECT_TRUE(co_await a.wait_for("accepted TCP connection")) << a.output();
    const std::vector<std::string> control{"cvn/probe-b/rpc"};
    (void)co_await test::unix_names_once_listening(ns_b, control);

    auto probe_identity = identity::Identity::from_file((home_a / "storage" / "probe_identity").string());
    EXPECT_TRUE(probe_identity.has_value());
    if (!probe_identity) co_return;
    const auto dest = identity::Destination::hash_from_name_and_identity("cvntransport.probe", probe_identity->hash());
    const std::string dest_hex = dest.to_hex();
    EXPECT_NE(a.output().find(dest_hex), std::string::npos) << a.output();

    const auto asked = ns_b.shell(fmt::format("/usr/bin/python3 {} path {} probe-b {} 2>&1", CVN_RPC_PEER_SCRIPT, key_hex, dest_hex));
    EXPECT_NE(asked.output.find("reply request_path True"), std::string::npos) << asked.output << b.output();
    EXPECT_NE(asked.output.find("row " + dest_hex), std::string::npos) << asked.output;

    EXPECT_EQ(co_await b.stop(SIGINT), exited(0)) << b.output();
    EXPECT_EQ(co_await a.stop(SIGINT), exited(0)) << a.output();
  }(ns_a, ns_b, home_a, home_b, key_hex));
}

}  // namespace
}  // namespace cvn::tools::cvnd::cvnd_node_test
