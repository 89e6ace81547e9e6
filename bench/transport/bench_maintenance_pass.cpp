// One maintenance pass of a loaded routing actor: 100,000 paths, 4,096 transit links, 1,000 local
// destinations and 1,000 tracked receipts, on a manual clock that never moves, so every run meets
// the same tables. The ordinary 250 ms pass runs only the every-pass steps; the 5 s pass adds the
// table culls and the 1 s and 5 s jobs; the 300 s pass adds the duplicate-filter rotation and the
// known-destination clean-up; the 900 s pass adds the announce-cache sweep (inline: no runtime).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "cvn/platform/channel.hpp"
#include "cvn/transport/actor/actor.hpp"

namespace {

using namespace cvn;
using namespace cvn::transport;

constexpr std::size_t kPaths = 100'000;
constexpr std::size_t kLinks = 4096;
constexpr std::size_t kLocal = 1000;
constexpr std::size_t kReceipts = 1000;

// Writes the index little-endian into the first eight bytes and the tag into the last one, so
// distinct indexes give distinct hashes and two tags never meet: index 258 gives bytes 2, 1, 0 and
// so on. Paths use tag 0 and local destinations tag 1.
wire::DestHash nth_dest(std::uint64_t i, std::uint8_t tag) {
  std::array<std::uint8_t, 16> a{};
  for (int b = 0; b < 8; ++b) a[b] = static_cast<std::uint8_t>(i >> (8 * b));
  a[15] = tag;
  return wire::DestHash(a);
}

struct Loaded {
  // Declared ahead of the actor, which is created on this clock; members are destroyed in reverse
  // order, so the clock outlives it.
  platform::ManualClock clock{1'700'000'000.0};
  TransportActor::Created created = TransportActor::create(clock);
  TransportActor& actor = *created.actor;
  // Holds the receiving end of each interface channel for as long as the fixture lives.
  std::vector<platform::mpsc::Receiver<SharedBytes>> queues;
  std::filesystem::path storage;

  Loaded() {
    const double now = clock.now_f64();
    for (std::uint64_t id : {1u, 2u}) {
      auto [tx, rx] = platform::mpsc::channel<SharedBytes>(256).value();
      queues.push_back(std::move(rx));
      InterfaceEntry e(id, std::move(tx), InterfaceOwner());
      e.name = "if" + std::to_string(id);
      e.clear_mtu = e.wire_mtu = 500;
      e.bitrate = 10'000'000;
      actor.register_interface(std::move(e));
    }
    for (std::uint64_t i = 0; i < kPaths; ++i) {
      PathEntry p;
      p.timestamp = now;
      // A path lives 604,800 s, which is seven days, and the clock stands still, so none of them
      // falls due in any pass.
      p.expires = now + 604'800.0;
      // Alternates between 1 and 2, the two interface ids registered above.
      p.interface_id = 1 + (i & 1);
      p.hops = 2;
      p.random_blobs.push_back(RandomBlob{});
      wire::PacketHash h{};
      // Three index bytes are enough to keep the packet hashes distinct, since 2^24 is far above
      // 100,000. The recent announce below carries the same hash as its path.
      h[0] = static_cast<std::uint8_t>(i);
      h[1] = static_cast<std::uint8_t>(i >> 8);
      h[2] = static_cast<std::uint8_t>(i >> 16);
      p.packet_hash = h;
      actor.path_table.insert(nth_dest(i, 0), std::move(p));
      RecentAnnounce r;
      r.destination = nth_dest(i, 0);
      r.received = now;
      r.packet_hash = h;
      actor.recent_announces.emplace(r.destination, std::move(r));
    }
    for (std::uint64_t i = 0; i < kLinks; ++i) {
      std::array<std::uint8_t, 16> id{};
      for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
      // Each link leads to one of the first 4,096 path destinations. It is already validated and
      // its proof deadline lies 60 s ahead of a clock that does not advance.
      actor.link_table.insert(wire::LinkId(id), LinkEntry{.destination = nth_dest(i, 0), .timestamp = now,
                                                          .next_hop_interface = 1, .proof_timeout = now + 60,
                                                          .received_on_interface = 2, .validated = true});
    }
    for (std::uint64_t i = 0; i < kLocal; ++i) actor.local.addresses.insert(nth_dest(i, 1));
    for (std::uint64_t i = 0; i < kReceipts; ++i) {
      std::array<std::uint8_t, 16> t{};
      for (int b = 0; b < 8; ++b) t[b] = static_cast<std::uint8_t>(i >> (8 * b));
      // Tag 2 keeps the receipt hashes apart from the destinations made with tags 0 and 1.
      t[15] = 2;
      const wire::TruncatedHash hash(t);
      wire::PacketHash full{};
      // The truncated hash is the first 16 bytes of the full one, so the receipt's two hashes
      // agree; the other bytes stay zero.
      std::copy(t.begin(), t.end(), full.begin());
      actor.receipts.emplace(hash, wire::PacketReceipt(full, hash, std::chrono::hours(1), clock));
    }
    actor.cache_cleaning_enabled = true;
    // The process id in the name keeps two runs at the same time from sharing a directory, which
    // matters because the destructor removes the whole tree.
    storage = std::filesystem::temp_directory_path() / ("cvn-bench-maint-" + std::to_string(::getpid()));
    std::filesystem::create_directories(storage / "cache" / "announces");
    actor.storage_path = storage;
  }
  ~Loaded() {
    // The overload taking an error code reports a failed removal through it, where the other one
    // would throw out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(storage, ec);
  }

  // Every gate closed except those whose period is at most `period` seconds.
  void open_gates(double period) {
    const double now = clock.now_f64();
    MaintenanceTimers& t = actor.timers;
    // A field of 0.0 puts the last run about 1.7 billion seconds back, so the step is due; the
    // current time leaves nothing elapsed. With a period of 5, the 1 s and 5 s gates open, while
    // 60, 300 and 900 stay closed.
    auto gate = [&](double& field, double every) { field = every <= period ? 0.0 : now; };
    gate(t.last_table_cull, 5);
    gate(t.last_traffic_update, 1);
    gate(t.last_receipt_check, 1);
    gate(t.last_announce_retransmit, 1);
    gate(t.last_held_release, 5);
    gate(t.last_blackhole_expiry, 60);
    gate(t.last_rate_cull, 60);
    gate(t.last_known_destinations_cleanup, 300);
    gate(t.last_announce_cache_sweep, 900);
    // These two are set to the current time whatever the period, so no benchmark opens them.
    t.last_pressure_report = now;
    t.last_routing_save = now;
  }
};

Loaded& loaded() {
  // Built on first use and then shared by all four benchmarks, so whatever one pass changes in the
  // tables is what the next one meets.
  static Loaded l;
  return l;
}

void run_pass(benchmark::State& state, double period) {
  // Fetched before the loop, so filling the tables is not timed.
  Loaded& l = loaded();
  for (auto _ : state) {
    // The gates are set again for every iteration: with a clock that stands still, a timer stamped
    // with the current time would never fall due again. These few assignments are part of the
    // measured time.
    l.open_gates(period);
    l.actor.on_tick();
  }
  // Read after the last pass, so the counters show what the tables still hold and not what was put
  // in.
  state.counters["paths"] = static_cast<double>(l.actor.path_table.entries().size());
  state.counters["links"] = static_cast<double>(l.actor.link_table.size());
  state.counters["receipts"] = static_cast<double>(l.actor.receipts.size());
}

// A period of 0.25 is below the shortest gate of 1 s, so every gate stays closed.
void BM_OrdinaryPass(benchmark::State& state) { run_pass(state, 0.25); }
void BM_CullPass5s(benchmark::State& state) { run_pass(state, 5); }
void BM_Pass300s(benchmark::State& state) { run_pass(state, 300); }
void BM_Pass900s(benchmark::State& state) { run_pass(state, 900); }

BENCHMARK(BM_OrdinaryPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CullPass5s)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pass300s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass900s)->Unit(benchmark::kMillisecond);

}  // namespace
