// Connecting to the daemon's control endpoints and running one exchange, and the watchdog of a run
// of bounded steps.
#include "cvn/rpc/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/compose.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace cvn::rpc {

namespace {

// Sleeps until the current step's deadline (on the deterministic runtime's clock) and sets
// `expired` once a step has run out of time.
asio::awaitable<void> watch_steps_manually(StepDeadline& steps, bool& expired) {
  const platform::Clock& clock = steps.clock();
  for (;;) {
    const platform::Instant deadline = steps.deadline();
    if (clock.now() >= deadline) break;
    co_await platform::sleep_until(deadline, clock);
  }
  expired = true;
}

// The same on the real clock as a chain of timer waits rather than a task of its own: every
// exchange pays for its watchdog at both ends, and nearly every watchdog is cancelled when its
// exchange ends. That cancellation ends the chain with an error code (no exception unwinds), and a
// wait that ends before the steps' moved deadline waits again.
struct WatchStepsOnTimer {
  asio::steady_timer& timer;
  StepDeadline& steps;
  bool& expired;

  template <class Self>
  void operator()(Self& self, std::error_code e = {}) {
    if (e) {
      self.complete(e);
      return;
    }
    const platform::Instant deadline = steps.deadline();
    if (steps.clock().now() >= deadline) {
      expired = true;
      self.complete(std::error_code());
      return;
    }
    timer.expires_at(deadline);
    timer.async_wait(std::move(self));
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
  bool expired = false;
  std::size_t first = 0;
  std::exception_ptr failure;
  if (steps.clock().is_manual()) {
    auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                               asio::co_spawn(ex, watch_steps_manually(steps, expired), asio::experimental::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    first = order[0];
    failure = e0;
    if (e1) expired = false;  // the watchdog itself was cancelled (by the caller): no deadline passed
  } else {
    asio::steady_timer timer(ex);
    auto watch = asio::async_compose<const asio::experimental::deferred_t&, void(std::error_code)>(
        WatchStepsOnTimer{timer, steps, expired}, asio::experimental::deferred, timer);
    auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                               asio::co_spawn(ex, std::move(op), asio::experimental::deferred), std::move(watch))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    first = order[0];
    failure = e0;
    (void)e1;
  }
  // The watchdog first, on a deadline (not on a cancellation of the caller): the operation was
  // cancelled, and what it threw on the way out is moot.
  if (first == 1 && expired) co_return true;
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
