// The gatekeeper of inbound relay syncs: whether a peer's offer may be considered at all, the offer
// while it is being evaluated, one record per link from the accepted offer to the end of stamp
// validation, and the throttle of a peer that delivered an invalid stamp. No lock of its own: the
// relay ingress serialises every call and passes the monotonic instant in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include "cvn/platform/clock.hpp"

namespace epistra::propagation {

using Hash16Bytes = std::array<std::uint8_t, 16>;

struct PnInboundLimits {
  std::uint64_t max_inbound_syncs = 1;  // 0 is raised to 1
  bool sequential_pn_stamp_validation = false;
  bool static_peers_bypass_sequential = false;
  bool from_static_only = false;
};

// Gate codes; 0 maps to the "/offer" reply 0xF0, 1 to 0xF1, the other refusals to 0xF6.
namespace pn_gate {
inline constexpr std::uint8_t kUnidentified = 0;
inline constexpr std::uint8_t kNotStatic = 1;
inline constexpr std::uint8_t kThrottled = 2;
inline constexpr std::uint8_t kValidationRunning = 3;
inline constexpr std::uint8_t kSyncsFull = 4;
inline constexpr std::uint8_t kLinkHasRecord = 5;
inline constexpr std::uint8_t kOfferPending = 6;
inline constexpr std::uint8_t kStaleCandidate = 7;
inline constexpr std::uint8_t kNothingWanted = 8;
inline constexpr std::uint8_t kRecordCreated = 9;
inline constexpr std::uint8_t kMoved = 254;
inline constexpr std::uint8_t kPass = 255;
}  // namespace pn_gate

// The "/offer" reply code of a refused preflight or commit (codes 0 to 7).
std::uint8_t pn_gate_reply_code(std::uint8_t gate);

inline constexpr std::uint64_t kInvalidStampThrottleSecs = 180;
// Peers can each earn a throttle; past this many the one nearest its deadline makes room.
inline constexpr std::size_t kMaxInvalidStampThrottles = 4096;

struct PnInboundRecord {
  std::uint8_t kind = 0;   // 1 everything wanted, 2 a subset
  std::uint8_t state = 0;  // 0 resource expected, 1 transfer started, 2 validation running
  Hash16Bytes identity_hash{};
  Hash16Bytes peer_destination{};
  friend bool operator==(const PnInboundRecord&, const PnInboundRecord&) = default;
};

struct PnOfferLifecycleToken {};

struct PnOfferCandidate {
  std::shared_ptr<PnOfferLifecycleToken> token;
  Hash16Bytes link_id{};
  Hash16Bytes identity_hash{};
  Hash16Bytes peer_destination{};
};

class PnInboundAdmission {
 public:
  explicit PnInboundAdmission(const PnInboundLimits& limits);

  void set_static_peers(std::span<const Hash16Bytes> peers);
  bool is_static_peer(const Hash16Bytes& destination) const;
  // The peer's "epistra.propagation" destination.
  static Hash16Bytes peer_destination_hash(const Hash16Bytes& identity_hash);

  std::uint8_t check_offer_gates(const Hash16Bytes& link_id, const Hash16Bytes& peer_destination,
                                 cvn::platform::Instant now);
  // `identity_hash` comes from link identification, never from the request.
  std::variant<PnOfferCandidate, std::uint8_t> preflight_offer(const Hash16Bytes& link_id,
                                                               const std::optional<Hash16Bytes>& identity_hash,
                                                               cvn::platform::Instant now);
  // `kind`: 0 nothing wanted, 1 everything, 2 a subset. The candidate's token is released.
  std::uint8_t commit_validated_offer(PnOfferCandidate candidate, std::uint8_t kind, cvn::platform::Instant now);
  // False when it removed the pending candidate, true when it was already gone.
  bool discard_candidate(PnOfferCandidate candidate);
  bool remove_exact_pending_candidate(const PnOfferCandidate& candidate);

  std::optional<PnInboundRecord> record(const Hash16Bytes& link_id) const;
  std::uint8_t resource_started(const Hash16Bytes& link_id);
  std::uint8_t resource_concluded(const Hash16Bytes& link_id);
  // (254, 2) removed; (state, 2) left in another state; (254, 4) no record. Outcome 1 throttles.
  std::pair<std::uint8_t, std::uint8_t> validation_concluded(const Hash16Bytes& link_id, std::uint8_t outcome,
                                                             cvn::platform::Instant now);
  std::uint8_t resource_rejected(const Hash16Bytes& link_id) { return remove_record(link_id); }
  std::uint8_t resource_failed(const Hash16Bytes& link_id) { return remove_record(link_id); }
  std::uint8_t resource_cancelled(const Hash16Bytes& link_id) { return remove_record(link_id); }
  std::uint8_t link_closed(const Hash16Bytes& link_id);

  cvn::platform::Instant install_invalid_stamp_throttle(const Hash16Bytes& peer_destination,
                                                        cvn::platform::Instant now);

  std::size_t record_count() const { return records_.size(); }
  std::size_t pending_candidate_count() const { return pending_.size(); }
  std::size_t throttle_count() const { return throttles_.size(); }

 private:
  void prune_abandoned_candidates();
  std::uint8_t remove_record(const Hash16Bytes& link_id);

  PnInboundLimits limits_;
  std::set<Hash16Bytes> static_peers_;
  std::map<Hash16Bytes, PnInboundRecord> records_;
  std::map<Hash16Bytes, std::weak_ptr<PnOfferLifecycleToken>> pending_;
  std::map<Hash16Bytes, cvn::platform::Instant> throttles_;
};

}  // namespace epistra::propagation
