// The 16-byte hash types that key the routing tables: distinct types over the same bytes, so a
// destination hash is never passed where a link id is meant. Owned by cvn_wire.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/hex.hpp"

namespace cvn::wire {

template <class Tag>
struct Hash16 {
  static constexpr std::size_t kSize = 16;
  std::array<std::uint8_t, kSize> bytes{};

  constexpr Hash16() = default;
  constexpr explicit Hash16(const std::array<std::uint8_t, kSize>& b) : bytes(b) {}

  // Exactly 16 bytes, or nullopt.
  static std::optional<Hash16> from_slice(ByteSpan s) {
    if (s.size() != kSize) return std::nullopt;
    Hash16 h;
    std::memcpy(h.bytes.data(), s.data(), kSize);
    return h;
  }
  // Exactly 32 hex digits, or nullopt.
  static std::optional<Hash16> from_hex(std::string_view text) {
    auto b = platform::hex::decode_array<kSize>(text);
    if (!b) return std::nullopt;
    return Hash16(*b);
  }

  ByteSpan span() const { return ByteSpan(bytes); }
  std::string to_hex() const { return platform::hex::encode(bytes); }

  friend constexpr bool operator==(const Hash16&, const Hash16&) = default;
  friend constexpr auto operator<=>(const Hash16&, const Hash16&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Hash16& h) { return os << h.to_hex(); }
};

struct DestHashTag {};
struct IdentityHashTag {};
struct TruncatedHashTag {};
struct LinkIdTag {};

using DestHash = Hash16<DestHashTag>;
using IdentityHash = Hash16<IdentityHashTag>;
using TruncatedHash = Hash16<TruncatedHashTag>;
using LinkId = Hash16<LinkIdTag>;

// The full 32-byte packet hash.
using PacketHash = std::array<std::uint8_t, 32>;

}  // namespace cvn::wire

template <class Tag>
struct std::hash<cvn::wire::Hash16<Tag>> {
  std::size_t operator()(const cvn::wire::Hash16<Tag>& h) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size()));
  }
};
