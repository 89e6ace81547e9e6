// The command interface of a running link manager: the loop that serves a bounded command channel
// beside the manager's own upkeep, the commands themselves and the sends they make. Every command
// failure travels back only on its reply; nothing here waits for room in the actor's channel.
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/linkengine/link_manager_internal.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/wire/hash.hpp"

#include <algorithm>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using namespace link_manager_internal;
using transport::TransportMessage;

namespace {

// A Stale link passes as well as an Active one, so a send is refused with LinkNotActive only in
// the remaining states. The packet, payload and resource sends below ask this before they encrypt,
// reserve or start anything, so that refusal leaves nothing behind to undo.
bool command_link_usable(const link::Link& link) {
  const link::LinkState state = link.state();
  return state == link::LinkState::Active || state == link::LinkState::Stale;
}

// Delivers a reply when the command carries a sender; true when the value was handed over (or
// nobody asked for it).
template <class T>
bool deliver_command_reply(std::optional<platform::oneshot::Sender<T>>& reply, T value) {
  // An absent sender counts as delivered, because handle_command reads false as "the requester has
  // gone" and then takes the send back. A fire-and-forget command must not be cancelled that way.
  if (!reply) return true;
  // Sending consumes the sender, so it is moved out and the optional emptied first. A second call
  // for the same command would find no sender and return true without sending.
  auto sender = std::move(*reply);
  reply.reset();
  return std::move(sender).send(std::move(value)).has_value();
}

// A requester that asked for a reply and has already gone away wants nothing sent.
template <class T>
bool command_requester_gone(const std::optional<platform::oneshot::Sender<T>>& reply) {
  // A command that never carried a sender is not "gone": its send goes ahead. The answer holds
  // only for this moment, as the receiver may still be dropped while the send is made, which is
  // why handle_command also looks at the result of the delivery.
  return reply && reply->is_closed();
}

}  // namespace

// The visitor has one overload for each kind of error and no catch-all, so a new alternative in
// the variant fails to compile until it is given a text here.
std::string LinkSendError::message() const {
  struct Visitor {
    std::string operator()(const LinkNotFound&) const { return "link not found"; }
    std::string operator()(const LinkNotActive&) const { return "link is not active"; }
    std::string operator()(const NoSessionKeys&) const { return "link session keys are unavailable"; }
    std::string operator()(const NoSigningIdentity&) const { return "the manager has no signing identity"; }
    std::string operator()(const IdentificationUnavailable&) const {
      return "link identification is unavailable for this link role or state";
    }
    std::string operator()(const TransportUnavailable&) const { return "transport channel is full or closed"; }
    std::string operator()(const ResourceNotStarted&) const { return "resource transfer could not be started"; }
  };
  return std::visit(Visitor{}, v_);
}

// ---------------------------------------------------------------- the loop

namespace {

// Ready while a channel holds an item, taking none: the pass after the wake takes them in its own
// order and share. A closed, drained channel never wakes the loop (the short sleep notices it).
template <class T>
class QueuedItems {
 public:
  // The receiver is borrowed, not owned, and must outlive this object. In run_with_commands both
  // receivers do: one is a parameter of the coroutine, the other a member of the manager that is
  // reset last.
  explicit QueuedItems(platform::mpsc::Receiver<T>& rx) : rx_(&rx) {}
  using select_item = std::monostate;
  using select_arm = platform::detail::EcArm;
  // Reports only that something is queued. If it took the item here, the item would bypass the
  // loop's rules: commands before events, and a bounded number of events in a pass.
  std::optional<select_item> select_try() {
    if (rx_->is_empty()) return std::nullopt;
    return std::monostate{};
  }
  // The wake-up is registered with the receiver itself, so an item that arrives while the loop is
  // suspended ends the wait, and the item stays in the channel.
  void select_start(select_arm& arm, const std::shared_ptr<platform::detail::SelectWaker>& waker) {
    rx_->select_start(arm, waker);
  }

 private:
  platform::mpsc::Receiver<T>* rx_;
};

}  // namespace

// Hands the manager and the command receiver over to the coroutine, which owns both until it ends.
// It is spawned on a strand of its own, so the loop's steps never run at the same time as other
// work on that strand.
platform::JoinHandle<void> LinkManager::spawn_with_commands(platform::Runtime& runtime,
                                                            std::unique_ptr<LinkManager> manager,
                                                            platform::mpsc::Receiver<LinkManagerCommand> commands) {
  return runtime.spawn_on(runtime.make_strand(), run_with_commands(std::move(manager), std::move(commands)));
}

