// Bound link endpoints on one actor driven directly on a manual clock: binding and its carrier
// checks, the sends with their FIFO behind a full medium, how endpoints end and what their owners
// hear, the owner-side dispatch handle, receipt and token, and links inside this process.
#include "announce_node.hpp"

#include "cvn/platform/runtime.hpp"
#include "cvn/transport/constants.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::transport::link_endpoint_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;
using testing::Node;
using M = TransportMessage;
using Role = LinkEndpointRole;
using Reason = LinkEndpointTerminalReason;

wire::LinkId link_id(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b.fill(n);
  return wire::LinkId(b);
}

// A Data packet of `total` bytes addressed to a link; the fill byte tells packets apart.
Bytes link_packet(const wire::LinkId& link, std::size_t total = 60, std::uint8_t fill = 0xAB,
                  std::uint8_t destination_type = 3) {
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::Data;
  h.destination_type = destination_type;
  h.destination_hash = link.bytes;
  Bytes raw = h.pack();
  raw.resize(total, fill);
  return raw;
}

std::string text(const LinkEndpointSendResult& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        using R = LinkEndpointSendResult;
        if constexpr (std::is_same_v<V, R::Sent>) return "Sent";
        if constexpr (std::is_same_v<V, R::Queued>) return "Queued " + std::to_string(v.depth);
        if constexpr (std::is_same_v<V, R::DroppedBackpressure>) return "DroppedBackpressure";
        if constexpr (std::is_same_v<V, R::NotBound>) return "NotBound";
        if constexpr (std::is_same_v<V, R::RoleMismatch>) return "RoleMismatch";
        if constexpr (std::is_same_v<V, R::InvalidPacket>) return "InvalidPacket";
        if constexpr (std::is_same_v<V, R::Terminated>) return "Terminated " + std::string(to_string(v.reason));
      },
      r.variant());
}

std::string text(const LinkEndpointDispatchOutcome& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        using O = LinkEndpointDispatchOutcome;
        if constexpr (std::is_same_v<V, O::Sent>) return "Sent";
        if constexpr (std::is_same_v<V, O::Failed>) return "Failed " + text(v.result);
        if constexpr (std::is_same_v<V, O::Expired>) return "Expired";
        if constexpr (std::is_same_v<V, O::Cancelled>) return "Cancelled";
      },
      o.variant());
}

std::string text(const LinkEndpointBindResult& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        using B = LinkEndpointBindResult;
        if constexpr (std::is_same_v<V, B::Bound>) return "Bound";
        if constexpr (std::is_same_v<V, B::AlreadyBound>) return "AlreadyBound";
        if constexpr (std::is_same_v<V, B::Conflict>) {
          return "Conflict " + std::to_string(v.interface_id) + " " + std::string(to_string(v.role));
        }
        if constexpr (std::is_same_v<V, B::InterfaceUnavailable>) return "InterfaceUnavailable";
      },
      r.variant());
}

// What an outcome receiver holds now: the outcome's text, or "pending".
std::string outcome(LinkEndpointDispatchToken::OutcomeReceiver& rx) {
  auto v = rx.try_recv();
  if (!v) return v.error() == platform::oneshot::TryRecvError::Pending ? "pending" : "closed";
  return text(*v);
}

class LinkEndpoints : public ::testing::Test {
 protected:
  Node n;
  wire::LinkId link = link_id(7);
  std::pair<platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent>,
            platform::mpsc::UnboundedReceiver<LinkEndpointLifecycleEvent>>
      life = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();
  // A dispatch channel of the test's own, so that each request is served when the test says so.
  std::pair<LinkEndpointDispatchSender, platform::mpsc::Receiver<LinkEndpointDispatchRequest>> dispatch =
      std::move(*platform::mpsc::channel<LinkEndpointDispatchRequest>(constants::kLinkEndpointDispatchCapacity));

