#include "cvn/platform/net.hpp"

#include "cvn/test/runtime.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

namespace cvn::platform::unix_socket_test {
namespace {

using test::small_runtime;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An abstract name (leading NUL) whose name proper is `len` bytes, unique per process and call.
std::string abstract_name(std::size_t len) {
  static std::atomic<int> counter{0};
  std::string proper = "cvn-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
  proper.resize(len, 'n');
  return std::string(1, '\0') + proper;
}

std::string temp_socket_path() {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("cvn-sock-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
      .string();
}

// A path of exactly `len` bytes under /tmp, unique per process and call.
std::string path_of_length(std::size_t len) {
  std::string p = temp_socket_path();
  p = "/tmp/" + p.substr(p.rfind('/') + 1) + "-";
  p.resize(len, 'p');
  return p;
}

// Carries bytes both ways between a listener on `name` and a client, ending with end of stream.
asio::awaitable<void> round_trip(std::string name) {
  auto listener = co_await UnixListener::bind(name);
  EXPECT_TRUE(listener.has_value()) << listener.error().message();
  if (!listener) co_return;
  auto client = co_await UnixStream::connect(name);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  if (!client) co_return;
  auto server = co_await listener->accept();
  EXPECT_TRUE(server.has_value());
  EXPECT_TRUE((co_await client->write_all(bytes_of("ping"))).has_value());
  std::array<std::uint8_t, 16> buf{};
  auto n = co_await server->read(buf);
  EXPECT_TRUE(n && std::string(reinterpret_cast<char*>(buf.data()), *n) == "ping");
  EXPECT_TRUE((co_await server->write_all(bytes_of("pong"))).has_value());
  n = co_await client->read(buf);
  EXPECT_TRUE(n && std::string(reinterpret_cast<char*>(buf.data()), *n) == "pong");
  EXPECT_TRUE(client->shutdown_write().has_value());
  n = co_await server->read(buf);
  EXPECT_TRUE(n && *n == 0) << "end of stream after shutdown";
}

TEST(UnixSocket, PathAndAbstractStreamsCarryBytes) {
  Runtime rt(small_runtime());
  std::string path = temp_socket_path();
  for (const std::string& name : {path, abstract_name(20), abstract_name(107)}) {
    SCOPED_TRACE(name[0] == '\0' ? "abstract, " + std::to_string(name.size() - 1) + " bytes" : name);
    rt.block_on(round_trip(name));
  }
  ::unlink(path.c_str());
}

TEST(UnixSocket, NameLengthLimits) {
  Runtime rt(small_runtime());
  struct Case {
    std::string name;
    bool ok;
  };
  std::vector<Case> cases = {
      {abstract_name(107), true},
      {abstract_name(108), false},
      {abstract_name(200), false},
      {path_of_length(107), true},  // 107 bytes plus the terminator fill the field
      {path_of_length(108), false},
  };
  for (auto& c : cases) {
    auto r = rt.block_on(UnixListener::bind(c.name));
    EXPECT_EQ(r.has_value(), c.ok) << c.name.size();
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidInput);
      auto conn = rt.block_on(UnixStream::connect(c.name));
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().kind(), IoError::Kind::InvalidInput);
    }
    if (c.ok && c.name[0] != '\0') ::unlink(c.name.c_str());
  }
  auto r = rt.block_on(UnixListener::bind(abstract_name(108)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "abstract socket name must be shorter than SUN_LEN");
}

// The kernel keeps exactly the name proper: no terminator or padding becomes part of the name.
TEST(UnixSocket, LongestAbstractNameShowsInSocketList) {
  if (std::system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is not installed";
  Runtime rt(small_runtime());
  std::string name = abstract_name(107);
  auto listener = rt.block_on(UnixListener::bind(name));
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  std::string proper = name.substr(1);
  FILE* p = ::popen("ss -xlH 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // ss shows an abstract name as '@' and the name proper, followed by white space.
  auto at = out.find("@" + proper);
  ASSERT_NE(at, std::string::npos) << out;
  std::size_t end = at + 1 + proper.size();
  EXPECT_TRUE(end == out.size() || std::isspace(static_cast<unsigned char>(out[end]))) << "name was padded";
  // A connect with the same name proper reaches it; one byte less names another socket.
  EXPECT_TRUE(rt.block_on(UnixStream::connect(name)).has_value());
  auto shorter = rt.block_on(UnixStream::connect(name.substr(0, name.size() - 1)));
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().raw_os_error(), ECONNREFUSED);
}

TEST(UnixSocket, ConnectWithNobodyListening) {
  Runtime rt(small_runtime());
  auto abs = rt.block_on(UnixStream::connect(abstract_name(30)));
  ASSERT_FALSE(abs.has_value());
  EXPECT_EQ(abs.error().raw_os_error(), ECONNREFUSED);
  auto path = rt.block_on(UnixStream::connect(temp_socket_path()));
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().kind(), IoError::Kind::NotFound);
}

TEST(UnixSocket, BindingAPathNeverRemovesAFile) {
  Runtime rt(small_runtime());
  std::string path = temp_socket_path();
  {
    auto l = rt.block_on(UnixListener::bind(path));
    ASSERT_TRUE(l.has_value());
    auto st = file::lstat(path);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->type, FileType::Socket);
    auto followed = file::stat(path);
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->type, FileType::Socket);
  }
  // The listener is gone, its socket file stays and blocks a new bind.
  auto again = rt.block_on(UnixListener::bind(path));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().raw_os_error(), EADDRINUSE);
  ::unlink(path.c_str());
  std::string regular = temp_socket_path();
  FILE* f = std::fopen(regular.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(rt.block_on(UnixListener::bind(regular)).has_value());
  EXPECT_TRUE(std::filesystem::exists(regular));
  ::unlink(regular.c_str());
  auto missing_dir = rt.block_on(UnixListener::bind("/nonexistent-dir-for-cvn-tests/sock"));
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().kind(), IoError::Kind::NotFound);
}

