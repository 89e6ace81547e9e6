// Announce admission and the announce dispatch channel: the gate every announce passes, its
// bounded retry queue worked through by the retry pass, and the single answer a dispatch gets.
#include "cvn/transport/actor/actor.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/ifac.hpp"
#include "cvn/identity/ifac.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

namespace cvn::transport::announce_admission_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;

// Start of the manual wall clock; path expiry times and pressure report times in the tests are
// given as offsets from it.
constexpr double kWallStart = 1'700'000'000.0;

// Fills the whole hash with one byte, so different values of b give different destinations and the
// value can be read back from inside a packed packet. There are 256 such destinations; 256 cast to
// a byte is dest(0) again.
wire::DestHash dest(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return wire::DestHash(a);
}

// Builds a packed announce header followed by filler, not a signed announce. Equal arguments give
// byte-identical packets, which the coalescing and packet hash checks rely on.
SharedBytes announce(wire::DestHash destination, std::uint8_t tag = 0, std::size_t payload = 167) {
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::Announce;
  h.destination_hash = destination.bytes;
  Bytes b = h.pack();
  // The added bytes all hold the tag, so back() on a packet yields it. Tests use that to tell
  // which announce was sent or kept.
  b.resize(b.size() + payload, tag);
  return make_shared_bytes(std::move(b));
}

// Calls the actor's handlers directly, without a run loop, so effects are visible as soon as a
// call returns. Nothing is retried and no time passes unless a test asks for it.
class AdmissionTest : public ::testing::Test {
 protected:
  // Must stay declared before created: members are initialised in declaration order, the actor is
  // built with this clock, and the actor reference below points into created.
  platform::ManualClock clock{kWallStart};
  TransportActor::Created created = TransportActor::create_with_capacity(16, 1000, clock);
  TransportActor& actor = *created.actor;

  void add(FakeInterface& iface) { actor.handle_message(iface.registration()); }
  // Makes the destination one of this node's own, so announces for it may leave on any interface.
  void own(wire::DestHash d) { actor.local.addresses.insert(d); }
  // Turns a duration into an absolute deadline on the manual clock. With 0s the result is the
  // present instant, which already counts as reached.
  platform::Instant in(platform::Duration d) const { return clock.now() + d; }

  // The two ends of one answer. The slot is shared because one request may be admitted on several
  // interfaces, and the answer must still be given once.
  struct Request {
    std::shared_ptr<AnnounceReplySlot> slot;
    platform::oneshot::Receiver<AnnounceDispatchResult> answer;
  };
  static Request request() {
    auto [tx, rx] = platform::oneshot::channel<AnnounceDispatchResult>();
    return Request{std::make_shared<AnnounceReplySlot>(std::move(tx)), std::move(rx)};
  }
  // Polls without waiting. An error from try_recv also becomes nullopt, so an empty result means
  // that no answer was there to read, not why.
  static std::optional<AnnounceDispatchResult> answer(Request& r) {
    auto v = r.answer.try_recv();
    return v ? std::optional(*v) : std::nullopt;
  }
  // Expects the answer to be ready when the handler returns. A dispatch that has to wait behind a
  // busy interface would fail here, so those tests build their own channel.
  AnnounceDispatchResult dispatch(SharedBytes packet, std::optional<std::uint64_t> target,
                                  platform::Duration timeout = 60s) {
    auto [tx, rx] = platform::oneshot::channel<AnnounceDispatchResult>();
    actor.handle_announce_dispatch(AnnounceDispatchRequest{target, in(timeout), *packet, std::move(tx)});
    auto r = rx.try_recv();
    EXPECT_TRUE(r.has_value());
    // The fallback is reached just after the non-fatal check above has failed; it keeps the test
    // running instead of reading an empty result.
    return r.value_or(AnnounceDispatchResult::Invalid);
  }
};