  static LinkEndpointBinding on(const FakeInterface& f, const wire::LinkId& l, Role role = Role::Initiator) {
    return LinkEndpointBinding{InterfaceRegistrationStamp{f.owner().owner_id(), f.owner().generation()}, l, f.id(), role};
  }
  std::string bind(const LinkEndpointBinding& b) { return text(n.actor.bind_link_endpoint(b, life.first)); }
  std::string send(const Bytes& raw, Role role = Role::Initiator) {
    return text(n.actor.send_link_endpoint(link, role, LinkEndpointPacket{make_shared_bytes(raw), link}));
  }
  std::string best_effort(const Bytes& raw) {
    return text(n.actor.send_link_endpoint_best_effort(link, Role::Initiator, {make_shared_bytes(raw), link}));
  }
  std::vector<LinkEndpointLifecycleEvent> ended() {
    std::vector<LinkEndpointLifecycleEvent> out;
    while (auto e = life.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::size_t queued(const wire::LinkId& l, Role role = Role::Initiator) {
    auto it = n.actor.link_endpoints.find(LinkEndpointKey{l, role});
    return it == n.actor.link_endpoints.end() ? 0 : it->second.queue.size();
  }
  // Serves the oldest request of the test's dispatch channel.
  void serve() {
    auto request = dispatch.second.try_recv();
    ASSERT_TRUE(request.has_value()) << "a request was waiting";
    n.actor.handle_link_endpoint_dispatch(std::move(*request));
  }
  // The token the actor handed out, sending on the test's channel instead of the actor's.
  LinkEndpointDispatchToken redirected(const LinkEndpointDispatchToken& token) {
    return LinkEndpointDispatchToken(token.binding(), dispatch.first, token.generation());
  }
  // Binds through the dispatch channel and takes the token.
  std::optional<LinkEndpointDispatchToken> bind_for_token(const LinkEndpointBinding& b) {
    auto receipt = LinkEndpointDispatchHandle(dispatch.first).try_bind(b, life.first);
    if (!receipt) return std::nullopt;
    serve();
    auto answer = receipt->try_recv();
    auto* token = std::get_if<LinkEndpointDispatchToken>(&answer);
    if (token == nullptr) return std::nullopt;
    return redirected(*token);
  }
};

TEST_F(LinkEndpoints, BindChecksTheCarrier) {
  FakeInterface& five = n.add(5);
  FakeInterface& slow = n.add(6, {.clear_mtu = 400, .wire_mtu = 400});  // no room for a link's MTU floor
  FakeInterface& silent = n.add(8, {.outbound = false});
  FakeInterface& closed = n.add(9);
  closed.close();
  auto offline = std::make_shared<std::atomic<bool>>(false);
  FakeInterface& away = n.add(10, {.role = InterfaceRole::local_client, .online = offline});
  FakeInterface& client = n.add(11, {.role = InterfaceRole::local_client});
  n.actor.local.local_link_routes.emplace(link_id(40), LocalLinkRoute{});

  auto stamp = on(five, link).interface_owner;
  struct Case {
    const char* what;
    LinkEndpointBinding binding;
    std::string expected;
  };
  const Case cases[] = {
      {"registered, current, owner matches", on(five, link), "Bound"},
      {"the same binding again", on(five, link), "AlreadyBound"},
      {"same key on another interface", on(silent, link), "Conflict 5 Initiator"},
      {"other role is another key", on(five, link, Role::Responder), "Bound"},
      {"stale generation", {InterfaceRegistrationStamp{stamp->owner_id, stamp->generation + 1}, link_id(1), 5, Role::Initiator},
       "InterfaceUnavailable"},
      {"another owner", {InterfaceRegistrationStamp{stamp->owner_id + 1, stamp->generation}, link_id(1), 5, Role::Initiator},
       "InterfaceUnavailable"},
      {"no owner on an interface", {std::nullopt, link_id(1), 5, Role::Initiator}, "InterfaceUnavailable"},
      {"unregistered interface", {stamp, link_id(1), 77, Role::Initiator}, "InterfaceUnavailable"},
      {"no link ceiling", on(slow, link_id(1)), "InterfaceUnavailable"},
      {"not outbound", on(silent, link_id(1)), "InterfaceUnavailable"},
      {"outbound queue closed", on(closed, link_id(1)), "InterfaceUnavailable"},
      {"local client offline", on(away, link_id(1)), "InterfaceUnavailable"},
      {"local client without an online flag", on(client, link_id(1)), "Bound"},
      {"in-process initiator id, responder role",
       {std::nullopt, link_id(40), constants::kLocalLinkInitiatorInterface, Role::Responder}, "InterfaceUnavailable"},
      {"in-process with an owner", {stamp, link_id(40), constants::kLocalLinkInitiatorInterface, Role::Initiator},
       "InterfaceUnavailable"},
      {"in-process without a route",
       {std::nullopt, link_id(41), constants::kLocalLinkInitiatorInterface, Role::Initiator}, "InterfaceUnavailable"},
      {"in-process initiator", {std::nullopt, link_id(40), constants::kLocalLinkInitiatorInterface, Role::Initiator},
       "Bound"},
      {"in-process responder", {std::nullopt, link_id(40), constants::kLocalLinkResponderInterface, Role::Responder},
       "Bound"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind(c.binding), c.expected) << c.what;
  EXPECT_EQ(n.actor.link_endpoints.size(), 5u);
  EXPECT_EQ(n.sink.count("bound established Link endpoint"), 5u);
  auto logged = n.sink.find("bound established Link endpoint");
  EXPECT_EQ(logged->field("link_id"), "07070707070707070707070707070707");
  EXPECT_EQ(logged->field("interface_id"), "5");
  EXPECT_EQ(logged->field("role"), "Initiator");
  EXPECT_TRUE(ended().empty()) << "refused binds drop their lifecycle sender without an event";
}

// The medium holds one packet: the first send goes out, the next 256 wait in order, and the one
// after them ends the endpoint with everything that was waiting.
TEST_F(LinkEndpoints, AFullMediumQueuesUpTo256ThenTheEndpointEnds) {
  FakeInterface& five = n.add(5, {.queue_capacity = 1});
  ASSERT_EQ(bind(on(five, link)), "Bound");
  const Bytes packet = link_packet(link);

  EXPECT_EQ(send(packet), "Sent");
  for (std::size_t depth = 1; depth <= 256; ++depth) ASSERT_EQ(send(packet), "Queued " + std::to_string(depth));
  EXPECT_EQ(send(packet), "Terminated EgressQueueExhausted");

  auto events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, Reason::EgressQueueExhausted);
  EXPECT_EQ(events[0].dropped_packets, 256u);
  EXPECT_EQ(events[0].binding, on(five, link));
  EXPECT_TRUE(n.actor.link_endpoints.empty());
  EXPECT_EQ(send(packet), "NotBound");
  EXPECT_EQ(five.take_sent().size(), 1u);
  // Counted once per accepted packet: the one sent and the 256 that waited.
  EXPECT_EQ(n.actor.traffic.get(0)->tx_bytes, 257u * packet.size());
  auto logged = n.sink.find("terminated established Link endpoint");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->field("reason"), "EgressQueueExhausted");
  EXPECT_EQ(logged->field("dropped_packets"), "256");
}

TEST_F(LinkEndpoints, WaitingPacketsLeaveInOrderAsTheMediumFrees) {
  FakeInterface& five = n.add(5, {.queue_capacity = 2});
  ASSERT_EQ(bind(on(five, link)), "Bound");
  for (std::uint8_t i = 1; i <= 6; ++i) send(link_packet(link, 60, i));
  EXPECT_EQ(queued(link), 4u);
  auto fills = [&] {
    std::vector<int> out;
    for (const auto& p : five.take_sent()) out.push_back(p->back());
    return out;
  };
  EXPECT_EQ(fills(), (std::vector<int>{1, 2}));
  // A drain hands over what the medium takes and stops at the first full answer.
  EXPECT_EQ(n.actor.drain_one_link_endpoint(LinkEndpointKey{link, Role::Initiator}), std::nullopt);
  EXPECT_EQ(queued(link), 2u);
  EXPECT_EQ(fills(), (std::vector<int>{3, 4}));
  // A new send drains the waiting ones first and joins behind what is left.
  EXPECT_EQ(send(link_packet(link, 60, 7)), "Queued 1");
  EXPECT_EQ(fills(), (std::vector<int>{5, 6}));
  n.actor.on_tick();  // the maintenance pass drains every endpoint
  EXPECT_EQ(fills(), (std::vector<int>{7}));
  EXPECT_EQ(queued(link), 0u);
  EXPECT_TRUE(ended().empty());
}

TEST_F(LinkEndpoints, PacketChecks) {
  FakeInterface& five = n.add(5, {.queue_capacity = 64});
  ASSERT_EQ(bind(on(five, link)), "Bound");
  struct Case {
    const char* what;
    Bytes raw;
    std::string expected;
  };
  Bytes garbage{0x00};
  const Case cases[] = {
      {"500 bytes on an interface whose clear MTU is 500", link_packet(link, 500), "Sent"},
      {"501 bytes", link_packet(link, 501), "InvalidPacket"},
      {"header names another link", link_packet(link_id(8)), "InvalidPacket"},
      {"destination type is not Link", link_packet(link, 60, 0xAB, 0), "InvalidPacket"},
      {"header does not parse", garbage, "InvalidPacket"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.raw), c.expected) << c.what;
  // A packet offered under another link id than the endpoint's.
  EXPECT_EQ(text(n.actor.send_link_endpoint(link, Role::Initiator,
                                            {make_shared_bytes(link_packet(link)), link_id(8)})),
            "InvalidPacket");
  EXPECT_EQ(five.take_sent().size(), 1u);
  EXPECT_TRUE(n.actor.link_endpoints.contains(LinkEndpointKey{link, Role::Initiator})) << "refusals end nothing";

  // Accepted packets enter the duplicate filter; with a hops delta the interface gets it as hop byte.
  n.actor.local_hops_delta = 3;
  const Bytes raw = link_packet(link, 80);
  EXPECT_EQ(send(raw), "Sent");
  auto sent = five.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0])[1], 3);
  EXPECT_TRUE(n.actor.packet_hashlist.contains(wire::hash::packet_hash(raw, wire::HeaderType::Header1)));

  // 500 bytes is the endpoint's own limit, however large the interface's packets may be.
  FakeInterface& big = n.add(6, {.clear_mtu = 1000, .wire_mtu = 1000});
  ASSERT_EQ(bind(on(big, link_id(9))), "Bound");
  auto send9 = [&](std::size_t size) {
    return text(n.actor.send_link_endpoint(link_id(9), Role::Initiator,
                                           {make_shared_bytes(link_packet(link_id(9), size)), link_id(9)}));
  };
  EXPECT_EQ(send9(501), "InvalidPacket");
  EXPECT_EQ(send9(500), "Sent");
}

