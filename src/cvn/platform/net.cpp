// Socket set-up and non-blocking reads for the minimal TCP and UDP wrappers.
#include "cvn/platform/net.hpp"

#include "cvn/platform/runtime.hpp"

#include <asio/connect.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/redirect_error.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace cvn::platform {

namespace detail {

// Converts an asio error into an IoError. The errno has to get through to from_errno, because
// TcpStream::read decides whether to wait by testing the resulting kind for WouldBlock.
IoError io_error_from(const std::error_code& ec) {
  // Asio reports OS failures in its own category, whose values are errno numbers.
  if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
      ec.category() == std::generic_category())
    return IoError::from_errno(ec.value());
  // The numbers of asio's other categories are not errno values: asio::error::eof is 2 there,
  // which as an errno would read as ENOENT. So just the text is kept, under Kind::Other.
  return IoError(IoError::Kind::Other, ec.message());
}

// Tells whether a read on the descriptor would return at once, without consuming any data and
// without blocking.
bool fd_readable(int fd) {
  // A closed socket counts as readable, so a select armed on it wakes and the read reports the error.
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 makes poll a probe. It also returns 1 for a hang-up or a socket error, which
  // poll reports unasked, so a following read can pick up the end or the error. A failing poll
  // (-1) counts as not readable.
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace detail

// try_read and try_write issue direct reads and sends, so the socket must be in non-blocking mode
// or they would stall the executor's thread. This overload of non_blocking throws if the mode
// cannot be set.
TcpStream::TcpStream(asio::ip::tcp::socket s) : socket_(std::move(s)) { socket_.non_blocking(true); }

// Accepts a numeric address; a name such as "localhost" fails in make_address, since no resolver
// is asked here. The coroutine body starts when it is awaited, so the string behind `host` must
// live until then.
asio::awaitable<std::expected<TcpStream, IoError>> TcpStream::connect(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return std::unexpected(detail::io_error_from(ec));
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  std::error_code e;
  Runtime::IoInFlight in_flight;
  co_await s.async_connect(asio::ip::tcp::endpoint(addr, port), asio::redirect_error(asio::use_awaitable, e));
  // A cancelled operation also ends with an error, so cancellation is checked first and unwinds
  // the coroutine; otherwise it would be reported as an ordinary I/O failure. A connect that
  // succeeded skips the check and is handed over.
  if (e) co_await detail::throw_if_cancelled();
  if (e) co_return std::unexpected(detail::io_error_from(e));
  co_return TcpStream(std::move(s));
}

// async_write repeats partial writes until the whole span is sent or an error occurs. The span
// must stay valid until the await ends. On an error the number of bytes already sent is not
// reported, so the caller cannot resume at a known position.
asio::awaitable<std::expected<void, IoError>> TcpStream::write_all(std::span<const std::uint8_t> data) {
  std::error_code e;
  Runtime::IoInFlight in_flight;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, e));
  if (e) co_await detail::throw_if_cancelled();
  if (e) co_return std::unexpected(detail::io_error_from(e));
  co_return std::expected<void, IoError>();
}

// Reads what is available right now. Asio reports the peer's orderly end as an eof error, which is
// turned into a count of 0; an empty `buf` gives 0 as well, so pass a non-empty one to detect the
// end. No data yet comes back as a WouldBlock error.
std::expected<std::size_t, IoError> TcpStream::try_read(std::span<std::uint8_t> buf) {
  std::error_code ec;
  auto n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec == asio::error::eof) return 0;
  if (ec) return std::unexpected(detail::io_error_from(ec));
  return n;
}

// Tries to read first and waits only after WouldBlock, then tries again. The wait signals
// readiness and moves no data, and readiness may prove stale by the time of the read, hence the
// loop.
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

