// Socket set-up and non-blocking reads for the minimal TCP and UDP wrappers.
#include "cvn/platform/net.hpp"

#include "cvn/platform/runtime.hpp"

#include <asio/connect.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/redirect_error.hpp>

#include <poll.h>

namespace cvn::platform {

namespace detail {

IoError io_error_from(const std::error_code& ec) {
  // Asio reports OS failures in its own category, whose values are errno numbers.
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
      ec.category() == std::generic_category())
    return IoError::from_errno(ec.value());
  return IoError(IoError::Kind::Other, ec.message());
}

bool fd_readable(int fd) {
  // A closed socket counts as readable, so a select armed on it wakes and the read reports the error.
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace detail

TcpStream::TcpStream(asio::ip::tcp::socket s) : socket_(std::move(s)) { socket_.non_blocking(true); }

asio::awaitable<std::expected<TcpStream, IoError>> TcpStream::connect(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return std::unexpected(detail::io_error_from(ec));
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  std::error_code e;
  Runtime::IoInFlight in_flight;
  co_await s.async_connect(asio::ip::tcp::endpoint(addr, port), asio::redirect_error(asio::use_awaitable, e));
  if (e) co_await detail::throw_if_cancelled();
  if (e) co_return std::unexpected(detail::io_error_from(e));
  co_return TcpStream(std::move(s));
}

asio::awaitable<std::expected<void, IoError>> TcpStream::write_all(std::span<const std::uint8_t> data) {
  std::error_code e;
  Runtime::IoInFlight in_flight;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, e));
  if (e) co_await detail::throw_if_cancelled();
  if (e) co_return std::unexpected(detail::io_error_from(e));
  co_return std::expected<void, IoError>();
}

std::expected<std::size_t, IoError> TcpStream::try_read(std::span<std::uint8_t> buf) {
  std::error_code ec;
  auto n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec == asio::error::eof) return 0;
  if (ec) return std::unexpected(detail::io_error_from(ec));
  return n;
}

asio::awaitable<std::expected<std::size_t, IoError>> TcpStream::read(std::span<std::uint8_t> buf) {
  for (;;) {
    auto r = try_read(buf);
    if (r || r.error().kind() != IoError::Kind::WouldBlock) co_return r;
    std::error_code e;
    Runtime::IoInFlight in_flight;
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, e));
    // Nothing has been taken yet, so a cancelled read loses nothing by unwinding here.
    co_await detail::throw_if_cancelled();
    if (e) co_return std::unexpected(detail::io_error_from(e));
  }
}

asio::awaitable<std::expected<TcpListener, IoError>> TcpListener::bind(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return std::unexpected(detail::io_error_from(ec));
  asio::ip::tcp::endpoint ep(addr, port);
  asio::ip::tcp::acceptor a(co_await asio::this_coro::executor);
  if (a.open(ep.protocol(), ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  if (a.bind(ep, ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    co_return std::unexpected(detail::io_error_from(ec));
  co_return TcpListener(std::move(a));
}

asio::awaitable<std::expected<TcpStream, IoError>> TcpListener::accept() {
  std::error_code e;
  Runtime::IoInFlight in_flight;
  auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, e));
  if (e) co_await detail::throw_if_cancelled();
  if (e) co_return std::unexpected(detail::io_error_from(e));
  co_return TcpStream(std::move(s));
}

std::uint16_t TcpListener::local_port() const { return acceptor_.local_endpoint().port(); }

asio::awaitable<std::expected<UdpSocket, IoError>> UdpSocket::bind(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return std::unexpected(detail::io_error_from(ec));
  asio::ip::udp::endpoint ep(addr, port);
  asio::ip::udp::socket s(co_await asio::this_coro::executor);
  if (s.open(ep.protocol(), ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  if (s.bind(ep, ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  s.non_blocking(true);
  co_return UdpSocket(std::move(s));
}

std::uint16_t UdpSocket::local_port() const { return socket_.local_endpoint().port(); }

std::expected<std::size_t, IoError> UdpSocket::send_to(std::span<const std::uint8_t> data, const std::string& host,
                                                       std::uint16_t port) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(detail::io_error_from(ec));
  auto n = socket_.send_to(asio::buffer(data.data(), data.size()), asio::ip::udp::endpoint(addr, port), 0, ec);
  if (ec) return std::unexpected(detail::io_error_from(ec));
  return n;
}

std::expected<std::size_t, IoError> UdpSocket::try_recv(std::span<std::uint8_t> buf) {
  std::error_code ec;
  asio::ip::udp::endpoint from;
  auto n = socket_.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
  if (ec) return std::unexpected(detail::io_error_from(ec));
  return n;
}

}  // namespace cvn::platform
