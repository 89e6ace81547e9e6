/*
 * Decides which incoming propagation offers and blobs a relay takes on. On the peer side, an offer
 * passes the gates in preflight_offer, becomes a candidate tied to its link, passes the gates
 * again in commit_validated_offer and leaves a record that the resource and validation calls step
 * through states 0, 1 and 2. On the store side, a validated blob gets a reservation and a write
 * plan, persist publishes the object to disk, and commit_store_write enters it in the index.
 * Candidates and reservations are tracked through weak references, so dropping the holder lets a
 * later sweep release the claim.
 */
#include "epistra/propagation/propagation_admission.hpp"

#include <algorithm>
#include <chrono>

#include <limits>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/message/stamper.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"
#include "epistra/relay/store_path.hpp"

namespace epistra::propagation {

using cvn::platform::Instant;

// Gates other than the two named here share 0xF6. That includes kPass, so call this only once an
// offer has been refused.
std::uint8_t pn_gate_reply_code(std::uint8_t gate) {
  if (gate == pn_gate::kUnidentified) return 0xF0;
  if (gate == pn_gate::kNotStatic) return 0xF1;
  return 0xF6;
}

PnInboundAdmission::PnInboundAdmission(const PnInboundLimits& limits) : limits_(limits) {
  // With a limit of 0, the test active >= limit would hold even with no records, and every offer
  // without the static bypass would be refused.
  limits_.max_inbound_syncs = std::max<std::uint64_t>(limits_.max_inbound_syncs, 1);
}

void PnInboundAdmission::set_static_peers(std::span<const Hash16Bytes> peers) {
  static_peers_ = std::set<Hash16Bytes>(peers.begin(), peers.end());
}

bool PnInboundAdmission::is_static_peer(const Hash16Bytes& destination) const {
  return static_peers_.contains(destination);
}

Hash16Bytes PnInboundAdmission::peer_destination_hash(const Hash16Bytes& identity_hash) {
  return cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation",
                                                                  cvn::wire::IdentityHash(identity_hash))
      .bytes;
}

// Returns the first gate that refuses, so the order decides which reason the peer is given.
// Expired throttles are swept first, which lets a plain contains test stand for a throttle still
// in force.
std::uint8_t PnInboundAdmission::check_offer_gates(const Hash16Bytes& link_id, const Hash16Bytes& peer_destination,
                                                   Instant now) {
  std::erase_if(throttles_, [&](const auto& kv) { return kv.second <= now; });
  // The bypass skips just the validation-running and capacity gates; a static peer can still be
  // throttled or refused because its link already has a record.
  const bool bypass = is_static_peer(peer_destination) && limits_.static_peers_bypass_sequential;
  if (!bypass) {
    if (limits_.sequential_pn_stamp_validation &&
        std::ranges::any_of(records_, [](const auto& kv) { return kv.second.state == 2; })) {
      return pn_gate::kValidationRunning;
    }
    // Records in state 0 do not count. With a limit of 2, one record in state 1 and one in state 2
    // fill it, while two in state 0 leave it open.
    const auto active = static_cast<std::uint64_t>(
        std::ranges::count_if(records_, [](const auto& kv) { return kv.second.state == 1 || kv.second.state == 2; }));
    if (active >= limits_.max_inbound_syncs) return pn_gate::kSyncsFull;
  }
  if (throttles_.contains(peer_destination)) return pn_gate::kThrottled;
  if (limits_.from_static_only && !is_static_peer(peer_destination)) return pn_gate::kNotStatic;
  if (records_.contains(link_id)) return pn_gate::kLinkHasRecord;
  return pn_gate::kPass;
}

// The map holds weak pointers to candidate tokens, so an expired one means its candidate was
// dropped without a commit or discard. Without this sweep such a link would keep answering
// kOfferPending.
void PnInboundAdmission::prune_abandoned_candidates() {
  std::erase_if(pending_, [](const auto& kv) { return kv.second.expired(); });
}

