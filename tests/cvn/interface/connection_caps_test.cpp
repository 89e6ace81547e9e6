// Bounds on the connections a listening server holds: the counting itself, and floods of real
// connections on loopback against the TCP, backbone and local-socket servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cvn/interface/backbone.hpp"
#include "cvn/interface/connection_caps.hpp"
#include "cvn/interface/fast_flap.hpp"
#include "cvn/interface/local.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/test/support.hpp"

namespace cvn::interface::connection_caps_test {
namespace {

using namespace std::chrono_literals;
using platform::IpAddr;
using platform::Runtime;

IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }

// ---- the counting ----

TEST(ConnectionCaps, PerAddressAndPerServerCapsFreedWhenASlotGoes) {
  ConnectionCaps caps(5, 2);
  std::list<ConnectionCaps::Slot> held;  // a slot moves but is never assigned
  auto take = [&](std::optional<IpAddr> from) {
    auto s = caps.admit(from);
    if (!s) return std::optional<ConnectionCaps::Refusal>(s.error());
    held.push_back(std::move(*s));
    return std::optional<ConnectionCaps::Refusal>();
  };
  EXPECT_FALSE(take(ip("192.0.2.1")));
  EXPECT_FALSE(take(ip("192.0.2.1")));
  auto over = take(ip("192.0.2.1"));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->over, ConnectionCaps::Over::Address);
  EXPECT_EQ(over->limit, 2u);
  // IPv6 counts by its /64: a peer rotating the low half stays one key; the next /64 does not.
  EXPECT_FALSE(take(ip("2001:db8:0:1::1")));
  EXPECT_FALSE(take(ip("2001:db8:0:1:ffff::2")));
  EXPECT_EQ(take(ip("2001:db8:0:1:abcd::3"))->over, ConnectionCaps::Over::Address);
  EXPECT_EQ(caps.open_from(ip("2001:db8:0:1::99")), 2u);
  EXPECT_FALSE(take(ip("2001:db8:0:2::1")));
  // Without an address only the server's cap applies; it is full now (five open).
  EXPECT_EQ(caps.open(), 5u);
  over = take(std::nullopt);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->over, ConnectionCaps::Over::Server);
  EXPECT_EQ(over->limit, 5u);
  EXPECT_EQ(over->refused, 3u);
  // A freed place is taken again, by address and by server.
  held.erase(held.begin());
  EXPECT_EQ(caps.open_from(ip("192.0.2.1")), 1u);
  EXPECT_FALSE(take(ip("192.0.2.1")));
  held.clear();
  EXPECT_EQ(caps.open(), 0u);
  EXPECT_EQ(caps.open_from(ip("192.0.2.1")), 0u);
}

TEST(ConnectionCaps, AddressKeys) {
  struct Case {
    const char* from;
    std::uint32_t scope;
    AddressKey key;
  };
  const std::vector<Case> cases = {
      {"198.51.100.7", 0, {ip("198.51.100.7"), 0}},
      {"::ffff:198.51.100.7", 0, {ip("198.51.100.7"), 0}},
      {"2001:db8:1:2:3:4:5:6", 0, {ip("2001:db8:1:2::"), 0}},
      {"2001:db8:1:2:3:4:5:6", 9, {ip("2001:db8:1:2::"), 0}},  // a global address has no scope
      // Link-local addresses share fe80::/64 on every link: whole, with the device's scope.
      {"fe80::1", 3, {ip("fe80::1"), 3}},
      {"fe80::1:2:3:4", 4, {ip("fe80::1:2:3:4"), 4}},
      {"febf::1", 3, {ip("febf::1"), 3}},
      {"fec0::1", 3, {ip("fec0::"), 0}},  // outside fe80::/10
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(ip(c.from), c.scope), c.key) << c.from << "%" << c.scope;
  EXPECT_EQ(address_key(platform::SocketAddr(ip("fe80::1"), 80, 3)).to_string(), "fe80::1%3");
}

