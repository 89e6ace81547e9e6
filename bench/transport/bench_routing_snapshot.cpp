// `TransportActor::routing_snapshot` over 100,000 paths, 1,000 tunnels (five paths each) and 20,000
// recent announces, next to a plain copy of the same containers in this binary (the rate to keep
// up with: the snapshot is the only part of a background save that runs on the actor's task), and
// `write_routing_snapshot` of that snapshot, the blocking pool's part of the save (wall time, into
// a fresh directory under the system temporary directory).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cvn/platform/clock.hpp"
#include "cvn/transport/actor/actor.hpp"

#include <unistd.h>

namespace {

using namespace cvn;
using namespace cvn::transport;

constexpr std::size_t kPaths = 100'000;
constexpr std::size_t kTunnels = 1'000;
constexpr std::size_t kPathsPerTunnel = 5;
constexpr std::size_t kAnnounces = 20'000;
constexpr double kWall = 1'700'000'000.0;

template <std::size_t N>
std::array<std::uint8_t, N> spread(std::uint64_t i, std::uint64_t salt) {
  std::array<std::uint8_t, N> b{};
  // The index and the salt fix the starting value, so the same pair gives the same bytes wherever
  // it is used, and a salt per field keeps the fields of one record different.
  std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + salt;
  for (std::size_t k = 0; k < N; ++k) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    // Takes the top byte, which the multiplication mixes best; the state carries on into the next
    // byte.
    b[k] = static_cast<std::uint8_t>(x >> 56);
  }
  return b;
}

struct Tables {
  // The actor is created on this clock, so the clock is declared first and destroyed last.
  platform::ManualClock clock{kWall};
  TransportActor::Created created = TransportActor::create_with_capacity(64, 1000, clock);
  TransportActor& actor = *created.actor;

  std::vector<platform::mpsc::Receiver<SharedBytes>> queues;

  Tables() {
    for (std::uint64_t id = 1; id <= 4; ++id) {
      auto [tx, rx] = platform::mpsc::channel<SharedBytes>(16).value();
      InterfaceEntry entry(id, tx, InterfaceOwner());
      entry.name = "interface-" + std::to_string(id);
      // Entries go straight into the actor's map, without a registration call. The snapshot
      // benchmarks need the ids and names, not traffic.
      actor.interfaces.emplace(id, std::move(entry));
      queues.push_back(std::move(rx));
    }
    for (std::uint64_t i = 0; i < kPaths; ++i) {
      PathEntry p;
      // Salts 10 to 13 give each path four different blobs.
      for (std::uint64_t k = 0; k < 4; ++k) p.random_blobs.push_back(spread<10>(i, 10 + k));
      p.timestamp = kWall;
      p.expires = kWall + 604'800;
      // Yields 1 to 4, the interface ids created above; tunnels use the same rule.
      p.interface_id = 1 + i % 4;
      p.next_hop = spread<16>(i, 2);
      p.packet_hash = spread<32>(i, 3);
      p.hops = static_cast<std::uint8_t>(i % 8);
      actor.path_table.insert(wire::DestHash(spread<16>(i, 1)), std::move(p));
    }
    for (std::uint64_t i = 0; i < kTunnels; ++i) {
      TunnelEntry t;
      t.tunnel_id = spread<32>(i, 4);
      t.interface_id = 1 + i % 4;
      t.expires = kWall + 604'800;
      for (std::uint64_t k = 0; k < kPathsPerTunnel; ++k) {
        TunnelPath path;
        // The combined index numbers the tunnel paths from 0 to 4,999 without repeats: path 3 of
        // tunnel 2 is 2 * 5 + 3 = 13. No two tunnels therefore share an index.
        path.random_blobs.push_back(spread<10>(i * kPathsPerTunnel + k, 5));
        path.timestamp = kWall;
        path.expires = kWall + 604'800;
        path.packet_hash = spread<32>(i * kPathsPerTunnel + k, 6);
        t.paths.emplace(wire::DestHash(spread<16>(i * kPathsPerTunnel + k, 7)), std::move(path));
      }
      actor.tunnel_table.insert(std::move(t));
    }
    for (std::uint64_t i = 0; i < kAnnounces; ++i) {
      RecentAnnounce r;
      // Salt 1 is also the one used for path destinations, so the announces belong to the first
      // 20,000 paths; salt 3 below gives them the packet hashes of those paths.
      r.destination = wire::DestHash(spread<16>(i, 1));
      r.app_data = Bytes(24, static_cast<std::uint8_t>(i));
      r.received = kWall;
      r.public_key = spread<64>(i, 8);
      r.name_hash = spread<10>(i, 9);
      r.packet_hash = spread<32>(i, 3);
      actor.recent_announces.emplace(r.destination, std::move(r));
    }
    for (std::uint64_t i = 0; i < 100; ++i) {
      actor.blackhole_table.add_with_reason_label(wire::IdentityHash(spread<16>(i, 11)), std::nullopt,
                                                  BlackholeReason::Manual, std::nullopt);
    }
  }
};