asio::awaitable<void> LinkManager::run_with_commands(std::unique_ptr<LinkManager> manager,
                                                     platform::mpsc::Receiver<LinkManagerCommand> commands) {
  // The reference stays valid through the loop and the shutdown drain because the coroutine frame
  // owns the manager and gives it up only in its last statement. The clock is borrowed from the
  // manager in the same way.
  LinkManager& self = *manager;
  const Clock& clock = *self.clock_;
  self.run_handlers_off_task = true;
  // Ticks land on whole seconds from the start, whatever instant the wake that runs them has.
  platform::Instant last_tick = clock.now();
  // Set once every link was closed because the destination went away; commands are still served.
  bool links_closed = false;
  platform::Selector select(platform::SelectOrder::RandomStart);  // seeded by the runtime
  DispatchWait dispatches(self.pending_inbound_packets);
  HandlerJobWait handler_jobs(self.running_handler_calls);
  platform::Sleep wakeup(clock.now(), clock);
  // A command or an event is taken as it arrives: a resource window's last part is answered with
  // the next request at once, not on the next short wake.
  QueuedItems queued_commands(commands);
  QueuedItems queued_events(self.destination_events);

  // Each pass does the manager's upkeep, serves the waiting commands, takes a bounded share of
  // events, runs a due tick and then suspends until something is ready. The select arms mostly
  // just return true: they end the wait, and the work is done by the next pass in the fixed order
  // above. Only the deferred request arm does its polling at once.
  for (;;) {
    self.poll_link_endpoints();
    self.flush_pending_link_control();
    self.flush_pending_destination_announces();
    self.flush_pending_legacy_terminal_notifications();

    // A burst of commands is served before any new destination event of the same pass.
    bool shutdown = false;
    // Drains without waiting until the channel is momentarily empty. A false from handle_command
    // means Shutdown, and the commands queued behind it are not served.
    while (auto command = commands.try_recv()) {
      if (!self.handle_command(std::move(*command))) {
        shutdown = true;
        break;
      }
    }
    if (shutdown) break;

    // At most a pass's share of events, so commands and the tick come round again however fast
    // the events arrive; handler calls start as their requests are taken and run beside the loop.
    std::size_t steps = 0;
    // A step counts against the share when it took an event or when only endpoint polling made
    // progress, so either kind of work is bounded. The loop ends early once try_step finds nothing
    // to do.
    while (steps < link_manager_limits::kEventsPerCommandPass && self.try_step()) {
      ++steps;
      (void)self.reap_handler_calls();
      self.start_pending_handler_calls();
    }
    // A full share means that more may be waiting. The flag makes the pass end with a wake-up that
    // is already due, so a backlog is worked off without the short sleep while commands still get
    // their turn between shares.
    const bool more_events = steps == link_manager_limits::kEventsPerCommandPass;
    (void)self.reap_handler_calls();
    // Repeated after the steps because the loop above may not run at all: handler calls that
    // finished since the last pass must be reaped, and waiting ones started, even when no event
    // arrived.
    self.start_pending_handler_calls();

    // Closed alone is not enough, since events queued before the close must still be handled. The
    // flag keeps the closing to a single time, as the condition stays true on every later pass.
    if (!links_closed && self.destination_events.is_closed() && self.destination_events.is_empty()) {
      self.close_all_active_links(link::CloseReason::DestinationClosed);
      links_closed = true;
    }
    const platform::Instant now = clock.now();
    if (now - last_tick >= link_manager_limits::kTickInterval) {
      self.tick();
      // Advances by whole intervals instead of jumping to now, so a late wake does not shift later
      // ticks. With an interval of 1 s, a last_tick of 10 s and a wake at 12.7 s, one tick runs
      // and last_tick becomes 10 + 2 = 12 s. The next is due at 13 s, and the missed ticks are not
      // made up one by one.
      last_tick += (now - last_tick) / link_manager_limits::kTickInterval * link_manager_limits::kTickInterval;
    }
    // With every sender gone no Shutdown can arrive any more, so an empty closed channel ends the
    // loop the same way. The commands left in it were served by the drain earlier in the pass or
    // will be in the next one.
    if (commands.is_closed() && commands.is_empty()) break;

    // The short sleep bounds how long the pass's other work waits (lifecycle events, endpoint
    // work), and it never sleeps past the next tick. Events left over from a full pass are taken
    // at once.
    platform::Instant next = platform::saturating_add(clock.now(), link_manager_limits::kCommandWakeup);
    // The earlier of the two instants wins. If the wake-up interval were 50 ms and the tick due in
    // 20 ms, the loop would sleep 20 ms at most.
    next = std::min(next, platform::saturating_add(last_tick, link_manager_limits::kTickInterval));
    if (more_events) next = clock.now();
    wakeup.reset(next);
    co_await select(platform::on(*self.deferred_notify,
                                 [&](std::monostate) {
                                   self.poll_deferred_requests();
                                   return true;
                                 }),
                    platform::on(*self.receipt_notify, [](std::monostate) { return true; }),
                    platform::on(dispatches, [](std::monostate) { return true; }),
                    platform::on(handler_jobs, [](std::monostate) { return true; }),
                    platform::on(queued_commands, [](std::monostate) { return true; }),
                    platform::on(queued_events, [](std::monostate) { return true; }),
                    platform::on(wakeup, [](std::monostate) { return true; }));
  }

  // The order matters here: the links are closed and their endpoints given back first, then the
  // running handler calls are ended, and only then may the manager they all use be destroyed.
  co_await self.drain_shutdown_link_ownership();
  co_await end_handler_calls(self);
  // Commands still queued go with the receiver: their reply receivers see a closed channel.
  commands = {};
  manager.reset();
}

