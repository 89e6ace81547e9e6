// Addresses, resolution, TCP and UDP options, multicast and device enumeration on loopback.
#include "cvn/platform/net.hpp"

#include "cvn/test/runtime.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace cvn::platform::socket_test {
namespace {

using namespace std::chrono_literals;
using test::small_runtime;

// A view, not a copy: the string must live until the bytes are used. A temporary built inside a
// co_await expression lasts until that whole expression is done.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Text that does not parse fails the test but still gives a default address, so the caller never
// dereferences an empty result.
SocketAddr addr(const std::string& text) {
  auto a = SocketAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? *a : SocketAddr();
}

TEST(SocketAddr, ParsesAndPrintsItsTextForms) {
  struct Case {
    std::string text;
    bool ok;
    bool v6 = false;
    std::uint16_t port = 0;
    std::uint32_t scope = 0;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:80", true, false, 80},
      {"0.0.0.0:0", true, false, 0},
      {"[::1]:65535", true, true, 65535},
      {"[fe80::1%2]:42671", true, true, 42671, 2},
      {"[::ffff:127.0.0.1]:7", true, true, 7},
      {"::1:80", false},
      {"1.2.3.4", false},
      {"[::1]", false},
      {"1.2.3.4:65536", false},
      {"1.2.3.4:-1", false},
      {"[1.2.3.4]:80", false},
      {"localhost:80", false},
      {"[fe80::1%lo]:80", false},
      {"1.2.3.4:80x", false},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) {
      EXPECT_EQ(a.error().kind(), IoError::Kind::InvalidInput);
      continue;
    }
    EXPECT_EQ(a->is_v6(), c.v6) << c.text;
    EXPECT_EQ(a->port(), c.port) << c.text;
    EXPECT_EQ(a->scope_id(), c.scope) << c.text;
    EXPECT_EQ(a->to_string(), c.text);
  }
  EXPECT_EQ(IpAddr::parse("fe80:0:0:0:0:0:0:1")->to_string(), "fe80::1");
  // There are two zero runs of equal length here, and only one may be shortened: the first becomes
  // "::", the second stays as 0:0.
  EXPECT_EQ(IpAddr::parse("2001:db8:0:0:1:0:0:1")->to_string(), "2001:db8::1:0:0:1");
  // A scope belongs to a socket address, so the plain address parser refuses the % suffix that
  // SocketAddr accepts.
  EXPECT_FALSE(IpAddr::parse("fe80::1%2").has_value());
  EXPECT_TRUE(IpAddr::parse("::1")->is_loopback());
  EXPECT_TRUE(IpAddr::parse("127.9.9.9")->is_loopback());
  EXPECT_TRUE(IpAddr::parse("::")->is_unspecified());
}

