// Signals over the reactor's signal sets. A process-wide keeper set that is never waited on holds
// one registration per signal ever registered, so the handler stays installed: without it the last
// set to go would restore the default action, and a second Ctrl-C would end the process.
#include "cvn/platform/signal.hpp"

#include "cvn/platform/runtime.hpp"

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <map>
#include <mutex>
#include <system_error>

namespace cvn::platform {

namespace {

IoError signal_error(const std::error_code& e) {
  if (e.category() == std::system_category() || e.category() == asio::system_category())
    return IoError::from_errno(e.value());
  return IoError(IoError::Kind::Other, e.message());
}

// Registers `signo` with the keeper once; later calls only report the first outcome again.
std::error_code keep_registered(int signo) {
  struct Keeper {
    std::mutex mu;
    asio::io_context io{1};  // never run: its set only holds registrations
    std::map<int, std::unique_ptr<asio::signal_set>> sets;
  };
  // Never destroyed: deliveries during process exit must not find a freed set.
  static Keeper* keeper = new Keeper();
  std::lock_guard lock(keeper->mu);
  if (keeper->sets.contains(signo)) return {};
  auto set = std::make_unique<asio::signal_set>(keeper->io);
  std::error_code e;
  set->add(signo, e);
  if (!e) keeper->sets.emplace(signo, std::move(set));
  return e;
}

}  // namespace

struct SignalStream::Impl {
  explicit Impl(asio::any_io_executor ex) : set(std::move(ex)) {}
  asio::signal_set set;
};

SignalStream::SignalStream(std::unique_ptr<Impl> impl, int signo) : impl_(std::move(impl)), signo_(signo) {}
SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&&) noexcept = default;
SignalStream::~SignalStream() = default;

std::expected<SignalStream, IoError> SignalStream::register_signal(int signo) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) detail::no_current_runtime("SignalStream::register_signal");
  if (signo <= 0 || signo >= NSIG) return std::unexpected(IoError::from_errno(EINVAL));
  if (auto e = keep_registered(signo)) return std::unexpected(signal_error(e));
  auto impl = std::make_unique<Impl>(rt->executor());
  std::error_code e;
  impl->set.add(signo, e);
  if (e) return std::unexpected(signal_error(e));
  return SignalStream(std::move(impl), signo);
}

asio::awaitable<std::expected<void, IoError>> SignalStream::recv() {
  std::error_code e;
  {
    Runtime::IoInFlight in_flight;
    co_await impl_->set.async_wait(asio::redirect_error(asio::use_awaitable, e));
  }
  co_await detail::throw_if_cancelled();
  if (e) co_return std::unexpected(signal_error(e));
  co_return std::expected<void, IoError>();
}

}  // namespace cvn::platform
