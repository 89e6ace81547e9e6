// Background announces on slow media: the slot registry, the offer/start/retire life of one slot,
// and how the actor collects starts and withdraws stale offers, with a fake 1,200 bit/s writer on
// the deterministic runtime.
#include "cvn/transport/background_egress.hpp"

#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace cvn::transport::background_egress_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;

// The runtime's wall clock has to start at this value too, because the egress tests compare its
// times with kWallStart + 0.3.
constexpr double kWallStart = 1'700'000'000.0;
constexpr std::uint64_t kBitrate = 1200;

wire::DestHash dest(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return wire::DestHash(a);
}

// The packet has 19 header bytes and 167 of filler, 186 in all, which takes 1.24 s at 1,200 bit/s.
// `tag` sets the filler, so two announces for one destination can be told apart.
SharedBytes announce(wire::DestHash destination, std::uint8_t tag = 0) {
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::Announce;
  h.destination_hash = destination.bytes;
  Bytes b = h.pack();
  b.resize(b.size() + 167, tag);
  return make_shared_bytes(std::move(b));
}

std::pair<platform::mpsc::Sender<SharedBytes>, platform::mpsc::Receiver<SharedBytes>> queue(std::size_t n = 4) {
  return platform::mpsc::channel<SharedBytes>(n).value();
}

// A queue can be registered once at a time, and the registration lasts as long as its receiver
// object. Assigning an error to `first` destroys that object, after which the lookup fails and the
// same queue can register again.
TEST(BackgroundRegistry, DuplicateUntilTheReceiverGoes) {
  auto [tx, rx] = queue();
  auto first = BackgroundAnnounceReceiver::register_queue(tx);
  ASSERT_TRUE(first.has_value());
  auto again = BackgroundAnnounceReceiver::register_queue(tx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), BackgroundRegistrationError::Duplicate);
  EXPECT_EQ(to_string(again.error()), "Duplicate");
  EXPECT_TRUE(background_egress::lookup(tx).has_value());
  first = std::unexpected(BackgroundRegistrationError::Capacity);  // the receiver goes
  EXPECT_FALSE(background_egress::lookup(tx).has_value());
  EXPECT_TRUE(BackgroundAnnounceReceiver::register_queue(tx).has_value());
}

