// The sync task's own steps: starting a sync, the queueing rule towards the routing actor, the
// tick, the offer, the finish with its outcome, the clean-up of a link and the cancel.
#include "epistra/propagation/propagation_sync/propagation_sync.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/propagation/propagation_sync/internal.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace epistra::propagation::propagation_sync {

namespace log = cvn::platform::log;
using transport::TransportMessage;
using wire::PacketContext;
using wire::PacketType;

std::string_view to_string(SyncState state) {
  switch (state) {
    case SyncState::Idle: return "Idle";
    case SyncState::LinkRequested: return "LinkRequested";
    case SyncState::LinkReady: return "LinkReady";
    case SyncState::OfferSent: return "OfferSent";
    case SyncState::Transferring: return "Transferring";
    case SyncState::Complete: return "Complete";
    case SyncState::Failed: return "Failed";
  }
  return "Unknown";
}


namespace {

// Link traffic gets a bounded channel of kSyncEventSlots, the same number drain_events takes per
// call. Endpoint ends go through an unbounded one, so they need no free slot.
SyncChannels make_sync_channels() {
  return SyncChannels{platform::mpsc::channel<transport::DestinationEvent>(kSyncEventSlots).value(),
                      platform::mpsc::unbounded_channel<transport::LinkEndpointLifecycleEvent>()};
}

}  // namespace

PropagationSyncTask::State::State(transport::TransportMessageSender actor, std::shared_ptr<SharedPropagationNode> shared,
                                  const platform::Clock& c)
    : State(std::move(actor), std::move(shared), c, make_sync_channels()) {}

// The clock is kept as a pointer and must outlive the task. The channels come in as one argument
// so that each pair is made once and then split over its two members.
PropagationSyncTask::State::State(transport::TransportMessageSender actor, std::shared_ptr<SharedPropagationNode> shared,
                                  const platform::Clock& c, SyncChannels channels)
    : outbox(std::move(actor)),
      events_tx(std::move(channels.events.first)),
      events_rx(std::move(channels.events.second)),
      lifecycle_tx(std::move(channels.lifecycle.first)),
      lifecycle_rx(std::move(channels.lifecycle.second)),
      node(std::move(shared)),
      clock(&c) {}

// ------------------------------------------------------------------ the task's face

