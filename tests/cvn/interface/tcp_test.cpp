// TCP client and server interfaces on loopback, on the deterministic runtime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/interface.hpp"

namespace cvn::interface::tcp_test {
namespace {

using namespace std::chrono_literals;
using platform::Runtime;
using transport::TransportMessage;

using Fixture = test::InterfaceFixture;

// A coroutine only so that Runtime::current() is read inside the runtime; the spawn itself is not
// awaited and returns before any connection exists.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> client(TcpClientConfig config, std::uint64_t id,
                                                                       transport::TransportMessageSender main) {
  co_return tcp::spawn_tcp_client(std::move(config), id, std::move(main), Runtime::current()->clock());
}


TEST(TcpClient, FixedMtuBounds) {
  Fixture f;
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  struct Case {
    std::uint32_t mtu;
    bool ok;
  };
  // Both limits are inclusive: 500 and 262144 pass, and one step outside either is refused.
  for (const auto c : {Case{500, true}, Case{262144, true}, Case{499, false}, Case{262145, false}}) {
    TcpClientConfig cfg("c", "127.0.0.1", port);
    cfg.fixed_mtu = c.mtu;
    auto h = f.in_task(client(cfg, 3, f.main));
    // This has to be fatal, because the branches below read the handle or the error depending on
    // it.
    ASSERT_EQ(h.has_value(), c.ok) << c.mtu;
    if (c.ok) {
      EXPECT_EQ(h->mtu, c.mtu);
      EXPECT_EQ(h->packet_capacity.clear_mtu, c.mtu);
      // A fixed MTU sets the clear size only; the wire size stays 262144 even for the 500 case.
      EXPECT_EQ(h->packet_capacity.wire_mtu, 262144u);
      // Nobody listens on the port, so the task would otherwise go on trying to connect.
      h->task.abort();
    } else {
      EXPECT_EQ(h.error().message(), "invalid configuration: fixed_mtu must be between 500 and 262144 clear packet bytes");
    }
  }
  // Without fixed_mtu the defaults apply, and the client may send although it is still offline.
  auto h = f.in_task(client(TcpClientConfig("c", "127.0.0.1", port), 4, f.main));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->mtu, 8192u);
  EXPECT_EQ(h->bitrate, 10'000'000u);
  EXPECT_FALSE(h->online->load());
  EXPECT_TRUE(h->allows_outbound);
  EXPECT_FALSE(h->parent_interface_id.has_value());
  h->task.abort();
}

// Accepts one connection and reads until `want` HDLC packets arrived.
asio::awaitable<std::vector<Bytes>> accept_and_read(platform::TcpListener* listener, std::size_t want) {
  auto s = co_await listener->accept();
  EXPECT_TRUE(s.has_value());
  // The deframer lives outside the loop because a read can end in the middle of a frame; it
  // carries the partial frame over to the next read.
  HdlcDeframer d;
  std::vector<Bytes> got;
  std::vector<std::uint8_t> buf(4096);
  while (got.size() < want) {
    // An error or end of stream gives a short list, so the caller's comparison fails instead of
    // waiting for packets that cannot come.
    auto n = co_await s->read(buf);
    if (!n || *n == 0) break;
    for (auto& p : d.feed(ByteSpan(buf.data(), *n))) got.push_back(std::move(p));
  }
  co_return got;
}

asio::awaitable<platform::TcpListener> listen_loopback() {
  // Port 0 lets the system choose, and callers then ask the listener for local_port().
  const std::string any = "127.0.0.1:0";
  co_return std::move(*(co_await platform::TcpListener::bind(any)));
}

// Spawns the client and queues the packets before its task has run at all.
asio::awaitable<InterfaceHandle> client_with_queued(std::uint16_t port, transport::TransportMessageSender main,
                                                    std::vector<Bytes> packets) {
  // There is no co_await in this function, so the client's task gets no chance to run between the
  // spawn and the last try_send. The offline check confirms that the packets really are queued
  // ahead of the connection.
  auto h = tcp::spawn_tcp_client(TcpClientConfig("c", "127.0.0.1", port), 9, std::move(main),
                                 Runtime::current()->clock());
  EXPECT_TRUE(h.has_value());
  EXPECT_FALSE(h->online->load());
  for (const auto& p : packets) EXPECT_TRUE(h->outbound_queue.try_send(make_shared_bytes(p)));
  co_return std::move(*h);
}