TEST(Resolve, LiteralsAndNamesGiveAddressesWithThePort) {
  Runtime rt(small_runtime());
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  // An IPv6 literal is taken with or without brackets here, because the port is a separate
  // argument and the colons cannot be confused with it.
  std::vector<Case> cases = {
      {"127.0.0.1", {"127.0.0.1:4242"}},
      {"::1", {"[::1]:4242"}},
      {"[::1]", {"[::1]:4242"}},
  };
  for (const auto& c : cases) {
    auto r = rt.block_on(resolve(c.host, 4242));
    ASSERT_TRUE(r.has_value()) << c.host << ": " << r.error().message();
    std::vector<std::string> got;
    for (auto& a : *r) got.push_back(a.to_string());
    EXPECT_EQ(got, c.want) << c.host;
  }
  auto local = rt.block_on(resolve("localhost:9"));
  ASSERT_TRUE(local.has_value()) << local.error().message();
  // Without this check an empty answer would pass, since the loop below would have nothing to
  // test.
  ASSERT_FALSE(local->empty());
  for (auto& a : *local) {
    EXPECT_TRUE(a.ip().is_loopback()) << a.to_string();
    EXPECT_EQ(a.port(), 9);
  }
  // In turn: no port, an IPv6 address without the brackets that would set off its port, a port
  // above 65535, and nothing at all.
  for (std::string bad : {"localhost", "::1:80", "host:99999", ""}) {
    auto r = rt.block_on(resolve(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidInput) << bad;
  }
}

// A port on which nothing listens: bound, then released.
std::uint16_t refused_port(Runtime& rt, const std::string& host) {
  // Port 0 lets the kernel pick a free port. The listener is destroyed when this function returns,
  // which releases that port.
  auto l = rt.block_on(TcpListener::bind(host + ":0"));
  EXPECT_TRUE(l.has_value());
  return l ? l->local_addr()->port() : 1;
}

TEST(TcpStream, ConnectOverAListReachesTheAddressThatListens) {
  Runtime rt(small_runtime());
  std::uint16_t dead = refused_port(rt, "127.0.0.1");
  for (std::string live_host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(live_host);
    // The arguments are parameters taken by value, so they are copied into the coroutine's frame
    // and live as long as it does.
    rt.block_on([](std::string live_host, std::uint16_t dead) -> asio::awaitable<void> {
      auto listener = co_await TcpListener::bind(live_host + ":0");
      EXPECT_TRUE(listener.has_value());
      // ASSERT_* contains a plain return, which a coroutine may not have, so the tests check with
      // EXPECT_* and leave with co_return.
      if (!listener) co_return;
      SocketAddr live = *listener->local_addr();
      // The dead address comes first, so connect must get past a refusal to succeed. In the second
      // round the list also mixes families: an IPv4 address that refuses and an IPv6 one that
      // listens.
      std::vector<SocketAddr> list{addr("127.0.0.1:" + std::to_string(dead)), live};
      auto client = co_await TcpStream::connect(list);
      EXPECT_TRUE(client.has_value());
      if (!client) co_return;
      // The peer address tells which entry of the list was reached.
      EXPECT_EQ(*client->peer_addr(), live);
      auto server = co_await listener->accept();
      EXPECT_TRUE(server.has_value());
      // Each end must see the other's address: what the server calls its peer is the client's
      // local address.
      EXPECT_EQ(*server->peer_addr(), *client->local_addr());
      EXPECT_EQ(*server->local_addr(), live);
    }(live_host, dead));
  }
  auto none = rt.block_on(TcpStream::connect(std::vector<SocketAddr>{}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), IoError::Kind::InvalidInput);
  auto refused = rt.block_on(TcpStream::connect(addr("127.0.0.1:" + std::to_string(dead))));
  ASSERT_FALSE(refused.has_value());
  // The system's own error number has to survive, not just a general kind.
  EXPECT_EQ(refused.error().raw_os_error(), ECONNREFUSED);
}

TEST(TcpStream, ConnectsByName) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    // Listen on both loopback addresses, so whichever localhost gives first is reached.
    auto l4 = co_await TcpListener::bind(std::string("127.0.0.1:0"));
    EXPECT_TRUE(l4.has_value());
    if (!l4) co_return;
    std::uint16_t port = l4->local_addr()->port();
    // Takes the port the kernel chose for IPv4. The result is not checked, as the IPv4 listener
    // may be enough, but the variable must stay in scope to keep the listener open during the
    // connect.
    auto l6 = co_await TcpListener::bind("[::1]:" + std::to_string(port));
    auto c = co_await TcpStream::connect("localhost:" + std::to_string(port));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (c) {
      EXPECT_TRUE(c->peer_addr()->ip().is_loopback());
    }
  }());
}

// A connected pair on loopback.
struct TcpPair {
  // An end stays empty when its connect or accept failed, so callers check both before use.
  std::optional<TcpStream> client, server;
};

// Connecting before accepting works in one coroutine because the kernel completes the handshake
// and queues the connection on the listener. The listener closes on return, which does not affect
// the accepted stream.
asio::awaitable<TcpPair> tcp_pair(std::string host) {
  TcpPair p;
  auto l = co_await TcpListener::bind(host + ":0");
  EXPECT_TRUE(l.has_value());
  if (!l) co_return p;
  auto c = co_await TcpStream::connect(*l->local_addr());
  auto s = co_await l->accept();
  EXPECT_TRUE(c && s);
  if (c) p.client.emplace(std::move(*c));
  if (s) p.server.emplace(std::move(*s));
  co_return p;
}

