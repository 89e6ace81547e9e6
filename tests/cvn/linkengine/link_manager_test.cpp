// The link manager against a scripted routing actor and a remote peer with a real initiator link:
// responder handshake and binds, staged control, endpoint polling and the shutdown drain, all in
// virtual time.
#include "cvn/linkengine/link_manager.hpp"

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/link_peer.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace cvn::linkengine::link_manager_test {
namespace {

using namespace std::chrono_literals;
using platform::log::MemorySink;
using transport::DestinationEvent;
using transport::LinkEndpointBindResult;
using transport::LinkEndpointRole;
using transport::LinkEndpointSendResult;
using transport::LinkEndpointUnbindResult;
using transport::TransportMessage;

constexpr std::uint64_t kInterface = 7;

// Wires a manager to a scripted actor without spawning it, so a test decides when events are
// handled, when the actor runs and when results are polled. Work moves in that order: handle_event
// stages, run_until_idle lets the actor answer, poll_link_endpoints picks the answer up.
struct ManagerSetup {
  explicit ManagerSetup(std::size_t capacity = 16, bool with_dispatch = false) : f(capacity, with_dispatch) {
    auto events = link_manager::register_destination(f.main, dest, name);
    // Lets the actor take the registration before anything else, which makes it message 0 in the
    // actor's log; later counts and index checks build on that.
    f.rt.run_until_idle();
    manager = LinkManager::with_destination(f.main, std::move(events), id, name, id.get_signing_key(), f.rt.clock());
    if (with_dispatch) manager->dispatch_handle = f.dispatch;
  }

  test::LinkTestPeer peer() { return test::LinkTestPeer(dest, id.ed25519_public_key(), f.rt.clock()); }

  // The owner stamp and interface given here must come back unchanged in the binding the manager
  // asks for; the bind test compares against 3, 4 and interface 7.
  static DestinationEvent request(const test::LinkTestPeer& p) {
    return DestinationEvent{DestinationEvent::LinkRequest{
        .raw = make_shared_bytes(p.link_request_packet()),
        .interface_id = kInterface,
        .metrics = {},
        .owner = transport::InterfaceRegistrationStamp{.owner_id = 3, .generation = 4}}};
  }

  // Accepts the peer's request and lets the actor answer the bind; the proof is sent by the poll.
  void accept(const test::LinkTestPeer& p) {
    // The first idle run answers the bind, the poll turns the answer into a registration and a
    // proof, and the second idle run delivers both to the actor.
    manager->handle_event(request(p));
    f.rt.run_until_idle();
    manager->poll_link_endpoints();
    f.rt.run_until_idle();
  }

  // The link proof the actor was asked to send for `link_id`.
  std::optional<Bytes> proof_for(const wire::LinkId& link_id) const {
    // A link's packets are addressed by its link id in place of a destination hash, so the id is
    // converted for the comparison. The first match is returned.
    for (const auto* m : f.actor.all<TransportMessage::OutboundAttached>()) {
      if (m->packet.destination == wire::DestHash(link_id.bytes)) return *m->packet.raw;
    }
    return std::nullopt;
  }

  // Declaration order matters: the sink is built first and destroyed last, so it is there for the
  // log output of construction and teardown, and the manager goes before the fixture whose channel
  // and clock it uses.
  MemorySink sink{platform::log::Level::Debug};
  test::LinkEngineFixture f;
  identity::Identity id = identity::Identity::generate();
  std::string name = "cvntest.link.manager";
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());
  std::unique_ptr<LinkManager> manager;
};

class LinkManagerBind : public ::testing::TestWithParam<bool> {};

TEST_P(LinkManagerBind, AcceptedRequestIsBoundThenProvenAndTheProofValidatesAtThePeer) {
  const bool with_dispatch = GetParam();
  ManagerSetup s(16, with_dispatch);
  auto peer = s.peer();
  const wire::LinkId link_id = peer.link_id();

  s.manager->handle_event(ManagerSetup::request(peer));
  s.f.rt.run_until_idle();
  // Bound, but not yet polled: nothing but the bind has reached the actor.
  EXPECT_FALSE(s.proof_for(link_id).has_value());
  ASSERT_TRUE(s.manager->pending_binds.contains(link_id));
  // Generations count from 1, so the first responder link gets 1 and the counter stands at 2 from
  // then on.
  EXPECT_EQ(s.manager->endpoint_generations.at(link_id), 1u);
  const transport::LinkEndpointBinding expected{.interface_owner = transport::InterfaceRegistrationStamp{3, 4},
                                                .link_id = link_id,
                                                .interface_id = kInterface,
                                                .role = LinkEndpointRole::Responder};
  // With a dispatch handle the bind bypasses the actor's message channel altogether, so the
  // ordinary count has to be zero; otherwise it is there exactly once.
  if (with_dispatch) {
    ASSERT_EQ(s.f.actor.dispatch_binds.size(), 1u);
    EXPECT_EQ(s.f.actor.dispatch_binds[0], expected);
    EXPECT_EQ(s.f.actor.count<TransportMessage::BindLinkEndpoint>(), 0u);
  } else {
    ASSERT_EQ(s.f.actor.count<TransportMessage::BindLinkEndpoint>(), 1u);
    EXPECT_EQ(s.f.actor.all<TransportMessage::BindLinkEndpoint>()[0]->binding, expected);
  }

  EXPECT_TRUE(s.manager->poll_link_endpoints());
  s.f.rt.run_until_idle();
  const std::size_t reg = s.f.actor.index_of<TransportMessage::RegisterLink>();
  const std::size_t proof_at = s.f.actor.index_of<TransportMessage::OutboundAttached>();
  // index_of yields the largest size_t for a message that was not found. Without these checks a
  // missing proof would still satisfy the order comparison below.
  ASSERT_NE(reg, static_cast<std::size_t>(-1));
  ASSERT_NE(proof_at, static_cast<std::size_t>(-1));
  EXPECT_LT(reg, proof_at) << "the link is registered before its proof leaves";
  const auto* registration = s.f.actor.all<TransportMessage::RegisterLink>()[0];
  EXPECT_EQ(registration->link_id, link_id);
  EXPECT_EQ(registration->destination, s.dest);
  EXPECT_EQ(registration->interface_id, kInterface);
  EXPECT_FALSE(registration->initiator);
  EXPECT_EQ(s.f.actor.all<TransportMessage::OutboundAttached>()[0]->interface_id, kInterface);

  auto proof = s.proof_for(link_id);
  ASSERT_TRUE(proof.has_value());
  auto rtt = peer.accept_proof(*proof);
  ASSERT_TRUE(rtt.has_value()) << rtt.error();
  EXPECT_EQ(peer.link().state(), link::LinkState::Active);

  EXPECT_TRUE(s.manager->pending_binds.empty());
  ASSERT_TRUE(s.manager->endpoint_ownership.contains(link_id));
  EXPECT_EQ(s.manager->endpoint_ownership.at(link_id).binding, expected);
  // Only a bind through the dispatch handle yields a token, which the manager keeps both in its
  // own map and on the link.
  EXPECT_EQ(s.manager->endpoint_tokens.contains(link_id), with_dispatch);
  EXPECT_EQ(s.manager->active_links.at(link_id).endpoint_token.has_value(), with_dispatch);
  EXPECT_EQ(s.manager->active_links.at(link_id).link.tx_bytes(), proof->size());

  // The same request again changes nothing.
  const std::size_t messages = s.f.actor.messages.size();
  s.sink.clear();
  s.manager->handle_event(ManagerSetup::request(peer));
  s.f.rt.run_until_idle();
  EXPECT_EQ(s.sink.count("ignoring duplicate Link request for an existing responder Link"), 1u);
  EXPECT_EQ(s.f.actor.messages.size(), messages);
  EXPECT_EQ(s.f.actor.dispatch_binds.size(), with_dispatch ? 1u : 0u);
  EXPECT_EQ(s.manager->active_links.size(), 1u);
  // The counter has not moved, so the duplicate is turned away without a generation being spent on
  // it.
  EXPECT_EQ(s.manager->next_endpoint_generation, 2u);
  EXPECT_FALSE(s.manager->poll_link_endpoints());
}

TEST_P(LinkManagerBind, RefusedOrUnansweredBindSendsNoProofAndLeavesNoLink) {
  const bool with_dispatch = GetParam();
  struct Case {
    const char* name;
    // An empty answer stands for a reply sender that is dropped without a value, as distinct from
    // a refusal that the actor spells out.
    std::optional<LinkEndpointBindResult> answer;
    const char* log;
    const char* result;  // the logged result, when there is one
  };
  const Case cases[] = {
      {"conflict", LinkEndpointBindResult::Conflict{9, LinkEndpointRole::Initiator},
       "responder Link endpoint binding failed", "Conflict { interface_id: 9, role: Initiator }"},
      {"interface unavailable", LinkEndpointBindResult::InterfaceUnavailable{}, "responder Link endpoint binding failed",
       "InterfaceUnavailable"},
      {"reply dropped", std::nullopt, "responder Link endpoint binding result channel closed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSetup s(16, with_dispatch);
    s.f.actor.bind_answers.push_back(c.answer);
    auto peer = s.peer();
    s.accept(peer);
    EXPECT_EQ(s.sink.count(c.log), 1u);
    if (c.result != nullptr) {
      EXPECT_EQ(s.sink.find(c.log)->field("result"), c.result);
    }
    EXPECT_FALSE(s.proof_for(peer.link_id()).has_value());
    EXPECT_EQ(s.f.actor.count<TransportMessage::RegisterLink>(), 0u);
    // No tombstone remains because nothing was bound: there is no endpoint to give back, so link,
    // generation and pending bind vanish together and no control message is staged.
    EXPECT_TRUE(s.manager->active_links.empty());
    EXPECT_TRUE(s.manager->pending_binds.empty());
    EXPECT_TRUE(s.manager->endpoint_generations.empty());
    EXPECT_TRUE(s.manager->tombstones.empty());
    EXPECT_TRUE(s.manager->pending_control.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(ByCarrier, LinkManagerBind, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DispatchHandle" : "ActorChannel"; });

TEST(LinkManagerRequest, RefusalsKeepNothing) {
  {
    SCOPED_TRACE("no payload");
    ManagerSetup s;
    // A header packed by itself leaves no bytes after it for the link request to be read from.
    wire::PacketHeader header;
    header.packet_type = wire::PacketType::LinkRequest;
    header.destination_hash = s.dest.bytes;
    s.manager->handle_event(DestinationEvent{DestinationEvent::LinkRequest{make_shared_bytes(header.pack()), 1, {}, {}}});
    EXPECT_EQ(s.sink.count("link request has no payload data"), 1u);
    EXPECT_TRUE(s.manager->active_links.empty());
  }
  {
    SCOPED_TRACE("not accepting links");
    ManagerSetup s;
    s.manager->destination->accepts_link_requests = false;
    s.manager->handle_event(ManagerSetup::request(s.peer()));
    EXPECT_EQ(s.sink.count("link request rejected — destination not accepting links"), 1u);
    EXPECT_TRUE(s.manager->active_links.empty());
  }
  {
    SCOPED_TRACE("actor channel full, no dispatch handle");
    // Four slots, a held actor and a fill leave no room for the bind. The request is refused
    // outright instead of being staged for later, and the counter stays at 1, so a failed attempt
    // uses up no generation.
    ManagerSetup s(4);
    s.f.actor.hold();
    s.f.rt.run_until_idle();
    s.f.fill();
    s.manager->handle_event(ManagerSetup::request(s.peer()));
    auto record = s.sink.find("link request rejected — transport queue cannot bind Link endpoint");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->field("error"), "full");
    EXPECT_TRUE(s.manager->active_links.empty());
    EXPECT_TRUE(s.manager->endpoint_generations.empty());
    EXPECT_EQ(s.manager->next_endpoint_generation, 1u);
  }
  {
    SCOPED_TRACE("dispatch channel closed");
    ManagerSetup s;
    auto [dtx, drx] = platform::mpsc::channel<transport::LinkEndpointDispatchRequest>(1).value();
    // Dropping the receiver closes the channel, so the handle installed next fails its first send.
    // The actor's ordinary channel is open here, yet the manager does not fall back to it and
    // keeps no link.
    drx = {};
    s.manager->dispatch_handle.emplace(std::move(dtx));
    s.manager->handle_event(ManagerSetup::request(s.peer()));
    EXPECT_TRUE(s.manager->active_links.empty());
    EXPECT_TRUE(s.manager->pending_binds.empty());
    EXPECT_TRUE(s.manager->endpoint_generations.empty());
  }
}

TEST(LinkManagerRequest, EndpointGenerationsWrapPastZero) {
  ManagerSetup s;
  // Starting at the largest value makes the next increment overflow. Zero is skipped: the first
  // link gets the maximum, the second gets 1, and the counter ends at 2.
  s.manager->next_endpoint_generation = std::numeric_limits<std::uint64_t>::max();
  auto first = s.peer();
  auto second = s.peer();
  s.accept(first);
  s.accept(second);
  EXPECT_EQ(s.manager->endpoint_generations.at(first.link_id()), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s.manager->endpoint_generations.at(second.link_id()), 1u);
  EXPECT_EQ(s.manager->next_endpoint_generation, 2u);
}

TEST(LinkManagerStaging, HeldActorStagesTwoHundredFiftySixOptionalMessagesAndReleasesThemInOrder) {
  ManagerSetup s(8);
  // The actor has to be parked before the channel is filled; otherwise it would keep taking
  // fillers, and the messages offered below would go straight through instead of being staged.
  s.f.actor.hold();
  s.f.rt.run_until_idle();
  const std::size_t fillers = s.f.fill();
  // Two bytes, high byte first, because 300 numbers do not fit one: 255 is {0, 255} and 256 would
  // be {1, 0}. The delivered bytes are later matched against the same encoding to prove the order.
  auto numbered = [](std::uint16_t i) {
    return TransportMessage(TransportMessage::Outbound{transport::OutboundPacket{
        make_shared_bytes(Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xff)}), {}}});
  };
  std::size_t accepted = 0;
  // Of 300 offers the first 256 are kept and the remaining 44 are refused with one log line each;
  // the ones already queued are not displaced.
  for (std::uint16_t i = 0; i < 300; ++i) accepted += s.manager->stage_link_control(numbered(i)) ? 1 : 0;
  EXPECT_EQ(accepted, 256u);
  EXPECT_EQ(s.manager->pending_control.size(), 256u);
  EXPECT_EQ(s.sink.count("link control retry queue is full"), 44u);
  auto refusal = s.sink.find("link control retry queue is full");
  EXPECT_EQ(refusal->field("pending"), "256");
  EXPECT_EQ(refusal->field("limit"), "256");
  // Required control is never refused for length.
  s.manager->stage_required_link_control(TransportMessage::DeregisterDestination{s.dest});
  EXPECT_EQ(s.manager->pending_control.size(), 257u);

  // A flush into a full channel keeps everything in place.
  s.manager->flush_pending_link_control();
  EXPECT_EQ(s.manager->pending_control.size(), 257u);

  s.f.actor.release();
  // Each round empties the channel and refills it from the queue. With eight slots the 257
  // messages need 33 or so rounds, so 100 leaves room while still ending a run that makes no
  // progress.
  for (int round = 0; round < 100 && !s.manager->pending_control.empty(); ++round) {
    s.f.rt.run_until_idle();
    s.manager->flush_pending_link_control();
  }
  s.f.rt.run_until_idle();
  EXPECT_TRUE(s.manager->pending_control.empty());
  ASSERT_EQ(s.f.actor.messages.size(), 1 + fillers + 257);  // the registration comes first
  auto outbound = s.f.actor.all<TransportMessage::Outbound>();
  ASSERT_EQ(outbound.size(), 256u);
  for (std::uint16_t i = 0; i < 256; ++i) {
    EXPECT_EQ(*outbound[i]->packet.raw, (Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xff)}));
  }
  // The required message was staged last and arrives last, so it shares the queue with the
  // optional ones and does not overtake them.
  EXPECT_TRUE(s.f.actor.messages.back().is<TransportMessage::DeregisterDestination>());
}

TEST(LinkManagerStaging, ClosedActorDiscardsTheQueueOnce) {
  ManagerSetup s(2);
  s.f.actor.hold();
  s.f.rt.run_until_idle();
  s.f.fill();
  EXPECT_TRUE(s.manager->stage_link_control(TransportMessage::Tick{}));
  s.manager->stage_required_link_control(TransportMessage::Tick{});
  s.f.actor.stop();
  s.f.rt.run_until_idle();
  // Staging noticed nothing because the actor was still there; the closed channel is found by the
  // flush, which drops both kinds of control, required included, and logs the total once.
  s.manager->flush_pending_link_control();
  EXPECT_TRUE(s.manager->pending_control.empty());
  auto warn = s.sink.find("discarding pending link control after transport shutdown");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->field("discarded"), "2");
  // Later offers fail at once, silently.
  EXPECT_FALSE(s.manager->stage_link_control(TransportMessage::Tick{}));
  EXPECT_EQ(s.sink.count("discarding pending link control after transport shutdown"), 1u);
}

