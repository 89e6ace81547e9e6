// The actor's upkeep and admission: announce dispatch answers, link endpoint binds on an interface
// that is not registered are refused, path recovery only reports.
#include "cvn/transport/actor/actor.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

namespace cvn::transport::upkeep_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;

// Drives a transport actor on a manual clock and checks its answers to announce dispatches, link
// endpoint requests, path recovery and discovery timing. Most tests call the actor's handlers
// directly and read the oneshot reply at once, with no loop running. The link endpoint tests
// instead queue work through a handle, then hand the actor to its run loop on a deterministic
// runtime and read the answers once the loop has stopped. Fake interfaces join through the actor's
// message handler and record what it sends them.
Bytes announce_packet(std::size_t payload = 167) {
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::Announce;
  Bytes b = h.pack();
  b.resize(b.size() + payload, 0x42);
  return b;
}

class UpkeepTest : public testing::Test {
 protected:
  platform::ManualClock clock{1'700'000'000.0};
  // Must stay below clock, because members are initialised in declaration order and the actor is
  // built from the clock. The reference after it points into this object, so it in turn must come
  // last.
  TransportActor::Created created = TransportActor::create_with_capacity(16, 1000, clock);
  TransportActor& actor = *created.actor;

  // Hands the sender half to the handler and reads the reply without waiting, which works because
  // the handler runs to completion on this thread. It suits only requests that are settled at
  // once: one kept for a retry would fail the expectation here and come back as Invalid. The
  // deadline is now plus timeout, so a timeout of 0s gives a deadline equal to now.
  AnnounceDispatchResult dispatch(Bytes packet, std::optional<std::uint64_t> target,
                                  platform::Duration timeout = 60s) {
    auto [tx, rx] = platform::oneshot::channel<AnnounceDispatchResult>();
    actor.handle_announce_dispatch(
        AnnounceDispatchRequest{target, platform::saturating_add(clock.now(), timeout), std::move(packet), std::move(tx)});
    auto r = rx.try_recv();
    EXPECT_TRUE(r.has_value()) << "every served dispatch is answered";
    return r.value_or(AnnounceDispatchResult::Invalid);
  }
};

TEST_F(UpkeepTest, AnnounceDispatchAnswers) {
  // Three bytes cannot hold even the shortest header of 19 bytes. The next case has a whole
  // header, but not one of an announce.
  EXPECT_EQ(dispatch(Bytes{1, 2, 3}, std::nullopt), AnnounceDispatchResult::Invalid);
  wire::PacketHeader data;
  Bytes not_announce = data.pack();
  EXPECT_EQ(dispatch(not_announce, std::nullopt), AnnounceDispatchResult::Invalid);
  // A deadline equal to now already counts as expired. No interface is registered yet, so this
  // answer also shows that the deadline is checked before an interface is looked for.
  EXPECT_EQ(dispatch(announce_packet(), std::nullopt, 0s), AnnounceDispatchResult::Expired);
  EXPECT_EQ(dispatch(announce_packet(), std::nullopt), AnnounceDispatchResult::NoEligibleInterface);

  FakeInterface a(5, created.sender);
  FakeInterface silent(6, created.sender, {.outbound = false});
  actor.handle_message(a.registration());
  actor.handle_message(silent.registration());
  // Target 9 was never registered, while 6 is registered but cannot send. Both get the same
  // answer, so a requester cannot tell the two cases apart.
  EXPECT_EQ(dispatch(announce_packet(), 9), AnnounceDispatchResult::NoEligibleInterface);
  EXPECT_EQ(dispatch(announce_packet(), 6), AnnounceDispatchResult::NoEligibleInterface);
  // Without a target only interfaces that may carry the destination's announce: our own one may.
  EXPECT_EQ(dispatch(announce_packet(), std::nullopt), AnnounceDispatchResult::NoEligibleInterface);
  // announce_packet leaves the destination hash at its default, so adding a default DestHash makes
  // that destination local to the actor. The same dispatch that was refused just above is then
  // admitted.
  actor.local.addresses.insert(wire::DestHash{});
  EXPECT_EQ(dispatch(announce_packet(), std::nullopt), AnnounceDispatchResult::Admitted);
  auto sent = a.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // The packet leaves byte for byte as it was given, and the interface's counter grows by its full
  // length, 19 header bytes plus 167 of payload, 186 in all.
  EXPECT_EQ(*sent[0], announce_packet());
  EXPECT_EQ(a.tx_bytes(), announce_packet().size());
  EXPECT_TRUE(silent.take_sent().empty());

  // A packet too large or a closed queue gives up at once; a full queue keeps it for a retry.
  EXPECT_EQ(dispatch(announce_packet(490), 5), AnnounceDispatchResult::Expired);
  a.fill();
  // Built by hand instead of through dispatch(), since this request gets no immediate answer and
  // its receiver is needed again after the queue is closed.
  auto [tx, rx] = platform::oneshot::channel<AnnounceDispatchResult>();
  actor.handle_announce_dispatch(
      AnnounceDispatchRequest{5, platform::saturating_add(clock.now(), 60s), announce_packet(), std::move(tx)});
  // Pending, as opposed to closed, means the actor still holds the sender half, and the entry in
  // pending_announces is where the request waits.
  EXPECT_EQ(rx.try_recv().error(), platform::oneshot::TryRecvError::Pending);
  EXPECT_EQ(actor.pending_announces.size(), 1u);
  a.close();
  EXPECT_EQ(dispatch(announce_packet(1), 5), AnnounceDispatchResult::Expired);
  EXPECT_FALSE(actor.interfaces.contains(5)) << "a closed queue removes its interface";
  // Removing interface 5 also settles the request that was waiting for room in its queue. Without
  // that its requester would wait on an interface that no longer exists.
  EXPECT_EQ(rx.try_recv().value(), AnnounceDispatchResult::Expired);
}

TEST_F(UpkeepTest, AnnounceDispatchChannelRefusesWhenFull) {
  auto handle = actor.announce_dispatch_handle();
  // The actor's loop is not running, so nothing drains the channel and exactly 256 requests fit.
  // The next one is refused to the caller at once instead of blocking.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(handle.try_dispatch(announce_packet(), std::nullopt, 1s, clock));
  auto full = handle.try_dispatch(announce_packet(), std::nullopt, 1s, clock);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), AnnounceDispatchRefusal::Full);
}

