// Transit data packets forwarded per second by one routing actor: distinct pre-built packets
// addressed to this node for a destination two hops on (known path, two interfaces whose queues
// are drained as a medium would, duplicate filter on).
// - On the actor's thread: handed straight to `on_inbound`; virtual time runs at 1,000 packets per
//   second, so the reverse table reaches its steady size (480 s of entries) early in the run and
//   expired entries leave every 5 s.
// - Through the actor's main channel and run loop, as an interface sends them: virtual time moves
//   by the real time each batch took, so the packets arrive at the rate the run measures, the run
//   loop's tick runs the maintenance pass (table culls every 5 s) on its own, and at these rates
//   the reverse table fills to its bound and stays there, its oldest entries making room.
// The counters show the table sizes and the resident memory midway and at the end.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cvn/platform/runtime.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/header.hpp"

namespace {

using namespace cvn;
using namespace std::chrono_literals;

constexpr std::size_t kPool = 65536;  // distinct packets per round; each round renumbers them
constexpr std::size_t kPayload = 100;
constexpr std::uint64_t kIn = 1;
constexpr std::uint64_t kOut = 2;
constexpr std::size_t kPacketsPerVirtualSecond = 1000;
constexpr std::array<std::uint8_t, 16> kTransportId{0x70, 0x71};
constexpr std::array<std::uint8_t, 16> kNextHop{0x55, 0x66};
const wire::DestHash kDestination(std::array<std::uint8_t, 16>{0xDE, 0x57});

double resident_mb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

double max_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The packets of one round; `renumber` makes every one of them new to the duplicate filter.
struct Pool {
  std::vector<std::shared_ptr<Bytes>> packets;
  std::uint64_t round = 0;

  Pool() {
    wire::PacketHeader h;
    h.packet_type = wire::PacketType::Data;
    h.transport_type = 1;
    h.transport_id = kTransportId;
    h.destination_hash = kDestination.bytes;
    const Bytes header = h.pack();
    packets.reserve(kPool);
    for (std::size_t i = 0; i < kPool; ++i) {
      auto p = std::make_shared<Bytes>(header);
      p->resize(header.size() + kPayload, 0xA5);
      packets.push_back(std::move(p));
    }
    renumber();
  }
  void renumber() {
    ++round;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::uint8_t* payload = packets[i]->data() + wire::kHeader2Size;
      std::memcpy(payload, &round, sizeof round);
      std::memcpy(payload + sizeof round, &i, sizeof i);
    }
  }
  SharedBytes at(std::size_t i) const { return packets[i]; }
};

struct Interfaces {
  platform::mpsc::Receiver<SharedBytes> in_queue;
  platform::mpsc::Receiver<SharedBytes> out_queue;
  std::optional<transport::InterfaceTransportSender> in_sender;

  void drain() {
    while (out_queue.try_recv()) {
    }
    while (in_queue.try_recv()) {
    }
  }
};

// Registers both interfaces and a two-hop path, and makes the actor a transport node.
Interfaces set_up(transport::TransportActor& actor, const transport::TransportMessageSender& main) {
  Interfaces ifs;
  auto make = [&](std::uint64_t id, platform::mpsc::Receiver<SharedBytes>& queue, transport::InterfaceOwner owner) {
    auto [tx, rx] = platform::mpsc::channel<SharedBytes>(1024).value();
    transport::InterfaceEntry e(id, tx, std::move(owner));
    e.name = id == kIn ? "in" : "out";
    e.clear_mtu = e.wire_mtu = e.hardware_mtu = 500;
    e.ingress = transport::IngressController::disabled(actor.clock());
    actor.handle_message(transport::TransportMessage::RegisterInterface{std::move(e)});
    queue = std::move(rx);
  };
  ifs.in_sender.emplace(kIn, main);
  make(kIn, ifs.in_queue, ifs.in_sender->owner());
  make(kOut, ifs.out_queue, transport::InterfaceOwner());
  actor.transport_enabled = true;
  actor.effective_transport_id = wire::IdentityHash(kTransportId);
  actor.path_table.insert(kDestination, transport::PathEntry::create(kNextHop, 2, kOut, transport::InterfaceMode::Full,
                                                                     actor.clock()));
  return ifs;
}