// The three vectors keep every queue and slot alive, since a place is freed when one goes.
TEST(BackgroundRegistry, CapacityUntilAQueueCloses) {
  std::vector<platform::mpsc::Sender<SharedBytes>> senders;
  std::vector<platform::mpsc::Receiver<SharedBytes>> receivers;
  std::vector<BackgroundAnnounceReceiver> slots;
  for (std::size_t i = 0; i < kMaxBackgroundRegistrations; ++i) {
    auto [tx, rx] = queue(1);
    auto slot = BackgroundAnnounceReceiver::register_queue(tx);
    ASSERT_TRUE(slot.has_value()) << i;
    slots.push_back(std::move(*slot));
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  auto [tx, rx] = queue(1);
  auto refused = BackgroundAnnounceReceiver::register_queue(tx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BackgroundRegistrationError::Capacity);
  // `tx` was moved into the vector, so erasing it drops the queue's last sender. The slot and the
  // queue's receiver are still held, yet the place can be used again.
  senders.erase(senders.begin() + 17);  // that interface's queue has no sender left
  EXPECT_TRUE(BackgroundAnnounceReceiver::register_queue(tx).has_value());
}

TEST(BackgroundSlot, OrdinaryQueueEmptiness) {
  auto [tx, rx] = queue(2);
  auto slot = BackgroundAnnounceReceiver::register_queue(tx).value();
  EXPECT_TRUE(slot.ordinary_is_empty());
  ASSERT_TRUE(tx.try_send(make_shared_bytes(Bytes{1})));
  EXPECT_FALSE(slot.ordinary_is_empty());
  (void)rx.try_recv();
  EXPECT_TRUE(slot.ordinary_is_empty());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(slot.ordinary_is_empty());  // no live sender: nothing ordinary will come, but the queue is gone
}

class SlotTest : public ::testing::Test {
 protected:
  platform::ManualClock clock{kWallStart};
  // The members below are built from `q`, so it has to be declared before them.
  std::pair<platform::mpsc::Sender<SharedBytes>, platform::mpsc::Receiver<SharedBytes>> q = queue();
  BackgroundAnnounceReceiver receiver = BackgroundAnnounceReceiver::register_queue(q.first).value();
  BackgroundAnnounceSender sender = background_egress::lookup(q.first).value();
  InterfaceOwner owner;
  double now = kWallStart;

  std::optional<BackgroundOffer> offer(std::uint8_t tag = 0, double expires_in = 60.0) {
    return sender.try_offer_owned(make_shared_bytes(Bytes{tag}), owner, now + expires_in, now);
  }
};

TEST_F(SlotTest, OneOfferAtATimeAndNoneWhileAStartedPacketIsHeld) {
  auto first = offer(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(offer(2).has_value());  // one offer at a time
  auto packet = receiver.try_start(now);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet->packet(), Bytes{1});
  EXPECT_EQ(first->started.try_recv().value(), now);
  EXPECT_FALSE(offer(3).has_value());  // still transmitting
  // The slot stays busy for as long as the started packet object lives. Destroying it is what
  // marks the end of the transmission.
  packet.reset();
  EXPECT_TRUE(offer(4).has_value());
}

// Each row makes an offer stale in one way. The start must then return nothing, the offering side
// must see its channel closed, and the slot must take another offer. The expired row starts at
// exactly the expiry time, so that moment is already too late.
TEST_F(SlotTest, StartRefusesStaleOffers) {
  struct Case {
    const char* name;
    double start_at;
    bool retire_owner;
    bool withdraw;
    bool retire_generation;
  };
  const Case cases[] = {
      {"expired", kWallStart + 60.0, false, false, false},
      {"not finite", std::nan(""), false, false, false},
      {"owner replaced", kWallStart, true, false, false},
      {"withdrawn", kWallStart, false, true, false},
      {"device reconnected", kWallStart, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceOwner fresh;
    owner = fresh;
    auto o = offer();
    ASSERT_TRUE(o.has_value());
    if (c.retire_owner) owner.registration()->close();
    // Assigning an empty receipt destroys the one held, and an offer lives no longer than its
    // receipt.
    if (c.withdraw) o->receipt = BackgroundOfferReceipt(nullptr);
    if (c.retire_generation) receiver.retire_generation();
    EXPECT_FALSE(receiver.try_start(c.start_at).has_value());
    EXPECT_EQ(o->started.try_recv().error(), platform::oneshot::TryRecvError::Closed);
    // The owner row has closed this owner's registration, so a new owner is needed before the slot
    // can be offered to again.
    owner = InterfaceOwner();
    EXPECT_TRUE(offer().has_value()) << "the slot is free again";
    receiver.retire_generation();
  }
}

// The first offer expires at 10 s and the clock is moved to exactly that time, so the second may
// replace it. The second is then withdrawn through its receipt, and the third is the one that
// starts.
TEST_F(SlotTest, ExpiredOrWithdrawnOfferIsReplaced) {
  auto o = offer(1, 10.0);
  ASSERT_TRUE(o.has_value());
  now += 10.0;
  auto replaced = offer(2);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(o->started.try_recv().error(), platform::oneshot::TryRecvError::Closed);
  replaced->receipt = BackgroundOfferReceipt(nullptr);
  auto third = offer(3);
  ASSERT_TRUE(third.has_value());
  auto packet = receiver.try_start(now);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet->packet(), Bytes{3});
}

// A device that is not ready leaves the offer pending, unlike a stale offer, which is closed. A
// condition whose first field is false needs no flag and counts as ready.
TEST_F(SlotTest, DeviceReadinessGatesTheStart) {
  auto o = offer(1);
  ASSERT_TRUE(o.has_value());
  auto ready = std::make_shared<std::atomic<bool>>(false);
  DeviceReadyCondition cond{true, ready};
  EXPECT_FALSE(receiver.try_start_when(now, cond).has_value());
  EXPECT_EQ(o->started.try_recv().error(), platform::oneshot::TryRecvError::Pending);
  EXPECT_FALSE(offer(2).has_value()) << "the offer stays in flight";
  ready->store(true);
  auto packet = receiver.try_start_when(now, cond);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet->packet(), Bytes{1});
  EXPECT_FALSE(ready->load()) << "starting takes the device's readiness";
  EXPECT_TRUE((DeviceReadyCondition{false, nullptr}()));
}

