// The Ferrox modem's stream against real peers: a Python listener on loopback (both families) and
// a pseudo-terminal for the serial side. The stream's calls block, as they do on the blocking pool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cvn/interface/ferrox/stream.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::ferrox_stream_test {
namespace {

using namespace std::chrono_literals;
using ferrox::FerroxStream;

// Listens on the host given, with a second socket bound but not listening (connections to it are
// refused); prints both ports, sends 01 02 to the first connection, then on "CLOSE" reads what it
// was sent and closes it.
constexpr const char* kListener = R"(
import socket, sys
host = sys.argv[1]
family = socket.AF_INET6 if ":" in host else socket.AF_INET
dead = socket.socket(family, socket.SOCK_STREAM)
dead.bind((host, 0))
srv = socket.socket(family, socket.SOCK_STREAM)
srv.bind((host, 0))
srv.listen(4)
print(srv.getsockname()[1], dead.getsockname()[1], flush=True)
conn, _ = srv.accept()
conn.sendall(b"\x01\x02")
for line in sys.stdin:
    if line.strip() == "CLOSE":
        data = conn.recv(65536)
        conn.close()
        print("CLOSED", data.hex(), flush=True)
)";

// The listener as a child process, driven from a runtime of its own between blocking calls.
class Listener {
 public:
  // Spawns the script, takes both of its pipes and reads its first line, which holds the two
  // ports. A failed start leaves both ports at 0, and the tests check for that before they
  // connect.
  explicit Listener(const std::string& host) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", kListener, host};
    rt_.block_on([&]() -> asio::awaitable<void> {
      auto child = co_await platform::ChildProcess::spawn(std::move(argv));
      // Without a child, out_ stays empty, so the line() call below returns "" and parsing stops
      // at the missing blank.
      if (!child) co_return;
      child_.emplace(std::move(*child));
      in_.emplace(*child_->take_stdin());
      out_.emplace(*child_->take_stdout());
    }());
    const std::string ports = line();
    const auto space = ports.find(' ');
    if (space == std::string::npos) return;
    // For "40001 40002" the blank is at index 5, so the first five characters give the listening
    // port and those from index 6 the refusing one.
    port_ = static_cast<std::uint16_t>(std::stoi(ports.substr(0, space)));
    dead_port_ = static_cast<std::uint16_t>(std::stoi(ports.substr(space + 1)));
  }

  // Closing its input ends the listener; it is reaped before the runtime goes.
  ~Listener() {
    // Dropping stdin gives the script its end of input, which ends its loop. It has to come before
    // the wait, which would otherwise run to its 10 s limit.
    in_.reset();
    if (!child_) return;
    rt_.block_on([&]() -> asio::awaitable<void> { (void)co_await platform::timeout(10s, child_->wait()); }());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t dead_port() const { return dead_port_; }

  // The next line the listener prints ("" when it ended or took longer than 10 s).
  std::string line() {
    if (!out_) return {};
    std::string got;
    rt_.block_on([&]() -> asio::awaitable<void> {
      for (;;) {
        // One read may bring several lines or part of one, so text_ keeps what is left between
        // calls. With "CLOSED c000c0\nX" the call returns "CLOSED c000c0" and "X" stays for the
        // next.
        if (auto eol = text_.find('\n'); eol != std::string::npos) {
          got = text_.substr(0, eol);
          text_.erase(0, eol + 1);
          co_return;
        }
        std::array<std::uint8_t, 256> buf{};
        auto n = co_await platform::timeout(10s, out_->read(buf));
        // A time-out, a read error and the end of the stream all end here with got still empty; an
        // unfinished line stays in text_.
        if (!n || !*n || **n == 0) co_return;
        text_.append(reinterpret_cast<const char*>(buf.data()), **n);
      }
    }());
    return got;
  }

  void command(std::string text) {
    // The script reads whole lines, so the command does not reach its loop without the line feed.
    text += '\n';
    rt_.block_on([&]() -> asio::awaitable<void> {
      (void)co_await in_->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }());
  }

 private:
  // Declared first and so destroyed last: the child and its pipes go while the runtime they were
  // made on still exists.
  platform::Runtime rt_{platform::Runtime::Options{.worker_threads = 1}};
  std::optional<platform::ChildProcess> child_;
  std::optional<platform::ChildStdin> in_;
  std::optional<platform::ChildStdout> out_;
  std::string text_;
  std::uint16_t port_ = 0;
  std::uint16_t dead_port_ = 0;
};

