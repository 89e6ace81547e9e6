// Throughput of the bounded channel: a producer thread feeding a consumer task, and the cost of a
// try_send + try_recv pair on one thread.
#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

namespace {

using cvn::platform::Runtime;
namespace mpsc = cvn::platform::mpsc;

struct Item {
  std::array<std::uint8_t, 64> bytes{};
};

asio::awaitable<std::uint64_t> consume(mpsc::Receiver<Item> rx) {
  std::uint64_t n = 0, sum = 0;
  while (auto item = co_await rx.recv()) {
    sum += item->bytes[0];
    ++n;
  }
  benchmark::DoNotOptimize(sum);
  co_return n;
}

// The benchmark thread is the producer: one 64-byte item per send, no batching.
void BM_ProducerThreadToConsumerTask(benchmark::State& state) {
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  auto [tx, rx] = mpsc::channel<Item>(4096).value();
  auto consumer = rt.spawn(consume(std::move(rx)));
  Item item;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    item.bytes[0] = static_cast<std::uint8_t>(sent);
    if (!tx.blocking_send(item)) state.SkipWithError("channel closed");
    ++sent;
  }
  { auto last = std::move(tx); }
  auto received = consumer.join_blocking();
  if (!received || *received != sent) state.SkipWithError("items lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_ProducerThreadToConsumerTask)->UseRealTime()->MinTime(2.0);

void BM_TrySendTryRecvPair(benchmark::State& state) {
  auto [tx, rx] = mpsc::channel<Item>(4096).value();
  Item item;
  for (auto _ : state) {
    auto s = tx.try_send(item);
    benchmark::DoNotOptimize(s);
    auto r = rx.try_recv();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendTryRecvPair);

}  // namespace
