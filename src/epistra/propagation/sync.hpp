// The small types of one offer exchange between relays: the reply to "/offer" (`OfferResponse`),
// what the sync task sends (`SyncOffer`) and the node's per-peer record of it (`SyncSession`).
// Owned by epistra_propagation; the propagation node and the outbound sync share them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "epistra/message/propagation.hpp"

namespace cvn::platform::msgpack {
class Value;
}

namespace epistra::propagation {

using message::DestinationHash;
using message::TransientId;

// Replies are read with this nesting bound.
inline constexpr std::size_t kOfferResponseDepth = 1024;

class OfferResponse {
 public:
  // In declaration order; the reply value of each in the comment.
  enum class Kind : std::uint8_t {
    AllWanted,          // true
    NoneWanted,         // false (or an empty array)
    WantedIds,          // an array of byte strings
    NoIdentity,         // 0xF0: the offering side has not identified
    Refused,            // 0xF1
    InvalidPeeringKey,  // 0xF3
    BusyOrThrottled,    // 0xF6
    InvalidData,        // 0xF4
    CodeF5,             // 0xF5, read and written, never sent by this node
    Unknown,            // nil, or any reply that fits none of the above
  };

  explicit OfferResponse(Kind kind) : kind_(kind) {}
  static OfferResponse wanted_ids(std::vector<cvn::Bytes> ids) { return OfferResponse(Kind::WantedIds, std::move(ids)); }

  // One value from the start of the bytes (what follows is ignored); Unknown when none reads.
  static OfferResponse from_msgpack(cvn::ByteSpan bytes);
  static OfferResponse from_value(const cvn::platform::msgpack::Value& value);

  Kind kind() const { return kind_; }
  // WantedIds: the byte strings of the reply, in order, whatever their lengths.
  const std::vector<cvn::Bytes>& ids() const { return ids_; }

  friend bool operator==(const OfferResponse&, const OfferResponse&) = default;

 private:
  OfferResponse(Kind kind, std::vector<cvn::Bytes> ids) : kind_(kind), ids_(std::move(ids)) {}

  Kind kind_;
  std::vector<cvn::Bytes> ids_;
};

// What one "/offer" request carries.
struct SyncOffer {
  cvn::Bytes peering_key;  // the 32-byte stamp, or empty when no usable key exists
  std::vector<TransientId> transient_ids;
  friend bool operator==(const SyncOffer&, const SyncOffer&) = default;
};

enum class SyncSessionState : std::uint8_t { New = 0, OfferPrepared = 1 };

// The node's record of the offer in progress with one peer.
struct SyncSession {
  DestinationHash peer_destination_hash{};
  std::vector<TransientId> offered_ids;
  SyncSessionState state = SyncSessionState::New;

  explicit SyncSession(const DestinationHash& peer) : peer_destination_hash(peer) {}

  // Replaces the offered ids with these and returns the offer to send.
  SyncOffer prepare_offer(std::span<const TransientId> offered, cvn::ByteSpan peering_key);
};

}  // namespace epistra::propagation
