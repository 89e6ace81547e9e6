// UDP interfaces on loopback, on the deterministic runtime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvn/interface/udp.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"

namespace cvn::interface::udp_test {
namespace {

using namespace std::chrono_literals;
using Fixture = test::InterfaceFixture;
namespace log = platform::log;

// Config and sender are taken by value, so they live in the coroutine frame for as long as the
// spawn is suspended.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn(UdpInterfaceConfig config, std::uint64_t id,
                                                                      transport::TransportMessageSender main) {
  co_return co_await udp::spawn_udp_interface(std::move(config), id, std::move(main));
}

// The address the interface named `name` logged when it bound.
platform::SocketAddr bound_addr(const log::MemorySink& sink, const std::string& name) {
  // The first matching record wins, so the names within one sink must differ. The sink has to
  // exist before the spawn, or the bind record is missed.
  for (const auto& r : sink.records()) {
    if (r.message == "UDP interface bound" && r.field("name") == name) {
      return platform::SocketAddr::parse(*r.field("addr")).value();
    }
  }
  // ADD_FAILURE records the failure without returning. The ASSERT macros cannot be used here
  // because they need a void function.
  ADD_FAILURE() << "no bind logged for " << name;
  return {};
}

UdpInterfaceConfig listening_on(const std::string& name, const std::string& ip) {
  UdpInterfaceConfig c(name);
  c.listen_ip = ip;
  return c;
}

TEST(UdpInterface, PacketsTravelBetweenTwoInterfacesOnLoopback) {
  // Each address family gets its own sink and fixture, so records and counters from the IPv4 round
  // cannot leak into the IPv6 one.
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    log::MemorySink sink(log::Level::Info);
    Fixture f;
    // b comes up first because its port is known only after the bind, and a needs that port as its
    // forward port.
    auto b = f.in_task(spawn(listening_on("b", ip), 2, f.main));
    ASSERT_TRUE(b.has_value()) << ip << ": " << b.error().message();
    const auto b_addr = bound_addr(sink, "b");
    EXPECT_NE(b_addr.port(), 0) << "the system picks a port when none is configured";

    UdpInterfaceConfig ac = listening_on("a", ip);
    ac.listen_port = 0;
    ac.forward_ip = ip;
    ac.forward_port = b_addr.port();
    auto a = f.in_task(spawn(ac, 1, f.main));
    ASSERT_TRUE(a.has_value()) << ip << ": " << a.error().message();
    ASSERT_TRUE(test::register_handle(f.main, *a));
    ASSERT_TRUE(test::register_handle(f.main, *b));

    // Neither config sets these values, so they are the defaults. The 2048-byte packet sent below
    // still gets through whole, although it is longer than the MTU of 1064.
    EXPECT_EQ(a->bitrate, 10'000'000u);
    EXPECT_EQ(a->mtu, 1064u);
    EXPECT_EQ(a->packet_capacity.clear_mtu, 500u);
    EXPECT_EQ(a->packet_capacity.wire_mtu, 1064u);
    EXPECT_FALSE(a->packet_capacity.link_mtu_growth);
    EXPECT_TRUE(a->online->load());
    EXPECT_TRUE(a->allows_outbound);

    // The last packet fills the receive buffer exactly and is still whole.
    const std::vector<Bytes> sent = {Bytes{0x7E}, Bytes(500, 0xAB), Bytes(2048, 0x01)};
    for (const auto& p : sent) ASSERT_TRUE(a->outbound_queue.try_send(make_shared_bytes(p)));
    ASSERT_TRUE(f.rt.run_until([&] { return f.actor.inbound.size() == sent.size(); }, 0ms)) << ip;
    EXPECT_EQ(f.actor.packets_of(2), sent) << ip;
    // Both counters hold payload bytes only: 1 + 500 + 2048 = 2549, with nothing added for UDP or
    // IP headers.
    EXPECT_EQ(a->tx_bytes->load(), 1u + 500u + 2048u);
    EXPECT_EQ(b->rx_bytes->load(), 1u + 500u + 2048u);
    a->task.abort();
    b->task.abort();
  }
}

// Sends from a plain socket, so a test can put datagrams on the wire that did not come through an
// interface. Failures use EXPECT because ASSERT contains a plain return, which a coroutine does
// not allow.
asio::awaitable<void> send_raw(platform::SocketAddr to, std::vector<Bytes> datagrams) {
  auto s = co_await platform::UdpSocket::bind(platform::SocketAddr(platform::IpAddr::v4({127, 0, 0, 1}), 0));
  for (const auto& d : datagrams) {
    auto sent = co_await s->send_to(d, to);
    EXPECT_TRUE(sent.has_value());
  }
}

