// Loopback sockets: OS error kinds, and the cancellation contract of every socket wait.
#include "cvn/platform/net.hpp"

#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/platform/timer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace cvn::platform::net_test {
namespace {

using namespace std::chrono_literals;
using Kind = IoError::Kind;

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected: " #cond;      \
    co_return;                                \
  }

// A connected loopback pair made on the test's runtime.
struct Pair {
  TcpStream client;
  TcpStream server;
};

asio::awaitable<Pair> connected_pair() {
  auto listener = (co_await TcpListener::bind("127.0.0.1", 0)).value();
  auto accepting = spawn([](TcpListener& l) -> asio::awaitable<TcpStream> {
    co_return (co_await l.accept()).value();
  }(listener));
  auto client = (co_await TcpStream::connect("127.0.0.1", listener.local_port())).value();
  auto server = (co_await accepting.join()).value();
  co_return Pair{std::move(client), std::move(server)};
}

TEST(SocketErrors, KeepTheOsKindAndNumber) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  rt.block_on([]() -> asio::awaitable<void> {
    // Refused: a port that was bound and is no longer listened on.
    std::uint16_t port;
    {
      auto l = (co_await TcpListener::bind("127.0.0.1", 0)).value();
      port = l.local_port();
    }
    auto refused = co_await TcpStream::connect("127.0.0.1", port);
    CO_ASSERT_TRUE(!(refused.has_value()))
    EXPECT_EQ(refused.error().raw_os_error(), ECONNREFUSED);
    EXPECT_EQ(refused.error().message(), "Connection refused (os error 111)");

    // Would block: nothing to read yet on a stream and on a datagram socket.
    auto pair = co_await connected_pair();
    std::uint8_t buf[8];
    auto empty = pair.client.try_read(buf);
    CO_ASSERT_TRUE(!(empty.has_value()))
    EXPECT_EQ(empty.error().kind(), Kind::WouldBlock);
    EXPECT_EQ(empty.error().raw_os_error(), EAGAIN);
    auto udp = (co_await UdpSocket::bind("127.0.0.1", 0)).value();
    auto none = udp.try_recv(buf);
    CO_ASSERT_TRUE(!(none.has_value()))
    EXPECT_EQ(none.error().kind(), Kind::WouldBlock);

    // Reset: the peer closes with bytes it never read, so the read fails instead of seeing end of stream.
    std::uint8_t unread[4] = {1, 2, 3, 4};
    CO_ASSERT_TRUE((co_await pair.client.write_all(unread)).has_value())
    auto server_readable = pair.server.readable();
    co_await select(on(server_readable, [](std::monostate) {}));
    pair.server.close();
    auto reset = co_await pair.client.read(buf);
    CO_ASSERT_TRUE(!(reset.has_value()))
    EXPECT_EQ(reset.error().raw_os_error(), ECONNRESET);
    EXPECT_EQ(reset.error().kind(), Kind::Other);
  }());
}

TEST(SocketErrors, ReadWaitsForBytesInsteadOfFailing) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  rt.block_on([]() -> asio::awaitable<void> {
    auto pair = co_await connected_pair();
    auto writer = spawn([](TcpStream& s, const Clock& c) -> asio::awaitable<void> {
      co_await sleep(1s, c);
      const std::uint8_t byte = 7;
      (void)co_await s.write_all(std::span(&byte, 1));
    }(pair.server, Runtime::current()->clock()));
    std::uint8_t buf[8];
    auto n = co_await pair.client.read(buf);
    CO_ASSERT_TRUE(n.has_value())
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(buf[0], 7);
    (void)co_await writer.join();
  }());
}