TEST_F(LinkEndpoints, BestEffortNeverWaits) {
  FakeInterface& five = n.add(5, {.queue_capacity = 1});
  ASSERT_EQ(bind(on(five, link)), "Bound");
  EXPECT_EQ(best_effort(link_packet(link)), "Sent");
  EXPECT_EQ(best_effort(link_packet(link)), "DroppedBackpressure");
  EXPECT_EQ(queued(link), 0u) << "a full medium drops it";
  EXPECT_EQ(n.actor.interfaces.at(5).tx_drops->load(), 1u);

  EXPECT_EQ(send(link_packet(link)), "Queued 1");
  five.take_sent();  // the medium has room again, but a packet is waiting
  EXPECT_EQ(best_effort(link_packet(link)), "DroppedBackpressure");
  EXPECT_EQ(queued(link), 1u) << "the FIFO is left as it was, and not drained";
  EXPECT_TRUE(five.take_sent().empty());
  EXPECT_EQ(n.actor.interfaces.at(5).tx_drops->load(), 1u);
}

TEST_F(LinkEndpoints, SendAndUnbind) {
  FakeInterface& five = n.add(5, {.queue_capacity = 1});
  auto send_and_unbind = [&](const wire::LinkId& l) {
    n.actor.local.addresses.insert(wire::DestHash(l.bytes));  // the link's own registration
    return text(n.actor.send_link_endpoint_and_unbind(l, Role::Initiator, {make_shared_bytes(link_packet(l)), l}));
  };
  // A free medium: sent, and the endpoint is gone at once with the link's registration.
  ASSERT_EQ(bind(on(five, link_id(1))), "Bound");
  EXPECT_EQ(send_and_unbind(link_id(1)), "Sent");
  EXPECT_TRUE(n.actor.link_endpoints.empty());
  EXPECT_FALSE(n.actor.local.addresses.contains(wire::DestHash(link_id(1).bytes)));
  auto events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, Reason::Unbound);

  // A full medium: queued; later sends are refused; the drain that empties the FIFO ends it.
  ASSERT_EQ(bind(on(five, link)), "Bound");
  EXPECT_EQ(send_and_unbind(link), "Queued 1");
  EXPECT_EQ(send(link_packet(link)), "Terminated Unbound");
  EXPECT_EQ(best_effort(link_packet(link)), "Terminated Unbound");
  EXPECT_TRUE(ended().empty());
  EXPECT_EQ(five.take_sent().size(), 1u);
  EXPECT_EQ(n.actor.drain_one_link_endpoint(LinkEndpointKey{link, Role::Initiator}), std::nullopt);
  EXPECT_EQ(five.take_sent().size(), 1u);
  events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, Reason::Unbound);
  EXPECT_EQ(events[0].dropped_packets, 0u);
  EXPECT_FALSE(n.actor.local.addresses.contains(wire::DestHash(link.bytes)));
}

