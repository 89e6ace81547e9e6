// The built daemon under a stream of connections to its TCP server interface on loopback: children
// that come and go leave nothing behind (each torn down, the resident size flat), and a flood from
// one address is held to the per-address cap while the control RPC goes on answering, and floods of
// several servers under a low descriptor limit are held to the process's one budget.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cvn/platform/file.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace cvn::tools::cvnd::cvnd_connections_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Runtime;
using test::CvndNode;

const std::string kCvnd = CVND_BINARY;
const std::string kCvnstatus = CVNSTATUS_BINARY;

std::string instance(std::string_view tag) { return fmt::format("conn-{}-{}", tag, ::getpid()); }

// A loopback port nothing listens on right now, below the range the kernel gives outgoing
// connections their source ports from: the floods here make thousands of connections side by side
// with other tests, and one of them could take a port freed in that range before the daemon binds it.
std::uint16_t free_port() {
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(20'000 + pick() % 12'000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

// A daemon with one TCP server interface on 127.0.0.1:`port`.
std::string config_with_server(std::string_view name, std::uint16_t port) {
  return test::cvnd_node_config(name, "",
                                fmt::format("  [[Gateway]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                            "    listen_ip = 127.0.0.1\n    listen_port = {}\n",
                                            port));
}

// A connection from `source` to 127.0.0.1:`port`; -1 when it could not be made.
int connect_from(const char* source, std::uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One connect-and-close cycle: connect, end our sending side, and wait (at most 30 s) for the
// daemon to close its side, which it does once the child it made of the connection is gone.
// Watches FDS (at most 60 s) until WANTED of them are closed by the peer, or the time is up.
void wait_until_closed(const std::vector<int>& fds, std::size_t wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<bool> closed(fds.size(), false);
  std::size_t n_closed = 0;
  while (n_closed < wanted && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> open;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i] || fds[i] < 0) continue;
      open.push_back(pollfd{fds[i], POLLIN | POLLRDHUP, 0});
      index.push_back(i);
    }
    if (::poll(open.data(), open.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (open[k].revents == 0) continue;
      char c = 0;
      const auto r = ::recv(open[k].fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed[index[k]] = true;
        ++n_closed;
      }
    }
  }
}

// How many of FDS the peer still holds open (nothing to read, no end of stream).
std::size_t count_open(const std::vector<int>& fds) {
  std::size_t open = 0;
  for (int fd : fds) {
    if (fd < 0) continue;
    char c = 0;
    const auto r = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  }
  return open;
}

bool cycle(std::uint16_t port) {
  const int fd = connect_from("127.0.0.1", port, true);
  if (fd < 0) return false;
  timeval bound{30, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  (void)::shutdown(fd, SHUT_WR);
  char c = 0;
  const auto n = ::recv(fd, &c, 1, 0);
  const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
  ::close(fd);
  return closed;
}

// The resident size of process `pid` in KiB, from its status file.
std::uint64_t rss_kib(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The daemon's memory is measured without the sanitizer's quarantine of freed blocks, which
// would otherwise grow the resident size with every allocation whatever is kept.
void measure_without_quarantine() {
  const char* before = std::getenv("ASAN_OPTIONS");
  std::string options = before != nullptr ? std::string(before) + ":" : std::string();
  options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

// 10,000 connections made and closed one after another: each child is torn down as its peer
// goes (its record and control metadata removed, the daemon's side of the connection closed), and
// the resident size after the first 1,000 stays flat.
TEST(CvndConnections, TenThousandConnectAndCloseCyclesLeaveNothingBehind) {
  measure_without_quarantine();
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const std::uint16_t port = free_port();
  test::write_cvnd_config(home, config_with_server(instance("cycles"), port));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](fs::path home, std::uint16_t port) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home)) co_return;
    EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();
    const std::uint32_t pid = node.child().id();

    // The cycles run on the blocking pool while this task reads the daemon's log, so the log pipe
    // never fills. A last connection from 127.0.0.2 marks their end in the log.
    struct Figures {
      int failed_at = -1;
      std::uint64_t rss_warm = 0;
      std::uint64_t rss_end = 0;
    };
    auto cycles = platform::Runtime::current()->spawn_blocking([port, pid] {
      Figures f;
      for (int i = 0; i < 10'000; ++i) {
        if (i == 1'000) f.rss_warm = rss_kib(pid);
        if (!cycle(port)) {
          f.failed_at = i;
          break;
        }
      }
      f.rss_end = rss_kib(pid);
      const int marker = connect_from("127.0.0.2", port, true);
      if (marker >= 0) ::close(marker);
      return f;
    });
    EXPECT_TRUE(co_await node.wait_for("peer=127.0.0.2:", 600s)) << "the cycles did not end";
    auto figures = co_await cycles.join();
    EXPECT_TRUE(figures.has_value());
    if (!figures) co_return;
    EXPECT_EQ(figures->failed_at, -1) << "the daemon kept a connection open after its peer closed";
    EXPECT_GT(figures->rss_warm, 0u);
    const std::int64_t growth = static_cast<std::int64_t>(figures->rss_end) - static_cast<std::int64_t>(figures->rss_warm);
    std::printf("resident size after 1,000 cycles: %llu KiB, after 10,000: %llu KiB (growth %lld KiB)\n",
                static_cast<unsigned long long>(figures->rss_warm), static_cast<unsigned long long>(figures->rss_end),
                static_cast<long long>(growth));
    EXPECT_LT(growth, 8 * 1024) << "9,000 cycles grew the daemon by more than 8 MB";

    // Every child goes with its connection: "interface deregistered" is written once its record
    // and its control metadata are gone. The daemon closes its side as the child's task ends, just
    // before the teardown, so the last teardowns may still be on their way (hundreds of them on a
    // loaded machine): the log is read on until they are in, or until 30 s pass without one more.
    // While 64 children of 127.0.0.1 wait for their teardown, the per-address cap refuses the next
    // connection (its cycle still ends with the daemon's close), so the children to count are the
    // connections the daemon accepted, the marker's among them.
    const std::size_t accepted = count_of(node.output(), "accepted TCP connection");
    std::printf("accepted %zu of the 10,001 connections\n", accepted);
    EXPECT_GT(accepted, 10'000u / 2) << "the cap refused most cycles";
    std::size_t torn_down = count_of(node.output(), "interface deregistered");
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         torn_down < accepted && std::chrono::steady_clock::now() < deadline;) {
      (void)co_await node.wait_for("a line no daemon writes", 500ms);
      const std::size_t now_torn_down = count_of(node.output(), "interface deregistered");
      if (now_torn_down > torn_down) deadline = std::chrono::steady_clock::now() + 30s;
      torn_down = now_torn_down;
    }
    EXPECT_GE(count_of(node.output(), "interface deregistered"), accepted)
        << "children were not torn down as their peers closed";
    EXPECT_EQ(count_of(node.output(), "failed to register accepted child interface"), 0u);
    EXPECT_EQ(co_await node.stop(SIGINT, 120s), test::exited(0));
  }(home, port));
}