TEST(LinkManagerRegistration, RefusedRegistrationIsLoggedWithItsCause) {
  // Both rows fill the channel first. In the closed row the channel is full and closed at once,
  // and closed is the cause that gets reported.
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "full");
    ManagerSetup s(2);
    s.f.actor.hold();
    s.f.rt.run_until_idle();
    s.f.fill();
    if (closed) {
      s.f.actor.stop();
      s.f.rt.run_until_idle();
    }
    s.sink.clear();
    auto events = link_manager::register_destination(s.f.main, s.dest, s.name);
    auto warn = s.sink.find("failed to register destination with transport; packets will not be delivered");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->field("err"), closed ? "closed" : "full");
    EXPECT_EQ(warn->field("dest"), s.dest.to_hex());
    // The refused registration carried the sending half of the event channel, and dropping it
    // closes the receiver. That is what lets the manager below stop at once instead of ticking on.
    auto silent = events.try_recv();
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), platform::TryRecvError::Closed);
    // A manager on it has nothing to wait for and ends at once.
    auto task = LinkManager::spawn(
        s.f.rt, LinkManager::with_destination(s.f.main, std::move(events), s.id, s.name, s.id.get_signing_key(),
                                              s.f.rt.clock()));
    s.f.rt.run_until_idle();
    EXPECT_TRUE(task.is_finished());
  }
}

