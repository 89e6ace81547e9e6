#include "cvn/transport/actor/link_endpoint.hpp"

#include "cvn/transport/actor/actor.hpp"

namespace cvn::transport {

// Binding is not open yet: binds are refused and sends find no endpoint. The table stays empty,
// but ending endpoints already reports to their owners exactly once.
void TransportActor::handle_link_endpoint_dispatch(LinkEndpointDispatchRequest request) {
  if (auto* bind = std::get_if<LinkEndpointDispatchRequest::Bind>(&request.value)) {
    if (bind->publication->load(std::memory_order_acquire) == PublicationState::Abandoned) return;
    LinkEndpointBindResult result = bind_link_endpoint(bind->binding, bind->lifecycle);
    (void)std::move(bind->reply).send(LinkEndpointBindReply(std::move(result)));
    return;
  }
  auto& send = std::get<LinkEndpointDispatchRequest::Send>(request.value);
  auto& completion = send.completion;
  if (completion.is_cancelled()) {
    (void)std::move(completion.reply).send(LinkEndpointDispatchOutcome::Cancelled{});
  } else if (clock_->now() >= completion.deadline) {
    (void)std::move(completion.reply).send(LinkEndpointDispatchOutcome::Expired{});
  } else {
    (void)std::move(completion.reply)
        .send(LinkEndpointDispatchOutcome::Failed{LinkEndpointSendResult::NotBound{}});
  }
}

LinkEndpointBindResult TransportActor::bind_link_endpoint(
    const LinkEndpointBinding& /*binding*/, platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent> /*lifecycle*/) {
  return LinkEndpointBindResult::InterfaceUnavailable{};
}

LinkEndpointSendResult TransportActor::send_link_endpoint(const wire::LinkId& link_id, LinkEndpointRole role,
                                                          LinkEndpointPacket /*packet*/) {
  LinkEndpointRole other = role == LinkEndpointRole::Initiator ? LinkEndpointRole::Responder
                                                                : LinkEndpointRole::Initiator;
  if (!link_endpoints.contains(LinkEndpointKey{link_id, role}) &&
      link_endpoints.contains(LinkEndpointKey{link_id, other})) {
    return LinkEndpointSendResult::RoleMismatch{};
  }
  return LinkEndpointSendResult::NotBound{};
}

// A best-effort packet never waits behind queued ones and never starts a drain.
LinkEndpointSendResult TransportActor::send_link_endpoint_best_effort(const wire::LinkId& link_id,
                                                                      LinkEndpointRole role,
                                                                      LinkEndpointPacket packet) {
  LinkEndpointKey key{link_id, role};
  retire_unpublished_link_endpoint(key);
  auto it = link_endpoints.find(key);
  if (it != link_endpoints.end()) {
    if (it->second.unbind_after_drain) return LinkEndpointSendResult::Terminated{LinkEndpointTerminalReason::Unbound};
    if (!it->second.queue.empty()) return LinkEndpointSendResult::DroppedBackpressure{};
  }
  return send_link_endpoint(link_id, role, std::move(packet));
}

void TransportActor::retire_unpublished_link_endpoint(const LinkEndpointKey& /*key*/) {}

void TransportActor::terminate_link_endpoint(const LinkEndpointKey& key, LinkEndpointTerminalReason reason) {
  auto node = link_endpoints.extract(key);
  if (!node.empty()) notify_link_endpoint_terminal(std::move(node.mapped()), reason);
}

void TransportActor::notify_link_endpoint_terminal(LinkEndpointEntry entry, LinkEndpointTerminalReason reason) {
  std::uint64_t dropped = entry.queue.size();
  for (auto& queued : entry.queue) {
    if (queued.completion) {
      (void)std::move(queued.completion->reply)
          .send(LinkEndpointDispatchOutcome::Failed{LinkEndpointSendResult::Terminated{reason}});
    }
  }
  (void)entry.lifecycle.send(LinkEndpointLifecycleEvent{entry.binding, reason, dropped});
}

void TransportActor::terminate_link_endpoints_for_interface(std::uint64_t interface_id,
                                                           LinkEndpointTerminalReason reason) {
  std::vector<LinkEndpointKey> keys;
  for (const auto& [key, entry] : link_endpoints) {
    if (entry.binding.interface_id == interface_id) keys.push_back(key);
  }
  for (const auto& key : keys) terminate_link_endpoint(key, reason);
}

void TransportActor::terminate_link_endpoints_for_link(const wire::LinkId& link_id) {
  terminate_link_endpoint(LinkEndpointKey{link_id, LinkEndpointRole::Initiator},
                          LinkEndpointTerminalReason::InterfaceRemoved);
  terminate_link_endpoint(LinkEndpointKey{link_id, LinkEndpointRole::Responder},
                          LinkEndpointTerminalReason::InterfaceRemoved);
}

void TransportActor::terminate_shared_peer_link_endpoints() {
  for (const auto& [id, entry] : interfaces) {
    if (entry.role == InterfaceRole::shared_instance_peer) {
      terminate_link_endpoints_for_interface(id, LinkEndpointTerminalReason::InterfaceOffline);
    }
  }
}

std::optional<LinkEndpointTerminalReason> TransportActor::drain_one_link_endpoint(const LinkEndpointKey& /*key*/) {
  return std::nullopt;
}

}  // namespace cvn::transport