// A slow radio's writer: it starts an offered announce only while its ordinary queue is empty, and
// is busy for the packet's airtime at 1,200 bit/s.
struct SlowWriter {
  BackgroundAnnounceReceiver receiver;
  std::vector<std::pair<platform::Instant, Bytes>> started;
};

// For the 186-byte announce this gives 186 * 8 / 1200 = 1.24 s.
platform::Duration airtime(std::size_t bytes) {
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(bytes * 8.0 / kBitrate));
}

// The loop has no end, so the task has to be aborted while `w` and `clock` still exist. `packet`
// stays alive across the airtime sleep, which keeps the slot busy for as long as the radio would
// be sending.
asio::awaitable<void> run_slow_writer(SlowWriter* w, const platform::Clock* clock) {
  for (;;) {
    if (w->receiver.ordinary_is_empty()) {
      if (auto packet = w->receiver.try_start(clock->now_f64())) {
        w->started.emplace_back(clock->now(), *packet->packet());
        co_await platform::sleep(airtime(packet->packet()->size()), *clock);
        continue;
      }
    }
    co_await platform::sleep(100ms, *clock);
  }
}

class EgressTest : public ::testing::Test {
 protected:
  // The order of these members matters: the actor takes the runtime's clock, the radio takes the
  // actor's sender, and the writer registers the radio's queue.
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 11}};
  TransportActor::Created created = TransportActor::create_with_capacity(16, 1000, rt.clock());
  TransportActor& actor = *created.actor;
  FakeInterface radio{1, created.sender, {.name = "radio", .queue_capacity = 4, .bitrate = kBitrate}};
  SlowWriter writer{BackgroundAnnounceReceiver::register_queue(radio.outbound_queue()).value(), {}};

  void SetUp() override {
    actor.handle_message(radio.registration());
    actor.local.addresses.insert(dest(1));  // our own destination: any interface may carry it
  }
  InterfaceEntry& entry() { return actor.interfaces.at(1); }
  double wall() const { return rt.clock().now_f64(); }
  // The announce is put in the interface's queue as well as returned, because the tests check
  // whether a start, a withdrawal or a retirement leaves it there.
  QueuedAnnounce queued(std::uint8_t d = 1) {
    QueuedAnnounce q{announce(dest(d)), dest(d), wall(), 0};
    entry().announce_queue.push_back(q);
    return q;
  }
};