TEST_F(UpkeepTest, AnnounceDispatchFromAGoneRequesterIsSkipped) {
  FakeInterface a(5, created.sender);
  actor.handle_message(a.registration());
  // Moving rx into the inner block destroys the receiver before the request is handled, so nobody
  // is left to read an answer.
  auto [tx, rx] = platform::oneshot::channel<AnnounceDispatchResult>();
  { auto gone = std::move(rx); }
  actor.handle_announce_dispatch(
      AnnounceDispatchRequest{std::nullopt, platform::saturating_add(clock.now(), 60s), announce_packet(), std::move(tx)});
  EXPECT_TRUE(a.take_sent().empty());
}

// Adds what the link endpoint tests need to run the actor for real: a seeded runtime that
// schedules the same way each time, and a lifecycle channel whose sender goes along with each bind
// while the test keeps the receiver.
class LinkEndpointDispatchTest : public UpkeepTest {
 protected:
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 3}};
  std::pair<platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent>,
            platform::mpsc::UnboundedReceiver<LinkEndpointLifecycleEvent>>
      lifecycle = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();

  // No test on this fixture registers an interface, so the stamp in this binding matches none and
  // a bind that is served must be refused.
  LinkEndpointBinding binding() const {
    return LinkEndpointBinding{InterfaceRegistrationStamp{1, 0}, wire::LinkId(std::array<std::uint8_t, 16>{9}), 5,
                               LinkEndpointRole::Initiator};
  }
  // Runs the actor loop until it has served what the test queued, then stops it.
  void serve() {
    ASSERT_TRUE(created.sender.try_send(TransportMessage::Tick{}));
    // The task takes ownership of the actor, so serve() works once per test and the actor
    // reference must not be used after it. Handles and tokens have to be obtained before this
    // call.
    auto h = rt.spawn(TransportActor::run(std::move(created.actor)));
    rt.run_until_idle();
    // Sent only after the loop has gone idle, so that the queued requests are served first and not
    // cut off by the stop.
    ASSERT_TRUE(created.sender.try_send(TransportMessage::Shutdown{}));
    rt.run_until_idle();
    ASSERT_TRUE(h.is_finished());
  }
};