// Opens a listener on a numeric address. Port 0 lets the kernel pick a free port, which local_port
// then reports.
asio::awaitable<std::expected<TcpListener, IoError>> TcpListener::bind(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return std::unexpected(detail::io_error_from(ec));
  asio::ip::tcp::endpoint ep(addr, port);
  asio::ip::tcp::acceptor a(co_await asio::this_coro::executor);
  if (a.open(ep.protocol(), ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  // This has to precede bind, which is the call that looks at it. It lets a restarted listener
  // take a port that still has old connections in TIME_WAIT.
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  if (a.bind(ep, ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    co_return std::unexpected(detail::io_error_from(ec));
  co_return TcpListener(std::move(a));
}

// Cancellation is examined only after an error, so a connection that was already accepted reaches
// the caller instead of being dropped.
asio::awaitable<std::expected<TcpStream, IoError>> TcpListener::accept() {
  std::error_code e;
  Runtime::IoInFlight in_flight;
  auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, e));
  if (e) co_await detail::throw_if_cancelled();
  if (e) co_return std::unexpected(detail::io_error_from(e));
  co_return TcpStream(std::move(s));
}

// This overload of local_endpoint throws when the address cannot be read, for example after the
// acceptor was closed.
std::uint16_t TcpListener::local_port() const { return acceptor_.local_endpoint().port(); }

asio::awaitable<std::expected<UdpSocket, IoError>> UdpSocket::bind(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return std::unexpected(detail::io_error_from(ec));
  asio::ip::udp::endpoint ep(addr, port);
  asio::ip::udp::socket s(co_await asio::this_coro::executor);
  if (s.open(ep.protocol(), ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  if (s.bind(ep, ec); ec) co_return std::unexpected(detail::io_error_from(ec));
  // try_recv and send_to call the socket directly, so without this mode they could block the
  // thread instead of returning WouldBlock.
  s.non_blocking(true);
  co_return UdpSocket(std::move(s));
}

std::uint16_t UdpSocket::local_port() const { return socket_.local_endpoint().port(); }

// Sends one datagram at once and does not wait: a full send buffer comes back as an error. The
// host is parsed on each call and must be a numeric address.
std::expected<std::size_t, IoError> UdpSocket::send_to(std::span<const std::uint8_t> data, const std::string& host,
                                                       std::uint16_t port) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(detail::io_error_from(ec));
  auto n = socket_.send_to(asio::buffer(data.data(), data.size()), asio::ip::udp::endpoint(addr, port), 0, ec);
  if (ec) return std::unexpected(detail::io_error_from(ec));
  return n;
}

// Takes one datagram and discards the sender's address. A result of 0 is an empty datagram, not an
// end of stream. A datagram longer than `buf` loses its tail without notice; try_recv_from reports
// that case.
std::expected<std::size_t, IoError> UdpSocket::try_recv(std::span<std::uint8_t> buf) {
  std::error_code ec;
  asio::ip::udp::endpoint from;
  auto n = socket_.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
  if (ec) return std::unexpected(detail::io_error_from(ec));
  return n;
}

}  // namespace cvn::platform

// ---------------------------------------------------------------------------------------------
// Addresses, resolution, options, Unix-domain sockets and device enumeration.

namespace cvn::platform {

namespace {

IoError invalid_input(std::string text) { return IoError(IoError::Kind::InvalidInput, std::move(text)); }

// Wraps the current errno as a failed result of type T. Call it directly after the failing system
// call, since any call in between may overwrite errno.
template <class T>
std::expected<T, IoError> os_err() {
  return std::unexpected(IoError::last_os_error());
}

// A sockaddr_storage with its length, filled from or read into a SocketAddr.
struct RawAddr {
  // Zeroed so that fields to_raw does not set, such as the IPv6 flow information, reach the kernel
  // as 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* ptr() { return reinterpret_cast<sockaddr*>(&ss); }
};

// Builds the kernel's form of an address. The port goes into network byte order, so 8080 (0x1F90)
// is stored as the bytes 1F 90, and `len` is set to the exact structure size for the family, which
// connect, bind and sendto need.
RawAddr to_raw(const SocketAddr& a) {
  RawAddr r;
  if (a.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&r.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port());
    auto b = a.ip().v4_bytes();
    std::memcpy(&in->sin_addr, b.data(), 4);
    r.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&r.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port());
    std::memcpy(&in6->sin6_addr, a.ip().v6_bytes().data(), 16);
    in6->sin6_scope_id = a.scope_id();
    r.len = sizeof(sockaddr_in6);
  }
  return r;
}

// Reads an IPv4 or IPv6 address and gives nullopt for null or any other family, which lets callers
// skip such entries. No length is checked, so the memory behind `sa` must hold the full structure
// its family calls for.
std::optional<SocketAddr> from_raw(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return SocketAddr(IpAddr::v4(b), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return SocketAddr(IpAddr::v6(b), ntohs(in6->sin6_port), in6->sin6_scope_id);
  }
  return std::nullopt;
}

// Asks for the remote address when `peer` is set, otherwise for the local one. A socket of another
// family, such as a Unix one, gives InvalidInput.
std::expected<SocketAddr, IoError> name_of(int fd, bool peer) {
  RawAddr r;
  // The length works both ways: the kernel reads it as the room available and overwrites it with
  // the size used. Left at 0, no address would be written.
  r.len = sizeof r.ss;
  int rc = peer ? ::getpeername(fd, r.ptr(), &r.len) : ::getsockname(fd, r.ptr(), &r.len);
  if (rc != 0) return os_err<SocketAddr>();
  auto a = from_raw(r.ptr());
  if (!a) return std::unexpected(invalid_input("not an IP socket address"));
  return *a;
}

std::expected<void, IoError> set_int(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return os_err<void>();
  return {};
}

std::expected<int, IoError> get_int(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return os_err<int>();
  return value;
}

std::expected<bool, IoError> get_bool(int fd, int level, int name) {
  auto v = get_int(fd, level, name);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Fits a wider number into the int that socket options and poll take. 3000000000 becomes
// 2147483647 and -5 becomes 0, so a negative timeout cannot turn into poll's "wait forever".
int clamp_int(long long v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < 0) return 0;
  return static_cast<int>(v);
}

// Keepalive on a socket descriptor, shared by the asynchronous and the blocking stream.
std::expected<void, IoError> fd_set_keepalive(int fd, const TcpKeepalive& k) {
  // Switches probing on, then sets its timing in whole seconds and its probe count. It stops at
  // the first refusal, and options set before that stay in force.
  if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, clamp_int(k.idle.count())); !r) return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, clamp_int(k.interval.count())); !r) return r;
  return set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, clamp_int(k.count));
}

// Reads the settings back. An empty optional means keepalive is off, which is distinct from the
// error returned when an option cannot be read.
std::expected<std::optional<TcpKeepalive>, IoError> fd_keepalive(int fd) {
  auto on = get_bool(fd, SOL_SOCKET, SO_KEEPALIVE);
  if (!on) return std::unexpected(on.error());
  if (!*on) return std::optional<TcpKeepalive>();
  auto idle = get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  auto intvl = get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  auto cnt = get_int(fd, IPPROTO_TCP, TCP_KEEPCNT);
  if (!idle) return std::unexpected(idle.error());
  if (!intvl) return std::unexpected(intvl.error());
  if (!cnt) return std::unexpected(cnt.error());
  return std::optional<TcpKeepalive>(
      TcpKeepalive{std::chrono::seconds(*idle), std::chrono::seconds(*intvl), static_cast<std::uint32_t>(*cnt)});
}

