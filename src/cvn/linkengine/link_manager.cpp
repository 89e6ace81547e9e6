// The link manager's record, its task and the destination events it handles, link requests (the
// responder side of the handshake) above all.
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/linkengine/link_manager_internal.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/wire/header.hpp"

#include <exception>
#include <string_view>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using link_manager_internal::note_refusal;
using transport::DestinationEvent;
using transport::TransportMessage;

// Turns whichever alternative v_ holds into text through std::visit, which requires an overload
// for each alternative, so a new error kind does not compile until it has its message here. The
// two kinds that wrap a lower-level error append that error's own text.
std::string DestinationControlError::message() const {
  struct Visitor {
    std::string operator()(const NoDestination&) const { return "link manager does not own a destination"; }
    std::string operator()(const NoSigningIdentity&) const { return "link manager does not own a signing identity"; }
    std::string operator()(const DestinationOperation& e) const {
      return "destination operation failed: " + e.error.message();
    }
    std::string operator()(const RatchetPersistence& e) const {
      return "destination ratchet persistence failed: " + e.error.message();
    }
    std::string operator()(const CallerRatchetMismatch&) const {
      return "caller-supplied announce ratchet does not match the managed ring";
    }
    std::string operator()(const TransportUnavailable&) const { return "transport channel is full or closed"; }
  };
  return std::visit(Visitor{}, v_);
}

namespace link_manager {

// Splits a registration in two: the message, carrying the actor's side, goes out with a
// non-waiting send, and the receiver goes back to the caller, who hands it to with_destination.
// The receiver is returned even when the send failed, so a caller learns of that only from the
// log.
platform::mpsc::Receiver<DestinationEvent> register_destination(transport::TransportMessageSender transport,
                                                               const wire::DestHash& destination_hash,
                                                               const std::string& name) {
  auto registration =
      transport::destination_registration(destination_hash, name, link_manager_limits::kDestinationEventCapacity);
  // The capacity is a non-zero constant, so the channel is always made.
  auto result = transport.try_send(std::move(registration->message));
  if (!result) {
    log::warn("failed to register destination with transport; packets will not be delivered",
              {log::Field::hex("dest", destination_hash.bytes), {"err", result.error().is_full() ? "full" : "closed"}});
  }
  return std::move(registration->events);
}

}  // namespace link_manager

// Stores the clock as a pointer, so the clock must outlive the manager. The lifecycle pair is
// taken apart here: the sender is handed to the actor with a bind, and run reads the receiver.
LinkManager::LinkManager(transport::TransportMessageSender transport_tx,
                         platform::mpsc::Receiver<DestinationEvent> events, LifecycleChannel lifecycle,
                         const Clock& clock)
    : transport(std::move(transport_tx)),
      destination_events(std::move(events)),
      lifecycle_tx(std::move(lifecycle.first)),
      lifecycle_rx(std::move(lifecycle.second)),
      clock_(&clock) {}

LinkManager::~LinkManager() = default;

// Clones the identity separately for the destination and for the manager, so the caller keeps its
// own. If the destination cannot be made, destination_hash keeps its initial value and
// handle_link_request returns at its destination check.
std::unique_ptr<LinkManager> LinkManager::with_destination(transport::TransportMessageSender transport,
                                                          platform::mpsc::Receiver<DestinationEvent> events,
                                                          const identity::Identity& identity, const std::string& name,
                                                          std::optional<crypto::Ed25519PrivateKey> signing_key,
                                                          const Clock& clock) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new handed
  // straight to the unique_ptr.
  std::unique_ptr<LinkManager> m(
      new LinkManager(std::move(transport), std::move(events),
                      platform::mpsc::unbounded_channel<transport::LinkEndpointLifecycleEvent>(), clock));
  m->app_name = name;
  m->signing_key = std::move(signing_key);
  auto destination = identity::Destination::create(identity.clone(), identity::Direction::Inbound,
                                                   identity::DestinationType::Single, name);
  if (destination) {
    m->destination_hash = destination->hash();
    m->destination.emplace(std::move(*destination));
  } else {
    log::error("Destination::new() failed — link manager will not accept links",
               {{"error", destination.error().message()}, {"app_name", name}});
  }
  // Only an identity with a private key is kept, so a set identity member means that the manager
  // can sign. handle_link_request relies on this when it falls back from signing_key to the
  // identity.
  if (identity.has_private_key()) m->identity.emplace(identity.clone());
  return m;
}

