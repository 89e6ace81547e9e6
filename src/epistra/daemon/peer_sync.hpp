// The runner's side of outbound relay peer synchronisation: the sync task it drives (behind a narrow
// interface, so the runner's walk and report handling can run against a scripted task), and the
// peering-key job that makes a peer's proof of work off the main task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/message/peer.hpp"
#include "epistra/propagation/propagation_sync/propagation_sync.hpp"

namespace cvn::identity {
class Identity;
}

namespace epistra::daemon {

// What the runner uses of the outbound sync task; `PropagationSyncTask` behind it in the daemon.
class PeerSyncTask {
 public:
  virtual ~PeerSyncTask() = default;
  virtual void drain_events(const propagation::propagation_sync::PeerIdentityKeys& keys) = 0;
  virtual void tick() = 0;
  // Link traffic waits for the next drain; the main loop then drives at once instead of on its
  // interval. A task whose traffic arrives some other way keeps both defaults: never ready, never armed.
  virtual bool link_traffic_waiting() const { return false; }
  virtual void watch_link_traffic(cvn::platform::detail::EcArm& arm,
                                  const std::shared_ptr<cvn::platform::detail::SelectWaker>& waker) {
    (void)arm;
    (void)waker;
  }
  // No synchronisation in progress.
  virtual bool idle() const = 0;
  virtual bool request_sync_now_with_policy(message::OutboundOfferPolicy policy) = 0;
  virtual bool cancel_peer_sync(const message::DestinationHash& peer) = 0;
  // The peer of the running or last synchronisation, whose ids the handled list holds.
  virtual std::optional<message::DestinationHash> current_peer() const = 0;
  virtual std::vector<message::TransientId> take_newly_handled_ids() = 0;
  virtual std::optional<propagation::propagation_sync::PropagationSyncOutcome> take_outcome() = 0;
};

// The relay's sync task over the routing actor and the shared node, identified with `identity`
// when it holds a signing key (else it runs without one, with the start-up's error line).
std::unique_ptr<PeerSyncTask> make_propagation_sync_task(cvn::transport::TransportMessageSender actor,
                                                         std::shared_ptr<propagation::SharedPropagationNode> node,
                                                         const cvn::identity::Identity& identity,
                                                         const cvn::platform::Clock& clock);

// A fresh peer for `peer` at `peering_cost` makes its key over the peer's identity hash followed by
// ours; the result carries it (or none), the peer and the cost. Long: proof of work.
message::PeeringKeyWorkerResult generate_peering_key_job(const message::DestinationHash& peer,
                                                         std::uint8_t peering_cost,
                                                         const cvn::wire::IdentityHash& peer_identity,
                                                         const cvn::wire::IdentityHash& own_identity);
// The same job, giving up with no key once `stop` is set (a shutdown does not wait for the search).
message::PeeringKeyWorkerResult generate_peering_key_job(const message::DestinationHash& peer,
                                                         std::uint8_t peering_cost,
                                                         const cvn::wire::IdentityHash& peer_identity,
                                                         const cvn::wire::IdentityHash& own_identity,
                                                         const std::atomic<bool>& stop);

// The job body, swappable so tests decide what a job yields (or that it throws).
using PeeringKeyJob = std::function<message::PeeringKeyWorkerResult(
    const message::DestinationHash&, std::uint8_t, const cvn::wire::IdentityHash&, const cvn::wire::IdentityHash&)>;

// A detached task runs `job` on the blocking pool and sends its result, waiting for a free place;
// a job that does not finish normally reports no key. A receiver that is gone drops the result.
void spawn_peering_key_job(cvn::platform::Runtime& runtime, PeeringKeyJob job,
                           cvn::platform::mpsc::Sender<message::PeeringKeyWorkerResult> results,
                           const message::DestinationHash& peer, std::uint8_t peering_cost,
                           const cvn::wire::IdentityHash& peer_identity, const cvn::wire::IdentityHash& own_identity);

// `a + b`, stopping at the largest value.
std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b);

}  // namespace epistra::daemon
