// Minimal TCP and UDP sockets with readiness sources for select: a select only waits for bytes to be
// readable, so bytes that lose a select stay in the socket until a read takes them.
#pragma once

#include "cvn/platform/async_fd.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cvn::platform {

// An IPv4 or IPv6 address (no port, no scope).
class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::array<std::uint8_t, 4> b);
  static IpAddr v6(const std::array<std::uint8_t, 16>& b);
  // A literal ("127.0.0.1", "::1"); InvalidInput otherwise.
  static std::expected<IpAddr, IoError> parse(std::string_view text);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  std::array<std::uint8_t, 4> v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  // For an IPv4 address, its first four bytes and zeros.
  const std::array<std::uint8_t, 16>& v6_bytes() const { return bytes_; }
  bool is_unspecified() const;
  bool is_loopback() const;
  // Dotted decimal, or the compressed lower-case IPv6 form ("fe80::1").
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

// A socket address: an IP address, a port and, for IPv6, a scope id (the interface index of a
// link-local address; 0 when none).
class SocketAddr {
 public:
  SocketAddr() = default;  // 0.0.0.0:0
  SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t scope_id = 0)
      : ip_(ip), port_(port), scope_id_(ip.is_v6() ? scope_id : 0) {}
  // "1.2.3.4:80", "[::1]:80" or "[fe80::1%2]:80" (numeric scope); InvalidInput otherwise.
  static std::expected<SocketAddr, IoError> parse(std::string_view text);

  const IpAddr& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t scope_id() const { return scope_id_; }
  bool is_v4() const { return ip_.is_v4(); }
  bool is_v6() const { return ip_.is_v6(); }
  void set_port(std::uint16_t p) { port_ = p; }
  // The forms `parse` reads; the scope is shown only when it is not 0.
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;
};

// Every address of a host name or literal, in resolver order, with `port`. A literal gives itself
// without asking the resolver; a name is looked up on the blocking pool. Brackets around an IPv6
// literal are allowed.
asio::awaitable<std::expected<std::vector<SocketAddr>, IoError>> resolve(std::string host, std::uint16_t port);
// The same for "host:port" text ("[v6]:port" for IPv6); a text without a port is InvalidInput.
asio::awaitable<std::expected<std::vector<SocketAddr>, IoError>> resolve(std::string host_port);

// One address of a network device, in the order the system lists them.
struct InterfaceAddress {
  std::string name;
  std::uint32_t index = 0;
  IpAddr addr;
  std::optional<IpAddr> broadcast;  // IPv4 entries of devices that have one
  std::uint32_t scope_id = 0;       // the scope of an IPv6 link-local address, else 0
};

// Every IPv4 and IPv6 address of every device.
std::expected<std::vector<InterfaceAddress>, IoError> list_interface_addresses();
// The index of the named device; 0 when there is none (or the name cannot name one).
std::uint32_t interface_index(const std::string& name);

// Keepalive probing of a TCP stream: idle time before the first probe, time between probes, and
// the number of unanswered probes that ends the connection.
struct TcpKeepalive {
  std::chrono::seconds idle{0};
  std::chrono::seconds interval{0};
  std::uint32_t count = 0;
  friend bool operator==(const TcpKeepalive&, const TcpKeepalive&) = default;
};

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
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) noexcept = default;
  static asio::awaitable<std::expected<TcpStream, IoError>> connect(const std::string& host, std::uint16_t port);

  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> data);
  // Reads what is there without waiting: WouldBlock when nothing is, 0 bytes at end of stream.
  std::expected<std::size_t, IoError> try_read(std::span<std::uint8_t> buf);
  // Waits for bytes, then reads; 0 bytes at end of stream.
  asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf);
  TcpReadable readable() { return TcpReadable(socket_); }

  // Connects to each address in turn; the first that accepts wins, else the last error (InvalidInput
  // for an empty list).
  static asio::awaitable<std::expected<TcpStream, IoError>> connect(const SocketAddr& addr);
  static asio::awaitable<std::expected<TcpStream, IoError>> connect(std::vector<SocketAddr> addrs);
  // "host:port" with a name or a literal, every resolved address tried in turn.
  static asio::awaitable<std::expected<TcpStream, IoError>> connect(std::string host_port);

  // Writes what fits without waiting: WouldBlock when nothing does.
  std::expected<std::size_t, IoError> try_write(std::span<const std::uint8_t> data);

  std::expected<SocketAddr, IoError> peer_addr() const;
  std::expected<SocketAddr, IoError> local_addr() const;
  // Ends the writing direction: the peer reads end of stream; reading goes on.
  std::expected<void, IoError> shutdown_write();
  // Closes now (dropping the stream does the same); later calls fail, and a select armed on the
  // stream wakes.
  void close();

  std::expected<void, IoError> set_nodelay(bool on);
  std::expected<bool, IoError> nodelay() const;
  // The kernel may round the size (Linux doubles it for its own bookkeeping).
  std::expected<void, IoError> set_send_buffer_size(std::size_t bytes);
  std::expected<std::size_t, IoError> send_buffer_size() const;
  std::expected<void, IoError> set_recv_buffer_size(std::size_t bytes);
  std::expected<std::size_t, IoError> recv_buffer_size() const;
  // Turns keepalive on with the given timing; each of the four settings is applied in turn and the
  // first failure is returned.
  std::expected<void, IoError> set_keepalive(const TcpKeepalive& k);
  // The timing when keepalive is on, nothing when it is off.
  std::expected<std::optional<TcpKeepalive>, IoError> keepalive() const;
  // How long sent data may stay unacknowledged before the connection is dropped (0: the system's).
  std::expected<void, IoError> set_user_timeout(std::chrono::milliseconds t);
  std::expected<std::chrono::milliseconds, IoError> user_timeout() const;

  // Splits into halves that two tasks may use at once. This stream is left empty.
  std::expected<std::pair<StreamReadHalf, StreamWriteHalf>, IoError> into_split();

 private:
  friend class TcpListener;
  explicit TcpStream(asio::ip::tcp::socket s);
  asio::ip::tcp::socket socket_;
};
// Every address of "host:port" ("[v6]:port" for IPv6) from the system resolver, in its order,
// blocking the calling thread (for code that runs on the blocking pool).
std::expected<std::vector<SocketAddr>, IoError> resolve_blocking(std::string_view host_port);