TEST_F(EgressTest, StartIsReportedAndChargesTheBudgetFromTheStart) {
  const QueuedAnnounce q = queued();
  auto ordinary = radio.outbound_queue();
  ASSERT_TRUE(ordinary.try_send(make_shared_bytes(Bytes(40, 7))));  // user traffic first
  ASSERT_EQ(actor.offer_background_announce(1, q, wall()), BackgroundOfferOutcome::Offered);
  EXPECT_EQ(actor.announce_counters.offered_total, 1u);
  EXPECT_EQ(actor.offer_background_announce(1, q, wall()), BackgroundOfferOutcome::Refused);

  const platform::Instant t0 = rt.clock().now();
  auto task = rt.spawn(run_slow_writer(&writer, &rt.clock()));
  // The writer looks at 0, 100 and 200 ms and finds the ordinary packet each time. Taking that
  // packet at 250 ms lets the next look, at 300 ms, start the announce.
  rt.advance(250ms);
  EXPECT_TRUE(writer.started.empty()) << "the ordinary queue is not empty";
  EXPECT_EQ(radio.take_sent().size(), 1u);
  actor.process_background_starts();
  EXPECT_EQ(actor.offered_announces.size(), 1u) << "still outstanding";
  rt.advance(50ms);
  ASSERT_EQ(writer.started.size(), 1u);
  EXPECT_EQ(writer.started[0].first, t0 + 300ms);
  EXPECT_EQ(writer.started[0].second, *q.packet);

  const double started_at = kWallStart + 0.3;
  entry().announce_allowed_at = started_at;  // an earlier budget is replaced by the later one
  actor.process_background_starts();
  EXPECT_EQ(actor.announce_counters.started_total, 1u);
  EXPECT_TRUE(actor.offered_announces.empty());
  EXPECT_TRUE(entry().announce_queue.empty());
  EXPECT_EQ(entry().ingress.sent_announces().size(), 1u);
  // The airtime of 1.24 s divided by a share of 0.02 is 62 s, counted from the moment the writer
  // started and not from the offer.
  const double expected = started_at + static_cast<double>(q.packet->size()) * 8.0 / 1200.0 / 0.02;
  EXPECT_NEAR(entry().announce_allowed_at, expected, 1e-6);

  // While the writer holds the packet for its airtime, no new offer; afterwards there is one.
  const QueuedAnnounce next = queued(1);
  EXPECT_EQ(actor.offer_background_announce(1, next, wall()), BackgroundOfferOutcome::Refused);
  rt.advance(airtime(q.packet->size()));
  // This is offered at about 1.54 s although the budget runs to 62.3 s: the offering step does not
  // look at the budget, while `on_tick` does.
  EXPECT_EQ(actor.offer_background_announce(1, next, wall()), BackgroundOfferOutcome::Offered);
  // The writer's coroutine holds a pointer to `writer`, which is destroyed before the runtime, so
  // the task is ended here first.
  task.abort();
  rt.run_until_idle();
}

// Retiring the generation closes the offer without a start. The actor then forgets the offer,
// charges nothing and keeps the announce queued for another attempt.
TEST_F(EgressTest, RetiredGenerationRecordsNoStart) {
  const QueuedAnnounce q = queued();
  ASSERT_EQ(actor.offer_background_announce(1, q, wall()), BackgroundOfferOutcome::Offered);
  writer.receiver.retire_generation();
  EXPECT_FALSE(writer.receiver.try_start(wall()).has_value());
  actor.process_background_starts();
  EXPECT_EQ(actor.announce_counters.started_total, 0u);
  EXPECT_TRUE(actor.offered_announces.empty());
  EXPECT_EQ(entry().announce_queue.size(), 1u) << "offered again later";
  EXPECT_EQ(actor.offer_background_announce(1, q, wall()), BackgroundOfferOutcome::Offered);
}

// Destination 2 is not a local address, so the announce depends on its path. A new blob on that
// path means a newer announce has been learnt, so the old one leaves the queue for good and counts
// as retired.
TEST_F(EgressTest, RouteChangeWithdrawsAndRetires) {
  const QueuedAnnounce q = queued(2);
  actor.path_table.insert(dest(2), PathEntry{.random_blobs = {RandomBlob{1}}, .timestamp = wall(),
                                             .expires = wall() + 1000, .interface_id = 1, .hops = 1});
  ASSERT_EQ(actor.offer_background_announce(1, q, wall()), BackgroundOfferOutcome::Offered);
  actor.path_table.get_live_mut(dest(2))->random_blobs.push_back(RandomBlob{2});
  actor.process_background_starts();
  EXPECT_TRUE(actor.offered_announces.empty());
  EXPECT_TRUE(entry().announce_queue.empty());
  EXPECT_EQ(actor.announce_counters.retired_total, 1u);
  EXPECT_FALSE(writer.receiver.try_start(wall()).has_value()) << "a withdrawn offer is never sent";
}

