// Connecting to the daemon's control endpoints and running one exchange, and the watchdog of a run
// of bounded steps.
#include "cvn/rpc/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace cvn::rpc {

namespace {

// Sleeps until the current step's deadline and sets `expired` once a step has run out of time: the
// watchdog on the deterministic runtime's clock (and for a caller already cancelled).
asio::awaitable<void> watch_steps_sleeping(StepDeadline& steps, bool& expired) {
  const platform::Clock& clock = steps.clock();
  for (;;) {
    const platform::Instant deadline = steps.deadline();
    if (clock.now() >= deadline) break;
    co_await platform::sleep_until(deadline, clock);
  }
  expired = true;
}

// The watchdog on the real clock: a timer beside the exchange rather than a task of its own, since
// every exchange pays for its watchdog at both ends. When a deadline has passed, its wait cancels
// the exchange through a signal of its own; a wait that ends before the steps' moved deadline waits
// again; once the exchange is over the wait is cancelled and does nothing. Shared with the timer's
// handler, so a wait that ends after the run finds it alive. It runs on the exchange's executor, as
// the exchange's own waits do.
struct StepWatch : std::enable_shared_from_this<StepWatch> {
  StepWatch(const asio::any_io_executor& ex, StepDeadline& s) : timer(ex), steps(&s) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  StepDeadline* steps;
  bool expired = false;
  bool over = false;

  void arm() {
    timer.expires_at(steps->deadline());
    timer.async_wait([self = shared_from_this()](std::error_code e) { self->woke(e); });
  }
  void woke(std::error_code e) {
    if (e || over) return;
    if (steps->clock().now() < steps->deadline()) {
      arm();
      return;
    }
    expired = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

template <class Stream>
using Connected = asio::awaitable<std::expected<Stream, platform::IoError>>;

// Connects (the first step) and runs the exchange on the stream, leaving the result in `out`.
template <class Stream>
asio::awaitable<void> connect_then_exchange(Connected<Stream> connecting, ByteSpan key, const RpcRequest& request,
                                            platform::Duration step, StepDeadline& steps,
                                            std::optional<std::expected<RpcResponse, RpcError>>& out) {
  auto connected = co_await std::move(connecting);
  if (!connected) {
    out.emplace(std::unexpected(RpcError::io(connected.error())));
    co_return;
  }
  Stream stream = std::move(*connected);
  co_await detail::client_exchange_into(stream, key, request, step, steps, out);
}

}  // namespace

asio::awaitable<bool> run_within_steps(asio::awaitable<void> op, StepDeadline& steps) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  bool expired = false;
  std::exception_ptr failure;
  if (!steps.clock().is_manual() && caller.cancelled() == asio::cancellation_type::none) {
    // The exchange as a task of its own, cancelled through the watch's signal; the caller's
    // cancellation is passed on to it.
    auto watch = std::make_shared<StepWatch>(ex, steps);
    watch->arm();
    asio::cancellation_slot theirs = caller.slot();
    if (theirs.is_connected()) theirs.assign([watch](asio::cancellation_type t) { watch->signal.emit(t); });
    try {
      co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(watch->signal.slot(), asio::use_awaitable));
    } catch (...) {
      failure = std::current_exception();
    }
    watch->over = true;
    watch->timer.cancel();
    if (theirs.is_connected()) theirs.clear();
    // On a deadline the operation was cancelled, and what it threw on the way out is moot.
    if (watch->expired) co_return true;
  } else {
    auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                               asio::co_spawn(ex, watch_steps_sleeping(steps, expired), asio::experimental::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The watchdog first, on a deadline (not on a cancellation of the caller): the operation was
    // cancelled, and what it threw on the way out is moot.
    if (order[0] == 1 && !e1 && expired) co_return true;
    failure = e0;
  }
  if (failure) std::rethrow_exception(failure);
  co_return false;
}

std::string control_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

asio::awaitable<std::expected<RpcResponse, RpcError>> connect_and_request(std::uint16_t port, ByteSpan key,
                                                                          RpcRequest request, platform::Duration step,
                                                                          const platform::Clock& clock) {
  StepDeadline steps(clock);
  steps.begin(step, "connect timeout");
  std::optional<std::expected<RpcResponse, RpcError>> out;
  // The connect starts only inside the run, and takes its host by reference: it lives here.
  const std::string host = "127.0.0.1";
  auto connecting = platform::TcpStream::connect(host, port);
  auto exchange = connect_then_exchange<platform::TcpStream>(std::move(connecting), key, request, step, steps, out);
  (void)co_await run_within_steps(std::move(exchange), steps);
  co_return detail::outcome_of(out, steps);
}

asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_abstract_unix_stream(ByteSpan name) {
  // Checked here as well as by the platform, so the rule holds whatever the platform accepts.
  if (name.size() >= 108)
    co_return std::unexpected(platform::IoError(platform::IoError::Kind::InvalidInput,
                                                "abstract socket name must be shorter than SUN_LEN"));
  std::string address(1, '\0');
  address.append(name.begin(), name.end());
  co_return co_await platform::UnixStream::connect(std::move(address));
}

asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_unix_stream(ByteSpan path) {
  if (!path.empty() && path[0] == 0) co_return co_await connect_abstract_unix_stream(path.subspan(1));
  co_return co_await platform::UnixStream::connect(std::string(path.begin(), path.end()));
}

asio::awaitable<std::expected<RpcResponse, RpcError>> connect_unix_and_request(Bytes path, ByteSpan key,
                                                                               RpcRequest request,
                                                                               platform::Duration step,
                                                                               const platform::Clock& clock) {
  StepDeadline steps(clock);
  steps.begin(step, "connect timeout");
  std::optional<std::expected<RpcResponse, RpcError>> out;
  auto exchange = connect_then_exchange<platform::UnixStream>(connect_unix_stream(path), key, request, step, steps, out);
  (void)co_await run_within_steps(std::move(exchange), steps);
  co_return detail::outcome_of(out, steps);
}

}  // namespace cvn::rpc
