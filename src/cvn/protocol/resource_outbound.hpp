// The sending side of a resource: the prepared resource (compressed, encrypted, cut and hashed),
// the transfer state machine that answers the receiver, and the senders of segmented data.
// Owned by cvn_protocol; the link engine or message layer feeds frames in and sends the actions.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "cvn/link/key_derivation.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/protocol/resource.hpp"
#include "cvn/protocol/resource_adv.hpp"

namespace cvn::protocol {

class OutboundResource {
 public:
  static std::expected<OutboundResource, ResourceError> create(ByteSpan data, bool compress,
                                                             const Encryptor& encryptor = nullptr);
  static std::expected<OutboundResource, ResourceError> with_options(ByteSpan data, bool compress,
                                                                     const std::optional<Bytes>& metadata,
                                                                     bool custom_part_size, std::uint64_t part_size,
                                                                     const Encryptor& encryptor = nullptr);
  // Rebuilds with a fresh random hash while two parts share a map hash, up to five times.
  static std::expected<OutboundResource, ResourceError> with_options_inner(ByteSpan data, bool compress,
                                                                           const std::optional<Bytes>& metadata,
                                                                           bool custom_part_size,
                                                                           std::uint64_t part_size,
                                                                           const Encryptor& encryptor,
                                                                           unsigned attempt);

  std::uint64_t part_count() const { return parts.size(); }
  // The advertisement of this resource (hash-map budget 431).
  ResourceAdvertisement advertisement() const;

  Bytes data;
  std::vector<Bytes> parts;
  std::vector<MapHash> map_hashes;
  std::optional<Bytes> request_id;
  std::optional<Bytes> metadata_prefix;
  ResourceHash resource_hash{};
  ResourceHash expected_proof{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint64_t segment_index = 1;
  std::uint64_t total_segments = 1;
  std::uint64_t window = 4;
  std::uint64_t window_min = 2;
  std::uint64_t window_max = 10;
  std::uint64_t fast_rounds = 0;
  std::uint64_t slow_rounds = 0;
  std::uint64_t part_size = kPartSize;
  std::uint64_t metadata_prefix_len = 0;
  std::array<std::uint8_t, kRandomHashLen> random_hash{};
  ResourceFlags flags;
  std::optional<ResourceHash> whole_data_hash;
  ResourceState state = ResourceState::Prepared;
};

class OutboundTransfer {
 public:
  static constexpr std::size_t kMaxRememberedRequests = 4096;

  static OutboundTransfer from_resource(OutboundResource resource, platform::Duration rtt,
                                        const platform::Clock& clock = platform::system_clock());
  static OutboundTransfer from_prebuilt(OutboundResource resource, platform::Duration rtt,
                                        const platform::Clock& clock = platform::system_clock());
  static std::expected<OutboundTransfer, ResourceError> create(ByteSpan data, bool compress, platform::Duration rtt,
                                                             const platform::Clock& clock = platform::system_clock());
  static std::expected<OutboundTransfer, ResourceError> new_encrypted(
      ByteSpan data, bool compress, platform::Duration rtt, const link::LinkKeys& keys,
      const platform::Clock& clock = platform::system_clock());

  TransferAction tick();
  TransferAction check_timeout();
  // The instant the current timeout counts from and its length; absent outside the timed states.
  std::optional<std::pair<platform::Instant, platform::Duration>> timeout_window() const;
  // Answers a request packet once; a repeat of the same packet hash yields nothing.
  std::vector<TransferAction> handle_request_packet(const ResourceHash& packet_hash, ByteSpan frame);
  std::vector<TransferAction> handle_request(ByteSpan frame);
  // The receiver's acknowledgement frame (request layout): marks delivered parts and paces the window.
  void handle_hmu(ByteSpan frame);
  bool handle_proof(ByteSpan proof);
  double progress() const;

  const OutboundResource& resource() const { return resource_; }
  ResourceState state() const { return resource_.state; }
  platform::Duration rtt() const { return rtt_; }
  std::uint64_t acknowledged_height() const { return acked_height_; }
  std::uint64_t sent_count() const { return sent_count_; }
  std::uint64_t advertisement_retries() const { return adv_retries_; }

 private:
  OutboundTransfer(OutboundResource resource, platform::Duration rtt, const platform::Clock& clock);
  // The advertisement, or the failure text when its frame cannot fit.
  std::expected<Bytes, std::string> build_advertisement() const;
  platform::Duration part_timeout_limit() const;
  void grow_window();
  void slow_round();
  void fail_with_cancel(std::vector<TransferAction>& actions);

  const platform::Clock* clock_;
  OutboundResource resource_;
  std::vector<bool> sent_marks_;
  std::vector<bool> sent_set_;
  std::uint64_t sent_count_ = 0;
  // Hashes of request packets already answered, oldest first in `handled_order_`. Bounded so a peer
  // cannot grow it without limit; a replay older than the bound is answered again, which only
  // resends parts the receiver asked for.
  std::set<ResourceHash> handled_requests_;
  std::deque<ResourceHash> handled_order_;
  bool advertised_ = false;
  platform::Instant advertised_at_{};
  std::uint64_t adv_retries_ = 0;
  platform::Duration rtt_;
  platform::Instant last_part_sent_;
  std::optional<platform::Instant> last_activity_;
  std::uint64_t parts_for_latest_request_ = 0;
  std::uint64_t search_start_ = 0;
  std::uint64_t acked_height_ = 0;
};

// Cuts data larger than one resource into numbered segments, one resource at a time.
class LazyMultiSegmentOutbound {
 public:
  static std::expected<LazyMultiSegmentOutbound, ResourceError> with_options(ByteSpan data, bool compress,
                                                                             const std::optional<Bytes>& metadata,
                                                                             const std::optional<Bytes>& request_id,
                                                                             bool is_response);
  static std::expected<LazyMultiSegmentOutbound, ResourceError> create(ByteSpan data, bool compress);

  // The next segment's resource; absent after the last.
  std::expected<std::optional<OutboundResource>, ResourceError> next_segment(const Encryptor& encryptor = nullptr);

  std::uint64_t total_segments() const { return total_segments_; }
  std::uint64_t segments_made() const { return next_index_ - 1; }
  const ResourceHash& whole_data_hash() const { return whole_data_hash_; }

 private:
  LazyMultiSegmentOutbound() = default;

  Bytes data_;
  bool compress_ = false;
  std::optional<Bytes> metadata_;
  std::optional<Bytes> request_id_;
  bool is_response_ = false;
  std::uint64_t prefix_len_ = 0;
  std::uint64_t whole_len_ = 0;
  std::uint64_t total_segments_ = 0;
  std::uint64_t next_index_ = 1;
  std::uint64_t offset_ = 0;
  ResourceHash whole_data_hash_{};
};

// Every segment built at once.
struct MultiSegmentOutbound {
  static std::expected<std::vector<OutboundResource>, ResourceError> with_options(ByteSpan data, bool compress,
                                                                         const std::optional<Bytes>& metadata,
                                                                         const std::optional<Bytes>& request_id,
                                                                         bool is_response,
                                                                         const Encryptor& encryptor = nullptr);
  static std::expected<std::vector<OutboundResource>, ResourceError> with_encrypt(ByteSpan data, bool compress,
                                                                         const Encryptor& encryptor);
};

}  // namespace cvn::protocol