TEST_F(AdmissionTest, OneAttemptOutcomes) {
  auto offline = std::make_shared<std::atomic<bool>>(false);
  // With room for one packet and nothing draining the queue, the first attempt is Sent and the
  // second finds it Busy.
  FakeInterface ok(1, created.sender, {.queue_capacity = 1});
  // The test packet has 167 filler bytes besides its header, so an MTU of 100 cannot carry it.
  FakeInterface small(2, created.sender, {.clear_mtu = 100, .wire_mtu = 100});
  FakeInterface silent(3, created.sender, {.outbound = false});
  FakeInterface off(4, created.sender, {.online = offline});
  FakeInterface closed(5, created.sender);
  FakeInterface stale(6, created.sender);
  for (auto* f : {&ok, &small, &silent, &off, &closed, &stale}) add(*f);
  // Both closings come after registration, so the actor still lists the two interfaces. One loses
  // its queue and the other its registration, and the attempt must tell these apart.
  closed.close();
  stale.owner().registration()->close();
  const SharedBytes p = announce(dest(1));
  auto attempt = [&](std::uint64_t id) { return actor.try_prepared_announce(actor.interfaces.at(id), p); };
  EXPECT_EQ(attempt(1), PreparedAnnounceOutcome::Sent);
  EXPECT_EQ(attempt(1), PreparedAnnounceOutcome::Busy);
  EXPECT_EQ(attempt(2), PreparedAnnounceOutcome::DoesNotFit);
  EXPECT_EQ(attempt(3), PreparedAnnounceOutcome::NotOutbound);
  EXPECT_EQ(attempt(4), PreparedAnnounceOutcome::Offline);
  EXPECT_EQ(attempt(5), PreparedAnnounceOutcome::Closed);
  EXPECT_EQ(attempt(6), PreparedAnnounceOutcome::StaleRegistration);
}

TEST_F(AdmissionTest, BusyInterfaceKeepsTwoHundredFiftySixAndRetiresTheNext) {
  FakeInterface busy(1, created.sender, {.queue_capacity = 1});
  add(busy);
  busy.fill();
  for (int i = 0; i < 257; ++i) {
    // For i = 256 the destination byte wraps to 0, the same as for i = 0, but the tag goes from
    // 0x80 to 0x81. Without that the last announce would equal the first and be coalesced, and the
    // limit would not be reached.
    const auto tag = static_cast<std::uint8_t>(0x80 | (i >> 8));  // every packet different
    EXPECT_FALSE(actor.admit_announce(1, announce(dest(static_cast<std::uint8_t>(i)), tag), in(60s), nullptr, true,
                                      std::nullopt));
  }
  // 257 admissions against a limit of 256: the last one is never retained, so it shows up in
  // retired_total alone.
  EXPECT_EQ(actor.pending_announces.size(), 256u);
  EXPECT_EQ(actor.announce_counters.retained_total, 256u);
  EXPECT_EQ(actor.announce_counters.retired_total, 1u);
}

TEST_F(AdmissionTest, IdenticalAdmissionIsCoalescedAndAnsweredExpired) {
  FakeInterface busy(1, created.sender, {.queue_capacity = 1});
  add(busy);
  busy.fill();
  auto first = request();
  auto second = request();
  const SharedBytes p = announce(dest(1));
  actor.admit_announce(1, p, in(60s), first.slot, true, std::nullopt);
  // Copies the bytes into a new buffer, so the match has to be made on packet content and not on
  // the shared pointer.
  actor.admit_announce(1, make_shared_bytes(*p), in(60s), second.slot, true, std::nullopt);
  // The duplicate's requester is answered at once, while the first request keeps waiting with the
  // single retained entry.
  EXPECT_EQ(answer(second), AnnounceDispatchResult::Expired);
  EXPECT_EQ(answer(first), std::nullopt);
  EXPECT_EQ(actor.pending_announces.size(), 1u);
}

TEST_F(AdmissionTest, ClosedQueueDeregistersAndOfflineDependsOnTheRole) {
  // The flags are shared with the fake interfaces, so a test can switch one online after it was
  // registered.
  auto client_online = std::make_shared<std::atomic<bool>>(false);
  auto radio_online = std::make_shared<std::atomic<bool>>(false);
  FakeInterface closed(1, created.sender);
  FakeInterface client(2, created.sender, {.role = InterfaceRole::local_client, .online = client_online});
  FakeInterface radio(3, created.sender, {.online = radio_online});
  add(closed);
  add(client);
  add(radio);
  closed.close();
  client_online->store(false);
  EXPECT_FALSE(actor.admit_announce(1, announce(dest(1)), in(60s), nullptr, true, std::nullopt));
  EXPECT_FALSE(actor.interfaces.contains(1));
  EXPECT_FALSE(actor.admit_announce(2, announce(dest(1)), in(60s), nullptr, true, std::nullopt));
  EXPECT_FALSE(actor.interfaces.contains(2));
  // An ordinary interface that is offline for a moment keeps the announce for later.
  EXPECT_FALSE(actor.admit_announce(3, announce(dest(1)), in(60s), nullptr, true, std::nullopt));
  EXPECT_TRUE(actor.interfaces.contains(3));
  // The one entry belongs to interface 3; deregistering the other two left nothing behind in the
  // retry queue.
  ASSERT_EQ(actor.pending_announces.size(), 1u);
  actor.retry_pending_announces();  // still offline: put back without an attempt
  EXPECT_TRUE(radio.take_sent().empty());
  radio_online->store(true);
  actor.retry_pending_announces();
  EXPECT_EQ(radio.take_sent().size(), 1u);
  EXPECT_TRUE(actor.pending_announces.empty());
}

