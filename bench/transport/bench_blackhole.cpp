// `is_blackholed` on a 10,000-entry table, asked for every received announce, next to a plain
// `std::unordered_set` lookup of the same identity hashes in this binary (the rate to keep up with).
// Probes are half listed identities, half strangers; the "timed" table gives every entry a ttl, so
// each hit also reads the clock.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "cvn/platform/clock.hpp"
#include "cvn/transport/blackhole.hpp"

namespace {

using namespace cvn;

constexpr std::size_t kBlackholeEntries = 10'000;

wire::IdentityHash bench_identity(std::uint64_t i) {
  // Spread over all bytes, as truncated SHA-256 output is.
  std::array<std::uint8_t, 16> b{};
  std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t k = 0; k < 16; ++k) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    b[k] = static_cast<std::uint8_t>(x >> 56);
  }
  return wire::IdentityHash(b);
}

const std::vector<wire::IdentityHash>& probes() {
  static const std::vector<wire::IdentityHash> all = [] {
    std::vector<wire::IdentityHash> out;
    for (std::uint64_t i = 0; i < kBlackholeEntries; ++i) {
      out.push_back(bench_identity(i));  // listed
      out.push_back(bench_identity(i + 10 * kBlackholeEntries));  // stranger
    }
    return out;
  }();
  return all;
}

void BM_IsBlackholed(benchmark::State& state, bool timed) {
  transport::BlackholeTable table;
  for (std::uint64_t i = 0; i < kBlackholeEntries; ++i) {
    table.add_with_reason_label(bench_identity(i), timed ? std::optional<double>(1e9) : std::nullopt,
                                transport::BlackholeReason::Manual, std::nullopt);
  }
  const auto& ids = probes();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.is_blackholed(ids[i]));
    if (++i == ids.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedSetLookup(benchmark::State& state) {
  std::unordered_set<wire::IdentityHash> set;
  for (std::uint64_t i = 0; i < kBlackholeEntries; ++i) set.insert(bench_identity(i));
  const auto& ids = probes();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.contains(ids[i]));
    if (++i == ids.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UnorderedSetLookup);
BENCHMARK_CAPTURE(BM_IsBlackholed, permanent, false);
BENCHMARK_CAPTURE(BM_IsBlackholed, timed, true);

}  // namespace
