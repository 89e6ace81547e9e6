// The link endpoint layer against the scripted link actor: awaited sends and their refusals, binds,
// the clean-up order, the two guards' background clean-up, and the wait for a valid link proof.
#include "cvn/linkengine/link_endpoint.hpp"

#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/linkengine/link_packet.hpp"
#include "cvn/test/link_engine.hpp"

#include <gtest/gtest.h>

namespace cvn::linkengine::link_endpoint_test {
namespace {

using namespace std::chrono_literals;
using transport::DestinationEvent;
using transport::LinkEndpointRole;
using transport::LinkEndpointSendResult;
using transport::LinkEndpointUnbindResult;
using transport::TransportMessage;
using Terminal = transport::LinkEndpointTerminalReason;

// A fixed, recognisable id: tests match it in recorded messages, in the actor's bindings and, as
// to_hex(), in log fields. No handshake stands behind it, so the proof tests use the ids of real
// Link objects instead.
wire::LinkId some_link() {
  wire::LinkId id;
  id.bytes.fill(0x5C);
  return id;
}

// GoogleTest builds a new fixture object for each test, so recorded messages and scripted answers
// don't carry over between tests. Loops inside one test share them and have to clear messages
// themselves.
struct Endpoint : ::testing::Test {
  test::LinkEngineFixture f{64};
  wire::LinkId link_id = some_link();

  // Blocks until the awaitable has finished, with the fixture's runtime driving it. Background
  // work it started may still be pending afterwards, which is why several tests call
  // run_until_idle() before they look at the messages.
  template <class T>
  T in_task(asio::awaitable<T> a) {
    return f.rt.block_on(std::move(a));
  }
  // The recorded messages' names, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& m : f.actor.messages) out.emplace_back(m.name());
    return out;
  }
};

TEST_F(Endpoint, SendAcceptsSentAndQueuedAndReturnsEveryOtherAnswer) {
  struct Case {
    LinkEndpointSendResult answer;
    std::optional<std::string> text;  // nullopt: accepted
  };
  const std::vector<Case> cases = {
      {LinkEndpointSendResult::Sent{}, std::nullopt},
      {LinkEndpointSendResult::Queued{3}, std::nullopt},
      {LinkEndpointSendResult::NotBound{}, "Link endpoint rejected outbound packet: NotBound"},
      {LinkEndpointSendResult::RoleMismatch{}, "Link endpoint rejected outbound packet: RoleMismatch"},
      {LinkEndpointSendResult::InvalidPacket{}, "Link endpoint rejected outbound packet: InvalidPacket"},
      {LinkEndpointSendResult::DroppedBackpressure{}, "Link endpoint rejected outbound packet: DroppedBackpressure"},
      {LinkEndpointSendResult::Terminated{Terminal::InterfaceRemoved},
       "Link endpoint rejected outbound packet: Terminated(InterfaceRemoved)"},
  };
  for (const auto& c : cases) {
    // Exactly one answer is queued per send. A surplus or missing one would shift the answers of
    // all later cases.
    f.actor.send_answers.push_back(c.answer);
    auto r = in_task(link_endpoint::send(f.main, link_id, LinkEndpointRole::Initiator, make_shared_bytes(Bytes{1, 2})));
    if (!c.text) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<LinkEndpointError::Send>());
      EXPECT_EQ(r.error().message(), *c.text);
    }
  }
  // Refused sends are recorded too, so the count equals the number of cases: each refusal came
  // back from the actor and was not decided before the message went out.
  const auto sends = f.actor.all<TransportMessage::SendLinkEndpoint>();
  ASSERT_EQ(sends.size(), cases.size());
  EXPECT_EQ(sends[0]->role, LinkEndpointRole::Initiator);
  EXPECT_EQ(sends[0]->link_id, link_id);

  f.actor.send_answers.push_back(std::nullopt);  // the reply is dropped unanswered
  auto dropped = in_task(link_endpoint::send(f.main, link_id, LinkEndpointRole::Initiator, make_shared_bytes(Bytes{1})));
  ASSERT_FALSE(dropped.has_value());
  // With no answer at all the error is the channel one, not the "rejected outbound packet" text,
  // so a caller can tell a lost reply from a refusal.
  EXPECT_EQ(dropped.error().message(), "transport channel is unavailable");
}