// Splits "host:port" / "[v6]:port" into its parts.
std::expected<std::pair<std::string, std::uint16_t>, IoError> split_host_port(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80". The host may be a name and may be empty, as in ":80".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid_input("invalid socket address"));
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars on an unsigned takes no sign or leading space, and the end check refuses trailing
  // text such as "80x". 65536 parses but fails the range test, and a number too big for unsigned
  // sets `ec`.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return std::unexpected(invalid_input("invalid port value"));
  // Brackets are removed because getaddrinfo does not accept them. A colon left in an unbracketed
  // host means an ambiguous text such as "::1:80", where the port cannot be told from the address,
  // so it is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return std::unexpected(invalid_input("invalid socket address"));
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

// Lets resolve(host, port) take "[::1]" as well as "::1". Hosts that come through split_host_port
// have lost their brackets already and pass unchanged.
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// getaddrinfo; `numeric_only` never asks a resolver. An empty result is an empty list.
std::expected<std::vector<SocketAddr>, IoError> lookup(const std::string& host, std::uint16_t port,
                                                       bool numeric_only, bool* not_numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists each address once per type. The results serve UDP
  // callers too, as just the address is used.
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // With AI_NUMERICHOST this code merely says that the text is not an address literal. It is
    // passed on through the flag with an empty list, so the caller can go on to a real lookup; in
    // that second pass the same code is a failure.
    if (numeric_only && rc == EAI_NONAME && not_numeric != nullptr) {
      *not_numeric = true;
      return std::vector<SocketAddr>{};
    }
    // EAI_SYSTEM means the actual cause is in errno, so it is read before anything else runs.
    if (rc == EAI_SYSTEM) return std::unexpected(IoError::last_os_error());
    return std::unexpected(
        IoError(IoError::Kind::Other, std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
  }
  std::vector<SocketAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto a = from_raw(ai->ai_addr)) {
      // getaddrinfo was given no service, so its entries carry port 0 and the wanted port is
      // filled in here.
      a->set_port(port);
      out.push_back(*a);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// Unix socket addresses: the exact length, never padded or (for abstract names) terminated.
std::expected<std::pair<sockaddr_un, socklen_t>, IoError> unix_addr(const std::string& name) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  constexpr std::size_t cap = sizeof(un.sun_path);  // 108
  // A leading NUL marks a Linux abstract name, in which each byte counts, so the length covers
  // exactly the name. "\0abc" has 4 bytes and gives 2 + 4 = 6. Up to 108 bytes fit, the leading
  // NUL included, as no terminator is added.
  if (!name.empty() && name[0] == '\0') {
    if (name.size() - 1 >= cap) return std::unexpected(invalid_input("abstract socket name must be shorter than SUN_LEN"));
    std::memcpy(un.sun_path, name.data(), name.size());
    return std::pair{un, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())};
  }
  // Binding an address without a path would make Linux choose an abstract name by itself, so an
  // empty name is refused up front.
  if (name.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  // The kernel would stop at an inner NUL and use a shorter path than the caller named.
  if (name.find('\0') != std::string::npos) return std::unexpected(invalid_input("socket path contains a NUL byte"));
  // A path is limited to 107 bytes so that its terminator fits into the 108. The terminator comes
  // from the zeroed structure and is counted in the length: "/tmp/s" gives 2 + 6 + 1 = 9.
  if (name.size() >= cap) return std::unexpected(invalid_input("socket path must be shorter than SUN_LEN"));
  std::memcpy(un.sun_path, name.data(), name.size());
  return std::pair{un, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1)};
}

// Takes the split result by value, so the coroutine frame owns the host string and needs nothing
// from the caller's text. A parse error travels in with it and comes out when the coroutine is
// awaited.
asio::awaitable<std::expected<std::vector<SocketAddr>, IoError>> resolve_parts(
    std::expected<std::pair<std::string, std::uint16_t>, IoError> parts) {
  if (!parts) co_return std::unexpected(parts.error());
  co_return co_await resolve(std::move(parts->first), parts->second);
}

// The answer of the connect and bind loops when the address list was empty, so that no attempt
// left an error behind.
IoError none_resolved() { return invalid_input("could not resolve to any address"); }

}  // namespace

// ---- IpAddr / SocketAddr ----

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddr a;
  a.v6_ = true;
  a.bytes_ = b;
  return a;
}

// Tries IPv4, then IPv6; no text is valid as both. The copy provides the terminator inet_pton
// needs. Short forms such as "127.1" and scope suffixes such as "%3" are refused;
// SocketAddr::parse removes the scope before calling this.
std::expected<IpAddr, IoError> IpAddr::parse(std::string_view text) {
  std::string s(text);
  std::array<std::uint8_t, 16> b{};
  if (::inet_pton(AF_INET, s.c_str(), b.data()) == 1) return v4({b[0], b[1], b[2], b[3]});
  if (::inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return v6(b);
  return std::unexpected(invalid_input("invalid IP address syntax"));
}

// Looks at just the bytes the family uses, as an IPv4 address occupies the first 4 of the 16.
bool IpAddr::is_unspecified() const {
  std::size_t n = v6_ ? 16 : 4;
  return std::all_of(bytes_.begin(), bytes_.begin() + static_cast<long>(n), [](std::uint8_t x) { return x == 0; });
}

bool IpAddr::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return bytes_ == one;
}

// The buffer size is that of the longest IPv6 text, which covers IPv4 too. The scope is not part
// of an IpAddr; SocketAddr::to_string adds it.
std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::expected<SocketAddr, IoError> SocketAddr::parse(std::string_view text) {
  auto bad = [] { return std::unexpected(invalid_input("invalid socket address syntax")); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  unsigned pv = 0;
  auto [pe, pec] = std::from_chars(port.data(), port.data() + port.size(), pv);
  if (port.empty() || pec != std::errc() || pe != port.data() + port.size() || pv > 65535) return bad();
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    // The scope is a decimal interface index: "[fe80::1%3]:80" gives scope 3 and leaves "fe80::1"
    // to parse. An interface name, as in "%eth0", is refused.
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      std::string_view sc = host.substr(pct + 1);
      auto [se, sec] = std::from_chars(sc.data(), sc.data() + sc.size(), scope);
      if (sc.empty() || sec != std::errc() || se != sc.data() + sc.size()) return bad();
      host = host.substr(0, pct);
    }
    auto ip = IpAddr::parse(host);
    if (!ip || !ip->is_v6()) return bad();
    return SocketAddr(*ip, static_cast<std::uint16_t>(pv), scope);
  }
  auto ip = IpAddr::parse(host);
  if (!ip || !ip->is_v4()) return bad();
  return SocketAddr(*ip, static_cast<std::uint16_t>(pv));
}

// Writes the form that parse reads back, for example "[fe80::1%3]:80". A scope of 0 means none and
// is left out.
std::string SocketAddr::to_string() const {
  if (is_v4()) return ip_.to_string() + ":" + std::to_string(port_);
  std::string s = "[" + ip_.to_string();
  if (scope_id_ != 0) s += "%" + std::to_string(scope_id_);
  return s + "]:" + std::to_string(port_);
}