TEST(TcpStream, OptionsReadBack) {
  Runtime rt(small_runtime());
  auto p = rt.block_on(tcp_pair("127.0.0.1"));
  ASSERT_TRUE(p.client && p.server);
  // A reference into `p`, which also keeps the server end open so that the connection stays up
  // while options are set.
  TcpStream& s = *p.client;
  EXPECT_EQ(*s.keepalive(), std::nullopt) << "keepalive starts off";
  for (bool on : {true, false}) {
    ASSERT_TRUE(s.set_nodelay(on).has_value());
    EXPECT_EQ(*s.nodelay(), on);
  }
  for (std::size_t size : {131072u, 1048576u}) {
    ASSERT_TRUE(s.set_send_buffer_size(size).has_value());
    ASSERT_TRUE(s.set_recv_buffer_size(size).has_value());
    // The kernel may double what it is given, and caps it at its configured maximum.
    EXPECT_GE(*s.send_buffer_size(), std::min<std::size_t>(size, 212992u));
    EXPECT_GE(*s.recv_buffer_size(), std::min<std::size_t>(size, 212992u));
  }
  for (TcpKeepalive k : {TcpKeepalive{5s, 2s, 12}, TcpKeepalive{10s, 9s, 5}}) {
    ASSERT_TRUE(s.set_keepalive(k).has_value());
    auto got = s.keepalive();
    // Two layers: the outer result says whether the query worked, the inner optional whether
    // keepalive is on.
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, k);
  }
  // Zero comes last, so a time-out that was set must also be cleared again.
  for (auto t : {24000ms, 45000ms, 0ms}) {
    ASSERT_TRUE(s.set_user_timeout(t).has_value());
    EXPECT_EQ(*s.user_timeout(), t);
  }
}

TEST(TcpStream, PeerReadsEndOfStreamAfterShutdownButCanStillAnswer) {
  Runtime rt(small_runtime());
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    rt.block_on([](std::string host) -> asio::awaitable<void> {
      auto p = co_await tcp_pair(host);
      if (!p.client || !p.server) co_return;
      EXPECT_TRUE((co_await p.client->write_all(bytes_of("last words"))).has_value());
      // Closes only the client's sending direction; its receiving direction stays open for the
      // reply below.
      EXPECT_TRUE(p.client->shutdown_write().has_value());
      std::string got;
      std::array<std::uint8_t, 64> buf{};
      // TCP keeps no message boundaries, so the ten bytes may come in several reads. A read of
      // zero bytes is the end of the stream that the shutdown caused.
      for (;;) {
        auto n = co_await p.server->read(buf);
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      EXPECT_EQ(got, "last words");
      EXPECT_TRUE((co_await p.server->write_all(bytes_of("reply"))).has_value());
      auto n = co_await p.client->read(buf);
      EXPECT_TRUE(n && *n == 5);
    }(host));
  }
}

TEST(TcpListener, DualStackListenerAcceptsIpv4Clients) {
  Runtime rt(small_runtime());
  struct Case {
    std::optional<bool> only_v6;
    bool v4_reaches;
  };
  for (auto c : {Case{false, true}, Case{true, false}}) {
    rt.block_on([](Case c) -> asio::awaitable<void> {
      auto l = co_await TcpListener::bind("[::]:0", TcpListener::Options{c.only_v6});
      EXPECT_TRUE(l.has_value());
      if (!l) co_return;
      // Both cases set the option, so it can be dereferenced here; the value is read back from the
      // socket.
      EXPECT_EQ(*l->only_v6(), *c.only_v6);
      auto port = l->local_addr()->port();
      auto client = co_await TcpStream::connect("127.0.0.1:" + std::to_string(port));
      EXPECT_EQ(client.has_value(), c.v4_reaches);
      // In the IPv6-only case nobody has connected, and an accept would wait forever.
      if (!client) co_return;
      auto server = co_await l->accept();
      EXPECT_TRUE(server.has_value());
      // The IPv4 client shows as an IPv4-mapped IPv6 address.
      EXPECT_EQ(server->peer_addr()->ip().to_string(), "::ffff:127.0.0.1");
    }(c));
  }
}

// Passes on what it reads in pieces of at most 64 bytes. On end of stream or an error it returns,
// which destroys `tx`, the channel's only sender, and so lets tcp_pump_writes finish.
asio::awaitable<void> tcp_pump_reads(StreamReadHalf rd, mpsc::Sender<Bytes> tx) {
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto n = co_await rd.read(buf);
    if (!n || *n == 0) co_return;
    (void)co_await tx.send(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)));
  }
}

// Runs until recv yields nothing, which happens once the sender is gone and the queued pieces are
// drained.
asio::awaitable<void> tcp_pump_writes(StreamWriteHalf wr, mpsc::Receiver<Bytes> rx) {
  while (auto b = co_await rx.recv()) (void)co_await wr.write_all(*b);
}

