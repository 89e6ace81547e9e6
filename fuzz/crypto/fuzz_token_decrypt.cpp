// Hostile tokens into decryption under fixed keys of both sizes: never a crash, only plaintext or
// the single InvalidToken; and a token that opens must re-encrypt and open to the same plaintext.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/crypto/hmac.hpp"
#include "cvn/crypto/token.hpp"
#include "cvn/platform/bytes.hpp"

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> test_key() {
  std::array<std::uint8_t, N> k{};
  for (std::size_t i = 0; i < N; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

void check(cvn::ByteSpan token, cvn::ByteSpan key) {
  using namespace cvn::crypto;
  // The *_into forms are what decrypt and encrypt run; they are used here because clang 14 cannot
  // destroy a std::expected holding a vector.
  cvn::Bytes plain;
  if (auto r = token::decrypt_into(token, key, plain); !r) {
    if (!r.error().is<TokenError::InvalidToken>() || !plain.empty()) std::abort();
    return;
  }
  if (token.size() != token::token_size(plain.size())) std::abort();
  cvn::Bytes again;
  if (!token::encrypt_into(plain, key, again)) std::abort();
  cvn::Bytes reopened;
  if (!token::decrypt_into(again, key, reopened) || reopened != plain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key32 = test_key<32>();
  static const auto key64 = test_key<64>();
  const cvn::ByteSpan token(data, size);
  check(token, key32);
  check(token, key64);
  // Random bytes almost never carry a valid tag; re-tag them so the cipher and padding paths are
  // fuzzed too.
  if (size >= 32) {
    for (cvn::ByteSpan key : {cvn::ByteSpan(key32), cvn::ByteSpan(key64)}) {
      cvn::Bytes tagged(data, data + size);
      const auto tag = cvn::crypto::hmac_sha256(key.first(key.size() / 2), cvn::ByteSpan(tagged).first(size - 32));
      std::copy(tag.begin(), tag.end(), tagged.end() - 32);
      check(tagged, key);
    }
  }
  return 0;
}
