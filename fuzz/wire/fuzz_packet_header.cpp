// Hostile bytes into the header parser and the packet hash: never a crash, and every parsed header
// packs back to the bytes it came from (bit 7 aside) and hashes the same after a transit rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::wire;
  const cvn::ByteSpan raw(data, size);
  auto parsed = PacketHeader::unpack(raw);
  if (!parsed) {
    if (parsed.error().length() != size) std::abort();
    return 0;
  }
  const auto& [header, length] = *parsed;
  const cvn::Bytes packed = header.pack();
  if (packed.size() != length) std::abort();
  if ((packed[0] ^ raw[0]) & 0x7F) std::abort();
  for (std::size_t i = 1; i < length; ++i) {
    if (packed[i] != raw[i]) std::abort();
  }

  const auto [full, truncated] = hash::packet_hash_pair(raw, header.header_type());
  const LinkId link_id = hash::link_id_from_raw(raw, header.header_type());

  // The same packet as forwarded by a transport node: Header2 with a transport id, one more hop.
  PacketHeader forwarded = header;
  forwarded.transport_id = std::array<std::uint8_t, 16>{0xEE};
  forwarded.transport_type = 1;
  forwarded.hops = static_cast<std::uint8_t>(header.hops + 1);
  cvn::Bytes rewritten = forwarded.pack();
  rewritten.insert(rewritten.end(), raw.begin() + static_cast<std::ptrdiff_t>(length), raw.end());
  if (hash::packet_hash(rewritten, HeaderType::Header2) != full) std::abort();
  if (hash::truncated_packet_hash(rewritten, HeaderType::Header2) != truncated) std::abort();
  if (hash::link_id_from_raw(rewritten, HeaderType::Header2) != link_id) std::abort();
  return 0;
}