// ---- resolution ----

asio::awaitable<std::expected<std::vector<SocketAddr>, IoError>> resolve(std::string host, std::uint16_t port) {
  host = strip_brackets(std::move(host));
  bool not_numeric = false;
  // A literal address is answered here without a resolver, so it costs no trip to a blocking
  // thread.
  auto literal = lookup(host, port, true, &not_numeric);
  // Goes on to a real lookup only when the text was found not to be a literal; a result or any
  // other error is final.
  if (!literal || !not_numeric) co_return literal;
  Runtime* rt = Runtime::current();
  // Outside a Runtime there is no pool to hand the work to, so the lookup blocks the calling
  // thread.
  if (rt == nullptr) co_return lookup(host, port, false, nullptr);
  // getaddrinfo can block for seconds, so it runs away from the executor. The lambda copies host
  // and port because it runs apart from this coroutine's frame.
  auto job = rt->spawn_blocking([host, port] { return lookup(host, port, false, nullptr); });
  auto r = co_await job.join();
  // Two layers of failure are kept apart: this one is the job itself failing, while an error of
  // the lookup is inside `*r` and is returned as it is.
  if (!r) co_return std::unexpected(IoError(IoError::Kind::Other, r.error().message()));
  co_return std::move(*r);
}

asio::awaitable<std::expected<std::vector<SocketAddr>, IoError>> resolve(std::string host_port) {
  return resolve_parts(split_host_port(host_port));
}

// ---- TCP ----

asio::awaitable<std::expected<TcpStream, IoError>> TcpStream::connect(const SocketAddr& addr) {
  // The address is copied into a vector that the coroutine owns, so the reference need not outlive
  // this call.
  return connect(std::vector<SocketAddr>{addr});
}

// Tries the addresses one after another in the given order and returns the first that connects. If
// none does, the error of the last attempt is returned. There is no time limit here beyond the
// kernel's own.
asio::awaitable<std::expected<TcpStream, IoError>> TcpStream::connect(std::vector<SocketAddr> addrs) {
  std::optional<IoError> last;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& a : addrs) {
    // Setting both flags at creation leaves no moment in which a child process started by another
    // thread could inherit the descriptor.
    int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = IoError::last_os_error();
      continue;
    }
    asio::ip::tcp::socket s(ex);
    std::error_code ec;
    s.assign(a.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
    // Until assign succeeds the descriptor belongs to nobody and must be closed by hand.
    // Afterwards `s` owns it, so the later `continue` statements close it through its destructor.
    if (ec) {
      ::close(fd);
      last = detail::io_error_from(ec);
      continue;
    }
    auto raw = to_raw(a);
    if (::connect(fd, raw.ptr(), raw.len) != 0) {
      // EINPROGRESS is the usual answer of a non-blocking connect and means the handshake is still
      // running. Any other errno ends this attempt.
      if (errno != EINPROGRESS) {
        last = IoError::last_os_error();
        continue;
      }
      {
        // The inner block ends the guard as soon as the wait is over, before cancellation is
        // checked and the outcome is read.
        Runtime::IoInFlight in_flight;
        co_await s.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      }
      // Checked even when the wait succeeded, unlike in the connect by host and port. Without it a
      // cancelled call would move on to the next address; unwinding closes the socket.
      co_await detail::throw_if_cancelled();
      if (ec) {
        last = detail::io_error_from(ec);
        continue;
      }
      // The socket turns writable on failure as well as on success, so the outcome has to be
      // fetched: 0 means connected, otherwise it is the errno of the failure, such as
      // ECONNREFUSED.
      auto err = get_int(fd, SOL_SOCKET, SO_ERROR);
      if (!err) {
        last = err.error();
        continue;
      }
      if (*err != 0) {
        last = IoError::from_errno(*err);
        continue;
      }
    }
    co_return TcpStream(std::move(s));
  }
  co_return std::unexpected(last ? *last : none_resolved());
}

asio::awaitable<std::expected<TcpStream, IoError>> TcpStream::connect(std::string host_port) {
  auto addrs = co_await resolve(std::move(host_port));
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await connect(std::move(*addrs));
}

// Sends as much as the kernel takes now and returns that count, which may be less than the span,
// so the caller must send the rest. An interrupted call is repeated.
std::expected<std::size_t, IoError> TcpStream::try_write(std::span<const std::uint8_t> data) {
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which by default would end the process.
    ssize_t n = ::send(socket_.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(IoError::from_errno(EAGAIN));
    return os_err<std::size_t>();
  }
}

std::expected<SocketAddr, IoError> TcpStream::peer_addr() const {
  return name_of(const_cast<asio::ip::tcp::socket&>(socket_).native_handle(), true);
}
std::expected<SocketAddr, IoError> TcpStream::local_addr() const {
  return name_of(const_cast<asio::ip::tcp::socket&>(socket_).native_handle(), false);
}

// Tells the peer that no more data will come, once what is queued has been sent. Reading still
// works, so the peer's remaining answer can be received.
std::expected<void, IoError> TcpStream::shutdown_write() {
  if (::shutdown(socket_.native_handle(), SHUT_WR) != 0) return os_err<void>();
  return {};
}

// Closing also cancels waits still pending on the socket. A close error is dropped, as the
// function has no result to carry it.
void TcpStream::close() {
  std::error_code ec;
  socket_.close(ec);
}

// Asio declares native_handle as non-const, so the const getters need the cast; they merely read
// options through the descriptor.
#define CVN_FD const_cast<asio::ip::tcp::socket&>(socket_).native_handle()

std::expected<void, IoError> TcpStream::set_nodelay(bool on) { return set_int(CVN_FD, IPPROTO_TCP, TCP_NODELAY, on); }
std::expected<bool, IoError> TcpStream::nodelay() const { return get_bool(CVN_FD, IPPROTO_TCP, TCP_NODELAY); }

