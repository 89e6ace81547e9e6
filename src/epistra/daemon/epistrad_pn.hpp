// The relay node's gate for pushed traffic, in front of the propagation library's admission
// gatekeeper: which links are mid-offer, which resources on which links are in transfer or in
// validation, which links misbehaved, and how many inbound transfers are in flight. A plain state
// machine on the runner's clock; the runner shares it behind one mutex (`SharedPnInboundRuntime`).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include "cvn/linkengine/link_manager_types.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/daemon/pn_validation.hpp"
#include "epistra/propagation/propagation_admission.hpp"
#include "epistra/propagation/propagation_node.hpp"

namespace cvn::linkengine {
struct LinkManagerAccountingEvent;
}  // namespace cvn::linkengine

namespace epistra::daemon {

struct DaemonConfig;

using PnHash16 = propagation::Hash16Bytes;

// The "/offer" replies this gate gives of its own.
namespace pn_reply {
inline constexpr std::uint8_t kNoIdentity = 0xF0;
inline constexpr std::uint8_t kRefused = 0xF1;
inline constexpr std::uint8_t kInvalidPeeringKey = 0xF3;
inline constexpr std::uint8_t kInvalidData = 0xF4;
inline constexpr std::uint8_t kBusy = 0xF6;
}  // namespace pn_reply

enum class CorrelationKind : std::uint8_t { Expected = 0, Attributed = 1, Unsolicited = 2 };

struct ResourceCorrelation {
  std::optional<PnHash16> peer;
  bool started = false;
  bool validating = false;
  CorrelationKind kind = CorrelationKind::Unsolicited;
};

struct PendingValidation {
  std::optional<PnHash16> peer;
  bool link_closed = false;
  CorrelationKind kind = CorrelationKind::Unsolicited;
  PnLinkId link_id{};
  PnResourceHash resource_hash{};
};

// What a concluded validation tells the runner.
struct PnValidationConclusion {
  std::optional<PnHash16> peer;
  PnValidationOutcome outcome = PnValidationOutcome::Failed;
  PnLinkId link_id{};
};

class PnInboundRuntime {
 public:
  // `clock` must outlive the runtime; times handed to the gatekeeper count from construction.
  PnInboundRuntime(const propagation::PnInboundLimits& limits, std::span<const PnHash16> static_peers,
                   std::uint64_t max_resource_bytes, const cvn::platform::Clock& clock);

  // A candidate to evaluate, or the "/offer" reply code.
  std::variant<propagation::PnOfferCandidate, std::uint8_t> preflight_offer(const PnLinkId& link_id,
                                                                           const std::optional<PnHash16>& identity);
  // Nothing on success, else the reply code; every failure consumes the candidate.
  std::optional<std::uint8_t> commit_offer(propagation::PnOfferCandidate candidate,
                                           const propagation::PnOfferEvaluation& evaluation);
  void discard_candidate(propagation::PnOfferCandidate candidate);

  bool accept_resource(const PnLinkId& link_id, const PnResourceHash& resource_hash, std::uint64_t size,
                       const std::optional<PnHash16>& identity);

  // The propagation link manager's accounting output; a completed resource becomes a job.
  std::optional<PnValidationJob> handle_accounting_event(cvn::linkengine::LinkManagerAccountingEvent event);
  std::optional<PnValidationJob> on_resource_event(const cvn::linkengine::LinkResourceEvent& event);
  std::optional<PnValidationJob> on_resource_completed(cvn::Bytes data, const PnLinkId& link_id,
                                                       const PnResourceHash& resource_hash);
  void on_link_closed(const PnLinkId& link_id);

  // Nothing for a stale result (a token not pending, or pending for another link).
  std::optional<PnValidationConclusion> conclude_validation(PnValidationToken token, const PnLinkId& link_id,
                                                            PnValidationOutcome outcome);

  const std::map<PnLinkId, PnHash16>& expected_offers() const { return expected_offers_; }
  const std::set<PnLinkId>& blocked_links() const { return blocked_links_; }
  const std::map<std::pair<PnLinkId, PnResourceHash>, ResourceCorrelation>& correlations() const {
    return correlations_;
  }
  const std::map<PnValidationToken, PendingValidation>& pending_validations() const { return pending_validations_; }
  const propagation::PnInboundAdmission& admission() const { return admission_; }
  PnValidationToken next_token() const { return next_token_; }
  // Where token numbering goes on from; tests start it near the top of its range.
  void set_next_token(PnValidationToken token) { next_token_ = token == 0 ? 1 : token; }
  std::uint64_t max_resource_bytes() const { return max_resource_bytes_; }

 private:
  cvn::platform::Instant elapsed() const;
  bool bypasses(const std::optional<PnHash16>& peer) const;
  bool busy() const;

  std::map<PnLinkId, PnHash16> expected_offers_;
  std::set<PnLinkId> blocked_links_;
  std::map<std::pair<PnLinkId, PnResourceHash>, ResourceCorrelation> correlations_;
  std::map<PnValidationToken, PendingValidation> pending_validations_;
  propagation::PnInboundAdmission admission_;
  propagation::PnInboundLimits limits_;
  PnValidationToken next_token_ = 1;
  std::uint64_t max_resource_bytes_ = 0;
  const cvn::platform::Clock* clock_;
  cvn::platform::Instant created_at_;
};

// The one ingress runtime of a daemon behind its mutex; lock order: node, then this.
class SharedPnInboundRuntime {
 public:
  template <class... A>
  explicit SharedPnInboundRuntime(A&&... args) : runtime_(std::forward<A>(args)...) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mu_);
    return std::forward<F>(f)(runtime_);
  }

 private:
  std::mutex mu_;
  PnInboundRuntime runtime_;
};

// One "/offer" request: the gate, the node's evaluation (never under the ingress lock), the
// commit; returns the encoded reply. `local_hash` is the first half of the peering-key material.
cvn::Bytes handle_pn_offer_request(SharedPnInboundRuntime& ingress, propagation::SharedPropagationNode& node,
                                   const PnHash16& local_hash, const PnLinkId& link_id,
                                   const std::optional<PnHash16>& identity, cvn::ByteSpan request);

// The encoded reply of a gate's code.
cvn::Bytes encode_pn_reply_code(std::uint8_t code);

// The gatekeeper's settings from the configuration.
propagation::PnInboundLimits pn_inbound_limits(const DaemonConfig& config);
// The relay node's settings from the configuration; peering keys are checked against the
// configured `peering_cost`, the cost the node announces.
propagation::PropagationNodeSettings pn_node_settings(const DaemonConfig& config);
// The node's stamp cost less its flexibility, floored at 0.
std::uint8_t pn_min_stamp_cost(const DaemonConfig& config);

}  // namespace epistra::daemon