// 2,000 connections from one address: 64 stay open and the rest are closed at once, while the
// control RPC still answers the status tool.
TEST(CvndConnections, TwoThousandConnectionsFromOneAddressLeaveSixtyFourWhileTheControlRpcAnswers) {
  ASSERT_TRUE(platform::file::raise_descriptor_limit(8192).has_value());
  const auto limit = platform::file::descriptor_limit();
  if (!limit || limit->soft < 4096) GTEST_SKIP() << "too few descriptors for 2,000 connections here";
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const std::uint16_t port = free_port();
  test::write_cvnd_config(home, config_with_server(instance("flood"), port));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](fs::path home, fs::path tmp, std::uint16_t port) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home)) co_return;
    EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();

    // The connections are made and watched on the blocking pool, while this task reads the log.
    auto flood = platform::Runtime::current()->spawn_blocking([port] {
      std::vector<int> fds;
      for (int i = 0; i < 2'000; ++i) fds.push_back(connect_from("127.0.0.1", port, false));
      // Wait (at most 60 s) for the daemon to close all but 64.
      wait_until_closed(fds, fds.size() - 64);
      return fds;
    });
    // The thinned refusals show in the log as they come; the last the 1,024th.
    EXPECT_TRUE(co_await node.wait_for("refused=1024", 120s)) << "the flood was not refused";
    auto fds = co_await flood.join();
    EXPECT_TRUE(fds.has_value());
    if (!fds) co_return;
    const std::size_t still_open = count_open(*fds);
    EXPECT_EQ(still_open, 64u);

    const std::vector<std::string> args{kCvnstatus, "-c", home.string(), "-a"};
    auto status_run = co_await test::run_tool_within(args, tmp / "err");
    EXPECT_EQ(status_run.status, 0) << status_run.err << status_run.out;
    EXPECT_NE(status_run.out.find("Gateway"), std::string::npos) << status_run.out;

    for (int fd : *fds)
      if (fd >= 0) ::close(fd);
    EXPECT_EQ(co_await node.stop(SIGINT, 120s), test::exited(0)) << node.output();
  }(home, tmp.path(), port));
}

