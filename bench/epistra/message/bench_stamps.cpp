// Stamp work beside raw loops on the same data: the 3000-round workblock against HKDF and SHA-256
// called on OpenSSL directly, and stamp candidates against copy/update/final on OpenSSL contexts.
// Candidates per second must not depend on the workblock's size (25 against 3000 rounds).
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "epistra/message/stamper.hpp"

namespace {

using epistra::message::kCandidateBatch;

// Fixed material feeds two versions of the stamp work, the library's and one written on OpenSSL.
// The raw workblock is compared with the library's before it is timed, and it also supplies the
// block for the raw candidate loop. That loop hashes the block once into a base context and copies
// this context for each candidate, so the block's length is paid for in setup.
std::array<std::uint8_t, 32> bench_material() {
  std::array<std::uint8_t, 32> m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return m;
}

// The counter's shortest MessagePack form, written by hand.
std::size_t raw_counter(std::uint32_t i, std::uint8_t* out) {
  // Examples of the four forms: 127 is 7f, 200 is cc c8, 300 is cd 01 2c, and 70000 is ce 00 01 11
  // 70. The caller needs room for up to 5 bytes.
  if (i < 128) {
    out[0] = static_cast<std::uint8_t>(i);
    return 1;
  }
  if (i < 256) {
    out[0] = 0xcc, out[1] = static_cast<std::uint8_t>(i);
    return 2;
  }
  if (i < 65536) {
    out[0] = 0xcd, out[1] = static_cast<std::uint8_t>(i >> 8), out[2] = static_cast<std::uint8_t>(i);
    return 3;
  }
  out[0] = 0xce;
  for (int k = 0; k < 4; ++k) out[1 + k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
  return 5;
}

std::vector<std::uint8_t> raw_workblock(const std::array<std::uint8_t, 32>& material, std::uint32_t rounds) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // Each round fills its own 256-byte slice, so 3000 rounds make 768000 bytes and 25 make 6400.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(rounds) * 256);
  char digest[] = "SHA256";
  for (std::uint32_t i = 0; i < rounds; ++i) {
    // Room for the 32 bytes of material and the longest counter form of 5 bytes.
    std::uint8_t input[37];
    std::copy(material.begin(), material.end(), input);
    const std::size_t n = raw_counter(i, input + 32);
    std::uint8_t salt[32];
    // Only the bytes in use are hashed: round 5 hashes 33 bytes, round 299 hashes 35. The digest
    // becomes that round's salt, while the HKDF key is the material itself every time.
    SHA256(input, 32 + n, salt);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(material.data()), 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, 32), OSSL_PARAM_construct_end()};
    if (EVP_KDF_derive(ctx, block.data() + static_cast<std::size_t>(i) * 256, 256, params) != 1) std::abort();
  }
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return block;
}

void BM_Workblock3000(benchmark::State& state) {
  const auto material = bench_material();
  for (auto _ : state) benchmark::DoNotOptimize(epistra::message::stamp_workblock(material, 3000));
}
BENCHMARK(BM_Workblock3000)->Unit(benchmark::kMillisecond);

void BM_RawWorkblock3000(benchmark::State& state) {
  const auto material = bench_material();
  // 300 rounds are enough to reach the one-, two- and three-byte counter forms, which are all that
  // 3000 rounds use. A mismatch skips the benchmark, as the timings would not compare equal work.
  if (raw_workblock(material, 300) != epistra::message::stamp_workblock(material, 300)) {
    state.SkipWithError("raw workblock differs");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(raw_workblock(material, 3000));
}
BENCHMARK(BM_RawWorkblock3000)->Unit(benchmark::kMillisecond);

// Candidates at a cost no candidate reaches, so every one of them is tried.
void BM_Candidates(benchmark::State& state) {
  // The search is constructed before the loop, so setup that depends on the number of rounds is
  // not timed.
  epistra::message::StampSearch search(bench_material(), static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(search.try_candidates(255, kCandidateBatch));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCandidateBatch));
}
BENCHMARK(BM_Candidates)->Arg(25)->Arg(3000);

void BM_RawCandidates(benchmark::State& state) {
  const auto block = raw_workblock(bench_material(), static_cast<std::uint32_t>(state.range(0)));
  EVP_MD_CTX* base = EVP_MD_CTX_new();
  EVP_MD_CTX* scratch = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(base, EVP_sha256(), nullptr);
  // The base context absorbs the block once and is never finalized. Finalizing ends a digest, so
  // every candidate works on a copy in the scratch context.
  EVP_DigestUpdate(base, block.data(), block.size());
  std::vector<std::uint8_t> candidates(kCandidateBatch * 32);
  if (sodium_init() < 0) std::abort();
  for (auto _ : state) {
    // One call draws the random bytes for the whole batch, and each candidate then takes its own
    // 32-byte slice.
    randombytes_buf(candidates.data(), candidates.size());
    for (std::size_t i = 0; i < kCandidateBatch; ++i) {
      std::uint8_t digest[32];
      unsigned int len = 0;
      EVP_MD_CTX_copy_ex(scratch, base);
      EVP_DigestUpdate(scratch, candidates.data() + i * 32, 32);
      EVP_DigestFinal_ex(scratch, digest, &len);
      benchmark::DoNotOptimize(digest[0]);
    }
  }
  EVP_MD_CTX_free(scratch);
  EVP_MD_CTX_free(base);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCandidateBatch));
}
BENCHMARK(BM_RawCandidates)->Arg(25)->Arg(3000);

}  // namespace
