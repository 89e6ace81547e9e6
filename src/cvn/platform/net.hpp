// Minimal TCP and UDP sockets with readiness sources for select: a select only waits for bytes to be
// readable, so bytes that lose a select stay in the socket until a read takes them.
#pragma once

#include "cvn/platform/io_error.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace cvn::platform {

namespace detail {

IoError io_error_from(const std::error_code& ec);
// True when the descriptor has bytes (or end of stream, or an error) to read right now.
bool fd_readable(int fd);

// Arms a select on a socket's read readiness. The socket's executor must be the selecting task's
// (cancellation of the wait is emitted from the task).
template <class Socket>
class SocketArm {
 public:
  SocketArm() = default;
  SocketArm(const SocketArm&) = delete;
  SocketArm& operator=(const SocketArm&) = delete;
  ~SocketArm() {
    if (armed_) signal_.emit(asio::cancellation_type::terminal);
  }
  void start(Socket& s, const std::shared_ptr<SelectWaker>& w) {
    armed_ = true;
    in_flight_.emplace();
    // Any completion wakes the select, a failed wait too (the socket was closed while armed): the
    // select re-checks, and a closed socket reads as ready. A wake after disarming is harmless.
    s.async_wait(Socket::wait_read,
                 asio::bind_cancellation_slot(signal_.slot(), [w](std::error_code) { w->wake(); }));
  }

 private:
  asio::cancellation_signal signal_;
  bool armed_ = false;
  std::optional<Runtime::IoInFlight> in_flight_;
};

// The readable side of a socket as a select source.
template <class Socket>
class Readable {
 public:
  explicit Readable(Socket& s) : socket_(&s) {}
  using select_item = std::monostate;
  using select_arm = SocketArm<Socket>;
  std::optional<select_item> select_try() {
    if (fd_readable(socket_->native_handle())) return select_item{};
    return std::nullopt;
  }
  void select_start(select_arm& a, const std::shared_ptr<SelectWaker>& w) { a.start(*socket_, w); }

 private:
  Socket* socket_;
};

}  // namespace detail

using TcpReadable = detail::Readable<asio::ip::tcp::socket>;
using UdpReadable = detail::Readable<asio::ip::udp::socket>;

class TcpStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s);
  static asio::awaitable<std::expected<TcpStream, IoError>> connect(const std::string& host, std::uint16_t port);

  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> data);
  // Reads what is there without waiting: WouldBlock when nothing is, 0 bytes at end of stream.
  std::expected<std::size_t, IoError> try_read(std::span<std::uint8_t> buf);
  // Waits for bytes, then reads; 0 bytes at end of stream.
  asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf);
  TcpReadable readable() { return TcpReadable(socket_); }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

class TcpListener {
 public:
  static asio::awaitable<std::expected<TcpListener, IoError>> bind(const std::string& host, std::uint16_t port);
  asio::awaitable<std::expected<TcpStream, IoError>> accept();
  std::uint16_t local_port() const;

 private:
  explicit TcpListener(asio::ip::tcp::acceptor a) : acceptor_(std::move(a)) {}
  asio::ip::tcp::acceptor acceptor_;
};

class UdpSocket {
 public:
  static asio::awaitable<std::expected<UdpSocket, IoError>> bind(const std::string& host, std::uint16_t port);
  std::uint16_t local_port() const;
  std::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> data, const std::string& host,
                                              std::uint16_t port);
  // Takes one datagram without waiting: WouldBlock when none is queued.
  std::expected<std::size_t, IoError> try_recv(std::span<std::uint8_t> buf);
  UdpReadable readable() { return UdpReadable(socket_); }

 private:
  explicit UdpSocket(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  asio::ip::udp::socket socket_;
};

}  // namespace cvn::platform
