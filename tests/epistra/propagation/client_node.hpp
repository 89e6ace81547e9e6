// The propagation client's counterpart in its tests, answered on the test's own thread: the routing
// actor's channel drained and each message answered from a script (success by default), and a
// node whose real responder link accepts the client's link request, proves it and answers its
// keepalives on the bound interface.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/test/link_responder.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/propagation/propagation_client/client.hpp"

namespace epistra::propagation::propagation_client {

struct ClientNode {
  using TM = cvn::transport::TransportMessage;

  explicit ClientNode(const cvn::platform::Clock& clock, std::size_t capacity = 16)
      : responder(clock), actor(*cvn::platform::mpsc::channel<TM>(capacity)) {
    std::array<std::uint8_t, 64> key{};
    const auto ed = responder.public_key().to_bytes();
    std::copy(ed.begin(), ed.end(), key.begin() + 32);
    known[cvn::platform::hex::encode(responder.destination().span())] = key;
  }

  cvn::test::LinkResponder responder;
  std::pair<cvn::transport::TransportMessageSender, cvn::platform::mpsc::Receiver<TM>> actor;
  KnownIdentities known;
  std::uint64_t interface_id = 5;
  bool prove = true;        // answer a link request with the node's proof
  bool reply_keepalives = true;

  // Scripts, front first; empty: success. nullopt holds the reply (kept in `held_*`).
  std::deque<std::optional<LinkRequestReply>> link_request_answers;
  std::deque<std::optional<cvn::transport::LinkEndpointBindResult>> bind_answers;
  std::deque<std::optional<cvn::transport::LinkEndpointSendResult>> send_answers;
  std::deque<std::optional<cvn::transport::LinkEndpointUnbindResult>> unbind_answers;
  std::vector<cvn::platform::oneshot::Sender<cvn::transport::LinkEndpointBindResult>> held_binds;
  std::vector<cvn::platform::oneshot::Sender<cvn::transport::LinkEndpointSendResult>> held_sends;
  std::vector<cvn::platform::oneshot::Sender<cvn::transport::LinkEndpointUnbindResult>> held_unbinds;

  // Every message taken, by kind name, and the packets sent through the endpoint with their contexts.
  std::vector<std::string> log;
  std::vector<cvn::wire::PacketContext> endpoint_contexts;
  std::vector<cvn::Bytes> endpoint_packets;
  std::map<cvn::wire::DestHash, cvn::transport::DestinationEventSender> destinations;
  std::map<cvn::wire::LinkId, cvn::platform::mpsc::UnboundedSender<cvn::transport::LinkEndpointLifecycleEvent>>
      lifecycles;
  std::optional<cvn::wire::LinkId> link_id;

  std::size_t count(const std::string& kind) const { return static_cast<std::size_t>(std::count(log.begin(), log.end(), kind)); }

