// Child processes started without a shell, with their standard input and output as async pipes,
// or inherited from this process, or discarded.
// A child is always reaped: by `wait`, or in the background once its handle is gone.
#pragma once

#include "cvn/platform/async_fd.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/spawn.hpp"

#include <asio/awaitable.hpp>

#include <csignal>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cvn::platform {

// The child's standard input. Dropping it closes the pipe (the child reads end of file).
class ChildStdin {
 public:
  explicit ChildStdin(std::shared_ptr<detail::AsyncFd> fd) : fd_(std::move(fd)) {}
  std::expected<std::size_t, IoError> try_write(std::span<const std::uint8_t> data) { return fd_->try_write(data); }
  // A child that has closed its input makes this fail (broken pipe); the process is never signalled.
  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> data) {
    return fd_->write_all(data);
  }

 private:
  std::shared_ptr<detail::AsyncFd> fd_;
};

// The child's standard output; 0 bytes at its end.
class ChildStdout {
 public:
  explicit ChildStdout(std::shared_ptr<detail::AsyncFd> fd) : fd_(std::move(fd)) {}
  std::expected<std::size_t, IoError> try_read(std::span<std::uint8_t> buf) { return fd_->try_read(buf); }
  asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) { return fd_->read(buf); }
  FdReadable readable() const { return FdReadable(fd_); }

 private:
  std::shared_ptr<detail::AsyncFd> fd_;
};

class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash) with the rest as its arguments, no shell.
  // Standard input and output are new pipes unless `options` says otherwise; standard error, the
  // working directory and the environment (with `options.env` added) are inherited; no other
  // descriptor reaches the child. A
  // program that cannot be started fails here (NotFound for a missing one); a word holding a NUL
  // byte is InvalidInput.
  static asio::awaitable<std::expected<ChildProcess, IoError>> spawn(std::vector<std::string> argv,
                                                                    SpawnOptions options = {});

  // Starts the program like `spawn` and blocks the calling thread until it ends, for a thread of
  // the pool for blocking jobs. Nothing can read or feed a pipe here, so every stream must be
  // inherited or discarded (InvalidInput otherwise). A start failure is returned as `spawn` gives it.
  static std::expected<ExitStatus, IoError> run_and_wait(std::vector<std::string> argv, SpawnOptions options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Does not kill a running child; it is reaped in the background when it ends.
  ~ChildProcess();

  std::uint32_t id() const;
  // Each can be taken once; nothing afterwards, and nothing for a stream that is not a pipe.
  std::optional<ChildStdin> take_stdin();
  std::optional<ChildStdout> take_stdout();

  // Sends `sig`. A child already reaped is left alone (success, nothing sent).
  std::expected<void, IoError> kill(int sig = SIGKILL);
  // Waits for the child to end and reaps it; later calls give the same status. The status holds
  // either the exit code or the signal that ended the child, never both.
  asio::awaitable<std::expected<ExitStatus, IoError>> wait();
  // The status when the child has ended (reaping it), nothing while it runs.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();

 private:
  struct State;
  explicit ChildProcess(std::shared_ptr<State> st);
  static void reap_later(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

}  // namespace cvn::platform