TEST(TcpClient, PacketsQueuedBeforeConnectArriveInOrder) {
  Fixture f;
  auto listener = f.in_task(listen_loopback());
  std::vector<Bytes> sent;
  std::uint64_t total = 0;
  for (int i = 0; i < 200; ++i) {
    // Sizes run through 1 to 700 bytes without a regular pattern: packet 0 has 1 byte, packet 18
    // has 667 and packet 19 has 4. The fill byte is the index, so a swapped or lost packet shows
    // in the comparison. Packet 126 consists of 463 flag bytes, every one of which has to be
    // escaped.
    Bytes p(1 + (i * 37) % 700, static_cast<std::uint8_t>(i));
    p[0] = hdlc::FLAG;  // every packet needs escaping
    sent.push_back(p);
    // The client counts packet bytes before framing, so flags and escapes stay out of the expected
    // total.
    total += p.size();
  }
  auto h = f.in_task(client_with_queued(listener.local_port(), f.main, sent));
  // The listener was bound before the client was spawned, so the connection can wait in its
  // backlog until it is accepted here.
  auto got = f.in_task(accept_and_read(&listener, sent.size()));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(h.tx_bytes->load(), total);
  h.task.abort();
}

// One row holds the raw bytes put on the connection and the packets that must come out of them
// under the chosen framing.
struct InboundCase {
  const char* name;
  bool kiss;
  Bytes wire;
  std::vector<Bytes> packets;
};

asio::awaitable<platform::TcpStream> accept_one(platform::TcpListener* listener) {
  co_return std::move(*(co_await listener->accept()));
}

// The data is taken by value so that the coroutine owns it while the write is suspended. The
// result is dropped: a failed write shows up as packets that never arrive.
asio::awaitable<void> write_all(platform::TcpStream* s, Bytes data) { (void)co_await s->write_all(data); }