TEST(UdpInterface, OverlongAndEmptyDatagramsDeliverNothing) {
  log::MemorySink sink(log::Level::Debug);
  Fixture f;
  auto b = f.in_task(spawn(listening_on("b", "127.0.0.1"), 2, f.main));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(test::register_handle(f.main, *b));
  // Loopback keeps the order, so once the last one arrives the others have been seen.
  f.in_task(send_raw(bound_addr(sink, "b"), {Bytes(3000, 0x55), Bytes{}, Bytes(10, 0x66)}));
  ASSERT_TRUE(f.rt.run_until([&] { return !f.actor.inbound.empty(); }, 0ms));
  // Running on until idle lets a late or unwanted delivery show up before the exact comparison
  // below.
  f.rt.run_until_idle();
  EXPECT_EQ(f.actor.packets_of(2), (std::vector<Bytes>{Bytes(10, 0x66)}));
  // Only the delivered datagram counts: 10 bytes, not 3010.
  EXPECT_EQ(b->rx_bytes->load(), 10u);
  // The count is exactly one because the 3000-byte datagram exceeds the 2048-byte buffer, while
  // the empty one is not reported as overlong. Neither takes the interface offline.
  EXPECT_EQ(sink.count("UDP read: dropped datagram longer than the receive buffer"), 1u);
  EXPECT_TRUE(b->online->load());
  b->task.abort();
}

TEST(UdpInterface, WithoutForwardAddressPacketsAreDropped) {
  log::MemorySink sink(log::Level::Debug);
  Fixture f;
  UdpInterfaceConfig c = listening_on("a", "127.0.0.1");
  c.forward_ip = "127.0.0.1";  // a port is missing, so there is no forward address
  auto a = f.in_task(spawn(c, 1, f.main));
  ASSERT_TRUE(a.has_value());
  // The queue accepts packets even without a forward address. They are dropped on the write side,
  // once per packet, and never reach tx_bytes.
  ASSERT_TRUE(a->outbound_queue.try_send(make_shared_bytes(Bytes{1, 2, 3})));
  ASSERT_TRUE(a->outbound_queue.try_send(make_shared_bytes(Bytes{4})));
  f.rt.run_until_idle();
  EXPECT_EQ(sink.count("UDP write: no forward address configured, dropping packet"), 2u);
  EXPECT_EQ(a->tx_bytes->load(), 0u);
  a->task.abort();
}

TEST(UdpInterface, DeviceFillsOnlyMissingAddresses) {
  struct Case {
    const char* what;
    bool listen_set;
    bool forward_set;
    bool ok;
  };
  // The device does not exist, so a spawn succeeds only if the device is not needed. With just the
  // listen address given, the forward address still has to come from it and the spawn fails.
  for (const auto& c : {Case{"device alone", false, false, false}, Case{"listen address given", true, false, false},
                        Case{"both addresses given", true, true, true}}) {
    Fixture f;
    UdpInterfaceConfig cfg("u");
    cfg.device = "cvn-no-dev0";
    if (c.listen_set) cfg.listen_ip = "127.0.0.1";
    if (c.forward_set) {
      cfg.forward_ip = "127.0.0.1";
      cfg.forward_port = 9;
    }
    auto h = f.in_task(spawn(cfg, 1, f.main));
    ASSERT_EQ(h.has_value(), c.ok) << c.what;
    if (h) {
      h->task.abort();
    } else {
      EXPECT_EQ(h.error().message(), "unavailable: UDP device 'cvn-no-dev0' not found or has no IPv4 broadcast address")
          << c.what;
    }
  }
}

TEST(UdpInterface, ListenAddressInUseFailsTheSpawn) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  auto a = f.in_task(spawn(listening_on("a", "127.0.0.1"), 1, f.main));
  ASSERT_TRUE(a.has_value());
  UdpInterfaceConfig c = listening_on("b", "127.0.0.1");
  // Taking the port that a really holds makes the clash certain without relying on a fixed port
  // number being free.
  c.listen_port = bound_addr(sink, "a").port();
  auto b = f.in_task(spawn(c, 2, f.main));
  ASSERT_FALSE(b.has_value());
  ASSERT_TRUE(b.error().is<InterfaceError::Io>());
  EXPECT_EQ(b.error().get<InterfaceError::Io>()->error.raw_os_error(), EADDRINUSE);
  a->task.abort();
}

TEST(UdpInterface, ClosedActorChannelTakesTheInterfaceOffline) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  auto b = f.in_task(spawn(listening_on("b", "127.0.0.1"), 2, f.main));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(test::register_handle(f.main, *b));
  // Registration has to be finished before the actor goes away, hence one idle run before the
  // abort and one after it to let the abort take effect.
  f.rt.run_until_idle();
  f.actor_task.abort();  // the actor's receiver goes with its task
  f.rt.run_until_idle();
  f.in_task(send_raw(bound_addr(sink, "b"), {Bytes{1}}));
  // The datagram gives the interface something to deliver. The delivery fails on the closed
  // channel and the task ends by itself, so this test needs no abort on b.
  ASSERT_TRUE(f.rt.run_until([&] { return b->task.is_finished(); }, 0ms));
  EXPECT_EQ(sink.count("transport channel closed"), 1u);
  EXPECT_FALSE(b->online->load());
}

}  // namespace
}  // namespace cvn::interface::udp_test