// Ownership moves into the coroutine's frame, so the manager lives as long as the task does and
// the caller keeps no access to it.
platform::JoinHandle<void> LinkManager::spawn(platform::Runtime& runtime, std::unique_ptr<LinkManager> manager) {
  return runtime.spawn_on(runtime.make_strand(), run(std::move(manager)));
}

// Each pass after the first waits for one source, lets its callback change the record, collects
// and starts handler jobs, and then does the same upkeep whatever the wake was. Callbacks can
// therefore leave messages staged and rely on the upkeep to send them. Once the event channel
// ends, a second loop drains the endpoints, and the handler jobs are waited for last.
asio::awaitable<void> LinkManager::run(std::unique_ptr<LinkManager> manager) {
  LinkManager& self = *manager;
  const Clock& clock = *self.clock_;
  self.run_handlers_off_task = true;
  platform::Interval interval(link_manager_limits::kTickInterval, platform::MissedTickBehavior::Burst, clock);
  // One timer serves all waiting inbound packets. It is set again at the end of each pass, because
  // a callback or the upkeep may have added or settled a packet and so moved the deadline.
  platform::Sleep deadline(self.inbound_packet_deadline(), clock);
  platform::Selector select(platform::SelectOrder::RandomStart);  // seeded by the runtime
  // This wait and the next keep a pointer to the manager's vector, not a copy, so entries added or
  // removed during a pass are seen by the next select. Over an empty vector they are never ready
  // and simply leave the wake to the other sources.
  DispatchWait dispatches(self.pending_inbound_packets);
  HandlerJobWait handler_jobs(self.running_handler_calls);
  enum class Step { Continue, Shutdown };

  // The first upkeep runs before the first wait.
  bool first = true;
  for (;;) {
    if (!first) {
      Step step = co_await select(
          platform::on(*self.deferred_notify,
                       [&](std::monostate) {
                         self.poll_deferred_requests();
                         return Step::Continue;
                       }),
          platform::on(*self.receipt_notify,
                       [&](std::monostate) {
                         // The receipt notify, an actor answer and the expired deadline all lead
                         // to the same poll, which looks at the pending packets as a whole, so
                         // none of the three wakes has to say which packet it concerns.
                         self.poll_inbound_packet_receipts();
                         return Step::Continue;
                       }),
          platform::on(dispatches,
                       [&](std::monostate) {
                         // The check that made this source ready has stored the actor's answer in
                         // its entry, and this poll is what consumes it.
                         self.poll_inbound_packet_receipts();
                         return Step::Continue;
                       }),
          platform::on(deadline,
                       [&](auto) {
                         self.poll_inbound_packet_receipts();
                         return Step::Continue;
                       }),
          platform::on(self.destination_events,
                       [&](std::optional<DestinationEvent> event) {
                         // An empty event means that the destination's event channel has ended.
                         // This is the only way out of the loop; an empty lifecycle event below is
                         // just ignored.
                         if (!event) return Step::Shutdown;
                         self.handle_event(std::move(*event));
                         return Step::Continue;
                       }),
          platform::on(self.lifecycle_rx,
                       [&](std::optional<transport::LinkEndpointLifecycleEvent> event) {
                         if (event) self.handle_endpoint_terminal(*event);
                         return Step::Continue;
                       }),
          platform::on(interval,
                       [&](platform::Instant) {
                         self.tick();
                         return Step::Continue;
                       }),
          platform::on(handler_jobs, [](std::monostate) { return Step::Continue; }));
      // Leaves before the jobs are collected and before the upkeep. The drain loop below takes
      // over the endpoint work, and end_handler_calls takes care of the jobs.
      if (step == Step::Shutdown) break;
      // Handler jobs run beside the loop: a slow handler holds back only its own answer.
      (void)self.reap_handler_calls();
      // Comes after the collecting, because ended jobs free places under the job limit and queued
      // calls can take them in the same pass. The handler_jobs source has an empty callback for
      // this reason: its wake alone is enough to get here.
      self.start_pending_handler_calls();
    }
    first = false;
    // Polling goes before the flushes, so control messages staged while polling can leave in this
    // pass instead of waiting for the next wake.
    self.poll_link_endpoints();
    self.flush_pending_link_control();
    self.flush_pending_destination_announces();
    self.flush_pending_legacy_terminal_notifications();
    deadline.reset(self.inbound_packet_deadline());
  }

  // Shutdown: every link goes, and the task waits until the actor has taken over or released every
  // endpoint, retrying on a short step while its channel is open.
  self.close_all_active_links(link::CloseReason::DestinationClosed);
  for (;;) {
    // The first flush sends what closing the links, or the previous round, has staged and makes
    // room; the flush after the poll sends what the poll itself has staged. Only then does the
    // drained check give a true picture of what is left.
    self.flush_pending_link_control();
    self.poll_link_endpoints();
    self.flush_pending_link_control();
    if (self.endpoint_work_drained()) break;
    // With the channel closed no answer can come any more, so waiting for the tables to empty
    // could go on forever. What is left is dropped instead.
    if (self.transport.is_closed()) {
      self.drain_after_transport_closed();
      break;
    }
    co_await platform::sleep(link_manager_limits::kShutdownDrainRetry, clock);
  }
  // The coroutine still owns the manager during this wait, so the reference stays valid until the
  // last job has ended.
  co_await end_handler_calls(self);
}

