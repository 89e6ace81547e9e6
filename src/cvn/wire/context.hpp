// The context byte of the packet header. Every byte value is a context: the twenty-one named codes
// below, and any other byte is an unknown context that keeps its value and packs back unchanged.
// Owned by cvn_wire.
#pragma once

#include <cstdint>
#include <string>

namespace cvn::wire {

// The enumeration's value is the wire byte; an unlisted value is the "Unknown" context carrying
// that byte (see is_unknown), so conversion in both directions is lossless.
enum class PacketContext : std::uint8_t {
  None = 0x00,
  Resource = 0x01,
  ResourceAdv = 0x02,
  ResourceReq = 0x03,
  ResourceHmu = 0x04,
  ResourcePrf = 0x05,
  ResourceIcl = 0x06,
  ResourceRcl = 0x07,
  CacheRequest = 0x08,
  Request = 0x09,
  Response = 0x0A,
  PathResponse = 0x0B,
  Command = 0x0C,
  CommandStatus = 0x0D,
  Channel = 0x0E,
  Keepalive = 0xFA,
  LinkIdentify = 0xFB,
  LinkClose = 0xFC,
  LinkProof = 0xFD,
  Lrrtt = 0xFE,
  Lrproof = 0xFF,
};

constexpr PacketContext context_from_byte(std::uint8_t b) { return static_cast<PacketContext>(b); }
constexpr std::uint8_t context_to_byte(PacketContext c) { return static_cast<std::uint8_t>(c); }
// True for the bytes 0x0F-0xF9, which have no name.
constexpr bool is_unknown(PacketContext c) {
  const auto b = context_to_byte(c);
  return b >= 0x0F && b <= 0xF9;
}
constexpr PacketContext unknown_context(std::uint8_t b) { return context_from_byte(b); }

// The variant name ("None", ..., "Lrproof"), or "Unknown(<decimal byte>)".
std::string to_string(PacketContext c);

}  // namespace cvn::wire