TEST(TcpStream, HalvesWorkFromTwoTasks) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    auto p = co_await tcp_pair("127.0.0.1");
    if (!p.client || !p.server) co_return;
    auto halves = p.server->into_split();
    EXPECT_TRUE(halves.has_value());
    if (!halves) co_return;
    // With room for four pieces, a slow writer makes the reader's send wait, so the echo cannot
    // pile up in memory.
    auto ch = mpsc::channel<Bytes>(4);
    auto reader = spawn(tcp_pump_reads(std::move(halves->first), std::move(ch->first)));
    auto writer = spawn(tcp_pump_writes(std::move(halves->second), std::move(ch->second)));
    std::string sent(200000, 'z');  // more than the socket buffers, so both halves wait at times
    // Gives a, h, o, v, c and so on. As 7 and 26 share no factor, 26 letters pass before the
    // pattern repeats, so most losses or swaps would show in the comparison.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7) % 26);
    auto [crd, cwr] = *p.client->into_split();
    // Sending needs a task of its own. If this coroutine wrote everything before reading, the echo
    // would fill the buffers on the way back, the server would stop reading, and both sides would
    // wait forever. The data is taken by value because bytes_of only views it.
    auto feeder = spawn([](StreamWriteHalf w, std::string data) -> asio::awaitable<bool> {
      co_return (co_await w.write_all(bytes_of(data))).has_value();
    }(std::move(cwr), sent));
    std::string got;
    std::array<std::uint8_t, 4096> buf{};
    // The end travels round the loop: the feeder finishes and its write half is destroyed, the
    // server's reader sees the end and drops the sender, the writer drains the channel and ends,
    // and then this read gives zero.
    for (;;) {
      auto n = co_await crd.read(buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got.size(), sent.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 200000 characters.
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(*co_await feeder.join());
    (void)co_await reader.join();
    (void)co_await writer.join();
  }());
}

// Two sockets that cannot share a port: the first address of the list fails, the second binds.
TEST(UdpSocket, BindTriesEachAddressAndReportsTheLastError) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    auto taken = co_await UdpSocket::bind(std::string("127.0.0.1:0"));
    EXPECT_TRUE(taken.has_value());
    if (!taken) co_return;
    SocketAddr busy = *taken->local_addr();
    // `taken` stays open to the end of the coroutine, so the first entry is certain to be in use;
    // the second asks for a free port.
    std::vector<SocketAddr> list{busy, addr("127.0.0.1:0")};
    auto second = co_await UdpSocket::bind(std::move(list));
    EXPECT_TRUE(second.has_value());
    if (second) {
      EXPECT_NE(second->local_addr()->port(), busy.port());
    }
    // With no other address to fall back on, the bind error itself must come out.
    auto only_busy = co_await UdpSocket::bind(busy);
    EXPECT_FALSE(only_busy.has_value());
    if (!only_busy) {
      EXPECT_EQ(only_busy.error().raw_os_error(), EADDRINUSE);
    }
    auto none = co_await UdpSocket::bind(std::vector<SocketAddr>());
    EXPECT_FALSE(none.has_value());
  }());
}

TEST(UdpSocket, ReceiveReportsSizeSenderAndTruncation) {
  Runtime rt(small_runtime());
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    rt.block_on([](std::string host) -> asio::awaitable<void> {
      auto rx = co_await UdpSocket::bind(host + ":0");
      auto tx = co_await UdpSocket::bind(host + ":0");
      EXPECT_TRUE(rx && tx);
      if (!rx || !tx) co_return;
      SocketAddr to = *rx->local_addr();
      struct Case {
        std::size_t len;
        std::size_t size;
        bool truncated;
      };
      // 3000 bytes into a buffer of 2048 give size 2048 and the truncated flag, while exactly 2048
      // fill the buffer without it, so a full buffer alone does not mean truncation. Zero bytes is
      // a valid datagram, not an end of stream.
      for (auto c : {Case{3000, 2048, true}, Case{2048, 2048, false}, Case{10, 10, false}, Case{0, 0, false}}) {
        std::string d(c.len, 'd');
        auto sent = co_await tx->send_to(bytes_of(d), to);
        EXPECT_TRUE(sent && *sent == c.len);
        std::vector<std::uint8_t> buf(2048);
        auto got = co_await rx->recv_from(buf);
        EXPECT_TRUE(got.has_value());
        if (!got) continue;
        EXPECT_EQ(got->size, c.size) << c.len;
        EXPECT_EQ(got->truncated, c.truncated) << c.len;
        EXPECT_EQ(got->from, *tx->local_addr());
      }
      std::array<std::uint8_t, 8> small{};
      // Nothing may be left: the 952 bytes cut from the first datagram are discarded, not
      // delivered later. An empty socket answers at once with WouldBlock.
      auto none = rx->try_recv_from(small);
      EXPECT_TRUE(!none && none.error().kind() == IoError::Kind::WouldBlock);
    }(host));
  }
}

