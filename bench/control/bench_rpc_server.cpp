// Control requests per second over the abstract local carrier: connect, the two-way challenge, one
// link-count request answered by a routing actor's query loop, close. Next to it, in the same
// binary, the raw socket round trip of the same shape: connect, the same request frame written, an
// answer of the same size read back from an echo listener, close.
#include <benchmark/benchmark.h>

#include "cvn/crypto/random.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/control/control_listeners.hpp"
#include "cvn/rpc/client.hpp"

namespace {

using namespace cvn;
using namespace std::chrono_literals;
using transport::TransportMessage;

const Bytes kKey = Bytes(32, 0x5a);

std::string fresh_name(const char* what) {
  Bytes r(6);
  crypto::fill_random(r);
  return std::string(1, '\0') + "cvn/bench-" + what + "-" + platform::hex::encode(r) + "/rpc";
}

asio::awaitable<void> answer_link_count(platform::mpsc::Receiver<TransportMessage> rx) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    if (auto* rpc = std::get_if<TransportMessage::Rpc>(&m->value))
      (void)std::move(rpc->reply).send(transport::TransportQueryResponse::Count{4});
  }
}

// Reads one request frame and answers with `answer`, once per connection.
asio::awaitable<void> echo_listener(platform::UnixListener listener, Bytes answer) {
  for (;;) {
    auto s = co_await listener.accept();
    if (!s) co_return;
    auto frame = co_await rpc::read_mp_frame(*s, rpc::kRequestFrameLimit);
    if (frame) (void)co_await s->write_all(answer);
  }
}

void BM_RpcGetLinkCountOverAbstractSocket(benchmark::State& state) {
  platform::log::set_level(platform::log::Level::Error);
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(4096).value();
  rt.spawn(answer_link_count(std::move(rx))).detach();
  platform::ShutdownSignal stop;
  const std::string socket = fresh_name("rpc");
  auto server = rt.spawn(control::unix_control_listener_task(
      socket, crypto::SecretBytes(kKey), control::rpc_server::RpcBackend{tx, std::nullopt}, stop));
  rt.block_on([]() -> asio::awaitable<void> { co_await platform::sleep(50ms); }());
  for (auto _ : state) {
    auto r = rt.block_on([](std::string socket) -> asio::awaitable<bool> {
      Bytes path(socket.begin(), socket.end());
      rpc::RpcRequest request = rpc::RpcRequest::GetLinkCount{};
      auto answer = co_await rpc::connect_unix_and_request(std::move(path), kKey, std::move(request), 5s);
      co_return answer.has_value();
    }(socket));
    if (!r) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
  stop.trigger();
  (void)server.join_blocking();
}

void BM_RawRoundTripOverAbstractSocket(benchmark::State& state) {
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  const std::string socket = fresh_name("raw");
  const Bytes request =
      rpc::encode_frame(rpc::encode_request(rpc::RpcRequest::GetLinkCount{}).value()).value();
  const Bytes answer =
      rpc::encode_frame(rpc::encode_response(rpc::RpcResponse::IntResult{4}).value()).value();
  auto listener = rt.block_on(platform::UnixListener::bind(socket)).value();
  auto echo = rt.spawn(echo_listener(std::move(listener), answer));
  for (auto _ : state) {
    auto ok = rt.block_on([](std::string socket, Bytes request, std::size_t size) -> asio::awaitable<bool> {
      auto s = co_await platform::UnixStream::connect(socket);
      if (!s || !co_await s->write_all(request)) co_return false;
      Bytes back(size);
      auto got = co_await rpc::detail::fill(*s, back);
      co_return got.has_value();
    }(socket, request, answer.size()));
    if (!ok) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
  echo.abort();
}

BENCHMARK(BM_RpcGetLinkCountOverAbstractSocket)->UseRealTime();
BENCHMARK(BM_RawRoundTripOverAbstractSocket)->UseRealTime();

}  // namespace