// Every socket wait under `timeout` reports Elapsed, never the aborted operation as a value.
TEST(SocketCancellation, TimeoutReportsElapsedForEverySocketWait) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  rt.block_on([]() -> asio::awaitable<void> {
    const Clock& clock = Runtime::current()->clock();
    auto listener = (co_await TcpListener::bind("127.0.0.1", 0)).value();
    auto accepted = co_await timeout(1s, listener.accept(), clock);
    EXPECT_FALSE(accepted.has_value()) << "accept under timeout gave a value";

    auto pair = co_await connected_pair();
    std::uint8_t buf[8];
    auto read = co_await timeout(1s, pair.client.read(buf), clock);
    EXPECT_FALSE(read.has_value()) << "read under timeout gave a value";

    // A peer that never reads: small buffers make the write park.
    EXPECT_TRUE(pair.client.set_send_buffer_size(4096).has_value());
    EXPECT_TRUE(pair.server.set_recv_buffer_size(4096).has_value());
    std::vector<std::uint8_t> big(8 << 20);
    auto wrote = co_await timeout(1s, pair.client.write_all(big), clock);
    EXPECT_FALSE(wrote.has_value()) << "write_all under timeout gave a value";

    UdpSocket udp = (co_await UdpSocket::bind("127.0.0.1", 0)).value();
    auto readable = udp.readable();
    Sleep deadline = Sleep::after(1s, clock);
    auto winner = co_await select(on(readable, [](std::monostate) { return 0; }),
                                  on(deadline, [](std::monostate) { return 1; }));
    EXPECT_EQ(winner, 1);
  }());
}

// An aborted task parked in a socket call unwinds there; it does not run on with an error value.
TEST(SocketCancellation, AbortedTaskUnwindsAtTheSocketCall) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  rt.block_on([]() -> asio::awaitable<void> {
    auto listener = (co_await TcpListener::bind("127.0.0.1", 0)).value();
    bool ran_on = false;
    auto h = spawn([](TcpListener& l, bool& ran_on) -> asio::awaitable<void> {
      auto r = co_await l.accept();
      ran_on = true;  // must not be reached once aborted
      (void)r;
    }(listener, ran_on));
    co_await sleep(1s, Runtime::current()->clock());  // let it park
    h.abort();
    auto r = co_await h.join();
    CO_ASSERT_TRUE(!(r.has_value()))
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_FALSE(ran_on);
  }());
}

// A select armed on a socket that is closed while armed wakes (and the read reports the error).
TEST(SocketSelect, ClosingAnArmedSocketWakesTheSelect) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  bool woke = false;
  auto pair = std::make_shared<std::optional<Pair>>();
  rt.block_on([](std::shared_ptr<std::optional<Pair>> p) -> asio::awaitable<void> {
    p->emplace(co_await connected_pair());
  }(pair));
  auto h = rt.spawn([](TcpStream& s, bool& woke) -> asio::awaitable<void> {
    auto readable = s.readable();
    Notify never;
    co_await select(on(readable, [](std::monostate) {}), on(never, [](std::monostate) {}));
    woke = true;
  }((*pair)->client, woke));
  rt.run_until_idle();
  EXPECT_FALSE(woke);
  (*pair)->client.close();
  rt.run_until_idle();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(h.is_finished());
}

// The blocking stream's read time-out reads as would-block, and a shutdown through a second
// descriptor of the socket, from another thread, ends a read that waits on the first: the way a
// writer on the blocking pool is interrupted.
TEST(BlockingTcpStream, ShutdownFromAnotherThreadEndsAWaitingRead) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto target = resolve_blocking("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_TRUE(target.has_value()) << target.error().message();
  auto stream = BlockingTcpStream::connect(*target, 5000ms);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  std::array<std::uint8_t, 16> buf{};
  ASSERT_TRUE(stream->set_read_timeout(20ms).has_value());
  auto quiet = stream->read(buf);
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().kind(), Kind::WouldBlock);

  // Only a bound on a broken shutdown: the read ends with 0 bytes long before it.
  ASSERT_TRUE(stream->set_read_timeout(60s).has_value());
  auto other = stream->try_clone();
  ASSERT_TRUE(other.has_value()) << other.error().message();
  std::expected<std::size_t, IoError> got = std::size_t{99};
  std::thread reader([&] { got = stream->read(buf); });
  EXPECT_TRUE(other->shutdown().has_value());
  reader.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 0u);
  char byte = 0;
  EXPECT_EQ(::read(accepted, &byte, 1), 0);  // the peer sees the end as well
  ::close(accepted);
  ::close(listener);
}

}  // namespace
}  // namespace cvn::platform::net_test