TEST(TcpClient, ReceivedFramesReachTheActor) {
  const std::vector<InboundCase> cases = {
      {"hdlc", false, [] {
         // An empty frame sits between two real ones and must produce no packet.
         Bytes w = hdlc::frame(Bytes{0x01, 0x7E});
         Bytes e = hdlc::frame(Bytes{});
         Bytes b = hdlc::frame(Bytes{0x02});
         w.insert(w.end(), e.begin(), e.end());
         w.insert(w.end(), b.begin(), b.end());
         return w;
       }(),
       {{0x01, 0x7E}, {0x02}}},
      {"kiss with a port nibble", true, [] {
         // In a KISS command byte the high nibble is the port and the low nibble the command, so
         // 0x10 is data for port 1 and must be accepted like 0x00. The payload starts with 0xC0,
         // the KISS frame delimiter, so it also needs escaping.
         Bytes w = kiss::frame_with_command(0x10, Bytes{0xC0, 0x05});
         // This variant appends to w, which puts both frames into a single write.
         kiss::frame_with_command_into(0x00, Bytes{0x06}, w);
         return w;
       }(),
       {{0xC0, 0x05}, {0x06}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto listener = f.in_task(listen_loopback());
    TcpClientConfig cfg("c", "127.0.0.1", listener.local_port());
    cfg.kiss_framing = c.kiss;
    auto h = f.in_task(client(cfg, 11, f.main));
    ASSERT_TRUE(test::register_handle(f.main, *h));
    auto server_side = f.in_task(accept_one(&listener));
    f.in_task(write_all(&server_side, c.wire));
    // The packets travel over a real socket, so the test polls for them; the comparison after the
    // loop would also catch any extra ones already received.
    ASSERT_TRUE(f.rt.run_until([&] { return f.actor.inbound.size() >= c.packets.size(); }, 1s)) << c.name;
    std::vector<Bytes> got;
    for (const auto& [id, p] : f.actor.inbound) {
      EXPECT_EQ(id, 11u);
      got.push_back(p);
    }
    EXPECT_EQ(got, c.packets) << c.name;
    // On TCP the receive counter holds packet bytes without framing: 2 + 1 = 3 in both cases.
    std::uint64_t total = 0;
    for (const auto& p : c.packets) total += p.size();
    EXPECT_EQ(h->rx_bytes->load(), total) << c.name;
    h->task.abort();
  }
}

// Each failed attempt logs this once, so the count of log records serves as the count of attempts
// in the reconnect tests.
std::size_t failures(const platform::log::MemorySink& sink) { return sink.count("TCP connect failed"); }

TEST(TcpClient, ReconnectWaitsDoubleUpToFiveMinutes) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  // The port is free and stays without a listener, so every connect attempt fails.
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  auto h = f.in_task(client(TcpClientConfig("c", "127.0.0.1", port), 12, f.main));
  // The first attempt is made at once, with no advance of the clock.
  f.rt.run_until_idle();
  ASSERT_EQ(failures(sink), 1u);
  // Attempts follow waits of 5, 10, 20, 40, 80, 160, 300 and 300 seconds.
  std::size_t expected = 1;
  // Each wait doubles the one before; after 160 the next would be 320, so it is cut to 300 and
  // stays there.
  for (const int wait : {5, 10, 20, 40, 80, 160, 300, 300}) {
    // Stopping 1 ms short of the wait and then adding that last millisecond proves both that the
    // attempt is not early and that it is not late.
    f.rt.advance(std::chrono::seconds(wait) - 1ms);
    EXPECT_EQ(failures(sink), expected) << "before the wait of " << wait << " s ended";
    f.rt.advance(1ms);
    ++expected;
    EXPECT_EQ(failures(sink), expected) << "after the wait of " << wait << " s";
  }
  // Nine failures in a row do not make the client give up, since this config sets no limit on the
  // tries.
  EXPECT_TRUE(f.actor.deregistered.empty());
  h->task.abort();
}

TEST(TcpClient, GivesUpAfterMaxTriesAndDeregisters) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  TcpClientConfig cfg("c", "127.0.0.1", port);
  // The limit counts the first attempt too: one at the start, one after 5 s, and then the client
  // ends without sitting out the 10 s wait.
  cfg.max_reconnect_tries = 2;
  auto h = f.in_task(client(cfg, 13, f.main));
  ASSERT_TRUE(test::register_handle(f.main, *h));
  f.rt.run_until_idle();
  EXPECT_EQ(failures(sink), 1u);
  // One failure is below the limit, so the task must still be alive and waiting.
  EXPECT_FALSE(h->task.is_finished());
  f.rt.advance(5s);
  EXPECT_EQ(failures(sink), 2u);
  EXPECT_EQ(sink.count("max reconnect tries reached"), 1u);
  // Giving up tells the actor exactly once, with the id given at the spawn.
  EXPECT_EQ(f.actor.deregistered, (std::vector<std::uint64_t>{13}));
  EXPECT_TRUE(h->task.is_finished());
}

TEST(TcpClient, EndedConnectionRetriesAfterFiveSecondsThenTen) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  // Held by pointer so that the listener can be destroyed in the middle of the test while the
  // client lives on.
  auto listener = std::make_unique<platform::TcpListener>(f.in_task(listen_loopback()));
  auto h = f.in_task(client(TcpClientConfig("c", "127.0.0.1", listener->local_port()), 14, f.main));
  ASSERT_TRUE(test::register_handle(f.main, *h));
  {
    // The accepted stream belongs to this block, and leaving the block closes the connection. The
    // listener is already gone by then, so each reconnect attempt must fail.
    auto server_side = f.in_task(accept_one(listener.get()));
    f.in_task(write_all(&server_side, hdlc::frame(Bytes{0x01})));
    // Receiving a packet first proves that the connection was in use, so what follows is the end
    // of a live connection and not a failed connect.
    ASSERT_TRUE(f.rt.run_until([&] { return !f.actor.inbound.empty(); }, 1ms));
    EXPECT_TRUE(h->online->load());
    listener.reset();  // nobody listens any more
  }
  ASSERT_TRUE(f.rt.run_until([&] { return sink.count("reconnecting in 5s") == 1; }, 1ms));
  EXPECT_FALSE(h->online->load());
  EXPECT_EQ(sink.count("TCP read: EOF"), 1u);
  f.rt.advance(5s - 1ms);
  // The lost connection itself is not counted as a failed connect, so the count is still zero
  // until the first retry.
  EXPECT_EQ(failures(sink), 0u);
  f.rt.advance(1ms);
  EXPECT_EQ(failures(sink), 1u);
  // The retry that failed doubles the wait, so the next attempt comes 10 s after it.
  f.rt.advance(10s - 1ms);
  EXPECT_EQ(failures(sink), 1u);
  f.rt.advance(1ms);
  EXPECT_EQ(failures(sink), 2u);
  h->task.abort();
}

asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> server(TcpServerConfig cfg,
                                                                       std::shared_ptr<std::atomic<std::uint64_t>> ids,
                                                                       transport::TransportMessageSender main,
                                                                       AcceptedSender accepted) {
  co_return co_await tcp::spawn_tcp_server(std::move(cfg), std::move(ids), std::move(main), std::move(accepted), 1,
                                           Runtime::current()->clock());
}

asio::awaitable<platform::TcpStream> connect_to(std::uint16_t port) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  co_return std::move(*(co_await platform::TcpStream::connect(target)));
}

// The servers here bind to port 0, so the real port is read from the log record. The sink must
// therefore exist before the server is spawned and must record Info.
std::uint16_t listening_port(const platform::log::MemorySink& sink) {
  auto r = sink.find("TCP server listening");
  EXPECT_TRUE(r.has_value());
  return platform::SocketAddr::parse(*r->field("addr")).value().port();
}

TEST(TcpServer, TwoConnectionsBecomeTwoChildrenAndClosingOneDeregistersExactlyIt) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  auto [acc_tx, acc_rx] = platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  // Accepted connections take their ids from this counter, and the id also ends the child's name:
  // 7 gives "gw/client_7", and the next is 8.
  auto ids = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto parent = f.in_task(server(TcpServerConfig("gw", "127.0.0.1", 0), ids, f.main, acc_tx));
  ASSERT_TRUE(parent.has_value()) << parent.error().message();
  // The parent only listens: it refuses outbound traffic and its queue is closed from the start,
  // while it still counts as online.
  EXPECT_FALSE(parent->allows_outbound);
  EXPECT_TRUE(parent->online->load());
  EXPECT_TRUE(parent->outbound_queue.is_closed());
  const std::uint16_t port = listening_port(sink);

  auto a = f.in_task(connect_to(port));
  auto b = f.in_task(connect_to(port));
  std::vector<InterfaceHandle> children;
  ASSERT_TRUE(f.rt.run_until(
      [&] {
        while (auto h = acc_rx.try_recv()) children.push_back(std::move(*h));
        return children.size() == 2;
      },
      1ms));
  // Registration is left to whoever receives the accepted handles; here the test does it, so the
  // actor knows both ids.
  for (const auto& c : children) ASSERT_TRUE(test::register_handle(f.main, c));
  EXPECT_EQ(children[0].name, "gw/client_7");
  EXPECT_EQ(children[1].name, "gw/client_8");
  for (const auto& c : children) {
    EXPECT_EQ(c.parent_interface_id, std::optional<std::uint64_t>(1));
    EXPECT_TRUE(c.online->load());
    EXPECT_TRUE(c.allows_outbound);
  }

  f.in_task(write_all(&a, hdlc::frame(Bytes{0xAA})));
  ASSERT_TRUE(f.rt.run_until([&] { return f.actor.inbound.size() == 1; }, 1ms));
  // Stream a connected first and so belongs to child 7; the id on the packet shows that the
  // traffic of the two connections is kept apart.
  EXPECT_EQ(f.actor.inbound[0], (std::pair<std::uint64_t, Bytes>{7, Bytes{0xAA}}));

  b.close();
  ASSERT_TRUE(f.rt.run_until([&] { return !f.actor.deregistered.empty(); }, 1ms));
  // The wait above ends at the first deregistration. Running until idle gives a wrong second one
  // time to appear before the list is compared.
  f.rt.run_until_idle();
  EXPECT_EQ(f.actor.deregistered, (std::vector<std::uint64_t>{8}));
  EXPECT_FALSE(children[1].online->load());
  EXPECT_TRUE(children[0].online->load());
  EXPECT_TRUE(children[1].task.is_finished());
  EXPECT_FALSE(children[0].task.is_finished());
  EXPECT_EQ(sink.count("accepted TCP client disconnected"), 1u);

  // The remaining child still carries packets both ways.
  ASSERT_TRUE(children[0].outbound_queue.try_send(make_shared_bytes(Bytes{0x7D})));
  std::vector<std::uint8_t> buf(64);
  // The pointers come in as parameters, which are copied into the coroutine's frame; captures
  // would stay in the closure object instead.
  auto n = f.in_task([](platform::TcpStream* s, std::vector<std::uint8_t>* buf) -> asio::awaitable<std::size_t> {
    co_return (co_await s->read(*buf)).value_or(0);
  }(&a, &buf));
  // The payload byte is the escape character itself, so the frame is four bytes long: flag, an
  // escaped pair, flag.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), hdlc::frame(Bytes{0x7D}));
  parent->task.abort();
  for (auto& c : children) c.task.abort();
}