// Gives either a candidate or the refusing gate. A candidate claims its link against a second
// offer but creates no record and takes no sync slot, so the gates have to be run again at commit.
std::variant<PnOfferCandidate, std::uint8_t> PnInboundAdmission::preflight_offer(
    const Hash16Bytes& link_id, const std::optional<Hash16Bytes>& identity_hash, Instant now) {
  prune_abandoned_candidates();
  if (!identity_hash) return pn_gate::kUnidentified;
  const auto destination = peer_destination_hash(*identity_hash);
  if (pending_.contains(link_id)) return pn_gate::kOfferPending;
  if (const auto gate = check_offer_gates(link_id, destination, now); gate != pn_gate::kPass) return gate;
  auto token = std::make_shared<PnOfferLifecycleToken>();
  pending_[link_id] = token;
  return PnOfferCandidate{std::move(token), link_id, *identity_hash, destination};
}

bool PnInboundAdmission::remove_exact_pending_candidate(const PnOfferCandidate& candidate) {
  const auto it = pending_.find(candidate.link_id);
  if (it == pending_.end()) return false;
  const auto live = it->second.lock();
  // Compares token identity, not just the link id, so a stale candidate cannot remove a newer one
  // pending on the same link.
  if (!live || live != candidate.token) return false;
  pending_.erase(it);
  return true;
}

// The pending entry is removed before anything else is decided, so after any refusal here the link
// is free to make a new offer. A candidate whose entry is gone, for instance because link_closed
// erased it, ends as kStaleCandidate.
std::uint8_t PnInboundAdmission::commit_validated_offer(PnOfferCandidate candidate, std::uint8_t kind, Instant now) {
  const bool own = remove_exact_pending_candidate(candidate);
  candidate.token.reset();
  if (!own) return pn_gate::kStaleCandidate;
  // Other offers may have been committed, or a throttle installed, since preflight, so its answer
  // can no longer be relied on.
  if (const auto gate = check_offer_gates(candidate.link_id, candidate.peer_destination, now); gate != pn_gate::kPass) {
    return gate;
  }
  if (kind == 0) return pn_gate::kNothingWanted;
  records_[candidate.link_id] = PnInboundRecord{kind, 0, candidate.identity_hash, candidate.peer_destination};
  return pn_gate::kRecordCreated;
}

// The result is true when the candidate was already stale, and false when its pending entry was
// removed here.
bool PnInboundAdmission::discard_candidate(PnOfferCandidate candidate) {
  const bool removed = remove_exact_pending_candidate(candidate);
  candidate.token.reset();
  return !removed;
}