// Counts datagrams until `n` have come or a receive fails. The shared pointer lives in the
// coroutine's frame and keeps the socket open while this task runs.
asio::awaitable<int> udp_receive(std::shared_ptr<UdpSocket> s, int n) {
  int got = 0;
  std::array<std::uint8_t, 16> buf{};
  while (got < n) {
    auto d = co_await s->recv_from(buf);
    if (!d) co_return got;
    ++got;
  }
  co_return got;
}

// Counts the sends that worked; a failed one is skipped, so the total falls short of `n`.
asio::awaitable<int> udp_send(std::shared_ptr<UdpSocket> s, SocketAddr to, int n) {
  int sent = 0;
  std::array<std::uint8_t, 4> one{1, 2, 3, 4};
  for (int i = 0; i < n; ++i) {
    if (co_await s->send_to(one, to)) ++sent;
  }
  co_return sent;
}

// Owns its socket and answers each datagram to the address it came from, sending back just the
// bytes received. It ends by itself after `n`, so it can be joined.
asio::awaitable<void> udp_echo(UdpSocket peer, int n) {
  std::array<std::uint8_t, 16> buf{};
  for (int i = 0; i < n; ++i) {
    auto d = co_await peer.recv_from(buf);
    if (!d) co_return;
    (void)co_await peer.send_to(std::span(buf.data(), d->size), d->from);
  }
}

// One socket, shared by a receiving task and a sending task on different strands.
TEST(UdpSocket, TwoTasksShareOneSocket) {
  Runtime rt(small_runtime());
  constexpr int n = 64;  // few enough that loopback buffers never drop one
  auto counts = rt.block_on([]() -> asio::awaitable<std::pair<int, int>> {
    auto s = co_await UdpSocket::bind(std::string("127.0.0.1:0"));
    auto peer = co_await UdpSocket::bind(std::string("127.0.0.1:0"));
    EXPECT_TRUE(s && peer);
    if (!s || !peer) co_return std::pair{0, 0};
    SocketAddr to = *peer->local_addr();
    // Receiver and sender hold the same socket, so a wait for reading and one for writing can be
    // pending on it together.
    auto shared = std::make_shared<UdpSocket>(std::move(*s));
    auto echo = spawn(udp_echo(std::move(*peer), n));
    auto rx = spawn(udp_receive(shared, n));
    auto tx = spawn(udp_send(shared, to, n));
    auto sent = co_await tx.join();
    auto got = co_await rx.join();
    (void)co_await echo.join();
    // A task that ended without a value counts as 0, so it shows up as a wrong total below.
    co_return std::pair{sent.value_or(0), got.value_or(0)};
  }());
  EXPECT_EQ(counts.first, n);
  EXPECT_EQ(counts.second, n);
}