// Linux doubles the requested size for its own bookkeeping and caps it by a system limit, so
// send_buffer_size need not return what was set: 65536 typically reads back as 131072. The receive
// buffer behaves alike.
std::expected<void, IoError> TcpStream::set_send_buffer_size(std::size_t bytes) {
  return set_int(CVN_FD, SOL_SOCKET, SO_SNDBUF, clamp_int(static_cast<long long>(bytes)));
}
std::expected<std::size_t, IoError> TcpStream::send_buffer_size() const {
  auto v = get_int(CVN_FD, SOL_SOCKET, SO_SNDBUF);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::size_t>(*v);
}
std::expected<void, IoError> TcpStream::set_recv_buffer_size(std::size_t bytes) {
  return set_int(CVN_FD, SOL_SOCKET, SO_RCVBUF, clamp_int(static_cast<long long>(bytes)));
}
std::expected<std::size_t, IoError> TcpStream::recv_buffer_size() const {
  auto v = get_int(CVN_FD, SOL_SOCKET, SO_RCVBUF);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::size_t>(*v);
}

std::expected<void, IoError> TcpStream::set_keepalive(const TcpKeepalive& k) { return fd_set_keepalive(CVN_FD, k); }

std::expected<std::optional<TcpKeepalive>, IoError> TcpStream::keepalive() const { return fd_keepalive(CVN_FD); }

// Bounds how long sent data may stay unacknowledged before the connection is dropped. 0 restores
// the system's default, and a negative duration is clamped to that.
std::expected<void, IoError> TcpStream::set_user_timeout(std::chrono::milliseconds t) {
  return set_int(CVN_FD, IPPROTO_TCP, TCP_USER_TIMEOUT, clamp_int(t.count()));
}
std::expected<std::chrono::milliseconds, IoError> TcpStream::user_timeout() const {
  auto v = get_int(CVN_FD, IPPROTO_TCP, TCP_USER_TIMEOUT);
  if (!v) return std::unexpected(v.error());
  return std::chrono::milliseconds(*v);
}

#undef CVN_FD

// ---- blocking TCP ----

std::expected<std::vector<SocketAddr>, IoError> resolve_blocking(std::string_view host_port) {
  // Goes straight to the full lookup, which handles literals as well. It may block on the
  // resolver, so it belongs on threads that are allowed to wait.
  auto parts = split_host_port(host_port);
  if (!parts) return std::unexpected(parts.error());
  return lookup(parts->first, parts->second, false, nullptr);
}

namespace {

// One connect within `timeout`: non-blocking connect, a poll for writability, then the socket's
// own verdict; the socket goes back to blocking mode.
std::expected<Fd, IoError> connect_one_blocking(const SocketAddr& a, std::chrono::milliseconds timeout) {
  const RawAddr raw = to_raw(a);
  Fd fd(::socket(raw.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return os_err<Fd>();
  if (::connect(fd.get(), raw.ptr(), raw.len) != 0) {
    if (errno != EINPROGRESS) return os_err<Fd>();
    // POLLOUT marks the end of the handshake, failed or not, so SO_ERROR is read below for the
    // result. A poll result of 0 means the time ran out with the handshake still pending.
    pollfd p{fd.get(), POLLOUT, 0};
    int rc = 0;
    do {
      rc = ::poll(&p, 1, clamp_int(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return os_err<Fd>();
    if (rc == 0) return std::unexpected(IoError(IoError::Kind::TimedOut, "connection timed out"));
    auto err = get_int(fd.get(), SOL_SOCKET, SO_ERROR);
    if (!err) return std::unexpected(err.error());
    if (*err != 0) return std::unexpected(IoError::from_errno(*err));
  }
  // The current flags are read first so that clearing O_NONBLOCK leaves the others alone.
  // BlockingTcpStream relies on blocking mode: otherwise its reads would return EAGAIN at once and
  // the read timeout would have no effect.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_err<Fd>();
  return fd;
}

}  // namespace

// The timeout applies to each address separately, so three unresponsive addresses with 2000 ms can
// take about 6 seconds. The first success wins, and otherwise the last error is returned.
std::expected<BlockingTcpStream, IoError> BlockingTcpStream::connect(const std::vector<SocketAddr>& addrs,
                                                                    std::chrono::milliseconds timeout) {
  std::optional<IoError> last;
  for (const auto& a : addrs) {
    auto fd = connect_one_blocking(a, timeout);
    if (fd) return BlockingTcpStream(std::move(*fd));
    last = fd.error();
  }
  return std::unexpected(last ? *last : none_resolved());
}

// Blocks until some data arrives and may return less than `buf` holds; 0 means the peer has
// finished sending. When a read timeout is set and expires, recv fails with EAGAIN, which is
// returned as an error.
std::expected<std::size_t, IoError> BlockingTcpStream::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_err<std::size_t>();
  }
}

// The count may be smaller than the span, for instance when a signal interrupts a partly done
// send, so callers must loop to send everything.
std::expected<std::size_t, IoError> BlockingTcpStream::write(std::span<const std::uint8_t> data) {
  for (;;) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_err<std::size_t>();
  }
}

std::expected<void, IoError> BlockingTcpStream::set_read_timeout(std::chrono::milliseconds t) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes tv_sec 1 and tv_usec
  // 500000. A duration of 0 means no timeout to the kernel, not an immediate return.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_err<void>();
  return {};
}

// The new descriptor refers to the same socket, so options, timeouts and a shutdown act on both
// streams, and the connection stays open until both descriptors are closed.
std::expected<BlockingTcpStream, IoError> BlockingTcpStream::try_clone() const {
  Fd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return os_err<BlockingTcpStream>();
  return BlockingTcpStream(std::move(fd));
}

// Ends both directions for every clone and wakes a thread blocked in read on one of them. The
// descriptor itself stays open.
std::expected<void, IoError> BlockingTcpStream::shutdown() {
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0) return os_err<void>();
  return {};
}

std::expected<SocketAddr, IoError> BlockingTcpStream::peer_addr() const { return name_of(fd_.get(), true); }