// One unit of work: the endpoint pass, the pending flushes and at most one destination event. The
// endpoints are polled before the event is taken, so the event is handled against link state that
// already reflects the answers that have come in. True means progress of either kind, so a caller
// may repeat it until it returns false.
bool LinkManager::try_step() {
  const bool progressed = poll_link_endpoints();
  flush_pending_link_control();
  flush_pending_destination_announces();
  flush_pending_legacy_terminal_notifications();
  auto event = destination_events.try_recv();
  if (!event) return progressed;
  handle_event(std::move(*event));
  return true;
}

// Closing links stages control messages whose answers arrive later, so this repeats until no
// endpoint work is left. The flush before the poll sends what is already staged. The one after it
// sends what the poll has just staged, such as a clean-up's barrier, without losing a retry
// interval. If the actor's channel has closed, no answer can be awaited and the remaining work is
// settled locally.
asio::awaitable<void> LinkManager::drain_shutdown_link_ownership() {
  close_all_active_links(link::CloseReason::DestinationClosed);
  for (;;) {
    flush_pending_link_control();
    poll_link_endpoints();
    flush_pending_link_control();
    if (endpoint_work_drained()) co_return;
    if (transport.is_closed()) {
      drain_after_transport_closed();
      co_return;
    }
    co_await platform::sleep(link_manager_limits::kShutdownDrainRetry, *clock_);
  }
}

// ---------------------------------------------------------------- commands