// Accepts `n` peers through a running manager task and returns them bound (proofs sent).
struct Running {
  explicit Running(std::size_t n) {
    // The manager moves into the task, leaving s.manager null. From here on a test can watch it
    // only through the actor's messages, the sink and the task handle.
    task = LinkManager::spawn(s.f.rt, std::move(s.manager));
    s.f.rt.run_until_idle();
    for (std::size_t i = 0; i < n; ++i) {
      peers.push_back(s.peer());
      (void)s.f.actor.destinations.at(s.dest).try_send(ManagerSetup::request(peers.back()));
    }
    // After this the binds are answered but not yet polled; proofs wait for the next tick, so
    // tests that need them advance one second first.
    s.f.rt.run_until_idle();
  }
  ManagerSetup s;
  std::vector<test::LinkTestPeer> peers;
  platform::JoinHandle<void> task;
};

TEST(LinkManagerRun, ProofLeavesOnTheTickAfterTheBindIsAnswered) {
  Running r(0);
  const platform::Instant start = r.s.f.clock().now();
  // Sending the request 300 ms into the period separates two possible causes: a proof timed from
  // the request would come at 1.3 s, one tied to the tick comes at 1 s. The last nanosecond pins
  // it to the tick.
  r.s.f.rt.advance(300ms);
  r.peers.push_back(r.s.peer());
  (void)r.s.f.actor.destinations.at(r.s.dest).try_send(ManagerSetup::request(r.peers.back()));
  r.s.f.rt.run_until_idle();
  EXPECT_EQ(r.s.f.actor.count<TransportMessage::BindLinkEndpoint>(), 1u);
  EXPECT_FALSE(r.s.proof_for(r.peers[0].link_id()).has_value());
  r.s.f.rt.advance(700ms - 1ns);
  EXPECT_FALSE(r.s.proof_for(r.peers[0].link_id()).has_value());
  r.s.f.rt.advance(1ns);
  EXPECT_EQ(r.s.f.clock().now() - start, 1s);
  auto proof = r.s.proof_for(r.peers[0].link_id());
  ASSERT_TRUE(proof.has_value()) << "the 1 s tick polls the bind and sends the proof";
  EXPECT_TRUE(r.peers[0].accept_proof(*proof).has_value());
}

