// The message dispatch: every admitted main-channel message runs its handler inside one frame (a
// debug span named after the message, then the background-start step), and the handlers that
// belong to the dispatch itself.
#include "cvn/crypto/random.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <cstdlib>
#include <type_traits>
#include <utility>

namespace cvn::transport {

namespace log = platform::log;

namespace {

// The id of a link request that this process originated for a link it registered itself; such a
// send is remembered so that a later failure can trigger path recovery.
std::optional<wire::LinkId> local_link_request_id(const OutboundPacket& packet, const LocalRegistrations& local) {
  // Yields a link id only if the raw bytes parse, the header is a link request for the packet's
  // own destination, and the derived link id is registered locally. A null buffer or a failed
  // check gives nullopt, which callers take as "nothing to remember", not as an error.
  if (packet.raw == nullptr) return std::nullopt;
  auto parsed = wire::PacketHeader::unpack(*packet.raw);
  if (!parsed) return std::nullopt;
  const wire::PacketHeader& header = parsed->first;
  if (header.packet_type != wire::PacketType::LinkRequest || header.dest_hash() != packet.destination) {
    return std::nullopt;
  }
  // The link id is computed from the raw packet, so it can be had before anything is sent. Links
  // share the local address set with other destinations, which is why the id is looked up there as
  // an Address.
  wire::LinkId link_id = wire::hash::link_id_from_raw(*packet.raw, header.header_type());
  if (!local.addresses.contains(Address(link_id.bytes))) return std::nullopt;
  return link_id;
}

// Takes the sender by reference but consumes it, so each reply can be answered once. The value is
// an argument, so the handler has finished its work before the requester hears of it.
template <class T>
void answer(platform::oneshot::Sender<T>& reply, T value) {
  (void)std::move(reply).send(std::move(value));  // a requester that went away loses the answer
}

}  // namespace

// Logs into the span of the message being handled, or as a plain event when there is none, as when
// debug logging is off or no message is being dispatched.
void TransportActor::frame_event(log::Level level, std::string_view message,
                                 std::initializer_list<log::Field> fields) const {
  if (frame_span_) {
    frame_span_->event(level, message, fields);
  } else {
    log::event(level, message, fields);
  }
}

// Runs one message to completion: open the frame, run the handler, run the background step if the
// handler's branch returned true, then put the previous frame back.
void TransportActor::handle_admitted_message(TransportMessage message) {
  using M = TransportMessage;
  if (message.is<M::InterfaceEvent>()) return;  // unwrapped by the owner rule; never dispatched itself
  if (message.is<M::Shutdown>()) {
    log::error("shutdown message reached the message dispatch");
    std::abort();
  }

  // A span costs a few string copies; it is only built when its events can be seen.
  std::optional<log::Span> outer = std::exchange(frame_span_, std::nullopt);
  // Built before the visit because the handlers move parts out of the message.
  if (log::enabled(log::Level::Debug)) {
    frame_span_.emplace(log::Level::Debug, "actor.handle_message", std::initializer_list<log::Field>{{"msg", message.name()}});
  }
  ++dispatch_counters.handled;

  // The visitor's result tells whether the background step follows. Branches that fall through to
  // the end yield true; only interface registration and the local messages decide it for
  // themselves.
  bool background_step = std::visit(
      [&](auto& m) -> bool {
        using V = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<V, M::InterfaceEvent> || std::is_same_v<V, M::Shutdown>) {
          return false;  // ruled out above
        } else if constexpr (std::is_same_v<V, M::Inbound>) {
          on_inbound(std::move(m.packet));
        } else if constexpr (std::is_same_v<V, M::Outbound>) {
          on_outbound(std::move(m.packet));
        } else if constexpr (std::is_same_v<V, M::SendLinkRequest>) {
          on_send_link_request(std::move(m));
        } else if constexpr (std::is_same_v<V, M::OutboundAttached>) {
          on_outbound_attached_message(std::move(m.packet), m.interface_id);
        } else if constexpr (std::is_same_v<V, M::BindLinkEndpoint>) {
          // For the endpoint requests the handler only returns a result, and answer() delivers it.
          answer(m.reply, bind_link_endpoint(m.binding, std::move(m.lifecycle)));
        } else if constexpr (std::is_same_v<V, M::UnbindLinkEndpoint>) {
          answer(m.reply, unbind_link_endpoint(m.link_id, m.role));
        } else if constexpr (std::is_same_v<V, M::SendLinkEndpoint>) {
          answer(m.reply, send_link_endpoint(m.link_id, m.role, std::move(m.packet)));
        } else if constexpr (std::is_same_v<V, M::SendLinkEndpointExact>) {
          answer(m.reply, send_link_endpoint_exact(m.token, std::move(m.packet)));
        } else if constexpr (std::is_same_v<V, M::SendLinkEndpointAndUnbind>) {
          answer(m.reply, send_link_endpoint_and_unbind(m.link_id, m.role, std::move(m.packet)));
        } else if constexpr (std::is_same_v<V, M::SendLinkEndpointBestEffort>) {
          answer(m.reply, send_link_endpoint_best_effort(m.link_id, m.role, std::move(m.packet)));
        } else if constexpr (std::is_same_v<V, M::Tick>) {
          on_tick();
        } else if constexpr (std::is_same_v<V, M::Rpc>) {
          on_rpc(std::move(m));
        } else if constexpr (std::is_same_v<V, M::RequestPath>) {
          broadcast_path_request(m.destination);
        } else if constexpr (std::is_same_v<V, M::RequestPathWithOptions>) {
          on_request_path_with_options(std::move(m));
        } else if constexpr (std::is_same_v<V, M::RegisterInterface>) {
          // The bool returned by register_interface becomes the visitor's result, so registration
          // itself decides whether background starts are processed now.
          return register_interface(std::move(*m.entry));
        } else if constexpr (std::is_same_v<V, M::DeregisterInterface>) {
          frame_event(log::Level::Debug, "deregistering interface", {{"id", m.interface_id}});
          deregister_interface_with_link_reason(m.interface_id, LinkEndpointTerminalReason::InterfaceRemoved);
        } else if constexpr (std::is_same_v<V, M::SetStoragePaths>) {
          set_storage_paths(std::move(m.path));
        } else if constexpr (std::is_same_v<V, M::SetTransportEnabled>) {
          set_transport_enabled(m.enabled);
        } else if constexpr (std::is_same_v<V, M::SetTransportIdentity>) {
          set_transport_identity(m.hash);
        } else if constexpr (std::is_same_v<V, M::SetBlackholeSources>) {
          set_blackhole_sources(std::move(m.sources));
        } else if constexpr (std::is_same_v<V, M::SharedConnectionLost>) {
          on_shared_connection_lost();
        } else if constexpr (std::is_same_v<V, M::SharedConnectionRestored>) {
          on_shared_connection_restored(m.interface_id);
        } else if constexpr (std::is_same_v<V, M::SynthesizeTunnel>) {
          synthesize_tunnel(m.packet, m.interface_id);
        } else if constexpr (std::is_same_v<V, M::FlushEgress>) {
          // The reply goes along with the call, so answering is left to flush_egress instead of
          // answer().
          flush_egress(std::move(m.reply));
        } else {
          return on_local_message(m);
        }
        return true;
      },
      message.value);

