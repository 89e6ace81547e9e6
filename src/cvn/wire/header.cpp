// Packing and parsing of the packet header. Parsing reads no byte beyond the length it has
// confirmed; unlisted context bytes and bit 7 of the flags are not errors.
#include "cvn/wire/header.hpp"

#include <algorithm>

namespace cvn::wire {

// Converts packet headers to and from their wire bytes, and builds link packets and link requests
// by filling a header, packing it and appending the payload. The presence of a transport id
// decides the layout when packing, the header type bit when parsing; a buffer too short for its
// layout yields an error carrying its length.
std::string HeaderError::message() const {
  return "raw packet too short: " + std::to_string(length()) + " bytes (minimum " + std::to_string(kHeader1Size) +
         ")";
}

Bytes PacketHeader::pack() const {
  Bytes out;
  out.reserve(kHeader2Size);
  out.push_back(flags().pack());
  out.push_back(hops);
  // The flags byte derives its header type from this same optional, so the bit and these 16 bytes
  // always agree.
  if (transport_id) out.insert(out.end(), transport_id->begin(), transport_id->end());
  out.insert(out.end(), destination_hash.begin(), destination_hash.end());
  out.push_back(context_to_byte(context));
  return out;
}

std::expected<std::pair<PacketHeader, std::size_t>, HeaderError> PacketHeader::unpack(ByteSpan raw) {
  if (raw.size() < kHeader1Size) return std::unexpected<HeaderError>(HeaderError::TooShort{raw.size()});
  const Flags f = Flags::unpack(raw[0]);
  PacketHeader h;
  h.context_flag = f.context_flag;
  h.transport_type = f.transport_type;
  h.destination_type = f.destination_type;
  h.packet_type = f.packet_type;
  h.hops = raw[1];
  std::size_t at = 2;
  if (f.header_type == HeaderType::Header2) {
    // The first check covers only the short form; 19 to 34 bytes with the Header2 bit set are
    // refused here.
    if (raw.size() < kHeader2Size) return std::unexpected<HeaderError>(HeaderError::TooShort{raw.size()});
    std::array<std::uint8_t, 16> tid{};
    std::copy_n(raw.begin() + 2, tid.size(), tid.begin());
    h.transport_id = tid;
    at = 18;
  }
  // The hash starts at 2 or 18, which puts the context byte at 18 or 34 and the payload at 19 or
  // 35.
  std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(at), h.destination_hash.size(), h.destination_hash.begin());
  h.context = context_from_byte(raw[at + 16]);
  return std::pair{h, at + 17};
}

Bytes pack_link_packet(const LinkId& link_id, PacketType type, PacketContext context, ByteSpan payload) {
  PacketHeader header;
  header.packet_type = type;
  header.destination_type = 3;  // link
  header.context = context;
  header.destination_hash = link_id.bytes;
  Bytes packet = header.pack();
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// The destination type stays at its default 0, unlike the 3 that link packets carry.
Bytes pack_link_request(const DestHash& destination, ByteSpan handshake) {
  PacketHeader header;
  header.packet_type = PacketType::LinkRequest;
  header.destination_hash = destination.bytes;
  Bytes request = header.pack();
  request.insert(request.end(), handshake.begin(), handshake.end());
  return request;
}

}  // namespace cvn::wire