TEST(LinkManagerRun, ShutdownWaitsForEveryUnbindDeregistrationAndBarrier) {
  Running r(2);
  r.s.f.rt.advance(1s);  // the tick sends both proofs
  for (auto& p : r.peers) ASSERT_TRUE(r.s.proof_for(p.link_id()).has_value());

  // The actor's channel is held full when the destination's event channel closes.
  r.s.f.actor.hold();
  r.s.f.rt.run_until_idle();
  r.s.f.fill();
  const platform::Instant closed_at = r.s.f.clock().now();
  // The actor holds the sending half of the destination's event channel; dropping it ends the
  // manager's event stream and starts the shutdown drain.
  r.s.f.actor.destinations.clear();
  r.s.f.rt.run_until_idle();
  EXPECT_FALSE(r.task.is_finished());

  r.s.f.rt.advance(3500us);
  EXPECT_FALSE(r.task.is_finished());
  EXPECT_EQ(r.s.f.actor.count<TransportMessage::UnbindLinkEndpoint>(), 0u);
  r.s.f.actor.release();  // the actor takes the fillers at +3.5 ms
  r.s.f.rt.run_until_idle();

  // +4 ms: the unbinds go out; +5 ms: their answers and the terminal events are polled and each
  // link's deregistration and barrier go out; +6 ms: the barriers are answered and the task ends.
  r.s.f.rt.advance(500us);
  EXPECT_EQ(r.s.f.actor.count<TransportMessage::UnbindLinkEndpoint>(), 2u);
  EXPECT_EQ(r.s.f.actor.count<TransportMessage::Rpc>(), 0u);
  r.s.f.rt.advance(1ms);
  EXPECT_EQ(r.s.f.actor.count<TransportMessage::DeregisterDestination>(), 2u);
  EXPECT_EQ(r.s.f.actor.count<TransportMessage::Rpc>(), 2u);
  EXPECT_FALSE(r.task.is_finished());
  r.s.f.rt.advance(1ms - 1ns);
  EXPECT_FALSE(r.task.is_finished());
  r.s.f.rt.advance(1ns);
  EXPECT_TRUE(r.task.is_finished());
  // The steps add up to 3.5 + 0.5 + 1 + 1 = 6 ms, all spent in the drain, which moves on in whole
  // milliseconds from the moment the channel closed.
  EXPECT_EQ(r.s.f.clock().now() - closed_at, 6ms);

  // Per link: unbind, then deregistration of the link id, then the barrier; no close packets.
  EXPECT_EQ(r.s.f.actor.count<TransportMessage::SendLinkEndpointAndUnbind>(), 0u);
  for (auto& p : r.peers) {
    // Zero doubles as not found, which works because message 0 is the destination's own
    // registration. The order is checked per link, since the two links' messages may interleave.
    std::size_t unbind = 0, deregister = 0;
    for (std::size_t i = 0; i < r.s.f.actor.messages.size(); ++i) {
      const auto& m = r.s.f.actor.messages[i].value;
      if (const auto* u = std::get_if<TransportMessage::UnbindLinkEndpoint>(&m); u && u->link_id == p.link_id()) {
        EXPECT_EQ(u->role, LinkEndpointRole::Responder);
        unbind = i;
      }
      if (const auto* d = std::get_if<TransportMessage::DeregisterDestination>(&m);
          d && d->destination == wire::DestHash(p.link_id().bytes)) {
        deregister = i;
      }
    }
    EXPECT_GT(unbind, 0u);
    EXPECT_GT(deregister, unbind);
    EXPECT_GT(r.s.f.actor.index_of<TransportMessage::Rpc>(deregister), deregister);
  }
}

