#include "epistra/propagation/propagation_admission.hpp"

#include <algorithm>
#include <chrono>

#include "cvn/identity/destination.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::propagation {

using cvn::platform::Instant;

std::uint8_t pn_gate_reply_code(std::uint8_t gate) {
  if (gate == pn_gate::kUnidentified) return 0xF0;
  if (gate == pn_gate::kNotStatic) return 0xF1;
  return 0xF6;
}

PnInboundAdmission::PnInboundAdmission(const PnInboundLimits& limits) : limits_(limits) {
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

std::uint8_t PnInboundAdmission::check_offer_gates(const Hash16Bytes& link_id, const Hash16Bytes& peer_destination,
                                                   Instant now) {
  std::erase_if(throttles_, [&](const auto& kv) { return kv.second <= now; });
  const bool bypass = is_static_peer(peer_destination) && limits_.static_peers_bypass_sequential;
  if (!bypass) {
    if (limits_.sequential_pn_stamp_validation &&
        std::ranges::any_of(records_, [](const auto& kv) { return kv.second.state == 2; })) {
      return pn_gate::kValidationRunning;
    }
    const auto active = static_cast<std::uint64_t>(
        std::ranges::count_if(records_, [](const auto& kv) { return kv.second.state == 1 || kv.second.state == 2; }));
    if (active >= limits_.max_inbound_syncs) return pn_gate::kSyncsFull;
  }
  if (throttles_.contains(peer_destination)) return pn_gate::kThrottled;
  if (limits_.from_static_only && !is_static_peer(peer_destination)) return pn_gate::kNotStatic;
  if (records_.contains(link_id)) return pn_gate::kLinkHasRecord;
  return pn_gate::kPass;
}

void PnInboundAdmission::prune_abandoned_candidates() {
  std::erase_if(pending_, [](const auto& kv) { return kv.second.expired(); });
}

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
  if (!live || live != candidate.token) return false;
  pending_.erase(it);
  return true;
}

std::uint8_t PnInboundAdmission::commit_validated_offer(PnOfferCandidate candidate, std::uint8_t kind, Instant now) {
  const bool own = remove_exact_pending_candidate(candidate);
  candidate.token.reset();
  if (!own) return pn_gate::kStaleCandidate;
  if (const auto gate = check_offer_gates(candidate.link_id, candidate.peer_destination, now); gate != pn_gate::kPass) {
    return gate;
  }
  if (kind == 0) return pn_gate::kNothingWanted;
  records_[candidate.link_id] = PnInboundRecord{kind, 0, candidate.identity_hash, candidate.peer_destination};
  return pn_gate::kRecordCreated;
}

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

std::uint8_t PnInboundAdmission::resource_started(const Hash16Bytes& link_id) {
  const auto it = records_.find(link_id);
  if (it == records_.end()) return 255;
  if (it->second.state != 0) return it->second.state;
  it->second.state = 1;
  return pn_gate::kMoved;
}

std::uint8_t PnInboundAdmission::resource_concluded(const Hash16Bytes& link_id) {
  const auto it = records_.find(link_id);
  if (it == records_.end()) return 255;
  if (it->second.state != 1) return it->second.state;
  it->second.state = 2;
  return pn_gate::kMoved;
}

std::pair<std::uint8_t, std::uint8_t> PnInboundAdmission::validation_concluded(const Hash16Bytes& link_id,
                                                                                std::uint8_t outcome, Instant now) {
  const auto it = records_.find(link_id);
  if (it == records_.end()) return {pn_gate::kMoved, 4};
  if (it->second.state != 2) return {it->second.state, 2};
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
    it->second = std::max(it->second, deadline);
    return it->second;
  }
  std::erase_if(throttles_, [&](const auto& kv) { return kv.second <= now; });
  if (throttles_.size() >= kMaxInvalidStampThrottles) {
    // Every throttle here was installed within the last 180 s; the one nearest its end loses least.
    throttles_.erase(std::ranges::min_element(throttles_, {}, [](const auto& kv) { return kv.second; }));
  }
  throttles_.emplace(peer_destination, deadline);
  return deadline;
}

}  // namespace epistra::propagation
