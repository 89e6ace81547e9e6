// Announce subscriptions against a running routing actor on the deterministic runtime: a full
// stream counts what it drops, filters and path responses, closing and releasing deregister, and a
// routing actor that is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/node/announce_subscription.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/header.hpp"
#include "handle_fixture.hpp"

namespace cvn::node::announce_subscription_test {
namespace {

using namespace cvn::node;

using handle_fixture::make_handle;
using platform::Runtime;
using transport::TransportMessage;
using SubscribeResult = std::expected<AnnounceSubscription, AnnounceSubscriptionError>;
using CloseResult = std::expected<bool, AnnounceSubscriptionError>;

// A destination that announces itself under `name`.
struct Announcer {
  explicit Announcer(std::string n) : name(std::move(n)) {}
  identity::Identity id = identity::Identity::generate();
  std::string name;
  // Members are initialised in the order they are declared, so `id` and `name` must stay above
  // `dest`: its initialiser hashes both, and moving it up would read them before they exist.
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());

  // Builds the announce as it would come off the wire, packed header first and packed announce
  // data right after it. The context goes into the header only, so the same announcer can send a
  // plain announce or a path response.
  Bytes packet(std::uint64_t wire_time, wire::PacketContext context = wire::PacketContext::None) const {
    auto data = identity::AnnounceData::create_at(id, name, std::nullopt, std::nullopt, wire_time).value();
    wire::PacketHeader h;
    h.packet_type = wire::PacketType::Announce;
    h.context = context;
    h.destination_hash = dest.bytes;
    Bytes raw = h.pack();
    const Bytes payload = data.pack();
    raw.insert(raw.end(), payload.begin(), payload.end());
    return raw;
  }
};

// A running routing actor with one interface that announces arrive on.
struct ActorFixture {
  // Declared first because the members below take its clock or are built from something that did.
  // Being first also makes it the last to be destroyed, after the join handle and the node handle.
  Runtime rt{Runtime::Deterministic{.seed = 46}};
  transport::TransportActor::Created created = transport::TransportActor::create_with_capacity(64, 1000, rt.clock());
  transport::TransportMessageSender main = created.sender;
  cvn::test::FakeInterface iface{5, main};
  platform::JoinHandle<void> actor;
  CorvaneHandle handle = make_handle(main, rt.clock());

  // Spawns the actor, then registers the interface through the same channel that later carries the
  // announces. Running until idle here means the interface is known before a test subscribes or
  // sends anything.
  ActorFixture() {
    actor = rt.spawn(transport::TransportActor::run(std::move(created.actor)));
    // Ingress limiting has tests of its own; here it would hold back announces that come in a burst.
    transport::InterfaceEntry entry = iface.entry();
    entry.ingress = transport::IngressController::disabled(rt.clock());
    EXPECT_TRUE(main.try_send(TransportMessage{TransportMessage::RegisterInterface{std::move(entry)}}));
    rt.run_until_idle();
  }

