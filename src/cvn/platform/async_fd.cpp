// Non-blocking reads and writes on a reactor-registered descriptor, readiness waits and select arms.
#include "cvn/platform/async_fd.hpp"

#include "cvn/platform/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvn::platform::detail {

struct AsyncFd::Impl {
  explicit Impl(asio::posix::stream_descriptor d) : desc(std::move(d)) {}
  asio::posix::stream_descriptor desc;
  // The last read came up short: what had arrived was all taken, so the next read most likely
  // waits for the peer. Only a hint; a read that finds bytes after all takes them. A new
  // descriptor counts as drained: its first read usually waits for the peer's first word.
  bool drained = true;
};

namespace {

std::expected<void, IoError> make(const asio::any_io_executor& ex, int fd, std::unique_ptr<AsyncFd::Impl>& out) {
  asio::posix::stream_descriptor d(ex);
  std::error_code ec;
  d.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(ec.value()));
  }
  // Through the descriptor, so the reactor knows it is non-blocking and never sets it again on its
  // first wait or read: one system call instead of three for every socket.
  d.non_blocking(true, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));  // `d` closes the descriptor
  out = std::make_unique<AsyncFd::Impl>(std::move(d));
  return {};
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the process. The signal is
// blocked for this thread around the write and a SIGPIPE it raised is taken before unblocking, so the
// write reports EPIPE instead and the process-wide disposition is left alone.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t len) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

}  // namespace

AsyncFd::AsyncFd(std::unique_ptr<Impl> impl, Kind kind) : impl_(std::move(impl)), kind_(kind) {}
AsyncFd::~AsyncFd() = default;

asio::awaitable<std::expected<std::shared_ptr<AsyncFd>, IoError>> AsyncFd::adopt(int fd, Kind kind) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Impl> impl;
  if (auto r = make(ex, fd, impl); !r) co_return std::unexpected(r.error());
  co_return std::shared_ptr<AsyncFd>(new AsyncFd(std::move(impl), kind));
}

std::expected<std::shared_ptr<AsyncFd>, IoError> AsyncFd::adopt_on(const asio::any_io_executor& ex, int fd,
                                                                     Kind kind) {
  std::unique_ptr<Impl> impl;
  if (auto r = make(ex, fd, impl); !r) return std::unexpected(r.error());
  return std::shared_ptr<AsyncFd>(new AsyncFd(std::move(impl), kind));
}

int AsyncFd::fd() const { return impl_->desc.native_handle(); }

std::expected<std::size_t, IoError> AsyncFd::try_read(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = kind_ == Kind::Socket ? ::recv(fd(), buf.data(), buf.size(), 0) : ::read(fd(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(IoError::from_errno(EAGAIN));
    return std::unexpected(IoError::last_os_error());
  }
}

std::expected<std::size_t, IoError> AsyncFd::try_write(std::span<const std::uint8_t> data) {
  for (;;) {
    ssize_t n = kind_ == Kind::Socket ? ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL)
                                      : write_no_sigpipe(fd(), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(IoError::from_errno(EAGAIN));
    return std::unexpected(IoError::last_os_error());
  }
}

asio::awaitable<std::expected<void, IoError>> AsyncFd::wait(bool write) {
  std::error_code e;
  {
    Runtime::IoInFlight in_flight;
    co_await impl_->desc.async_wait(
        write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
        asio::redirect_error(asio::use_awaitable, e));
  }
  // Nothing has been taken yet, so a cancelled wait loses nothing by unwinding here.
  co_await throw_if_cancelled();
  if (e) co_return std::unexpected(IoError::from_errno(e.value()));
  co_return std::expected<void, IoError>();
}

asio::awaitable<std::expected<void, IoError>> AsyncFd::wait_readable() { return wait(false); }
asio::awaitable<std::expected<void, IoError>> AsyncFd::wait_writable() { return wait(true); }

// A read tries at once unless the last one came up short. After a short read the bytes that had
// arrived were all taken and the peer is most likely yet to answer, so the read goes to the
// reactor's own read instead: it looks once and, finding nothing, waits without re-arming the
// descriptor. A read that waits for its peer's answer, as most reads of a request and reply do,
// then costs the one read that finds nothing and the one that takes the answer, not also a re-arm.
asio::awaitable<std::expected<std::size_t, IoError>> AsyncFd::read(std::span<std::uint8_t> buf) {
  if (!impl_->drained) {
    auto r = try_read(buf);
    if (r) impl_->drained = *r < buf.size();
    if (r || r.error().kind() != IoError::Kind::WouldBlock) co_return r;
  }
  std::error_code e;
  std::size_t n = 0;
  {
    Runtime::IoInFlight in_flight;
    n = co_await impl_->desc.async_read_some(asio::buffer(buf.data(), buf.size()),
                                             asio::redirect_error(asio::use_awaitable, e));
  }
  if (!e) {
    impl_->drained = n < buf.size();
    co_return n;
  }
  if (e == asio::error::eof) co_return std::size_t{0};
  // A cancelled read took nothing, so unwinding here loses nothing.
  co_await throw_if_cancelled();
  co_return std::unexpected(IoError::from_errno(e.value()));
}

asio::awaitable<std::expected<void, IoError>> AsyncFd::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto r = try_write(data);
    if (!r) {
      if (r.error().kind() != IoError::Kind::WouldBlock) co_return std::unexpected(r.error());
      if (auto w = co_await wait_writable(); !w) co_return std::unexpected(w.error());
      continue;
    }
    if (*r == 0) co_return std::unexpected(IoError(IoError::Kind::Other, "failed to write whole buffer"));
    data = data.subspan(*r);
  }
  co_return std::expected<void, IoError>();
}

bool AsyncFd::readable_now() const {
  pollfd p{fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void AsyncFd::arm_readable(asio::cancellation_slot slot, const std::shared_ptr<SelectWaker>& w) {
  impl_->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                         // Any completion wakes the select, a failed wait too: it re-checks, and a
                         // descriptor in error reads as ready.
                         asio::bind_cancellation_slot(slot, [w](std::error_code) { w->wake(); }));
}

void AsyncFd::on_readable(std::function<void(std::error_code)> cb) {
  impl_->desc.async_wait(asio::posix::stream_descriptor::wait_read, std::move(cb));
}

std::expected<void, IoError> AsyncFd::shutdown_write() {
  if (kind_ != Kind::Socket) return {};
  if (::shutdown(fd(), SHUT_WR) != 0 && errno != ENOTCONN) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace cvn::platform::detail
