/*
 * Takes a pushed transfer from offer to validation verdict. An offer passes preflight, the node's
 * evaluation and commit, which remembers the peer for the link. accept_resource then files a
 * correlation for an incoming resource, link manager events mark it started and turn its bytes
 * into a validation job, and conclude_validation settles the job by token, which may block the
 * link or throttle the peer. Correlations and pending validations together decide whether there is
 * room for more, and the gatekeeper in admission_ keeps its own record for a link, which must be
 * told about failures.
 */
#include "epistra/daemon/epistrad_pn.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "cvn/linkengine/link_manager.hpp"
#include "epistra/daemon/daemon.hpp"
#include "epistra/propagation/sync.hpp"

namespace epistra::daemon {

namespace {

using propagation::pn_gate::kMoved;
// 30 days: 30 * 86,400 seconds.
constexpr std::uint64_t kPnMessageLifetimeSecs = 2'592'000;
constexpr std::uint8_t kPnMissingRecord = 4;

// Outcomes that shut the link to further offers and resources until it closes; a failed validation
// is not among them.
bool blocking_outcome(PnValidationOutcome outcome) {
  return outcome == PnValidationOutcome::InvalidStamp || outcome == PnValidationOutcome::UnauthorizedMultiple;
}

// The number the gatekeeper takes at commit: 0 for none wanted, 1 for all, 2 for some. The last
// case leaves the switch for the final return, so there is a value on every path.
std::uint8_t evaluation_kind(const propagation::PnOfferEvaluation& evaluation) {
  switch (evaluation.kind()) {
    case propagation::PnOfferEvaluation::Kind::NoneWanted:
      return 0;
    case propagation::PnOfferEvaluation::Kind::AllWanted:
      return 1;
    case propagation::PnOfferEvaluation::Kind::Wanted:
      break;
  }
  return 2;
}

}  // namespace

// admission_ is built from the parameter and not from limits_, because limits_ is declared after
// it and is not initialized yet at that point.
PnInboundRuntime::PnInboundRuntime(const propagation::PnInboundLimits& limits, std::span<const PnHash16> static_peers,
                                   std::uint64_t max_resource_bytes, const cvn::platform::Clock& clock)
    : admission_(limits), limits_(limits), max_resource_bytes_(max_resource_bytes), clock_(&clock),
      created_at_(clock.now()) {
  admission_.set_static_peers(static_peers);
}

// Rebases the clock onto a default Instant: created at 100 s and read at 105 s, it gives 5 s.
// Times handed to the gatekeeper must come from here to be comparable with one another.
cvn::platform::Instant PnInboundRuntime::elapsed() const {
  return cvn::platform::Instant{} + (clock_->now() - created_at_);
}

// An unknown peer never bypasses, and a static one does so only while the setting is on.
bool PnInboundRuntime::bypasses(const std::optional<PnHash16>& peer) const {
  return peer && limits_.static_peers_bypass_sequential && admission_.is_static_peer(*peer);
}

// Counts transfers and validations that use a slot. With a limit of 2, resource A in both tables
// and resource B only pending give 1 + 1 = 2, which is busy. Resources of bypassing peers add 0.
bool PnInboundRuntime::busy() const {
  std::uint64_t in_flight = 0;
  // Adds with saturation, so the count stops at the maximum instead of wrapping to a small number.
  const auto add = [&in_flight](std::uint64_t w) {
    in_flight = in_flight > std::numeric_limits<std::uint64_t>::max() - w ? std::numeric_limits<std::uint64_t>::max()
                                                                          : in_flight + w;
  };
  for (const auto& [key, correlation] : correlations_) add(bypasses(correlation.peer) ? 0 : 1);
  for (const auto& [token, pending] : pending_validations_) {
    // A resource in both tables counts once.
    if (correlations_.contains({pending.link_id, pending.resource_hash})) continue;
    add(bypasses(pending.peer) ? 0 : 1);
  }
  // A limit of 0 is read as 1; compared as it stands, it would make an idle runtime busy.
  return in_flight >= std::max<std::uint64_t>(limits_.max_inbound_syncs, 1);
}

// A blocked link is turned away first, even for a static peer. Without an identity the capacity
// checks are skipped and the gatekeeper decides. A returned candidate goes back through
// commit_offer or discard_candidate.
std::variant<propagation::PnOfferCandidate, std::uint8_t> PnInboundRuntime::preflight_offer(
    const PnLinkId& link_id, const std::optional<PnHash16>& identity) {
  if (blocked_links_.contains(link_id)) return pn_reply::kBusy;
  if (identity) {
    const auto peer = propagation::PnInboundAdmission::peer_destination_hash(*identity);
    if (!bypasses(peer)) {
      // One pending validation from any peer is enough to hold off the offer, including one that
      // belongs to a static peer.
      if (limits_.sequential_pn_stamp_validation && !pending_validations_.empty()) return pn_reply::kBusy;
      if (busy()) return pn_reply::kBusy;
    }
  }
  auto outcome = admission_.preflight_offer(link_id, identity, elapsed());
  if (auto* code = std::get_if<std::uint8_t>(&outcome)) return propagation::pn_gate_reply_code(*code);
  return std::move(std::get<propagation::PnOfferCandidate>(outcome));
}

// Repeats the preflight checks because the ingress lock is released while the node evaluates. In
// that gap another resource may have taken the last slot, or a concluded validation may have
// blocked this link.
std::optional<std::uint8_t> PnInboundRuntime::commit_offer(propagation::PnOfferCandidate candidate,
                                                           const propagation::PnOfferEvaluation& evaluation) {
  if (blocked_links_.contains(candidate.link_id)) {
    admission_.discard_candidate(std::move(candidate));
    return pn_reply::kBusy;
  }
  if (!bypasses(candidate.peer_destination) &&
      ((limits_.sequential_pn_stamp_validation && !pending_validations_.empty()) || busy())) {
    admission_.discard_candidate(std::move(candidate));
    return pn_reply::kBusy;
  }
  // Copied out before the candidate is moved into the gatekeeper.
  const auto link_id = candidate.link_id;
  const auto peer = candidate.peer_destination;
  const auto code = admission_.commit_validated_offer(std::move(candidate), evaluation_kind(evaluation), elapsed());
  // Codes below kNothingWanted are refusals; that code and those above it count as committed.
  if (code < propagation::pn_gate::kNothingWanted) return propagation::pn_gate_reply_code(code);
  // Replaces an earlier offer's peer on the same link and stays until the link closes, so later
  // resources on the link can still be attributed.
  expected_offers_[link_id] = peer;
  return std::nullopt;
}

void PnInboundRuntime::discard_candidate(propagation::PnOfferCandidate candidate) {
  admission_.discard_candidate(std::move(candidate));
}

// Decides whether a resource may transfer and, if so, files the correlation that later events look
// up. Without that entry, started and completed events for the resource are ignored.
bool PnInboundRuntime::accept_resource(const PnLinkId& link_id, const PnResourceHash& resource_hash,
                                       std::uint64_t size, const std::optional<PnHash16>& identity) {
  if (blocked_links_.contains(link_id)) return false;
  // A resource already on file is checked again for size and static peer but not for capacity,
  // since it would count against itself.
  if (const auto it = correlations_.find({link_id, resource_hash}); it != correlations_.end()) {
    if (size > max_resource_bytes_) return false;
    if (limits_.from_static_only) return it->second.peer && admission_.is_static_peer(*it->second.peer);
    return true;
  }
  const auto record = admission_.record(link_id);
  bool expected_on_link = false;
  // Keys sort by link first, so the scan covers this link's entries and stops at the next link.
  for (auto it = correlations_.lower_bound({link_id, PnResourceHash{}});
       it != correlations_.end() && it->first.first == link_id; ++it) {
    if (it->second.kind == CorrelationKind::Expected) expected_on_link = true;
  }

  // After an offer, the first resource on the link is Expected and is the one that drives the
  // gatekeeper's record. A second one alongside it is Attributed to the same peer. With neither
  // offer nor record it stays Unsolicited, even if the identity names a peer.
  CorrelationKind kind = CorrelationKind::Unsolicited;
  std::optional<PnHash16> peer;
  if (record && record->state == 0 && !expected_on_link) {
    kind = CorrelationKind::Expected;
    peer = record->peer_destination;
  } else if (const auto offer = expected_offers_.find(link_id); offer != expected_offers_.end()) {
    kind = CorrelationKind::Attributed;
    peer = offer->second;
  } else if (record) {
    kind = CorrelationKind::Attributed;
    peer = record->peer_destination;
  } else if (identity) {
    peer = propagation::PnInboundAdmission::peer_destination_hash(*identity);
  }

  // Refusing the expected resource must also be reported to the gatekeeper; the other kinds leave
  // its record alone.
  const auto refuse = [&] {
    if (kind == CorrelationKind::Expected) admission_.resource_rejected(link_id);
    return false;
  };
  // A bypassing static peer skips the capacity check only; the size limit below still applies.
  if (!bypasses(peer) && busy()) return refuse();
  if (size > max_resource_bytes_) return refuse();
  if (limits_.from_static_only && (!peer || !admission_.is_static_peer(*peer))) return refuse();
  correlations_.emplace(std::pair{link_id, resource_hash}, ResourceCorrelation{peer, false, false, kind});
  return true;
}

// Only completed data can yield a job. For a given resource it has to arrive before the Concluded
// event, which removes the correlation that the completion needs.
std::optional<PnValidationJob> PnInboundRuntime::handle_accounting_event(
    cvn::linkengine::LinkManagerAccountingEvent event) {
  using Event = cvn::linkengine::LinkManagerAccountingEvent;
  if (auto* resource = std::get_if<Event::ResourceEvent>(&event.value)) return on_resource_event(resource->event);
  if (auto* done = std::get_if<Event::ResourceCompleted>(&event.value))
    return on_resource_completed(std::move(done->data), done->link_id.bytes, done->resource);
  if (auto* closed = std::get_if<Event::LinkClosed>(&event.value)) on_link_closed(closed->link_id.bytes);
  return std::nullopt;
}

std::optional<PnValidationJob> PnInboundRuntime::on_resource_event(const cvn::linkengine::LinkResourceEvent& event) {
  using cvn::linkengine::LinkResourceConclusion;
  using cvn::linkengine::LinkResourceEvent;
  if (event.outbound) return std::nullopt;
  const PnLinkId link_id = event.link_id.bytes;
  const auto key = std::pair{link_id, event.resource};
  if (std::holds_alternative<LinkResourceEvent::Started>(event.value)) {
    const auto it = correlations_.find(key);
    // A repeated start is ignored, so the gatekeeper is not advanced twice for one resource.
    if (it == correlations_.end() || it->second.started) return std::nullopt;
    if (it->second.kind != CorrelationKind::Expected) {
      it->second.started = true;
    } else if (admission_.resource_started(link_id) == kMoved) {
      it->second.started = true;
    } else {
      // If the gatekeeper does not accept the start, the correlation goes too, and a later
      // completion finds nothing and makes no job.
      correlations_.erase(it);
      admission_.resource_rejected(link_id);
    }
    return std::nullopt;
  }
  const auto* concluded = std::get_if<LinkResourceEvent::Concluded>(&event.value);
  if (concluded == nullptr) return std::nullopt;
  const auto it = correlations_.find(key);
  if (it == correlations_.end()) return std::nullopt;
  // A copy, because the erase below invalidates the iterator.
  const auto correlation = it->second;
  correlations_.erase(it);
  const bool expected = correlation.kind == CorrelationKind::Expected;
  if (concluded->conclusion.is<LinkResourceConclusion::Completed>()) {
    // The transfer ended well but its data never became a job, so the gatekeeper is told to give
    // up on it. If a job exists, its pending entry goes on holding the slot.
    if (expected && !correlation.validating) admission_.resource_rejected(link_id);
    return std::nullopt;
  }
  // A transfer that did not complete cancels its pending validation; a verdict arriving later for
  // that token is then treated as stale.
  std::erase_if(pending_validations_, [&](const auto& entry) {
    return entry.second.link_id == link_id && entry.second.resource_hash == event.resource;
  });
  if (expected) admission_.resource_rejected(link_id);
  return std::nullopt;
}

// Makes a job only from a resource that was accepted and started, and only once: a second
// completion finds `validating` set and is dropped. Data that arrives before a start loses its
// correlation.
std::optional<PnValidationJob> PnInboundRuntime::on_resource_completed(cvn::Bytes data, const PnLinkId& link_id,
                                                                       const PnResourceHash& resource_hash) {
  const auto it = correlations_.find({link_id, resource_hash});
  if (it == correlations_.end() || it->second.validating) return std::nullopt;
  const bool expected = it->second.kind == CorrelationKind::Expected;
  if (!it->second.started) {
    correlations_.erase(it);
    if (expected) admission_.resource_rejected(link_id);
    return std::nullopt;
  }
  // The gatekeeper has to move on before a token is issued; otherwise a job would run for a record
  // that cannot take its verdict.
  if (expected && admission_.resource_concluded(link_id) != kMoved) {
    correlations_.erase(it);
    admission_.resource_rejected(link_id);
    return std::nullopt;
  }
  // Numbering wraps from the maximum to 1 and so skips 0. If the maximum is next and free, this
  // job gets it and the following one starts looking at 1; the loop passes over tokens still
  // pending.
  const auto following = [](PnValidationToken t) { return t == std::numeric_limits<PnValidationToken>::max() ? 1 : t + 1; };
  PnValidationToken token = next_token_;
  while (pending_validations_.contains(token)) token = following(token);
  next_token_ = following(token);
  // Holds its own copy of peer and kind, since the correlation is usually erased by the Concluded
  // event before the verdict arrives.
  pending_validations_.emplace(token,
                               PendingValidation{it->second.peer, false, it->second.kind, link_id, resource_hash});
  it->second.validating = true;
  // The last field is true for Expected and Attributed resources and false for Unsolicited ones.
  return PnValidationJob{std::move(data), token, link_id, it->second.kind != CorrelationKind::Unsolicited};
}

void PnInboundRuntime::on_link_closed(const PnLinkId& link_id) {
  expected_offers_.erase(link_id);
  blocked_links_.erase(link_id);
  std::erase_if(correlations_, [&](const auto& entry) { return entry.first.first == link_id; });
  // Pending validations outlive the link so that a bad stamp can still throttle the peer. The mark
  // keeps conclude_validation from blocking a link that has closed, an entry this cleanup would no
  // longer remove.
  for (auto& [token, pending] : pending_validations_)
    if (pending.link_id == link_id) pending.link_closed = true;
  admission_.link_closed(link_id);
}

// Settles one job: frees its slot, blocks the link if the outcome calls for it, and reports to the
// gatekeeper for an Expected resource. The token is used up by the first matching call.
std::optional<PnValidationConclusion> PnInboundRuntime::conclude_validation(PnValidationToken token,
                                                                            const PnLinkId& link_id,
                                                                            PnValidationOutcome outcome) {
  const auto it = pending_validations_.find(token);
  if (it == pending_validations_.end() || it->second.link_id != link_id) return std::nullopt;
  const auto pending = it->second;
  pending_validations_.erase(it);
  if (blocking_outcome(outcome) && !pending.link_closed) blocked_links_.insert(link_id);
  // Throttling needs an invalid stamp and a known peer; UnauthorizedMultiple blocks the link but
  // does not throttle.
  const bool throttle = outcome == PnValidationOutcome::InvalidStamp && pending.peer.has_value();
  if (pending.kind == CorrelationKind::Expected) {
    // The gatekeeper's verdict numbers: 0 valid, 1 invalid stamp, 2 for the remaining outcomes.
    const std::uint8_t verdict = outcome == PnValidationOutcome::Valid          ? 0
                                 : outcome == PnValidationOutcome::InvalidStamp ? 1
                                                                                : 2;
    const auto [code, flag] = admission_.validation_concluded(link_id, verdict, elapsed());
    // If the record could not move, it is rejected and the throttle is installed here. If it
    // moved, this code adds the throttle only when the flag is kPnMissingRecord.
    if (code != kMoved) {
      admission_.resource_rejected(link_id);
      if (throttle) admission_.install_invalid_stamp_throttle(*pending.peer, elapsed());
    } else if (flag == kPnMissingRecord && throttle) {
      admission_.install_invalid_stamp_throttle(*pending.peer, elapsed());
    }
  } else if (throttle) {
    // Attributed and Unsolicited resources do not drive a gatekeeper record, so the throttle is
    // installed directly.
    admission_.install_invalid_stamp_throttle(*pending.peer, elapsed());
  }
  return PnValidationConclusion{pending.peer, outcome, link_id};
}

cvn::Bytes encode_pn_reply_code(std::uint8_t code) {
  using Kind = propagation::OfferResponse::Kind;
  // kBusy has no case of its own: it and any unlisted code go out as BusyOrThrottled.
  Kind kind = Kind::BusyOrThrottled;
  switch (code) {
    case pn_reply::kNoIdentity:
      kind = Kind::NoIdentity;
      break;
    case pn_reply::kRefused:
      kind = Kind::Refused;
      break;
    case pn_reply::kInvalidPeeringKey:
      kind = Kind::InvalidPeeringKey;
      break;
    case pn_reply::kInvalidData:
      kind = Kind::InvalidData;
      break;
    default:
      break;
  }
  return propagation::PropagationNode::encode_offer_response(propagation::OfferResponse(kind));
}

cvn::Bytes handle_pn_offer_request(SharedPnInboundRuntime& ingress, propagation::SharedPropagationNode& node,
                                   const PnHash16& local_hash, const PnLinkId& link_id,
                                   const std::optional<PnHash16>& identity, cvn::ByteSpan request) {
  auto preflight = ingress.with([&](PnInboundRuntime& rt) { return rt.preflight_offer(link_id, identity); });
  if (auto* code = std::get_if<std::uint8_t>(&preflight)) return encode_pn_reply_code(*code);
  auto candidate = std::move(std::get<propagation::PnOfferCandidate>(preflight));
  // Taken with the ingress lock released: the lock order is node first, so asking for the node
  // while holding ingress could deadlock with a thread that follows it.
  auto evaluation = node.with([&](propagation::PropagationNode& n) {
    return n.evaluate_offer_request(request, local_hash, candidate.identity_hash);
  });
  if (!evaluation) {
    // The gatekeeper gets the candidate back when evaluation fails, as commit_offer will not run
    // for it.
    ingress.with([&](PnInboundRuntime& rt) { rt.discard_candidate(std::move(candidate)); });
    // Evaluation errors other than InvalidData are answered as an invalid peering key.
    return encode_pn_reply_code(evaluation.error().kind() == propagation::PnOfferError::Kind::InvalidData
                                    ? pn_reply::kInvalidData
                                    : pn_reply::kInvalidPeeringKey);
  }
  const auto refused =
      ingress.with([&](PnInboundRuntime& rt) { return rt.commit_offer(std::move(candidate), *evaluation); });
  if (refused) return encode_pn_reply_code(*refused);
  // The evaluation is consumed only after the commit, which still has to read its kind.
  return propagation::PropagationNode::encode_offer_response(std::move(*evaluation).into_wire_response());
}

propagation::PnInboundLimits pn_inbound_limits(const DaemonConfig& config) {
  propagation::PnInboundLimits limits;
  // A configured 0 becomes 1, in line with the floor in busy().
  limits.max_inbound_syncs = std::max<std::uint64_t>(config.max_inbound_syncs, 1);
  limits.sequential_pn_stamp_validation = config.sequential_pn_stamp_validation;
  limits.static_peers_bypass_sequential = config.static_peers_bypass_sequential;
  limits.from_static_only = config.from_static_only;
  return limits;
}

// Comparing first avoids wraparound: 16 less 3 gives 13, while 3 less 5 gives 0 and not the 254
// that the cast would produce.
std::uint8_t pn_min_stamp_cost(const DaemonConfig& config) {
  return config.propagation_stamp_cost > config.propagation_stamp_cost_flexibility
             ? static_cast<std::uint8_t>(config.propagation_stamp_cost - config.propagation_stamp_cost_flexibility)
             : 0;
}

propagation::PropagationNodeSettings pn_node_settings(const DaemonConfig& config) {
  propagation::PropagationNodeSettings settings;
  const auto per_message = pn_kilobytes_to_bytes(config.propagation_message_max_accepted_size);
  settings.storage_limit = config.message_storage_limit.value_or(per_message);
  settings.message_expiry = kPnMessageLifetimeSecs;
  settings.max_message_size = per_message;
  settings.sync_transfer_limit = pn_kilobytes_to_bytes(config.propagation_sync_max_accepted_size);
  // The node's minimum is the reduced cost, so a stamp below the full cost but within the
  // flexibility still meets it.
  settings.minimum_stamp_value = pn_min_stamp_cost(config);
  settings.peering_cost = config.peering_cost;
  return settings;
}

}  // namespace epistra::daemon