std::expected<void, IoError> BlockingTcpStream::set_nodelay(bool on) {
  return set_int(fd_.get(), IPPROTO_TCP, TCP_NODELAY, on);
}
std::expected<bool, IoError> BlockingTcpStream::nodelay() const { return get_bool(fd_.get(), IPPROTO_TCP, TCP_NODELAY); }
std::expected<void, IoError> BlockingTcpStream::set_send_buffer_size(std::size_t bytes) {
  return set_int(fd_.get(), SOL_SOCKET, SO_SNDBUF, clamp_int(static_cast<long long>(bytes)));
}
std::expected<std::size_t, IoError> BlockingTcpStream::send_buffer_size() const {
  auto v = get_int(fd_.get(), SOL_SOCKET, SO_SNDBUF);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::size_t>(*v);
}
std::expected<void, IoError> BlockingTcpStream::set_recv_buffer_size(std::size_t bytes) {
  return set_int(fd_.get(), SOL_SOCKET, SO_RCVBUF, clamp_int(static_cast<long long>(bytes)));
}
std::expected<std::size_t, IoError> BlockingTcpStream::recv_buffer_size() const {
  auto v = get_int(fd_.get(), SOL_SOCKET, SO_RCVBUF);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::size_t>(*v);
}
std::expected<void, IoError> BlockingTcpStream::set_keepalive(const TcpKeepalive& k) {
  return fd_set_keepalive(fd_.get(), k);
}
std::expected<std::optional<TcpKeepalive>, IoError> BlockingTcpStream::keepalive() const {
  return fd_keepalive(fd_.get());
}
std::expected<void, IoError> BlockingTcpStream::set_user_timeout(std::chrono::milliseconds t) {
  return set_int(fd_.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, clamp_int(t.count()));
}
std::expected<std::chrono::milliseconds, IoError> BlockingTcpStream::user_timeout() const {
  auto v = get_int(fd_.get(), IPPROTO_TCP, TCP_USER_TIMEOUT);
  if (!v) return std::unexpected(v.error());
  return std::chrono::milliseconds(*v);
}

// Takes the descriptor out of the asio socket and places it in a core shared by both halves. The
// stream no longer holds a connection afterwards, so it must not be used again.
std::expected<std::pair<StreamReadHalf, StreamWriteHalf>, IoError> TcpStream::into_split() {
  auto ex = socket_.get_executor();
  std::error_code ec;
  // release gives up ownership without closing the connection, and cancels operations still
  // pending on the old socket. The executor was fetched beforehand so the new core runs on the
  // same one.
  int fd = socket_.release(ec);
  if (ec) return std::unexpected(detail::io_error_from(ec));
  auto core = detail::AsyncFd::adopt_on(ex, fd, detail::AsyncFd::Kind::Socket);
  if (!core) return std::unexpected(core.error());
  return std::pair{StreamReadHalf(*core), StreamWriteHalf(*core)};
}

// Returns a listener for the first address that works, not one for each. A failed attempt closes
// its own acceptor on `continue`, and the last error is reported when none succeeds.
asio::awaitable<std::expected<TcpListener, IoError>> TcpListener::bind(std::vector<SocketAddr> addrs, Options opts) {
  std::optional<IoError> last;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& addr : addrs) {
    asio::ip::tcp::acceptor a(ex);
    std::error_code ec;
    if (a.open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec); ec) {
      last = detail::io_error_from(ec);
      continue;
    }
    int fd = a.native_handle();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (auto r = set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1); !r) {
      last = r.error();
      continue;
    }
    // The option must be set before bind, since it decides whether the port also covers IPv4. When
    // the caller leaves it unset, the system default applies.
    if (addr.is_v6() && opts.only_v6) {
      if (auto r = set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, *opts.only_v6); !r) {
        last = r.error();
        continue;
      }
    }
    auto raw = to_raw(addr);
    // The second call runs only if the first succeeded, so errno belongs to whichever of the two
    // failed.
    if (::bind(fd, raw.ptr(), raw.len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = IoError::last_os_error();
      continue;
    }
    co_return TcpListener(std::move(a));
  }
  co_return std::unexpected(last ? *last : none_resolved());
}

asio::awaitable<std::expected<TcpListener, IoError>> TcpListener::bind(const SocketAddr& addr, Options opts) {
  return bind(std::vector<SocketAddr>{addr}, opts);
}

asio::awaitable<std::expected<TcpListener, IoError>> TcpListener::bind(std::string host_port, Options opts) {
  auto addrs = co_await resolve(std::move(host_port));
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await bind(std::move(*addrs), opts);
}

std::expected<SocketAddr, IoError> TcpListener::local_addr() const {
  return name_of(const_cast<asio::ip::tcp::acceptor&>(acceptor_).native_handle(), false);
}

std::expected<bool, IoError> TcpListener::only_v6() const {
  return get_bool(const_cast<asio::ip::tcp::acceptor&>(acceptor_).native_handle(), IPPROTO_IPV6, IPV6_V6ONLY);
}

// ---- UDP ----

asio::awaitable<std::expected<UdpSocket, IoError>> UdpSocket::open(Family f) {
  // Gives an unbound socket, so that options which matter at bind time can be set before bind_to
  // is called.
  asio::ip::udp::socket s(co_await asio::this_coro::executor);
  std::error_code ec;
  if (s.open(f == Family::V4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec); ec)
    co_return std::unexpected(detail::io_error_from(ec));
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
  s.non_blocking(true, ec);
  if (ec) co_return std::unexpected(detail::io_error_from(ec));
  co_return UdpSocket(std::move(s));
}

// Set reuse_address, reuse_port and only_v6 before this call, because the kernel consults them
// while binding. The address family must be the one given to open.
std::expected<void, IoError> UdpSocket::bind_to(const SocketAddr& addr) {
  auto raw = to_raw(addr);
  if (::bind(socket_.native_handle(), raw.ptr(), raw.len) != 0) return os_err<void>();
  return {};
}

asio::awaitable<std::expected<UdpSocket, IoError>> UdpSocket::bind(std::vector<SocketAddr> addrs) {
  std::optional<IoError> last;
  for (const auto& addr : addrs) {
    // Each address gets a fresh socket, since the family is fixed at creation and the list may mix
    // IPv4 and IPv6.
    auto s = co_await open(addr.is_v4() ? Family::V4 : Family::V6);
    if (!s) {
      last = s.error();
      continue;
    }
    if (auto r = s->bind_to(addr); !r) {
      last = r.error();
      continue;
    }
    co_return std::move(*s);
  }
  co_return std::unexpected(last ? *last : none_resolved());
}

