// Size rules for the control frames of a resource (each must fit the link MTU once encrypted), the
// preflight a sender runs before building a resource, and the hash-map update frame.
// Owned by cvn_protocol.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "cvn/platform/bytes.hpp"
#include "cvn/protocol/resource.hpp"

namespace cvn::protocol {

namespace resource_control {

// Encrypted size of an L-byte control plaintext plus a 19-byte header: floor(L/16)*16 + 83.
std::uint64_t frame_len(std::uint64_t plaintext_len);

std::expected<void, ResourceError> check_control_frame(wire::PacketContext context, std::uint64_t plaintext_len,
                                                       bool encrypted, std::uint64_t header_len, std::uint64_t mtu);

std::expected<void, ResourceError> preflight_outbound(std::uint64_t data_len, bool has_metadata,
                                                      std::uint64_t metadata_len,
                                                      const std::optional<Bytes>& request_id, bool is_response,
                                                      bool encrypted, std::uint64_t mtu);

std::expected<void, ResourceError> preflight_outbound_with_sdu(std::uint64_t data_len, bool has_metadata,
                                                               std::uint64_t metadata_len,
                                                               const std::optional<Bytes>& request_id,
                                                               bool is_response, bool encrypted, std::uint64_t sdu,
                                                               std::uint64_t mtu);

// Resource hash ‖ MessagePack [segment, bin(map hashes)].
Bytes encode_hashmap_update(const ResourceHash& resource_hash, std::uint64_t segment, ByteSpan map_hashes);

}  // namespace resource_control

struct HashmapUpdate {
  ResourceHash resource_hash;
  std::uint64_t segment;
  Bytes map_hashes;
};

// Anything but a 32-byte hash followed by exactly [non-negative integer, bin or str] is Corrupt.
std::expected<HashmapUpdate, ResourceError> parse_hashmap_update(ByteSpan frame);

}  // namespace cvn::protocol
