// The gatekeeper of inbound relay syncs: whether a peer's offer may be considered at all, the offer
// while it is being evaluated, one record per link from the accepted offer to the end of stamp
// validation, and the throttle of a peer that delivered an invalid stamp. No lock of its own: the
// relay ingress serialises every call and passes the monotonic instant in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include <string>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/message/propagation_entry.hpp"
#include "epistra/relay/propagation_store_v2/records.hpp"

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

// ---- relay admission: stamp check, plan, write, commit, abort -------------------------------

inline constexpr std::string_view kDeletionPendingReadmission =
    "prior relay deletion needs reconciliation before readmission";
inline constexpr std::size_t kMinOpaqueBlob = 49;
inline constexpr std::size_t kMaxOpaqueBlob = 0x7FFFFFF;

// A stored-form relay message (encrypted message, then its 32-byte node stamp), checked.
struct ValidatedOpaquePropagationBlob {
  cvn::Bytes blob;
  std::array<std::uint8_t, 32> transient_id{};
  std::uint8_t stamp_value = 0;

  static std::optional<ValidatedOpaquePropagationBlob> validate(cvn::Bytes blob, std::uint8_t minimum_stamp_value);
};

namespace admission_outcome {
inline constexpr std::uint8_t kPending = 0;
inline constexpr std::uint8_t kAdmitted = 1;
inline constexpr std::uint8_t kNotAdmitted = 2;
}  // namespace admission_outcome

// Held strongly by the write plan only; the node keeps a weak reference under the transient id.
// The last holder going while the outcome is pending tells the waiters "not admitted".
class AdmissionReservation {
 public:
  AdmissionReservation(const std::array<std::uint8_t, 32>& content_hash, std::uint64_t size);
  ~AdmissionReservation();
  AdmissionReservation(const AdmissionReservation&) = delete;
  AdmissionReservation& operator=(const AdmissionReservation&) = delete;

  void publish(std::uint8_t outcome) { outcome_.send_replace(outcome); }
  cvn::platform::watch::Receiver<std::uint8_t> subscribe() const { return outcome_.subscribe(); }
  const std::array<std::uint8_t, 32>& content_hash() const { return content_hash_; }
  std::uint64_t size() const { return size_; }

 private:
  cvn::platform::watch::Sender<std::uint8_t> outcome_;
  std::array<std::uint8_t, 32> content_hash_{};
  std::uint64_t size_ = 0;
};

// One reservation's outcome; `outcome()` leaves pending once the admission ends either way.
struct PropagationAdmissionWaiter {
  cvn::platform::watch::Receiver<std::uint8_t> receiver;
  std::uint8_t outcome() const { return receiver.borrow(); }
};

struct PersistedPropagationStoreWrite {
  std::string object;
  message::PropagationEntry entry;
  std::shared_ptr<AdmissionReservation> reservation;
};

struct PropagationStoreWritePlan {
  cvn::Bytes blob;
  std::string object;
  message::PropagationEntry entry;
  relay::propagation_store_v2::EntryManifest manifest;
  std::shared_ptr<AdmissionReservation> reservation;

  // Without the node's lock. On an error the plan (and its reservation) is consumed: its waiters
  // see "not admitted", and the caller calls `abort_store_write`.
  std::expected<PersistedPropagationStoreWrite, cvn::platform::IoError> persist() &&;
};

struct PropagationDuplicateCheck {
  std::string object;
  // Confirms that the stored copy is the committed one, intact.
  std::expected<void, cvn::platform::IoError> verify() const;
};

struct PropagationAdmission {
  struct Rejected {};
  std::variant<PropagationStoreWritePlan, PropagationDuplicateCheck, PropagationAdmissionWaiter, Rejected> outcome;

  PropagationStoreWritePlan* write() { return std::get_if<PropagationStoreWritePlan>(&outcome); }
  const PropagationDuplicateCheck* duplicate() const { return std::get_if<PropagationDuplicateCheck>(&outcome); }
  PropagationAdmissionWaiter* wait() { return std::get_if<PropagationAdmissionWaiter>(&outcome); }
  bool rejected() const { return std::holds_alternative<Rejected>(outcome); }
};

}  // namespace epistra::propagation