void report(benchmark::State& state, const transport::TransportActor& actor, double rss_mid) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["reverse_entries"] = static_cast<double>(actor.reverse_table.size());
  state.counters["reverse_order"] = static_cast<double>(actor.reverse_table.order_size());
  state.counters["hashlist"] = static_cast<double>(actor.packet_hashlist.size());
  state.counters["rss_mid_MB"] = rss_mid;
  state.counters["rss_end_MB"] = resident_mb();
  state.counters["max_rss_MB"] = max_rss_mb();
}

void BM_TransitOnActorThread(benchmark::State& state) {
  platform::ManualClock clock{1'700'000'000.0};
  auto created = transport::TransportActor::create(clock);
  transport::TransportActor& actor = *created.actor;
  Interfaces ifs = set_up(actor, created.sender);
  Pool pool;
  std::size_t i = 0;
  std::uint64_t virtual_seconds = 0;
  double rss_mid = 0;
  std::uint64_t handled = 0;
  for (auto _ : state) {
    actor.on_inbound(transport::InboundPacket{transport::PacketMetrics{}, pool.at(i), kIn});
    ++handled;
    if (++i % 256 == 0) ifs.drain();
    if (handled % kPacketsPerVirtualSecond == 0) {
      clock.advance_secs(1);
      if (++virtual_seconds % 5 == 0) actor.reverse_table.cull_expired();  // as the maintenance pass does
      if (virtual_seconds == 2000) rss_mid = resident_mb();
    }
    if (i == kPool) {
      state.PauseTiming();
      pool.renumber();
      i = 0;
      state.ResumeTiming();
    }
  }
  ifs.drain();
  report(state, actor, rss_mid);
}
BENCHMARK(BM_TransitOnActorThread);

void BM_TransitThroughChannel(benchmark::State& state) {
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 7}};
  auto created = transport::TransportActor::create(rt.clock());
  transport::TransportActor* actor = created.actor.get();
  Interfaces ifs = set_up(*actor, created.sender);
  auto handle = rt.spawn(transport::TransportActor::run(std::move(created.actor)));
  rt.run_until_idle();
  Pool pool;
  std::size_t i = 0;
  std::uint64_t handled = 0;
  double rss_mid = 0;
  const std::uint64_t midway = static_cast<std::uint64_t>(state.max_iterations) / 2;
  constexpr std::size_t kBatch = 256;
  auto batch_started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto sent = created.sender.try_send(
        ifs.in_sender->event(transport::TransportMessage::Inbound{transport::InboundPacket{{}, pool.at(i), kIn}}));
    if (!sent) std::abort();
    ++handled;
    if (++i % kBatch == 0) {
      rt.run_until_idle();
      ifs.drain();
      // Virtual time follows the packets: the batch took this long, so this much time passed.
      const auto now = std::chrono::steady_clock::now();
      rt.advance(std::chrono::duration_cast<platform::Duration>(now - batch_started));
      batch_started = now;
    }
    if (handled == midway) rss_mid = resident_mb();
    if (i == kPool) {
      state.PauseTiming();
      rt.run_until_idle();
      ifs.drain();
      pool.renumber();
      i = 0;
      state.ResumeTiming();
      batch_started = std::chrono::steady_clock::now();
    }
  }
  rt.run_until_idle();
  ifs.drain();
  report(state, *actor, rss_mid);
  state.counters["reverse_bound"] = static_cast<double>(actor->reverse_table.max_entries());
  state.counters["virtual_s"] = rt.clock().now_f64() - 1'700'000'000.0;
  (void)created.sender.try_send(transport::TransportMessage::Shutdown{});
  rt.run_until_idle();
  (void)handle;
}
// Four million packets: the reverse table reaches its bound after the first million; the resident
// memory midway and at the end shows it flat from there.
BENCHMARK(BM_TransitThroughChannel)->Iterations(4'000'000);

}  // namespace
