// The relay's outbound peer synchronisation: one peer at a time, a link of its own to the peer's
// "epistra.propagation" destination, identification, the offer the relay node prepared for that
// peer, its reply, and the wanted messages sent back as a resource; then an outcome and the ids the
// peer now has, for the runner's peer records. A plain state machine owned and driven by the
// runner (`drain_events`, then `tick`): it owns no thread, takes no lock of its own and never
// waits. Long work (preparing the offer, reading and packing messages) runs on the runtime's
// blocking pool when there is a runtime, inline otherwise.
#pragma once

#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/message/peer.hpp"
#include "epistra/message/propagation.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::platform::mpsc {
template <class T>
class Sender;
}  // namespace cvn::platform::mpsc

namespace cvn::platform::detail {
class EcArm;
struct SelectWaker;
}  // namespace cvn::platform::detail

namespace cvn::transport {
struct TransportMessage;
using TransportMessageSender = platform::mpsc::Sender<TransportMessage>;
}  // namespace cvn::transport

namespace epistra::propagation {
class SharedPropagationNode;
}  // namespace epistra::propagation

namespace epistra::propagation::propagation_sync {

using message::DestinationHash;
using message::TransientId;

// The name the link id of a running sync is registered under with the routing actor.
inline constexpr std::string_view kSyncLinkName = "epistra.propagation.sync";
// Slots of the channel on which the actor hands back the link's traffic.
inline constexpr std::size_t kSyncEventSlots = 256;
// The longest a sync waits for its link or for the offer's reply (strictly more fails it).
inline constexpr cvn::platform::Duration kSyncStepTimeout = std::chrono::seconds(120);
// The offer request's own timeout on the link.
inline constexpr cvn::platform::Duration kOfferRequestTimeout = std::chrono::seconds(60);
inline constexpr std::string_view kOfferPath = "/offer";

enum class SyncState : std::uint8_t {
  Idle = 0,
  LinkRequested = 1,  // the link request is out: waiting for the proof, then the bind
  LinkReady = 2,      // proven, bound, RTT and identification sent; the offer is being prepared
  OfferSent = 3,      // waiting for the reply to "/offer"
  Transferring = 4,   // the wanted messages are being packed or sent
  Complete = 5,       // finished on the next tick
  Failed = 6,         // finished on the next tick
};

std::string_view to_string(SyncState state);

// What one finished sync reports to the runner.
struct PropagationSyncOutcome {
  DestinationHash peer_destination_hash{};
  bool failed = true;
  std::optional<std::uint64_t> offer_generation;  // a completed sync whose offer was installed
  bool offer_generation_processed = false;        // everything eligible offered and every wanted message packed
  std::optional<double> link_establishment_rate;
  std::optional<double> sync_transfer_rate;  // bits per second of the message transfer
  std::uint64_t offered_count = 0;
  std::uint64_t delivered_count = 0;
  std::uint64_t delivered_bytes = 0;

  friend bool operator==(const PropagationSyncOutcome&, const PropagationSyncOutcome&) = default;
};

// Lower-case hex of a destination hash to that destination's 64-byte public identity key (its
// last 32 bytes are the Ed25519 key the link proof is checked against).
using PeerIdentityKeys = std::map<std::string, std::array<std::uint8_t, 64>, std::less<>>;

class PropagationSyncTask {
 public:
  // Both event channels made, Idle, no identity. The step timer reads `clock` (monotonic), which
  // must outlive the task; the links it opens run on it too.
  static PropagationSyncTask with_shared_node(cvn::transport::TransportMessageSender actor,
                                              std::shared_ptr<SharedPropagationNode> node,
                                              const cvn::platform::Clock& clock = cvn::platform::system_clock());
  ~PropagationSyncTask();
  PropagationSyncTask(PropagationSyncTask&&) noexcept;
  PropagationSyncTask& operator=(PropagationSyncTask&&) noexcept;

  // The identity the task identifies itself with on each link; replaces (and wipes) an earlier key.
  void set_identity(const std::array<std::uint8_t, 64>& public_key, cvn::crypto::Ed25519PrivateKey signing_key);

  // Starts a sync with the policy's destination. False (the policy dropped) unless Idle with the
  // last outcome taken; false too when the start could not be queued (the next tick then reports
  // a failed outcome for the peer).
  bool request_sync_now_with_policy(message::OutboundOfferPolicy policy);
  // Takes the replies and the link traffic the actor delivered, without waiting.
  void drain_events(const PeerIdentityKeys& peer_identity_keys);
  void tick();
  // Link traffic waits in the task's channel for the next `drain_events`.
  bool link_traffic_waiting() const;
  // Arms a select to wake when link traffic arrives (the driver's cue to drain at once); nothing
  // is taken, so a burst that arrives before the drain costs one wake-up.
  void watch_link_traffic(cvn::platform::detail::EcArm& arm,
                          const std::shared_ptr<cvn::platform::detail::SelectWaker>& waker);
  // Abandons everything about `peer`; false when it is neither the requested peer nor the stored
  // policy's destination.
  bool cancel_peer_sync(const DestinationHash& peer);

  SyncState state() const;
  const std::optional<DestinationHash>& requested_peer() const;
  // The runner takes both after each drain and tick.
  std::vector<TransientId> take_newly_handled_ids();
  std::optional<PropagationSyncOutcome> take_outcome();
  const std::vector<TransientId>& newly_handled_ids() const;
  const std::optional<PropagationSyncOutcome>& outcome() const;

  // For the runner's status and the tests.
  std::optional<std::array<std::uint8_t, 16>> link_id() const;
  std::optional<std::uint64_t> bound_interface() const;
  std::size_t staged_transport_count() const;
  std::uint64_t offered_count() const;
  const std::vector<TransientId>& ids_in_transfer() const;

  struct State;

 private:
  explicit PropagationSyncTask(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace epistra::propagation::propagation_sync
