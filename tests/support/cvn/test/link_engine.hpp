// Test doubles for the link engine: a routing actor that answers link-endpoint requests from a
// script (and can be held still or stopped). The remote peer with a real initiator link is in
// link_peer.hpp.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace cvn::test {

// Plays the routing actor for a link manager. Every message is recorded (reply senders and event
// channels taken out first); link-endpoint requests, barrier queries and bind requests on the
// dispatch channel are answered from the scripts, front first, and by default with success. A
// script entry of nullopt drops the reply unanswered.
struct FakeLinkActor {
  std::deque<std::optional<transport::LinkEndpointBindResult>> bind_answers;
  std::deque<std::optional<transport::LinkEndpointSendResult>> send_answers;
  std::deque<std::optional<transport::LinkEndpointUnbindResult>> unbind_answers;
  bool answer_queries = true;
  // Interface statistics queries are answered with one online interface instead of a flag.
  bool interfaces_online = false;

  std::vector<transport::TransportMessage> messages;
  // Event channels of registered destinations, by destination; erase one to close its channel.
  std::map<wire::DestHash, transport::DestinationEventSender> destinations;
  // Bindings and lifecycle senders of bound endpoints, by link id.
  std::map<wire::LinkId, transport::LinkEndpointBinding> bindings;
  std::map<wire::LinkId, platform::mpsc::UnboundedSender<transport::LinkEndpointLifecycleEvent>> lifecycles;
  // Binds that arrived on the dispatch channel, in order.
  std::vector<transport::LinkEndpointBinding> dispatch_binds;
  // Answers to link requests, front first; admitted when empty, nullopt drops the reply. Every
  // request packet is kept, in order (link_requests.cpp).
  std::deque<std::optional<std::expected<void, transport::LinkRequestDispatchError>>> link_request_answers;
  std::vector<Bytes> link_requests;
  void answer_link_request(transport::TransportMessage::SendLinkRequest& request);

  // How the actor answers a packet sent through a dispatch token: Sent with the packet's own hash
  // (the default), Sent with another hash, Failed, Expired, Cancelled, not yet (Hold: kept in
  // `held_sends` for `answer_held`) or never (Drop: the completion goes unanswered).
  enum class DispatchAnswer { Sent, SentOtherHash, Failed, Expired, Cancelled, Hold, Drop };
  std::deque<DispatchAnswer> dispatch_answers;
  // Every packet sent through a token, in order, and the sends held back.
  std::vector<Bytes> dispatch_packets;
  std::vector<transport::LinkEndpointDispatchRequest::Send> held_sends;
  // Answers the held send at `index` (it stays in the list, answered).
  void answer_held(std::size_t index, DispatchAnswer answer);
  // A Sent outcome reports its transmission at this clock's now; without one, at the zero instant.
  const platform::Clock* clock = nullptr;
  platform::Instant sent_at() const;

  // Held: the actor takes nothing from its channels until released. Stopped: its task ends and
  // drops its receivers, so the channels close.
  void hold();
  void release();
  void stop();
  bool held() const { return held_; }

  // The recorded messages of one kind, in order.
  template <class V>
  std::vector<const V*> all() const {
    std::vector<const V*> out;
    for (const auto& m : messages) {
      if (const auto* v = std::get_if<V>(&m.value)) out.push_back(v);
    }
    return out;
  }
  template <class V>
  std::size_t count() const {
    return all<V>().size();
  }
  // Index of the first recorded message of a kind, or npos.
  template <class V>
  std::size_t index_of(std::size_t from = 0) const {
    for (std::size_t i = from; i < messages.size(); ++i) {
      if (std::holds_alternative<V>(messages[i].value)) return i;
    }
    return static_cast<std::size_t>(-1);
  }

  // Reports the end of a bound endpoint on its lifecycle channel, as the actor does.
  bool end_endpoint(const wire::LinkId& link_id, transport::LinkEndpointTerminalReason reason);

  void handle(transport::TransportMessage message);
  void handle_dispatch(transport::LinkEndpointDispatchRequest request);

  std::shared_ptr<platform::Notify> wake = std::make_shared<platform::Notify>();
  std::optional<transport::LinkEndpointDispatchSender> dispatch_sender;

 private:
  bool held_ = false;
  bool stopped_ = false;
  friend asio::awaitable<void> run_fake_link_actor(FakeLinkActor*, platform::mpsc::Receiver<transport::TransportMessage>,
                                                   std::optional<platform::mpsc::Receiver<transport::LinkEndpointDispatchRequest>>);
};

asio::awaitable<void> run_fake_link_actor(
    FakeLinkActor* actor, platform::mpsc::Receiver<transport::TransportMessage> rx,
    std::optional<platform::mpsc::Receiver<transport::LinkEndpointDispatchRequest>> dispatch_rx);

// A deterministic runtime with a fake actor on a small main channel (and, when asked, the
// link-endpoint dispatch channel the actor answers).
struct LinkEngineFixture {
  explicit LinkEngineFixture(std::size_t capacity = 16, bool with_dispatch = false);

  FakeLinkActor actor;  // outlives the runtime, whose tasks may still point at it
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 39}};
  transport::TransportMessageSender main;
  std::optional<transport::LinkEndpointDispatchHandle> dispatch;
  platform::JoinHandle<void> actor_task;

  platform::ManualClock& clock() { return rt.manual_clock(); }
  // Fills the main channel with Tick messages until it is full (hold the actor first).
  std::size_t fill();
};
}  // namespace cvn::test