PropagationSyncTask::PropagationSyncTask(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here, where State is a complete type, as the unique_ptr needs to delete it. A moved-from
// task has no State, and its methods dereference it unchecked, so it may just be destroyed or
// assigned to.
PropagationSyncTask::~PropagationSyncTask() = default;
PropagationSyncTask::PropagationSyncTask(PropagationSyncTask&&) noexcept = default;
PropagationSyncTask& PropagationSyncTask::operator=(PropagationSyncTask&&) noexcept = default;

PropagationSyncTask PropagationSyncTask::with_shared_node(transport::TransportMessageSender actor,
                                                          std::shared_ptr<SharedPropagationNode> node,
                                                          const platform::Clock& clock) {
  return PropagationSyncTask(std::make_unique<State>(std::move(actor), std::move(node), clock));
}

// Both keys are stored together because poll_pending_bind sends the identification only when it
// finds the two. A change after that step takes effect with the next sync.
void PropagationSyncTask::set_identity(const std::array<std::uint8_t, 64>& public_key,
                                       cvn::crypto::Ed25519PrivateKey signing_key) {
  s_->identity_public_key = public_key;
  s_->signing_key.reset();
  s_->signing_key.emplace(std::move(signing_key));
}

bool PropagationSyncTask::request_sync_now_with_policy(message::OutboundOfferPolicy policy) {
  State& s = *s_;
  // An outcome not yet taken blocks a new sync, because finish does not overwrite one.
  if (s.state != SyncState::Idle || s.outcome) return false;
  const DestinationHash peer = policy.destination_hash;
  s.requested_peer = peer;
  s.policy = std::move(policy);
  // Must come before start_sync, whose messages the outbox clear in here would otherwise throw
  // away. If start_sync returns false the state is Failed, and the next tick turns that into a
  // failed outcome.
  s.reset_per_sync();
  return s.start_sync(peer);
}

void PropagationSyncTask::drain_events(const PeerIdentityKeys& peer_identity_keys) { s_->drain_events(peer_identity_keys); }
void PropagationSyncTask::tick() { s_->tick(); }
bool PropagationSyncTask::link_traffic_waiting() const { return !s_->events_rx.is_empty(); }
// Arms the waker on the event channel alone. Answers to sends and binds, endpoint ends and
// finished background jobs do not wake through it and are noticed at a later tick or drain_events.
void PropagationSyncTask::watch_link_traffic(platform::detail::EcArm& arm,
                                             const std::shared_ptr<platform::detail::SelectWaker>& waker) {
  s_->events_rx.select_start(arm, waker);
}

SyncState PropagationSyncTask::state() const { return s_->state; }
const std::optional<DestinationHash>& PropagationSyncTask::requested_peer() const { return s_->requested_peer; }

std::vector<TransientId> PropagationSyncTask::take_newly_handled_ids() {
  // The set is emptied with the list; otherwise an id handed out once could not be listed again by
  // a later sync.
  s_->handled_set.clear();
  return std::exchange(s_->newly_handled_ids, {});
}
std::optional<PropagationSyncOutcome> PropagationSyncTask::take_outcome() { return std::exchange(s_->outcome, std::nullopt); }
const std::vector<TransientId>& PropagationSyncTask::newly_handled_ids() const { return s_->newly_handled_ids; }
const std::optional<PropagationSyncOutcome>& PropagationSyncTask::outcome() const { return s_->outcome; }

std::optional<std::array<std::uint8_t, 16>> PropagationSyncTask::link_id() const {
  if (!s_->link_id) return std::nullopt;
  return s_->link_id->bytes;
}
std::optional<std::uint64_t> PropagationSyncTask::bound_interface() const { return s_->bound_interface; }
std::size_t PropagationSyncTask::staged_transport_count() const { return s_->outbox.staged(); }
std::uint64_t PropagationSyncTask::offered_count() const { return s_->offered_count; }
const std::vector<TransientId>& PropagationSyncTask::ids_in_transfer() const { return s_->ids_in_transfer; }

// ------------------------------------------------------------------ starting a sync

void PropagationSyncTask::State::enter(SyncState next) {
  state = next;
  state_since = clock->now();
}

// The range test relies on the order of the enum from LinkRequested to Transferring. It changes
// nothing but the state; the clean-up follows when tick reaches finish.
void PropagationSyncTask::State::fail_running() {
  if (state >= SyncState::LinkRequested && state <= SyncState::Transferring) state = SyncState::Failed;
}

// Clears what the last sync left in counters, offer and transfer. Pending sends and clean-ups
// stay, since they carry their own link id and their answers are still awaited; so do newly
// handled ids not yet taken.
void PropagationSyncTask::State::reset_per_sync() {
  outbox.clear();
  final_packet_queued = false;
  offer_generation.reset();
  offer_generation_processed = false;
  offered_count = 0;
  offer_request_id.reset();
  delivered_count = 0;
  delivered_bytes = 0;
  total_transfer_size = 0;
  transfer_started.reset();
  link_establishment_rate.reset();
  bound_interface.reset();
  offer_rx.reset();
  offer_inline.reset();
  drop_transfer();
}

// The ids in transfer are dropped without being recorded as handled, so messages cut off midway
// are not reported as such.
void PropagationSyncTask::State::drop_transfer() {
  batch_rx.reset();
  batch_inline.reset();
  active_transfer.reset();
  remaining_segments.clear();
  segments_rx.reset();  // a builder still running finds its receiver gone and stops
  segments_pending = 0;
  ids_in_transfer.clear();
  part_request_seen = false;
  reply_transfer.reset();
}

bool PropagationSyncTask::State::start_sync(const DestinationHash& peer) {
  const wire::DestHash destination(peer);
  cvn::link::Link fresh = cvn::link::Link::new_initiator(destination, 1, *clock);
  const wire::LinkId id = fresh.link_id();
  link.reset();
  link.emplace(std::move(fresh));
  link_id = id;
  pending_bind.reset();

  // The link id is registered before the request goes out, so that the peer's proof has a channel
  // to arrive on. Failed is assigned directly because the state is still Idle here, which
  // fail_running would leave unchanged.
  if (!queue(TransportMessage::RegisterDestination{std::string(kSyncLinkName), wire::DestHash(id.bytes), events_tx})) {
    log::warn("propagation sync transport is closed");
    state = SyncState::Failed;
    return false;
  }

  Bytes request = wire::pack_link_request(destination, link->handshake_payload());
  auto [reply_tx, reply_rx] = platform::oneshot::channel<std::expected<void, transport::LinkRequestDispatchError>>();
  if (!queue(TransportMessage::SendLinkRequest{
          transport::OutboundPacket{cvn::make_shared_bytes(std::move(request)), destination}, std::move(reply_tx)})) {
    log::warn("propagation sync transport closed before Link request");
    state = SyncState::Failed;
    return false;
  }
  // Stored once the request is accepted for sending. enter then starts one timeout that covers the
  // reply, the proof and the bind, as all three pass within LinkRequested.
  link_request_reply.emplace(std::move(reply_rx));
  enter(SyncState::LinkRequested);
  return true;
}

// ------------------------------------------------------------------ towards the actor

bool PropagationSyncTask::State::queue(TransportMessage message) {
  // Staged is a success too: the message waits locally for flush_outbox, and tick holds back the
  // sync's next step until the outbox is empty.
  switch (outbox.send(std::move(message))) {
    case OutboxAnswer::Sent:
    case OutboxAnswer::Staged: return true;
    case OutboxAnswer::Refused: break;
  }
  // With messages staged the refusal is the local queue's limit, which ends the sync; a closed
  // channel is left to the caller's step.
  if (!outbox.empty()) fail_running();
  return false;
}

void PropagationSyncTask::State::flush_outbox() {
  if (outbox.flush() == OutboxFlush::Closed) fail_running();
}

// True says no more than that the packet was queued. The actor's verdict comes later through
// poll_endpoint_sends, which uses the stored link id to tell whether it still concerns the current
// sync.
bool PropagationSyncTask::State::queue_endpoint_send(Bytes packet) {
  if (!link_id) return false;
  const wire::LinkId id = *link_id;
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointSendResult>();
  if (!queue(TransportMessage::SendLinkEndpoint{
          id, transport::LinkEndpointRole::Initiator,
          transport::LinkEndpointPacket{cvn::make_shared_bytes(std::move(packet)), id}, std::move(tx)})) {
    return false;
  }
  pending_sends.push_back(PendingEndpointSend{id, std::move(rx), false});
  return true;
}

// Sends the close and unbinds in one message. The record's final flag makes poll_endpoint_sends
// queue a separate unbind if this is refused. It needs link_id, so it must run before cleanup_sync
// clears that.
bool PropagationSyncTask::State::queue_final_packet(ByteSpan close_payload) {
  if (!link_id) return false;
  const wire::LinkId id = *link_id;
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointSendResult>();
  if (!queue(TransportMessage::SendLinkEndpointAndUnbind{
          id, transport::LinkEndpointRole::Initiator,
          transport::LinkEndpointPacket{
              cvn::make_shared_bytes(wire::pack_link_packet(id, PacketType::Data, PacketContext::LinkClose, close_payload)), id},
          std::move(tx)})) {
    return false;
  }
  pending_sends.push_back(PendingEndpointSend{id, std::move(rx), true});
  return true;
}

void PropagationSyncTask::State::queue_endpoint_cleanup(const wire::LinkId& id) {
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointUnbindResult>();
  if (queue(TransportMessage::UnbindLinkEndpoint{id, transport::LinkEndpointRole::Initiator, std::move(tx)})) {
    pending_cleanups.push_back(PendingEndpointCleanup{id, std::move(rx)});
  }
}

bool PropagationSyncTask::State::send_link_packet(PacketType type, PacketContext context, ByteSpan payload) {
  if (!link_id) return false;
  return queue_endpoint_send(wire::pack_link_packet(*link_id, type, context, payload));
}

void PropagationSyncTask::State::add_newly_handled(const TransientId& id) {
  if (handled_set.insert(id).second) newly_handled_ids.push_back(id);
}

void PropagationSyncTask::State::complete_sync_on_node() {
  if (!requested_peer || !node) return;
  const DestinationHash peer = *requested_peer;
  node->with([&](PropagationNode& n) { n.complete_sync(peer); });
}

// While no runtime is found the lookup is repeated on each call. Null makes prepare_and_send_offer
// do its work inline.
platform::Runtime* PropagationSyncTask::State::blocking_runtime() {
  if (runtime == nullptr) runtime = platform::Runtime::current();
  return runtime;
}

// ------------------------------------------------------------------ the tick

void PropagationSyncTask::State::tick() {
  // Answers are read before the timeout is checked, so a bind already answered moves the sync on
  // instead of timing out.
  poll_link_request();
  flush_outbox();
  poll_endpoint_control();

  // Just the two states that wait for the other side are timed here. The check stands before the
  // outbox test, so messages that cannot be sent do not hold off the timeout.
  if ((state == SyncState::LinkRequested || state == SyncState::OfferSent) && state_since &&
      platform::saturating_since(clock->now(), *state_since) > kSyncStepTimeout) {
    state = SyncState::Failed;
    finish();
    return;
  }
  // Staged messages must go first, so a running sync takes no further step. Complete and Failed
  // pass, because they have to reach finish.
  if (!outbox.empty() && state < SyncState::Complete) return;

  if (state >= SyncState::LinkRequested && state <= SyncState::Transferring) {
    if (!link || !link_id) {
      state = SyncState::Failed;
    } else {
      tick_link();
    }
  }

  switch (state) {
    case SyncState::Idle:
    case SyncState::LinkRequested: return;
    // The active transfer in this state is the offer itself, sent as a resource because it was too
    // large for a packet.
    case SyncState::OfferSent:
      if (active_transfer) drive_active_transfer();
      drive_reply_transfer();
      return;
    case SyncState::LinkReady: prepare_and_send_offer(); return;
    case SyncState::Transferring: drive_transfer(); return;
    case SyncState::Complete:
    case SyncState::Failed: finish(); return;
  }
}

void PropagationSyncTask::State::tick_link() {
  using Outcome = cvn::link::LinkTickOutcome;
  const Outcome outcome = link->tick();
  if (outcome.get<Outcome::KeepaliveDue>() != nullptr || outcome.get<Outcome::BecameStale>() != nullptr) {
    static constexpr std::uint8_t kKeepalive[] = {0xFF};
    if (!send_link_packet(PacketType::Data, PacketContext::Keepalive, kKeepalive)) state = SyncState::Failed;
  } else if (outcome.get<Outcome::EstablishmentTimedOut>() != nullptr) {
    state = SyncState::Failed;
  } else if (const auto* closed = outcome.get<Outcome::StaleClosed>()) {
    // The flag tells cleanup_sync that a close is already queued, so it neither clears the outbox
    // nor builds a second one. With an empty payload or a refusal it stays false and cleanup_sync
    // does the closing.
    if (!closed->close_payload.empty()) final_packet_queued = queue_final_packet(closed->close_payload);
    state = SyncState::Failed;
  }
}

// ------------------------------------------------------------------ the offer

void PropagationSyncTask::State::prepare_and_send_offer() {
  if (!requested_peer) {
    state = SyncState::Failed;
    return;
  }
  // This can run on several ticks in LinkReady, so preparation is started only when none is
  // running or ready. The snapshot is taken inside node->with, while the preparation itself
  // happens outside it.
  if (!offer_rx && !offer_inline) {
    if (!policy || policy->destination_hash != *requested_peer || !node) {
      state = SyncState::Failed;
      return;
    }
    SyncOfferPreparationSnapshot snapshot =
        node->with([&](PropagationNode& n) { return n.snapshot_sync_offer_preparation(*policy); });
    if (platform::Runtime* rt = blocking_runtime()) {
      auto [tx, rx] = platform::oneshot::channel<PreparedSyncOffer>();
      // The job owns its inputs and its sender: a cancel or clean-up may drop the receiver (or
      // the whole task) before it runs, and its result is then discarded.
      (void)rt->spawn_blocking([snapshot = std::move(snapshot), tx = std::move(tx)]() mutable {
        (void)std::move(tx).send(prepare_sync_offer_snapshot(snapshot));
      });
      offer_rx.emplace(std::move(rx));
    } else {
      offer_inline.emplace(prepare_sync_offer_snapshot(snapshot));
    }
  }

  std::optional<PreparedSyncOffer> prepared;
  if (offer_inline) {
    prepared = std::exchange(offer_inline, std::nullopt);
  } else if (offer_rx) {
    // While the answer is pending the state stays LinkReady and the next tick asks again. The
    // receiver is emptied once it has answered, which lets a refused install start over with a new
    // snapshot.
    auto r = offer_rx->try_recv();
    if (!r) {
      if (r.error() == platform::oneshot::TryRecvError::Pending) return;
      offer_rx.reset();
      state = SyncState::Failed;
      return;
    }
    offer_rx.reset();
    prepared.emplace(std::move(*r));
  }
  if (!prepared) {
    state = SyncState::Failed;
    return;
  }

  auto installed = node->with([&](PropagationNode& n) { return n.install_prepared_sync_offer(*prepared); });
  if (!installed) return;  // the node changed since the snapshot: prepared again on the next tick

  // The generation is kept for the outcome. The terminal ids are recorded before the empty check,
  // so they are reported even when nothing is left to offer.
  offer_generation = installed->offer_generation;
  offer_generation_processed = installed->complete;
  for (const auto& id : installed->terminal) add_newly_handled(id);

  const auto& ids = installed->offer.transient_ids;
  if (ids.empty()) {
    complete_sync_on_node();
    state = SyncState::Complete;
    return;
  }
  // The body is a two-element array of the peering key and the array of ids. Three ids give
  // array(2), the key as bin, array(3), then three bins.
  offered_count = ids.size();
  cvn::platform::msgpack::Writer body;
  body.array_header(2).bin(installed->offer.peering_key).array_header(static_cast<std::uint32_t>(ids.size()));
  for (const auto& id : ids) body.bin(id);

  if (!link) {
    state = SyncState::Failed;
    return;
  }
  static constexpr std::string_view kPath = kOfferPath;
  const ByteSpan path(reinterpret_cast<const std::uint8_t*>(kPath.data()), kPath.size());
  auto request = link->prepare_request(path, ByteSpan(body.bytes()), kOfferRequestTimeout);
  if (!request) {
    state = SyncState::Failed;
    return;
  }
  auto token = link->encrypt(request->first);
  // prepare_request has already entered the request in the link, so it must be failed there before
  // giving up.
  if (!token) {
    (void)link->fail_pending_request(request->second);
    state = SyncState::Failed;
    return;
  }
  Bytes packet = wire::pack_link_packet(*link_id, PacketType::Data, PacketContext::Request, *token);
  // The limit applies to the packed packet, so encryption and header count. The resource is built
  // from the plaintext and not from the token, and the request keeps the id that prepare_request
  // gave it.
  if (packet.size() > transport::kMaxLinkEndpointPacket) {
    // More ids than one packet holds: the request goes as a resource, answered as any request.
    if (!start_offer_resource(request->first, request->second)) {
      state = SyncState::Failed;
      return;
    }
    offer_request_id = request->second;
    enter(SyncState::OfferSent);
    // tick has already chosen its branch for LinkReady, so the transfer is driven here instead of
    // a tick later.
    drive_active_transfer();
    return;
  }
  // A request sent as one packet goes by the packet's truncated hash, known only after encryption
  // and packing and taken before the packet is moved. The link's record and offer_request_id both
  // get it, since handle_inbound_packet drops a response under a different id.
  const wire::TruncatedHash packet_id = wire::hash::truncated_packet_hash(packet, wire::HeaderType::Header1);
  cvn::link::RequestId pending_id{};
  std::copy(packet_id.bytes.begin(), packet_id.bytes.end(), pending_id.begin());
  link->update_pending_request_id(request->second, pending_id);
  if (!queue_endpoint_send(std::move(packet))) {
    state = SyncState::Failed;
    return;
  }
  offer_request_id = pending_id;
  enter(SyncState::OfferSent);
}

// ------------------------------------------------------------------ finishing

void PropagationSyncTask::State::finish() {
  // The outcome is built before the state returns to Idle, as the state still tells success from
  // failure. One already present is kept. A failed sync reports the establishment rate but leaves
  // offer and delivery figures at their defaults.
  if (!outcome && requested_peer) {
    PropagationSyncOutcome result;
    result.peer_destination_hash = *requested_peer;
    result.failed = state != SyncState::Complete;
    result.link_establishment_rate = link_establishment_rate;
    if (!result.failed) {
      result.offer_generation = offer_generation;
      result.offer_generation_processed = offer_generation_processed;
      result.offered_count = offered_count;
      result.delivered_count = delivered_count;
      result.delivered_bytes = delivered_bytes;
      // Bits per second from the start of the transfer until now: 500,000 bytes in 4 seconds give
      // 8 * 500,000 / 4 = 1,000,000. No elapsed time gives 0.0 rather than a division by zero.
      if (delivered_count > 0 && transfer_started) {
        const double seconds =
            std::chrono::duration<double>(platform::saturating_since(clock->now(), *transfer_started)).count();
        result.sync_transfer_rate = seconds > 0.0 ? 8.0 * static_cast<double>(total_transfer_size) / seconds : 0.0;
      }
    }
    outcome = result;
  }
  cleanup_sync();
  state = SyncState::Idle;
}

// Queues at most one close packet for the link, then drops what is tied to it. It leaves the state
// to the caller and keeps pending sends and clean-ups, whose answers arrive later.
void PropagationSyncTask::State::cleanup_sync() {
  link_request_reply.reset();
  // A request still staged would open a link that no one waits for. It is removed on its own
  // because the branch with a queued close must not clear the whole outbox.
  outbox.discard_staged_if([](const TransportMessage& m) { return m.is<TransportMessage::SendLinkRequest>(); });

  bool last_packet_on_its_way = false;
  if (final_packet_queued) {
    final_packet_queued = false;
    last_packet_on_its_way = true;
  } else {
    // Cleared before the teardown, or the new close packet would be thrown out along with the old
    // messages.
    outbox.clear();
    if (link_id && link) {
      if (auto payload = link->teardown(cvn::link::CloseReason::InitiatorClosed)) {
        last_packet_on_its_way = queue_final_packet(*payload);
      }
    }
  }
  // Emptying link_id makes later answers for this link count as not current. The separate unbind
  // is for the case without a close packet, which would have unbound the endpoint itself.
  if (const auto old = std::exchange(link_id, std::nullopt); old && !last_packet_on_its_way) {
    queue_endpoint_cleanup(*old);
  }

  pending_bind.reset();
  link.reset();
  offer_rx.reset();
  offer_inline.reset();
  offer_request_id.reset();
  drop_transfer();
  state_since.reset();
}

}  // namespace epistra::propagation::propagation_sync