  // A packet on the client's current link, as the node would send it.
  cvn::Bytes link_packet(cvn::wire::PacketType type, cvn::wire::PacketContext context, cvn::ByteSpan payload) const {
    cvn::wire::PacketHeader header;
    header.destination_type = 3;
    header.packet_type = type;
    header.context = context;
    header.destination_hash = link_id->bytes;
    cvn::Bytes out = header.pack();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  bool deliver(cvn::Bytes raw, std::optional<std::uint64_t> on_interface = std::nullopt) {
    if (!link_id) return false;
    auto it = destinations.find(cvn::wire::DestHash(link_id->bytes));
    if (it == destinations.end()) return false;
    cvn::transport::DestinationEvent e{
        cvn::transport::DestinationEvent::InboundPacket{cvn::make_shared_bytes(std::move(raw)),
                                                        on_interface.value_or(interface_id), {}, std::nullopt}};
    return it->second.try_send(std::move(e)).has_value();
  }

  template <class T>
  static std::optional<T> next(std::deque<std::optional<T>>& script, T fallback) {
    if (script.empty()) return fallback;
    auto v = std::move(script.front());
    script.pop_front();
    return v;
  }

  // Answers every message waiting on the actor's channel.
  void pump() {
    namespace t = cvn::transport;
    while (auto m = actor.second.try_recv()) {
      if (auto* reg = std::get_if<TM::RegisterDestination>(&m->value)) {
        log.push_back("RegisterDestination");
        if (reg->events) destinations.insert_or_assign(reg->destination, *reg->events);
      } else if (auto* dereg = std::get_if<TM::DeregisterDestination>(&m->value)) {
        log.push_back("DeregisterDestination");
        destinations.erase(dereg->destination);
      } else if (auto* req = std::get_if<TM::SendLinkRequest>(&m->value)) {
        log.push_back("SendLinkRequest");
        auto answer = next(link_request_answers, LinkRequestReply{});
        if (!answer) continue;
        std::move(req->reply).send(*answer);
        if (!*answer || !prove) continue;
        auto proof = responder.accept(*req->packet.raw);
        if (!proof) continue;
        link_id = responder.link().link_id();
        deliver(link_packet(cvn::wire::PacketType::Proof, cvn::wire::PacketContext::Lrproof, *proof), 99);
      } else if (auto* bind = std::get_if<TM::BindLinkEndpoint>(&m->value)) {
        log.push_back("BindLinkEndpoint");
        lifecycles.insert_or_assign(bind->binding.link_id, bind->lifecycle);
        interface_id = bind->binding.interface_id;
        auto answer = next(bind_answers, t::LinkEndpointBindResult(t::LinkEndpointBindResult::Bound{}));
        if (answer) {
          std::move(bind->reply).send(*answer);
        } else {
          held_binds.push_back(std::move(bind->reply));
        }
      } else if (auto* send = std::get_if<TM::SendLinkEndpoint>(&m->value)) {
        log.push_back("SendLinkEndpoint");
        answer_send(*send->packet.raw, send->reply);
      } else if (auto* last = std::get_if<TM::SendLinkEndpointAndUnbind>(&m->value)) {
        log.push_back("SendLinkEndpointAndUnbind");
        answer_send(*last->packet.raw, last->reply);
      } else if (auto* unbind = std::get_if<TM::UnbindLinkEndpoint>(&m->value)) {
        log.push_back("UnbindLinkEndpoint");
        auto answer = next(unbind_answers, t::LinkEndpointUnbindResult::Unbound);
        if (answer) {
          std::move(unbind->reply).send(*answer);
        } else {
          held_unbinds.push_back(std::move(unbind->reply));
        }
      } else {
        log.push_back("other");
      }
    }
  }

 private:
  void answer_send(const cvn::Bytes& raw, cvn::platform::oneshot::Sender<cvn::transport::LinkEndpointSendResult>& reply) {
    namespace t = cvn::transport;
    const auto header = cvn::wire::PacketHeader::unpack(raw);
    const auto context = header ? header->first.context : cvn::wire::PacketContext::None;
    endpoint_contexts.push_back(context);
    endpoint_packets.push_back(raw);
    // The round-trip packet activates the node's end too.
    if (header && context == cvn::wire::PacketContext::Lrrtt && responder.has_link()) {
      (void)responder.link().receive_rtt_packet(cvn::ByteSpan(raw).subspan(header->second));
    }
    auto answer = next(send_answers, t::LinkEndpointSendResult(t::LinkEndpointSendResult::Sent{}));
    if (!answer) {
      held_sends.push_back(std::move(reply));
      return;
    }
    const bool accepted = answer->is<t::LinkEndpointSendResult::Sent>();
    std::move(reply).send(*answer);
    if (accepted && reply_keepalives && context == cvn::wire::PacketContext::Keepalive) {
      static constexpr std::uint8_t kReply[] = {0xFE};
      deliver(link_packet(cvn::wire::PacketType::Data, cvn::wire::PacketContext::Keepalive, kReply));
    }
  }
};

}  // namespace epistra::propagation::propagation_client
