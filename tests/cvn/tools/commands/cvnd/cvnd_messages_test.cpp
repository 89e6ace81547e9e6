// What the built daemon says when something is wrong, and how it stops: errors that name the
// interface, address, path or key they concern; invalid ports reported as invalid, their interface
// skipped; the status tool against a daemon whose control server takes no more connections; and
// SIGHUP ending the daemon through its drain as SIGTERM does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace cvn::tools::cvnd::cvnd_messages_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Runtime;
using test::CvndNode;

const std::string kCvnd = CVND_BINARY;
const std::string kCvnstatus = CVNSTATUS_BINARY;

using test::exited;

std::string instance(std::string_view tag) { return fmt::format("msg-{}-{}", tag, ::getpid()); }

// The line of `text` that holds `needle`, or nothing.
std::string line_with(const std::string& text, std::string_view needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) return {};
  const auto start = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  const auto from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The host's listening Unix sockets once `name` is among them, within a generous real-time bound.
asio::awaitable<bool> host_listens(std::string name) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (test::listens(test::run_command("ss -xlH").output, name)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await platform::sleep(50ms);
  }
}

// A socket of this test holding a loopback port with a listener.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  HeldPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

// Connections of this test to an abstract Unix name, held open until the object goes.
struct HeldConnections {
  std::vector<int> fds;
  HeldConnections() = default;
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  ~HeldConnections() {
    for (int fd : fds) ::close(fd);
  }
  // One more connection; false when the name takes none.
  bool add(const std::string& abstract_name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, abstract_name.data(), abstract_name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return false;
    }
    // Reads time out, so a connection the daemon never serves cannot hang the test.
    const timeval bound{.tv_sec = 10, .tv_usec = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    fds.push_back(fd);
    return true;
  }
  // Whether the daemon served the newest connection: it sent the start of its challenge.
  bool served_last() const {
    std::array<char, 4> head{};
    return !fds.empty() && ::recv(fds.back(), head.data(), head.size(), MSG_WAITALL) == 4;
  }
};

// A daemon on this host, started with `extra` arguments, and its output once it ends by itself.
struct Ended {
  std::optional<platform::ExitStatus> status;
  std::string output;
};
Ended run_to_end(const fs::path& home) {
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  return rt.block_on([](fs::path home) -> asio::awaitable<Ended> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home)) co_return Ended{};
    auto status = co_await node.finish();
    co_return Ended{status, node.output()};
  }(home));
}

// A TCP server on a port already taken: the spawn error names the interface and its address, and
// the daemon goes on without it.
TEST(CvndMessages, SpawnErrorNamesTheInterfaceAndItsAddress) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_cvnd_config(home, test::cvnd_node_config(instance("spawn"), "",
                                                       fmt::format("  [[Busy Server]]\n    type = TCPServerInterface\n"
                                                                   "    enabled = yes\n    listen_ip = 127.0.0.1\n"
                                                                   "    listen_port = {}\n",
                                                                   held.port)));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](fs::path home, std::uint16_t port) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home)) co_return;
    EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();
    const std::string line = line_with(node.output(), "failed to spawn interface: TCP server: ");
    EXPECT_NE(line.find("Address already in use"), std::string::npos) << node.output();
    EXPECT_NE(line.find("interface=\"Busy Server\""), std::string::npos) << line;
    EXPECT_NE(line.find(fmt::format("address=127.0.0.1:{}", port)), std::string::npos) << line;
    EXPECT_EQ(co_await node.stop(SIGTERM), exited(0)) << node.output();
  }(home, held.port));
}