// A connected TCP socket used with blocking calls, for media whose I/O runs on the blocking pool.
// Thin: each call does what it says, nothing more.
class BlockingTcpStream {
 public:
  BlockingTcpStream(BlockingTcpStream&&) noexcept = default;
  BlockingTcpStream& operator=(BlockingTcpStream&&) noexcept = default;

  // Tries each address in turn, each within `timeout`; the first that accepts wins, else the last
  // error (InvalidInput for an empty list, TimedOut for an address that did not answer in time).
  static std::expected<BlockingTcpStream, IoError> connect(const std::vector<SocketAddr>& addrs,
                                                          std::chrono::milliseconds timeout);

  // One read; 0 bytes at end of stream; WouldBlock when the read time-out passed without bytes.
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf);
  // One write of what the socket takes now (it may be less than `data`).
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> data);
  // Bounds every later read; zero waits without bound.
  std::expected<void, IoError> set_read_timeout(std::chrono::milliseconds t);

  // A second descriptor of the same socket.
  std::expected<BlockingTcpStream, IoError> try_clone() const;
  // Ends both directions; safe from another thread while a read of another handle blocks, which
  // then returns.
  std::expected<void, IoError> shutdown();
  std::expected<SocketAddr, IoError> peer_addr() const;

  // The same options, under the same names, as `TcpStream`'s.
  std::expected<void, IoError> set_nodelay(bool on);
  std::expected<bool, IoError> nodelay() const;
  std::expected<void, IoError> set_send_buffer_size(std::size_t bytes);
  std::expected<std::size_t, IoError> send_buffer_size() const;
  std::expected<void, IoError> set_recv_buffer_size(std::size_t bytes);
  std::expected<std::size_t, IoError> recv_buffer_size() const;
  std::expected<void, IoError> set_keepalive(const TcpKeepalive& k);
  std::expected<std::optional<TcpKeepalive>, IoError> keepalive() const;
  std::expected<void, IoError> set_user_timeout(std::chrono::milliseconds t);
  std::expected<std::chrono::milliseconds, IoError> user_timeout() const;

  int native_handle() const { return fd_.get(); }

 private:
  explicit BlockingTcpStream(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};


class TcpListener {
 public:
  static asio::awaitable<std::expected<TcpListener, IoError>> bind(const std::string& host, std::uint16_t port);
  asio::awaitable<std::expected<TcpStream, IoError>> accept();
  std::uint16_t local_port() const;

  struct Options {
    // IPv6 listeners: true accepts IPv6 only, false also IPv4 (dual stack); unset keeps the system's.
    std::optional<bool> only_v6;
  };
  // Binds each address in turn (address reuse on, as for every listener); the last error when none binds.
  static asio::awaitable<std::expected<TcpListener, IoError>> bind(std::vector<SocketAddr> addrs, Options opts);
  static asio::awaitable<std::expected<TcpListener, IoError>> bind(const SocketAddr& addr, Options opts = {});
  // "host:port" with a name or a literal.
  static asio::awaitable<std::expected<TcpListener, IoError>> bind(std::string host_port, Options opts = {});
  std::expected<SocketAddr, IoError> local_addr() const;
  std::expected<bool, IoError> only_v6() const;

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

