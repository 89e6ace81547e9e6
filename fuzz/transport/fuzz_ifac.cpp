// Hostile bytes through access-code verification: never a crash, and whatever verifies is exactly
// what signing its plain packet produces; signing any plain packet verifies back to it.
// Input: one byte of code size (every value, so sizes outside 1..64 are exercised), then the packet.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/transport/ifac.hpp"

namespace {

// A fixed key: bytes 0, 1, .. 63. The stored corpus holds packets coded under it.
const std::array<std::uint8_t, 64>& fuzz_key() {
  static const auto key = [] {
    std::array<std::uint8_t, 64> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::transport::ifac;
  if (size < 1) return 0;
  const std::size_t n = data[0];
  const cvn::ByteSpan raw(data + 1, size - 1);
  const IfacKeySpan key(fuzz_key());

  if (auto plain = ifac_verify(raw, key, n)) {
    if (plain->size() != raw.size() - n || (plain->front() & kCodeFlag) != 0) std::abort();
    auto again = try_ifac_sign(*plain, key, n);
    if (!again || !std::equal(again->begin(), again->end(), raw.begin(), raw.end())) std::abort();
  }

  cvn::Bytes plain(raw.begin(), raw.end());
  if (!plain.empty()) plain[0] &= static_cast<std::uint8_t>(~kCodeFlag);
  auto coded = try_ifac_sign(plain, key, n);
  if (!coded) return 0;
  if (coded->size() != plain.size() + n || ((*coded)[0] & kCodeFlag) == 0) std::abort();
  auto back = ifac_verify(*coded, key, n);
  if (plain.size() >= 3 && back != plain) std::abort();
  if (plain.size() < 3 && back.has_value()) std::abort();
  return 0;
}