TEST(LinkManagerRun, ShutdownGivesUpWithAWarningWhenTheActorsChannelCloses) {
  Running r(2);
  r.s.f.rt.advance(1s);
  r.s.f.actor.hold();
  r.s.f.rt.run_until_idle();
  r.s.f.fill();
  const platform::Instant closed_at = r.s.f.clock().now();
  r.s.f.actor.destinations.clear();
  r.s.f.rt.run_until_idle();
  r.s.f.rt.advance(2500us);
  EXPECT_FALSE(r.task.is_finished());
  // The actor goes away with both unbinds still staged. The drain finds the closed channel at its
  // next step, +3 ms, discards the two messages and ends with a warning, since their tombstones
  // can no longer be resolved.
  r.s.f.actor.stop();  // the actor's receiver goes at +2.5 ms
  r.s.f.rt.run_until_idle();
  r.s.f.rt.advance(500us);
  EXPECT_TRUE(r.task.is_finished());
  EXPECT_EQ(r.s.f.clock().now() - closed_at, 3ms);
  auto discarded = r.s.sink.find("discarding pending link control after transport shutdown");
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(discarded->field("discarded"), "2");
  auto warn = r.s.sink.find("transport closed before Link endpoint shutdown ownership could drain");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->field("tombstones"), "2");
  EXPECT_EQ(warn->field("pending_control"), "0");
  // Each discarded unbind took its reply sender with it, which the manager sees as one closed
  // result channel per link.
  EXPECT_EQ(r.s.sink.count("Link endpoint cleanup result channel closed"), 2u);
}

// --- endpoint polling on a manager driven directly ---

TEST(LinkManagerEndpoints, BindAnsweredAfterTheLinkClosedGivesTheEndpointBackWithoutProof) {
  ManagerSetup s;
  auto peer = s.peer();
  s.manager->handle_event(ManagerSetup::request(peer));
  // Closes the link while its bind is still on the way to the actor. The bind cannot be recalled,
  // so its success has to be answered with an unbind, or the actor would keep an endpoint that no
  // link uses.
  EXPECT_TRUE(s.manager->close_active_link_inner(peer.link_id(), link::CloseReason::DestinationClosed, false, false));
  s.f.rt.run_until_idle();
  s.manager->poll_link_endpoints();
  s.f.rt.run_until_idle();
  EXPECT_FALSE(s.proof_for(peer.link_id()).has_value());
  ASSERT_EQ(s.f.actor.count<TransportMessage::UnbindLinkEndpoint>(), 1u);
  ASSERT_TRUE(s.manager->tombstones.contains(peer.link_id()));
  // Unbound: the barrier goes out without a deregistration, and the tombstone waits for the
  // terminal event the unbind produced.
  s.manager->poll_link_endpoints();
  s.f.rt.run_until_idle();
  EXPECT_EQ(s.f.actor.count<TransportMessage::DeregisterDestination>(), 0u);
  EXPECT_EQ(s.f.actor.count<TransportMessage::Rpc>(), 1u);
  s.manager->poll_link_endpoints();
  EXPECT_TRUE(s.manager->tombstones.empty());
  EXPECT_TRUE(s.manager->endpoint_work_drained());
}