TEST_F(Endpoint, BindReturnsTheLifecycleChannelOrTheRefusal) {
  const transport::LinkEndpointBinding binding{.interface_owner = transport::InterfaceRegistrationStamp{2, 3},
                                               .link_id = link_id,
                                               .interface_id = 9,
                                               .role = LinkEndpointRole::Initiator};
  // Only the first bind is scripted. The second finds the queue empty and gets the actor's
  // default, which accepts and records the binding.
  f.actor.bind_answers.push_back(transport::LinkEndpointBindResult::Conflict{4, LinkEndpointRole::Responder});
  auto refused = in_task(link_endpoint::bind(f.main, binding));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Link endpoint could not be bound: Conflict { interface_id: 4, role: Responder }");

  auto bound = in_task(link_endpoint::bind(f.main, binding));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(f.actor.bindings.at(link_id), binding);
  ASSERT_TRUE(f.actor.end_endpoint(link_id, Terminal::InterfaceClosed));
  // try_recv() does not wait, so the terminal event must already be in the lifecycle channel when
  // end_endpoint() returns.
  auto ended = bound->try_recv();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, Terminal::InterfaceClosed);
}

TEST_F(Endpoint, CleanupUnbindsFirstThenDeregistersUnlessAnotherRoleOwnsTheLink) {
  // An empty role means no endpoint was bound, so no unbind is sent. An empty answer here means
  // nothing is scripted, unlike a nullopt pushed to the actor, which drops the reply.
  struct Case {
    std::optional<LinkEndpointRole> role;
    std::optional<LinkEndpointUnbindResult> answer;
    std::vector<std::string> messages;
    bool ok;
  };
  // NotBound counts as success because the endpoint is already gone, so deregistration goes ahead.
  // RoleMismatch stops before it: the link belongs to the other role, and removing the destination
  // would take it away from that owner.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"DeregisterDestination"}, true},
      {LinkEndpointRole::Initiator, LinkEndpointUnbindResult::Unbound, {"UnbindLinkEndpoint", "DeregisterDestination"}, true},
      {LinkEndpointRole::Initiator, LinkEndpointUnbindResult::NotBound, {"UnbindLinkEndpoint", "DeregisterDestination"}, true},
      {LinkEndpointRole::Initiator, LinkEndpointUnbindResult::RoleMismatch, {"UnbindLinkEndpoint"}, false},
  };
  for (const auto& c : cases) {
    f.actor.messages.clear();
    if (c.answer) f.actor.unbind_answers.push_back(*c.answer);
    auto r = in_task(link_endpoint::cleanup_registered_link(f.main, link_id, c.role));
    // Lets the actor take in whatever is still queued once the awaitable has returned, so that the
    // names compared below are complete.
    f.rt.run_until_idle();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "Link endpoint cleanup was rejected: RoleMismatch");
    }
    EXPECT_EQ(names(), c.messages);
  }
  const auto deregistered = f.actor.all<TransportMessage::DeregisterDestination>();
  EXPECT_TRUE(deregistered.empty());  // the last case deregistered nothing
}

// Nothing here runs inside block_on, so both destructors run with no current runtime to start a
// background clean-up on. Each can only log an error, which gives the count of two.
TEST_F(Endpoint, GuardDroppedOutsideARuntimeLogsAndSendsNothing) {
  platform::log::MemorySink sink{platform::log::Level::Debug};
  {
    LinkEndpointCleanupGuard guard(f.main, link_id, LinkEndpointRole::Initiator);
    guard.endpoint_bound = true;
  }
  {
    // The guard is declared last and so destroyed first: tx is still alive and has sent nothing,
    // which leaves the outcome of the final send undecided when the guard goes.
    auto [tx, rx] = platform::oneshot::channel<LinkEndpointSendResult>();
    AtomicFinalSendGuard guard(std::move(rx), f.main, link_id, LinkEndpointRole::Initiator);
  }
  f.rt.run_until_idle();
  EXPECT_TRUE(f.actor.messages.empty());
  std::size_t errors = 0;
  for (const auto& r : sink.records()) {
    if (r.level == platform::log::Level::Error && r.field("link_id") == link_id.to_hex()) ++errors;
  }
  EXPECT_EQ(errors, 2u);
}