// What a hand-off that fails for good does to the endpoint and to its interface.
TEST_F(LinkEndpoints, FailedHandOffsEndTheEndpointOrTheInterface) {
  FakeInterface& five = n.add(5);
  FakeInterface& six = n.add(6);
  ASSERT_EQ(bind(on(five, link_id(1))), "Bound");
  ASSERT_EQ(bind(on(five, link_id(2))), "Bound");
  ASSERT_EQ(bind(on(six, link_id(3))), "Bound");
  auto send_on = [&](const wire::LinkId& l) {
    return text(n.actor.send_link_endpoint(l, Role::Initiator, {make_shared_bytes(link_packet(l)), l}));
  };

  // A closed queue takes the whole interface down, and every endpoint on it.
  five.close();
  EXPECT_EQ(send_on(link_id(1)), "Terminated InterfaceClosed");
  EXPECT_FALSE(n.actor.interfaces.contains(5));
  EXPECT_TRUE(five.owner().registration()->is_closed());
  auto events = ended();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.reason, Reason::InterfaceClosed);
  EXPECT_EQ(n.actor.link_endpoints.size(), 1u);

  // An interface that stopped sending ends only the endpoint.
  n.entry(6).outbound = false;
  EXPECT_EQ(send_on(link_id(3)), "Terminated InterfaceNotOutbound");
  EXPECT_TRUE(n.actor.interfaces.at(6).registration_is_current());
  events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, Reason::InterfaceNotOutbound);

  // A registration that stops being current while a packet waits: removed at the drain. A new
  // packet is refused by the checks before it gets that far.
  n.entry(6).outbound = true;
  ASSERT_EQ(bind(on(six, link_id(3))), "Bound");
  six.fill();
  EXPECT_EQ(send_on(link_id(3)), "Queued 1");
  six.owner().registration()->close();
  EXPECT_EQ(send_on(link_id(3)), "Terminated InterfaceRemoved");
  events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, Reason::InterfaceRemoved);
  EXPECT_EQ(events[0].dropped_packets, 1u);
  ASSERT_EQ(bind(on(six, link_id(6))), "InterfaceUnavailable");

  // A local client gone offline deregisters with InterfaceOffline.
  auto online = std::make_shared<std::atomic<bool>>(true);
  FakeInterface& client = n.add(12, {.role = InterfaceRole::local_client, .online = online});
  ASSERT_EQ(bind(on(client, link_id(5))), "Bound");
  online->store(false);
  EXPECT_EQ(send_on(link_id(5)), "Terminated InterfaceOffline");
  EXPECT_FALSE(n.actor.interfaces.contains(12));
  EXPECT_EQ(ended().back().reason, Reason::InterfaceOffline);
}