asio::awaitable<std::expected<UdpSocket, IoError>> UdpSocket::bind(const SocketAddr& addr) {
  return bind(std::vector<SocketAddr>{addr});
}

asio::awaitable<std::expected<UdpSocket, IoError>> UdpSocket::bind(std::string host_port) {
  auto addrs = co_await resolve(std::move(host_port));
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await bind(std::move(*addrs));
}

#define CVN_FD const_cast<asio::ip::udp::socket&>(socket_).native_handle()

std::expected<SocketAddr, IoError> UdpSocket::local_addr() const { return name_of(CVN_FD, false); }

// Receives one datagram with its sender, without waiting. recvmsg is used because its returned
// flags tell whether the datagram was cut.
std::expected<UdpSocket::Datagram, IoError> UdpSocket::try_recv_from(std::span<std::uint8_t> buf) {
  for (;;) {
    // Set up again on each attempt, because the kernel overwrites the address and its length.
    RawAddr from;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from.ss;
    msg.msg_namelen = sizeof from.ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(CVN_FD, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return std::unexpected(IoError::from_errno(EAGAIN));
      return os_err<Datagram>();
    }
    Datagram d;
    d.size = static_cast<std::size_t>(n);
    // A 1500-byte datagram read into 1200 bytes gives size 1200 with this flag set, and the other
    // 300 bytes are lost. Without the flag a cut datagram would look like a complete one.
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    if (auto a = from_raw(from.ptr())) d.from = *a;
    return d;
  }
}

// Reads first and waits only when nothing is queued. It loops because another reader may take the
// datagram, or the kernel may drop it for a bad checksum, between the wake-up and the read.
asio::awaitable<std::expected<UdpSocket::Datagram, IoError>> UdpSocket::recv_from(std::span<std::uint8_t> buf) {
  for (;;) {
    auto r = try_recv_from(buf);
    if (r || r.error().kind() != IoError::Kind::WouldBlock) co_return r;
    std::error_code e;
    {
      Runtime::IoInFlight in_flight;
      co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, e));
    }
    // No datagram has been taken at this point, so unwinding on cancellation loses none.
    co_await detail::throw_if_cancelled();
    if (e) co_return std::unexpected(detail::io_error_from(e));
  }
}

// Hands over the datagram whole or fails; there is no partial send to continue. A full send buffer
// gives WouldBlock, on which send_to waits.
std::expected<std::size_t, IoError> UdpSocket::try_send_to(std::span<const std::uint8_t> data, const SocketAddr& to) {
  auto raw = to_raw(to);
  for (;;) {
    ssize_t n = ::sendto(CVN_FD, data.data(), data.size(), MSG_NOSIGNAL, raw.ptr(), raw.len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(IoError::from_errno(EAGAIN));
    return os_err<std::size_t>();
  }
}

// Waits for room in the send buffer and retries. `data` and `to` are used again after each wait,
// so both must stay valid until the await ends.
asio::awaitable<std::expected<std::size_t, IoError>> UdpSocket::send_to(std::span<const std::uint8_t> data,
                                                                       const SocketAddr& to) {
  for (;;) {
    auto r = try_send_to(data, to);
    if (r || r.error().kind() != IoError::Kind::WouldBlock) co_return r;
    std::error_code e;
    {
      Runtime::IoInFlight in_flight;
      co_await socket_.async_wait(asio::ip::udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, e));
    }
    co_await detail::throw_if_cancelled();
    if (e) co_return std::unexpected(detail::io_error_from(e));
  }
}

std::expected<void, IoError> UdpSocket::set_broadcast(bool on) { return set_int(CVN_FD, SOL_SOCKET, SO_BROADCAST, on); }
std::expected<bool, IoError> UdpSocket::broadcast() const { return get_bool(CVN_FD, SOL_SOCKET, SO_BROADCAST); }
std::expected<void, IoError> UdpSocket::set_reuse_address(bool on) {
  return set_int(CVN_FD, SOL_SOCKET, SO_REUSEADDR, on);
}
std::expected<bool, IoError> UdpSocket::reuse_address() const { return get_bool(CVN_FD, SOL_SOCKET, SO_REUSEADDR); }
// Lets several sockets share one address and port; each of them must set it before binding.
std::expected<void, IoError> UdpSocket::set_reuse_port(bool on) { return set_int(CVN_FD, SOL_SOCKET, SO_REUSEPORT, on); }
std::expected<bool, IoError> UdpSocket::reuse_port() const { return get_bool(CVN_FD, SOL_SOCKET, SO_REUSEPORT); }
std::expected<void, IoError> UdpSocket::set_only_v6(bool on) { return set_int(CVN_FD, IPPROTO_IPV6, IPV6_V6ONLY, on); }
std::expected<bool, IoError> UdpSocket::only_v6() const { return get_bool(CVN_FD, IPPROTO_IPV6, IPV6_V6ONLY); }

namespace {
// Joins or leaves an IPv6 group depending on `op`. The family check matters because the code
// copies 16 bytes as an IPv6 address. Interface 0 leaves the choice of interface to the kernel.
std::expected<void, IoError> membership(int fd, int op, const IpAddr& group, std::uint32_t interface) {
  if (!group.is_v6()) return std::unexpected(invalid_input("not an IPv6 group address"));
  ipv6_mreq m{};
  std::memcpy(&m.ipv6mr_multiaddr, group.v6_bytes().data(), 16);
  m.ipv6mr_interface = interface;
  if (::setsockopt(fd, IPPROTO_IPV6, op, &m, sizeof m) != 0) return os_err<void>();
  return {};
}
}  // namespace