// The failed inline attempt leaves the guard armed, so its destructor starts a second one. That
// one is unscripted, gets the default answer and goes on to deregister: two unbinds, one
// deregistration.
TEST_F(Endpoint, GuardWhoseInlineCleanupFailedMakesExactlyOneMoreAttemptWhenDropped) {
  platform::log::MemorySink sink{platform::log::Level::Debug};
  f.actor.unbind_answers.push_back(std::nullopt);  // the inline attempt gets no answer
  // The fixture and id are passed as parameters because a coroutine keeps its parameters in its
  // own frame, while captures stay in the lambda object. The guard is local to the body so that it
  // is destroyed while the runtime is running.
  f.rt.block_on([](test::LinkEngineFixture& fx, wire::LinkId id) -> asio::awaitable<void> {
    LinkEndpointCleanupGuard guard(fx.main, id, LinkEndpointRole::Initiator);
    guard.endpoint_bound = true;
    auto r = co_await guard.cleanup();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(guard.armed);
    EXPECT_TRUE(guard.endpoint_bound);
  }(f, link_id));
  // A destructor cannot await, so the second attempt runs as a separate task and has to be drained
  // here.
  f.rt.run_until_idle();
  EXPECT_EQ(names(), (std::vector<std::string>{"UnbindLinkEndpoint", "UnbindLinkEndpoint", "DeregisterDestination"}));
  EXPECT_EQ(sink.count("retained Link endpoint cleanup failed"), 0u);

  // A background attempt that fails is logged, and nothing more happens.
  f.actor.messages.clear();
  f.actor.unbind_answers.push_back(LinkEndpointUnbindResult::RoleMismatch);
  f.rt.block_on([](test::LinkEngineFixture& fx, wire::LinkId id) -> asio::awaitable<void> {
    LinkEndpointCleanupGuard guard(fx.main, id, LinkEndpointRole::Responder);
    guard.endpoint_bound = true;
    // Without co_return this lambda would not be a coroutine, and the guard would not be dropped
    // inside the runtime.
    co_return;
  }(f, link_id));
  f.rt.run_until_idle();
  EXPECT_EQ(names(), (std::vector<std::string>{"UnbindLinkEndpoint"}));
  auto logged = sink.find("retained Link endpoint cleanup failed");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->field("error"), "Link endpoint cleanup was rejected: RoleMismatch");
  EXPECT_EQ(logged->field("role"), "Responder");
}

// An accepted final send also unbinds the endpoint, so nothing is left to do. After a refusal or a
// lost reply the endpoint may still be bound, and the full clean-up has to follow even though the
// caller is gone.
TEST_F(Endpoint, AbandonedFinalSendIsCleanedUpOnlyWhenTheActorRefusedIt) {
  struct Case {
    std::optional<LinkEndpointSendResult> answer;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {LinkEndpointSendResult::Sent{}, {"SendLinkEndpointAndUnbind"}},
      {LinkEndpointSendResult::Queued{1}, {"SendLinkEndpointAndUnbind"}},
      {LinkEndpointSendResult::NotBound{}, {"SendLinkEndpointAndUnbind", "UnbindLinkEndpoint", "DeregisterDestination"}},
      {std::nullopt, {"SendLinkEndpointAndUnbind", "UnbindLinkEndpoint", "DeregisterDestination"}},
  };
  for (const auto& c : cases) {
    f.actor.messages.clear();
    // The actor is held so that the reply cannot arrive before the abort. The first drain lets the
    // hold take effect, and the one after spawn() brings the task to the point where it waits for
    // its answer.
    f.actor.hold();
    f.rt.run_until_idle();
    auto task = f.rt.spawn(link_endpoint::send_and_unbind(f.main, link_id, LinkEndpointRole::Initiator,
                                                          make_shared_bytes(Bytes{1, 2, 3})));
    f.rt.run_until_idle();
    // Aborting destroys the waiting coroutine. The drain after it lets that finish, so the answer
    // released below reaches the guard's background work and not the original caller.
    task.abort();
    f.rt.run_until_idle();
    f.actor.send_answers.push_back(c.answer);
    f.actor.release();
    f.rt.run_until_idle();
    EXPECT_EQ(names(), c.after);
  }
}

TEST_F(Endpoint, FinalSendReportsWhetherTheActorAcceptedIt) {
  // Answers are used front to back: Queued gives true, Terminated gives false, and the dropped
  // reply also gives false. The bool does not tell the last two apart.
  f.actor.send_answers = {LinkEndpointSendResult::Queued{2}, LinkEndpointSendResult::Terminated{Terminal::Unbound},
                          std::nullopt};
  for (bool expected : {true, false, false}) {
    EXPECT_EQ(in_task(link_endpoint::send_and_unbind(f.main, link_id, LinkEndpointRole::Initiator,
                                                     make_shared_bytes(Bytes{1}))),
              expected);
  }
  f.rt.run_until_idle();
  // Whoever waited took the answer: no background clean-up follows.
  EXPECT_EQ(f.actor.count<TransportMessage::UnbindLinkEndpoint>(), 0u);
}