TEST(FerroxStream, TcpToALoopbackListenerWithItsOptions) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Listener listener(host);
    ASSERT_NE(listener.port(), 0) << "listener did not start";
    // An IPv6 address is itself full of colons, so brackets mark where it ends and the port
    // begins.
    const std::string bracketed = host == "::1" ? "[::1]" : host;
    const std::string address = bracketed + ":" + std::to_string(listener.port());

    // The refusing address first: the listening one is tried next.
    const std::string refusing = bracketed + ":" + std::to_string(listener.dead_port());
    auto addrs = platform::resolve_blocking(refusing);
    auto good = platform::resolve_blocking(address);
    ASSERT_TRUE(addrs && good);
    addrs->insert(addrs->end(), good->begin(), good->end());
    // Proves that the first address does refuse by itself. Otherwise the success below would not
    // show that connect moved on to the next one.
    auto direct = platform::BlockingTcpStream::connect({addrs->front()}, 5000ms);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().raw_os_error(), ECONNREFUSED);
    {
      // The peer port tells which address won: it must be the listening one. This connection
      // closes with the block.
      auto second = platform::BlockingTcpStream::connect(*addrs, 5000ms);
      ASSERT_TRUE(second.has_value()) << second.error().message();
      EXPECT_EQ(second->peer_addr()->port(), listener.port());
    }

    // The listener sends to its first connection only; this one is the second.
    auto stream = FerroxStream::connect_tcp(address);
    // The script accepts just once, yet this connect succeeds, because the kernel completes
    // connections that wait in the listen queue.
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    EXPECT_EQ(stream->description(), address);
    auto& socket = std::get<platform::BlockingTcpStream>(stream->value());
    EXPECT_EQ(socket.nodelay(), true);
    const auto keepalive = socket.keepalive();
    ASSERT_TRUE(keepalive.has_value());
    EXPECT_EQ(*keepalive, std::optional<platform::TcpKeepalive>(platform::TcpKeepalive{5s, 2s, 12}));
    EXPECT_EQ(socket.user_timeout(), 24000ms);
    EXPECT_EQ(socket.recv_buffer_size(), 2u * 131072u);  // Linux reports the size doubled
    EXPECT_EQ(socket.send_buffer_size(), 2u * 131072u);
    auto clone = socket.try_clone();
    ASSERT_TRUE(clone.has_value());
    // The clone has a descriptor of its own but the same connection behind it, so the peer's port
    // is unchanged.
    EXPECT_NE(clone->native_handle(), socket.native_handle());
    EXPECT_EQ(clone->peer_addr()->port(), listener.port());
  }
}

TEST(FerroxStream, ReadsTimeOutEmptyAndEndWhenThePeerCloses) {
  Listener listener("127.0.0.1");
  ASSERT_NE(listener.port(), 0) << "listener did not start";
  auto stream = FerroxStream::connect_tcp("127.0.0.1:" + std::to_string(listener.port()));
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  Bytes want{0x01, 0x02};
  Bytes got;
  // read_ferrox_stream takes the stream and the buffer by value and hands both back in its result.
  // The optional lets the stream be put back after each move.
  std::optional<FerroxStream> s(std::move(*stream));
  Bytes buffer(ferrox::kStreamReadBuffer);
  // The two bytes may come in separate reads, and a read that times out adds a count of 0, so the
  // loop goes by the bytes gathered.
  while (got.size() < want.size()) {
    auto r = ferrox::read_ferrox_stream(std::move(*s), std::move(buffer));
    ASSERT_TRUE(r.has_value()) << r.error().error.message();
    // Just the first count bytes of the buffer are data from this read.
    got.insert(got.end(), r->buffer.begin(), r->buffer.begin() + static_cast<std::ptrdiff_t>(r->count));
    s.emplace(std::move(r->stream));
    buffer = std::move(r->buffer);
  }
  EXPECT_EQ(got, want);
  auto quiet = ferrox::read_ferrox_stream(std::move(*s), std::move(buffer));  // the 100 ms time-out
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->count, 0u);
  s.emplace(std::move(quiet->stream));
  buffer = std::move(quiet->buffer);
  // Sent before "CLOSE" because the script's recv blocks until it has data. It also empties the
  // peer's receive buffer, so the close ends the stream normally instead of resetting it.
  EXPECT_TRUE(s->write_all(Bytes{0xC0, 0x00, 0xC0}).has_value());

  listener.command("CLOSE");
  // The script prints this after closing its side, so the reads below can count on an end of
  // stream.
  EXPECT_EQ(listener.line(), "CLOSED c000c0");
  std::optional<platform::IoError> failure;
  // A quiet read is a success with count 0, while a closed peer is an error; the loop passes over
  // the first and stops at the second. At 100 ms a read, 100 rounds take about 10 s.
  for (int i = 0; i < 100 && !failure; ++i) {  // at most 100 read time-outs
    auto r = ferrox::read_ferrox_stream(std::move(*s), std::move(buffer));
    if (r) {
      s.emplace(std::move(r->stream));
      buffer = std::move(r->buffer);
    } else {
      failure = r.error().error;
    }
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), "Ferrox TCP socket closed");
  EXPECT_EQ(failure->kind(), platform::IoError::Kind::UnexpectedEof);
}

TEST(FerroxStream, SerialReadsTimeOutEmptyAndNameTheDevice) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the process. The
  // device side can be opened once grantpt and unlockpt have succeeded.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a static buffer that a later call may overwrite, so the name is copied at
  // once.
  const std::string path = ::ptsname(master);
  auto stream = FerroxStream::open_serial(path, 115200);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(stream->description(), path);
  auto quiet = ferrox::read_ferrox_stream(std::move(*stream), Bytes(ferrox::kStreamReadBuffer));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->count, 0u);
  // The line feed comes first on purpose: a terminal still in line mode would return 0x0a alone
  // from one read and hold 0x0b back for the next line end.
  ASSERT_EQ(::write(master, "\x0a\x0b", 2), 2);
  auto data = ferrox::read_ferrox_stream(std::move(quiet->stream), std::move(quiet->buffer));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(Bytes(data->buffer.begin(), data->buffer.begin() + static_cast<std::ptrdiff_t>(data->count)),
            (Bytes{0x0a, 0x0b}));
  auto missing = FerroxStream::open_serial("/nonexistent/ttyCVN7", 115200);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), platform::IoError::Kind::NotFound);
  ::close(master);
}

}  // namespace
}  // namespace cvn::interface::ferrox_stream_test