// Link-local peers on one device count apart, and so does one address on two devices.
TEST(ConnectionCaps, LinkLocalPeersCountByAddressAndDevice) {
  ConnectionCaps caps(100, 2);
  std::list<ConnectionCaps::Slot> held;
  const auto from = [](const char* a, std::uint32_t scope) { return platform::SocketAddr(ip(a), 4242, scope); };
  for (int i = 0; i < 2; ++i) {
    auto s = caps.admit(from("fe80::1", 3));
    ASSERT_TRUE(s.has_value());
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(caps.admit(from("fe80::1", 3)).has_value());
  auto neighbour = caps.admit(from("fe80::2", 3));
  EXPECT_TRUE(neighbour.has_value()) << "another host on the link";
  auto other_device = caps.admit(from("fe80::1", 4));
  EXPECT_TRUE(other_device.has_value()) << "another link";
  EXPECT_EQ(caps.open_from(from("fe80::1", 3)), 2u);
}

// A host on the link that takes a new interface id for every connection is held by the cap on
// all link-local peers of its device, which leaves other devices and global peers alone.
TEST(ConnectionCaps, LinkLocalPeersRotatingInterfaceIdsAreHeldPerDevice) {
  platform::DescriptorBudget budget(10'000, 0);
  ConnectionCaps caps(1000, 2, &budget);
  std::list<ConnectionCaps::Slot> held;
  const auto rotated = [](std::uint32_t i, std::uint32_t scope) {
    auto b = ip("fe80::").v6_bytes();
    b[12] = static_cast<std::uint8_t>(i >> 24);
    b[13] = static_cast<std::uint8_t>(i >> 16);
    b[14] = static_cast<std::uint8_t>(i >> 8);
    b[15] = static_cast<std::uint8_t>(i);
    return platform::SocketAddr(IpAddr::v6(b), 4242, scope);
  };
  std::uint32_t admitted = 0;
  std::optional<ConnectionCaps::Refusal> refusal;
  for (std::uint32_t i = 1; i <= 400 && !refusal; ++i) {
    auto s = caps.admit(rotated(i, 3));
    if (!s) {
      refusal = s.error();
      break;
    }
    held.push_back(std::move(*s));
    ++admitted;
  }
  EXPECT_EQ(admitted, kMaxLinkLocalConnectionsPerDevice);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->over, ConnectionCaps::Over::Device);
  EXPECT_EQ(refusal->limit, 256u);
  EXPECT_TRUE(caps.admit(rotated(1, 4)).has_value()) << "another device";
  EXPECT_TRUE(caps.admit(ip("2001:db8::1")).has_value()) << "a global peer";
  held.pop_front();
  EXPECT_TRUE(caps.admit(rotated(9999, 3)).has_value()) << "a place freed on the device";
}

// Servers share the process's budget: together their peers hold no more than it leaves beside the
// control share, whatever each server's own cap, and a refusal names the budget.
TEST(ConnectionCaps, AllServersTogetherStayWithinTheProcessBudget) {
  platform::DescriptorBudget budget(10, 4);
  ConnectionCaps tcp(1024, 64, &budget);
  ConnectionCaps backbone(1024, 64, &budget);
  std::list<ConnectionCaps::Slot> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::move(tcp.admit(ip("192.0.2.1")).value()));
  for (int i = 0; i < 3; ++i) held.push_back(std::move(backbone.admit(ip("198.51.100.1")).value()));
  auto over = backbone.admit(ip("198.51.100.2"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().over, ConnectionCaps::Over::Process);
  EXPECT_EQ(over.error().limit, 10u);
  EXPECT_FALSE(tcp.admit(std::nullopt).has_value());
  EXPECT_TRUE(budget.take(platform::DescriptorBudget::Claim::Control).has_value()) << "the control share stays free";
  held.pop_front();
  EXPECT_EQ(tcp.open(), 2u);
  EXPECT_TRUE(backbone.admit(ip("198.51.100.2")).has_value()) << "a place freed by one server serves another";
}

// The servers admit and their connections end on every worker thread at once, and the control
// plane takes its places meanwhile: no cap is ever overrun, the control share is always there,
// and every count is back to nothing when the last place goes.
TEST(ConnectionCaps, ServersOnSeveralThreadsKeepTheirCapsAndTheBudget) {
  constexpr std::size_t kPlaces = 24;
  constexpr std::size_t kShare = 4;
  constexpr std::size_t kPerServer = 12;
  platform::DescriptorBudget budget(kPlaces, kShare);
  ConnectionCaps servers[2] = {ConnectionCaps(kPerServer, 3, &budget), ConnectionCaps(kPerServer, 3, &budget)};
  // At most what the caps hold: raised after an admission, lowered before its place goes.
  std::atomic<std::size_t> holding[2] = {0, 0};
  std::atomic<std::size_t> most[2] = {0, 0};
  std::atomic<std::size_t> refused{0};
  const char* const from[] = {"192.0.2.1", "192.0.2.2", "198.51.100.1", "2001:db8::1", "2001:db8::2"};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      std::deque<std::pair<std::size_t, ConnectionCaps::Slot>> held;
      for (std::size_t i = 0; i < 3000; ++i) {
        const std::size_t s = (i + w) % 2;
        if (auto slot = servers[s].admit(ip(from[(i * 7 + w) % 5]))) {
          const std::size_t now = holding[s].fetch_add(1) + 1;
          for (std::size_t m = most[s].load(); now > m && !most[s].compare_exchange_weak(m, now);) {}
          held.emplace_back(s, std::move(*slot));
        } else {
          refused.fetch_add(1);
        }
        if (held.size() > 5 || (i % 3 == 0 && !held.empty())) {
          holding[held.front().first].fetch_sub(1);
          held.pop_front();
        }
      }
      for (auto& [s, slot] : held) holding[s].fetch_sub(1);
    });
  }
  std::size_t control_refused = 0;
  workers.emplace_back([&] {
    std::deque<platform::DescriptorBudget::Place> held;
    for (int i = 0; i < 6000; ++i) {
      if (held.size() < kShare) {
        if (auto place = budget.take(platform::DescriptorBudget::Claim::Control)) {
          held.push_back(std::move(*place));
        } else {
          ++control_refused;
        }
      } else {
        held.pop_front();
      }
    }
  });
  for (auto& t : workers) t.join();
  EXPECT_EQ(control_refused, 0u) << "the control share went to peers";
  EXPECT_GT(refused.load(), 0u) << "the caps were never full: nothing contested";
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_LE(most[s].load(), kPerServer) << s;
    EXPECT_EQ(servers[s].open(), 0u) << s;
    for (const char* a : from) EXPECT_EQ(servers[s].open_from(ip(a)), 0u) << s << " " << a;
  }
  EXPECT_EQ(budget.taken(), 0u);
}

