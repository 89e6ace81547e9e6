// Token decryption against a raw OpenSSL baseline on the same token and key: HMAC-SHA256 check,
// AES-256-CBC decryption and PKCS#7 removal with contexts reused across iterations. Also token
// encryption, which includes the OS random call for the IV.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/token.hpp"

namespace {

// Times token decryption in two forms, one returning its result and one filling a caller's buffer,
// against the same steps written directly on OpenSSL's EVP calls, and times encryption as well.
// The benchmarks share one fixture, so the decryption figures come from identical input.
// Decryption rates count token bytes while the encryption rate counts plaintext bytes, so the two
// are not on one scale.
constexpr std::size_t kPlaintextSize = 400;

// Members initialise in declaration order, so key and plaintext are filled before the constructor
// body encrypts them.
struct Fixture {
  cvn::Bytes key = cvn::crypto::random_bytes(64);
  cvn::Bytes plaintext = cvn::crypto::random_bytes(kPlaintextSize);
  cvn::Bytes token;
  Fixture() {
    if (!cvn::crypto::token::encrypt_into(plaintext, key, token)) std::abort();
  }
};

// Built on the first call, which each benchmark makes before its timed loop.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_TokenDecrypt(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto plain = cvn::crypto::token::decrypt(f.token, f.key);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.token.size()));
}
BENCHMARK(BM_TokenDecrypt);

void BM_TokenDecryptInto(benchmark::State& state) {
  const auto& f = fixture();
  // Declared outside the loop so that its storage can be reused between iterations.
  cvn::Bytes out;
  for (auto _ : state) {
    auto r = cvn::crypto::token::decrypt_into(f.token, f.key, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.token.size()));
}
BENCHMARK(BM_TokenDecryptInto);

void BM_RawBaselineDecrypt(benchmark::State& state) {
  const auto& f = fixture();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  // A size of 0 makes OpenSSL take the length of the digest name with strlen.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(mctx, params);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  cvn::Bytes out(f.token.size());
  // The last 32 bytes are the tag, which covers the IV and ciphertext: 400 plaintext bytes pad to
  // 416, the token is 16 + 416 + 32 = 464, and this is 432.
  const std::size_t signed_len = f.token.size() - 32;
  for (auto _ : state) {
    unsigned char tag[32];
    std::size_t tag_len = 0;
    // Restarts the MAC with the first half of the key; the digest set above stays in the context.
    EVP_MAC_init(mctx, f.key.data(), 32, nullptr);
    EVP_MAC_update(mctx, f.token.data(), signed_len);
    EVP_MAC_final(mctx, tag, &tag_len, sizeof tag);
    if (CRYPTO_memcmp(tag, f.token.data() + signed_len, 32) != 0) std::abort();
    int len = 0, fin = 0;
    EVP_DecryptInit_ex2(cctx, cipher, f.key.data() + 32, f.token.data(), nullptr);
    // With padding off OpenSSL leaves the padding in the output, and it is removed by hand below.
    EVP_CIPHER_CTX_set_padding(cctx, 0);
    EVP_DecryptUpdate(cctx, out.data(), &len, f.token.data() + 16, static_cast<int>(signed_len - 16));
    EVP_DecryptFinal_ex(cctx, out.data() + len, &fin);
    const std::size_t total = static_cast<std::size_t>(len + fin);
    // The last byte gives the padding length: here total is 416 and p is 16, leaving 400.
    const unsigned p = out[total - 1];
    if (p == 0 || p > 16) std::abort();
    std::size_t plain_len = total - p;
    benchmark::DoNotOptimize(plain_len);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.token.size()));
  EVP_CIPHER_CTX_free(cctx);
  EVP_CIPHER_free(cipher);
  EVP_MAC_CTX_free(mctx);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_RawBaselineDecrypt);

void BM_TokenEncrypt(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto tok = cvn::crypto::token::encrypt(f.plaintext, f.key);
    benchmark::DoNotOptimize(tok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plaintext.size()));
}
BENCHMARK(BM_TokenEncrypt);

}  // namespace