TEST_F(AdmissionTest, AccessCodedInterfacesGetTheSignedPacket) {
  FakeInterface coded(1, created.sender, {.ifac_size = 8});
  add(coded);
  const SharedBytes p = announce(dest(1));
  EXPECT_TRUE(actor.admit_announce(1, p, in(60s), nullptr, true, std::nullopt));
  auto sent = coded.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // The access code adds exactly ifac_size bytes, here 8, to what goes out.
  EXPECT_EQ(sent[0]->size(), p->size() + 8);
  // Derives the key separately from the interface's name, so the check below does not depend on
  // key state kept by the actor. Verification must give back the original packet without the code.
  const auto key = identity::ifac::derive_ifac_key("fake", std::nullopt);
  auto opened = ifac::ifac_verify(*sent[0], key.span(), 8);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, *p);
}

TEST_F(AdmissionTest, RetryPassVisitsThirtyTwoPerTickInOrder) {
  // The capacity must be at least 32. With a smaller queue the second pass would run into a busy
  // interface before it reached its own visiting limit.
  FakeInterface busy(1, created.sender, {.queue_capacity = 64});
  add(busy);
  busy.fill();
  for (std::uint8_t i = 0; i < 40; ++i) actor.admit_announce(1, announce(dest(i), i), in(60s), nullptr, true, std::nullopt);
  ASSERT_EQ(actor.pending_announces.size(), 40u);
  actor.retry_pending_announces();  // still busy: 32 visited and put back behind the other 8
  ASSERT_EQ(actor.pending_announces.size(), 40u);
  // Byte 2 of the packed packet lies in the destination hash, which dest(32) fills with 32.
  EXPECT_EQ((*actor.pending_announces.front().packet)[2], 32);  // the first unvisited entry leads now
  busy.take_sent();
  actor.retry_pending_announces();
  auto sent = busy.take_sent();
  ASSERT_EQ(sent.size(), 32u);
  // After the first pass the order is 32 to 39, then 0 to 31. The second pass therefore sends 32
  // to 39 followed by 0 to 23, which puts 0 at index 8 and leaves 24 to 31 waiting.
  EXPECT_EQ((*sent[0]).back(), 32);
  EXPECT_EQ((*sent[8]).back(), 0);
  EXPECT_EQ(actor.pending_announces.size(), 8u);
}

TEST_F(AdmissionTest, RetryEntriesThatStopBeingValidAreRetiredOrExpired) {
  FakeInterface busy(1, created.sender, {.queue_capacity = 1});
  add(busy);
  busy.fill();
  // Announces for an own destination do not hang on a path entry, so the two for dest(1) can be
  // affected only by their requester or deadline.
  own(dest(1));
  actor.path_table.insert(dest(2), PathEntry{.random_blobs = {RandomBlob{1}}, .timestamp = kWallStart,
                                             .expires = kWallStart + 1000, .interface_id = 1, .hops = 2});
  auto gone = request();
  auto stays = request();
  auto expires = request();
  actor.admit_announce(1, announce(dest(1), 1), in(60s), gone.slot, true, std::nullopt);
  // Same destination and interface as the line before, but another tag, so it is kept as a
  // separate entry.
  actor.admit_announce(1, announce(dest(1), 2), in(60s), stays.slot, true, std::nullopt);
  actor.admit_announce(1, announce(dest(2), 3), in(60s), nullptr, true, std::nullopt);   // follows the path
  actor.admit_announce(1, announce(dest(3), 4), in(30s), expires.slot, true, std::nullopt);
  // Drops the test's own references, leaving the retained entries to hold the slots. Each outcome
  // below then comes from what the retry pass does with its entry.
  gone.slot.reset();
  stays.slot.reset();
  expires.slot.reset();
  { auto dropped = std::move(gone.answer); }  // the requester gave up
  // A newer announce for dest(2) means a new route.
  actor.path_table.get_live_mut(dest(2))->random_blobs.push_back(RandomBlob{2});
  // Brings the clock exactly to the 30 s deadline of the dest(3) entry; reaching the deadline is
  // enough to expire. The 60 s entries still have time left.
  clock.advance(30s);
  actor.retry_pending_announces();
  // The two retired entries are the one whose requester gave up and the one whose path gained a
  // newer blob. Expiry has its own counter.
  EXPECT_EQ(actor.announce_counters.retired_total, 2u);
  EXPECT_EQ(actor.announce_counters.expired_total, 1u);
  EXPECT_EQ(answer(expires), AnnounceDispatchResult::Expired);
  ASSERT_EQ(actor.pending_announces.size(), 1u);
  EXPECT_EQ(answer(stays), std::nullopt);
  busy.take_sent();
  actor.retry_pending_announces();
  EXPECT_EQ(answer(stays), AnnounceDispatchResult::Admitted);
}

