// Ordered message channels on the manager's links: opened on first use, messages sent with their
// packet hashes tracked for delivery, and unacknowledged envelopes resent from the tick.
#include "cvn/linkengine/link_manager.hpp"

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using transport::LinkEndpointRole;
using transport::TransportMessage;

namespace {

// Channels count round trips only up to this many seconds.
constexpr double kChannelRttCeiling = 720.0;

// The role comes from which side opened the link, so first sends and resends on one link are
// addressed to the same endpoint role.
LinkEndpointRole channel_link_role(const link::Link& link) {
  return link.is_initiator() ? LinkEndpointRole::Initiator : LinkEndpointRole::Responder;
}

// A link with no measured round trip yields 0.0, and longer ones are capped: 0.25 s stays 0.25,
// while 900 s becomes 720.0.
double channel_rtt_seconds(const link::Link& link) {
  const auto rtt = link.rtt();
  if (!rtt) return 0.0;
  return std::min(std::chrono::duration<double>(*rtt).count(), kChannelRttCeiling);
}

}  // namespace

// The visitor needs an overload for every alternative held in v_, so a new error kind without one
// fails to compile. Only the Channel case adds nested detail, taken from the wrapped error.
std::string ChannelSendError::message() const {
  struct Visitor {
    std::string operator()(const LinkNotFound&) const { return "link not found"; }
    std::string operator()(const LinkNotActive&) const { return "link is not active"; }
    std::string operator()(const NoSessionKeys&) const { return "link session keys are unavailable"; }
    std::string operator()(const Channel& e) const { return "channel error: " + e.error.message(); }
    std::string operator()(const TransportUnavailable&) const { return "transport channel is full or closed"; }
  };
  return std::visit(Visitor{}, v_);
}

// Returns the link's existing channel or builds one from its session keys. Null means the link is
// unknown, its keys are not available, or a message type was refused. The pointer refers into the
// link's entry in active_links, so it must not be kept past the removal of that entry or its
// channel.
protocol::LinkChannel* LinkManager::ensure_link_channel(const wire::LinkId& link_id) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return nullptr;
  ActiveLink& active = it->second;
  if (active.channel) return &*active.channel;
  auto keys = active.link.session_keys();
  if (!keys) return nullptr;
  auto channel = protocol::LinkChannel::new_encrypted_with_mdu(link_id, active.link.mdu(), std::move(*keys),
                                                              channel_rtt_seconds(active.link), *clock_);
  // Types are registered on the local channel before it is stored, so a refusal leaves
  // active.channel empty and a later call starts again from the keys.
  for (const std::uint16_t type : channel_message_types) {
    if (!channel.register_message_type(type)) return nullptr;
  }
  active.channel.emplace(std::move(channel));
  active.channel_opened = true;
  return &*active.channel;
}

std::expected<ChannelSendReceipt, ChannelSendError> LinkManager::send_channel_message(
    const wire::LinkId& link_id, const protocol::MessageBase& message) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return std::unexpected(ChannelSendError::LinkNotFound{});
  ActiveLink& active = it->second;
  const link::LinkState state = active.link.state();
  // A stale link may still send; every other state except Active is refused before a channel is
  // opened.
  if (state != link::LinkState::Active && state != link::LinkState::Stale) {
    return std::unexpected(ChannelSendError::LinkNotActive{});
  }
  // Transport room is reserved before the channel prepares an envelope. With a full transport the
  // call ends here, so no sequence is prepared for a message that could not be handed over.
  auto permit = transport.try_reserve();
  if (!permit) return std::unexpected(ChannelSendError::TransportUnavailable{});
  protocol::LinkChannel* channel = ensure_link_channel(link_id);
  if (channel == nullptr) return std::unexpected(ChannelSendError::NoSessionKeys{});
  auto prepared = channel->prepare_send_tracked(message);
  if (!prepared) return std::unexpected(ChannelSendError::Channel{prepared.error()});
  auto& [envelope, sequence] = *prepared;
  Bytes packet = pack_link_packet(link_id, wire::PacketType::Data, wire::PacketContext::Channel, envelope);
  // The hash must be taken while the packet is still intact, because its bytes are moved into the
  // send below. Tracking it against the sequence ties this exact packet to its envelope.
  const wire::PacketHash packet_hash = wire::hash::packet_hash(packet, wire::HeaderType::Header1);
  channel->track_outbound_packet_hash(packet_hash, sequence);
  active.link.record_tx(envelope.size());
  permit->send(endpoint_send_message(link_id, channel_link_role(active.link), make_shared_bytes(std::move(packet))));
  return ChannelSendReceipt{.packet_hash = packet_hash, .link_id = link_id, .sequence = sequence};
}

// Returns false only when a sequence has run out of retries; a link without a channel has nothing
// to resend and returns true.
bool LinkManager::retransmit_channel_packets(ActiveLink& active, const wire::LinkId& link_id) {
  if (!active.channel) return true;
  // The round trip is refreshed first so that the timeout check below works from the link's
  // current measurement.
  active.channel->channel().set_rtt(channel_rtt_seconds(active.link));
  const std::vector<std::uint16_t> sequences = active.channel->timed_out_sequences();
  for (const std::uint16_t sequence : sequences) {
    if (!active.channel) break;
    auto again = active.channel->timeout(sequence);
    if (!again) {
      if (again.error().is<protocol::ChannelError::MaxRetries>()) {
        log::warn("channel packet exceeded max retries", {{"link_id", link_id.to_hex()}, {"sequence", sequence}});
        // This ends the pass at once. With sequences 4, 5 and 6 due and 5 out of retries, 4 has
        // already been handled and 6 is not tried. Any other error on 5 would skip it alone and go
        // on to 6.
        return false;
      }
      log::warn("channel packet retry failed",
                {{"link_id", link_id.to_hex()}, {"sequence", sequence}, {"error", again.error().message()}});
      continue;
    }
    // Success without an envelope means there is nothing to resend for this sequence.
    if (!*again) continue;
    Bytes packet = pack_link_packet(link_id, wire::PacketType::Data, wire::PacketContext::Channel, **again);
    const wire::PacketHash packet_hash = wire::hash::packet_hash(packet, wire::HeaderType::Header1);
    // The length is saved now because the packet is moved away before record_tx needs it.
    const std::size_t packet_len = packet.size();
    TransportMessage resend =
        endpoint_send_message(link_id, channel_link_role(active.link), make_shared_bytes(std::move(packet)));
    // A resend the actor has no room for is lost; the channel times it out again and counts it.
    if (!transport.try_send(std::move(resend))) pending_sends.pop_back();
    log::debug("channel packet retransmitted", {{"link_id", link_id.to_hex()},
                                                {"sequence", sequence},
                                                {"packet_hash", platform::hex::encode(packet_hash)}});
    // The envelope was packed again, so its hash is tracked anew under the same sequence number.
    active.channel->track_outbound_packet_hash(packet_hash, sequence);
    active.link.record_tx(packet_len);
  }
  return true;
}

}  // namespace cvn::linkengine
