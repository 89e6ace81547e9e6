// Packet hashes and link ids: computed over the part of a packet that does not change in transit
// (no hop count, no transport id, only the low four flag bits). Owned by cvn_wire.
#pragma once

#include <utility>

#include "cvn/platform/bytes.hpp"
#include "cvn/wire/flags.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::wire::hash {

// The flags byte masked with 0x0F, then every byte after the hops byte (Header1) or after the hops
// byte and transport id (Header2). Callers pass packets whose header parsed; an empty input gives
// an empty part rather than a fault.
Bytes get_hashable_part(ByteSpan raw, HeaderType header_type);

// SHA-256 of the hashable part, in one pass over the raw buffer.
PacketHash packet_hash(ByteSpan raw, HeaderType header_type);
TruncatedHash truncated_packet_hash(ByteSpan raw, HeaderType header_type);
std::pair<PacketHash, TruncatedHash> packet_hash_pair(ByteSpan raw, HeaderType header_type);

// The truncated hash of the link request's hashable part cut to 82 bytes, so the optional
// signalling bytes after the 64-byte key data do not change the id.
LinkId link_id_from_raw(ByteSpan raw, HeaderType header_type);

}  // namespace cvn::wire::hash