// Storage directories that cannot be made: the failed start names the path. (Root makes
// directories wherever it likes, so the permission case runs only for other users.)
TEST(CvndMessages, StorageErrorsNameThePath) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& home)> spoil;  // gives the path the error must name
    std::string error;
  };
  std::vector<Case> cases{
      {"a file where the storage directory belongs",
       [](const fs::path& home) {
         test::put_file(home / "storage", Bytes{'x'});
         return home / "storage";
       },
       "File exists (os error 17)"}};
  if (::geteuid() != 0) {
    cases.push_back({"a configuration directory nobody may write to",
                     [](const fs::path& home) {
                       fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
                       return home / "interfaces";
                     },
                     "Permission denied (os error 13)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    test::write_cvnd_config(home, test::cvnd_node_config(instance("storage")));
    const fs::path named = c.spoil(home);
    const Ended ended = run_to_end(home);
    fs::permissions(home, fs::perms::owner_all);
    EXPECT_EQ(ended.status, exited(1)) << ended.output;
    const std::string line = line_with(ended.output, "failed to start corvane: ");
    EXPECT_NE(line.find(c.error + ": " + named.string()), std::string::npos) << ended.output;
  }
}

// A key given twice: the parse error names the key and the file after the parser's own words.
TEST(CvndMessages, DuplicateKeyNamesTheKeyAndTheFile) {
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_cvnd_config(home, "[corvane]\n  share_instance = yes\n  share_instance = no\n");
  const Ended ended = run_to_end(home);
  EXPECT_EQ(ended.status, exited(1)) << ended.output;
  EXPECT_NE(ended.output.find("parse error at line 3: duplicate keyword name 'share_instance' in " +
                              (home / "config").string()),
            std::string::npos)
      << ended.output;
}

// Ports that are no numbers, required or optional: each is reported as an invalid value of its
// key and interface, and only that interface is left out.
TEST(CvndMessages, InvalidPortsAreInvalidValuesAndTheirInterfacesAreSkipped) {
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_cvnd_config(home, test::cvnd_node_config(instance("ports"), "",
                                                       "  [[Required]]\n    type = TCPServerInterface\n"
                                                       "    enabled = yes\n    listen_ip = 127.0.0.1\n"
                                                       "    listen_port = 42x3\n"
                                                       "  [[Optional]]\n    type = UDPInterface\n    enabled = yes\n"
                                                       "    listen_ip = 127.0.0.1\n    listen_port = 0\n"
                                                       "    forward_ip = 127.0.0.1\n    forward_port = 4 2\n"));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](fs::path home) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home)) co_return;
    EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();
    const std::string& out = node.output();
    EXPECT_NE(out.find("failed to synthesize interface Required: invalid value for 'Required.listen_port': '42x3' "
                       "is not a valid port (0-65535)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("failed to synthesize interface Optional: invalid value for 'Optional.forward_port': '4 2' "
                       "is not a valid port (0-65535)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("missing required field"), std::string::npos) << out;
    EXPECT_EQ(out.find("configured interface: "), std::string::npos) << "both are left out\n" << out;
    EXPECT_EQ(co_await node.stop(SIGTERM), exited(0)) << node.output();
  }(home));
}

// Every control slot of the daemon held by a connection that read its challenge and stays silent:
// the status tool's connection takes the place of the oldest of them and is served in full.
TEST(CvndMessages, StatusToolIsServedWhileEveryControlSlotIsHeldBySilentPeers) {
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const std::string name = instance("full");
  test::write_cvnd_config(home, test::cvnd_node_config(name));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](fs::path home, fs::path tmp, std::string name) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home)) co_return;
    EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();
    EXPECT_TRUE(co_await host_listens("cvn/" + name + "/rpc"));
    HeldConnections held;
    // As many as the server serves at once, each served before the next is made.
    for (int i = 0; i < 64; ++i) {
      EXPECT_TRUE(held.add("cvn/" + name + "/rpc") && held.served_last()) << i;
    }
    const std::vector<std::string> args{kCvnstatus, "-c", home.string()};
    const fs::path err_file = tmp / "err";
    const auto r = co_await test::run_tool_within(args, err_file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("key"), std::string::npos) << r.err;
    EXPECT_EQ(co_await node.stop(SIGTERM), exited(0)) << node.output();
  }(home, tmp.path(), name));
}

// SIGHUP (a closed terminal) ends the daemon through its drain, as SIGTERM does: the signal is
// logged, the background jobs wound down and the last line is the daemon's own.
TEST(CvndMessages, SighupStopsTheDaemonCleanly) {
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  test::write_cvnd_config(home, test::cvnd_node_config(instance("hup")));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](fs::path home) -> asio::awaitable<void> {
    CvndNode node;
    if (!co_await node.start(kCvnd, home)) co_return;
    EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();
    EXPECT_EQ(co_await node.stop(SIGHUP), exited(0)) << node.output();
    EXPECT_NE(node.output().find("received shutdown signal signal=SIGHUP"), std::string::npos) << node.output();
    EXPECT_NE(node.output().find("background jobs shutting down"), std::string::npos) << node.output();
    EXPECT_NE(node.output().rfind("cvnd shutting down"), std::string::npos) << node.output();
  }(home));
}

}  // namespace
}  // namespace cvn::tools::cvnd::cvnd_messages_test