TEST(UdpSocket, OptionsReadBack) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    // Opened but not bound, because address and port reuse only help if set before the bind, and
    // the kernel refuses to change only_v6 after it.
    auto s = co_await UdpSocket::open(UdpSocket::Family::V6);
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    using Set = std::expected<void, IoError> (UdpSocket::*)(bool);
    using Get = std::expected<bool, IoError> (UdpSocket::*)() const;
    // Pointers to the setter and getter let one loop test four options of the same shape.
    struct Opt {
      const char* name;
      Set set;
      Get get;
    };
    for (Opt o : {Opt{"broadcast", &UdpSocket::set_broadcast, &UdpSocket::broadcast},
                  Opt{"reuse_address", &UdpSocket::set_reuse_address, &UdpSocket::reuse_address},
                  Opt{"reuse_port", &UdpSocket::set_reuse_port, &UdpSocket::reuse_port},
                  Opt{"only_v6", &UdpSocket::set_only_v6, &UdpSocket::only_v6}}) {
      // Ends on true, so the socket goes into the bind below with port reuse and only_v6 on.
      for (bool on : {true, false, true}) {
        EXPECT_TRUE(((*s).*o.set)(on).has_value()) << o.name;
        EXPECT_EQ(*((*s).*o.get)(), on) << o.name;
      }
    }
    EXPECT_TRUE(s->bind_to(addr("[::]:0")).has_value());
    EXPECT_NE(s->local_addr()->port(), 0);
    // Two sockets with port reuse share a port.
    auto t = co_await UdpSocket::open(UdpSocket::Family::V6);
    EXPECT_TRUE(t->set_reuse_address(true).has_value());
    // Port reuse must be set on both sockets before they bind; if either lacked it, the second
    // bind to the same address would fail.
    EXPECT_TRUE(t->set_reuse_port(true).has_value());
    EXPECT_TRUE(t->set_only_v6(true).has_value());
    EXPECT_TRUE(t->bind_to(*s->local_addr()).has_value());
  }());
}

TEST(UdpSocket, MulticastOptionsAndMembershipOnLoopback) {
  Runtime rt(small_runtime());
  std::uint32_t lo = interface_index("lo");
  // Index 0 means no such device, and in the calls below it would leave the choice of interface to
  // the kernel.
  ASSERT_GT(lo, 0u);
  rt.block_on([](std::uint32_t lo) -> asio::awaitable<void> {
    auto s = co_await UdpSocket::open(UdpSocket::Family::V6);
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    EXPECT_TRUE(s->set_reuse_address(true).has_value());
    EXPECT_TRUE(s->bind_to(addr("[::]:0")).has_value());
    EXPECT_TRUE(s->set_multicast_if_v6(lo).has_value());
    EXPECT_EQ(*s->multicast_if_v6(), lo);
    // Off comes first because loopback of multicast is on by default, so the first round is a real
    // change.
    for (bool on : {false, true}) {
      EXPECT_TRUE(s->set_multicast_loop_v6(on).has_value());
      EXPECT_EQ(*s->multicast_loop_v6(), on);
    }
    for (int hops : {1, 5, 255}) {
      EXPECT_TRUE(s->set_multicast_hops_v6(hops).has_value());
      EXPECT_EQ(*s->multicast_hops_v6(), hops);
    }
    IpAddr group = *IpAddr::parse("ff12:0:1234:5678:9abc:def0:1234:5678");
    auto joined = s->join_multicast_v6(group, lo);
    EXPECT_TRUE(joined.has_value()) << (joined ? "" : joined.error().message());
    // Membership is held by this socket for this group and device; joining twice or leaving twice
    // is an error, not a silent success.
    EXPECT_FALSE(s->join_multicast_v6(group, lo).has_value()) << "already a member";
    EXPECT_TRUE(s->leave_multicast_v6(group, lo).has_value());
    EXPECT_FALSE(s->leave_multicast_v6(group, lo).has_value()) << "no longer a member";
    // An IPv4 group passed to the IPv6 call has to be refused.
    auto v4_group = s->join_multicast_v6(*IpAddr::parse("224.0.0.1"), lo);
    EXPECT_FALSE(v4_group.has_value());
  }(lo));
}

// Runs `body` on a thread inside a network namespace of its own (threads and processes it starts
// inherit it), with a device pair cvn0/cvn1, where cvn0 has the link-local address fe80::1. Returns a reason
// when the namespace cannot be made here.
std::optional<std::string> in_private_netns(const std::function<void()>& body) {
  std::optional<std::string> skip;
  // unshare moves just the calling thread, so the work is done on a new one and the rest of the
  // test program stays in its own namespace. The namespace goes away with the last thread or
  // process using it.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    // The && chain makes any failed step fail the whole command. The address is added with nodad,
    // so it is usable at once without waiting for duplicate detection.
    if (std::system("ip link set lo up && ip link add cvn0 type veth peer name cvn1 && ip link set cvn0 up && "
                    "ip link set cvn1 up && ip -6 addr add fe80::1/64 dev cvn0 nodad") != 0) {
      skip = "cannot set up a device pair (iproute2 missing?)";
      return;
    }
    body();
  });
  // After the join, `skip` can be read without a lock, as its only writer has ended.
  t.join();
  return skip;
}