TEST(LinkManagerEndpoints, RemoteCloseSendsTheCloseAsFinalSendAndFinalizesOnce) {
  // The terminal event may arrive before or after the final send's answer is polled.
  for (bool terminal_first : {false, true}) {
    SCOPED_TRACE(terminal_first ? "terminal first" : "answer first");
    ManagerSetup s;
    auto peer = s.peer();
    s.accept(peer);
    ASSERT_TRUE(s.manager->endpoint_ownership.contains(peer.link_id()));
    // Handling the close turns it into one message that both sends the close packet and unbinds
    // the endpoint. The tombstone then has two things to wait for, the answer to that send and the
    // actor's terminal event.
    s.manager->handle_event(DestinationEvent{DestinationEvent::LinkClosed{peer.link_id()}});
    EXPECT_EQ(s.sink.count("link closed"), 1u);
    ASSERT_EQ(s.manager->tombstones.at(peer.link_id()).final_send, FinalSend::Pending);
    if (terminal_first) {
      // The actor reports the end before the manager learns its final send was accepted.
      s.f.rt.run_until_idle();
      while (auto e = s.manager->lifecycle_rx.try_recv()) s.manager->handle_endpoint_terminal(*e);
      // Seeing the terminal event is not enough to finish while the final send is unanswered, so
      // the tombstone stays.
      EXPECT_TRUE(s.manager->tombstones.at(peer.link_id()).terminal_seen);
      EXPECT_EQ(s.manager->tombstones.at(peer.link_id()).final_send, FinalSend::Pending);
    } else {
      s.f.rt.run_until_idle();
    }
    // Polls and idle runs alternate because each stage needs the actor's answer to the one before:
    // first the final send, then the barrier that finalizes the link.
    s.manager->poll_link_endpoints();
    s.f.rt.run_until_idle();
    s.manager->poll_link_endpoints();
    s.f.rt.run_until_idle();
    s.manager->poll_link_endpoints();
    ASSERT_EQ(s.f.actor.count<TransportMessage::SendLinkEndpointAndUnbind>(), 1u);
    const auto* close = s.f.actor.all<TransportMessage::SendLinkEndpointAndUnbind>()[0];
    auto [header, len] = wire::PacketHeader::unpack(*close->packet.raw).value();
    EXPECT_EQ(header.context, wire::PacketContext::LinkClose);
    EXPECT_EQ(header.link_id(), peer.link_id());
    EXPECT_EQ(s.f.actor.count<TransportMessage::UnbindLinkEndpoint>(), 0u);
    EXPECT_EQ(s.f.actor.count<TransportMessage::DeregisterDestination>(), 0u) << "the actor drops it with the endpoint";
    EXPECT_EQ(s.f.actor.count<TransportMessage::Rpc>(), 1u) << "exactly one finalization";
    EXPECT_TRUE(s.manager->tombstones.empty());
    EXPECT_TRUE(s.manager->endpoint_work_drained());
  }
}

TEST(LinkManagerEndpoints, RejectedSendsCloseTheLinkOrTurnIntoAnExplicitUnbind) {
  {
    SCOPED_TRACE("ordinary send whose reply closed");
    ManagerSetup s;
    auto peer = s.peer();
    s.accept(peer);
    // Dropping the reply counts as the transport having shut down: the missing answer is turned
    // into Terminated(TransportShutdown), the link is closed, and a tombstone stays for the
    // endpoint.
    s.f.actor.send_answers.push_back(std::nullopt);
    ASSERT_TRUE(s.manager->stage_link_control(s.manager->endpoint_send_message(
        peer.link_id(), LinkEndpointRole::Responder, make_shared_bytes(Bytes{1, 2, 3}))));
    s.f.rt.run_until_idle();
    s.manager->poll_link_endpoints();
    auto rejected = s.sink.find("established Link endpoint rejected a staged send");
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->field("result"), "Terminated(TransportShutdown)");
    EXPECT_EQ(rejected->field("final_unbind"), "false");
    EXPECT_FALSE(s.manager->active_links.contains(peer.link_id()));
    EXPECT_TRUE(s.manager->tombstones.contains(peer.link_id()));
  }
  {
    SCOPED_TRACE("final send refused");
    ManagerSetup s;
    auto peer = s.peer();
    s.accept(peer);
    // The actor refuses the combined close and unbind, so the manager must ask for the unbind
    // separately. It also has to deregister the link id itself, once, whereas after an accepted
    // final send the actor does that.
    s.f.actor.send_answers.push_back(LinkEndpointSendResult::NotBound{});
    s.manager->handle_event(DestinationEvent{DestinationEvent::LinkClosed{peer.link_id()}});
    s.f.rt.run_until_idle();
    s.manager->poll_link_endpoints();
    s.f.rt.run_until_idle();
    EXPECT_EQ(s.sink.find("established Link endpoint rejected a staged send")->field("result"), "NotBound");
    ASSERT_EQ(s.f.actor.count<TransportMessage::UnbindLinkEndpoint>(), 1u);
    s.manager->poll_link_endpoints();
    s.f.rt.run_until_idle();
    EXPECT_EQ(s.f.actor.count<TransportMessage::DeregisterDestination>(), 1u);
    s.manager->poll_link_endpoints();
    EXPECT_TRUE(s.manager->tombstones.empty());
  }
}

