// Packet hashing over the raw buffer: the masked flags byte and the tail are fed to SHA-256
// separately, so the hashable part is never built.
#include "cvn/wire/hash.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "cvn/crypto/sha.hpp"

namespace cvn::wire::hash {
namespace {

constexpr std::size_t kLinkIdPartSize = 82;

// The masked flags byte (absent for an empty input) and the tail that follows the routing fields.
struct Parts {
  std::array<std::uint8_t, 1> flags{};
  bool has_flags = false;
  ByteSpan tail;
  ByteSpan flags_span() const { return has_flags ? ByteSpan(flags) : ByteSpan(); }
};

Parts split(ByteSpan raw, HeaderType header_type) {
  Parts p;
  if (raw.empty()) return p;
  p.flags[0] = raw[0] & 0x0F;
  p.has_flags = true;
  const std::size_t offset = header_type == HeaderType::Header2 ? 18 : 2;
  if (raw.size() > offset) p.tail = raw.subspan(offset);
  return p;
}

TruncatedHash truncate(const PacketHash& full) {
  TruncatedHash t;
  std::copy_n(full.begin(), t.bytes.size(), t.bytes.begin());
  return t;
}

}  // namespace

Bytes get_hashable_part(ByteSpan raw, HeaderType header_type) {
  const Parts p = split(raw, header_type);
  Bytes out;
  if (!p.has_flags) return out;
  out.reserve(1 + p.tail.size());
  out.push_back(p.flags[0]);
  out.insert(out.end(), p.tail.begin(), p.tail.end());
  return out;
}

PacketHash packet_hash(ByteSpan raw, HeaderType header_type) {
  const Parts p = split(raw, header_type);
  return crypto::sha256_concat({p.flags_span(), p.tail});
}

TruncatedHash truncated_packet_hash(ByteSpan raw, HeaderType header_type) {
  return truncate(packet_hash(raw, header_type));
}

std::pair<PacketHash, TruncatedHash> packet_hash_pair(ByteSpan raw, HeaderType header_type) {
  const PacketHash full = packet_hash(raw, header_type);
  return {full, truncate(full)};
}

LinkId link_id_from_raw(ByteSpan raw, HeaderType header_type) {
  const Parts p = split(raw, header_type);
  const ByteSpan tail = p.tail.first(std::min(p.tail.size(), kLinkIdPartSize - 1));
  const PacketHash full = crypto::sha256_concat({p.flags_span(), tail});
  LinkId id;
  std::copy_n(full.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

}  // namespace cvn::wire::hash
