// Small helpers shared by the link manager's source files (not part of its interface).
#pragma once

#include "cvn/linkengine/link_manager.hpp"

#include <bit>
#include <cstdint>
#include <optional>

namespace cvn::linkengine::link_manager_internal {

inline constexpr std::uint8_t kKeepaliveRequest = 0xFF;
inline constexpr std::uint8_t kKeepaliveResponse = 0xFE;

inline transport::LinkEndpointRole role_of(const link::Link& link) {
  return link.is_initiator() ? transport::LinkEndpointRole::Initiator : transport::LinkEndpointRole::Responder;
}

// Two registration stamps name the same owner when both are absent or both match exactly.
inline bool same_owner(const std::optional<transport::InterfaceRegistrationStamp>& a,
                       const std::optional<transport::InterfaceRegistrationStamp>& b) {
  if (!a || !b) return !a && !b;
  return a->owner_id == b->owner_id && a->generation == b->generation;
}

// A data packet to the link, ready for the actor's send queue.
inline SharedBytes link_packet(const wire::LinkId& link_id, wire::PacketContext context, ByteSpan payload) {
  return make_shared_bytes(pack_link_packet(link_id, wire::PacketType::Data, context, payload));
}

// Counts one more refusal of a kind a peer can cause at will; true when this one is worth a
// warning (the first few, then those at powers of two).
inline bool note_refusal(std::uint64_t& count) {
  ++count;
  return count <= 8 || std::has_single_bit(count);
}

// No barrier, no flags, and no final send until the close path stages one.
inline ResponderEndpointTombstone new_tombstone(const ResponderEndpointOwnership& ownership) {
  ResponderEndpointTombstone tomb;
  tomb.ownership = ownership;
  return tomb;
}

}  // namespace cvn::linkengine::link_manager_internal