Tables& tables() {
  // Filled once, on first use, and shared by the three benchmarks, which only read from the actor.
  static Tables t;
  return t;
}

// Comes to 121,000. A tunnel counts as one record whatever paths it holds, and the blackhole
// entries are left out. All three benchmarks use this figure, so their item rates can be compared
// directly.
std::int64_t records() { return static_cast<std::int64_t>(kPaths + kTunnels + kAnnounces); }

void BM_RoutingSnapshot(benchmark::State& state) {
  // Taken outside the loop so that filling the tables is not timed. The const reference limits the
  // benchmark to reading the actor.
  const TransportActor& actor = tables().actor;
  for (auto _ : state) {
    // The snapshot goes out of scope in each iteration, so its destruction is timed as well, as it
    // is for the copies below.
    RoutingSnapshot s = actor.routing_snapshot();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * records());
}

// The same containers copied by hand: the floor for any owned copy of them.
void BM_PlainCopyOfTheSameContainers(benchmark::State& state) {
  const TransportActor& actor = tables().actor;
  for (auto _ : state) {
    // The container types are spelled out to make each variable an owned copy; binding a reference
    // here would leave nothing to measure.
    std::unordered_map<wire::DestHash, PathEntry> paths = actor.path_table.entries();
    std::unordered_map<wire::DestHash, PathState> states = actor.path_table.states();
    std::map<TunnelId, TunnelEntry> tunnels = actor.tunnel_table.entries();
    BlackholeTable blackhole = actor.blackhole_table;
    std::vector<RecentAnnounce> announces;
    // Reserving first means the vector is allocated once, so no regrowth is added to what should
    // be a minimum cost.
    announces.reserve(actor.recent_announces.size());
    for (const auto& [destination, record] : actor.recent_announces) announces.push_back(record);
    std::unordered_map<std::uint64_t, std::string> names;
    // Only the id and the name are taken from an interface, not the whole entry.
    for (const auto& [id, entry] : actor.interfaces) names.emplace(id, entry.name);
    benchmark::DoNotOptimize(paths);
    benchmark::DoNotOptimize(states);
    benchmark::DoNotOptimize(tunnels);
    benchmark::DoNotOptimize(blackhole);
    benchmark::DoNotOptimize(announces);
    benchmark::DoNotOptimize(names);
  }
  state.SetItemsProcessed(state.iterations() * records());
}

void BM_WriteRoutingSnapshot(benchmark::State& state) {
  // Taken once before the loop, so the timing covers the writing alone.
  const RoutingSnapshot snapshot = tables().actor.routing_snapshot();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("cvn-bench-routing-snapshot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Every iteration writes to the same directory: the first finds it empty, the later ones find
  // what the previous one left. Creating and removing the directory stay outside the timed loop.
  for (auto _ : state) persistence::write_routing_snapshot(dir, snapshot);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * records());
}

}  // namespace

BENCHMARK(BM_RoutingSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopyOfTheSameContainers)->Unit(benchmark::kMillisecond);
// Wall time is used because waiting for the disk does not show up as processor time. The count is
// fixed at five, so the library does not choose how many writes to make.
BENCHMARK(BM_WriteRoutingSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