TEST_F(EgressTest, OfferNotSendableNowIsWithdrawnButStaysQueued) {
  const QueuedAnnounce q = queued();
  ASSERT_EQ(actor.offer_background_announce(1, q, wall()), BackgroundOfferOutcome::Offered);
  // The changed bitrate invalidates the outstanding offer but not the announce, so it stays
  // queued, nothing counts as retired, and it can be offered again at once.
  entry().bitrate = 9600;  // the interface changed under the offer
  actor.process_background_starts();
  EXPECT_TRUE(actor.offered_announces.empty());
  EXPECT_EQ(entry().announce_queue.size(), 1u);
  EXPECT_EQ(actor.announce_counters.retired_total, 0u);
  EXPECT_FALSE(writer.receiver.try_start(wall()).has_value());
  EXPECT_EQ(actor.offer_background_announce(1, q, wall()), BackgroundOfferOutcome::Offered);
}

// Interface 2 never registered a background slot, so offering there gives `NoSlot`. `Removed` also
// takes the oversized announce out of the queue, leaving one of the two entries.
TEST_F(EgressTest, OfferingStepOutcomes) {
  FakeInterface plain(2, created.sender);
  actor.handle_message(plain.registration());
  const QueuedAnnounce q = queued();
  EXPECT_EQ(actor.offer_background_announce(2, q, wall()), BackgroundOfferOutcome::NoSlot);
  QueuedAnnounce too_big{make_shared_bytes(Bytes(600, 1)), dest(3), wall(), 0};
  entry().announce_queue.push_back(too_big);
  EXPECT_EQ(actor.offer_background_announce(1, too_big, wall()), BackgroundOfferOutcome::Removed);
  EXPECT_EQ(entry().announce_queue.size(), 1u);
  // Retiring the interface withdraws its offer.
  ASSERT_EQ(actor.offer_background_announce(1, q, wall()), BackgroundOfferOutcome::Offered);
  actor.retire_announce_interface(1);
  EXPECT_TRUE(actor.offered_announces.empty());
  EXPECT_FALSE(writer.receiver.try_start(wall()).has_value());
}


// The first announce starts at 0.25 s and uses 62 s of budget, so the second may be offered from
// 62.25 s. The ticks come every 250 ms and one falls on that time, which is why the comparison can
// be so close.
TEST_F(EgressTest, TheTickOffersAgainOnceTheStartedAnnounceHasSpentItsBudget) {
  const double t0 = wall();
  const QueuedAnnounce first = queued();
  QueuedAnnounce second{announce(dest(1), 1), dest(1), wall(), 0};
  entry().announce_queue.push_back(second);
  actor.on_tick();
  EXPECT_EQ(actor.announce_counters.offered_total, 1u);
  EXPECT_TRUE(radio.take_sent().empty()) << "a slow interface is offered, not sent to";

  rt.advance(250ms);
  {
    auto started = writer.receiver.try_start(wall());
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(*started->packet(), *first.packet);
  }
  actor.on_tick();  // collects the start and charges the budget from it
  const double allowed = t0 + 0.25 + static_cast<double>(first.packet->size()) * 8.0 / 1200.0 / 0.02;
  EXPECT_NEAR(entry().announce_allowed_at, allowed, 1e-6);
  ASSERT_EQ(entry().announce_queue.size(), 1u);

  double offered_at = 0.0;
  // The time limit ends the loop when no second offer comes; `offered_at` is then still 0 and the
  // check below fails.
  while (actor.announce_counters.offered_total < 2 && wall() < allowed + 5) {
    rt.advance(250ms);
    actor.on_tick();
    if (actor.announce_counters.offered_total == 2) offered_at = wall();
  }
  EXPECT_NEAR(offered_at, allowed, 1e-6) << "offered on the first pass at or after the allowed time";
  EXPECT_EQ(actor.offered_announces.at(1).packet, second.packet);
}

}  // namespace
}  // namespace cvn::transport::background_egress_test