TEST(UdpSocket, LinkLocalAddressesKeepTheirScope) {
  std::atomic<bool> ran{false};
  auto skip = in_private_netns([&] {
    ran = true;
    std::uint32_t index = interface_index("cvn0");
    // This leaves the lambda, not the test, so the thread still ends normally and is joined.
    ASSERT_GT(index, 0u);
    auto list = list_interface_addresses();
    ASSERT_TRUE(list.has_value());
    bool listed = false;
    for (auto& e : *list) {
      if (e.name == "cvn0" && e.addr == *IpAddr::parse("fe80::1")) {
        listed = true;
        EXPECT_EQ(e.index, index);
        // For a link-local address the scope is the index of its device, without which the address
        // would not say which link it is on.
        EXPECT_EQ(e.scope_id, index);
      }
    }
    EXPECT_TRUE(listed);
    Runtime rt(small_runtime());
    rt.block_on([](std::uint32_t index) -> asio::awaitable<void> {
      // Port 0 with the device's index as scope. Both sockets bind to it and each gets a port of
      // its own.
      SocketAddr own(*IpAddr::parse("fe80::1"), 0, index);
      auto rx = co_await UdpSocket::bind(own);
      auto tx = co_await UdpSocket::bind(own);
      EXPECT_TRUE(rx && tx);
      if (!rx || !tx) co_return;
      EXPECT_EQ(rx->local_addr()->scope_id(), index);
      EXPECT_EQ(rx->local_addr()->to_string(), "[fe80::1%" + std::to_string(index) + "]:" +
                                                   std::to_string(rx->local_addr()->port()));
      // A datagram may be lost while the new device's carrier is still coming up on a busy
      // machine, so it is sent again until one arrives (within a bound), never waited on forever.
      std::array<std::uint8_t, 8> buf{};
      bool received = false;
      // Each try waits up to one second for an answer, so the loop ends after about 30 seconds at
      // worst.
      for (int attempt = 0; attempt < 30 && !received; ++attempt) {
        auto sent = co_await tx->send_to(bytes_of("x"), *rx->local_addr());
        EXPECT_TRUE(sent.has_value());
        auto got = co_await platform::timeout(1s, rx->recv_from(buf));
        // The outer result is empty when the time ran out, which means trying again; an inner
        // error comes from the socket itself, and repeating would not help.
        if (!got) continue;
        EXPECT_TRUE(got->has_value());
        if (!*got) break;
        received = true;
        EXPECT_EQ((*got)->from, *tx->local_addr());
        EXPECT_EQ((*got)->from.scope_id(), index);
      }
      EXPECT_TRUE(received) << "no datagram arrived in 30 tries";
    }(index));
  });
  // GTEST_SKIP returns from the function it stands in, so the reason is carried out of the helper
  // and the skip is made here in the test body.
  if (skip) GTEST_SKIP() << *skip;
  // Without a reason to skip, the body must have run; otherwise the test would pass without
  // checking anything.
  EXPECT_TRUE(ran);
}

TEST(Interfaces, EnumerationListsLoopbackWithItsIndex) {
  auto list = list_interface_addresses();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::uint32_t lo = interface_index("lo");
  EXPECT_GT(lo, 0u);
  bool found = false;
  for (auto& e : *list) {
    // Looking the name up again must give the index in the list, for each device the machine has.
    EXPECT_EQ(e.index, interface_index(e.name)) << e.name;
    if (e.name == "lo" && e.addr == *IpAddr::parse("127.0.0.1")) {
      found = true;
      EXPECT_EQ(e.index, lo);
      EXPECT_FALSE(e.broadcast.has_value()) << "loopback has no broadcast address";
    }
    if (e.addr.is_v4() && e.name != "lo") {
      EXPECT_TRUE(e.scope_id == 0);
    }
  }
  EXPECT_TRUE(found);
  // Unknown, empty, and longer than a device name can be. The last is three bytes with a NUL in
  // the middle, which a C string would cut to "l". Each must give 0.
  for (std::string unknown : {std::string("cvn-no-such-dev"), std::string(), std::string(40, 'x'), std::string("l\0o", 3)})
    EXPECT_EQ(interface_index(unknown), 0u) << unknown;
}

}  // namespace
}  // namespace cvn::platform::socket_test