TEST_F(LinkEndpoints, EveryWayAnEndpointEndsIsReportedOnce) {
  FakeInterface& five = n.add(5, {.queue_capacity = 1});
  FakeInterface& peer = n.add(6, {.role = InterfaceRole::shared_instance_peer});
  FakeInterface& seven = n.add(7);

  // Three packets waiting, two of them token-sent: both tokens hear the end, all three are counted.
  auto token = bind_for_token(on(five, link));
  ASSERT_TRUE(token);
  EXPECT_EQ(send(link_packet(link)), "Sent");
  EXPECT_EQ(send(link_packet(link)), "Queued 1");
  auto first = token->try_send(make_shared_bytes(link_packet(link)), n.clock.now() + 10s, n.clock);
  auto second = token->try_send(make_shared_bytes(link_packet(link)), n.clock.now() + 10s, n.clock);
  ASSERT_TRUE(first && second);
  serve();
  serve();
  EXPECT_EQ(outcome(*first), "pending");
  EXPECT_EQ(queued(link), 3u);
  n.actor.handle_message(five.sender().event(M::DeregisterInterface{5}));
  EXPECT_EQ(outcome(*first), "Failed Terminated InterfaceRemoved");
  EXPECT_EQ(outcome(*second), "Failed Terminated InterfaceRemoved");
  auto events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, Reason::InterfaceRemoved);
  EXPECT_EQ(events[0].dropped_packets, 3u);

  // Unbinding answers by role.
  ASSERT_EQ(bind(on(seven, link_id(1))), "Bound");
  auto unbind = [&](const wire::LinkId& l, Role role) { return n.actor.unbind_link_endpoint(l, role); };
  EXPECT_EQ(unbind(link_id(1), Role::Responder), LinkEndpointUnbindResult::RoleMismatch);
  EXPECT_EQ(unbind(link_id(2), Role::Initiator), LinkEndpointUnbindResult::NotBound);
  EXPECT_EQ(unbind(link_id(1), Role::Initiator), LinkEndpointUnbindResult::Unbound);
  events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, Reason::Unbound);

  // Losing the shared instance ends the endpoints on its peer interface only.
  ASSERT_EQ(bind(on(peer, link_id(3))), "Bound");
  ASSERT_EQ(bind(on(seven, link_id(4))), "Bound");
  n.actor.handle_message(peer.sender().event(M::SharedConnectionLost{}));
  events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].binding.link_id, link_id(3));
  EXPECT_EQ(events[0].reason, Reason::InterfaceOffline);

  // Shutdown ends the rest; an owner whose receiver is gone costs nothing.
  auto [gone_tx, gone_rx] = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();
  ASSERT_EQ(text(n.actor.bind_link_endpoint(on(seven, link_id(5)), gone_tx)), "Bound");
  { auto drop = std::move(gone_rx); }
  n.actor.on_shutdown();
  events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].binding.link_id, link_id(4));
  EXPECT_EQ(events[0].reason, Reason::TransportShutdown);
  EXPECT_TRUE(n.actor.link_endpoints.empty());
}

// --- the owner's side: handle, receipt and token --------------------------------------------------

