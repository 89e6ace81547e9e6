// Network namespaces for tests that run whole programs as separate nodes: a namespace per node,
// a veth pair between two of them, and the child-process helpers such tests share. Hosts that
// cannot make namespaces (no privilege, no `ip`) report it through `made()`; the tests skip then.
#pragma once

#include "cvn/platform/process.hpp"
#include "cvn/test/process.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/support.hpp"

#include <asio/awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::test {

namespace netns_detail {
// Names unique within the host: the process id and a counter of this process.
inline std::string unique_suffix() {
  static std::atomic<unsigned> next{0};
  return fmt::format("{}{}", ::getpid(), next.fetch_add(1));
}
}  // namespace netns_detail

// A network namespace made for one test and removed with it.
class NetNamespace {
 public:
  explicit NetNamespace(std::string_view tag) : name_(fmt::format("cvn-{}-{}", tag, netns_detail::unique_suffix())) {
    (void)run_command("ip netns del " + name_ + " 2>/dev/null");
    made_ = run_command("ip netns add " + name_ + " 2>&1").exit_code == 0;
  }
  ~NetNamespace() {
    if (made_) (void)run_command("ip netns del " + name_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }

  // The argument vector that runs `argv` inside this namespace.
  std::vector<std::string> exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // Runs a shell command line inside this namespace.
  CommandResult shell(const std::string& command) const { return run_command("ip netns exec " + name_ + " " + command); }

 private:
  std::string name_;
  bool made_ = false;
};

// A veth pair joining two namespaces, both ends up with an IPv4 address of one /24 (10.77.<subnet>.1
// on `a`'s end, .2 on `b`'s); the loopback device of each namespace is brought up too. A namespace in
// two pairs needs a subnet per pair, or it would own both addresses and reach neither peer. The end
// names let a test shape one side's traffic (`tc qdisc add dev <end> root netem ...` in its
// namespace). Removed with its namespaces.
class VethPair {
 public:
  VethPair(const NetNamespace& a, const NetNamespace& b, std::uint8_t subnet = 0)
      : end_a_("cva" + netns_detail::unique_suffix()),
        end_b_("cvb" + netns_detail::unique_suffix()),
        a_address_(fmt::format("10.77.{}.1", subnet)),
        b_address_(fmt::format("10.77.{}.2", subnet)) {
    if (!a.made() || !b.made()) return;
    const std::vector<std::string> steps{
        fmt::format("ip link add {} netns {} type veth peer name {} netns {}", end_a_, a.name(), end_b_, b.name()),
        fmt::format("ip -n {} addr add {}/24 dev {}", a.name(), a_address_, end_a_),
        fmt::format("ip -n {} addr add {}/24 dev {}", b.name(), b_address_, end_b_),
        fmt::format("ip -n {} link set lo up", a.name()),
        fmt::format("ip -n {} link set lo up", b.name()),
        fmt::format("ip -n {} link set {} up", a.name(), end_a_),
        fmt::format("ip -n {} link set {} up", b.name(), end_b_)};
    for (const auto& step : steps) {
      if (run_command(step + " 2>&1").exit_code != 0) return;
    }
    made_ = true;
  }

  bool made() const { return made_; }
  const std::string& a_address() const { return a_address_; }
  const std::string& b_address() const { return b_address_; }
  // The device names of the two ends, `a_end()` inside `a`'s namespace and `b_end()` inside `b`'s.
  const std::string& a_end() const { return end_a_; }
  const std::string& b_end() const { return end_b_; }

 private:
  bool made_ = false;
  std::string end_a_;
  std::string end_b_;
  std::string a_address_;
  std::string b_address_;
};

// Whether an `ss -xlH` table shows a listener on the abstract Unix name ("@" for its NUL byte).
inline bool listens(const std::string& table, const std::string& abstract_name) {
  return table.find("@" + abstract_name + " ") != std::string::npos;
}

// The namespace's listening Unix sockets once every one of `names` is among them, or as they are
// when a generous real-time bound has passed: a program may bind a listener a moment after it says
// it has started. (The public helpers here are plain functions that hand copies of their arguments
// to the coroutines, so callers may pass literals and braced lists straight into `co_await`.)
asio::awaitable<std::string> unix_names_once_listening(const NetNamespace& ns, std::vector<std::string> names,
                                                       platform::Duration bound = std::chrono::seconds(30));

// Kills a child still running when the test leaves early, so no program outlives a failed test.
struct KillOnExit {
  std::optional<platform::ChildProcess>* child;
  ~KillOnExit() {
    if (child->has_value()) {
      auto state = (*child)->try_wait();
      if (state && !state->has_value()) (void)(*child)->kill(SIGKILL);
    }
  }
};

// The same within a generous real-time bound, so a broken program fails the test instead of
// hanging it.
asio::awaitable<bool> read_until_within(platform::ChildStdout& out, std::string& text, std::string_view needle,
                                        platform::Duration bound = std::chrono::seconds(60));

}  // namespace cvn::test