  // Drives the request to its end on the runtime, which also gives the actor's task its turns to
  // answer. The coroutine takes its arguments by value, so they live in its own frame.
  SubscribeResult subscribe(std::optional<std::string> filter, bool path_responses, std::size_t capacity) {
    return rt.block_on([](CorvaneHandle h, std::optional<std::string> f, bool p,
                          std::size_t c) -> asio::awaitable<SubscribeResult> {
      co_return co_await h.subscribe_announces_with_capacity(std::move(f), p, c);
    }(handle, std::move(filter), path_responses, capacity));
  }
  // Stamps the announce with the runtime's clock, cut to a whole number, and sends it in as
  // traffic of the fake interface. It returns once the runtime is idle, so tests can look at
  // streams and drop counts straight away.
  void arrive(const Announcer& a, wire::PacketContext context = wire::PacketContext::None) {
    const Bytes raw = a.packet(static_cast<std::uint64_t>(rt.clock().now_f64()), context);
    EXPECT_TRUE(main.try_send(iface.inbound(raw)));
    rt.run_until_idle();
  }
  // Passes a pointer because the tests go on inspecting the subscription after the close. The
  // value inside the result says whether the actor still held the registration.
  CloseResult close(AnnounceSubscription& s) {
    return rt.block_on([](AnnounceSubscription* s) -> asio::awaitable<CloseResult> { co_return co_await s->close(); }(&s));
  }
  // Waits for the actor's task to finish, not merely for the message to be sent, so that what a
  // test does next meets an actor that is gone and not one still winding down.
  void stop_actor() {
    EXPECT_TRUE(main.try_send(TransportMessage{TransportMessage::Shutdown{}}));
    EXPECT_TRUE(rt.run_until([&] { return actor.is_finished(); }));
  }
};

// Takes what is queued, in arrival order, without waiting. An empty stream and a closed one both
// end the loop, so an empty result alone does not tell them apart.
std::vector<wire::DestHash> drain(AnnounceSubscription& s) {
  std::vector<wire::DestHash> out;
  while (auto e = s.events().try_recv()) out.push_back(e->destination);
  return out;
}

TEST(AnnounceSubscription, CapacityOneHoldsOneAndCountsTwoDroppedThenCloseDeregisters) {
  ActorFixture f;
  auto sub = f.subscribe(std::nullopt, false, 1);
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  const Announcer a("sub.first"), b("sub.second"), c("sub.third");
  f.arrive(a);
  f.arrive(b);
  f.arrive(c);
  // The stream has one place: the first announce takes it, the second and third find it full and
  // are counted, giving 1 held and 2 dropped. What is kept is the oldest event, not the newest.
  EXPECT_EQ(sub->events().len(), 1u);
  EXPECT_EQ(sub->dropped_events(), 2u);
  EXPECT_EQ(drain(*sub), std::vector<wire::DestHash>{a.dest});

  auto closed = f.close(*sub);
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(*closed) << "the actor held the registration";
  // A successful close clears the registration, and the repeated close further down then answers
  // false instead of failing.
  EXPECT_FALSE(sub->registration().has_value());
  // The stream was drained above and has room again, so nothing arriving now comes from the
  // deregistration and not from a full stream. The drop count staying at 2 confirms it.
  f.arrive(Announcer("sub.fourth"));
  EXPECT_TRUE(drain(*sub).empty());
  EXPECT_EQ(sub->dropped_events(), 2u);
  EXPECT_TRUE(sub->events().is_closed()) << "the actor let go of the stream";

  auto again = f.close(*sub);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST(AnnounceSubscription, FiltersByNameAndLeavesOutPathResponsesUnlessAsked) {
  ActorFixture f;
  const Announcer alpha("sub.alpha"), beta("sub.beta"), answer("sub.answer");
  // All three subscriptions are open at once and see the same three announces. Eight places are
  // more than enough for these, so a missing entry is due to filtering and never to a drop.
  auto only_alpha = f.subscribe("sub.alpha", false, 8);
  auto everything = f.subscribe(std::nullopt, true, 8);
  auto plain = f.subscribe(std::nullopt, false, 8);
  ASSERT_TRUE(only_alpha && everything && plain);
  f.arrive(alpha);
  f.arrive(beta);
  f.arrive(answer, wire::PacketContext::PathResponse);
  EXPECT_EQ(drain(*only_alpha), std::vector<wire::DestHash>{alpha.dest});
  EXPECT_EQ(drain(*everything), (std::vector<wire::DestHash>{alpha.dest, beta.dest, answer.dest}));
  EXPECT_EQ(drain(*plain), (std::vector<wire::DestHash>{alpha.dest, beta.dest}));
}

TEST(AnnounceSubscription, ZeroCapacityIsRefusedWithoutContactingTheActor) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  // No actor reads this channel. The receiver is kept only so that its length can show that
  // nothing was sent.
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(4).value();
  auto r = rt.block_on([](CorvaneHandle h) -> asio::awaitable<SubscribeResult> {
    co_return co_await h.subscribe_announces_with_capacity(std::nullopt, false, 0);
  }(make_handle(tx, rt.clock())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AnnounceSubscriptionError::Kind::InvalidCapacity);
  EXPECT_EQ(r.error().message(), "announce subscription capacity must be greater than zero");
  EXPECT_EQ(rx.len(), 0u);
}

TEST(AnnounceSubscription, ReleasingDeregistersWithoutWaiting) {
  Runtime rt(Runtime::Deterministic{.seed = 2});
  // One place is enough: the registration uses it, the task below takes that message out, and the
  // place is free again for the deregistration.
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(1).value();
  // Plays the actor for the one registration: answers id 7 and keeps the stream's sender.
  auto registrar = rt.spawn([](platform::mpsc::Receiver<TransportMessage>* rx)
                                -> asio::awaitable<platform::mpsc::Sender<transport::AnnounceHandlerEvent>> {
    // The receiver comes in as a pointer argument and not as a capture, because the lambda object
    // is gone after the spawn statement while the coroutine runs on.
    auto m = co_await rx->recv();
    auto& reg = std::get<TransportMessage::RegisterAnnounceSubscription>(m->value);
    (void)std::move(reg.reply).send(7);
    // Handing the sender back keeps it alive after this task ends. The stream reading as closed at
    // the end of the test can then only come from its receiving side going away.
    co_return reg.events;
  }(&rx));
  auto sub = rt.block_on([](CorvaneHandle h) -> asio::awaitable<SubscribeResult> {
    co_return co_await h.subscribe_announces_with_capacity(std::nullopt, false, 4);
  }(make_handle(tx, rt.clock())));
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->registration(), std::optional<transport::AnnounceHandlerId>(7));
  auto events = registrar.join_blocking().value();

  { auto released = std::move(*sub); }
  // Nothing drives the runtime between the release and this line, so the message must already be
  // queued when the destructor returns.
  auto m = rx.try_recv();
  ASSERT_TRUE(m.has_value());
  const auto* dereg = std::get_if<TransportMessage::DeregisterAnnounceSubscription>(&m->value);
  ASSERT_NE(dereg, nullptr);
  EXPECT_EQ(dereg->id, 7u);
  // No reply is asked for, since nobody is left to wait for one.
  EXPECT_FALSE(dereg->reply.has_value());
  EXPECT_TRUE(events.is_closed()) << "the stream closed with the subscription";
}

TEST(AnnounceSubscription, ReleasingWithAFullChannelNeitherWaitsNorQueues) {
  platform::ManualClock clock;
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(1).value();
  auto stream = platform::mpsc::channel<transport::AnnounceHandlerEvent>(1).value();
  // The tick takes the only place, so the release below finds the channel full.
  ASSERT_TRUE(tx.try_send(TransportMessage{TransportMessage::Tick{}}));
  { AnnounceSubscription sub(3, std::move(stream.second), std::make_shared<std::atomic<std::uint64_t>>(0), tx); }
  // Still one message, and it is the tick: the deregistration was given up, and the destructor
  // returned although nobody was reading.
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_TRUE(rx.try_recv()->is<TransportMessage::Tick>());
}

TEST(AnnounceSubscription, AnActorThatIsGoneFailsOpenAndCloseAndTheSubscriptionStaysOpen) {
  ActorFixture f;
  auto sub = f.subscribe(std::nullopt, false, 2);
  ASSERT_TRUE(sub.has_value());
  // The order matters: the subscription is accepted by a living actor first, so that the close has
  // a registration it cannot withdraw.
  f.stop_actor();
  auto closed = f.close(*sub);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "transport channel is unavailable");
  EXPECT_TRUE(sub->registration().has_value()) << "a later close or the release tries again";
  auto late = f.subscribe(std::nullopt, false, 2);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), AnnounceSubscriptionError::Kind::TransportUnavailable);
}

TEST(AnnounceSubscription, AReplyDroppedByTheActorFailsTheOpening) {
  Runtime rt(Runtime::Deterministic{.seed = 3});
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(1).value();
  auto dropper = rt.spawn([](platform::mpsc::Receiver<TransportMessage>* rx) -> asio::awaitable<void> {
    auto m = co_await rx->recv();
    // Destroying the message destroys the reply sender inside it, so the subscriber's wait ends
    // without a value. The channel itself stays open because the test holds the receiver, which
    // sets this case apart from an actor that is gone.
    m.reset();
  }(&rx));
  auto r = rt.block_on([](CorvaneHandle h) -> asio::awaitable<SubscribeResult> {
    co_return co_await h.subscribe_announces_with_capacity(std::nullopt, false, 4);
  }(make_handle(tx, rt.clock())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AnnounceSubscriptionError::Kind::TransportUnavailable);
}

}  // namespace
}  // namespace cvn::node::announce_subscription_test
