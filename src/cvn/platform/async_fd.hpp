// A non-blocking descriptor registered with the runtime's reactor, and the byte-stream halves built
// on it. Shared by Unix and split TCP sockets and by child-process pipes; the reactor object stays
// in the .cpp, so no socket type of the underlying library shows here.
#pragma once

#include "cvn/platform/io_error.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace cvn::platform {

namespace detail {

class AsyncFd {
 public:
  enum class Kind { Socket, Pipe };

  // Takes ownership of `fd` (closed on failure too), makes it non-blocking and registers it with the
  // calling task's reactor.
  static asio::awaitable<std::expected<std::shared_ptr<AsyncFd>, IoError>> adopt(int fd, Kind kind);
  // The same on a given executor (a socket handed over by its former owner).
  static std::expected<std::shared_ptr<AsyncFd>, IoError> adopt_on(const asio::any_io_executor& ex, int fd,
                                                                   Kind kind);

  ~AsyncFd();
  AsyncFd(const AsyncFd&) = delete;
  AsyncFd& operator=(const AsyncFd&) = delete;

  int fd() const;
  Kind kind() const { return kind_; }

  // Without waiting: WouldBlock when nothing is there; 0 bytes at end of stream.
  std::expected<std::size_t, IoError> try_read(std::span<std::uint8_t> buf);
  // Without waiting: WouldBlock when no room; never raises SIGPIPE (a closed reader is an error).
  std::expected<std::size_t, IoError> try_write(std::span<const std::uint8_t> data);
  asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf);
  // Writes every byte, waiting for room; a write that takes nothing is an error.
  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> data);
  // Waits until reading would not block (bytes, end of stream, an error or a pending connection).
  // A cancelled wait throws, as every wait of the runtime does.
  asio::awaitable<std::expected<void, IoError>> wait_readable();
  asio::awaitable<std::expected<void, IoError>> wait_writable();
  bool readable_now() const;
  // Calls `cb` once on the reactor when reading would not block (or with the error that ended the wait).
  void on_readable(std::function<void(std::error_code)> cb);
  // Arms a select wake-up on read readiness; cancelled through `slot`.
  void arm_readable(asio::cancellation_slot slot, const std::shared_ptr<SelectWaker>& w);
  // Sockets: shuts the writing direction (the peer reads end of stream). Pipes: nothing.
  std::expected<void, IoError> shutdown_write();

  struct Impl;  // the reactor object, defined in the .cpp

 private:
  asio::awaitable<std::expected<void, IoError>> wait(bool write);
  AsyncFd(std::unique_ptr<Impl> impl, Kind kind);
  std::unique_ptr<Impl> impl_;
  Kind kind_;
};

// Arms a select on a descriptor's read readiness; disarmed by destruction.
class FdArm {
 public:
  FdArm() = default;
  FdArm(const FdArm&) = delete;
  FdArm& operator=(const FdArm&) = delete;
  ~FdArm() {
    if (armed_) signal_.emit(asio::cancellation_type::terminal);
  }
  void start(AsyncFd& fd, const std::shared_ptr<SelectWaker>& w) {
    armed_ = true;
    in_flight_.emplace();
    fd.arm_readable(signal_.slot(), w);
  }

 private:
  asio::cancellation_signal signal_;
  bool armed_ = false;
  std::optional<Runtime::IoInFlight> in_flight_;
};

}  // namespace detail

// The readable side of a descriptor as a select source: it only reports readiness, so unread bytes
// stay until a read takes them. Keeps the descriptor alive while it exists.
class FdReadable {
 public:
  explicit FdReadable(std::shared_ptr<detail::AsyncFd> fd) : fd_(std::move(fd)) {}
  using select_item = std::monostate;
  using select_arm = detail::FdArm;
  std::optional<select_item> select_try() {
    if (fd_->readable_now()) return select_item{};
    return std::nullopt;
  }
  void select_start(select_arm& a, const std::shared_ptr<detail::SelectWaker>& w) { a.start(*fd_, w); }

 private:
  std::shared_ptr<detail::AsyncFd> fd_;
};

// The reading half of a split stream. It and its write half may be used by two tasks at once.
class StreamReadHalf {
 public:
  explicit StreamReadHalf(std::shared_ptr<detail::AsyncFd> fd) : fd_(std::move(fd)) {}
  std::expected<std::size_t, IoError> try_read(std::span<std::uint8_t> buf) { return fd_->try_read(buf); }
  asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) { return fd_->read(buf); }
  FdReadable readable() const { return FdReadable(fd_); }

 private:
  std::shared_ptr<detail::AsyncFd> fd_;
};

// The writing half of a split stream. Dropping it shuts the writing direction of a socket, so the
// peer reads end of stream even while the read half lives on.
class StreamWriteHalf {
 public:
  explicit StreamWriteHalf(std::shared_ptr<detail::AsyncFd> fd) : fd_(std::move(fd)) {}
  StreamWriteHalf(StreamWriteHalf&&) noexcept = default;
  StreamWriteHalf& operator=(StreamWriteHalf&& o) noexcept {
    if (this != &o) {
      finish();
      fd_ = std::move(o.fd_);
    }
    return *this;
  }
  ~StreamWriteHalf() { finish(); }

  std::expected<std::size_t, IoError> try_write(std::span<const std::uint8_t> data) { return fd_->try_write(data); }
  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> data) {
    return fd_->write_all(data);
  }
  std::expected<void, IoError> shutdown() { return fd_->shutdown_write(); }

 private:
  void finish() {
    if (fd_) (void)fd_->shutdown_write();
  }
  std::shared_ptr<detail::AsyncFd> fd_;
};

}  // namespace cvn::platform