TEST_F(LinkEndpoints, DispatchRefusesAtOnceWithoutWaiting) {
  FakeInterface& five = n.add(5);
  auto handle = n.actor.link_endpoint_dispatch_handle();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(handle.try_bind(on(five, link_id(static_cast<std::uint8_t>(i))), life.first));
  auto full = handle.try_bind(on(five, link), life.first);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), LinkEndpointDispatchError::Full);

  auto token = bind_for_token(on(five, link));
  ASSERT_TRUE(token);
  const platform::Instant now = n.clock.now();
  auto at = [&](platform::Duration ahead) {
    return token->try_send(make_shared_bytes(link_packet(link)), now + ahead, n.clock);
  };
  EXPECT_TRUE(at(120s).has_value());
  auto too_far = at(121s);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error(), LinkEndpointDispatchError::DeadlineTooFar);
  // 501 bytes are answered in the caller's hand; 500 bytes take a slot.
  auto big = token->try_send(make_shared_bytes(link_packet(link, 501)), now + 1s, n.clock);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(outcome(*big), "Failed InvalidPacket");
  ASSERT_TRUE(token->try_send(make_shared_bytes(link_packet(link, 500)), now + 1s, n.clock));
  EXPECT_EQ(dispatch.first.len(), 2u);
}

TEST_F(LinkEndpoints, AbandonedBindsAndTheirReceipts) {
  FakeInterface& five = n.add(5);
  const LinkEndpointDispatchHandle handle(dispatch.first);
  const LinkEndpointKey key{link, Role::Initiator};

  // Dropped before the actor served it: nothing is bound, nothing ends.
  { ASSERT_TRUE(handle.try_bind(on(five, link), life.first)); }
  serve();
  EXPECT_TRUE(n.actor.link_endpoints.empty());

  // Dropped after the bind but before its answer was taken: the next drain unbinds it.
  {
    auto receipt = handle.try_bind(on(five, link), life.first);
    ASSERT_TRUE(receipt);
    serve();
    ASSERT_TRUE(n.actor.link_endpoints.contains(key));
  }
  EXPECT_TRUE(ended().empty());
  EXPECT_EQ(n.actor.drain_one_link_endpoint(key), Reason::Unbound);
  auto events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reason, Reason::Unbound);
  EXPECT_EQ(events[0].dropped_packets, 0u);
  EXPECT_FALSE(n.actor.link_endpoints.contains(key));
  EXPECT_EQ(n.actor.drain_one_link_endpoint(key), Reason::InterfaceRemoved) << "no endpoint left to drain";

  // A receipt whose answer was taken is published: it closes afterwards and the endpoint stays.
  auto receipt = handle.try_bind(on(five, link), life.first);
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(std::holds_alternative<LinkEndpointDispatchBindReceipt::Empty>(receipt->try_recv()));
  serve();
  EXPECT_TRUE(std::holds_alternative<LinkEndpointDispatchToken>(receipt->try_recv()));
  EXPECT_TRUE(std::holds_alternative<LinkEndpointDispatchBindReceipt::Closed>(receipt->try_recv()));
  { auto drop = std::move(*receipt); }
  n.actor.on_tick();
  EXPECT_TRUE(n.actor.link_endpoints.contains(key));

  // A refusal is an answer too, and publishes the receipt like a token.
  auto refused = handle.try_bind(LinkEndpointBinding{std::nullopt, link_id(2), 5, Role::Responder}, life.first);
  ASSERT_TRUE(refused);
  serve();
  auto answer = refused->try_recv();
  ASSERT_TRUE(std::holds_alternative<LinkEndpointBindResult>(answer));
  EXPECT_EQ(text(std::get<LinkEndpointBindResult>(answer)), "InterfaceUnavailable");
  EXPECT_TRUE(std::holds_alternative<LinkEndpointDispatchBindReceipt::Closed>(refused->try_recv()));
}

