// Complete link establishments in memory (request, proof, RTT packet, both ends) next to the raw
// curve operations one establishment needs, measured in the same binary: two X25519 key pairs and
// two exchanges, two Ed25519 key pairs, one signature and one verification.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/link/link.hpp"

namespace {

using namespace cvn;

// Members initialise in declaration order, and public_key and public_bytes are each computed from
// the member before them, so that order must stay. hash is not derived from the key; it only has
// to be the same value at both ends.
struct Destination {
  crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
  crypto::Ed25519PublicKey public_key = key.public_key();
  std::array<std::uint8_t, 32> public_bytes = public_key.to_bytes();
  wire::DestHash hash;
};

// Built on the first call and shared from then on. Callers fetch it before their timed loop, so
// generating this key is not measured.
const Destination& destination() {
  static const Destination d;
  return d;
}

void BM_LinkEstablishment(benchmark::State& state) {
  const auto& d = destination();
  for (auto _ : state) {
    // The steps depend on each other: the initiator's payload creates the responder, the
    // responder's payload is the proof checked against the destination's public key, and the
    // packet that check returns goes back to the responder. Both links are new in each iteration,
    // so nothing carries over from the previous handshake.
    auto initiator = link::Link::new_initiator(d.hash, 1);
    auto responder = link::Link::new_responder(initiator.handshake_payload(), d.key, d.hash, 1);
    if (!responder) std::abort();
    auto rtt = initiator.validate_proof(responder->handshake_payload(), d.public_key, d.public_bytes);
    if (!rtt || !responder->receive_rtt_packet(*rtt)) std::abort();
    benchmark::DoNotOptimize(responder->state());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkEstablishment);

// The curve work of one establishment and nothing else.
void BM_RawCurveOperations(benchmark::State& state) {
  const auto& d = destination();
  std::array<std::uint8_t, 83> signed_data{};
  for (auto _ : state) {
    auto x1 = crypto::X25519PrivateKey::generate();
    auto x2 = crypto::X25519PrivateKey::generate();
    const auto p1 = x1.public_key();
    const auto p2 = x2.public_key();
    // These two pairs only have their public halves derived. The signature below comes from the
    // destination's long-lived key, which is not generated inside the loop.
    auto e1 = crypto::Ed25519PrivateKey::generate();
    auto e2 = crypto::Ed25519PrivateKey::generate();
    benchmark::DoNotOptimize(e1.public_key());
    benchmark::DoNotOptimize(e2.public_key());
    // Each side combines its own private key with the other's public key, giving the two exchanges
    // of one establishment.
    auto s1 = x1.exchange(p2);
    auto s2 = x2.exchange(p1);
    if (!s1 || !s2) std::abort();
    const auto sig = d.key.sign(signed_data);
    if (!d.public_key.verify(signed_data, sig)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawCurveOperations);

void BM_X25519Exchange(benchmark::State& state) {
  const auto a = crypto::X25519PrivateKey::generate();
  const auto b = crypto::X25519PrivateKey::generate().public_key();
  for (auto _ : state) benchmark::DoNotOptimize(a.exchange(b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519Exchange);

void BM_Ed25519Sign(benchmark::State& state) {
  const auto& d = destination();
  std::array<std::uint8_t, 83> data{};
  for (auto _ : state) benchmark::DoNotOptimize(d.key.sign(data));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const auto& d = destination();
  std::array<std::uint8_t, 83> data{};
  // Signed once ahead of the loop, so only verification is timed.
  const auto sig = d.key.sign(data);
  for (auto _ : state) benchmark::DoNotOptimize(d.public_key.verify(data, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