TEST_F(LinkEndpointDispatchTest, BindsAreRefusedAndSendsFindNoEndpoint) {
  auto handle = actor.link_endpoint_dispatch_handle();
  auto receipt = handle.try_bind(binding(), lifecycle.first);
  ASSERT_TRUE(receipt.has_value());
  // Nothing has run yet, so the request is merely queued. Empty here and Closed further down are
  // different states of the same receipt.
  EXPECT_TRUE(std::holds_alternative<LinkEndpointDispatchBindReceipt::Empty>(receipt->try_recv()));

  // The token is put together by hand with the same binding, not obtained from a successful bind.
  // That lets the sends reach the actor while no endpoint exists.
  LinkEndpointDispatchToken token(binding(), handle.sender(), std::make_shared<LinkEndpointGenerationMarker>());
  auto later = token.try_send(make_shared_bytes(Bytes(100, 1)), clock.now() + 10s, clock);
  // A deadline in the past is no reason to refuse the call: the send is accepted, and the expiry
  // shows up later in its outcome.
  auto past = token.try_send(make_shared_bytes(Bytes(100, 1)), clock.now() - 1s, clock);
  auto cancelled = token.try_send_cancellable(make_shared_bytes(Bytes(100, 1)), clock.now() + 10s, clock);
  ASSERT_TRUE(later && past && cancelled);
  cancelled->second.cancel();
  serve();

  auto answer = receipt->try_recv();
  ASSERT_TRUE(std::holds_alternative<LinkEndpointBindResult>(answer));
  EXPECT_TRUE(std::get<LinkEndpointBindResult>(answer).is<LinkEndpointBindResult::InterfaceUnavailable>());
  // The bind result can be taken only once; after that the receipt reads as closed.
  EXPECT_TRUE(std::holds_alternative<LinkEndpointDispatchBindReceipt::Closed>(receipt->try_recv()));

  auto outcome = [](LinkEndpointDispatchToken::OutcomeReceiver& rx) { return rx.try_recv().value(); };
  auto l = outcome(*later);
  ASSERT_TRUE(l.is<LinkEndpointDispatchOutcome::Failed>());
  // The outcome is nested: Failed says the send was served without success, and its inner result
  // gives the reason, here that no endpoint was bound.
  EXPECT_TRUE(std::get<LinkEndpointDispatchOutcome::Failed>(l.variant()).result.is<LinkEndpointSendResult::NotBound>());
  EXPECT_TRUE(outcome(*past).is<LinkEndpointDispatchOutcome::Expired>());
  EXPECT_TRUE(outcome(cancelled->first).is<LinkEndpointDispatchOutcome::Cancelled>());
}