TEST_F(LinkEndpoints, TokenSendsTellWhatFinallyHappened) {
  FakeInterface& five = n.add(5, {.queue_capacity = 1});
  auto token = bind_for_token(on(five, link));
  ASSERT_TRUE(token);
  auto token_send = [&](std::uint8_t fill, platform::Duration ahead) {
    auto r = token->try_send_cancellable(make_shared_bytes(link_packet(link, 70, fill)), n.clock.now() + ahead,
                                         n.clock);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };

  // Handed over at once: the outcome names the packet's hash and the instant of the hand-over.
  n.clock.advance_secs(1.5);
  auto sent = token_send(1, 5s);
  serve();
  auto value = sent.first.try_recv();
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(value->is<LinkEndpointDispatchOutcome::Sent>());
  const auto& s = std::get<LinkEndpointDispatchOutcome::Sent>(value->variant());
  EXPECT_EQ(s.packet_hash, wire::hash::packet_hash(link_packet(link, 70, 1), wire::HeaderType::Header1));
  EXPECT_EQ(s.sent_at, n.clock.now());

  // Behind the full medium they wait; each leaves by its own deadline or cancellation.
  auto expiring = token_send(2, 5s);
  auto cancelled = token_send(3, 60s);
  auto abandoned = token_send(4, 60s);
  auto later = token_send(5, 60s);
  for (int i = 0; i < 4; ++i) serve();
  EXPECT_EQ(queued(link), 4u);
  EXPECT_EQ(outcome(expiring.first), "pending") << "a token send is never answered Queued";
  cancelled.second.cancel();
  { auto drop = std::move(abandoned.first); }
  n.clock.advance_secs(5);  // the first deadline is now
  n.actor.on_tick();
  EXPECT_EQ(outcome(expiring.first), "Expired");
  EXPECT_EQ(outcome(cancelled.first), "Cancelled");
  EXPECT_EQ(queued(link), 1u);
  EXPECT_EQ(outcome(later.first), "pending");
  ASSERT_EQ(five.take_sent().size(), 1u);
  n.actor.on_tick();
  EXPECT_EQ(outcome(later.first), "Sent");
  auto out = five.take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->back(), 5);

  // A deadline already past, or a cancel before the actor serves it: answered, endpoint untouched.
  auto past = token_send(6, -1s);
  auto early = token_send(7, 10s);
  early.second.cancel();
  serve();
  serve();
  EXPECT_EQ(outcome(past.first), "Expired");
  EXPECT_EQ(outcome(early.first), "Cancelled");
  EXPECT_EQ(queued(link), 0u);
  EXPECT_TRUE(five.take_sent().empty());
  EXPECT_TRUE(ended().empty());

  // A token kept across an unbind and a new bind of the same key is stale.
  EXPECT_EQ(n.actor.unbind_link_endpoint(link, Role::Initiator), LinkEndpointUnbindResult::Unbound);
  auto fresh = bind_for_token(on(five, link));
  ASSERT_TRUE(fresh);
  auto stale = token_send(8, 10s);
  serve();
  EXPECT_EQ(outcome(stale.first), "Failed NotBound");
  EXPECT_EQ(text(n.actor.send_link_endpoint_exact(*token, make_shared_bytes(link_packet(link)))), "NotBound");
  EXPECT_EQ(text(n.actor.send_link_endpoint_exact(*fresh, make_shared_bytes(link_packet(link)))), "Sent");
}

// Both ends of a link inside this process: each gets the other's packets as if they had come in
// on its own reserved interface id.
TEST_F(LinkEndpoints, InProcessLinkDeliversToThePeerEnd) {
  auto [initiator_tx, initiator_rx] = std::move(*platform::mpsc::channel<DestinationEvent>(4));
  auto [responder_tx, responder_rx] = std::move(*platform::mpsc::channel<DestinationEvent>(1));
  n.actor.local.local_link_routes.emplace(link, LocalLinkRoute{initiator_tx, responder_tx});
  ASSERT_EQ(bind({std::nullopt, link, constants::kLocalLinkInitiatorInterface, Role::Initiator}), "Bound");
  ASSERT_EQ(bind({std::nullopt, link, constants::kLocalLinkResponderInterface, Role::Responder}), "Bound");

  const Bytes raw = link_packet(link, 90, 1);
  EXPECT_EQ(send(raw, Role::Initiator), "Sent");
  auto event = responder_rx.try_recv();
  ASSERT_TRUE(event.has_value());
  auto* inbound = std::get_if<DestinationEvent::InboundPacket>(&event->value);
  ASSERT_NE(inbound, nullptr);
  EXPECT_EQ(*inbound->raw, raw);
  EXPECT_EQ(inbound->interface_id, constants::kLocalLinkResponderInterface);
  EXPECT_FALSE(inbound->owner.has_value());
  EXPECT_EQ(n.actor.traffic.get(0)->rx_bytes, raw.size());

  // A full peer channel makes ordinary sends wait; the drain delivers once there is room.
  EXPECT_EQ(send(link_packet(link, 90, 2), Role::Initiator), "Sent");
  EXPECT_EQ(send(link_packet(link, 90, 3), Role::Initiator), "Queued 1");
  (void)responder_rx.try_recv();
  n.actor.on_tick();
  EXPECT_EQ(queued(link), 0u);
  auto third = responder_rx.try_recv();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(std::get<DestinationEvent::InboundPacket>(third->value).raw->back(), 3);

  // The responder's packets reach the initiator stamped with the initiator's id.
  EXPECT_EQ(send(link_packet(link, 90, 4), Role::Responder), "Sent");
  auto back = initiator_rx.try_recv();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<DestinationEvent::InboundPacket>(back->value).interface_id,
            constants::kLocalLinkInitiatorInterface);

  // A closed peer channel ends only the sending end.
  { auto gone = std::move(responder_rx); }
  EXPECT_EQ(send(link_packet(link, 90, 5), Role::Initiator), "Terminated InterfaceClosed");
  auto events = ended();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].binding.role, Role::Initiator);
  EXPECT_TRUE(n.actor.link_endpoints.contains(LinkEndpointKey{link, Role::Responder}));

  // Without the route, the remaining end is removed at its next send.
  n.actor.local.local_link_routes.erase(link);
  EXPECT_EQ(send(link_packet(link, 90, 6), Role::Responder), "Terminated InterfaceRemoved");
}