// Looks only at the five tables of work that still depends on the actor. Active links, ownership
// records and generations are not counted, so true does not mean that the manager holds no links;
// the shutdown path closes those first.
bool LinkManager::endpoint_work_drained() const {
  return pending_binds.empty() && pending_sends.empty() && pending_cleanups.empty() && pending_control.empty() &&
         tombstones.empty();
}

// Gives up all endpoint work once the actor has gone. The counts are logged first because clearing
// the tables would lose them. Afterwards endpoint_work_drained is true, and active_links is left
// as it was.
void LinkManager::drain_after_transport_closed() {
  log::warn("transport closed before Link endpoint shutdown ownership could drain",
            {{"pending_binds", pending_binds.size()},
             {"pending_sends", pending_sends.size()},
             {"pending_cleanups", pending_cleanups.size()},
             {"pending_control", pending_control.size()},
             {"tombstones", tombstones.size()}});
  // Each bind also holds its link's registration and proof messages, so dropping it means that
  // neither is sent.
  pending_binds.clear();
  for (auto& send : pending_sends) {
    // Closing tells the sending side that nobody waits for the answer. The receiver is optional,
    // so an entry without one is merely dropped.
    if (send.receiver) send.receiver->close();
  }
  pending_sends.clear();
  for (auto& cleanup : pending_cleanups) {
    if (cleanup.receiver) cleanup.receiver->close();
  }
  pending_cleanups.clear();
  pending_control.clear();
  tombstones.clear();
  endpoint_ownership.clear();
  endpoint_generations.clear();
}

