// Throughput of the bounded channel: a producer thread feeding a consumer task, the cost of a
// try_send + try_recv pair on one thread, and the cost per item when many senders are parked on a
// full channel (fair waking: one wake per freed slot, so it stays close to the single-sender cost).
#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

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

asio::awaitable<void> send_n(mpsc::Sender<std::uint64_t> tx, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) (void)co_await tx.send(i);
}

asio::awaitable<std::uint64_t> drain(mpsc::Receiver<std::uint64_t>& rx, std::uint64_t n) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) sum += *co_await rx.recv();
  co_return sum;
}

// `senders` tasks send into a channel of `capacity` slots (args: senders, capacity), so all but a few
// are parked in `send` at any time; one consumer task drains it. One worker thread, so the figure is
// the cost of the waking itself. With one slot, the lone sender parks on every item too.
void BM_ParkedSendersOneConsumer(benchmark::State& state) {
  const auto senders = static_cast<std::uint64_t>(state.range(0));
  const auto capacity = static_cast<std::size_t>(state.range(1));
  constexpr std::uint64_t kItems = 64 * 1024;
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  for (auto _ : state) {
    auto [tx, rx] = mpsc::channel<std::uint64_t>(capacity).value();
    std::vector<cvn::platform::JoinHandle<void>> hs;
    for (std::uint64_t k = 0; k < senders; ++k) hs.push_back(rt.spawn(send_n(tx, kItems / senders)));
    { auto gone = std::move(tx); }
    auto sum = rt.block_on(drain(rx, kItems));
    benchmark::DoNotOptimize(sum);
    for (auto& h : hs) (void)h.join_blocking();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_ParkedSendersOneConsumer)
    ->Args({1, 1})
    ->Args({64, 1})
    ->Args({1, 16})
    ->Args({64, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