// The real loop: binds and token sends arrive on the actor's own dispatch channel.
TEST(LinkEndpointRunLoop, BindAndSendThroughTheActorsChannel) {
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 5}};
  auto created = TransportActor::create_with_capacity(16, 1000, rt.clock());
  FakeInterface five(5, created.sender);
  created.actor->handle_message(five.registration());
  auto handle = created.actor->link_endpoint_dispatch_handle();
  auto [life_tx, life_rx] = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();
  const wire::LinkId link = link_id(7);
  auto receipt = handle.try_bind(
      LinkEndpointBinding{InterfaceRegistrationStamp{five.owner().owner_id(), five.owner().generation()}, link, 5,
                          Role::Initiator},
      life_tx);
  ASSERT_TRUE(receipt);
  auto loop = rt.spawn(TransportActor::run(std::move(created.actor)));
  rt.run_until_idle();

  auto answer = receipt->try_recv();
  auto* token = std::get_if<LinkEndpointDispatchToken>(&answer);
  ASSERT_NE(token, nullptr);
  auto sent = token->try_send(make_shared_bytes(link_packet(link)), rt.clock().now() + 10s, rt.clock());
  ASSERT_TRUE(sent);
  rt.run_until_idle();
  EXPECT_EQ(outcome(*sent), "Sent");
  EXPECT_EQ(five.take_sent().size(), 1u);

  ASSERT_TRUE(created.sender.try_send(M::Shutdown{}));
  rt.run_until_idle();
  EXPECT_TRUE(loop.is_finished());
  auto event = life_rx.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->reason, Reason::TransportShutdown);
  EXPECT_EQ(token->try_send(make_shared_bytes(link_packet(link)), rt.clock().now() + 1s, rt.clock()).error(),
            LinkEndpointDispatchError::Closed);
}

// A packet that reaches an endpoint's FIFO has passed its checks, so one that no longer parses at
// its hand-over means the actor's own table is broken: the actor stops, with an error line, and
// its callers see its channels closed, while the process goes on.
TEST(LinkEndpointRunLoop, ABrokenEndpointTableStopsTheActorNotTheProcess) {
  platform::log::MemorySink sink;
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 9}};
  auto created = TransportActor::create_with_capacity(16, 1000, rt.clock());
  FakeInterface five(5, created.sender);
  created.actor->handle_message(five.registration());
  auto [life_tx, life_rx] = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();
  const wire::LinkId link = link_id(7);
  const LinkEndpointBinding binding{
      InterfaceRegistrationStamp{five.owner().owner_id(), five.owner().generation()}, link, 5, Role::Initiator};
  ASSERT_TRUE(created.actor->bind_link_endpoint(binding, life_tx).is<LinkEndpointBindResult::Bound>());
  auto [reply_tx, reply_rx] = platform::oneshot::channel<LinkEndpointDispatchOutcome>();
  created.actor->link_endpoints.at(LinkEndpointKey{link, Role::Initiator})
      .queue.push_back(LinkEndpointQueuedPacket{
          make_shared_bytes(Bytes{0x00}),
          LinkEndpointDispatchCompletion{std::move(reply_tx), std::make_shared<std::atomic<bool>>(false),
                                         rt.clock().now() + 10s}});
  auto handle = created.actor->link_endpoint_dispatch_handle();

  auto loop = rt.spawn(TransportActor::run(std::move(created.actor)));
  rt.advance(250ms);  // a tick drains the endpoint and meets the packet

  ASSERT_TRUE(loop.is_finished());
  auto ended = rt.block_on(loop.join());
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().is_panic()) << "the task ended as on a fatal error";
  auto logged = sink.find("queued Link endpoint packet no longer parses");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->level, platform::log::Level::Error);
  EXPECT_EQ(sink.count("transport actor stopped"), 0u) << "no orderly shutdown of a broken actor";
  EXPECT_FALSE(created.sender.try_send(M::Shutdown{})) << "the main channel closed";
  EXPECT_EQ(handle.try_bind(binding, life_tx).error(), LinkEndpointDispatchError::Closed);
  EXPECT_EQ(outcome(reply_rx), "closed") << "the waiting send is dropped with the actor";
}

}  // namespace
}  // namespace cvn::transport::link_endpoint_test