// Returns 0 for an error as well as for end of stream, so 0 means that no more data came.
asio::awaitable<std::size_t> read_some(platform::TcpStream* s) {
  std::vector<std::uint8_t> buf(64);
  auto n = co_await s->read(buf);
  co_return n ? *n : 0;
}

TEST(TcpServer, ClosedAcceptedChannelStopsTheChildAndTheListener) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  auto [acc_tx, acc_rx] = platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  { auto gone = std::move(acc_rx); }
  auto ids = std::make_shared<std::atomic<std::uint64_t>>(20);
  auto parent = f.in_task(server(TcpServerConfig("gw", "127.0.0.1", 0), ids, f.main, acc_tx));
  ASSERT_TRUE(parent.has_value());
  const std::uint16_t port = listening_port(sink);
  // The listener starts normally although the receiver is gone. It takes a connection, and with it
  // a handle to pass on, to make it notice the closed channel and stop.
  auto a = f.in_task(connect_to(port));
  ASSERT_TRUE(f.rt.run_until([&] { return parent->task.is_finished(); }, 1ms));
  EXPECT_EQ(sink.count("handle registry channel closed, stopping accept loop"), 1u);
  EXPECT_FALSE(parent->online->load());
  // The child was dropped with its connection: the client reads end of stream.
  EXPECT_EQ(f.in_task(read_some(&a)), 0u);
  // Stopped before registration, it never reaches the actor.
  EXPECT_TRUE(f.actor.deregistered.empty());
}

TEST(TcpServer, DeviceWithoutAnAddressFailsTheSpawn) {
  Fixture f;
  auto [acc_tx, acc_rx] = platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  TcpServerConfig cfg("gw", "127.0.0.1", 0);
  // A device name takes part in choosing the address to listen on, so a device without one must
  // fail the spawn itself instead of leaving a listener that is offline.
  cfg.device = "cvn-no-dev0";
  auto parent = f.in_task(server(cfg, std::make_shared<std::atomic<std::uint64_t>>(1), f.main, acc_tx));
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().message(), "unavailable: no usable address on device 'cvn-no-dev0'");
}

TEST(TcpServer, ListensOnIpv6Loopback) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  auto [acc_tx, acc_rx] = platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  auto parent = f.in_task(server(TcpServerConfig("gw6", "::1", 0), std::make_shared<std::atomic<std::uint64_t>>(1),
                                 f.main, acc_tx));
  ASSERT_TRUE(parent.has_value()) << parent.error().message();
  // Parsing the logged address checks that the listener really is on IPv6 and yields the port the
  // system chose.
  const auto addr = platform::SocketAddr::parse(*sink.find("TCP server listening")->field("addr")).value();
  EXPECT_TRUE(addr.is_v6());
  auto h = f.in_task(client(TcpClientConfig("c6", "::1", addr.port()), 30, f.main));
  // The client being online and one handle waiting in the channel show both ends of the same
  // connection. The handle is only counted, not taken out.
  ASSERT_TRUE(f.rt.run_until([&] { return h->online->load() && acc_rx.len() == 1; }, 1ms));
  h->task.abort();
  parent->task.abort();
}

}  // namespace
}  // namespace cvn::interface::tcp_test
