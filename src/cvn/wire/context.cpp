// Text forms of the packet contexts.
#include "cvn/wire/context.hpp"

#include <array>
#include <string_view>

namespace cvn::wire {

// Names a context by table position: bytes up to 0x0E index the first table directly, bytes from
// 0xFA the second after subtracting 0xFA, so 0xFC gives entry 2, LinkClose. Both tables must keep
// the enumeration's order; 0x0F gives Unknown(15).
std::string to_string(PacketContext c) {
  static constexpr std::array<std::string_view, 15> low{
      "None",     "Resource", "ResourceAdv", "ResourceReq",  "ResourceHmu",   "ResourcePrf",
      "ResourceIcl", "ResourceRcl", "CacheRequest", "Request", "Response", "PathResponse",
      "Command",  "CommandStatus", "Channel"};
  static constexpr std::array<std::string_view, 6> link{"Keepalive", "LinkIdentify", "LinkClose",
                                                         "LinkProof", "Lrrtt",        "Lrproof"};
  const std::uint8_t b = context_to_byte(c);
  if (b < low.size()) return std::string(low[b]);
  if (b >= 0xFA) return std::string(link[b - 0xFA]);
  return "Unknown(" + std::to_string(b) + ")";
}

}  // namespace cvn::wire