bool LinkManager::handle_command(LinkManagerCommand command) {
  // Runs one command to its end on the manager's own task. The result is false for Shutdown alone.
  // A failed send, a missing destination or a requester that has left still returns true, so no
  // single command can stop the loop.
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, LinkManagerCommand::SendChannelMessage>) {
          // The error is prepared first and stands as the answer when the command carries no
          // message. Otherwise the result of the send replaces it.
          std::expected<ChannelSendReceipt, ChannelSendError> result = std::unexpected(ChannelSendError(
              ChannelSendError::Channel{protocol::ChannelError(protocol::ChannelError::InvalidEnvelope{})}));
          if (c.message) result = send_channel_message(c.link_id, *c.message);
          (void)deliver_command_reply(c.reply, std::move(result));
          c.message.reset();
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::SendLinkPacket>) {
          if (command_requester_gone(c.reply)) return true;
          auto result = send_link_packet(c.link_id, c.payload);
          // The receipt is copied before the result is moved into the reply. If the requester left
          // in the meantime, the copy is what identifies the packet to take back.
          std::optional<LinkPacketSendReceipt> receipt;
          if (result) receipt = *result;
          if (!deliver_command_reply(c.reply, std::move(result)) && receipt) {
            cancel_unadmitted_packet(pending_dispatches, *receipt);
          }
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::SendLinkResource>) {
          (void)deliver_command_reply(c.reply, send_link_resource(c.link_id, std::move(c.data), c.auto_compress));
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::SendLinkPayload>) {
          if (command_requester_gone(c.reply)) return true;
          auto result = send_link_payload(c.link_id, std::move(c.data), c.auto_compress);
          std::optional<LinkPayloadSendReceipt> receipt;
          if (result) receipt = *result;
          if (!deliver_command_reply(c.reply, std::move(result)) && receipt) {
            // Nobody wants the payload any more: take back what can still be taken back.
            if (const auto* resource = receipt->resource()) {
              (void)cancel_link_resource(resource->link_id, resource->resource, true);
            } else if (const auto* packet = receipt->packet()) {
              cancel_unadmitted_packet(pending_dispatches, *packet);
            }
          }
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::CancelLinkResource>) {
          (void)deliver_command_reply(c.reply, cancel_link_resource(c.link_id, c.resource, c.outbound));
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::CloseLink>) {
          (void)close_active_link_inner(c.link_id, c.reason, c.teardown_requested, false);
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::Announce>) {
          // An installed handler replaces the built-in announce altogether. Without one, the
          // announce goes out with neither application data nor a ratchet of its own, and its
          // result is dropped because this command has no reply.
          if (announce_handler) {
            run_announce_handler();
            return true;
          }
          transport::AnnounceRequest request;
          request.app_name = destination ? destination->name() : std::string();
          (void)send_destination_announce(request, std::nullopt, std::nullopt);
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::AnnounceWithOptions>) {
          transport::AnnounceRequest request;
          request.attached_interface = c.attached_interface;
          request.app_name = destination ? destination->name() : std::string();
          request.tag = std::move(c.tag);
          request.path_response = c.path_response;
          (void)deliver_command_reply(c.reply, send_destination_announce(request, std::move(c.app_data), c.ratchet));
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::SetAcceptsLinks>) {
          if (!destination) {
            (void)deliver_command_reply(c.reply, LinkManagerCommand::ControlResult(std::unexpected(
                                                     DestinationControlError(DestinationControlError::NoDestination{}))));
            return true;
          }
          destination->accepts_link_requests = c.accepts;
          (void)deliver_command_reply(c.reply, LinkManagerCommand::ControlResult());
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::SetDefaultAppData>) {
          if (!destination) {
            c.app_data.reset();
            (void)deliver_command_reply(c.reply, LinkManagerCommand::ControlResult(std::unexpected(
                                                     DestinationControlError(DestinationControlError::NoDestination{}))));
            return true;
          }
          // An absent value is a request in its own right: it clears the default. An empty but
          // present value is stored.
          if (c.app_data) {
            destination->set_default_app_data(identity::DefaultAppData(std::move(*c.app_data)));
          } else {
            destination->clear_default_app_data();
          }
          (void)deliver_command_reply(c.reply, LinkManagerCommand::ControlResult());
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::RegisterRequestHandler>) {
          const bool registered = register_request_handler_boxed(c.path, c.policy, std::move(c.allowed),
                                                                 c.auto_compress ? 1 : 0, std::move(c.handler));
          (void)deliver_command_reply(c.reply, registered);
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::DeregisterRequestHandler>) {
          const ByteSpan path(reinterpret_cast<const std::uint8_t*>(c.path.data()), c.path.size());
          if (destination) (void)destination->deregister_request_handler(path);
          // The manager's own table is keyed by the truncated hash of the path's bytes. The reply
          // reports on this table alone: it is false when the path was not in it, whatever the
          // destination's own deregistration returned.
          const bool removed = request_handlers.erase(crypto::truncated_hash(path)) != 0;
          (void)deliver_command_reply(c.reply, removed);
        } else if constexpr (std::is_same_v<C, LinkManagerCommand::Shutdown>) {
          return false;
        }
        return true;
      },
      command.value);
}

// ---------------------------------------------------------------- sends