// The low descriptor limit, and the places its budget leaves to peers: 256 less the reserve of
// 128, less the control plane's 64.
constexpr std::uint64_t kLimit = 256;
constexpr std::size_t kPeerPlaces = 64;

// The descriptors process `pid` holds open.
std::size_t open_descriptors(std::uint32_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
  return n;
}

// Under a limit of 256 descriptors, two TCP servers flooded with 300 connections each, from ten
// addresses apiece (each under the per-address cap): the servers together keep what the process's
// budget leaves to peers (256 less the reserve of 128, less the control plane's 64), refuse the
// rest as over that budget, never reach the limit, and the status tool is served throughout.
TEST(CvndConnections, FloodsOfSeveralServersUnderALowDescriptorLimitLeaveTheControlPlaneServed) {
  ASSERT_TRUE(platform::file::raise_descriptor_limit(8192).has_value());
  const auto limit = platform::file::descriptor_limit();
  if (!limit || limit->soft < 2048) GTEST_SKIP() << "too few descriptors for 600 connections here";
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const std::uint16_t port_a = free_port();
  std::uint16_t port_b = free_port();
  while (port_b == port_a) port_b = free_port();
  test::write_cvnd_config(
      home, test::cvnd_node_config(instance("budget"), "",
                                   fmt::format("  [[Gateway A]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                               "    listen_ip = 127.0.0.1\n    listen_port = {}\n"
                                               "  [[Gateway B]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                               "    listen_ip = 127.0.0.1\n    listen_port = {}\n",
                                               port_a, port_b)));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](fs::path home, fs::path tmp, std::uint16_t port_a, std::uint16_t port_b) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start_limited(kCvnd, home, kLimit)) co_return;
    EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();
    const std::uint32_t pid = node.child().id();

    auto flood = platform::Runtime::current()->spawn_blocking([port_a, port_b] {
      std::vector<int> fds;
      for (int i = 0; i < 300; ++i) {
        fds.push_back(connect_from(fmt::format("127.0.1.{}", 1 + i % 10).c_str(), port_a, false));
        fds.push_back(connect_from(fmt::format("127.0.2.{}", 1 + i % 10).c_str(), port_b, false));
      }
      // Wait (at most 60 s) for the daemon to close all but what the budget leaves to peers.
      wait_until_closed(fds, fds.size() - kPeerPlaces);
      return fds;
    });
    EXPECT_TRUE(co_await node.wait_for("cap=\"process descriptor budget\"", 120s)) << node.output();
    auto fds = co_await flood.join();
    EXPECT_TRUE(fds.has_value());
    if (!fds) co_return;
    const std::size_t still_open = count_open(*fds);
    EXPECT_EQ(still_open, kPeerPlaces);
    const std::size_t held = open_descriptors(pid);
    std::printf("descriptors held under a limit of %llu with %zu peers connected: %zu\n",
                static_cast<unsigned long long>(kLimit), still_open, held);
    EXPECT_LT(held, kLimit - 64) << "the control plane's share and the reserve are not free";

    for (int round = 0; round < 3; ++round) {
      const std::vector<std::string> args{kCvnstatus, "-c", home.string(), "-a"};
      auto status_run = co_await test::run_tool_within(args, tmp / "err");
      EXPECT_EQ(status_run.status, 0) << status_run.err << status_run.out;
      EXPECT_NE(status_run.out.find("Gateway A"), std::string::npos) << status_run.out;
      EXPECT_NE(status_run.out.find("Gateway B"), std::string::npos) << status_run.out;
    }
    EXPECT_EQ(node.output().find("Too many open files"), std::string::npos) << node.output();
    EXPECT_EQ(node.output().find("accept error"), std::string::npos) << node.output();

    for (int fd : *fds)
      if (fd >= 0) ::close(fd);
    EXPECT_EQ(co_await node.stop(SIGINT, 120s), test::exited(0)) << node.output();
  }(home, tmp.path(), port_a, port_b));
}

}  // namespace
}  // namespace cvn::tools::cvnd::cvnd_connections_test