std::optional<PnInboundRecord> PnInboundAdmission::record(const Hash16Bytes& link_id) const {
  const auto it = records_.find(link_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// Moves a record from state 0 to 1. On any other state nothing changes and that state is returned;
// 255 means the link has no record.
std::uint8_t PnInboundAdmission::resource_started(const Hash16Bytes& link_id) {
  const auto it = records_.find(link_id);
  if (it == records_.end()) return 255;
  if (it->second.state != 0) return it->second.state;
  it->second.state = 1;
  return pn_gate::kMoved;
}

// Moves a record from state 1 to 2, with the same return convention as resource_started. From here
// on the record can trigger the validation-running gate.
std::uint8_t PnInboundAdmission::resource_concluded(const Hash16Bytes& link_id) {
  const auto it = records_.find(link_id);
  if (it == records_.end()) return 255;
  if (it->second.state != 1) return it->second.state;
  it->second.state = 2;
  return pn_gate::kMoved;
}

// Ends a record in state 2 by erasing it, which frees its sync slot, and outcome 1 also throttles
// the peer. In any other state the record stays and its state comes first in the pair; with no
// record the pair is kMoved and 4.
std::pair<std::uint8_t, std::uint8_t> PnInboundAdmission::validation_concluded(const Hash16Bytes& link_id,
                                                                                std::uint8_t outcome, Instant now) {
  const auto it = records_.find(link_id);
  if (it == records_.end()) return {pn_gate::kMoved, 4};
  if (it->second.state != 2) return {it->second.state, 2};
  // Copied out because erasing the record would leave a reference to it dangling.
  const auto destination = it->second.peer_destination;
  records_.erase(it);
  if (outcome == 1) install_invalid_stamp_throttle(destination, now);
  return {pn_gate::kMoved, 2};
}

std::uint8_t PnInboundAdmission::remove_record(const Hash16Bytes& link_id) {
  const auto it = records_.find(link_id);
  if (it == records_.end()) return 4;
  const auto state = it->second.state;
  records_.erase(it);
  return state;
}

// Erases both the pending candidate and the record. The record's state takes precedence in the
// result; 3 means there was only a candidate and 4 that there was neither.
std::uint8_t PnInboundAdmission::link_closed(const Hash16Bytes& link_id) {
  const bool had_candidate = pending_.erase(link_id) > 0;
  const auto it = records_.find(link_id);
  if (it != records_.end()) {
    const auto state = it->second.state;
    records_.erase(it);
    return state;
  }
  return had_candidate ? 3 : 4;
}

Instant PnInboundAdmission::install_invalid_stamp_throttle(const Hash16Bytes& peer_destination, Instant now) {
  if (peer_destination == Hash16Bytes{}) return now;
  const auto deadline = cvn::platform::saturating_add(now, std::chrono::seconds(kInvalidStampThrottleSecs));
  if (const auto it = throttles_.find(peer_destination); it != throttles_.end()) {
    // A repeat can extend a throttle but never shorten it: installed at 0 s it ends at 180 s, and
    // a second bad stamp at 60 s moves the end to 240 s.
    it->second = std::max(it->second, deadline);
    return it->second;
  }
  // Expired entries go first, so a live throttle is evicted only when the table is full of live
  // ones.
  std::erase_if(throttles_, [&](const auto& kv) { return kv.second <= now; });
  if (throttles_.size() >= kMaxInvalidStampThrottles) {
    // Every throttle here was installed within the last 180 s; the one nearest its end loses least.
    throttles_.erase(std::ranges::min_element(throttles_, {}, [](const auto& kv) { return kv.second; }));
  }
  throttles_.emplace(peer_destination, deadline);
  return deadline;
}

}  // namespace epistra::propagation

// ---- relay admission -----------------------------------------------------------------------

namespace epistra::propagation {

namespace {
namespace admission_store = relay::propagation_store_v2;

constexpr std::uint32_t kAdmissionStampRounds = 1000;

std::uint64_t admission_saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left above a, so the sum is never computed when it would wrap.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t admission_saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

// Splits the blob into a body and a 32-byte stamp at its end, hashes the body into the transient
// id and measures the stamp against work derived from that id. Subtracting 32 from the size relies
// on kMinOpaqueBlob being at least that large.
std::optional<ValidatedOpaquePropagationBlob> ValidatedOpaquePropagationBlob::validate(cvn::Bytes blob,
                                                                                       std::uint8_t minimum) {
  if (blob.size() < kMinOpaqueBlob || blob.size() > kMaxOpaqueBlob) return std::nullopt;
  const cvn::ByteSpan all(blob);
  const auto body = all.first(all.size() - 32);
  const auto transient_id = cvn::crypto::sha256(body);
  const auto workblock = message::stamp_workblock(transient_id, kAdmissionStampRounds);
  // Clamped before narrowing, since a value of 256 would otherwise wrap to 0 and fail the minimum.
  const auto value = static_cast<std::uint8_t>(std::min(message::stamp_value(workblock, all.last(32)), 255u));
  if (value < minimum) return std::nullopt;
  ValidatedOpaquePropagationBlob out;
  out.blob = std::move(blob);
  std::copy(transient_id.begin(), transient_id.end(), out.transient_id.begin());
  out.stamp_value = value;
  return out;
}

AdmissionReservation::AdmissionReservation(const std::array<std::uint8_t, 32>& content_hash, std::uint64_t size)
    : outcome_(cvn::platform::watch::channel<std::uint8_t>(admission_outcome::kPending).first),
      content_hash_(content_hash),
      size_(size) {}

// If the last holder goes away without a published outcome, waiters are told the blob was not
// admitted instead of being left on pending.
AdmissionReservation::~AdmissionReservation() {
  if (outcome_.borrow() == admission_outcome::kPending) outcome_.send_replace(admission_outcome::kNotAdmitted);
}

std::expected<PersistedPropagationStoreWrite, cvn::platform::IoError> PropagationStoreWritePlan::persist() && {
  // Consumed in every case, so a failure drops the reservation and its waiters learn the end.
  PropagationStoreWritePlan plan = std::move(*this);
  auto deletion = admission_store::sibling(plan.object, ".delete");
  if (!deletion) return std::unexpected(deletion.error());
  // Only a clear NotFound lets the write go on. An existing .delete sibling refuses it, and any
  // other lstat error is passed back because the state of the deletion is then unknown.
  if (auto st = cvn::platform::file::lstat(*deletion); st) {
    return std::unexpected(cvn::platform::IoError(cvn::platform::IoError::Kind::Other,
                                                  std::string(kDeletionPendingReadmission)));
  } else if (st.error().kind() != cvn::platform::IoError::Kind::NotFound) {
    return std::unexpected(st.error());
  }
  auto published = admission_store::publish_object(plan.object, plan.manifest, plan.blob);
  if (!published) return std::unexpected(published.error());
  const message::PropagationEntry entry = index_entry_of(published->manifest);
  // The entry is built from the manifest that publish_object returned, and the reservation moves
  // along with it so the claim stays live until commit_store_write.
  return PersistedPropagationStoreWrite{std::move(published->object), entry, std::move(plan.reservation)};
}

std::expected<void, cvn::platform::IoError> PropagationDuplicateCheck::verify() const {
  return admission_store::verify_committed_object(object);
}

// Ends in a rejection, a duplicate check for a stored id, a waiter on an identical write under
// way, or a write plan. Nothing is written to disk here.
PropagationAdmission PropagationNode::plan_opaque_admission(const ValidatedOpaquePropagationBlob& blob) {
  reap_retired();
  std::uint64_t live_bytes = 0;
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (auto r = it->second.lock()) {
      live_bytes = admission_saturating_add(live_bytes, r->size());
      ++it;
    } else {
      reserved_ids_.erase(it->first);
      it = reservations_.erase(it);
    }
  }
  // Rebuilt from the live reservations on each call, so bytes of dropped plans fall out: live ones
  // of 300 and 500 bytes give 800 whatever the old total was.
  reserved_bytes_ = live_bytes;

  const auto& id = blob.transient_id;
  if (blob.stamp_value < settings_.minimum_stamp_value || blob.blob.size() > settings_.max_message_size) {
    return {PropagationAdmission::Rejected{}};
  }
  if (contains(id)) {
    auto path = object_path(id);
    if (!path) return {PropagationAdmission::Rejected{}};
    return {PropagationDuplicateCheck{std::move(*path)}};
  }
  const auto content_hash = cvn::crypto::sha256(blob.blob);
  std::array<std::uint8_t, 32> content{};
  std::copy(content_hash.begin(), content_hash.end(), content.begin());
  if (const auto it = reservations_.find(id); it != reservations_.end()) {
    if (auto live = it->second.lock()) {
      // The id covers only the body, so the same body with another stamp has the same id but a
      // different content hash. Such a blob is rejected, because the outcome of the pending write
      // would not speak for it.
      if (live->content_hash() == content) return {PropagationAdmissionWaiter{live->subscribe()}};
      return {PropagationAdmission::Rejected{}};
    }
  }

  message::PropagationEntry entry;
  entry.transient_id = id;
  entry.secondary_id = id;
  std::copy_n(blob.blob.begin(), 16, entry.destination_hash.begin());
  entry.received = clock_->now_f64();
  entry.size = blob.blob.size();
  entry.stamp_value = blob.stamp_value;
  entry.stamped = true;

  reap_retired();
  if (index_.ignored_destinations.contains(entry.destination_hash) || index_.entries.contains(id) ||
      reserved_ids_.contains(id)) {
    return {PropagationAdmission::Rejected{}};
  }
  if (admission_saturating_add(index_.total_bytes, reserved_bytes_) > settings_.storage_limit) {
    return {PropagationAdmission::Rejected{}};
  }

  // The plan carries the owning pointer while the map keeps a weak one, so the claim lasts as long
  // as the plan or the write made from it. The map, the id set and the byte total must change
  // together.
  auto reservation = std::make_shared<AdmissionReservation>(content, entry.size);
  reservations_[id] = reservation;
  reserved_ids_.insert(id);
  reserved_bytes_ = admission_saturating_add(reserved_bytes_, entry.size);

  auto manifest = admission_store::EntryManifest::from_entry(entry, blob.blob);
  auto object = relay::store_path::join(relay::store_path::join(root_, admission_store::kObjectsDir), manifest.filename());
  return {PropagationStoreWritePlan{blob.blob, std::move(object), entry, std::move(manifest), std::move(reservation)}};
}

// Joins message and stamp into one blob and recomputes the stamp value, which must equal the
// caller's figure exactly. A duplicate or an identical write in progress also gives nothing, just
// like a rejection.
std::optional<PropagationStoreWritePlan> PropagationNode::plan_accept_stamped_propagated_blob(
    cvn::ByteSpan message_bytes, cvn::ByteSpan stamp, std::uint8_t expected_stamp_value) {
  if (stamp.size() != 32) return std::nullopt;
  const auto total = admission_saturating_add(message_bytes.size(), stamp.size());
  if (total > settings_.max_message_size) return std::nullopt;
  cvn::Bytes blob;
  blob.reserve(total);
  blob.insert(blob.end(), message_bytes.begin(), message_bytes.end());
  blob.insert(blob.end(), stamp.begin(), stamp.end());
  auto valid = ValidatedOpaquePropagationBlob::validate(std::move(blob), settings_.minimum_stamp_value);
  if (!valid || valid->stamp_value != expected_stamp_value) return std::nullopt;
  auto admission = plan_opaque_admission(*valid);
  if (auto* plan = admission.write()) return std::move(*plan);
  return std::nullopt;
}

// Takes effect only if the map still holds this very reservation, so a write whose claim was
// replaced cannot enter the index. The id is a reference into write.entry, which therefore must
// not be moved from before the last use.
bool PropagationNode::commit_store_write(PersistedPropagationStoreWrite write) {
  const auto& id = write.entry.transient_id;
  const auto it = reservations_.find(id);
  if (it == reservations_.end() || it->second.lock() != write.reservation) return false;
  reservations_.erase(it);
  if (reserved_ids_.erase(id) == 0) return false;
  reserved_bytes_ = admission_saturating_sub(reserved_bytes_, write.reservation->size());
  // The claim has already been released by this point, so an id that reached the index by another
  // way leaves no reserved bytes behind.
  if (index_.entries.contains(id)) {
    write.reservation->publish(admission_outcome::kNotAdmitted);
    return false;
  }
  index_.insert_admitted(write.entry);
  object_paths_[id] = std::move(write.object);
  local_generation_ = admission_saturating_add(local_generation_, 1);
  // Published after the index and the path are updated, so a waiter that sees kAdmitted can rely
  // on the entry being there.
  write.reservation->publish(admission_outcome::kAdmitted);
  return true;
}

// Drop the plan or write before calling this: a reservation still alive, perhaps a newer one for
// the same id, is left alone.
void PropagationNode::abort_store_write(const message::TransientId& transient_id, std::uint64_t size) {
  const auto it = reservations_.find(transient_id);
  if (it != reservations_.end()) {
    if (!it->second.expired()) return;
    reservations_.erase(it);
  }
  // Bytes are subtracted only if the id was still reserved, so a claim already swept by
  // plan_opaque_admission is not counted off twice.
  if (reserved_ids_.erase(transient_id) > 0) reserved_bytes_ = admission_saturating_sub(reserved_bytes_, size);
}

}  // namespace epistra::propagation
