// The flags byte of the packet header: packet type, header type and the bit fields around them.
// Owned by cvn_wire. Bit 7 (the interface access code flag) belongs to the interface layer.
#pragma once

#include <cstdint>
#include <string_view>

namespace cvn::wire {

enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };
enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };

std::string_view to_string(PacketType t);
std::string_view to_string(HeaderType t);

// The fields of the flags byte below bit 7.
struct Flags {
  HeaderType header_type = HeaderType::Header1;
  bool context_flag = false;
  std::uint8_t transport_type = 0;    // 1 bit
  std::uint8_t destination_type = 0;  // 2 bits
  PacketType packet_type = PacketType::Data;

  // Bit 7 is never set; out-of-range field values are masked to their width.
  constexpr std::uint8_t pack() const {
    return static_cast<std::uint8_t>(static_cast<unsigned>(header_type) << 6 | (context_flag ? 1u : 0u) << 5 |
                                     (transport_type & 1u) << 4 | (destination_type & 3u) << 2 |
                                     (static_cast<unsigned>(packet_type) & 3u));
  }
  // Bit 7 is ignored.
  static constexpr Flags unpack(std::uint8_t b) {
    return Flags{static_cast<HeaderType>(b >> 6 & 1), (b >> 5 & 1) != 0, static_cast<std::uint8_t>(b >> 4 & 1),
                 static_cast<std::uint8_t>(b >> 2 & 3), static_cast<PacketType>(b & 3)};
  }
  friend constexpr bool operator==(const Flags&, const Flags&) = default;
};

}  // namespace cvn::wire