asio::awaitable<void> pump_reads(StreamReadHalf rd, mpsc::Sender<Bytes> tx) {
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto n = co_await rd.read(buf);
    if (!n || *n == 0) co_return;
    (void)co_await tx.send(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)));
  }
}

// The write half is dropped when the channel ends, which ends the peer's stream.
asio::awaitable<void> pump_writes(StreamWriteHalf wr, mpsc::Receiver<Bytes> rx) {
  while (auto b = co_await rx.recv()) (void)co_await wr.write_all(*b);
}

TEST(UnixSocket, HalvesWorkFromTwoTasksAndDroppingTheWriterEndsThePeersStream) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    std::string name = abstract_name(40);
    auto listener = co_await UnixListener::bind(name);
    EXPECT_TRUE(listener.has_value());
    if (!listener) co_return;
    auto client = co_await UnixStream::connect(name);
    auto server = co_await listener->accept();
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return;
    auto [rd, wr] = server->into_split();
    // The server echoes from two tasks: one reads and hands bytes over, the other writes them.
    auto ch = mpsc::channel<Bytes>(8);
    auto reader = spawn(pump_reads(std::move(rd), std::move(ch->first)));
    auto writer = spawn(pump_writes(std::move(wr), std::move(ch->second)));
    std::string sent;
    std::string got;
    std::array<std::uint8_t, 64> buf{};
    for (int i = 0; i < 50; ++i) {
      std::string m = "message " + std::to_string(i) + ";";
      sent += m;
      EXPECT_TRUE((co_await client->write_all(bytes_of(m))).has_value());
    }
    EXPECT_TRUE(client->shutdown_write().has_value());
    for (;;) {
      auto n = co_await client->read(buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, sent);
    (void)co_await reader.join();
    (void)co_await writer.join();
  }());
}

TEST(UnixSocket, ReadinessKeepsBytesUntilRead) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    std::string name = abstract_name(40);
    auto listener = co_await UnixListener::bind(name);
    auto client = co_await UnixStream::connect(name);
    auto server = co_await listener->accept();
    EXPECT_TRUE(client && server);
    std::array<std::uint8_t, 8> buf{};
    auto none = server->try_read(buf);
    EXPECT_TRUE(!none && none.error().kind() == IoError::Kind::WouldBlock);
    EXPECT_TRUE((co_await client->write_all(bytes_of("abc"))).has_value());
    auto readable = server->readable();
    auto ch = mpsc::channel<int>(1);
    auto r = co_await select(ch->second, readable);
    EXPECT_EQ(r.index(), 1u);
    auto again = co_await select(ch->second, readable);  // nothing was taken, so still ready
    EXPECT_EQ(again.index(), 1u);
    auto n = server->try_read(buf);
    EXPECT_TRUE(n && *n == 3);
  }());
}

