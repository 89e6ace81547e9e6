// SipHash-2-4 under a key drawn once per process from the operating-system source, for hash tables
// keyed by ids a remote peer chooses: without the secret key a peer cannot aim its ids at one bucket.
// Owned by cvn_crypto; the message service's relay tables use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cvn/platform/bytes.hpp"

namespace cvn::crypto {

// SipHash-2-4 of the bytes under this process's random key; stable within one process only.
std::uint64_t keyed_hash(ByteSpan data);

// The hasher for unordered containers keyed by fixed-size ids.
struct KeyedHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& id) const {
    return static_cast<std::size_t>(keyed_hash(ByteSpan(id.data(), N)));
  }
};

}  // namespace cvn::crypto