namespace epistra::propagation::propagation_sync {

bool PropagationSyncTask::cancel_peer_sync(const DestinationHash& peer) {
  State& s = *s_;
  const bool current = s.requested_peer == peer;
  if (!current && (!s.policy || s.policy->destination_hash != peer)) return false;
  // Has to come before the state is set to Idle below, since a state other than Idle is what shows
  // that there is a link to close.
  if (current && s.state != SyncState::Idle) s.cleanup_sync();
  if (s.node) s.node->with([&](PropagationNode& n) { n.sync_sessions().erase(peer); });

  s.requested_peer.reset();
  s.policy.reset();
  s.offer_rx.reset();
  s.offer_inline.reset();
  s.drop_transfer();
  s.offered_count = 0;
  s.delivered_count = 0;
  s.delivered_bytes = 0;
  s.total_transfer_size = 0;
  s.offer_generation.reset();
  s.offer_generation_processed = false;
  s.transfer_started.reset();
  s.link_establishment_rate.reset();
  // A cancelled sync reports nothing: ids and outcome not yet taken are discarded, and with the
  // outcome gone a new sync can be requested at once. Answers for the old link are still polled,
  // because tick does so in Idle as well.
  s.newly_handled_ids.clear();
  s.handled_set.clear();
  s.outcome.reset();
  s.state = SyncState::Idle;
  s.state_since.reset();
  return true;
}

}  // namespace epistra::propagation::propagation_sync