  // Runs while frame_span_ is still this message's span, so whatever the step logs through
  // frame_event is attributed to the message that led to it.
  if (background_step) run_background_step();
  // Restores the caller's span, so a dispatch entered from inside a handler doesn't leave the
  // outer message without its frame.
  frame_span_ = std::move(outer);
}

void TransportActor::run_background_step() {
  ++dispatch_counters.background_steps;
  process_background_starts();
}

// Both paths send the packet in the same way. With path recovery on, a link request of our own is
// also recorded as a route attempt, but only when the send reports success.
void TransportActor::on_outbound(OutboundPacket packet) {
  if (path_recovery) {
    if (auto link_id = local_link_request_id(packet, local)) {
      if (on_outbound_with_receipt_policy(packet, true)) {
        record_route_attempt(FailedRouteAttempt{FailedRouteAttempt::LinkRequest{*link_id}}, packet.destination);
      }
      // Returns even when the send failed; falling through would send the packet a second time.
      return;
    }
  }
  (void)on_outbound_with_receipt_policy(packet, true);
}

// Like on_outbound, but for a packet tied to one interface, so a route attempt is recorded only if
// the known path uses that same interface.
void TransportActor::on_outbound_attached_message(OutboundPacket packet, std::uint64_t interface_id) {
  std::optional<wire::LinkId> noted;
  if (path_recovery) {
    noted = local_link_request_id(packet, local);
    const PathEntry* path = noted ? path_table.get_live(packet.destination) : nullptr;
    // Example: with the live path on interface 3 and the packet attached to interface 5, the id is
    // dropped and nothing is recorded, since this send says nothing about the path. The same holds
    // when no live path exists. The packet is sent either way.
    if (path == nullptr || path->interface_id != interface_id) noted.reset();
  }
  bool sent = on_outbound_attached(packet, interface_id);
  if (noted && sent) {
    record_route_attempt(FailedRouteAttempt{FailedRouteAttempt::LinkRequest{*noted}}, packet.destination);
  }
}