TEST(LinkManagerEndpoints, StagedSendAccountingAddsTheQueuedGrace) {
  ManagerSetup s;
  auto peer = s.peer();
  s.accept(peer);
  auto [acc_tx, acc_rx] = platform::mpsc::channel<LinkManagerAccountingEvent>(256).value();
  s.manager->accounting_tx = acc_tx;
  // Answers are used in order, so packet 0 is sent at once and packet 1 is queued at depth 3.
  s.f.actor.send_answers = {LinkEndpointSendResult::Sent{}, LinkEndpointSendResult::Queued{3}};
  for (std::uint8_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.manager->stage_link_control(s.manager->endpoint_send_message(
        peer.link_id(), LinkEndpointRole::Responder, make_shared_bytes(Bytes{i}))));
    // Sets a hash on the entry the builder call just appended. Hashes that start with 0 and 1 let
    // the two events be told apart after sorting, whatever order the answers were polled in.
    s.manager->pending_sends.back().packet_hash = wire::PacketHash{i};
  }
  s.f.rt.run_until_idle();
  EXPECT_TRUE(s.manager->poll_link_endpoints());
  const auto proof_timeout = s.manager->active_links.at(peer.link_id()).link.packet_proof_timeout();
  std::vector<LinkManagerAccountingEvent::PacketAccounting> events;
  while (auto e = acc_rx.try_recv()) events.push_back(std::get<LinkManagerAccountingEvent::PacketAccounting>(e->value));
  ASSERT_EQ(events.size(), 2u);
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.packet_hash < b.packet_hash; });
  EXPECT_FALSE(events[0].queued);
  EXPECT_EQ(events[0].proof_timeout, proof_timeout);
  EXPECT_TRUE(events[1].queued);
  // A queued packet has not left yet, so its proof gets ten more seconds than one already sent;
  // the link stays open in both cases.
  EXPECT_EQ(events[1].proof_timeout, proof_timeout + 10s);
  EXPECT_TRUE(s.manager->active_links.contains(peer.link_id()));
}

TEST(LinkManagerEndpoints, StaleLifecycleEventsCloseNothing) {
  ManagerSetup s;
  auto peer = s.peer();
  s.accept(peer);
  auto binding = s.manager->endpoint_ownership.at(peer.link_id()).binding;
  auto other = binding;
  other.interface_id += 1;
  // The event names interface 8 while the link is bound to 7. Matching on the link id alone would
  // close a live link over an endpoint it does not use, so more than the id has to agree.
  s.manager->handle_endpoint_terminal({other, transport::LinkEndpointTerminalReason::InterfaceRemoved, 0});
  EXPECT_TRUE(s.manager->active_links.contains(peer.link_id()));
  s.manager->handle_endpoint_terminal({binding, transport::LinkEndpointTerminalReason::InterfaceRemoved, 5});
  EXPECT_FALSE(s.manager->active_links.contains(peer.link_id()));
  auto warn = s.sink.find("responder Link endpoint became terminal");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->field("dropped_packets"), "5");
  EXPECT_EQ(warn->field("reason"), "InterfaceRemoved");
}

TEST(LinkManagerEndpoints, DispatchOutcomesReportOrClose) {
  ManagerSetup s(16, true);
  auto [acc_tx, acc_rx] = platform::mpsc::channel<LinkManagerAccountingEvent>(256).value();
  s.manager->accounting_tx = acc_tx;
  auto peer = s.peer();
  s.accept(peer);
  const wire::LinkId link_id = peer.link_id();
  const platform::Instant now = s.f.clock().now();
  // Builds the manager's record of a dispatch by hand and returns the sending half, which lets the
  // test choose the outcome and its moment. The link's own generation is 1, so entries with none
  // or 0 belong to no current endpoint.
  auto add = [&](std::optional<std::uint64_t> generation, std::uint8_t tag) {
    auto [tx, rx] = platform::oneshot::channel<transport::LinkEndpointDispatchOutcome>();
    s.manager->pending_dispatches.push_back(PendingPacketDispatch{
        .generation = generation,
        .sent_at = now,
        .cancellation = transport::LinkEndpointDispatchCancellation(std::make_shared<std::atomic<bool>>(false)),
        .packet_hash = wire::PacketHash{tag},
        .link_id = link_id,
        .completion = std::move(rx)});
    // A name from a structured binding is not moved implicitly on return, so the sender needs an
    // explicit move.
    return std::move(tx);
  };
  // Stale generations are dropped; expiry and cancellation only report; pending ones stay.
  auto stale_none = add(std::nullopt, 1);
  auto stale_old = add(0, 2);
  auto expired = add(1, 3);
  auto cancelled = add(1, 4);
  // The sender has to stay alive in this variable: dropping it would close the completion channel,
  // which is not the same as an outcome still to come.
  auto pending = add(1, 5);
  (void)std::move(stale_none).send(transport::LinkEndpointDispatchOutcome::Expired{});
  (void)std::move(stale_old).send(transport::LinkEndpointDispatchOutcome::Expired{});
  (void)std::move(expired).send(transport::LinkEndpointDispatchOutcome::Expired{});
  (void)std::move(cancelled).send(transport::LinkEndpointDispatchOutcome::Cancelled{});
  EXPECT_TRUE(s.manager->poll_link_endpoints());
  ASSERT_EQ(s.manager->pending_dispatches.size(), 1u);
  std::vector<LinkManagerAccountingEvent::PacketAccounting> events;
  while (auto e = acc_rx.try_recv()) events.push_back(std::get<LinkManagerAccountingEvent::PacketAccounting>(e->value));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].packet_hash[0], 3);
  EXPECT_TRUE(events[0].queued);
  EXPECT_EQ(events[0].proof_timeout, 120s);
  EXPECT_EQ(events[1].packet_hash[0], 4);
  EXPECT_EQ(events[1].proof_timeout, 0s);
  EXPECT_TRUE(s.manager->active_links.contains(link_id));
  // A Sent outcome naming another packet closes the link.
  (void)std::move(pending).send(
      transport::LinkEndpointDispatchOutcome::Sent{wire::PacketHash{9}, s.f.clock().now()});
  // The entry was recorded for hash 5 and the outcome reports 9, so the record and the dispatcher
  // no longer agree about what was sent, and the manager closes the link instead of accounting for
  // the wrong packet.
  s.manager->poll_link_endpoints();
  EXPECT_FALSE(s.manager->active_links.contains(link_id));
  EXPECT_TRUE(s.manager->pending_dispatches.empty());
}