// A read after a short one goes through the reactor, a read after a full one tries at once; both
// must take bytes already there, bytes still to come and the end of the stream alike.
TEST(UnixSocket, ReadsAfterShortAndFullReadsTakeWhatArrives) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    std::string name = abstract_name(41);
    auto listener = co_await UnixListener::bind(name);
    auto client = co_await UnixStream::connect(name);
    auto server = co_await listener->accept();
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return;
    auto text = [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); };
    std::array<std::uint8_t, 4> buf{};
    EXPECT_TRUE((co_await client->write_all(bytes_of("abcdef"))).has_value());
    auto n = co_await server->read(buf);  // fills the buffer: the next read tries at once
    EXPECT_TRUE(n && text(std::span(buf).first(*n)) == "abcd");
    n = co_await server->read(buf);  // comes up short
    EXPECT_TRUE(n && text(std::span(buf).first(*n)) == "ef");
    EXPECT_TRUE((co_await client->write_all(bytes_of("gh"))).has_value());
    auto ch = mpsc::channel<int>(1);
    auto readable = server->readable();
    EXPECT_EQ((co_await select(ch->second, readable)).index(), 1u);
    n = co_await server->read(buf);  // after a short read, with the bytes already there
    EXPECT_TRUE(n && text(std::span(buf).first(*n)) == "gh");
    auto later = spawn([](UnixStream& s) -> asio::awaitable<std::string> {
      std::array<std::uint8_t, 4> b{};
      auto got = co_await s.read(b);  // nothing there yet: waits for the peer
      co_return got ? std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*got)) : "error";
    }(*server));
    EXPECT_TRUE((co_await client->write_all(bytes_of("ij"))).has_value());
    auto waited = co_await later.join();
    EXPECT_TRUE(waited && *waited == "ij");
    EXPECT_TRUE(client->shutdown_write().has_value());
    n = co_await server->read(buf);
    EXPECT_TRUE(n && *n == 0) << "end of stream after a short read";
  }());
}

}  // namespace
}  // namespace cvn::platform::unix_socket_test

namespace cvn::platform::unix_socket_test {
namespace {

using namespace std::chrono_literals;

// The deterministic test runtime drives these waits too, and a wait under `timeout` unwinds.
TEST(UnixSocket, WaitsRunOnTheDeterministicRuntimeAndUnwindUnderTimeout) {
  Runtime rt(Runtime::Deterministic{.seed = 3});
  rt.block_on([]() -> asio::awaitable<void> {
    const Clock& clock = Runtime::current()->clock();
    std::string name = abstract_name(60);
    auto listener = co_await UnixListener::bind(name);
    EXPECT_TRUE(listener.has_value());
    if (!listener) co_return;
    auto nobody = co_await timeout(1s, listener->accept(), clock);
    EXPECT_FALSE(nobody.has_value()) << "accept under timeout gave a value";
    auto client = co_await UnixStream::connect(name);
    auto server = co_await listener->accept();
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return;
    std::array<std::uint8_t, 8> buf{};
    auto idle = co_await timeout(1s, server->read(buf), clock);
    EXPECT_FALSE(idle.has_value()) << "read under timeout gave a value";
    EXPECT_TRUE((co_await client->write_all(bytes_of("late"))).has_value());
    auto n = co_await server->read(buf);  // the cancelled read took nothing
    EXPECT_TRUE(n && *n == 4);
  }());
}

// A peer that writes and then closes its writing side at once: one readiness signal may carry both,
// so a reader that takes the bytes with a short read and then waits for the next signal before it
// looks again would wait for ever instead of reading the end of the stream.
TEST(UnixSocket, BytesAndTheEndOfStreamThatArriveTogetherBothReachAWaitingReader) {
  Runtime rt(Runtime::Deterministic{.seed = 5});
  rt.block_on([]() -> asio::awaitable<void> {
    const Clock& clock = Runtime::current()->clock();
    std::string name = abstract_name(44);
    auto listener = co_await UnixListener::bind(name);
    auto client = co_await UnixStream::connect(name);
    auto server = co_await listener->accept();
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return;
    auto reader = spawn([](UnixStream& s) -> asio::awaitable<std::string> {
      std::string got;
      std::array<std::uint8_t, 8> b{};
      for (;;) {  // waits for the peer first, then reads to the end
        auto n = co_await s.read(b);
        if (!n) co_return "error: " + n.error().message();
        if (*n == 0) co_return got;
        got.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }(*server));
    co_await sleep(1ms, clock);
    EXPECT_TRUE((co_await client->write_all(bytes_of("last"))).has_value());
    EXPECT_TRUE(client->shutdown_write().has_value());
    auto all = co_await timeout(1s, reader.join(), clock);
    EXPECT_TRUE(all.has_value()) << "the reader never saw the end of the stream";
    if (all) {
      EXPECT_TRUE(*all && **all == "last");
    }
  }());
}

}  // namespace
}  // namespace cvn::platform::unix_socket_test