std::expected<LinkPacketSendReceipt, LinkSendError> LinkManager::send_link_packet(const wire::LinkId& link_id,
                                                                                  ByteSpan payload) {
  // Encrypts, settles a route, packs and sends, and only then records traffic, the awaited proof
  // and the accounting entry. Each early return comes before that bookkeeping, so a failed send
  // leaves no proof to wait for and no dispatch to poll.
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return std::unexpected(LinkSendError::LinkNotFound{});
  ActiveLink& active = it->second;
  if (!command_link_usable(active.link)) return std::unexpected(LinkSendError::LinkNotActive{});
  auto ciphertext = active.link.encrypt(payload);
  if (!ciphertext) return std::unexpected(LinkSendError::NoSessionKeys{});

  // The route is settled before the packet exists: a token's dispatch queue, else a slot held in
  // the actor's channel, so that a refusal records nothing.
  auto token = endpoint_tokens.find(link_id);
  std::optional<platform::mpsc::Permit<TransportMessage>> permit;
  // Without a token the packet goes through the actor's shared channel. The permit holds a slot
  // there, so the later send cannot fail for lack of room. From here on, an empty permit means the
  // token route.
  if (token == endpoint_tokens.end()) {
    auto reserved = transport.try_reserve();
    if (!reserved) return std::unexpected(LinkSendError::TransportUnavailable{});
    permit.emplace(std::move(*reserved));
  }

  Bytes packet = pack_link_packet(link_id, wire::PacketType::Data, wire::PacketContext::None, *ciphertext);
  // The hash is taken while the packet is still here, because both routes move its bytes away. It
  // ties together the receipt, the awaited proof, the dispatch entry and the accounting events.
  const wire::PacketHash packet_hash = wire::hash::packet_hash(packet, wire::HeaderType::Header1);
  const platform::Instant now = clock_->now();
  std::optional<transport::LinkEndpointDispatchCancellation> cancellation;
  platform::Duration proof_timeout = link_manager_limits::kActorRouteProofTimeout;

  if (!permit) {
    const platform::Instant deadline = platform::saturating_add(now, link_manager_limits::kDispatchDeadline);
    auto sent = token->second.try_send_cancellable(make_shared_bytes(std::move(packet)), deadline, *clock_);
    if (!sent) return std::unexpected(LinkSendError::TransportUnavailable{});
    cancellation = sent->second;
    proof_timeout = link_manager_limits::kDispatchDeadline;
    std::optional<std::uint64_t> generation;
    // Records which incarnation of the link made the dispatch. poll_packet_dispatches drops the
    // answer if the link id has since been given another generation.
    if (auto g = endpoint_generations.find(link_id); g != endpoint_generations.end()) generation = g->second;
    pending_dispatches.push_back(PendingPacketDispatch{.generation = generation,
                                                       .sent_at = now,
                                                       .cancellation = std::move(sent->second),
                                                       .packet_hash = packet_hash,
                                                       .link_id = link_id,
                                                       .completion = std::move(sent->first)});
  } else {
    permit->send(endpoint_send_message(link_id, role_of(active.link), make_shared_bytes(std::move(packet))));
  }
  active.link.record_tx(ciphertext->size());
  // Its proof is taken as long as any reading of the proof's timeout could still expect it.
  await_packet_proof(active, packet_hash,
                     platform::saturating_add(
                         now, platform::saturating_add(std::max(proof_timeout, active.link.packet_proof_timeout()),
                                                       link_manager_limits::kQueuedProofGrace)));
  emit_accounting(LinkManagerAccountingEvent{LinkManagerAccountingEvent::PacketAccounting{
      .queued = true,
      .packet_hash = packet_hash,
      .link_id = link_id,
      .cancellation = std::move(cancellation),
      .reference = now,
      .proof_timeout = proof_timeout}});
  return LinkPacketSendReceipt{.packet_hash = packet_hash, .link_id = link_id};
}

std::expected<LinkPayloadSendReceipt, LinkSendError> LinkManager::send_link_payload(const wire::LinkId& link_id,
                                                                                    Bytes data, bool auto_compress) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return std::unexpected(LinkSendError::LinkNotFound{});
  if (!command_link_usable(it->second.link)) return std::unexpected(LinkSendError::LinkNotActive{});
  // The limit is inclusive: with an mdu of 400, 400 bytes go as one packet and 401 as a resource.
  // Empty data also goes as a packet. The packet route only views the data, while the resource
  // route takes it over.
  if (data.size() <= it->second.link.mdu()) {
    auto sent = send_link_packet(link_id, data);
    if (!sent) return std::unexpected(sent.error());
    return LinkPayloadSendReceipt{LinkPayloadSendReceipt::Packet{*sent}};
  }
  auto sent = send_link_resource(link_id, std::move(data), auto_compress);
  if (!sent) return std::unexpected(sent.error());
  return LinkPayloadSendReceipt{LinkPayloadSendReceipt::Resource{*sent}};
}