TEST(LinkManagerAnnounce, RequestsUseTheHandlerUnlessTheyAnswerAPathRequest) {
  ManagerSetup s;
  int handled = 0;
  // The last field of a request marks an answer to a path request. Without it the handler runs and
  // the manager sends nothing itself; with it the handler is passed over and the manager announces
  // on the requesting interface.
  s.manager->announce_handler = [&] { ++handled; };
  s.manager->handle_event(DestinationEvent{DestinationEvent::AnnounceRequested{{std::nullopt, "app", std::nullopt, false}}});
  s.f.rt.run_until_idle();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(s.f.actor.count<TransportMessage::Outbound>(), 0u);
  s.manager->handle_event(
      DestinationEvent{DestinationEvent::AnnounceRequested{{kInterface, "app", Bytes{1, 2}, true}}});
  s.f.rt.run_until_idle();
  EXPECT_EQ(handled, 1);
  ASSERT_EQ(s.f.actor.count<TransportMessage::OutboundAttached>(), 1u);
  const auto* sent = s.f.actor.all<TransportMessage::OutboundAttached>()[0];
  EXPECT_EQ(sent->interface_id, kInterface);
  EXPECT_EQ(sent->packet.destination, s.dest);
  auto [header, len] = wire::PacketHeader::unpack(*sent->packet.raw).value();
  EXPECT_EQ(header.packet_type, wire::PacketType::Announce);
  EXPECT_EQ(header.dest_hash(), s.dest);
}

TEST(LinkManagerAnnounce, WithoutDestinationOrIdentityTheAnnounceFails) {
  ManagerSetup s;
  // Identity goes first and destination second, so the second call lacks both. Its error names the
  // destination, which shows that the destination is checked before the identity.
  s.manager->identity.reset();
  auto no_identity = s.manager->send_destination_announce({std::nullopt, "app", std::nullopt, false}, {}, {});
  ASSERT_FALSE(no_identity.has_value());
  EXPECT_EQ(no_identity.error().message(), "link manager does not own a signing identity");
  s.manager->destination.reset();
  auto no_destination = s.manager->send_destination_announce({std::nullopt, "app", std::nullopt, false}, {}, {});
  ASSERT_FALSE(no_destination.has_value());
  EXPECT_EQ(no_destination.error().message(), "link manager does not own a destination");
  EXPECT_EQ(s.sink.find("announce requested but no destination is configured")->level, platform::log::Level::Debug);
}

TEST(LinkEndpointBuilders, StagedSendsCarryTheirReplyAndFinalFlag) {
  wire::LinkId link_id;
  link_id.bytes.fill(0xab);
  auto packet = make_shared_bytes(Bytes{9, 9});
  // The message and the pending record hold the two ends of one reply channel: what is sent on the
  // first is read from the second below. The packet hash starts out empty.
  auto [send, pending] = link_endpoint::send_message(link_id, LinkEndpointRole::Initiator, packet);
  auto* m = std::get_if<TransportMessage::SendLinkEndpoint>(&send.value);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->packet.raw, packet);
  EXPECT_EQ(m->packet.link_id, link_id);
  EXPECT_FALSE(pending.final_unbind);
  EXPECT_FALSE(pending.packet_hash.has_value());
  EXPECT_EQ(pending.role, LinkEndpointRole::Initiator);
  (void)std::move(m->reply).send(LinkEndpointSendResult::Queued{3});
  auto answer = pending.receiver->try_recv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(debug_string(*answer), "Queued { depth: 3 }");

  // The same pairing with the final flag set, the flag that marks a send whose refusal calls for
  // an explicit unbind.
  auto [last, final_pending] = link_endpoint::send_and_unbind_message(link_id, LinkEndpointRole::Responder, packet);
  EXPECT_TRUE(last.is<TransportMessage::SendLinkEndpointAndUnbind>());
  EXPECT_TRUE(final_pending.final_unbind);
  EXPECT_EQ(final_pending.role, LinkEndpointRole::Responder);
}

TEST(LinkEndpointBuilders, ErrorTexts) {
  struct Case {
    LinkEndpointError error;
    const char* text;
  };
  const Case cases[] = {
      {LinkEndpointError::TransportUnavailable{}, "transport channel is unavailable"},
      {LinkEndpointError::Bind{LinkEndpointBindResult::AlreadyBound{}}, "Link endpoint could not be bound: AlreadyBound"},
      {LinkEndpointError::Send{LinkEndpointSendResult::Terminated{transport::LinkEndpointTerminalReason::TransportShutdown}},
       "Link endpoint rejected outbound packet: Terminated(TransportShutdown)"},
      {LinkEndpointError::Send{LinkEndpointSendResult::NotBound{}}, "Link endpoint rejected outbound packet: NotBound"},
      {LinkEndpointError::Cleanup{LinkEndpointUnbindResult::RoleMismatch}, "Link endpoint cleanup was rejected: RoleMismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace cvn::linkengine::link_manager_test