TEST(ConnectionCaps, WarningsAreThinnedToTheFirstFewThenPowersOfTwo) {
  std::vector<std::uint64_t> warned;
  for (std::uint64_t n = 1; n <= 2000; ++n)
    if (worth_warning(n)) warned.push_back(n);
  EXPECT_EQ(warned, (std::vector<std::uint64_t>{1, 2, 3, 4, 8, 16, 32, 64, 128, 256, 512, 1024}));
}

// ---- floods of real connections ----

// A non-blocking connection to 127.0.0.1:`port` from `source` (any 127/8 address is local).
int connect_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  return fd;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(r == 0 || errno == EINPROGRESS || errno == EAGAIN) << std::strerror(errno);
  return fd;
}

// The server closed this connection (end of stream or reset); false while it is open.
bool closed_by_server(int fd) {
  char c = 0;
  const auto n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

enum class Server { Tcp, Backbone, Local };

const char* name_of(Server s) {
  switch (s) {
    case Server::Tcp: return "TCP server";
    case Server::Backbone: return "backbone server";
    case Server::Local: return "local server";
  }
  return "";
}

struct FloodRig {
  platform::log::MemorySink sink{platform::log::Level::Info};
  test::InterfaceFixture f;
  test::TempDir dir;
  std::pair<AcceptedSender, AcceptedReceiver> accepted =
      platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  std::optional<InterfaceHandle> parent;
  std::vector<InterfaceHandle> children;
  std::vector<int> fds;
  std::uint16_t port = 0;

  explicit FloodRig(Server kind) {
    auto ids = std::make_shared<std::atomic<std::uint64_t>>(10);
    auto started = f.in_task(start(kind, ids));
    EXPECT_TRUE(started.has_value());
    parent = std::move(*started);
    if (kind == Server::Tcp) {
      const auto listening = sink.find("TCP server listening");
      const std::optional<std::string> addr = listening ? listening->field("addr") : std::nullopt;
      port = platform::SocketAddr::parse(addr.value_or("")).value().port();
    }
  }
  ~FloodRig() {
    for (int fd : fds) ::close(fd);
    if (parent) parent->task.abort();
    for (auto& c : children) c.task.abort();
  }
  std::string socket_path() const { return (dir.path() / "shared.sock").string(); }

  asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> start(
      Server kind, std::shared_ptr<std::atomic<std::uint64_t>> ids) {
    const auto& clock = Runtime::current()->clock();
    if (kind == Server::Local) {
      LocalClientConfig config{socket_path(), "shared"};
      co_return co_await local::spawn_local_server(std::move(config), std::move(ids), f.main, accepted.first, clock);
    }
    if (kind == Server::Backbone) {
      auto listener = co_await platform::TcpListener::bind("127.0.0.1:0");
      EXPECT_TRUE(listener.has_value());
      port = listener->local_addr().value().port();
      FastFlapRuntime flap{clock, std::make_shared<FastFlapTable>()};
      co_return backbone::spawn_backbone_server_on_listener(BackboneServerConfig("bb", "127.0.0.1", 0), 1,
                                                            std::move(ids), f.main, accepted.first, std::move(flap),
                                                            std::move(*listener), clock);
    }
    TcpServerConfig config("gw", "127.0.0.1", 0);
    co_return co_await tcp::spawn_tcp_server(std::move(config), std::move(ids), f.main, accepted.first, 1, clock);
  }

  // Accepts until `open` children exist and the last connection made is closed by the server.
  bool settle(std::size_t open) {
    return f.rt.run_until([&] {
      while (auto h = accepted.second.try_recv()) children.push_back(std::move(*h));
      return children.size() == open && closed_by_server(fds.back());
    });
  }
  std::size_t closed() const {
    std::size_t n = 0;
    for (int fd : fds) n += closed_by_server(fd) ? 1 : 0;
    return n;
  }
};

TEST(ConnectionCapsFlood, TwoThousandConnectionsFromOneAddressLeaveSixtyFourOpen) {
  for (const Server kind : {Server::Tcp, Server::Backbone}) {
    FloodRig rig(kind);
    for (int i = 0; i < 2000; ++i) rig.fds.push_back(connect_from("127.0.0.1", rig.port));
    ASSERT_TRUE(rig.settle(kMaxConnectionsPerAddress)) << name_of(kind);
    EXPECT_EQ(rig.closed(), 2000 - kMaxConnectionsPerAddress) << name_of(kind);
    // Thinned: refusals 1-4, then the powers of two up to 1,024.
    const std::string warning = std::string(name_of(kind)) + ": refusing connection over a cap";
    EXPECT_EQ(rig.sink.count(warning), 12u) << name_of(kind);
    EXPECT_EQ(rig.sink.find(warning)->field("cap"), "per address");
    // Another address is still served, and a place freed by a closing peer is taken again.
    rig.fds.push_back(connect_from("127.0.0.2", rig.port));
    ASSERT_TRUE(rig.f.rt.run_until([&] {
      while (auto h = rig.accepted.second.try_recv()) rig.children.push_back(std::move(*h));
      return rig.children.size() == kMaxConnectionsPerAddress + 1;
    }));
    // Registered as the pump would, the first child can deregister itself when its peer closes.
    ASSERT_TRUE(test::register_handle(rig.f.main, rig.children.front()));
    ::close(rig.fds.front());
    rig.fds.front() = connect_from("127.0.0.3", rig.port);  // keep the vector's fds valid
    ASSERT_TRUE(rig.f.rt.run_until([&] { return rig.children.front().task.is_finished(); }));
    rig.fds.push_back(connect_from("127.0.0.1", rig.port));
    ASSERT_TRUE(rig.f.rt.run_until([&] {
      while (auto h = rig.accepted.second.try_recv()) rig.children.push_back(std::move(*h));
      return rig.children.size() == kMaxConnectionsPerAddress + 3;
    })) << name_of(kind);
    EXPECT_FALSE(closed_by_server(rig.fds.back())) << name_of(kind);
  }
}

TEST(ConnectionCapsFlood, AServerHoldsAtMostItsCapFromManyAddresses) {
  for (const Server kind : {Server::Tcp, Server::Local}) {
    FloodRig rig(kind);
    // 1,100 connections: from 20 addresses of 55 each for TCP, all local for the local socket.
    for (int i = 0; i < 1100; ++i) {
      const std::string source = "127.0.0." + std::to_string(2 + i % 20);
      rig.fds.push_back(kind == Server::Local ? connect_unix(rig.socket_path()) : connect_from(source.c_str(), rig.port));
    }
    ASSERT_TRUE(rig.settle(kMaxServerConnections)) << name_of(kind);
    EXPECT_EQ(rig.closed(), 1100 - kMaxServerConnections) << name_of(kind);
    const std::string warning = std::string(name_of(kind)) + ": refusing connection over a cap";
    EXPECT_EQ(rig.sink.find(warning)->field("cap"), "per server") << name_of(kind);
  }
}

// A connection's place goes with its descriptor, and the descriptor with the child: a writer stuck
// on a peer that stopped sending but never reads neither outlives the child nor keeps the place.
TEST(ConnectionCapsFlood, APlaceGoesWithTheDescriptorWhenTheChildEnds) {
  test::InterfaceFixture f;
  f.rt.run_until_idle();
  const auto tasks_before = f.rt.live_tasks();
  ConnectionCaps caps(4, 4);
  auto listener = f.in_task(platform::TcpListener::bind(std::string("127.0.0.1:0")));
  ASSERT_TRUE(listener.has_value());
  const int peer = connect_from("127.0.0.1", listener->local_addr().value().port());
  auto stream = f.in_task(listener->accept());
  ASSERT_TRUE(stream.has_value());
  auto slot = caps.admit(stream->peer_addr().value());
  ASSERT_TRUE(slot.has_value());
  auto child = f.in_task([](platform::TcpStream s, transport::TransportMessageSender main,
                            ConnectionCaps::Slot place) -> asio::awaitable<InterfaceHandle> {
    co_return tcp::spawn_tcp_accepted(std::move(s), "gw/client_7", 7, 1, std::move(main), false, InterfaceMode::Full,
                                      std::move(place));
  }(std::move(*stream), f.main, std::move(*slot)));
  ASSERT_TRUE(test::register_handle(f.main, child));
  // Far more than the socket buffers hold: the writer blocks once they are full.
  const SharedBytes packet = make_shared_bytes(Bytes(1 << 20, 0x42));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(child.outbound_queue.try_send(packet).has_value());
  f.rt.run_until_idle();
  EXPECT_EQ(caps.open(), 1u);
  ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
  ASSERT_TRUE(f.rt.run_until([&] { return child.task.is_finished(); }));
  f.rt.run_until_idle();
  EXPECT_EQ(f.rt.live_tasks(), tasks_before) << "the stuck writer outlived the child, holding the descriptor";
  EXPECT_EQ(caps.open(), 0u);
  ::close(peer);
}

// An accept loop stopped while its hand-off waits for room takes the waiting child with it.
TEST(AcceptHandoff, AbortedWhileTheChannelIsFullClosesTheWaitingConnection) {
  platform::log::MemorySink sink{platform::log::Level::Info};
  test::InterfaceFixture f;
  f.rt.run_until_idle();
  const auto tasks_before = f.rt.live_tasks();
  auto [acc_tx, acc_rx] = platform::mpsc::channel<InterfaceHandle>(1).value();
  auto ids = std::make_shared<std::atomic<std::uint64_t>>(10);
  auto parent = f.in_task([](std::shared_ptr<std::atomic<std::uint64_t>> ids, transport::TransportMessageSender main,
                             AcceptedSender accepted) -> asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> {
    TcpServerConfig config("gw", "127.0.0.1", 0);
    co_return co_await tcp::spawn_tcp_server(std::move(config), std::move(ids), std::move(main), std::move(accepted), 1,
                                             Runtime::current()->clock());
  }(ids, f.main, acc_tx));
  ASSERT_TRUE(parent.has_value());
  const auto port = platform::SocketAddr::parse(*sink.find("TCP server listening")->field("addr")).value().port();
  const int first = connect_from("127.0.0.1", port);
  const int second = connect_from("127.0.0.1", port);
  // The first fills the channel; the second is accepted and waits for room.
  ASSERT_TRUE(f.rt.run_until([&] { return ids->load() == 12; }));
  f.rt.run_until_idle();
  parent->task.abort();
  EXPECT_TRUE(f.rt.run_until([&] { return closed_by_server(second); })) << "the waiting child kept its socket";
  // The handed-off child is the pump's to end; once it is, no task of the server is left (the
  // waiting child's reader would otherwise hold its half of the connection for ever).
  EXPECT_FALSE(closed_by_server(first));
  auto handed = acc_rx.try_recv();
  ASSERT_TRUE(handed.has_value());
  handed->task.abort();
  { auto gone = std::move(*handed); }  // its outbound queue closes, so its writer ends
  { auto gone = std::move(*parent); }
  f.rt.run_until_idle();
  EXPECT_EQ(f.rt.live_tasks(), tasks_before) << "a child outlived its accept loop";
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace cvn::interface::connection_caps_test
