/*
 * Sends messages over links, one active message per link with the others waiting in that link's
 * queue. A start either reuses the cached link of its destination or opens a new one;
 * send_active_message then sends the loaded message as a single packet or builds a transfer, whose
 * actions go out through dispatch_action. The finish functions load the next queued message or
 * leave the link Idle. Packets staged here pass through one FIFO in front of the transport
 * channel, so their order holds, and their results come back later through the receivers kept in
 * endpoint_sends_ and endpoint_cleanups_.
 */
#include "epistra/delivery/link_delivery/manager.hpp"

#include "cvn/link/encryption.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/delivery/link_delivery/internal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace epistra::delivery {

namespace log = cvn::platform::log;
using cvn::link::LinkState;
using cvn::protocol::TransferAction;
using transport::TransportMessage;
using wire::PacketContext;
using wire::PacketType;


namespace {

std::string_view reserve_text(platform::ReserveError e) { return e == platform::ReserveError::Full ? "full" : "closed"; }

// Keeps the two causes apart for the caller: a full channel may have room later, a closed one will
// not.
LinkDeliveryStartError reserve_error(platform::ReserveError e) {
  return LinkDeliveryStartError(e == platform::ReserveError::Full ? LinkDeliveryStartError::Kind::TransportFull
                                                                  : LinkDeliveryStartError::Kind::TransportClosed);
}

double seconds_of(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

// The link's idleness: the smaller of the time since it last carried data and since it last sent.
platform::Duration link_idleness(const cvn::link::Link& link) { return std::min(link.no_data_for(), link.no_outbound_for()); }

}  // namespace

std::string_view to_string(DeliveryState state) {
  switch (state) {
    case DeliveryState::Idle: return "Idle";
    case DeliveryState::Establishing: return "Establishing";
    case DeliveryState::Identifying: return "Identifying";
    case DeliveryState::Transferring: return "Transferring";
    case DeliveryState::AwaitingProof: return "AwaitingProof";
    case DeliveryState::Complete: return "Complete";
    case DeliveryState::Rejected: return "Rejected";
    case DeliveryState::Failed: return "Failed";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new state is left out.
  return "Unknown";
}

std::string_view LinkDeliveryStartError::message() const {
  switch (kind_) {
    case Kind::InvalidTiming: return "invalid link establishment timing";
    case Kind::TransportFull: return "transport full";
    case Kind::TransportClosed: return "transport closed";
  }
  return "transport closed";
}

// The clock is kept as a pointer and must outlive the manager. Lifecycle events get an unbounded
// channel, destination events one with kDestinationEventSlots places. Either key may be absent;
// the manager then sends no identification.
LinkDeliveryManager::LinkDeliveryManager(transport::TransportMessageSender transport,
                                         std::optional<cvn::link::IdentityPublicKey> public_key,
                                         std::optional<cvn::crypto::Ed25519PrivateKey> signing_key,
                                         const platform::Clock& clock)
    : clock_(&clock), signing_key_(std::move(signing_key)), public_key_(public_key) {
  auto [lifecycle_tx, lifecycle_rx] = platform::mpsc::unbounded_channel<transport::LinkEndpointLifecycleEvent>();
  auto [events_tx, events_rx] = platform::mpsc::channel<transport::DestinationEvent>(kDestinationEventSlots).value();
  channels_ = std::make_unique<Channels>(Channels{std::move(transport), {}, std::move(lifecycle_tx),
                                                  std::move(lifecycle_rx), std::move(events_tx), std::move(events_rx)});
}

// Defined here and not in the header because destroying the channels needs the full Channels type,
// which internal.hpp provides.
LinkDeliveryManager::~LinkDeliveryManager() = default;

void LinkDeliveryManager::set_link_endpoint_dispatch_handle(transport::LinkEndpointDispatchHandle handle) {
  // The old handle is destroyed before the new one is put in place.
  endpoint_dispatch_.reset();
  endpoint_dispatch_.emplace(std::move(handle));
}

void LinkDeliveryManager::set_inbound_data_consumer(InboundLinkDataSender consumer) {
  inbound_data_.reset();
  inbound_data_.emplace(std::move(consumer));
}

// ------------------------------------------------------------------ starts

std::expected<wire::LinkId, LinkDeliveryStartFailure> LinkDeliveryManager::start_delivery(
    EpMessage message, const wire::DestHash& destination, std::uint8_t hops) {
  auto report = start_delivery_with_report_and_timing(std::move(message), destination, hops,
                                                      kDefaultEstablishmentTiming);
  if (!report) return std::unexpected(std::move(report.error()));
  return report->link_id;
}

std::expected<LinkDeliveryStartReport, LinkDeliveryStartFailure> LinkDeliveryManager::start_delivery_with_report(
    EpMessage message, const wire::DestHash& destination, std::uint8_t hops) {
  return start_delivery_with_report_and_timing(std::move(message), destination, hops, kDefaultEstablishmentTiming);
}

std::expected<LinkDeliveryStartReport, LinkDeliveryStartFailure>
LinkDeliveryManager::start_delivery_with_report_and_timing(EpMessage message, const wire::DestHash& destination,
                                                           std::uint8_t hops, double timing) {
  // Three outcomes, told apart by the disposition in the report: 0 for a new link, 1 for a cached
  // link that begins a message at once, 2 for a cached link where the message has to wait in the
  // queue.
  if (auto cached = direct_links_.find(destination); cached != direct_links_.end()) {
    const wire::LinkId link_id = cached->second;
    auto it = deliveries_.find(link_id);
    // The cache entry has outlived its link, or the link may not be reused. Forgetting it lets the
    // code below open a new one.
    if (it == deliveries_.end() || !it->second.reusable) {
      direct_links_.erase(cached);
    } else {
      PendingDelivery& delivery = it->second;
      // Only a link with no active message, no queue and an Active state is judged by its age. One
      // that is busy or still being established is kept, and the message joins its queue.
      const bool fresh_candidate = delivery.state == DeliveryState::Idle && delivery.queue.empty() &&
                                   delivery.link.state() == LinkState::Active;
      if (fresh_candidate && link_idleness(delivery.link) > kIdleLinkLimit) {
        log::debug("discarding inactive cached Direct link before reuse",
                   {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", destination.span())});
        // Taken out of the map but kept alive in the node, since the teardown packet still has to
        // be made from its link.
        auto node = deliveries_.extract(it);
        // The teardown carries the unbind with it. If it cannot be built or staged, a bare unbind
        // is tried, so that the endpoint does not stay bound.
        if (!send_link_teardown(link_id, node.mapped().link)) (void)stage_link_endpoint_unbind(link_id);
        endpoint_binds_.erase(link_id);
        // With the cache entry gone, control falls out of this block and a new link is started for
        // the same message.
        direct_links_.erase(destination);
      } else {
        // Read before the message is moved into the queue.
        std::optional<MessageId> id = message.message_id();
        delivery.queue.push_back(QueuedDelivery{std::move(message), std::nullopt, clock_->now(), true, id});
        std::uint8_t disposition = 2;
        // The message goes through the queue even when the link is free: on an idle link with an
        // empty queue it is pushed and popped again at once, so the report shows 0 queued, state
        // Identifying and disposition 1.
        if (delivery.state == DeliveryState::Idle && delivery.link.state() == LinkState::Active) {
          start_queued_delivery(link_id, delivery);
          disposition = 1;
        }
        log::debug("reusing cached Direct link delivery session",
                   {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", destination.span()),
                    log::Field("state", to_string(delivery.state)),
                    log::Field("link_state", cvn::link::to_string(delivery.link.state())),
                    log::Field("queued", delivery.queue.size()), log::Field("pending_count", pending_count())});
        return LinkDeliveryStartReport{link_id,
                                       destination,
                                       delivery.queue.size(),
                                       delivery.state != DeliveryState::Idle,
                                       delivery.state,
                                       delivery.link.state(),
                                       disposition};
      }
    }
  }
  // The message is passed by reference and moved from only once nothing can fail any more, so on
  // an error it is still whole and goes back to the caller.
  auto started = start_new_link(message, destination, hops, timing, std::nullopt, true, true);
  if (!started) {
    return std::unexpected(LinkDeliveryStartFailure{started.error(), std::make_unique<EpMessage>(std::move(message))});
  }
  return LinkDeliveryStartReport{*started, destination, 0, true, DeliveryState::Establishing, LinkState::Pending, 0};
}

std::expected<wire::LinkId, LinkDeliveryStartFailure> LinkDeliveryManager::start_packed_delivery(
    EpMessage message, const wire::DestHash& destination, std::uint8_t hops, Bytes packed_payload,
    bool auto_compress) {
  // A packed delivery gets a link of its own: the cache is not searched, and since the link is not
  // reusable it is not entered there either.
  auto started = start_new_link(message, destination, hops, kDefaultEstablishmentTiming, std::move(packed_payload),
                                auto_compress, false);
  if (!started) {
    return std::unexpected(LinkDeliveryStartFailure{started.error(), std::make_unique<EpMessage>(std::move(message))});
  }
  return *started;
}

// Everything that can fail comes first: the timing check, then a place in the channel for both
// messages. Only after that are the messages sent, the caller's message moved and the delivery
// recorded, so an error leaves neither a trace in the manager nor a packet in the transport.
std::expected<wire::LinkId, LinkDeliveryStartError> LinkDeliveryManager::start_new_link(
    EpMessage& message, const wire::DestHash& destination, std::uint8_t hops, double timing,
    std::optional<Bytes> packed_payload, bool auto_compress, bool reusable) {
  cvn::link::Link link = cvn::link::Link::new_initiator(destination, hops, *clock_);
  const wire::LinkId link_id = link.link_id();
  // A returned value is the error here, not a success.
  if (link.try_extend_establishment_timeout(timing)) {
    return std::unexpected(LinkDeliveryStartError(LinkDeliveryStartError::Kind::InvalidTiming));
  }
  // Both messages of a start go out or neither: the registration alone would leave a destination
  // behind, the request alone would have nowhere to deliver its proof.
  auto first = channels_->transport.try_reserve();
  // Kept apart from the first reservation so that the log can say which of the two failed; the
  // second is not tried when the first fails.
  std::optional<platform::ReserveError> second_error;
  std::optional<platform::mpsc::Permit<TransportMessage>> second;
  if (first) {
    auto r = channels_->transport.try_reserve();
    if (r) {
      second.emplace(std::move(*r));
    } else {
      second_error = r.error();
    }
  }
  if (!first || !second) {
    const platform::ReserveError error = first ? *second_error : first.error();
    log::warn("failed to start link delivery",
              {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", destination.span()),
               log::Field("hops", hops), log::Field("pending_count", pending_count()),
               log::Field("register_result", first ? std::string_view("ok") : reserve_text(first.error())),
               log::Field("outbound_result", first ? reserve_text(*second_error) : std::string_view("not_attempted"))});
    return std::unexpected(reserve_error(error));  // the first slot is released with its permit
  }

  Bytes request = wire::pack_link_request(destination, link.handshake_payload());

  auto [reply_tx, reply_rx] = platform::oneshot::channel<std::expected<void, transport::LinkRequestDispatchError>>();
  // The new link's id is registered as a destination of its own, with events going to the
  // manager's channel. It goes ahead of the request, so it is in place before an answer can come.
  first->send(TransportMessage::RegisterDestination{std::string(kDeliveryLinkName), wire::DestHash(link_id.bytes),
                                                    channels_->events_tx});
  second->send(TransportMessage::SendLinkRequest{
      transport::OutboundPacket{cvn::make_shared_bytes(std::move(request)), destination}, std::move(reply_tx)});

  const platform::Duration timing_duration =
      std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(timing));
  // Six seconds per hop, with zero hops counted as one: 0 or 1 hops add 6 s, 3 hops add 18 s. A
  // timing of 10 s over 3 hops thus gives a timeout of 28 s.
  const platform::Duration per_hops = std::chrono::seconds(6) * std::max<int>(hops, 1);
  PendingDelivery delivery(std::move(link));
  delivery.message.message.emplace(std::move(message));
  delivery.message.compress = auto_compress;
  // Read from the stored message, because the caller's has just been moved from.
  delivery.message_id = delivery.message.message->message_id();
  delivery.packed_payload = std::move(packed_payload);
  delivery.auto_compress = auto_compress;
  delivery.link_request_reply.emplace(std::move(reply_rx));
  delivery.state_since = clock_->now();
  delivery.establishment_timeout = platform::saturating_add(timing_duration, per_hops);
  delivery.step_timeout = kUnconfirmedPacketTimeout;
  delivery.destination = destination;
  delivery.reusable = reusable;
  delivery.state = DeliveryState::Establishing;
  // Saved for the log line below, since delivery is moved into the map before that line runs.
  const double establishment_secs = seconds_of(delivery.establishment_timeout);
  deliveries_.insert_or_assign(link_id, std::move(delivery));
  // Only a reusable link becomes the destination's cached link, replacing any earlier entry.
  if (reusable) direct_links_.insert_or_assign(destination, link_id);

  log::debug("link delivery started",
             {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", destination.span()),
              log::Field("hops", hops), log::Field("pending_count", pending_count()), log::Field("reusable", reusable),
              log::Field("register_result", "ok"), log::Field("outbound_result", "ok"),
              log::Field("establishment_timeout_secs", establishment_secs), log::Field("delivery_timeout_secs", 10)});
  return link_id;
}

// A read-only look at the cached link; a stale cache entry yields nullopt but is left in place.
// The expiry flag follows the same rule that makes a start discard the link, so it tells whether
// the next start would open a new one.
std::optional<DirectLinkSnapshot> LinkDeliveryManager::direct_link_snapshot(const wire::DestHash& destination) const {
  auto cached = direct_links_.find(destination);
  if (cached == direct_links_.end()) return std::nullopt;
  auto it = deliveries_.find(cached->second);
  if (it == deliveries_.end()) return std::nullopt;
  const PendingDelivery& d = it->second;
  const bool idle_expired = d.state == DeliveryState::Idle && d.link.state() == LinkState::Active && d.queue.empty() &&
                            link_idleness(d.link) > kIdleLinkLimit;
  return DirectLinkSnapshot{cached->second, destination,    d.queue.size(), d.state != DeliveryState::Idle,
                            d.state,        d.link.state(), idle_expired};
}

std::size_t LinkDeliveryManager::pending_count() const {
  std::size_t count = 0;
  // A link counts its queued messages plus one for the active message. A link that is Transferring
  // with two waiting counts 3, and an Idle one with an empty queue counts 0.
  for (const auto& [id, d] : deliveries_) count += d.queue.size() + (d.state != DeliveryState::Idle ? 1 : 0);
  return count + backchannel_pending_count();
}

// ------------------------------------------------------------------ staging

std::expected<void, std::string_view> LinkDeliveryManager::stage_transport(TransportMessage message) {
  auto& staging = channels_->staging;
  // While older messages wait, a new one has to go behind them even if the channel has room again,
  // or it would overtake them.
  if (!staging.empty()) {
    if (staging.size() >= kTransportStagingLimit) return std::unexpected(link_delivery_detail::kStagingFull);
    staging.push_back(std::move(message));
    return {};
  }
  auto permit = channels_->transport.try_reserve();
  if (permit) {
    permit->send(std::move(message));
    return {};
  }
  // The first message that finds the channel full opens the staging queue. No limit check is
  // needed, as the queue is known to be empty here.
  if (permit.error() == platform::ReserveError::Full) {
    staging.push_back(std::move(message));
    return {};
  }
  return std::unexpected(link_delivery_detail::kChannelClosed);
}

std::size_t LinkDeliveryManager::staged_transport_count() const { return channels_->staging.size(); }

// Success means only that the packet was accepted in order, perhaps still in the staging queue.
// How the send went comes later through the receiver kept in endpoint_sends_, together with what
// is to happen on success.
std::expected<void, std::string_view> LinkDeliveryManager::stage_link_endpoint_with_success(
    const wire::LinkId& link_id, Bytes packet, EndpointSendSuccess success) {
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointSendResult>();
  auto staged = stage_transport(TransportMessage::SendLinkEndpoint{
      link_id, transport::LinkEndpointRole::Initiator,
      transport::LinkEndpointPacket{cvn::make_shared_bytes(std::move(packet)), link_id}, std::move(tx)});
  if (!staged) {
    // The message was not accepted, so no result is awaited.
    rx.close();
    return staged;
  }
  endpoint_sends_.push_back(PendingEndpointSend{link_id, std::move(rx), std::move(success), false});
  return {};
}

// Sends a link's last packet and releases its endpoint in one transport message, so nothing can
// come between the two. The entry's last field is true to set it apart from plain sends.
std::expected<void, std::string_view> LinkDeliveryManager::stage_link_endpoint_and_unbind(const wire::LinkId& link_id,
                                                                                          Bytes packet) {
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointSendResult>();
  auto staged = stage_transport(TransportMessage::SendLinkEndpointAndUnbind{
      link_id, transport::LinkEndpointRole::Initiator,
      transport::LinkEndpointPacket{cvn::make_shared_bytes(std::move(packet)), link_id}, std::move(tx)});
  if (!staged) {
    rx.close();
    return staged;
  }
  endpoint_sends_.push_back(PendingEndpointSend{link_id, std::move(rx), EndpointSendSuccess{}, true});
  return {};
}

// Releases the endpoint without a packet, and keeps the reply among the cleanups instead of the
// sends.
std::expected<void, std::string_view> LinkDeliveryManager::stage_link_endpoint_unbind(const wire::LinkId& link_id) {
  auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointUnbindResult>();
  auto staged = stage_transport(
      TransportMessage::UnbindLinkEndpoint{link_id, transport::LinkEndpointRole::Initiator, std::move(tx)});
  if (!staged) {
    rx.close();
    return staged;
  }
  endpoint_cleanups_.push_back(PendingEndpointCleanup{link_id, std::move(rx)});
  return {};
}

// False means that the link gave no close payload or that staging failed. In both cases the
// endpoint is still bound, and the caller has to unbind it in another way.
bool LinkDeliveryManager::send_link_teardown(const wire::LinkId& link_id, cvn::link::Link& link) {
  auto payload = link.teardown(cvn::link::CloseReason::InitiatorClosed);
  if (!payload) return false;
  return stage_link_endpoint_and_unbind(link_id, wire::pack_link_packet(link_id, PacketType::Data, PacketContext::LinkClose,
                                                             *payload))
      .has_value();
}

// ------------------------------------------------------------------ the send step

bool LinkDeliveryManager::start_queued_delivery(const wire::LinkId& link_id, PendingDelivery& delivery) {
  // Makes the oldest queued message the active one. Nothing is sent here: the state becomes
  // Identifying, and send_active_message does the rest. False means the queue was empty and the
  // delivery is unchanged.
  if (delivery.queue.empty()) return false;
  QueuedDelivery next = std::move(delivery.queue.front());
  delivery.queue.pop_front();
  const platform::Instant now = clock_->now();
  delivery.message.message.emplace(std::move(next.message));
  delivery.message.compress = next.auto_compress;
  delivery.packed_payload = std::move(next.packed_payload);
  delivery.auto_compress = next.auto_compress;
  delivery.message_id = next.message_id;
  // What the previous message left behind must go, or its transfer, packet hash or failure reason
  // would be taken for the new one's.
  delivery.transfer.reset();
  delivery.segments.reset();
  delivery.sent_packet.reset();
  delivery.failure_reason.reset();
  delivery.state_since = now;
  delivery.state = DeliveryState::Identifying;
  log::debug("starting queued Direct link delivery",
             {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", delivery.destination.span()),
              log::Field("queued_for_secs", seconds_of(now > next.queued_at ? now - next.queued_at : platform::Duration{})),
              log::Field("remaining_queue", delivery.queue.size())});
  return true;
}

std::optional<Bytes> LinkDeliveryManager::identification_packet(const wire::LinkId& link_id,
                                                                PendingDelivery& delivery) {
  // Without both keys the manager stays anonymous. Callers treat nullopt as nothing to send, not
  // as a failure.
  if (!public_key_ || !signing_key_) return std::nullopt;
  auto payload = delivery.link.identify(*public_key_, *signing_key_);
  if (!payload) return std::nullopt;
  return wire::pack_link_packet(link_id, PacketType::Data, PacketContext::LinkIdentify, *payload);
}

namespace {
// Only marks the delivery and keeps the reason. No result is reported and the message stays where
// it is; push_failed_delivery_and_queue is what hands it back.
void fail_in_place(PendingDelivery& delivery, std::string_view reason) {
  delivery.state = DeliveryState::Failed;
  delivery.failure_reason = std::string(reason);
}
}  // namespace

// Takes the loaded message one step further and may be called again for the same one: it returns
// early, with the state unchanged, while an identification is unconfirmed. After that it sends one
// packet and awaits the proof, or builds a transfer.
void LinkDeliveryManager::send_active_message(const wire::LinkId& link_id, PendingDelivery& delivery) {
  if (delivery.endpoint_token) {
    // The token sends outside the staging FIFO, so the message could overtake an identification
    // still on its way. It is held back until no LinkSetup send of this link is outstanding.
    const bool setup_unconfirmed = std::any_of(endpoint_sends_.begin(), endpoint_sends_.end(), [&](const auto& s) {
      return s.link_id == link_id && s.success.kind == EndpointSendSuccess::Kind::LinkSetup;
    });
    if (setup_unconfirmed) return;
  }
  // A link used for one message identifies itself before that message. A reusable one does so
  // after a delivery, in finish_reusable_delivery.
  if (!delivery.reusable && !delivery.identify_staged) {
    if (auto packet = identification_packet(link_id, delivery)) {
      auto staged =
          stage_link_endpoint_with_success(link_id, std::move(*packet), {EndpointSendSuccess::Kind::LinkSetup, {}, {}});
      if (!staged) {
        fail_in_place(delivery, staged.error());
        return;
      }
      // Keeps a later call from identifying twice; that call goes straight on to the message.
      delivery.identify_staged = true;
      if (delivery.endpoint_token) return;  // the confirmed identification lets the message go
    }
  }
  // Nothing to send leaves the delivery Identifying, whose timer then ends it, rather than in a
  // Transferring state without a transfer, which no timer watches.
  ByteSpan payload;
  if (delivery.packed_payload) {
    payload = *delivery.packed_payload;
  } else if (delivery.message.message) {
    payload = delivery.message.message->wire();
  } else {
    return;
  }
  // Set before the size is known, because both ways of sending start from it. Each failure below
  // replaces it with Failed.
  delivery.state = DeliveryState::Transferring;

  const std::size_t mdu = delivery.link.mdu();
  // A packed payload must leave room for its overhead: an mdu of 400 and an overhead of 20 would
  // leave 380. If the mdu is no larger than the overhead the limit is 0, as the unsigned
  // subtraction would otherwise wrap to a huge number.
  const std::size_t limit =
      delivery.packed_payload ? (mdu > kPackedPayloadOverhead ? mdu - kPackedPayloadOverhead : 0) : mdu;
  if (payload.size() <= limit) {
    auto ciphertext = delivery.link.encrypt(payload);
    if (!ciphertext) {
      fail_in_place(delivery, "link packet encryption failed");
      return;
    }
    Bytes packet = wire::pack_link_packet(link_id, PacketType::Data, PacketContext::None, *ciphertext);
    // Computed before the packet is moved into a send; it is kept in sent_packet while the proof
    // is awaited.
    const auto hash = wire::hash::packet_hash(packet, wire::HeaderType::Header1);
    delivery.state_since = clock_->now();
    // With a token the packet goes out directly, with a deadline counted from state_since, and its
    // outcome is followed in packet_dispatches_. Without one it is staged like other packets, and
    // the hash travels in its success record.
    if (delivery.endpoint_token) {
      auto outcome = delivery.endpoint_token->try_send(
          cvn::make_shared_bytes(std::move(packet)),
          platform::saturating_add(delivery.state_since, kTokenPacketTimeout), *clock_);
      if (!outcome) {
        fail_in_place(delivery, "transport channel is full or closed");
        return;
      }
      packet_dispatches_.push_back(PendingPacketDispatch{link_id, hash, std::move(*outcome)});
    } else {
      auto staged = stage_link_endpoint_with_success(link_id, std::move(packet),
                                                     {EndpointSendSuccess::Kind::MessagePacket, {}, hash});
      if (!staged) {
        fail_in_place(delivery, staged.error());
        return;
      }
    }
    // Reached only when the packet was accepted, so a refused one is not counted and does not wait
    // for a proof.
    delivery.link.record_tx(ciphertext->size());
    delivery.sent_packet = hash;
    // The wait matches the path taken above, so that the step does not use the other path's limit.
    delivery.step_timeout = delivery.endpoint_token ? kTokenPacketTimeout : kUnconfirmedPacketTimeout;
    delivery.admission_pending = true;
    delivery.state = DeliveryState::AwaitingProof;
    return;
  }

  const platform::Duration rtt = delivery.link.rtt().value_or(std::chrono::milliseconds(500));
  const bool compress = delivery.packed_payload ? delivery.auto_compress : delivery.message.compress;
  auto keys = delivery.link.session_keys();
  if (!keys) {
    fail_in_place(delivery, "link session keys are unavailable");
    return;
  }
  // From this size on the payload is split and its segments are built one at a time, as they are
  // needed, so they need not all be encrypted in advance.
  if (payload.size() >= kMultiSegmentThreshold) {
    auto segments = cvn::protocol::LazyMultiSegmentOutbound::create(payload, compress);
    if (!segments) {
      fail_in_place(delivery, "resource transfer build failed");
      return;
    }
    auto first = next_resource_segment(delivery.link, *segments);
    // Both an error and an empty result count as failure here, since there must be a first segment
    // to send.
    if (!first || !*first) {
      fail_in_place(delivery, "resource transfer build failed");
      return;
    }
    // The transfer covers just the first segment; the source of the others is kept beside it in
    // segments.
    delivery.transfer.emplace(cvn::protocol::OutboundTransfer::from_prebuilt(std::move(**first), rtt, *clock_));
    delivery.segments.emplace(std::move(*segments));
    return;
  }
  auto transfer = cvn::protocol::OutboundTransfer::new_encrypted(payload, compress, rtt, *keys, *clock_);
  if (!transfer) {
    fail_in_place(delivery, "resource transfer build failed");
    return;
  }
  // Nothing has been sent yet. The state stays Transferring, and the transfer's actions become
  // packets in dispatch_action.
  delivery.transfer.emplace(std::move(*transfer));
}

// Builds and encrypts the next segment with the link's current session keys. An error means
// missing keys, failed encryption or a failed build; an empty optional is passed on as
// next_segment gave it.
std::expected<std::optional<cvn::protocol::OutboundResource>, std::string> LinkDeliveryManager::next_resource_segment(
    const cvn::link::Link& link, cvn::protocol::LazyMultiSegmentOutbound& segments) {
  auto keys = link.session_keys();
  if (!keys) return std::unexpected(std::string("link session keys are unavailable"));
  // The encryptor cannot report a failure itself; it notes it, and a segment whose bytes could not
  // be encrypted is never handed out.
  bool encryption_failed = false;
  cvn::protocol::Encryptor encryptor = [&](ByteSpan plain) -> Bytes {
    auto sealed = cvn::link::link_encrypt(*keys, plain);
    if (!sealed) {
      encryption_failed = true;
      return {};
    }
    return std::move(*sealed);
  };
  auto segment = segments.next_segment(encryptor);
  // Checked before the segment itself, which may look valid although it was built from the empty
  // bytes returned above.
  if (encryption_failed) return std::unexpected(std::string("link packet encryption failed"));
  if (!segment) return std::unexpected(segment.error().message());
  return std::move(*segment);
}

// Carries out one action of the sending transfer. The outcome is idle when no packet went out,
// staged when one did, complete when the transfer is done, or a string that gives the reason for a
// failure.
LinkDeliveryManager::DispatchOutcome LinkDeliveryManager::dispatch_action(const wire::LinkId& link_id,
                                                                          PendingDelivery& delivery,
                                                                          TransferAction action) {
  struct Packet {
    PacketType type;
    PacketContext context;
    Bytes payload;
  };
  std::optional<Packet> packet;
  bool cancel = false;
  auto encrypted = [&](const Bytes& plain) { return delivery.link.encrypt(plain); };
  if (action.is<TransferAction::None>()) return DispatchIdle{};
  if (action.is<TransferAction::Complete>()) {
    delivery.state = DeliveryState::Complete;
    return DispatchComplete{};
  }
  if (auto* failed = std::get_if<TransferAction::Failed>(&action.v)) {
    // The text is copied into failure_reason first and moved out afterwards; the other way round
    // would store an empty reason.
    fail_in_place(delivery, failed->text);
    return std::move(failed->text);
  }
  if (auto* a = std::get_if<TransferAction::SendAdvertisement>(&action.v)) {
    auto e = encrypted(a->bytes);
    if (e) packet = Packet{PacketType::Data, PacketContext::ResourceAdv, std::move(*e)};
  } else if (auto* p = std::get_if<TransferAction::SendPart>(&action.v)) {
    // Parts and proofs are packed just as the transfer supplies them. The other kinds of packet
    // are encrypted for the link here.
    packet = Packet{PacketType::Data, PacketContext::Resource, std::move(p->bytes)};
  } else if (auto* proof = std::get_if<TransferAction::SendProof>(&action.v)) {
    packet = Packet{PacketType::Proof, PacketContext::ResourcePrf, std::move(proof->bytes)};
  } else if (auto* h = std::get_if<TransferAction::SendHmu>(&action.v)) {
    auto e = encrypted(h->bytes);
    if (e) packet = Packet{PacketType::Data, PacketContext::ResourceHmu, std::move(*e)};
  } else if (auto* r = std::get_if<TransferAction::SendRequest>(&action.v)) {
    auto e = encrypted(r->bytes);
    if (e) packet = Packet{PacketType::Data, PacketContext::ResourceReq, std::move(*e)};
  } else if (auto* c = std::get_if<TransferAction::SendCancel>(&action.v)) {
    auto e = delivery.link.encrypt(c->resource_hash);
    if (e) packet = Packet{PacketType::Data, cvn::protocol::cancel_context(c->type), std::move(*e)};
    cancel = true;
  }
  if (packet) {
    Bytes raw = wire::pack_link_packet(link_id, packet->type, packet->context, packet->payload);
    const std::size_t length = raw.size();
    auto staged = stage_link_endpoint_with_success(link_id, std::move(raw), EndpointSendSuccess{});
    // The state is left as it was; what a failed staging means for the delivery is up to the
    // caller.
    if (!staged) return std::string(staged.error());
    delivery.link.record_tx(length);
  }
  // A cancel ends the delivery even when its packet could not be encrypted and was skipped.
  if (cancel) fail_in_place(delivery, "resource transfer cancelled");
  // A payload that could not be encrypted is skipped; the transfer's own timers take it from there.
  return packet ? DispatchOutcome(DispatchStaged{}) : DispatchOutcome(DispatchIdle{});
}

// ------------------------------------------------------------------ ends of a message

void LinkDeliveryManager::fail_queued_deliveries(Results& results, const wire::LinkId& link_id,
                                                 PendingDelivery& delivery, std::string_view reason) {
  // Each waiting message gets a Failed result of its own, oldest first, with the message inside so
  // that its owner has it back. The active message is not touched.
  while (!delivery.queue.empty()) {
    QueuedDelivery queued = std::move(delivery.queue.front());
    delivery.queue.pop_front();
    results.push_back(DeliveryResult{DeliveryResult::Failed{queued.message_id, link_id, delivery.destination,
                                                            std::move(queued.message), std::string(reason)}});
  }
}

// Takes the message out of its holder, which must be full: an empty one means that the active
// message has already been given away, and the process stops. The reset matters because an
// optional that was moved from still counts as holding a value.
EpMessage link_delivery_detail::take_owned_payload(std::optional<EpMessage>& holder) {
  if (!holder) {
    log::error("active delivery owns one immutable payload");
    std::abort();
  }
  EpMessage message = std::move(*holder);
  holder.reset();
  return message;
}

// Reports the active message first and then the queue, all with the same reason. An active message
// has to be present. State and map entry are not changed, so removing the delivery or setting it
// to Idle is left to the caller.
void LinkDeliveryManager::push_failed_delivery_and_queue(Results& results, const wire::LinkId& link_id,
                                                         PendingDelivery& delivery, std::string_view reason) {
  delivery.transfer.reset();
  delivery.segments.reset();
  delivery.sent_packet.reset();
  EpMessage message = link_delivery_detail::take_owned_payload(delivery.message.message);
  results.push_back(DeliveryResult{DeliveryResult::Failed{delivery.message_id, link_id, delivery.destination,
                                                          std::move(message), std::string(reason)}});
  fail_queued_deliveries(results, link_id, delivery, reason);
}

// Ends a delivery on a reusable link, identifying the manager to the peer if that has not been
// done. The flag is set only when the packet was staged, so a failed attempt is repeated after the
// next delivery.
void LinkDeliveryManager::finish_reusable_delivery(const wire::LinkId& link_id, PendingDelivery& delivery) {
  if (!delivery.identified) {
    if (auto packet = identification_packet(link_id, delivery)) {
      if (stage_link_endpoint_with_success(link_id, std::move(*packet), {EndpointSendSuccess::Kind::LinkSetup, {}, {}})) {
        delivery.identified = true;
      }
    }
  }
  finish_delivery_common(link_id, delivery);
}

// Like finish_reusable_delivery but without the identification.
void LinkDeliveryManager::finish_unsuccessful_reusable_delivery(const wire::LinkId& link_id,
                                                                PendingDelivery& delivery) {
  finish_delivery_common(link_id, delivery);
}

void LinkDeliveryManager::finish_delivery_common(const wire::LinkId& link_id, PendingDelivery& delivery) {
  delivery.transfer.reset();
  delivery.segments.reset();
  delivery.sent_packet.reset();
  delivery.failure_reason.reset();
  // On an Active link the next queued message takes over at once, and the delivery goes to
  // Identifying without passing through Idle. The old transfer data must be gone by then.
  if (delivery.link.state() == LinkState::Active && start_queued_delivery(link_id, delivery)) return;
  // With nothing to follow, the message and its packed form are released, and the link rests as
  // Idle, ready for a later start to reuse.
  delivery.message.message.reset();
  delivery.packed_payload.reset();
  delivery.message_id.reset();
  delivery.state = DeliveryState::Idle;
}

}  // namespace epistra::delivery
