// A relay peer: what another propagation node announced, the peering key this node presents to it,
// the relayed messages it already has, and the bookkeeping of outbound syncs; the snapshot the sync
// works from (`OutboundOfferPolicy`) and the peer's own file. Owned by epistra_message, since the
// router's peer table holds peers; the propagation node keeps each in a file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>

#include "cvn/crypto/keyed_hash.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/message/propagation.hpp"

namespace epistra::message {

using PeerMetadata = std::map<std::uint8_t, cvn::Bytes>;
using HandledIds = std::unordered_set<TransientId, cvn::crypto::KeyedHash>;

inline constexpr double kDefaultPeerTransferLimitKb = 256.0;
inline constexpr std::uint8_t kDefaultPeeringCost = 18;
// Each failed attempt waits this much longer than the one before.
inline constexpr double kSyncBackoffStep = 720.0;
// A peer unheard for longer than this is no longer alive after a failed sync (14 days).
inline constexpr double kPeerAliveWindow = 1'209'600.0;
// Metadata bounds: entries walked (lowest keys first), one value's length, the running total.
inline constexpr std::size_t kPeerMetadataMaxEntries = 16;
inline constexpr std::size_t kPeerMetadataMaxValue = 1024;
inline constexpr std::size_t kPeerMetadataMaxTotal = 4096;
// How far below the stamp cost a peer accepts when it announces no flexibility.
inline constexpr std::uint8_t kDefaultStampCostFlexibility = 3;

// This node's proof of work for peering with one peer; the value is the stamp's leading zero bits.
struct PeeringKey {
  std::array<std::uint8_t, 32> stamp{};
  std::uint32_t value = 0;
  friend bool operator==(const PeeringKey&, const PeeringKey&) = default;
};

// What a peering-key search on the blocking pool hands back to the live peer's owner.
struct PeeringKeyWorkerResult {
  std::optional<PeeringKey> peering_key;
  DestinationHash destination_hash{};
  std::uint8_t peering_cost = 0;
};

// The announced terms of a propagation node, as a peer record takes them.
struct PeerAnnounceTerms {
  double timebase = 0.0;
  std::optional<double> transfer_limit;
  std::optional<double> sync_limit;
  std::optional<std::uint8_t> stamp_cost;
  std::optional<std::uint8_t> stamp_cost_flexibility;
  std::optional<std::uint8_t> peering_cost;
  std::optional<PeerMetadata> metadata;
};

// At most the 16 lowest keys; values over 1,024 bytes dropped; 1 + length each, within 4,096 in all.
std::optional<PeerMetadata> bounded_peer_metadata(const std::optional<PeerMetadata>& metadata);

class EpmPeer {
 public:
  // A peer with the defaults, heard now.
  EpmPeer(const DestinationHash& destination_hash, const cvn::platform::Clock& clock);

  static EpmPeer from_announce_with_metadata(const DestinationHash& destination_hash, const PeerAnnounceTerms& terms,
                                             const cvn::platform::Clock& clock);
  // False, changing nothing, unless the announce's timebase is newer than the one held.
  bool refresh_from_announce_with_metadata(const PeerAnnounceTerms& terms, const cvn::platform::Clock& clock);

  void heard(const cvn::platform::Clock& clock);
  void begin_sync(const cvn::platform::Clock& clock);
  void link_closed();
  void sync_failed(const cvn::platform::Clock& clock);
  void sync_complete(const cvn::platform::Clock& clock);
  void add_handled_message(const TransientId& transient_id);
  void mark_offer_generation_processed(std::uint64_t generation);
  // True when the peer holds a key afterwards; a key already held is kept whatever its value.
  bool generate_peering_key(const std::array<std::uint8_t, 16>& first_hash,
                            const std::array<std::uint8_t, 16>& second_hash);
  // The held key reaches the peer's peering cost.
  bool has_usable_peering_key() const;

  // The peer file: the 17-entry map, handled ids sorted; empty only if encoding failed.
  cvn::Bytes to_bytes_with_handled() const;
  // The 17-field record (map or array) or the older nine-element array; none when neither reads.
  static std::optional<EpmPeer> from_bytes_with_handled(cvn::ByteSpan bytes, const cvn::platform::Clock& clock);

  DestinationHash destination_hash{};
  std::optional<double> propagation_transfer_limit = kDefaultPeerTransferLimitKb;
  std::optional<double> propagation_sync_limit;
  std::optional<PeeringKey> peering_key;
  HandledIds handled_ids;
  double last_sync = 0.0;
  double last_heard = 0.0;
  double peering_timebase = 0.0;
  double last_sync_attempt = 0.0;
  double next_sync_attempt = 0.0;
  double sync_backoff = 0.0;
  std::optional<PeerMetadata> metadata;
  std::uint64_t processed_offer_generation = 0;
  std::uint32_t unreachable_count = 0;
  std::optional<std::uint8_t> stamp_cost;
  std::optional<std::uint8_t> stamp_cost_flexibility;
  bool autopeered = false;
  bool alive = true;
  bool is_static = false;
  bool syncing = false;
  std::uint8_t peering_cost = kDefaultPeeringCost;
  // What this node's outbound syncs measured (bits per second) and sent; not kept in the peer file.
  double ler = 0.0;
  double str = 0.0;
  std::uint64_t offered = 0;
  std::uint64_t outgoing = 0;
  std::uint64_t tx_bytes = 0;
  // Read by peer rotation; nothing here changes them.
  std::uint64_t first_offer_counter = 0;
  std::uint64_t second_offer_counter = 0;

 private:
  void apply_terms(const PeerAnnounceTerms& terms);
};

// The snapshot of one peer that an outbound sync works from.
struct OutboundOfferPolicy {
  DestinationHash destination_hash{};
  std::optional<double> propagation_transfer_limit;
  std::optional<double> propagation_sync_limit;
  cvn::Bytes peering_key;  // the 32-byte stamp of a usable key, else empty
  bool peering_key_present = false;
  std::uint32_t peering_key_value = 0;
  HandledIds handled_ids;
  double peering_timebase = 0.0;
  std::optional<PeerMetadata> metadata;
  std::optional<std::uint8_t> stamp_cost;
  std::optional<std::uint8_t> stamp_cost_flexibility;
  bool autopeered = false;
  bool is_static = false;
  std::uint8_t minimum_stamp_value = 0;  // the lowest stamp value of a relayed message the peer takes
  std::uint8_t peering_cost = kDefaultPeeringCost;

  static OutboundOfferPolicy from(const EpmPeer& peer);
  // Terms and key only when the policy's timebase is not older than the peer's; handled ids always.
  void apply_to_peer(EpmPeer& peer) const;
};

}  // namespace epistra::message
