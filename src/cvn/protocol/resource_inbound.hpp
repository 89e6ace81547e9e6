// The receiving side of a resource: the part store, the transfer state machine that requests parts
// in a sliding window and assembles and proves the data, and the collector of numbered segments.
// Owned by cvn_protocol; the owner decides whether to accept an advertisement and sends the actions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/protocol/resource.hpp"
#include "cvn/protocol/resource_adv.hpp"

namespace cvn::protocol {

class InboundResource {
 public:
  // Stores a part in the first empty slot of the window whose known map hash matches it.
  bool receive_part(ByteSpan part);
  // Whether slot `index` holds its part. Slots exist only up to the furthest part received, so a
  // transfer holds memory for what arrived, not for what its advertisement announced.
  bool has_part(std::uint64_t index) const { return index < parts.size() && parts[index].has_value(); }
  // The window slot that would take a part with this map hash, if any.
  std::optional<std::uint64_t> slot_for(const MapHash& map_hash) const;
  std::expected<Bytes, ResourceError> assemble(const Decryptor& decryptor);
  double progress() const;
  std::uint64_t received_count() const { return received_; }
  // A slot's map hash is known when it is present and not all zeros.
  bool map_hash_known(std::uint64_t index) const;

  std::vector<std::optional<Bytes>> parts;
  std::vector<MapHash> map_hashes;
  std::optional<Bytes> metadata;
  std::uint64_t part_count = 0;
  ResourceHash resource_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint64_t height = 0;
  std::uint64_t window = 4;
  std::uint64_t window_min = 2;
  std::uint64_t window_max = 10;
  std::uint64_t fast_rounds = 0;
  std::uint64_t slow_rounds = 0;
  std::uint64_t part_size = kPartSize;
  Bytes random_hash;
  ResourceFlags flags;
  ResourceState state = ResourceState::Transferring;

 private:
  friend class InboundTransfer;
  // Diagnostics go through the caller's span when it has one.
  bool receive_part_in(ByteSpan part, const MapHash& map_hash, const platform::log::Span* span);
  // The plaintext stream as hashed (metadata prefix included); `assemble` returns its data part.
  std::expected<Bytes, ResourceError> assemble_stream(const Decryptor& decryptor);
  std::uint64_t received_ = 0;
};

struct CompletedResource {
  Bytes data;
  Bytes proof;  // resource hash ‖ SHA-256(stream ‖ resource hash), sent with context ResourcePrf
};

class InboundTransfer {
 public:
  // Refuses part counts and transfer sizes beyond what one resource can need before allocating.
  static std::expected<InboundTransfer, ResourceError> from_advertisement(
      std::uint64_t part_count, std::uint64_t transfer_size, std::uint64_t data_size, ByteSpan random_hash,
      const ResourceHash& resource_hash, ResourceFlags flags, const std::vector<MapHash>& map_hashes,
      platform::Duration rtt, const platform::Clock& clock = platform::system_clock());
  // The same with the fields of a decoded advertisement.
  static std::expected<InboundTransfer, ResourceError> from_advertisement(
      const ResourceAdvertisement& adv, platform::Duration rtt,
      const platform::Clock& clock = platform::system_clock());

  TransferAction request_next();
  TransferAction receive_part(ByteSpan part);
  // The same for a part whose map hash under this transfer's random hash the caller computed.
  TransferAction receive_part(ByteSpan part, const MapHash& map_hash);
  // Whether a part with this map hash would be taken now (an empty slot of the window expects it).
  bool expects_part(const MapHash& map_hash) const { return resource_.slot_for(map_hash).has_value(); }
  TransferAction hashmap_update(std::uint64_t segment, ByteSpan map_hashes);
  TransferAction check_timeout();
  std::expected<CompletedResource, ResourceError> complete(const Decryptor& decryptor);
  double progress() const { return resource_.progress(); }

  const InboundResource& resource() const { return resource_; }
  ResourceState state() const { return resource_.state; }
  platform::Duration rtt() const { return rtt_; }
  std::uint64_t outstanding() const { return outstanding_; }
  std::uint64_t retries_left() const { return retries_left_; }
  std::uint64_t hashmap_height() const { return hashmap_height_; }
  bool waiting_for_hashmap() const { return waiting_for_hmu_; }
  double timeout_factor() const { return timeout_factor_; }
  std::optional<double> bitrate() const { return bitrate_; }

 private:
  InboundTransfer(InboundResource resource, platform::Duration rtt, const platform::Clock& clock);
  double estimate_bitrate();

  const platform::Clock* clock_;
  InboundResource resource_;
  std::optional<double> bitrate_;
  std::optional<double> last_positive_bitrate_;
  platform::Instant started_;
  platform::Duration rtt_;
  platform::Instant last_activity_;
  std::optional<platform::Instant> request_sent_;
  std::optional<platform::Instant> first_part_at_;
  std::uint64_t outstanding_ = 0;
  std::uint64_t retries_left_ = 16;
  std::uint64_t hashmap_height_ = 0;
  double timeout_factor_ = 4.0;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t bytes_at_request_ = 0;
  double measured_rate_ = 0.0;
  bool waiting_for_hmu_ = false;
};

// Collects the data of a resource sent as numbered segments.
class MultiSegmentInbound {
 public:
  // More segments than a sender may cut is TooLarge, refused before any slot exists.
  static std::expected<MultiSegmentInbound, ResourceError> create(std::uint64_t total_segments,
                                                                  const ResourceHash& whole_data_hash);

  // Whether a segment with this 1-based index may still be accepted (InvalidAdvertisement /
  // DuplicateSegment otherwise), for owners that check before building its transfer.
  std::expected<void, ResourceError> check_segment_index(std::uint64_t index) const;
  std::expected<void, ResourceError> set_segment_data(std::uint64_t index, Bytes data);
  // The first metadata given is kept.
  void set_metadata(Bytes metadata);
  bool is_complete() const;
  std::uint64_t assembled_count() const;
  std::expected<Bytes, ResourceError> reassemble() const;

  std::uint64_t total_segments() const { return total_segments_; }
  const ResourceHash& whole_data_hash() const { return whole_data_hash_; }
  const std::optional<Bytes>& metadata() const { return metadata_; }
  std::uint64_t total_bytes() const { return total_bytes_; }

  // Where the owner may park the part store of a segment while it arrives.
  std::vector<std::optional<InboundResource>> segment_resources;

 private:
  MultiSegmentInbound() = default;
  std::vector<std::optional<Bytes>> segments_;
  std::uint64_t total_segments_ = 0;
  ResourceHash whole_data_hash_{};
  std::optional<Bytes> metadata_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace cvn::protocol