std::expected<LinkResourceSendReceipt, LinkSendError> LinkManager::send_link_resource(const wire::LinkId& link_id,
                                                                                      Bytes data, bool auto_compress) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return std::unexpected(LinkSendError::LinkNotFound{});
  if (!command_link_usable(it->second.link)) return std::unexpected(LinkSendError::LinkNotActive{});
  // Checked here so that missing keys are reported as NoSessionKeys; any failure inside the
  // transfer start comes back as the less specific ResourceNotStarted.
  if (!it->second.link.session_keys()) return std::unexpected(LinkSendError::NoSessionKeys{});
  OutboundResourceRequest request;
  request.data = std::move(data);
  request.compression = auto_compress ? 1 : 0;
  auto logical = start_resource_transfer_inner(link_id, std::move(request));
  if (!logical) return std::unexpected(LinkSendError::ResourceNotStarted{});
  return LinkResourceSendReceipt{.resource = *logical, .link_id = link_id};
}

bool LinkManager::cancel_link_resource(const wire::LinkId& link_id, const protocol::ResourceHash& resource_id,
                                       bool outbound) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return false;
  ActiveLink& active = it->second;

  if (outbound) {
    // The caller may name either the hash of the transfer now running or the identity of the whole
    // resource, as a split resource has a hash for each segment. The event below carries the whole
    // resource's identity in both cases.
    auto transfer = std::ranges::find_if(active.outbound_transfers, [&](const auto& entry) {
      return entry.first == resource_id || outbound_resource_identity(entry.second) == resource_id;
    });
    if (transfer == active.outbound_transfers.end()) return false;
    // Both hashes are copied because the erase below ends the life of the entry they come from.
    // The transfer and the link's tracking go by the segment's hash, the queued segments by the
    // whole resource's.
    const protocol::ResourceHash hash = transfer->first;
    const protocol::ResourceHash logical = outbound_resource_identity(transfer->second);
    // The peer is told, but whether the cancel could be staged does not change the outcome.
    (void)send_resource_action(active, link_id, protocol::TransferAction::SendCancel{protocol::CancelType::Icl, hash});
    active.outbound_transfers.erase(hash);
    active.queued_segments.erase(logical);
    active.link.untrack_resource(hash);
    emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                          .resource = logical,
                                          .outbound = true,
                                          .value = LinkResourceEvent::Concluded{{LinkResourceConclusion::Cancelled{}}}});
    return true;
  }

  auto transfer = std::ranges::find_if(active.inbound_transfers, [&](const auto& entry) {
    return entry.first == resource_id || inbound_resource_identity(active, entry.first).logical == resource_id;
  });
  if (transfer != active.inbound_transfers.end()) {
    // The logical identity is worked out before the failure is concluded, while the transfer is
    // still there to derive it from. The peer is told by the transfer's own hash, the local side
    // by the logical one.
    const protocol::ResourceHash hash = transfer->first;
    const protocol::ResourceHash logical = inbound_resource_identity(active, hash).logical;
    (void)send_resource_action(active, link_id, protocol::TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
    (void)conclude_inbound_failure(&active, link_id, logical, LinkResourceConclusion{LinkResourceConclusion::Cancelled{}});
    return true;
  }
  // A split resource between two segments has a lifecycle but no transfer.
  if (inbound_lifecycles.contains({link_id, resource_id})) {
    (void)conclude_inbound_failure(&active, link_id, resource_id,
                                   LinkResourceConclusion{LinkResourceConclusion::Cancelled{}});
    return true;
  }
  return false;
}

void LinkManager::cancel_unadmitted_packet(const std::vector<PendingPacketDispatch>& dispatches,
                                           const LinkPacketSendReceipt& receipt) {
  // The entries stay: the actor's answer (Cancelled, or Sent when it was too late) is polled as usual.
  for (const PendingPacketDispatch& dispatch : dispatches) {
    // An entry without a cancellation handle is passed over, and no match at all is no error: the
    // packet may have been answered already or have gone by the other route.
    if (dispatch.link_id == receipt.link_id && dispatch.packet_hash == receipt.packet_hash && dispatch.cancellation) {
      dispatch.cancellation->cancel();
    }
  }
}

}  // namespace cvn::linkengine