TEST_F(AdmissionTest, RetiringAnInterfaceAnswersOnlyWhatItAloneCarried) {
  FakeInterface a(1, created.sender, {.queue_capacity = 1});
  FakeInterface b(2, created.sender, {.queue_capacity = 1});
  add(a);
  add(b);
  a.fill();
  b.fill();
  auto only_a = request();
  auto both = request();
  actor.admit_announce(1, announce(dest(1), 1), in(60s), only_a.slot, true, std::nullopt);
  actor.admit_announce(2, announce(dest(2), 2), in(60s), nullptr, true, std::nullopt);
  actor.admit_announce(1, announce(dest(3), 3), in(60s), both.slot, true, std::nullopt);
  actor.admit_announce(2, announce(dest(4), 4), in(60s), nullptr, true, std::nullopt);
  // The same bytes as two lines up, but for interface 2. Coalescing does not reach across
  // interfaces, so the shared slot now has two entries behind it.
  actor.admit_announce(2, announce(dest(3), 3), in(60s), both.slot, true, std::nullopt);
  only_a.slot.reset();
  both.slot.reset();
  actor.handle_message(a.sender().event(TransportMessage::DeregisterInterface{1}));
  // Removing interface 1 takes away the last holder of this slot, so its requester is answered.
  // The other slot lives on through the entry for interface 2 and stays open.
  EXPECT_EQ(answer(only_a), AnnounceDispatchResult::Expired);
  EXPECT_EQ(answer(both), std::nullopt);
  ASSERT_EQ(actor.pending_announces.size(), 3u);
  // The queue was 1, 2, 3, 4, 3 by tag. Taking out interface 1's entries, the first and third,
  // leaves 2, 4, 3 in their old order.
  EXPECT_EQ(actor.pending_announces[0].packet->back(), 2);
  EXPECT_EQ(actor.pending_announces[1].packet->back(), 4);
  EXPECT_EQ(actor.pending_announces[2].packet->back(), 3);
  // Entries lost with their interface touch neither counter, although the requester reads Expired.
  EXPECT_EQ(actor.announce_counters.retired_total, 0u);
  EXPECT_EQ(actor.announce_counters.expired_total, 0u);
}

