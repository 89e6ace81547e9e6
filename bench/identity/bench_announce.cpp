// Validation of a pre-built announce (unpack, public key, signature, destination binding) next to
// raw libsodium Ed25519 verification of the same signed bytes, on the same data in one binary.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>

#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"

namespace {

using namespace cvn::identity;

// Builds one signed announce and times its full validation beside a bare signature check of the
// same data. The constructor packs the announce for the first benchmark and rebuilds the exact
// signed bytes for the second, so neither pays for preparation. Both share one fixture, made on
// first use.
struct Fixture {
  cvn::wire::DestHash destination;
  cvn::Bytes payload;
  cvn::Bytes signed_data;
  AnnounceData announce;
  Fixture() {
    const auto id = Identity::generate();
    const std::string name = "epistra.delivery";
    announce = AnnounceData::create_at(id, name, cvn::Bytes(24, 0x5A), std::nullopt, 1'700'000'000).value();
    payload = announce.pack();
    destination = Destination::hash_from_name_and_identity(name, id.hash());
    announce::signed_data_into(destination, announce.public_key, announce.name_hash, announce.random_hash,
                               announce.ratchet, announce.app_data, signed_data);
    // libsodium must be initialised before its functions are used; a negative result means
    // failure, while 1 just means it was already done.
    if (sodium_init() < 0) std::abort();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_AnnounceValidate(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto a = AnnounceData::unpack(f.payload, false);
    // The signature check comes first because it yields the announcer's identity, which the
    // destination binding then needs.
    auto announcer = a->verify_signature(f.destination);
    if (!announcer) std::abort();
    auto bound = a->validate_destination_binding(f.destination, *announcer);
    if (!bound) std::abort();
    benchmark::DoNotOptimize(bound);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AnnounceValidate);

void BM_RawEd25519Verify(benchmark::State& state) {
  const auto& f = fixture();
  const auto& sig = f.announce.signature;
  // The public key is 64 bytes long, and its second half is the Ed25519 key.
  const std::uint8_t* key = f.announce.public_key.data() + 32;
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(sig.data(), f.signed_data.data(), f.signed_data.size(), key);
    if (rc != 0) std::abort();
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawEd25519Verify);

}  // namespace