void TransportActor::on_send_link_request(TransportMessage::SendLinkRequest message) {
  // The only request checked before the work: a link request nobody waits for is not sent.
  if (message.reply.is_closed()) return;
  // The requester may still go away while the request is being sent; the request is then out and
  // only the answer is lost.
  answer(message.reply, dispatch_link_request_checked(message.packet));
}

void TransportActor::on_request_path_with_options(TransportMessage::RequestPathWithOptions message) {
  // A tag supplied by the requester is used as it is; without one, 16 random bytes are drawn.
  Bytes tag = message.tag ? std::move(*message.tag) : crypto::random_bytes(16);
  if (message.interface_id) {
    send_path_request(message.destination, *message.interface_id, std::move(tag), message.recursive, now());
  } else {
    // Sent on every interface that sends; the recursive flag is not passed on here.
    forward_path_request(message.destination, std::nullopt, std::move(tag), false);
  }
  frame_event(log::Level::Debug, "explicit path request processed for driver admission",
              {log::Field::hex("dest", message.destination.span()),
               {"interface", message.interface_id ? std::to_string(*message.interface_id) : std::string("none")},
               {"recursive", message.recursive}});
}

void TransportActor::set_storage_paths(std::filesystem::path path) {
  frame_event(log::Level::Debug, "setting storage paths", {{"path", path.string()}});
  // Stored before the two loads, which take no path argument and so depend on the member being set
  // first.
  storage_path = std::move(path);
  load_state();
  maybe_load_hashlist();
}

void TransportActor::set_blackhole_sources(std::vector<wire::IdentityHash> sources) {
  frame_event(log::Level::Debug, "setting blackhole sources", {{"count", sources.size()}});
  // Replaces the whole list instead of adding to it, and does so before the load below gets its
  // chance to run.
  blackhole_sources = std::move(sources);
  load_legacy_blackhole_if_ready();
}

// A null packet is logged with length 0 and still passed on; the result of the send is ignored.
void TransportActor::synthesize_tunnel(const SharedBytes& packet, std::uint64_t interface_id) {
  frame_event(log::Level::Debug, "sending tunnel synthesis packet",
              {{"interface_id", interface_id}, {"len", packet ? packet->size() : std::size_t{0}}});
  (void)send_to_interface(interface_id, packet);
}

// --- link endpoints through the main channel ---------------------------------------------------