TEST_F(AdmissionTest, CachedPathResponsesSettleTheAnnounceTable) {
  FakeInterface iface(1, created.sender, {.queue_capacity = 1});
  add(iface);
  const SharedBytes response = announce(dest(7), 9);
  // The timestamp matters: the CachedResponseKey given at admission repeats the destination and
  // timestamp of the table entry it is to settle, 10.0 first and 11.0 later.
  auto path_response = [&](double ts) {
    AnnounceEntry e;
    e.attached_interface = 1;
    e.packet = *response;
    e.timestamp = ts;
    e.path_response = true;
    return e;
  };
  AnnounceEntry displaced;
  displaced.packet = Bytes{1, 2, 3};
  displaced.timestamp = 5.0;

  // Sent: the answer entry goes and the entry it displaced comes back.
  actor.announce_table.insert(dest(7), path_response(10.0));
  actor.held_announces.insert_or_assign(dest(7), displaced);
  EXPECT_TRUE(actor.admit_announce(1, response, in(60s), nullptr, true, CachedResponseKey{dest(7), 10.0}));
  ASSERT_NE(actor.announce_table.get(dest(7)), nullptr);
  EXPECT_FALSE(actor.announce_table.get(dest(7))->path_response);
  EXPECT_TRUE(actor.held_announces.empty());

  // Busy with a full retry queue: the entry stays for the table's own retransmission, uncounted.
  actor.announce_table.insert(dest(7), path_response(11.0));
  iface.fill();
  FakeInterface other(2, created.sender, {.queue_capacity = 1});
  add(other);
  other.fill();
  // Fills the retry queue through interface 2 alone. The limit of 256 is shared between
  // interfaces, so interface 1 is refused a place although it has nothing waiting.
  for (int i = 0; i < 256; ++i) {
    actor.admit_announce(2, announce(dest(static_cast<std::uint8_t>(i)), static_cast<std::uint8_t>(i)), in(60s),
                         nullptr, true, std::nullopt);
  }
  // The count is taken here so that the comparison below covers the refused cached response and
  // nothing earlier.
  const std::uint64_t retired = actor.announce_counters.retired_total;
  EXPECT_FALSE(actor.admit_announce(1, response, in(60s), nullptr, true, CachedResponseKey{dest(7), 11.0}));
  EXPECT_EQ(actor.announce_counters.retired_total, retired);
  ASSERT_NE(actor.announce_table.get(dest(7)), nullptr);
  EXPECT_TRUE(actor.announce_table.get(dest(7))->path_response);

  // Past its deadline it is abandoned and the entry is settled.
  EXPECT_FALSE(actor.admit_announce(1, response, clock.now(), nullptr, true, CachedResponseKey{dest(7), 11.0}));
  // Nothing is held for dest(7) this time, so settling removes the entry and puts no other in its
  // place.
  EXPECT_EQ(actor.announce_table.get(dest(7)), nullptr);
}

TEST_F(AdmissionTest, PressureIsReportedOncePerMinute) {
  platform::log::MemorySink sink(platform::log::Level::Debug);
  FakeInterface busy(1, created.sender, {.queue_capacity = 1});
  add(busy);
  busy.fill();
  actor.admit_announce(1, announce(dest(1)), in(60s), nullptr, true, std::nullopt);
  // Puts an announce straight into the interface's own queue, dated 12 s before the report. It
  // supplies queued and oldest_age, while the admission above supplies retained.
  actor.interfaces.at(1).announce_queue.push_back(QueuedAnnounce{announce(dest(2)), dest(2), kWallStart - 12.0, 1});
  actor.report_announce_pressure(kWallStart);
  auto rec = sink.find("announce admission pressure");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->field("queued"), "1");
  EXPECT_EQ(rec->field("retained"), "1");
  EXPECT_EQ(rec->field("retained_total"), "1");
  EXPECT_EQ(rec->field("oldest_age"), "12");
  // Needed so that the next lookup cannot find the first report again.
  sink.clear();
  actor.report_announce_pressure(kWallStart + 59.0);
  EXPECT_FALSE(sink.find("announce admission pressure").has_value());
  // The report takes its time as an argument, so the clock stays put. 59 s after the first report
  // is still quiet; exactly 60 s is enough for the next.
  actor.report_announce_pressure(kWallStart + 60.0);
  EXPECT_TRUE(sink.find("announce admission pressure").has_value());
}

