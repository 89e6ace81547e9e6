// Parsing and checking a 1 KiB signed message (`unpack` + `verify`) beside libsodium's verification
// of the same signed data alone.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "epistra/message/message.hpp"

namespace {

// One signed message is built by hand with libsodium, then checked two ways: through the message
// class, and by a bare signature check over the prepared signed bytes. The sample is built once,
// on first use, and both benchmarks share it read-only. It keeps the signed bytes apart from the
// wire image because they differ: the signature is left out and a hash is added at the end.
struct Sample {
  std::vector<std::uint8_t> wire;
  std::vector<std::uint8_t> public_key;  // X25519 32 || Ed25519 32
  std::vector<std::uint8_t> signed_data;
};

const Sample& sample() {
  static const Sample s = [] {
    if (sodium_init() < 0) std::abort();
    Sample out;
    std::uint8_t pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    // This half is only filler: the signature check uses the Ed25519 half that follows it.
    out.public_key.assign(32, 0x09);
    out.public_key.insert(out.public_key.end(), pk, pk + 32);
    auto identity = cvn::identity::Identity::from_public_key(out.public_key);
    // The source hash is derived from the same public key that is later given to the verification,
    // so message and key belong together.
    const auto source = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity->hash());
    std::vector<std::uint8_t> payload{0x94, 0xcb, 0x41, 0xd9, 0x54, 0xfc, 0x40, 0, 0, 0, 0xc4, 0x05, 'T', 'i', 't', 'l', 'e'};
    // The payload so far is 17 bytes, so content is 1024 - 96 - 17 - 3 - 1 = 907. The whole
    // payload is then 928 bytes, and 96 + 928 gives 1024.
    const std::size_t content = 1024 - 96 - payload.size() - 3 - 1;
    payload.insert(payload.end(), {0xc5, static_cast<std::uint8_t>(content >> 8), static_cast<std::uint8_t>(content)});
    payload.insert(payload.end(), content, 0x61);
    payload.push_back(0x80);
    std::vector<std::uint8_t> head(16, 0x33);
    head.insert(head.end(), source.bytes.begin(), source.bytes.end());
    out.signed_data = head;
    out.signed_data.insert(out.signed_data.end(), payload.begin(), payload.end());
    // The hash covers both address hashes and the payload, and is then appended to them. The
    // signature is thus made over 32 + 928 + 32 = 992 bytes.
    const auto id = cvn::crypto::sha256(out.signed_data);
    out.signed_data.insert(out.signed_data.end(), id.begin(), id.end());
    std::uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, out.signed_data.data(), out.signed_data.size(), sk);
    out.wire = head;
    out.wire.insert(out.wire.end(), sig, sig + 64);
    out.wire.insert(out.wire.end(), payload.begin(), payload.end());
    return out;
  }();
  return s;
}

void BM_UnpackVerify1KiB(benchmark::State& state) {
  const Sample& s = sample();
  if (s.wire.size() != 1024) std::abort();
  for (auto _ : state) {
    auto m = epistra::message::EpMessage::unpack(s.wire);
    if (!m || !m->verify(s.public_key)) std::abort();
    benchmark::DoNotOptimize(m->message_id());
  }
}
BENCHMARK(BM_UnpackVerify1KiB);

void BM_RawVerify1KiB(benchmark::State& state) {
  const Sample& s = sample();
  for (auto _ : state) {
    // Offset 32 in the wire is the signature, after two 16-byte hashes; offset 32 in the key is
    // its Ed25519 half.
    if (crypto_sign_verify_detached(s.wire.data() + 32, s.signed_data.data(), s.signed_data.size(),
                                    s.public_key.data() + 32) != 0)
      std::abort();
  }
}
BENCHMARK(BM_RawVerify1KiB);

}  // namespace
