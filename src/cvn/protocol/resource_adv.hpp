// The resource advertisement record and its MessagePack map, and the digests both transfer sides
// share (map hashes, resource hash, expected proof). Owned by cvn_protocol.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/protocol/resource.hpp"

namespace cvn::protocol {

struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;  // t
  std::uint64_t data_size = 0;      // d
  std::uint64_t part_count = 0;     // n
  ResourceHash resource_hash{};     // h
  Bytes random_hash;                // r
  ResourceHash original_hash{};     // o: the whole-data hash of a segmented resource, else h
  std::uint64_t segment_index = 1;  // i, 1-based
  std::uint64_t total_segments = 1;  // l
  std::optional<Bytes> request_id;  // q
  ResourceFlags flags;              // f
  Bytes hashmap;                    // m: 4 bytes per map hash
  // Not on the wire: set by the builder, 0 after decoding.
  std::uint64_t metadata_size = 0;

  // The 11-entry map, keys in the order t d n h r o i l q f m.
  Bytes pack() const;
  std::optional<std::size_t> encoded_len() const;
  // Refuses, with a text, an advertisement whose encrypted frame would exceed MTU 500.
  static std::expected<ResourceAdvertisement, std::string> unpack(ByteSpan bytes);

  // o = h, segment 1 of 1, no request id, and as many map hashes as the budget leaves room for.
  static ResourceAdvertisement with_metadata_size(std::uint64_t transfer_size, std::uint64_t data_size,
                                                  std::uint64_t part_count, const ResourceHash& resource_hash,
                                                  ByteSpan random_hash, ResourceFlags flags,
                                                  const std::vector<MapHash>& map_hashes, std::uint64_t budget,
                                                  std::uint64_t metadata_size);

  // m split into 4-byte map hashes; a trailing remainder of 1-3 bytes is dropped.
  std::vector<MapHash> get_map_hashes() const;

  friend bool operator==(const ResourceAdvertisement&, const ResourceAdvertisement&) = default;
};

// The first 4 bytes of SHA-256(part ‖ random hash).
MapHash get_map_hash(ByteSpan part, ByteSpan random_hash);
// SHA-256(plaintext stream ‖ random hash).
ResourceHash compute_resource_hash(ByteSpan stream, ByteSpan random_hash);
// SHA-256(plaintext stream ‖ resource hash).
ResourceHash compute_expected_proof(ByteSpan stream, const ResourceHash& resource_hash);

}  // namespace cvn::protocol