// Picks the branch at compile time from the event's type. The event is taken by value, so a branch
// may move its buffers out. A new kind of event needs its own branch here: without one it still
// compiles and is ignored.
void LinkManager::handle_event(DestinationEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, DestinationEvent::InboundPacket>) {
          handle_inbound_packet_with_metrics(std::move(e.raw), e.interface_id, e.owner, e.metrics);
        } else if constexpr (std::is_same_v<E, DestinationEvent::LinkRequest>) {
          handle_link_request(e);
        } else if constexpr (std::is_same_v<E, DestinationEvent::LinkEstablished>) {
          if (link_established_tx) (void)link_established_tx->try_send(e.link_id);
          log::debug("link established event", {{"link_id", e.link_id.to_hex()}});
        } else if constexpr (std::is_same_v<E, DestinationEvent::LinkClosed>) {
          // The two flags are teardown_requested and teardown_staged, in that order. The result
          // keeps the log line to events that really closed a link.
          if (close_active_link_inner(e.link_id, link::CloseReason::InitiatorClosed, true, false)) {
            log::debug("link closed", {{"link_id", e.link_id.to_hex()}});
          }
        } else if constexpr (std::is_same_v<E, DestinationEvent::DeliveryProof>) {
          if (delivery_proof_tx) {
            auto sent = delivery_proof_tx->try_send(DestinationDeliveryProof{e.message_id, e.rtt});
            // A closed receiver is told apart from a full one before note_refusal is reached. The
            // short circuit matters: output_items is handed to note_refusal only for a full
            // output, and its result decides whether this drop is logged.
            if (!sent && !sent.error().is_full()) {
              log::warn("destination delivery-proof receiver closed", {{"msg_id", e.message_id}});
            } else if (!sent && note_refusal(refusals.output_items)) {
              log::warn("destination delivery proof dropped: its output is full",
                        {{"msg_id", e.message_id}, {"dropped", refusals.output_items}});
            }
          } else {
            log::debug("delivery proof has no application receiver", {{"msg_id", e.message_id}});
          }
        } else if constexpr (std::is_same_v<E, DestinationEvent::AnnounceRequested>) {
          // The application's handler takes over ordinary announce requests only. A path response,
          // or a request while no handler is installed, is answered by the manager itself, with
          // neither application data nor a ratchet supplied by the caller.
          if (!e.request.path_response && announce_handler) {
            run_announce_handler();
            return;
          }
          (void)send_destination_announce(e.request, std::nullopt, std::nullopt);
        }
      },
      event.value);
}

void LinkManager::run_announce_handler() {
  // An exception must not end the task: its links and endpoints would stay behind in the actor.
  try {
    // An empty std::function throws std::bad_function_call, which is caught below like a handler's
    // own exception. Callers get no sign of a failure beyond the log.
    announce_handler();
  } catch (const std::exception& e) {
    log::error("announce handler panicked", {{"error", e.what()}});
  } catch (...) {
    log::error("announce handler panicked");
  }
}

// Returns the current number and moves on to the next, skipping 0 on overflow: after
// 18446744073709551615 has been handed out, the next is 1. A generation of 0 therefore remains the
// default of an ownership record that was never assigned one.
std::uint64_t LinkManager::take_endpoint_generation() {
  std::uint64_t generation = next_endpoint_generation;
  next_endpoint_generation =
      next_endpoint_generation == std::numeric_limits<std::uint64_t>::max() ? 1 : next_endpoint_generation + 1;
  return generation;
}

