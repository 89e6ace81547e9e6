// The duplicate filter at the routing actor's size (2,000,000 hashes): fresh inserts into a full
// filter (both generations populated, rotations included), lookups of present hashes, and the
// resident memory a full filter takes against the 64 MB of raw hashes it keeps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "cvn/transport/hashlist.hpp"

namespace {

constexpr std::uint64_t kMaximum = 2'000'000;

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The i-th distinct hash of a stream: uniform leading bytes, like SHA-256 output.
cvn::wire::PacketHash nth_hash(std::uint64_t i) {
  cvn::wire::PacketHash h{};
  const std::uint64_t words[4] = {splitmix(i), splitmix(i ^ 0xabcdef), i, ~i};
  std::memcpy(h.data(), words, sizeof words);
  return h;
}

std::uint64_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

struct Full {
  cvn::transport::PacketHashlist list{kMaximum};
  std::uint64_t next = 0;
  Full() {
    while (next < kMaximum) list.insert(nth_hash(next++));
  }
};

Full& full() {
  static Full f;
  return f;
}

void BM_HashlistInsertFresh(benchmark::State& state) {
  auto& f = full();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.list.insert(nth_hash(f.next++)));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["previous"] = static_cast<double>(f.list.previous_size());
}
BENCHMARK(BM_HashlistInsertFresh)->MinTime(2.0);

void BM_HashlistLookupPresent(benchmark::State& state) {
  auto& f = full();
  // The newest half of the stream is always present, whatever the rotation state.
  const std::uint64_t newest = f.next;
  const std::uint64_t span = kMaximum / 2;
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::uint64_t k = newest - 1 - (splitmix(i++) % span);
    benchmark::DoNotOptimize(f.list.contains(nth_hash(k)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashlistLookupPresent)->MinTime(2.0);

// The cost of making the test hashes alone, to subtract from the figures above.
void BM_HashGeneration(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(nth_hash(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashGeneration);

void BM_HashlistResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint64_t before = resident_bytes();
    auto list = std::make_unique<cvn::transport::PacketHashlist>(kMaximum);
    // Fill both generations to their fullest: 1,000,000 previous, 1,000,000 current.
    for (std::uint64_t i = 0; i < kMaximum; ++i) list->insert(nth_hash((1ull << 40) + i));
    const std::uint64_t after = resident_bytes();
    const double raw = static_cast<double>(kMaximum) * 32.0;
    state.counters["hashes"] = static_cast<double>(list->size());
    state.counters["resident_MB"] = static_cast<double>(after - before) / 1e6;
    state.counters["ratio_to_raw"] = static_cast<double>(after - before) / raw;
    benchmark::DoNotOptimize(list.get());
  }
}
BENCHMARK(BM_HashlistResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
