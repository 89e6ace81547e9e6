// Two auto-interface nodes, each its own process in its own network namespace, joined by a veth
// pair. The namespaces are made and removed by the test; without the rights to make them the test
// is skipped. Real time runs in the nodes; every wait has a generous deadline and no timing is
// asserted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::auto_namespace_test {
namespace {

using namespace std::chrono_literals;
using platform::Runtime;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string sh_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

// Two namespaces joined by a veth pair, with fixed link-local and documentation-range addresses
// and no duplicate address detection; removed again (veth with them) on destruction.
struct LinkedNamespaces {
  std::string ns_a, ns_b, dev_a, dev_b;

  LinkedNamespaces() {
    static std::atomic<int> serial{0};
    const auto tag = fmt::format("{}{}", ::getpid(), serial++);
    ns_a = "cvnauto-a-" + tag;
    ns_b = "cvnauto-b-" + tag;
    dev_a = "cva" + tag;
    dev_b = "cvb" + tag;
  }
  ~LinkedNamespaces() {
    sh("ip netns del " + ns_a);
    sh("ip netns del " + ns_b);
  }

  // Empty when made; else the step that failed.
  std::string make() {
    if (sh("ip netns add " + ns_a) != 0 || sh("ip netns add " + ns_b) != 0) return "ip netns add";
    if (sh(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", dev_a, ns_a, dev_b, ns_b)) != 0)
      return "ip link add veth";
    for (const auto& [ns, dev, host] : {std::tuple{ns_a, dev_a, "a"}, std::tuple{ns_b, dev_b, "b"}}) {
      const std::vector<std::string> steps = {
          fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.all.accept_dad=0 "
                      "net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.{}.accept_dad=0",
                      ns, dev),
          fmt::format("ip -n {} link set {} addrgenmode none", ns, dev),
          fmt::format("ip -n {} addr add fe80::{}/64 dev {} nodad", ns, host, dev),
          fmt::format("ip -n {} addr add 2001:db8::{}/64 dev {} nodad", ns, host, dev),
          fmt::format("ip -n {} link set lo up", ns),
          fmt::format("ip -n {} link set {} up", ns, dev),
      };
      for (const auto& step : steps)
        if (sh(step) != 0) return step;
    }
    return {};
  }
};

// A running node: its protocol lines ("@@ " stripped) and every line it printed.
struct Node {
  std::string name;
  std::optional<platform::ChildProcess> child;
  std::optional<platform::ChildStdin> in;
  platform::mpsc::UnboundedReceiver<std::string> lines_rx;
  std::vector<std::string> seen;  // lines taken so far, in order
  platform::JoinHandle<void> reader;
};

asio::awaitable<void> read_lines(platform::ChildStdout out, platform::mpsc::UnboundedSender<std::string> tx) {
  std::string pending;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await out.read(buf);
    if (!n || *n == 0) co_return;
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      (void)tx.send(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

asio::awaitable<std::unique_ptr<Node>> start_node(std::string name, std::vector<std::string> argv) {
  auto node = std::make_unique<Node>();
  node->name = std::move(name);
  auto child = co_await platform::ChildProcess::spawn(std::move(argv));
  EXPECT_TRUE(child.has_value());
  if (!child) co_return node;
  node->in = child->take_stdin();
  auto [tx, rx] = platform::mpsc::unbounded_channel<std::string>();
  node->lines_rx = std::move(rx);
  node->reader = platform::spawn(read_lines(std::move(*child->take_stdout()), std::move(tx)));
  node->child = std::move(*child);
  co_return node;
}

asio::awaitable<std::optional<std::string>> next_line(platform::mpsc::UnboundedReceiver<std::string>* rx) {
  co_return co_await rx->recv();
}

// The first line (seen before or arriving within `limit`) that holds `text`.
asio::awaitable<std::optional<std::string>> wait_line(Node* n, std::string text, platform::Duration limit) {
  for (const auto& l : n->seen)
    if (l.find(text) != std::string::npos) co_return l;
  const auto deadline = platform::system_clock().now() + limit;
  for (;;) {
    const auto left = deadline - platform::system_clock().now();
    if (left <= platform::Duration::zero()) co_return std::nullopt;
    auto got = co_await platform::timeout(left, next_line(&n->lines_rx));
    if (!got || !*got) co_return std::nullopt;  // deadline, or the node's output ended
    n->seen.push_back(**got);
    if (n->seen.back().find(text) != std::string::npos) co_return n->seen.back();
  }
}

asio::awaitable<void> send_line(Node* n, std::string line) {
  line += '\n';
  auto w = co_await n->in->write_all(ByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  EXPECT_TRUE(w.has_value());
}

asio::awaitable<void> stop_node(Node* n) {
  if (!n->child) co_return;
  n->in.reset();  // end of input stops the node
  auto status = co_await platform::timeout(10s, n->child->wait());
  if (!status) {
    (void)n->child->kill();
    (void)co_await n->child->wait();
  }
  n->reader.abort();
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string expected_group_text(const std::string& group_id) {
  const auto digest = crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(group_id.data()), group_id.size()));
  std::array<std::uint8_t, 16> b{0xff, 0x12, 0x00, 0x00};
  for (int i = 0; i < 12; ++i) b[4 + i] = digest[2 + i];
  return platform::IpAddr::v6(b).to_string();
}

TEST(AutoInterfaceNamespaces, TwoNodesDiscoverExchangeAndExpire) {
  LinkedNamespaces nets;
  if (const std::string failed = nets.make(); !failed.empty()) {
    GTEST_SKIP() << "cannot make network namespaces here (" << failed << "); needs root and iproute2";
  }
  const std::string group_id = "corvane-namespace-test";
  const std::string group = expected_group_text(group_id);
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  auto argv = [&](const std::string& ns, bool debug) {
    std::vector<std::string> v{"ip", "netns", "exec", ns, CVN_AUTO_NODE, "--group-id", group_id};
    if (debug) v.push_back("--debug");
    return v;
  };
  auto a = rt.block_on(start_node("A", argv(nets.ns_a, true)));
  auto b = rt.block_on(start_node("B", argv(nets.ns_b, false)));
  ASSERT_TRUE(a->child && b->child);
  auto dump = [&] {
    std::string text;
    for (Node* n : {a.get(), b.get()}) {
      text += "--- node " + n->name + "\n";
      for (const auto& l : n->seen)
        if (l.starts_with("@@ ")) text += l + "\n";
    }
    return text;
  };
  struct Stop {
    Runtime& rt;
    Node* a;
    Node* b;
    ~Stop() {
      rt.block_on(stop_node(a));
      rt.block_on(stop_node(b));
    }
  } stop{rt, a.get(), b.get()};

  // Both nodes use the group the test derives on its own, and joined it on their device.
  for (Node* n : {a.get(), b.get()}) {
    ASSERT_TRUE(rt.block_on(wait_line(n, "@@ READY", 20s))) << dump();
    EXPECT_EQ(rt.block_on(wait_line(n, "@@ GROUP ", 0s)).value_or(""), "@@ GROUP " + group);
  }
  EXPECT_EQ(rt.block_on(wait_line(a.get(), "@@ LOCAL ", 0s)).value_or("").rfind("@@ LOCAL " + nets.dev_a + " fe80::a ", 0),
            0u);
  for (const auto& [ns, dev] : {std::pair{nets.ns_a, nets.dev_a}, std::pair{nets.ns_b, nets.dev_b}}) {
    EXPECT_NE(sh_output(fmt::format("ip -n {} -6 maddr show dev {}", ns, dev)).find(group), std::string::npos) << dev;
  }

  // Discovery both ways, with the scope the beacon arrived on.
  const std::string scope_a = std::to_string(std::stoul(sh_output(
      fmt::format("ip netns exec {} cat /sys/class/net/{}/ifindex", nets.ns_a, nets.dev_a))));
  const std::string scope_b = std::to_string(std::stoul(sh_output(
      fmt::format("ip netns exec {} cat /sys/class/net/{}/ifindex", nets.ns_b, nets.dev_b))));
  ASSERT_TRUE(rt.block_on(wait_line(a.get(), "@@ PEER ADD fe80::b " + scope_a + " Received", 10s))) << dump();
  ASSERT_TRUE(rt.block_on(wait_line(b.get(), "@@ PEER ADD fe80::a " + scope_b + " Received", 10s))) << dump();

  // A packet from A arrives at B once.
  rt.block_on(send_line(a.get(), "SEND 01020304aabbccdd"));
  ASSERT_TRUE(rt.block_on(wait_line(b.get(), "@@ RX 01020304aabbccdd", 10s))) << dump();
  rt.block_on(send_line(a.get(), "SEND 0e0f"));
  ASSERT_TRUE(rt.block_on(wait_line(b.get(), "@@ RX 0e0f", 10s))) << dump();
  EXPECT_EQ(count_of(b->seen, "@@ RX 01020304aabbccdd"), 1u);

  // A valid beacon for a global address, multicast and unicast, makes no peer at A.
  const std::string script = fmt::format(
      "import hashlib, socket\n"
      "src = '2001:db8::b'\n"
      "beacon = hashlib.sha256(('{}' + src).encode()).digest()\n"
      "idx = socket.if_nametoindex('{}')\n"
      "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
      "s.bind((src, 0))\n"
      "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)\n"
      "s.sendto(beacon, ('{}', 29716, 0, idx))\n"
      "s.sendto(beacon, ('2001:db8::a', 29717, 0, 0))\n",
      group_id, nets.dev_b, group);
  ASSERT_EQ(sh(fmt::format("ip netns exec {} /usr/bin/python3 -c \"{}\"", nets.ns_b, script)), 0);
  const std::string ignored = "auto: discovery beacon from a non-link-local sender ignored src=[2001:db8::b]:";
  auto first = rt.block_on(wait_line(a.get(), ignored, 10s));
  ASSERT_TRUE(first) << dump();
  a->seen.erase(std::find(a->seen.begin(), a->seen.end(), *first));
  ASSERT_TRUE(rt.block_on(wait_line(a.get(), ignored, 10s))) << dump();
  rt.block_on(send_line(a.get(), "PEERS"));
  auto peers = rt.block_on(wait_line(a.get(), "@@ PEERS", 10s));
  ASSERT_TRUE(peers);
  EXPECT_EQ(*peers, "@@ PEERS fe80::b%" + scope_a);
  for (const auto& l : a->seen) EXPECT_FALSE(l.starts_with("@@ PEER ADD 2001:db8")) << l;

  // The data port: a datagram from a global address is never delivered; from B's link-local
  // address a datagram arrives once and whole (the same bytes again at once are a duplicate), and
  // an empty or cut one never. The global one goes first, so once the link-local ones are in, it
  // has been dealt with.
  const std::string a_hex(200, '1');     // 100 bytes of 0x11
  const std::string b_hex(4096, '2');    // 2,048 bytes of 0x22: exactly the receive buffer
  const std::string big_hex(6000, '3');  // 3,000 bytes: cut, so dropped
  auto send_from_b = [&](const std::string& global_hex, const std::vector<std::string>& link_local_hex) {
    std::string list;
    for (const auto& h : link_local_hex) list += "'" + h + "', ";
    const std::string script = fmt::format(
        "import socket\n"
        "idx = socket.if_nametoindex('{}')\n"
        "g = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
        "g.bind(('2001:db8::b', 0))\n"
        "g.sendto(bytes.fromhex('{}'), ('2001:db8::a', 42671, 0, 0))\n"
        "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
        "s.bind(('fe80::b', 0, 0, idx))\n"
        "for h in [{}]:\n"
        "    s.sendto(bytes.fromhex(h), ('fe80::a', 42671, 0, idx))\n",
        nets.dev_b, global_hex, list);
    return sh(fmt::format("ip netns exec {} /usr/bin/python3 -c \"{}\"", nets.ns_b, script));
  };
  ASSERT_EQ(send_from_b("eeeeeeee", {a_hex, a_hex}), 0);
  ASSERT_TRUE(rt.block_on(wait_line(a.get(), "@@ RX " + a_hex, 10s))) << dump();
  ASSERT_EQ(send_from_b("eeeeeeef", {"", big_hex, b_hex}), 0);
  ASSERT_TRUE(rt.block_on(wait_line(a.get(), "@@ RX " + b_hex, 10s))) << dump();
  EXPECT_EQ(count_of(a->seen, "@@ RX " + a_hex), 1u);
  EXPECT_EQ(count_of(a->seen, "@@ RX " + b_hex), 1u);
  for (const auto& l : a->seen) {
    EXPECT_FALSE(l.starts_with("@@ RX eeeeee")) << "a datagram from a global address was delivered";
    EXPECT_FALSE(l.starts_with("@@ RX 33")) << "a cut datagram was delivered";
    EXPECT_FALSE(l == "@@ RX ") << "an empty datagram was delivered";
  }

  // 2,000 forged link-local beacon sources on B's link: A's table stops at its bound, with a
  // warning, and still holds B.
  {
    std::string batch;
    for (int i = 1; i <= 2000; ++i) batch += fmt::format("addr add fe80::1:{:x}/64 dev {} nodad\n", i, nets.dev_b);
    const std::string file = ::testing::TempDir() + "/spoof-" + nets.ns_b + ".batch";
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(batch.c_str(), out);
    std::fclose(out);
    ASSERT_EQ(sh(fmt::format("ip -n {} -batch {}", nets.ns_b, file)), 0);
    std::remove(file.c_str());
  }
  const std::string spoof_script = fmt::format(
      "import hashlib, socket, time\n"
      "idx = socket.if_nametoindex('{}')\n"
      "for i in range(1, 2001):\n"
      "    src = 'fe80::1:%x' % i\n"
      "    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
      "    s.bind((src, 0, 0, idx))\n"
      "    s.sendto(hashlib.sha256(('{}' + src).encode()).digest(), ('fe80::a', 29717, 0, idx))\n"
      "    s.close()\n"
      "    time.sleep(0.0005)\n",
      nets.dev_b, group_id);
  ASSERT_EQ(sh(fmt::format("ip netns exec {} /usr/bin/python3 -c \"{}\"", nets.ns_b, spoof_script)), 0);
  ASSERT_TRUE(rt.block_on(wait_line(a.get(), "auto: peer table full, new peer not added", 20s))) << dump();
  rt.block_on(send_line(a.get(), "PEERS"));
  a->seen.erase(std::remove_if(a->seen.begin(), a->seen.end(), [](const std::string& l) { return l.starts_with("@@ PEERS"); }),
                a->seen.end());
  auto full = rt.block_on(wait_line(a.get(), "@@ PEERS", 10s));
  ASSERT_TRUE(full);
  const auto entries = static_cast<std::size_t>(std::count(full->begin(), full->end(), '%'));
  EXPECT_EQ(entries, 256u);
  EXPECT_NE(full->find(" fe80::b%" + scope_a), std::string::npos);

  // B's link goes down: A forgets it once it has been silent long enough (22 s and a rescan).
  ASSERT_EQ(sh(fmt::format("ip -n {} link set {} down", nets.ns_b, nets.dev_b)), 0);
  EXPECT_TRUE(rt.block_on(wait_line(a.get(), "@@ PEER DEL fe80::b " + scope_a, 45s))) << dump();
}

}  // namespace
}  // namespace cvn::interface::auto_namespace_test
