// The Ferrox modem's stream: opening, reading and writing a serial port or TCP connection.
#include "cvn/interface/ferrox/stream.hpp"

#include <chrono>

#include "cvn/interface/socket_tuning.hpp"

namespace cvn::interface::ferrox {

namespace {

using namespace std::chrono_literals;
// Opens a serial port or TCP connection, wraps either in one variant and moves bytes through it
// with blocking calls. `write_all` uses the stream in place, while `read_ferrox_stream` takes it
// by value and gives it back on success and failure alike, so the caller keeps the handle. Serial
// errors leave as I/O errors, except from `open_serial_port`. The short read time-out set at
// opening is what lets a read on a silent line return.
constexpr auto kFerroxConnectTimeout = 5s;
constexpr auto kFerroxReadTimeout = 100ms;
constexpr std::size_t kFerroxSocketBuffer = 131'072;

}  // namespace

FerroxStream::FerroxStream(platform::SerialPort port) : v_(std::move(port)) {}
FerroxStream::FerroxStream(platform::BlockingTcpStream socket) : v_(std::move(socket)) {}
FerroxStream::FerroxStream(FerroxStream&&) noexcept = default;
FerroxStream& FerroxStream::operator=(FerroxStream&&) noexcept = default;
FerroxStream::~FerroxStream() = default;

std::expected<FerroxStream, platform::IoError> FerroxStream::open_serial(const std::string& path, std::uint32_t baud) {
  auto stream = open_serial_port(path, baud);
  if (!stream) return std::unexpected(stream.error().to_io_error());
  return std::move(*stream);
}

std::expected<FerroxStream, platform::SerialError> FerroxStream::open_serial_port(const std::string& path,
                                                                                 std::uint32_t baud) {
  // Flow control is not set here, so it keeps the default of `SerialSettings`.
  platform::SerialSettings s;
  s.baud = baud;
  s.data_bits = 8;
  s.parity = platform::SerialParity::None;
  s.stop_bits = 1;
  s.timeout = kFerroxReadTimeout;
  auto port = platform::SerialPort::open(path, s);
  if (!port) return std::unexpected(port.error());
  return FerroxStream(std::move(*port));
}

std::expected<FerroxStream, platform::IoError> FerroxStream::connect_tcp(const std::string& address) {
  auto addrs = platform::resolve_blocking(address);
  if (!addrs) return std::unexpected(addrs.error());
  if (addrs->empty()) {
    return std::unexpected(platform::IoError(platform::IoError::Kind::Other, "no socket addresses resolved for " + address));
  }
  auto socket = platform::BlockingTcpStream::connect(*addrs, kFerroxConnectTimeout);
  if (!socket) return std::unexpected(socket.error());
  // A failure of either option gives up the new connection: without the time-out a read could
  // block for good on a silent peer.
  if (auto r = socket->set_read_timeout(kFerroxReadTimeout); !r) return std::unexpected(r.error());
  if (auto r = socket->set_nodelay(true); !r) return std::unexpected(r.error());
  tcp::set_tcp_keepalive_tuned(*socket);
  socket_tuning::set_socket_buffers(*socket, kFerroxSocketBuffer);
  return FerroxStream(std::move(*socket));
}

std::string FerroxStream::description() const {
  if (const auto* port = std::get_if<platform::SerialPort>(&v_)) {
    return port->name().empty() ? "<unknown serial>" : port->name();
  }
  auto peer = std::get<platform::BlockingTcpStream>(v_).peer_addr();
  return peer ? peer->to_string() : "<unknown tcp>";
}

// Each pass drops what was taken: 10 bytes written as 4 and 6 leave 6, then none. Empty input
// succeeds without a write. After an error, part of the data may already be out, and the caller is
// not told how much.
std::expected<void, platform::IoError> FerroxStream::write_all(ByteSpan bytes) {
  while (!bytes.empty()) {
    std::expected<std::size_t, platform::IoError> n;
    if (auto* port = std::get_if<platform::SerialPort>(&v_)) {
      auto w = port->write(bytes);
      n = w ? std::expected<std::size_t, platform::IoError>(*w) : std::unexpected(w.error().to_io_error());
    } else {
      n = std::get<platform::BlockingTcpStream>(v_).write(bytes);
    }
    if (!n) return std::unexpected(n.error());
    // Without this check a write that takes nothing would repeat forever on the same bytes.
    if (*n == 0) return std::unexpected(platform::IoError(platform::IoError::Kind::Other, "failed to write whole buffer"));
    bytes = bytes.subspan(*n);
  }
  return {};
}

std::expected<FerroxRead, FerroxReadFailure> read_ferrox_stream(FerroxStream stream, Bytes buffer) {
  std::expected<std::size_t, platform::IoError> n;
  const bool tcp = std::holds_alternative<platform::BlockingTcpStream>(stream.value());
  if (auto* port = std::get_if<platform::SerialPort>(&stream.value())) {
    auto r = port->read(buffer);
    n = r ? std::expected<std::size_t, platform::IoError>(*r) : std::unexpected(r.error().to_io_error());
  } else {
    n = std::get<platform::BlockingTcpStream>(stream.value()).read(buffer);
  }
  if (!n) {
    const auto kind = n.error().kind();
    // A socket read time-out shows up as WouldBlock on POSIX systems and as TimedOut on Windows,
    // so both mean no data yet.
    if (kind == platform::IoError::Kind::WouldBlock || kind == platform::IoError::Kind::TimedOut) {
      return FerroxRead{std::move(stream), std::move(buffer), 0};
    }
    return std::unexpected(FerroxReadFailure{std::move(stream), n.error()});
  }
  // Zero bytes from a TCP read mean the peer has closed its side; from a serial port they fall
  // through and count as a passed time-out. The buffer must therefore have room when TCP is read.
  if (*n == 0 && tcp) {
    return std::unexpected(FerroxReadFailure{
        std::move(stream), platform::IoError(platform::IoError::Kind::UnexpectedEof, "Ferrox TCP socket closed")});
  }
  return FerroxRead{std::move(stream), std::move(buffer), *n};
}

}  // namespace cvn::interface::ferrox
