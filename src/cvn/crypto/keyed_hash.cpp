// The process key is drawn on first use; libsodium's crypto_shorthash is SipHash-2-4.
#include "cvn/crypto/keyed_hash.hpp"

#include <sodium.h>

#include "cvn/crypto/random.hpp"

namespace cvn::crypto {

namespace {

struct ProcessHashKey {
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key{};
  ProcessHashKey() {
    ensure_sodium();
    fill_random(key);
  }
};

}  // namespace

std::uint64_t keyed_hash(ByteSpan data) {
  static const ProcessHashKey process_key;
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), data.data(), data.size(), process_key.key.data());
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < out.size(); ++i) h |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return h;
}

}  // namespace cvn::crypto
