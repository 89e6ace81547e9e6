// The packet header: flags, hops, optional transport id, destination hash and context byte, with
// its 19- or 35-byte wire form. Owned by cvn_wire; every layer that builds or reads packets uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cvn/platform/bytes.hpp"
#include "cvn/wire/context.hpp"
#include "cvn/wire/flags.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::wire {

inline constexpr std::size_t kHeader1Size = 19;
inline constexpr std::size_t kHeader2Size = 35;

class HeaderError {
 public:
  struct TooShort {
    std::size_t length;
  };
  using Variant = std::variant<TooShort>;

  HeaderError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  std::size_t length() const { return std::get<TooShort>(v_).length; }
  // The minimum shown is always the Header1 size, also when a Header2 packet is refused.
  std::string message() const;

 private:
  Variant v_;
};

// A plain copyable record. The header type is not stored: it is Header2 exactly when a transport
// id is present, so no header can hold one without the other.
struct PacketHeader {
  bool context_flag = false;
  std::uint8_t transport_type = 0;    // 0 or 1
  std::uint8_t destination_type = 0;  // 0-3; 3 addresses a link (destination_hash holds the link id)
  PacketType packet_type = PacketType::Data;
  std::optional<std::array<std::uint8_t, 16>> transport_id;
  PacketContext context = PacketContext::None;
  std::uint8_t hops = 0;
  std::array<std::uint8_t, 16> destination_hash{};

  HeaderType header_type() const { return transport_id ? HeaderType::Header2 : HeaderType::Header1; }
  std::size_t size() const { return transport_id ? kHeader2Size : kHeader1Size; }
  Flags flags() const {
    return Flags{header_type(), context_flag, transport_type, destination_type, packet_type};
  }
  DestHash dest_hash() const { return DestHash(destination_hash); }
  LinkId link_id() const { return LinkId(destination_hash); }

  // The wire form (19 or 35 bytes, capacity 35); callers append the payload.
  Bytes pack() const;
  // Parses the front of a raw packet: the header and its length (the payload's offset).
  static std::expected<std::pair<PacketHeader, std::size_t>, HeaderError> unpack(ByteSpan raw);

  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

// A packet addressed to a link as its owners send it (hops 0, no transport id): the header for the
// link id, then the payload as given (already encrypted where the context asks for it).
Bytes pack_link_packet(const LinkId& link_id, PacketType type, PacketContext context, ByteSpan payload);
// A link request to a single destination (hops 0, no transport id): the header, then the link's
// handshake payload.
Bytes pack_link_request(const DestHash& destination, ByteSpan handshake);

}  // namespace cvn::wire
