// Operating-system signals delivered to tasks: register for a signal, then wait for its deliveries.
// Owned by the platform layer; the runtime's signal handling builds on it.
#pragma once

#include "cvn/platform/io_error.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace cvn::platform {

// One registration for one signal number on the current runtime. Once any registration for a
// signal has succeeded, that signal's default action (ending the process, for SIGINT and SIGTERM)
// no longer happens for the rest of the process, also after every registration is gone.
class SignalStream {
 public:
  // Registers on the runtime of the calling thread (aborts outside one). A signal that cannot be
  // caught (SIGKILL, SIGSTOP) or a number that names no signal is an IoError.
  static std::expected<SignalStream, IoError> register_signal(int signo);

  SignalStream(SignalStream&&) noexcept;
  SignalStream& operator=(SignalStream&&) noexcept;
  ~SignalStream();

  int signo() const { return signo_; }
  // Completes on the next delivery after registration. Deliveries that arrive while nobody waits
  // are kept, one completion each. A cancelled wait throws and takes nothing.
  asio::awaitable<std::expected<void, IoError>> recv();

 private:
  struct Impl;
  SignalStream(std::unique_ptr<Impl> impl, int signo);
  std::unique_ptr<Impl> impl_;
  int signo_;
};

}  // namespace cvn::platform
