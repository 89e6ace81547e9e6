// Announces processed per second by one routing actor (pre-signed announces of fresh destinations,
// fed straight into its inbound path, ingress control off), with and without a storage directory,
// next to raw libsodium Ed25519 verification of the same announces' signed bytes in this binary.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/header.hpp"

namespace {

using namespace cvn;

// Also the number of announces one actor receives before run_actor replaces it.
constexpr std::size_t kAnnounces = 16384;
constexpr std::uint64_t kInterface = 1;

// One announce in the two forms the benchmarks need: the whole packet for the actor, and the
// signed bytes, with the signature and public key in data, for the raw verification.
struct Signed {
  SharedBytes packet;
  Bytes signed_data;
  identity::AnnounceData data;
};

// Built once and shared by all benchmarks here. The first caller pays for 16,384 identities and
// signatures, but outside its timing, since each caller fetches the list before its loop.
const std::vector<Signed>& announces() {
  static const std::vector<Signed> all = [] {
    // libsodium must be initialised before it is used directly. A negative result means failure,
    // while 1 only means it was already initialised.
    if (sodium_init() < 0) std::abort();
    std::vector<Signed> out;
    out.reserve(kAnnounces);
    const std::string name = "bench.announce";
    for (std::size_t i = 0; i < kAnnounces; ++i) {
      // The name is the same for every announce, so it is the new identity that makes each
      // destination a different one.
      const auto id = identity::Identity::generate();
      auto data = identity::AnnounceData::create_at(id, name, Bytes(24, 0x5A), std::nullopt, 1'700'000'000).value();
      const auto dest = identity::Destination::hash_from_name_and_identity(name, id.hash());
      wire::PacketHeader h;
      h.packet_type = wire::PacketType::Announce;
      h.destination_hash = dest.bytes;
      Bytes raw = h.pack();
      const Bytes payload = data.pack();
      raw.insert(raw.end(), payload.begin(), payload.end());
      Bytes signed_data;
      // Rebuilds the bytes the signature covers from the announce's own fields. They must match
      // what was signed, including the destination hash, or BM_RawEd25519Verify aborts.
      identity::announce::signed_data_into(dest, data.public_key, data.name_hash, data.random_hash, data.ratchet,
                                           data.app_data, signed_data);
      out.push_back(Signed{make_shared_bytes(std::move(raw)), std::move(signed_data), std::move(data)});
    }
    return out;
  }();
  return all;
}

// One actor with one ordinary interface whose ingress control is off.
struct Actor {
  // Must stay declared before queue: the initialiser of queue runs make_interface, which already
  // uses created.actor.
  transport::TransportActor::Created created = transport::TransportActor::create();
  // Keeps the receiving end of the interface's channel alive for as long as the actor.
  platform::mpsc::Receiver<SharedBytes> queue;

  explicit Actor(const std::optional<std::filesystem::path>& storage) : queue(make_interface()) {
    created.actor->storage_path = storage;
  }
  platform::mpsc::Receiver<SharedBytes> make_interface() {
    auto [tx, rx] = platform::mpsc::channel<SharedBytes>(256).value();
    transport::InterfaceEntry e(kInterface, tx, transport::InterfaceOwner());
    e.name = "bench";
    e.clear_mtu = 500;
    e.wire_mtu = 500;
    e.hardware_mtu = 500;
    e.ingress = transport::IngressController::disabled();
    created.actor->handle_message(transport::TransportMessage::RegisterInterface{std::move(e)});
    return std::move(rx);
  }
  // Hands the packet to the actor by a direct call, under the interface id that make_interface
  // registered.
  void receive(const SharedBytes& packet) {
    created.actor->on_inbound(transport::InboundPacket{transport::PacketMetrics{}, packet, kInterface});
  }
};

void run_actor(benchmark::State& state, bool with_storage) {
  const auto& all = announces();
  std::optional<std::filesystem::path> dir;
  if (with_storage) {
    // The process id keeps simultaneous runs apart. The directory is removed before use, so files
    // left under the same name cannot affect the run.
    dir = std::filesystem::temp_directory_path() / ("cvn-bench-announce-" + std::to_string(::getpid()));
    std::filesystem::remove_all(*dir);
  }
  auto actor = std::make_unique<Actor>(dir);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == all.size()) {
      // Every destination has been seen: start over with a fresh actor and an empty cache.
      state.PauseTiming();
      // The old actor is destroyed before its directory is deleted, and the new one is created
      // only afterwards, so no two actors share stored files.
      actor.reset();
      if (dir) std::filesystem::remove_all(*dir);
      actor = std::make_unique<Actor>(dir);
      i = 0;
      state.ResumeTiming();
    }
    actor->receive(all[i++].packet);
  }
  // i counts the announces given to the current actor, not all iterations. After 20,000
  // iterations, for example, the first actor took 16,384 and the second must hold 3,616 paths.
  // After exactly 16,384 there has been no restart yet, and i is still 16,384.
  if (actor->created.actor->path_table.size() != i) std::abort();  // every announce was learnt
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  actor.reset();
  if (dir) std::filesystem::remove_all(*dir);
}

void BM_ActorProcessAnnounce(benchmark::State& state) { run_actor(state, false); }
BENCHMARK(BM_ActorProcessAnnounce);

void BM_ActorProcessAnnounceWithStorage(benchmark::State& state) { run_actor(state, true); }
BENCHMARK(BM_ActorProcessAnnounceWithStorage);

void BM_RawEd25519Verify(benchmark::State& state) {
  const auto& all = announces();
  std::size_t i = 0;
  for (auto _ : state) {
    const Signed& s = all[i];
    // Wrapping round is fine here: verification keeps no state, so a repeated announce costs the
    // same work, whereas the actor needs destinations it has not seen.
    i = (i + 1) % all.size();
    // The Ed25519 key is the second half of the identity's public key, hence the offset of 32
    // bytes. The call returns 0 for a valid signature.
    int rc = crypto_sign_verify_detached(s.data.signature.data(), s.signed_data.data(), s.signed_data.size(),
                                         s.data.public_key.data() + 32);
    if (rc != 0) std::abort();
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawEd25519Verify);

}  // namespace