// Goes from cheap checks to costly ones: header, destination, limits, key work, duplicate check,
// then the channel slot. Until all have passed, only refusal counters change, and a refused peer
// gets no answer. After that the link is recorded, its endpoint bind is started, and the
// registration and proof are parked in pending_binds.
void LinkManager::handle_link_request(const DestinationEvent::LinkRequest& request) {
  const Bytes& raw = *request.raw;
  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed) return;
  const auto& [header, header_len] = *parsed;
  // Equality is refused too, since a packet that is all header has nothing to build a link from.
  // With a 19-byte header, 19 bytes stop here, while 20 go on with a one-byte payload for the
  // handshake to judge.
  if (raw.size() <= header_len) {
    if (note_refusal(refusals.malformed_link_requests)) {
      log::warn("link request has no payload data", {{"refused", refusals.malformed_link_requests}});
    }
    return;
  }
  if (!destination || !destination->accepts_link_requests) {
    log::debug("link request rejected — destination not accepting links");
    return;
  }
  // The owner's optional limit, counted apart from the built-in one below, which holds even when
  // this is unset. A limit of 8 refuses a request while 8 links are held, and a limit of 0 refuses
  // them all. Links still waiting for their bind count as well, because they enter active_links
  // before it is answered.
  if (link_limit && active_links.size() >= *link_limit) {
    ++link_requests_refused;
    if (transport::worth_reporting(link_requests_refused)) {
      log::warn("link request refused — link limit reached",
                {{"limit", *link_limit}, {"refused", link_requests_refused}});
    }
    return;
  }
  const ByteSpan payload = ByteSpan(raw).subspan(header_len);

  // The caps come before any key work, so a flood of requests costs a look-up each.
  if (active_links.size() >= link_manager_limits::kLinksPerManager) {
    if (note_refusal(refusals.links)) {
      log::warn("link request refused: the destination holds as many links as it may",
                {{"links", active_links.size()}, {"refused", refusals.links}});
    }
    return;
  }
  // Counted per interface, so requests flooding in on one interface do not use up the allowance of
  // another. An interface without an entry has no half-open links and passes; find, unlike the
  // subscript operator, adds no entry for it.
  if (auto half_open = half_open_links.find(request.interface_id);
      half_open != half_open_links.end() && half_open->second >= link_manager_limits::kHalfOpenLinksPerInterface) {
    if (note_refusal(refusals.half_open_links)) {
      log::warn("link request refused: too many links on its interface still wait for their RTT packet",
                {{"interface_id", request.interface_id},
                 {"half_open", half_open->second},
                 {"refused", refusals.half_open_links}});
    }
    return;
  }

  // A configured signing_key takes precedence over the identity. The outer optional only lets two
  // branches fill one variable: the branch with no signer returns, so the check below can
  // dereference it.
  std::optional<std::expected<link::Link, link::HandshakeError>> built;
  if (signing_key) {
    built.emplace(link::Link::new_responder(payload, *signing_key, destination_hash, header.hops, *clock_));
  } else if (identity) {
    // The identity signs the proof; it is shared with the signer, which outlives this call.
    auto signer_identity = std::make_shared<identity::Identity>(identity->clone());
    link::Signer signer = [signer_identity](ByteSpan data) { return signer_identity->sign(data); };
    // The public key given here and the signer above must come from the same identity, or the
    // signature would not match the key.
    built.emplace(link::Link::new_responder_inner(payload, identity->ed25519_public_key().to_bytes(),
                                                  destination_hash, header.hops, std::nullopt, signer, *clock_));
  } else {
    log::warn("link request received but no identity signer configured");
    return;
  }
  // A failed handshake shares its counter with requests that have no payload, so the logged number
  // covers both.
  if (!*built) {
    if (note_refusal(refusals.malformed_link_requests)) {
      log::warn("link handshake failed",
                {{"error", built->error().message()}, {"refused", refusals.malformed_link_requests}});
    }
    return;
  }
  link::Link link = std::move(**built);
  // Copied out because the link itself is moved into active_links further down, while its id is
  // needed until the end.
  const wire::LinkId link_id = link.link_id();
  const std::string link_hex = link_id.to_hex();

  // The id is known only once the link is built, so this check cannot come before the key work. An
  // id counts as taken while it is active, waits for a bind, owns an endpoint or is still being
  // finalized. Accepting it again would replace the generation that the earlier endpoint's record
  // carries.
  if (active_links.contains(link_id) || pending_binds.contains(link_id) || endpoint_ownership.contains(link_id) ||
      tombstones.contains(link_id)) {
    log::debug("ignoring duplicate Link request for an existing responder Link", {{"link_id", link_hex}});
    return;
  }

  // A view of bytes that belong to the link, so it must be packed and logged before the link is
  // moved.
  const ByteSpan proof_data = link.handshake_payload();
  Bytes proof = pack_link_packet(link_id, wire::PacketType::Proof, wire::PacketContext::Lrproof, proof_data);
  // Taken now because the buffer is moved into the proof message below, and the pending bind still
  // needs the length.
  const std::size_t proof_len = proof.size();
  log::info("link proof packet built",
            {{"link_id", link_hex}, {"proof_len", proof_len}, {"proof_data_len", proof_data.size()}});

  // Without a dispatch handle the bind travels on the actor's channel; its slot is held first, so
  // a full channel refuses the request before anything is recorded.
  std::optional<platform::mpsc::Permit<TransportMessage>> permit;
  if (!dispatch_handle) {
    auto reserved = transport.try_reserve();
    if (!reserved) {
      log::warn("link request rejected — transport queue cannot bind Link endpoint",
                {{"link_id", link_hex},
                 {"error", reserved.error() == platform::ReserveError::Full ? "full" : "closed"}});
      return;
    }
    permit.emplace(std::move(*reserved));
  }

  // Taken only after the last check that can refuse without leaving a trace. The same number goes
  // into endpoint_generations and into the pending bind's ownership, and the two must agree for
  // the bind to be recognised as this link's.
  const std::uint64_t generation = take_endpoint_generation();
  endpoint_generations[link_id] = generation;
  // emplace would keep an entry that is already there. After the duplicate check this finds
  // nothing, but it ensures that the entry stored next is the new link.
  active_links.erase(link_id);
  active_links.emplace(link_id, ActiveLink{.link = std::move(link),
                                           .endpoint_token = std::nullopt,
                                           .request_interface = request.interface_id,
                                           .request_owner = request.owner,
                                           .metrics = request.metrics,
                                           .resource_strategy = resource_strategy,
                                           .channel = std::nullopt,
                                           .hops = std::nullopt,
                                           .physical = {},
                                           .inbound_transfers = {},
                                           .outbound_transfers = {},
                                           .queued_segments = {},
                                           .segment_assemblies = {},
                                           .segment_routes = {},
                                           .channel_opened = false,
                                           .awaited_proofs = {},
                                           .half_open = true});
  // Goes together with half_open = true above: the flag and this count have to change as a pair,
  // or the interface's allowance drifts. settle_half_open is the other side of it.
  ++half_open_links[request.interface_id];
  if (destination) destination->incoming_link_request(link_id);

  const transport::LinkEndpointBinding binding{.interface_owner = request.owner,
                                               .link_id = link_id,
                                               .interface_id = request.interface_id,
                                               .role = transport::LinkEndpointRole::Responder};

  std::optional<ResponderBindReceiver> receiver;
  if (dispatch_handle) {
    auto receipt = dispatch_handle->try_bind(binding, lifecycle_tx);
    if (!receipt) {
      // By now the link is recorded and counted as half-open, so a refused bind goes through the
      // close path instead of a bare erase. Returning here also means that no bind is left pending
      // and the proof is never sent.
      close_active_link_inner(link_id, link::CloseReason::DestinationClosed, false, false);
      return;
    }
    receiver.emplace(std::make_unique<transport::LinkEndpointDispatchBindReceipt>(std::move(*receipt)));
  } else {
    auto [reply_tx, reply_rx] = platform::oneshot::channel<transport::LinkEndpointBindResult>();
    // Uses the slot reserved before anything was recorded, so a full channel cannot refuse the
    // bind at this point.
    permit->send(TransportMessage::BindLinkEndpoint{
        .binding = binding, .lifecycle = lifecycle_tx, .reply = std::move(reply_tx)});
    receiver.emplace(std::move(reply_rx));
  }

  TransportMessage register_message(TransportMessage::RegisterLink{.stamp = request.owner,
                                                                   .link_id = link_id,
                                                                   .destination = destination_hash,
                                                                   .interface_id = request.interface_id,
                                                                   .next_hop = std::nullopt,
                                                                   .initiator = false,
                                                                   .hops = header.hops});
  // Addressed to the link id in the place of a destination hash, because packets on a link carry
  // the link's id as their address. It goes out on the interface that brought the request.
  TransportMessage proof_message(TransportMessage::OutboundAttached{
      .packet = transport::OutboundPacket{.raw = make_shared_bytes(std::move(proof)),
                                          .destination = wire::DestHash(link_id.bytes)},
      .interface_id = request.interface_id});
  // From here poll_link_endpoints has to carry the link on. Until the bind is answered the link
  // sits in active_links without an endpoint token, and shutdown does not count as drained while
  // this entry exists.
  pending_binds.emplace(link_id, PendingResponderEndpointBind{.ownership = {binding, generation},
                                                              .receiver = std::move(*receiver),
                                                              .register_message = std::move(register_message),
                                                              .proof_message = std::move(proof_message),
                                                              .proof_len = proof_len});
  log::info("link request handled — ECDH handshake complete, link registered, proof sent",
            {{"link_id", link_hex}, log::Field::hex("dest", destination_hash.bytes), {"request_hops", header.hops}});
}

}  // namespace cvn::linkengine