void TransportActor::finish_unbound_link_endpoint(LinkEndpointEntry entry) {
  // Flag and link id are copied out first because the entry is moved into the notification. The
  // flag means that the link's address registration ends with the endpoint; without it the address
  // stays registered.
  const bool owned_address = entry.unbind_after_drain;
  const wire::LinkId link_id = entry.binding.link_id;
  notify_link_endpoint_terminal(std::move(entry), LinkEndpointTerminalReason::Unbound);
  if (owned_address) deregister_destination(Address(link_id.bytes));
}

// Besides removing the endpoint, it tells a wrong role from an unknown link. An entry already
// marked by an earlier queued send-and-unbind also loses its address registration here.
LinkEndpointUnbindResult TransportActor::unbind_link_endpoint(const wire::LinkId& link_id, LinkEndpointRole role) {
  // Extracting takes the entry out of the map before the terminal notification, so the key is
  // already free when that runs.
  auto node = link_endpoints.extract(LinkEndpointKey{link_id, role});
  if (!node.empty()) {
    finish_unbound_link_endpoint(std::move(node.mapped()));
    return LinkEndpointUnbindResult::Unbound;
  }
  LinkEndpointRole other = role == LinkEndpointRole::Initiator ? LinkEndpointRole::Responder : LinkEndpointRole::Initiator;
  // Example: unbinding the Initiator while only the Responder is bound gives RoleMismatch and
  // leaves the Responder alone; with neither bound the result is NotBound.
  return link_endpoints.contains(LinkEndpointKey{link_id, other}) ? LinkEndpointUnbindResult::RoleMismatch
                                                                   : LinkEndpointUnbindResult::NotBound;
}

// Sends only while the exact binding the token was issued for is still in place, then goes through
// the ordinary send by link id and role.
LinkEndpointSendResult TransportActor::send_link_endpoint_exact(const LinkEndpointDispatchToken& token,
                                                                SharedBytes packet) {
  const LinkEndpointBinding& binding = token.binding();
  LinkEndpointKey key{binding.link_id, binding.role};
  // Must come before the lookup, so that the iterator and the checks below see the map as this
  // call leaves it.
  retire_unpublished_link_endpoint(key);
  auto it = link_endpoints.find(key);
  // The generation is compared by identity: a rebind of the same key makes the old token stale.
  if (it == link_endpoints.end() || it->second.binding != binding || it->second.generation != token.generation()) {
    return LinkEndpointSendResult::NotBound{};
  }
  return send_link_endpoint(binding.link_id, binding.role, LinkEndpointPacket{std::move(packet), binding.link_id});
}

// The unbinding depends on the send: Sent ends the endpoint at once, Queued only marks it, and any
// other result leaves it bound and unmarked. The caller gets the send result in each case.
LinkEndpointSendResult TransportActor::send_link_endpoint_and_unbind(const wire::LinkId& link_id,
                                                                     LinkEndpointRole role,
                                                                     LinkEndpointPacket packet) {
  LinkEndpointSendResult result = send_link_endpoint(link_id, role, std::move(packet));
  LinkEndpointKey key{link_id, role};
  if (result.is<LinkEndpointSendResult::Sent>()) {
    auto node = link_endpoints.extract(key);
    if (!node.empty()) {
      // Set on the extracted entry because finish_unbound_link_endpoint reads it to decide whether
      // to deregister the address.
      node.mapped().unbind_after_drain = true;  // the link's own registration goes with it
      finish_unbound_link_endpoint(std::move(node.mapped()));
    }
  } else if (result.is<LinkEndpointSendResult::Queued>()) {
    // The entry has to stay in the map while its packet waits, so the mark is left on it for
    // later. It is looked up afresh and may be gone, in which case there is nothing to mark.
    auto it = link_endpoints.find(key);
    if (it != link_endpoints.end()) it->second.unbind_after_drain = true;
  }
  return result;
}

}  // namespace cvn::transport