TEST_F(LinkEndpointDispatchTest, TokenSendsCheckedBeforeTheChannel) {
  auto handle = actor.link_endpoint_dispatch_handle();
  LinkEndpointDispatchToken token(binding(), handle.sender(), std::make_shared<LinkEndpointGenerationMarker>());

  // The limit of 120s is inclusive. One nanosecond more is refused by try_send itself, while
  // exactly 120s is accepted just below and takes the one slot that is counted later.
  auto too_far = token.try_send(make_shared_bytes(Bytes(10, 1)), clock.now() + 120s + 1ns, clock);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error(), LinkEndpointDispatchError::DeadlineTooFar);
  EXPECT_TRUE(token.try_send(make_shared_bytes(Bytes(10, 1)), clock.now() + 120s, clock).has_value());

  // An oversized packet is answered at once and never takes a slot.
  auto big = token.try_send(make_shared_bytes(Bytes(501, 1)), clock.now() + 1s, clock);
  // The call succeeds although the packet of 501 bytes is unusable: the refusal comes as an
  // outcome, readable right away without the actor running.
  ASSERT_TRUE(big.has_value());
  auto answer = big->try_recv().value();
  ASSERT_TRUE(answer.is<LinkEndpointDispatchOutcome::Failed>());
  EXPECT_TRUE(std::get<LinkEndpointDispatchOutcome::Failed>(answer.variant()).result.is<LinkEndpointSendResult::InvalidPacket>());
  // The single entry is the send at exactly 120s; neither the one too far ahead nor the oversized
  // one was queued.
  EXPECT_EQ(handle.sender().len(), 1u);

  // Ends at the first refusal, which must come because no loop drains the channel. The condition
  // discards the error, so the send is tried once more below to read it.
  while (token.try_send(make_shared_bytes(Bytes(10, 1)), clock.now() + 1s, clock)) {
  }
  auto full = token.try_send(make_shared_bytes(Bytes(10, 1)), clock.now() + 1s, clock);
  EXPECT_EQ(full.error(), LinkEndpointDispatchError::Full);
  // Binds share the channel with sends, so a flood of sends leaves no room for a bind either.
  EXPECT_EQ(handle.try_bind(binding(), lifecycle.first).error(), LinkEndpointDispatchError::Full);
}

TEST_F(LinkEndpointDispatchTest, AbandonedBindsAreNotServed) {
  auto handle = actor.link_endpoint_dispatch_handle();
  {
    auto receipt = handle.try_bind(binding(), lifecycle.first);
    ASSERT_TRUE(receipt.has_value());
  }  // dropped before any answer: abandoned
  serve();
  EXPECT_FALSE(lifecycle.second.try_recv().has_value());  // nothing was bound, so nothing ends
}

TEST_F(UpkeepTest, PathRecoveryReportsWhetherAPathIsThere) {
  wire::DestHash d(std::array<std::uint8_t, 16>{4});
  // Makes a fresh oneshot for each call, since one carries a single reply, and reads it straight
  // away because recovery answers before it returns.
  auto ask = [&] {
    auto [tx, rx] = platform::oneshot::channel<PathRecoveryOutcome>();
    actor.recover_local_link_path(PathRecoveryRequest{d, std::move(tx), std::nullopt, true});
    return rx.try_recv().value();
  };
  auto none = ask();
  // A path that was never known is reported as neither available nor expired, so the two flags
  // being false together means there is no entry.
  EXPECT_FALSE(none.path_available || none.path_expired);
  EXPECT_TRUE(none.path_requested);  // queued for rediscovery
  // The expiry of 2e9 lies beyond the fixture's clock, which starts at 1.7e9, so the entry is
  // still valid when asked about.
  actor.path_table.insert(d, PathEntry{.expires = 2e9, .interface_id = 1});
  EXPECT_TRUE(ask().path_available);
}

TEST_F(UpkeepTest, RecursiveDiscoveryTimeoutFollowsTheSlowestOtherInterface) {
  FakeInterface requester(1, created.sender, {.bitrate = 1200});
  FakeInterface fast(2, created.sender, {.bitrate = 10'000'000});
  actor.handle_message(requester.registration());
  EXPECT_EQ(actor.recursive_discovery_timeout(1), 15.0);  // no other interface
  actor.handle_message(fast.registration());
  // At 10'000'000 the formula gives 6 + 8000 / 10'000'000, just over 6, so the floor of 15
  // applies. An interface has to be slower than about 889 to raise the result above it.
  EXPECT_EQ(actor.recursive_discovery_timeout(1), 15.0);
  FakeInterface slow(3, created.sender, {.bitrate = 100});
  actor.handle_message(slow.registration());
  EXPECT_EQ(actor.recursive_discovery_timeout(1), 86.0);  // 6 + 8000 / 100
  // The current time is passed in as 1e9 and not read from the fixture's clock, so the stored
  // deadline is that value plus the 86 seconds set by interface 3.
  EXPECT_TRUE(actor.begin_or_join_recursive_discovery(wire::DestHash{}, 1, 1e9));
  EXPECT_EQ(actor.recursive_discoveries.at(wire::DestHash{}).deadline, 1e9 + 86.0);
}

}  // namespace
}  // namespace cvn::transport::upkeep_test