// The order of cases matters for the traffic total at the end. It counts five packets: three that
// found no eligible interface and two that were admitted. The malformed and the expired dispatch
// stop earlier and add nothing.
TEST_F(AdmissionTest, DispatchAnswers) {
  EXPECT_EQ(dispatch(make_shared_bytes(Bytes{1, 2, 3}), std::nullopt), AnnounceDispatchResult::Invalid);
  // No interface is registered yet, and still the answer is Expired: the deadline is checked
  // before interfaces are considered.
  EXPECT_EQ(dispatch(announce(dest(1)), std::nullopt, 0s), AnnounceDispatchResult::Expired);
  FakeInterface a(1, created.sender);
  FakeInterface silent(2, created.sender, {.outbound = false});
  add(a);
  add(silent);
  // Without a target, only interfaces whose announce policy lets the destination out.
  EXPECT_EQ(dispatch(announce(dest(1)), std::nullopt), AnnounceDispatchResult::NoEligibleInterface);
  EXPECT_EQ(dispatch(announce(dest(1)), 2), AnnounceDispatchResult::NoEligibleInterface);
  EXPECT_EQ(dispatch(announce(dest(1)), 9), AnnounceDispatchResult::NoEligibleInterface);
  // Naming the target bypasses the policy that held back the same announce without one. Being
  // registered and outbound still counts, as targets 9 and 2 show.
  EXPECT_EQ(dispatch(announce(dest(1)), 1), AnnounceDispatchResult::Admitted);
  own(dest(1));
  EXPECT_EQ(dispatch(announce(dest(1), 1), std::nullopt), AnnounceDispatchResult::Admitted);
  EXPECT_EQ(a.take_sent().size(), 2u);
  EXPECT_TRUE(silent.take_sent().empty());
  // Every dispatch checked this far is this node's own transmission, sent or not.
  EXPECT_EQ(actor.traffic.get(0)->tx_bytes, 5 * announce(dest(1))->size());
  // Hashes a freshly built packet; announce() is deterministic, so this is the hash of the one
  // dispatched above.
  EXPECT_TRUE(actor.packet_hashlist.contains(
      wire::hash::packet_hash(*announce(dest(1), 1), wire::HeaderType::Header1)));
}

TEST_F(AdmissionTest, DispatchToTwoInterfacesOneBusyIsAdmittedOnce) {
  FakeInterface free_iface(1, created.sender);
  FakeInterface busy(2, created.sender, {.queue_capacity = 1});
  add(free_iface);
  add(busy);
  busy.fill();
  own(dest(1));
  auto [tx, rx] = platform::oneshot::channel<AnnounceDispatchResult>();
  actor.handle_announce_dispatch(AnnounceDispatchRequest{std::nullopt, in(60s), *announce(dest(1)), std::move(tx)});
  // One immediate send settles the request, even though the copy for the busy interface is still
  // waiting.
  EXPECT_EQ(rx.try_recv().value(), AnnounceDispatchResult::Admitted);
  EXPECT_EQ(free_iface.take_sent().size(), 1u);
  ASSERT_EQ(actor.pending_announces.size(), 1u);
  busy.take_sent();
  actor.retry_pending_announces();
  EXPECT_EQ(busy.take_sent().size(), 1u);  // the later send carries no second answer
  EXPECT_TRUE(actor.pending_announces.empty());
}

// The run loop with the maintenance tick: a dispatch that can only wait behind a busy interface is
// answered Expired at the first tick after its deadline, which is capped at 120 s.
TEST(AnnounceDispatchLoop, BusyOnlyTargetExpiresAtTheCappedDeadline) {
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 5}};
  auto created = TransportActor::create_with_capacity(16, 1000, rt.clock());
  FakeInterface busy(1, created.sender, {.queue_capacity = 1});
  ASSERT_TRUE(cvn::test::register_with_actor(created.sender, busy));
  // Has to be taken before the actor is moved into the run loop; afterwards created.actor is empty
  // and the handle is the way to dispatch.
  auto handle = created.actor->announce_dispatch_handle();
  auto loop = rt.spawn(TransportActor::run(std::move(created.actor)));
  // Lets the loop start and settle before the queue is filled and the start time is read.
  rt.run_until_idle();
  busy.fill();
  const platform::Instant start = rt.clock().now();
  // Asks for 300 s, well past the cap, so an answer at 120 s shows that the cap and not the
  // request sets the deadline.
  auto reply = handle.try_dispatch(*announce(dest(1)), 1, 300s, rt.clock()).value();
  rt.run_until_idle();
  EXPECT_EQ(reply.try_recv().error(), platform::oneshot::TryRecvError::Pending);
  // Stops at 119.75 s, just short of the cap, to show that the answer does not come early.
  rt.advance(119s + 750ms);
  EXPECT_EQ(reply.try_recv().error(), platform::oneshot::TryRecvError::Pending);
  rt.advance(250ms);  // the tick at exactly 120 s finds the deadline reached
  EXPECT_EQ(rt.clock().now() - start, 120s);
  EXPECT_EQ(reply.try_recv().value(), AnnounceDispatchResult::Expired);
  ASSERT_TRUE(created.sender.try_send(TransportMessage::Shutdown{}));
  rt.run_until_idle();
  EXPECT_TRUE(loop.is_finished());
}

}  // namespace
}  // namespace cvn::transport::announce_admission_test
