// Two runner processes in network namespaces joined by a veth pair: one announces its TCP server,
// the other hears it over its bootstrap connection, stores it, connects to it and drops the
// bootstrap interface.
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace cvn::stack::discovery_process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Runtime;

void write_config(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  std::ofstream(dir / "config", std::ios::binary) << text;
}

// The local ports of the namespace's established TCP connections to `peer`.
std::set<std::string> local_ports_to(const test::NetNamespace& ns, const std::string& peer) {
  std::set<std::string> ports;
  std::istringstream lines(ns.shell("ss -tnH state established").output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> cols;
    for (std::string f; fields >> f;) cols.push_back(f);
    if (cols.size() < 4 || cols[3] != peer) continue;
    ports.insert(cols[2].substr(cols[2].rfind(':') + 1));
  }
  return ports;
}

// The connections once `done` holds for them, or as they are when a generous bound has passed.
asio::awaitable<std::set<std::string>> ports_once(const test::NetNamespace& ns, std::string peer,
                                                  std::function<bool(const std::set<std::string>&)> done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto ports = local_ports_to(ns, peer);
    if (done(ports) || std::chrono::steady_clock::now() >= deadline) co_return ports;
    co_await platform::sleep(100ms);
  }
}

TEST(DiscoveryProcesses, DiscoveredInterfaceReplacesTheBootstrapConnection) {
  test::NetNamespace ns_a("disca");
  test::NetNamespace ns_b("discb");
  if (!ns_a.made() || !ns_b.made()) GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed)";
  test::VethPair veth(ns_a, ns_b);
  if (!veth.made()) GTEST_SKIP() << "cannot join the namespaces with a veth pair";
  test::TempDir tmp;
  const fs::path dir_a = tmp.path() / "a";
  const fs::path dir_b = tmp.path() / "b";
  const std::string peer = veth.a_address() + ":4242";
  write_config(dir_a, fmt::format("[corvane]\nshare_instance = No\n[interfaces]\n[[Hill]]\ntype = TCPServerInterface\n"
                                  "enabled = Yes\nlisten_ip = {}\nlisten_port = 4242\ndiscoverable = Yes\n"
                                  "discovery_stamp_value = 8\n",
                                  veth.a_address()));
  write_config(dir_b, fmt::format("[corvane]\nshare_instance = No\ndiscover_interfaces = Yes\n"
                                  "autoconnect_discovered_interfaces = 1\nrequired_discovery_value = 8\n"
                                  "[interfaces]\n[[Boot]]\ntype = TCPClientInterface\nenabled = Yes\n"
                                  "target_host = {}\ntarget_port = 4242\nbootstrap_only = Yes\n",
                                  veth.a_address()));

  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([&]() -> asio::awaitable<void> {
    std::optional<platform::ChildProcess> a;
    std::optional<platform::ChildProcess> b;
    test::KillOnExit kill_a{&a};
    test::KillOnExit kill_b{&b};
    // B first, so its subscription is in place before A's announce can reach it; its bootstrap
    // client connects once A listens.
    const std::vector<std::string> b_argv = ns_b.exec({CVN_SIGNAL_RUNNER, "--config", dir_b.string(), "--discovery"});
    auto b_spawned = co_await platform::ChildProcess::spawn(b_argv);
    EXPECT_TRUE(b_spawned.has_value());
    if (!b_spawned) co_return;
    b.emplace(std::move(*b_spawned));
    auto b_in = b->take_stdin();
    auto b_out = b->take_stdout();
    std::string b_text;
    EXPECT_TRUE(co_await test::read_until_within(*b_out, b_text, "runner discovery enabled")) << b_text;

    const std::vector<std::string> a_argv = ns_a.exec({CVN_SIGNAL_RUNNER, "--config", dir_a.string(), "--discovery"});
    auto a_spawned = co_await platform::ChildProcess::spawn(a_argv);
    EXPECT_TRUE(a_spawned.has_value());
    if (!a_spawned) co_return;
    a.emplace(std::move(*a_spawned));
    auto a_in = a->take_stdin();
    // A's log is read to its end meanwhile, so a full pipe never stalls it.
    auto a_log = platform::spawn(test::read_all(std::move(*a->take_stdout())));

    EXPECT_TRUE(co_await test::read_until_within(*b_out, b_text, "auto-connected discovered interface")) << b_text;
    // The bootstrap client is the only interface torn down.
    EXPECT_TRUE(co_await test::read_until_within(*b_out, b_text, "interface deregistered")) << b_text;
    auto b_log = platform::spawn(test::read_all(std::move(*b_out)));
    const auto connected = co_await ports_once(ns_b, peer, [](const auto& p) { return p.size() == 1; });
    EXPECT_EQ(connected.size(), 1u) << "one connection to A";
    EXPECT_NE(b_text.find("name=Discovered/Hill"), std::string::npos) << b_text;

    b_in.reset();
    a_in.reset();
    auto b_status = co_await platform::timeout(60s, b->wait());
    EXPECT_TRUE(b_status.has_value()) << "runner B did not end";
    auto a_status = co_await platform::timeout(60s, a->wait());
    EXPECT_TRUE(a_status.has_value()) << "runner A did not end";
    auto b_rest = co_await b_log.join();
    if (b_rest) {
      b_text += *b_rest;
    }
    EXPECT_NE(b_text.find("runner stopped"), std::string::npos) << b_text;
    // Logged on the blocking pool once the interface is stored, so it can come after the
    // auto-connect that storing started: looked for in the whole log.
    EXPECT_NE(b_text.find("discovery announce accepted"), std::string::npos) << b_text;
    auto a_text = co_await a_log.join();
    EXPECT_TRUE(a_text);
    if (!a_text || connected.size() != 1) co_return;
    EXPECT_NE(a_text->find("runner stopped"), std::string::npos) << *a_text;
    // A accepted the bootstrap connection first and the discovered client second; the one left is
    // the second, and the first went away.
    const std::string second = fmt::format("accepted TCP connection name=Hill/client_3 peer={}:{}", veth.b_address(),
                                           *connected.begin());
    EXPECT_NE(a_text->find(second), std::string::npos) << *a_text;
    EXPECT_NE(a_text->find("accepted TCP client disconnected name=Hill/client_2"), std::string::npos) << *a_text;
  }());

  auto listed = test::run_command(fmt::format("{} -c {} -d 2>&1", CVNSTATUS_BINARY, dir_b.string()));
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_NE(listed.output.find("Hill"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("available"), std::string::npos) << listed.output;
}

}  // namespace
}  // namespace cvn::stack::discovery_process_test
