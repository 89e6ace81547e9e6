// Connecting to the daemon's control endpoints and running one exchange, and the watchdog of a run
// of bounded steps.
#include "cvn/rpc/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace cvn::rpc {

namespace {

// Sleeps until the current step's deadline and sets `expired` once a step has run out of time.
// Nearly every exchange ends before its deadline, so the watchdog is nearly always cancelled: on
// the real clock its wait then ends with an error code instead of an exception, which every
// request would otherwise pay for with unwinds through its frames on both sides.
asio::awaitable<void> watch_steps(StepDeadline& steps, bool& expired) {
  const platform::Clock& clock = steps.clock();
  if (clock.is_manual()) {
    for (;;) {
      const platform::Instant deadline = steps.deadline();
      if (clock.now() >= deadline) break;
      co_await platform::sleep_until(deadline, clock);
    }
    expired = true;
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const platform::Instant deadline = steps.deadline();
    if (clock.now() >= deadline) break;
    timer.expires_at(deadline);
    std::error_code e;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, e));
    if (e == asio::error::operation_aborted) co_return;
  }
  expired = true;
}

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
  auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                             asio::co_spawn(ex, watch_steps(steps, expired), asio::experimental::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The watchdog first, on a deadline (not on a cancellation of the caller): the operation was
  // cancelled, and what it threw on the way out is moot.
  if (order[0] == 1 && !e1 && expired) co_return true;
  if (e0) std::rethrow_exception(e0);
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