  enum class Family { V4, V6 };
  // An unbound socket, so options that must precede the bind can be set; then `bind_to`.
  static asio::awaitable<std::expected<UdpSocket, IoError>> open(Family f);
  std::expected<void, IoError> bind_to(const SocketAddr& addr);
  // Opens and binds each address in turn; the last error when none binds (InvalidInput for none).
  static asio::awaitable<std::expected<UdpSocket, IoError>> bind(std::vector<SocketAddr> addrs);
  static asio::awaitable<std::expected<UdpSocket, IoError>> bind(const SocketAddr& addr);
  // "host:port" with a name or a literal.
  static asio::awaitable<std::expected<UdpSocket, IoError>> bind(std::string host_port);

  std::expected<SocketAddr, IoError> local_addr() const;

  struct Datagram {
    std::size_t size = 0;    // bytes placed in the buffer
    SocketAddr from;         // the sender, with its scope id
    bool truncated = false;  // the datagram was longer than the buffer; the rest is lost
  };
  // Takes one datagram without waiting: WouldBlock when none is queued.
  std::expected<Datagram, IoError> try_recv_from(std::span<std::uint8_t> buf);
  // Waits for a datagram, then takes it.
  asio::awaitable<std::expected<Datagram, IoError>> recv_from(std::span<std::uint8_t> buf);
  // One datagram without waiting: WouldBlock when the socket has no room.
  std::expected<std::size_t, IoError> try_send_to(std::span<const std::uint8_t> data, const SocketAddr& to);
  // One datagram, waiting for room.
  asio::awaitable<std::expected<std::size_t, IoError>> send_to(std::span<const std::uint8_t> data,
                                                              const SocketAddr& to);

  std::expected<void, IoError> set_broadcast(bool on);
  std::expected<bool, IoError> broadcast() const;
  std::expected<void, IoError> set_reuse_address(bool on);
  std::expected<bool, IoError> reuse_address() const;
  std::expected<void, IoError> set_reuse_port(bool on);
  std::expected<bool, IoError> reuse_port() const;
  std::expected<void, IoError> set_only_v6(bool on);
  std::expected<bool, IoError> only_v6() const;

  // IPv6 multicast, by interface index.
  std::expected<void, IoError> join_multicast_v6(const IpAddr& group, std::uint32_t interface);
  std::expected<void, IoError> leave_multicast_v6(const IpAddr& group, std::uint32_t interface);
  std::expected<void, IoError> set_multicast_if_v6(std::uint32_t interface);
  std::expected<std::uint32_t, IoError> multicast_if_v6() const;
  std::expected<void, IoError> set_multicast_loop_v6(bool on);
  std::expected<bool, IoError> multicast_loop_v6() const;
  std::expected<void, IoError> set_multicast_hops_v6(int hops);
  std::expected<int, IoError> multicast_hops_v6() const;

 private:
  explicit UdpSocket(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  asio::ip::udp::socket socket_;
};

// A Unix-domain stream socket. A name whose first byte is NUL is in the abstract namespace (NUL then
// the name proper, at most 107 bytes, passed with its exact length: not terminated, not padded);
// any other name is a file-system path.
class UnixStream {
 public:
  static asio::awaitable<std::expected<UnixStream, IoError>> connect(std::string name);

  std::expected<std::size_t, IoError> try_read(std::span<std::uint8_t> buf) { return fd_->try_read(buf); }
  asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) { return fd_->read(buf); }
  std::expected<std::size_t, IoError> try_write(std::span<const std::uint8_t> data) { return fd_->try_write(data); }
  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> data) {
    return fd_->write_all(data);
  }
  FdReadable readable() const { return FdReadable(fd_); }
  std::expected<void, IoError> shutdown_write() { return fd_->shutdown_write(); }
  // The process id of the peer as it was when it connected; none when the system does not say.
  std::optional<std::int32_t> peer_process() const;
  // Splits into halves that two tasks may use at once. This stream is left empty.
  std::pair<StreamReadHalf, StreamWriteHalf> into_split();

 private:
  friend class UnixListener;
  explicit UnixStream(std::shared_ptr<detail::AsyncFd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<detail::AsyncFd> fd_;
};

class UnixListener {
 public:
  // Binds and listens. Binding a path never removes what is there (a file already at the path makes
  // the bind fail: address in use); a name too long for the socket address is InvalidInput.
  static asio::awaitable<std::expected<UnixListener, IoError>> bind(std::string name);
  asio::awaitable<std::expected<UnixStream, IoError>> accept();
  // Keeps `held` (a lock that claims the name, say) for as long as the listener lives.
  void hold(std::shared_ptr<void> held) { held_ = std::move(held); }

 private:
  explicit UnixListener(std::shared_ptr<detail::AsyncFd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<void> held_;  // declared first, so it goes after the socket
  std::shared_ptr<detail::AsyncFd> fd_;
};

}  // namespace cvn::platform