// A destination that answers one initiator link with proofs, good and bad.
struct ProofWait : Endpoint {
  identity::Identity id = identity::Identity::generate();
  wire::DestHash dest = [] {
    wire::DestHash d;
    d.bytes.fill(0x11);
    return d;
  }();
  // Members are initialised in declaration order: initiator needs dest, and responder needs id,
  // dest and the initiator's handshake payload. Keep this order when adding or moving fields.
  link::Link initiator = link::Link::new_initiator(dest, 1, f.rt.clock());
  link::Link responder = *link::Link::new_responder(initiator.handshake_payload(), *id.get_signing_key(), dest, 1,
                                                    f.rt.clock());
  // Tests fill the channel with try_send before anything receives, so one test can queue at most
  // 16 events up front. The longest sequence here uses six.
  std::pair<transport::DestinationEventSender, platform::mpsc::Receiver<DestinationEvent>> events =
      platform::mpsc::channel<DestinationEvent>(16).value();
  const transport::InterfaceRegistrationStamp owner{.owner_id = 8, .generation = 2};

  // The argument `to` changes only the address on the packet; the payload is always the
  // responder's answer to this initiator. Flipping one bit keeps the length and layout, so a bad
  // proof fails on its signature and not on parsing.
  Bytes proof_packet(bool valid, const wire::LinkId& to) {
    Bytes payload(responder.handshake_payload().begin(), responder.handshake_payload().end());
    if (!valid) payload[5] ^= 0x01;  // inside the signature
    return pack_link_packet(to, wire::PacketType::Proof, wire::PacketContext::Lrproof, payload);
  }
  void deliver(Bytes packet, std::uint64_t interface_id = 3) {
    // ASSERT_TRUE returns from this helper only. The calling test carries on after a failed
    // delivery, with the failure recorded.
    ASSERT_TRUE(events.first.try_send(DestinationEvent{DestinationEvent::InboundPacket{
        .raw = make_shared_bytes(std::move(packet)), .interface_id = interface_id, .metrics = {}, .owner = owner}}));
  }
  // Each call goes on reading from the same receiver, and success changes the shared initiator
  // link to Active.
  std::expected<ValidLinkProof, ProofWaitError> wait() {
    return f.rt.block_on(link_endpoint::wait_for_valid_proof(events.second, initiator, id.ed25519_public_key(),
                                                             id.ed25519_public_key().to_bytes()));
  }
};

TEST_F(ProofWait, SkipsNoiseAndBadProofsAndAcceptsALaterValidOne) {
  platform::log::MemorySink sink{platform::log::Level::Debug};
  wire::LinkId other = initiator.link_id();
  // XOR with 0xFF inverts every bit of the byte, so the id is certain to differ from the
  // initiator's.
  other.bytes[0] ^= 0xFF;
  ASSERT_TRUE(events.first.try_send(DestinationEvent{DestinationEvent::LinkClosed{other}}));
  deliver(proof_packet(true, other));  // another link's proof
  deliver(pack_link_packet(initiator.link_id(), wire::PacketType::Data, wire::PacketContext::None, Bytes{1, 2, 3}));
  deliver(Bytes{0x01});                // no header
  // Interfaces 4 and 5 differ from the default 3, so the log record and the accepted proof can
  // each be traced to the one packet that caused them.
  deliver(proof_packet(false, initiator.link_id()), 4);
  deliver(proof_packet(true, initiator.link_id()), 5);

  auto proof = wait();
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->interface_id, 5u);
  EXPECT_EQ(proof->interface_owner, owner);
  EXPECT_EQ(initiator.state(), link::LinkState::Active);
  EXPECT_TRUE(responder.receive_rtt_packet(proof->rtt_packet).has_value());
  // One record for five skipped events: only the proof addressed to this link with a bad signature
  // is logged this way. The other noise passes without this message.
  ASSERT_EQ(sink.count("ignoring unauthenticated LRPROOF candidate"), 1u);
  auto logged = sink.find("ignoring unauthenticated LRPROOF candidate");
  EXPECT_EQ(logged->level, platform::log::Level::Debug);
  EXPECT_EQ(logged->field("interface_id"), "4");
  EXPECT_EQ(logged->field("link_id"), initiator.link_id().to_hex());
}

TEST_F(ProofWait, EndsWhenThisLinkClosesOrTheChannelCloses) {
  ASSERT_TRUE(events.first.try_send(DestinationEvent{DestinationEvent::LinkClosed{initiator.link_id()}}));
  auto closed = wait();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), ProofWaitError::LinkClosed);

  { auto gone = std::move(events.first); }
  // The sender was moved into a local that has already been destroyed, and the first wait consumed
  // the only queued event. The receiver therefore finds an empty, closed channel.
  auto channel_closed = wait();
  ASSERT_FALSE(channel_closed.has_value());
  EXPECT_EQ(channel_closed.error(), ProofWaitError::DestinationChannelClosed);
}

}  // namespace
}  // namespace cvn::linkengine::link_endpoint_test