std::expected<void, IoError> UdpSocket::join_multicast_v6(const IpAddr& group, std::uint32_t interface) {
  return membership(CVN_FD, IPV6_ADD_MEMBERSHIP, group, interface);
}
std::expected<void, IoError> UdpSocket::leave_multicast_v6(const IpAddr& group, std::uint32_t interface) {
  return membership(CVN_FD, IPV6_DROP_MEMBERSHIP, group, interface);
}
// Chooses the interface for outgoing multicast by its index, as interface_index returns it; 0 goes
// back to the kernel's choice.
std::expected<void, IoError> UdpSocket::set_multicast_if_v6(std::uint32_t interface) {
  return set_int(CVN_FD, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(interface));
}
std::expected<std::uint32_t, IoError> UdpSocket::multicast_if_v6() const {
  auto v = get_int(CVN_FD, IPPROTO_IPV6, IPV6_MULTICAST_IF);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}
std::expected<void, IoError> UdpSocket::set_multicast_loop_v6(bool on) {
  return set_int(CVN_FD, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on);
}
std::expected<bool, IoError> UdpSocket::multicast_loop_v6() const {
  return get_bool(CVN_FD, IPPROTO_IPV6, IPV6_MULTICAST_LOOP);
}
// Passed on without clamping: Linux accepts 0 to 255, and -1 to restore the default. A value of 1
// keeps packets on the local link.
std::expected<void, IoError> UdpSocket::set_multicast_hops_v6(int hops) {
  return set_int(CVN_FD, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}
std::expected<int, IoError> UdpSocket::multicast_hops_v6() const {
  return get_int(CVN_FD, IPPROTO_IPV6, IPV6_MULTICAST_HOPS);
}

#undef CVN_FD

// ---- Unix-domain streams ----

asio::awaitable<std::expected<UnixStream, IoError>> UnixStream::connect(std::string name) {
  auto addr = unix_addr(name);
  if (!addr) co_return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::unexpected(IoError::last_os_error());
  // The descriptor is adopted before connecting because the core provides the wait used below;
  // `fd` is still used for the direct system calls.
  auto core = co_await detail::AsyncFd::adopt(fd, detail::AsyncFd::Kind::Socket);
  if (!core) co_return std::unexpected(core.error());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Linux answers EAGAIN rather than EINPROGRESS when the listener's queue is full. That is
    // returned as an error and not waited for, so the caller decides about a retry.
    if (errno != EINPROGRESS) co_return std::unexpected(IoError::last_os_error());
    if (auto w = co_await (*core)->wait_writable(); !w) co_return std::unexpected(w.error());
    auto err = get_int(fd, SOL_SOCKET, SO_ERROR);
    if (!err) co_return std::unexpected(err.error());
    if (*err != 0) co_return std::unexpected(IoError::from_errno(*err));
  }
  co_return UnixStream(std::move(*core));
}

// The kernel records these credentials when the connection is made, so the process may have ended
// since or passed the socket on. A pid of 0, seen when the peer is not visible in this process
// namespace, gives nullopt, as does a stream already split.
std::optional<std::int32_t> UnixStream::peer_process() const {
  if (!fd_) return std::nullopt;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0) {
    return std::nullopt;
  }
  return cred.pid;
}

std::pair<StreamReadHalf, StreamWriteHalf> UnixStream::into_split() {
  // The core is moved out, leaving this stream empty, so peer_process must be asked before the
  // split. Both halves share the one core.
  auto core = std::move(fd_);
  return {StreamReadHalf(core), StreamWriteHalf(core)};
}

asio::awaitable<std::expected<UnixListener, IoError>> UnixListener::bind(std::string name) {
  auto addr = unix_addr(name);
  if (!addr) co_return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return std::unexpected(IoError::last_os_error());
  // Binding a path creates a socket file, and a file already there makes bind fail with
  // EADDRINUSE. Removing a stale one is left to the caller. Abstract names leave no file.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Saved before close, which may overwrite errno.
    auto e = IoError::last_os_error();
    ::close(fd);
    co_return std::unexpected(e);
  }
  auto core = co_await detail::AsyncFd::adopt(fd, detail::AsyncFd::Kind::Socket);
  if (!core) co_return std::unexpected(core.error());
  co_return UnixListener(std::move(*core));
}

asio::awaitable<std::expected<UnixStream, IoError>> UnixListener::accept() {
  for (;;) {
    // On Linux an accepted socket does not inherit non-blocking mode from the listener, so both
    // flags are asked for in the same call.
    int fd = ::accept4(fd_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto core = detail::AsyncFd::adopt_on(co_await asio::this_coro::executor, fd, detail::AsyncFd::Kind::Socket);
      if (!core) co_return std::unexpected(core.error());
      co_return UnixStream(std::move(*core));
    }
    if (errno == EINTR) continue;
    // Other errors, such as running out of descriptors, end this call but leave the listener open,
    // so accept can be called again.
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(IoError::last_os_error());
    // Another acceptor may take the connection after the wake-up, so the loop tries accept4 again
    // instead of assuming one is there.
    if (auto w = co_await fd_->wait_readable(); !w) co_return std::unexpected(w.error());
  }
}

// ---- device enumeration ----

std::expected<std::vector<InterfaceAddress>, IoError> list_interface_addresses() {
  // Produces one entry per address, so an interface with an IPv4 and an IPv6 address appears twice
  // with the same name and index.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(IoError::last_os_error());
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    auto a = from_raw(it->ifa_addr);
    // The system also lists entries without an address and link-level ones of other families,
    // which from_raw turns into nullopt.
    if (!a || it->ifa_name == nullptr) continue;
    InterfaceAddress e;
    e.name = it->ifa_name;
    // The index becomes 0 if the interface disappeared after the list was taken.
    e.index = ::if_nametoindex(it->ifa_name);
    e.addr = a->ip();
    e.scope_id = a->scope_id();
    // On a point-to-point interface the same field holds the peer's address, so it is read only
    // when the flag marks it as a broadcast address. IPv6 has no broadcast.
    if (a->is_v4() && (it->ifa_flags & IFF_BROADCAST) != 0) {
      if (auto b = from_raw(it->ifa_broadaddr)) e.broadcast = b->ip();
    }
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

// Returns 0 when there is no such interface, as real indexes start at 1. IF_NAMESIZE counts the
// terminator, so names of up to 15 bytes are accepted. An inner NUL is refused because it would
// look up a shorter name.
std::uint32_t interface_index(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string::npos) return 0;
  return ::if_nametoindex(name.c_str());
}

}  // namespace cvn::platform
