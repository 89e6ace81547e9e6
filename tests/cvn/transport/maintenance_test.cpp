// The routing actor's maintenance pass on a manual clock: its cadences, the grace period, receipt
// settling and the receipt cap, the announce queues, retransmission, path waiters and the culls.
#include "announce_node.hpp"
#include "cvn/transport/actor/actor.hpp"

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>

#include <unistd.h>

namespace cvn::transport::maintenance_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;
namespace log = platform::log;

// Base instant for the tests, in seconds. Expected times are written as offsets from it, so "+2"
// in the notes below means kStart + 2.
constexpr double kStart = 1'700'000'000.0;
// Fast enough that announce pacing stays out of the way: a default 186-byte test announce costs
// 186 * 8 / 10,000,000 / 0.02, about 7 ms of budget, far less than the 250 ms between ticks.
constexpr std::uint64_t kFast = 10'000'000;

// Fills all 16 bytes with the same value, so different arguments give different destinations and
// equal arguments give the same one.
wire::DestHash dest(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return wire::DestHash(a);
}

// Builds a packed announce header followed by filler bytes. The header takes 19 bytes, so the
// default payload makes 186 bytes and a payload of 181 makes exactly 200. The filler is no real
// announce body, so the tests place these packets straight into queues and tables instead of
// passing them in as received.
SharedBytes announce(wire::DestHash destination, std::size_t payload = 167, std::uint8_t tag = 0) {
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::Announce;
  h.destination_hash = destination.bytes;
  Bytes b = h.pack();
  b.resize(b.size() + payload, tag);
  return make_shared_bytes(std::move(b));
}

// Drives the actor synchronously: there is no message loop, so time moves and passes run just when
// a test says so. Declaration order matters here, because created is built with clock and actor is
// a reference to what created holds.
class MaintenanceTest : public ::testing::Test {
 protected:
  platform::ManualClock clock{kStart};
  TransportActor::Created created = TransportActor::create_with_capacity(64, 1000, clock);
  TransportActor& actor = *created.actor;

  double wall() const { return clock.now_f64(); }
  // Ticks every 250 ms until the wall clock reaches `until` (that instant included).
  void tick_until(double until) {
    // The clock is advanced after each tick, so on return it stands one step past the last pass:
    // tick_until(kStart + 1.75) leaves it at +2.0 with no pass run there yet. Callers rely on this
    // to run the deciding pass themselves.
    while (wall() <= until + 1e-9) {
      actor.on_tick();
      clock.advance(250ms);
    }
  }
  // Hands the registration straight to the message handler, so the interface is known to the actor
  // as soon as this returns.
  void register_interface(FakeInterface& iface) { actor.handle_message(iface.registration()); }
};

// A wall clock that moves a millisecond with every reading: a step of the pass that read it again
// would see a later time than the pass.
class ReadingClock final : public platform::Clock {
 public:
  // The monotonic clock stands still; the wall clock is the one under test.
  platform::Instant now() const override { return platform::Instant{}; }
  // The interface makes this reading const, which is why the counter behind it has to be mutable.
  double now_f64() const override { return wall_ += 0.001; }

 private:
  mutable double wall_ = kStart;
};

// Two steps of one pass stamp their timers, and the stamps must be the same double. Had the second
// step asked the clock again, its stamp would be at least a millisecond later.
TEST(MaintenancePass, EveryStepUsesThePassesOneReadingOfTheClock) {
  ReadingClock clock;
  auto created = TransportActor::create_with_capacity(64, 1000, clock);
  TransportActor& actor = *created.actor;
  // Gives the discovery-request step something to do in this pass; the emptied queue checked below
  // shows that the step really ran.
  actor.pending_discovery_path_requests.push_back(PendingDiscoveryPathRequest{std::nullopt, dest(1)});
  actor.on_tick();
  // The timer must have moved off its initial value and past kStart, otherwise the equality below
  // could hold for two timers that were not set at all.
  ASSERT_GT(actor.timers.last_table_cull, kStart);
  EXPECT_TRUE(actor.pending_discovery_path_requests.empty());
  EXPECT_EQ(actor.timers.last_discovery_path_request, actor.timers.last_table_cull);
}

// Registration happens 100 ms after the start, which separates "three seconds after registration"
// from "three seconds after creation". The log line serves as the sign that grace has ended.
TEST_F(MaintenanceTest, GraceEndsOnceThreeSecondsAfterTheFirstRegistration) {
  log::MemorySink sink(log::Level::Debug);
  clock.advance(100ms);
  FakeInterface a(1, created.sender, {.bitrate = kFast});
  register_interface(a);
  EXPECT_EQ(actor.grace_started_at, kStart + 0.1);
  constexpr std::string_view kLine = "startup grace period complete, cache cleaning enabled";
  // Passes run at +0.1, +0.35 and so on up to +2.85, all inside the grace period; the pass at +3.1
  // is left for the lines after the loop.
  while (wall() < kStart + 3.1 - 1e-9) {
    actor.on_tick();
    EXPECT_EQ(sink.count(kLine), 0u) << "at " << wall() - kStart;
    clock.advance(250ms);
  }
  // Puts the clock exactly on the boundary instead of trusting the sum of the steps, which shows
  // that a full three seconds is already enough.
  clock.set_wall(kStart + 3.1);
  actor.on_tick();
  EXPECT_EQ(sink.count(kLine), 1u);
  EXPECT_TRUE(actor.cache_cleaning_enabled);
  // A second registration must not start a new grace period. Ticking on to +10 goes well past
  // three seconds after this registration, so a restarted period would show up as a second log
  // line.
  FakeInterface b(2, created.sender, {.bitrate = kFast});
  register_interface(b);
  tick_until(kStart + 10);
  EXPECT_EQ(sink.count(kLine), 1u) << "logged exactly once";
}

// Covers the ways a receipt leaves the table: timeout, the cap of 1,024, and failure set from
// outside. For each of them the watcher's last value must name the right outcome.
TEST_F(MaintenanceTest, ReceiptsSettleAndTheOldestBeyond1024AreCulled) {
  struct Tracked {
    wire::TruncatedHash hash;
    platform::watch::Receiver<ReceiptUpdate> watcher;
  };
  std::vector<Tracked> tracked;
  // Registers one receipt together with its watcher and message id under the same key, as the pass
  // has to remove all three together. The number n is spread over the first two bytes, so the keys
  // 0 to 1029 and 0xFFFF are all different.
  auto track = [&](std::uint16_t n, std::optional<platform::Duration> timeout) {
    std::array<std::uint8_t, 16> t{};
    t[0] = static_cast<std::uint8_t>(n >> 8);
    t[1] = static_cast<std::uint8_t>(n);
    t[2] = 1;
    const wire::TruncatedHash hash(t);
    wire::PacketHash full{};
    // The full hash begins with the 16 bytes of the truncated one, so the two identify the same
    // packet.
    std::copy(t.begin(), t.end(), full.begin());
    actor.receipts.emplace(hash, wire::PacketReceipt(full, hash, timeout, clock));
    auto [wtx, wrx] = platform::watch::channel(ReceiptUpdate{});
    actor.local.receipt_watchers.insert_or_assign(hash, std::move(wtx));
    actor.local.receipt_message_ids.insert_or_assign(hash, "text");
    tracked.push_back(Tracked{hash, std::move(wrx)});
    clock.advance(1ms);  // send instants strictly increase
  };
  // One that times out, then 1,030 live ones (created oldest first).
  track(0xFFFF, 500ms);
  // 1,030 live receipts are six more than the cap, so entries 1 to 6 of tracked must go and entry
  // 7 is the oldest that stays. Entry 0 is the one with the short timeout.
  for (std::uint16_t i = 0; i < 1030; ++i) track(i, 3600s);
  // By now the first receipt is about two seconds old against its 500 ms timeout, while the others
  // have nearly all of their hour left.
  clock.advance(1s);
  actor.on_tick();

  // Receipts, watchers and message ids must shrink in step; an entry left behind in either of the
  // local maps would outlive its receipt.
  EXPECT_EQ(actor.receipts.size(), 1024u);
  EXPECT_EQ(actor.local.receipt_watchers.size(), 1024u);
  EXPECT_EQ(actor.local.receipt_message_ids.size(), 1024u);
  auto mark_of = [](const Tracked& t) { return t.watcher.borrow().value; };
  EXPECT_EQ(mark_of(tracked[0]), (decltype(ReceiptUpdate::value){ReceiptMark::TimedOut}));
  EXPECT_FALSE(actor.receipts.contains(tracked[0].hash));
  for (std::size_t i = 1; i <= 6; ++i) {
    // Taking the value also marks it as seen. The final mark has to be readable even though the
    // sender is already gone, so the watcher learns the reason before it finds the channel closed.
    EXPECT_EQ(tracked[i].watcher.borrow_and_update().value, (decltype(ReceiptUpdate::value){ReceiptMark::Culled})) << i;
    EXPECT_FALSE(actor.receipts.contains(tracked[i].hash));
    EXPECT_EQ(tracked[i].watcher.has_changed().error(), platform::watch::RecvError::Closed) << "closed after it";
  }
  // The first survivor still shows the empty update its channel was created with: the cull next to
  // it must not notify it.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(mark_of(tracked[7])));
  EXPECT_TRUE(actor.receipts.contains(tracked[7].hash));

  // A receipt failed elsewhere concludes without a round-trip time on the next second's pass.
  actor.receipts.at(tracked[7].hash).fail();
  // Half a second after the previous receipt check the job is still shut, so the failed receipt
  // stays; the second half-second completes the interval and the next pass settles it.
  clock.advance(500ms);
  actor.on_tick();
  EXPECT_TRUE(actor.receipts.contains(tracked[7].hash)) << "the 1 s gate is not open yet";
  clock.advance(500ms);
  actor.on_tick();
  EXPECT_FALSE(actor.receipts.contains(tracked[7].hash));
  EXPECT_EQ(mark_of(tracked[7]), (decltype(ReceiptUpdate::value){ReceiptMark::ConcludedWithoutRtt}));
}

// Two separate limits act in one pass: age first, which is counted, then length, which is not. The
// queue is filled directly, oldest entries at the front.
TEST_F(MaintenanceTest, AnnounceQueuesLoseDayOldEntriesAndKeepTheirNewest16384) {
  FakeInterface a(1, created.sender, {.bitrate = kFast});
  register_interface(a);
  InterfaceEntry& entry = actor.interfaces.at(1);
  entry.announce_allowed_at = kStart + 1e6;  // nothing leaves during this test
  // Exactly 86,400 s old at the pass, so their removal shows that the age limit includes the full
  // day.
  for (int i = 0; i < 3; ++i) entry.announce_queue.push_back(QueuedAnnounce{announce(dest(9)), dest(9), kStart - 86'400.0, 0});
  // Ages run from 86,399 s downwards in millisecond steps, so none of these has expired. The hop
  // counts cycle through 0 to 6 to show that the cut goes by age and not by distance.
  for (int i = 0; i < 20'000; ++i) {
    entry.announce_queue.push_back(
        QueuedAnnounce{announce(dest(1)), dest(1), kStart - 86'399.0 + i * 1e-3, static_cast<std::uint8_t>(i % 7)});
  }
  // Read before the pass changes the queue. The index is 3 + 3,616 = 3,619: three expired entries
  // and the 3,616 oldest live ones lie in front of the first that is kept.
  const double newest_kept_first = entry.announce_queue[3 + 20'000 - 16'384].queued_at;
  actor.on_tick();
  EXPECT_EQ(entry.announce_queue.size(), 16'384u);
  EXPECT_EQ(entry.announce_queue.front().queued_at, newest_kept_first);
  EXPECT_EQ(actor.announce_counters.expired_total, 3u) << "the cut to 16,384 is not counted";
}

// Follows one queue through its choice of entry, the budget charged for a send, and the two ways a
// send can fail. A slow bitrate makes the wait between sends long enough to observe.
TEST_F(MaintenanceTest, AnnounceQueueReleasesOnePerInterfaceAndPacesIt) {
  FakeInterface a(1, created.sender, {.queue_capacity = 2, .bitrate = 1200});
  register_interface(a);
  actor.local.addresses.insert(dest(1));
  actor.local.addresses.insert(dest(2));
  actor.local.addresses.insert(dest(3));
  InterfaceEntry& entry = actor.interfaces.at(1);
  // The expected times below divide by this share, so the test first makes sure of it.
  ASSERT_EQ(entry.announce_cap, 0.02);
  // Hop counts 3, 1, 1 queued at 10, 30, 20: the hop-1 announce queued at 20 goes first.
  const SharedBytes p3 = announce(dest(3), 200 - 19), p30 = announce(dest(1), 181), p20 = announce(dest(2), 181);
  // Confirms the packet size the budget sum relies on: 19 bytes of header and 181 of payload.
  ASSERT_EQ(p20->size(), 200u);
  // The 10, 30 and 20 above are seconds counted from kStart - 30. This announce is the oldest and
  // stands at the front, yet it has the most hops, so neither position nor age alone may decide.
  entry.announce_queue.push_back(QueuedAnnounce{p3, dest(3), kStart - 20, 3});
  entry.announce_queue.push_back(QueuedAnnounce{p30, dest(1), kStart - 0, 1});
  // Last in the queue but first to go: it ties with the previous entry on one hop and wins by
  // having been queued ten seconds earlier.
  entry.announce_queue.push_back(QueuedAnnounce{p20, dest(2), kStart - 10, 1});
  actor.on_tick();
  auto sent = a.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], p20);
  // 200 bytes are 1,600 bits, which take 1.33 s at 1,200 bit/s. At a 2% share the interface must
  // then wait 1.33 / 0.02, about 66.7 s.
  const double next = kStart + 200.0 * 8.0 / 1200.0 / 0.02;
  EXPECT_DOUBLE_EQ(entry.announce_allowed_at, next);
  EXPECT_EQ(entry.ingress.sent_announces().size(), 1u);

  // Nothing more before the budget allows it; then the other hop-1 announce.
  tick_until(next - 0.25);
  EXPECT_TRUE(a.take_sent().empty());
  // The release time does not fall on the 250 ms grid, so the clock is set to it. A send at this
  // very instant shows that the limit is inclusive.
  clock.set_wall(next);
  actor.on_tick();
  sent = a.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], p30);

  // A full queue keeps the announce and the budget; a closed one drops the announce.
  entry.announce_allowed_at = 0;
  // With no room left in the interface's queue the send cannot be taken, although the budget
  // allows it.
  a.fill();
  actor.on_tick();
  // What remains is the three-hop announce. It keeps its place for a later pass, and the unchanged
  // 0 below shows that a failed attempt costs no airtime.
  EXPECT_EQ(entry.announce_queue.size(), 1u);
  EXPECT_EQ(entry.announce_allowed_at, 0.0);
  // A closed interface will not take the announce later either, so here the entry is given up
  // instead of kept.
  a.close();
  actor.on_tick();
  EXPECT_TRUE(entry.announce_queue.empty());
}

// Sends the same 200-byte packet under different reported bitrates and reads the charge back from
// the next allowed time.
TEST_F(MaintenanceTest, AnnounceAirtimeIsChargedAgainstTheReportedBitrate) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bitrate;
    // The rate the expected wait is computed with. It differs from the reported one for a missing
    // value and for 0, which as a divisor would give no finite wait.
    double charged_bitrate;
  };
  const Case cases[] = {
      {"no bitrate reported: paced as an IP medium", std::nullopt, 10'000'000.0},
      {"reported 0: the slowest medium", 0, 1.0},
      {"reported 1200", 1200, 1200.0},
  };
  // A new actor for each case, so that no budget, queue or interface is carried over from the one
  // before.
  for (const Case& c : cases) {
    TransportActor::Created fresh = TransportActor::create_with_capacity(64, 1000, clock);
    TransportActor& node = *fresh.actor;
    FakeInterface a(1, fresh.sender, {.bitrate = c.bitrate});
    node.handle_message(a.registration());
    node.local.addresses.insert(dest(1));
    const SharedBytes packet = announce(dest(1), 181);
    node.interfaces.at(1).announce_queue.push_back(QueuedAnnounce{packet, dest(1), wall(), 0});
    node.on_tick();
    ASSERT_EQ(a.take_sent().size(), 1u) << c.name;
    // The clock does not move during a case, so wall() is still the instant of the send. For 1,600
    // bits the waits are 0.008 s at 10,000,000, 80,000 s at 1 and about 66.7 s at 1,200.
    EXPECT_DOUBLE_EQ(node.interfaces.at(1).announce_allowed_at, wall() + 200.0 * 8.0 / c.charged_bitrate / 0.02)
        << c.name;
  }
}

// An announce in the table is broadcast twice and then forgotten. Since the job runs once a
// second, a due time between two runs is served by the later one.
TEST_F(MaintenanceTest, AnnouncesAreRetransmittedOnTimeThenDropped) {
  FakeInterface a(1, created.sender, {.bitrate = kFast});
  register_interface(a);
  actor.local.addresses.insert(dest(1));
  const SharedBytes packet = announce(dest(1));
  AnnounceEntry due;
  due.packet = *packet;
  due.timestamp = kStart;
  // Deliberately between two runs of the job, so that the test can tell "due" from "sent".
  due.retransmit_at = kStart + 1.1;
  actor.announce_table.insert(dest(1), due);
  // The 1 s pass runs at +0, +1, +2 ...: the first one at or after +1.1 is +2.
  tick_until(kStart + 1.75);
  EXPECT_TRUE(a.take_sent().empty());
  clock.set_wall(kStart + 2.0);
  actor.on_tick();
  auto sent = a.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0], *packet);
  const AnnounceEntry* entry = actor.announce_table.get(dest(1));
  ASSERT_NE(entry, nullptr);
  // The first broadcast counts as one retry and sets the next due time 5 s ahead, plus less than
  // half a second; hence the window from +7.0 to +7.5.
  EXPECT_EQ(entry->retries, 1);
  EXPECT_GE(entry->retransmit_at, kStart + 7.0);
  EXPECT_LT(entry->retransmit_at, kStart + 7.5);

  // The due time varies within its window, so the pass that serves it is computed: +7.3 gives +8,
  // and exactly +7.0 would give +7. It is read now because the entry is removed in that pass,
  // after which the pointer must not be used.
  const double second = kStart + std::ceil(entry->retransmit_at - kStart);  // next whole-second pass
  // Steps off +2, whose pass has already run.
  clock.advance(250ms);
  tick_until(second - 0.25);
  EXPECT_TRUE(a.take_sent().empty());
  EXPECT_NE(actor.announce_table.get(dest(1)), nullptr);
  clock.set_wall(second);
  actor.on_tick();
  EXPECT_EQ(a.take_sent().size(), 1u);
  EXPECT_EQ(actor.announce_table.get(dest(1)), nullptr) << "gone in the pass of its second broadcast";

  // A path response with no interface to answer on is never due.
  AnnounceEntry response;
  // No attached interface is set, which is the one thing that keeps this response from going out.
  response.packet = *packet;
  response.timestamp = wall();
  response.path_response = true;
  actor.announce_table.insert(dest(1), response);
  // Two seconds are enough for the one-second job to run again, so the silence that follows is a
  // decision about this entry and not a closed gate.
  clock.advance(2s);
  actor.on_tick();
  EXPECT_TRUE(a.take_sent().empty());
  EXPECT_NE(actor.announce_table.get(dest(1)), nullptr);
}

// Waiters time out one by one, even when they ask for the same destination, and the key goes with
// its last waiter.
TEST_F(MaintenanceTest, PathWaitersAreAnsweredFalseAfterFifteenSeconds) {
  auto [early_tx, early_rx] = platform::oneshot::channel<bool>();
  auto [late_tx, late_rx] = platform::oneshot::channel<bool>();
  auto [gone_tx, gone_rx] = platform::oneshot::channel<bool>();
  // Two waiters share a destination and are 100 ms apart, so one pass can answer the first while
  // the second still waits.
  actor.local.path_waiters[dest(1)].push_back(PathWaiter{std::move(early_tx), kStart});
  actor.local.path_waiters[dest(1)].push_back(PathWaiter{std::move(late_tx), kStart + 0.1});
  actor.local.path_waiters[dest(2)].push_back(PathWaiter{std::move(gone_tx), kStart});
  { auto dropped = std::move(gone_rx); }
  // No time has passed, so the entry for dest(2) can go only because its receiving end no longer
  // exists.
  actor.on_tick();
  EXPECT_FALSE(actor.local.path_waiters.contains(dest(2))) << "a waiter whose requester went is dropped";
  clock.set_wall(kStart + 14.9);
  actor.on_tick();
  EXPECT_EQ(early_rx.try_recv().error(), platform::oneshot::TryRecvError::Pending);
  // Exactly 15 s for the early waiter and 14.9 s for the late one: the limit is inclusive and is
  // measured per waiter.
  clock.set_wall(kStart + 15.0);
  actor.on_tick();
  EXPECT_EQ(early_rx.try_recv().value(), false);
  EXPECT_EQ(late_rx.try_recv().error(), platform::oneshot::TryRecvError::Pending);
  EXPECT_EQ(actor.local.path_waiters.at(dest(1)).size(), 1u);
  clock.set_wall(kStart + 15.1);
  actor.on_tick();
  EXPECT_EQ(late_rx.try_recv().value(), false);
  // The key itself must be gone; an empty list left under it would pile up with each destination
  // asked for.
  EXPECT_FALSE(actor.local.path_waiters.contains(dest(1)));
}

// Compares timer stamps across two passes 250 ms apart. Jobs that run once a second or less often
// would skip the second pass unless on_resume had reopened their gates.
TEST_F(MaintenanceTest, ResumeForcesEveryPeriodicJobIntoTheNextPass) {
  // Set by hand, because no interface registers in this test and so no grace period starts or
  // ends.
  actor.cache_cleaning_enabled = true;
  clock.set_wall(kStart + 1000);
  actor.on_tick();
  const double first = wall();
  EXPECT_EQ(actor.timers.last_table_cull, first);
  EXPECT_EQ(actor.timers.last_known_destinations_cleanup, first);
  clock.advance(250ms);
  actor.on_resume();
  actor.on_tick();
  const double second = wall();
  // The stamps must equal the second pass exactly; a job that did not run would still carry the
  // stamp of an earlier pass, or none.
  for (double t : {actor.timers.last_table_cull, actor.timers.last_traffic_update, actor.timers.last_receipt_check,
                   actor.timers.last_announce_retransmit, actor.timers.last_known_destinations_cleanup,
                   actor.timers.last_blackhole_expiry, actor.timers.last_rate_cull, actor.timers.last_held_release}) {
    EXPECT_EQ(t, second);
  }
  // Without a storage directory the sweep is not started, so its gate stays open.
  EXPECT_EQ(actor.timers.last_announce_cache_sweep, 0.0);
}

// Fills both tables with entries that expire together and culls once, to show that neither removal
// stops part way and that two links to one destination lead to one request.
TEST_F(MaintenanceTest, TableCullTakesEveryExpiredReverseEntryAndRequeriesExpiredLinks) {
  log::MemorySink sink(log::Level::Debug);
  FakeInterface a(1, created.sender, {.bitrate = kFast});
  FakeInterface b(2, created.sender, {.bitrate = kFast});
  register_interface(a);
  register_interface(b);
  // More than 256 entries, so the index needs two bytes to keep the hashes distinct.
  for (std::uint16_t i = 0; i < 300; ++i) {
    std::array<std::uint8_t, 16> h{};
    h[0] = static_cast<std::uint8_t>(i >> 8);
    h[1] = static_cast<std::uint8_t>(i);
    actor.reverse_table.insert_with_outbound(wire::TruncatedHash(h), 1, 2);
  }
  // Two unvalidated transit links to one destination with no path, whose proofs never came.
  for (std::uint8_t i = 0; i < 2; ++i) {
    std::array<std::uint8_t, 16> id{};
    id[0] = static_cast<std::uint8_t>(0xA0 + i);
    // The proof is due at +10 and the link is not marked as validated. With no path to dest(7) in
    // the path table, its expiry calls for a new path request.
    actor.link_table.insert(wire::LinkId(id), LinkEntry{.destination = dest(7), .timestamp = wall(),
                                                        .next_hop_interface = 2, .proof_timeout = wall() + 10,
                                                        .received_on_interface = 1, .hops = 2});
  }
  // A control pass while all entries are still fresh: nothing may leave yet.
  actor.on_tick();
  EXPECT_EQ(actor.reverse_table.size(), 300u);
  EXPECT_EQ(actor.link_table.size(), 2u);
  // Beyond the lifetime of the reverse entries and long after the links' proof deadline.
  clock.set_wall(kStart + 481);
  actor.cull_tables(wall());  // the cull step alone: the same pass would already release the request
  EXPECT_EQ(actor.reverse_table.size(), 0u) << "all expired entries in one pass, not a batch";
  EXPECT_EQ(actor.link_table.size(), 0u);
  // The log counts links while the queue counts destinations, hence two lines here and one request
  // below.
  EXPECT_EQ(sink.count("unvalidated link expired -- queued re-discovery"), 2u);
  EXPECT_EQ(actor.pending_discovery_path_requests.size(), 1u) << "one re-discovery per destination and pass";
  EXPECT_TRUE(actor.routing_state_dirty);
}


// Works on real files: a first pass finds a sweep in progress and gives up, and a second one
// sweeps. A file survives if a table names its hash or if it is under 300 s old.
TEST_F(MaintenanceTest, AnnounceCacheSweepKeepsWhatTablesNameAndWhatIsYoung) {
  log::MemorySink sink(log::Level::Trace);
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directories.
  const fs::path storage = fs::temp_directory_path() / ("cvn-sweep-" + std::to_string(::getpid()));
  const fs::path dir = storage / "cache" / "announces";
  fs::create_directories(dir);
  auto file = [&](std::uint8_t b, std::chrono::seconds age) {
    wire::PacketHash h{};
    h.fill(b);
    const fs::path f = dir / platform::hex::encode(h);
    { std::ofstream(f) << "x"; }
    // File ages are set on the file system's own clock, since the manual clock does not affect
    // them. The stream is closed first, because a later write would renew the time.
    fs::last_write_time(f, fs::file_time_type::clock::now() - age);
    return std::pair{h, f};
  };
  const auto [old_hash, old_file] = file(1, 400s);
  const auto [kept_hash, kept_file] = file(2, 400s);
  const auto [young_hash, young_file] = file(3, 200s);
  const fs::path other = dir / "not-a-hash";
  { std::ofstream(other) << "x"; }
  fs::last_write_time(other, fs::file_time_type::clock::now() - 400s);
  // Makes a table name the second file's hash. It is as old as the first file, so this reference
  // is all that can save it.
  actor.recent_announces[dest(2)].packet_hash = kept_hash;
  actor.recent_announces[dest(2)].retained = true;
  actor.storage_path = storage;

  // Stands in for a sweep that is still running.
  actor.announce_cache_sweep_in_flight->store(true);
  actor.on_tick();
  EXPECT_EQ(sink.count("announce-cache sweep already in flight; retry next pass"), 1u);
  EXPECT_EQ(actor.timers.last_announce_cache_sweep, 0.0) << "a refused start leaves the gate open";
  actor.announce_cache_sweep_in_flight->store(false);
  // A quarter of a second is enough for the retry because the refused attempt did not stamp the
  // timer.
  clock.advance(250ms);
  actor.on_tick();  // no runtime here: the sweep runs inline
  EXPECT_EQ(actor.timers.last_announce_cache_sweep, wall());
  // The flag has to be released when the sweep ends, or later sweeps would be refused.
  EXPECT_FALSE(actor.announce_cache_sweep_in_flight->load());
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(kept_file));
  EXPECT_TRUE(fs::exists(young_file)) << "younger than 300 s";
  EXPECT_FALSE(fs::exists(other)) << "a name that is no packet hash is named by nothing";
  const auto cleaned = sink.find("cleaned cached announces");
  ASSERT_TRUE(cleaned.has_value());
  // The two removed are the old unnamed file and the one whose name is no hash; the total counts
  // all four files in the directory.
  EXPECT_EQ(cleaned->field("removed"), "2");
  EXPECT_EQ(cleaned->field("total"), "4");
  std::error_code ec;
  fs::remove_all(storage, ec);
}

// One destination per rule, all judged in a single cleanup. The pairs of cases lie just on either
// side of a limit, around 360 s for unused entries and between 8 and 9 days for used ones.
TEST_F(MaintenanceTest, KnownDestinationsCleanupRules) {
  struct Case {
    const char* name;
    double received_ago;
    // None means that the destination was not used. When present it replaces the time of receipt
    // as the measure: both used cases were received 10 days ago and differ only in their last use.
    std::optional<double> used_ago;
    bool retained;
    bool live_path;
    bool stays;
  };
  const Case cases[] = {
      {"unused, 361 s, no path", 361, std::nullopt, false, false, false},
      {"unused, 359 s, no path", 359, std::nullopt, false, false, true},
      {"unused, 361 s, retained", 361, std::nullopt, true, false, true},
      {"unused, 361 s, live path", 361, std::nullopt, false, true, true},
      {"used 8 days ago", 10 * 86'400.0, 8 * 86'400.0, false, false, true},
      {"used 9 days ago", 10 * 86'400.0, 9 * 86'400.0, false, false, false},
  };
  std::uint8_t d = 1;
  for (const Case& c : cases) {
    RecentAnnounce r;
    r.destination = dest(d);
    r.received = kStart - c.received_ago;
    if (c.used_ago) r.last_used = kStart - *c.used_ago;
    r.retained = c.retained;
    actor.recent_announces[dest(d)] = r;
    if (c.live_path) {
      actor.path_table.insert(dest(d), PathEntry{.timestamp = kStart, .expires = kStart + 1000, .interface_id = 1});
    }
    ++d;
  }
  // Calls the step directly, so the result depends on the rules alone and not on its cadence.
  actor.cleanup_known_destinations(kStart);
  d = 1;
  // Walks the destinations in the same order as the setup loop, which is why d was set back to 1.
  for (const Case& c : cases) EXPECT_EQ(actor.recent_announces.contains(dest(d++)), c.stays) << c.name;
}

// Release is observed twice: the log line counts releases, and the path table shows that a
// released announce was processed like a received one.
TEST_F(MaintenanceTest, HeldAnnouncesLeaveOnePerInterfaceEveryFiveSeconds) {
  log::MemorySink sink(log::Level::Debug);
  FakeInterface a(1, created.sender, {.bitrate = kFast});
  FakeInterface b(2, created.sender, {.bitrate = kFast});
  register_interface(a);
  register_interface(b);
  // Per interface: a 1-hop and a 2-hop announce of two destinations, held back by its controller.
  testing::Announcer held[2][2];
  for (std::uint64_t id : {1u, 2u}) {
    InterfaceEntry& entry = actor.interfaces.at(id);
    entry.ingress = IngressController(clock);
    for (std::uint8_t hops : {1, 2}) {
      const testing::Announcer& who = held[id - 1][hops - 1];
      // Real announces are needed here, since a path is to be learnt from them after release. The
      // indices follow the interface and the hop count, so [0][1] is the two-hop announce of
      // interface 1.
      const Bytes raw = who.packet(static_cast<std::uint64_t>(wall()), hops);
      entry.ingress.hold_announce(HeldAnnounce{make_shared_bytes(raw), who.dest, id, hops});
    }
  }
  constexpr std::string_view kLine = "releasing held announce";
  actor.on_tick();
  // One line for each interface: neither has to wait for the other's release.
  EXPECT_EQ(sink.count(kLine), 2u);
  for (std::uint64_t id : {1u, 2u}) {
    EXPECT_EQ(actor.interfaces.at(id).ingress.held_count(), 1u) << id;
    const PathEntry* learnt = actor.path_table.get(held[id - 1][0].dest);
    ASSERT_NE(learnt, nullptr) << "the fewest hops first, taken in as if just received on " << id;
    EXPECT_EQ(learnt->interface_id, id);
    EXPECT_FALSE(actor.path_table.has_path(held[id - 1][1].dest)) << id;
  }
  // Covers +0.25 to +4.75, where nothing may be released, and leaves the clock at +5.0 for the
  // pass that follows.
  for (clock.advance(250ms); wall() < kStart + 5.0; clock.advance(250ms)) {
    actor.on_tick();
    ASSERT_EQ(sink.count(kLine), 2u) << "at +" << wall() - kStart;
  }
  actor.on_tick();
  EXPECT_EQ(sink.count(kLine), 4u);
  for (std::uint64_t id : {1u, 2u}) {
    EXPECT_EQ(actor.interfaces.at(id).ingress.held_count(), 0u) << id;
    EXPECT_TRUE(actor.path_table.has_path(held[id - 1][1].dest)) << id;
  }
}

// Writes the low 40 bits of the emission time big-endian into bytes 5 to 9 and leaves the rest
// zero. For example, 0x0102 puts 1 into byte 8 and 2 into byte 9.
RandomBlob blob_emitted_at(std::uint64_t emitted) {
  RandomBlob blob{};
  for (std::size_t i = 0; i < 5; ++i) blob[9 - i] = static_cast<std::uint8_t>(emitted >> (8 * i));
  return blob;
}

// Puts all cases into one tunnel and culls once. A tunnel path goes when it is older than 28,800
// s, or when a live path to the same destination was emitted strictly later; a missing blob
// behaves like an emission time of 0.
TEST_F(MaintenanceTest, TunnelPathsGoWhenOldOrOvertakenByANewerAnnounce) {
  log::MemorySink sink(log::Level::Debug);
  struct Case {
    const char* name;
    double learnt_ago;
    std::optional<std::uint64_t> tunnel_emitted;  // newest blob of the tunnel path; none: no blobs
    bool path_entry;
    bool path_live;
    std::optional<std::uint64_t> path_emitted;  // newest blob of the path-table entry
    bool stays;
  };
  const Case cases[] = {
      {"learnt 28801 s ago, no path entry", 28'801, 100, false, false, std::nullopt, false},
      {"learnt 28799 s ago, no path entry", 28'799, 100, false, false, std::nullopt, true},
      {"live path emitted at the same time", 10, 100, true, true, 100, true},
      {"live path emitted one second later", 10, 100, true, true, 101, false},
      {"live path emitted earlier", 10, 100, true, true, 99, true},
      {"live path without blobs", 10, 100, true, true, std::nullopt, true},
      {"tunnel path without blobs, live path with", 10, std::nullopt, true, true, 1, false},
      {"expired path emitted later", 10, 100, true, false, 200, true},
  };
  // The tunnel itself expires far in the future, so whatever disappears is removed by the rules
  // for single paths.
  TunnelEntry tunnel;
  tunnel.tunnel_id[0] = 0x7E;
  tunnel.interface_id = 1;
  tunnel.expires = kStart + 1e6;
  std::uint8_t d = 1;
  for (const Case& c : cases) {
    TunnelPath path;
    path.timestamp = kStart - c.learnt_ago;
    if (c.tunnel_emitted) {
      // The newest blob comes last here but first in the path entry below, so position cannot be
      // relied on. Taking the first one here would read 50 instead of 100 and wrongly remove the
      // path emitted at the same time.
      path.random_blobs.push_back(blob_emitted_at(*c.tunnel_emitted - 50));
      path.random_blobs.push_back(blob_emitted_at(*c.tunnel_emitted));
    }
    tunnel.paths.emplace(dest(d), std::move(path));
    if (c.path_entry) {
      // A dead path expired one second ago. It must not displace the tunnel path even with a later
      // emission time, as in the last case with 200 against 100.
      PathEntry entry{.timestamp = kStart, .expires = c.path_live ? kStart + 1000 : kStart - 1, .interface_id = 1};
      if (c.path_emitted) entry.random_blobs = {blob_emitted_at(*c.path_emitted), blob_emitted_at(1)};
      actor.path_table.insert(dest(d), std::move(entry));
    }
    ++d;
  }
  actor.tunnel_table.insert(std::move(tunnel));
  // Cleared after the setup, so that the flag checked at the end can come only from the cull.
  actor.routing_state_dirty = false;
  actor.cull_stale_tunnel_paths(kStart);
  // The tunnel was moved into the table, so its state is looked up there. It must still exist even
  // though some of its paths are gone.
  const TunnelEntry* after = actor.tunnel_table.entries().begin() == actor.tunnel_table.entries().end()
                                 ? nullptr
                                 : &actor.tunnel_table.entries().begin()->second;
  ASSERT_NE(after, nullptr);
  d = 1;
  std::size_t removed = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(after->paths.contains(dest(d++)), c.stays) << c.name;
    // Sums the expected removals, three in this table, to compare them with one log line per
    // removed path.
    removed += c.stays ? 0 : 1;
  }
  EXPECT_EQ(sink.count("removed stale tunnel path"), removed);
  EXPECT_TRUE(actor.routing_state_dirty);
}

// The two minutes run from the response's timestamp and not from its admission, so time already
// spent shortens the deadline: made 30 s ago leaves 90 s.
TEST_F(MaintenanceTest, PathResponsesAreAdmittedWithWhatIsLeftOfTheirTwoMinutes) {
  struct Case {
    const char* name;
    // Negative means a timestamp in the future. Such a response gets 120 s and not 130, so a stamp
    // ahead of the clock cannot lengthen the wait.
    double made_ago;
    std::optional<std::chrono::seconds> deadline_in;  // none: given up at once, nothing waits
  };
  const Case cases[] = {
      {"made now", 0, 120s},
      {"made 30 s ago", 30, 90s},
      {"made 120 s ago", 120, std::nullopt},
      {"made 130 s ago", 130, std::nullopt},
      {"stamped 10 s ahead", -10, 120s},
  };
  for (const Case& c : cases) {
    TransportActor::Created fresh = TransportActor::create_with_capacity(64, 1000, clock);
    TransportActor& node = *fresh.actor;
    FakeInterface a(1, fresh.sender, {.queue_capacity = 1, .bitrate = kFast});
    node.handle_message(a.registration());
    a.fill();  // the interface is busy, so admission keeps the response waiting until its deadline
    const SharedBytes packet = announce(dest(1));
    AnnounceEntry response;
    response.packet = *packet;
    response.timestamp = wall() - c.made_ago;
    response.retransmit_at = wall();
    response.path_response = true;
    // Unlike the unattached response in the retransmission test, this one has an interface to
    // answer on and is therefore due.
    response.attached_interface = 1;
    node.announce_table.insert(dest(1), response);
    node.retransmit_announces(wall());
    if (c.deadline_in) {
      ASSERT_EQ(node.pending_announces.size(), 1u) << c.name;
      // The age is taken from the wall clock, but the deadline is an instant of the monotonic one,
      // so the remainder has to be added to clock.now().
      EXPECT_EQ(node.pending_announces.front().deadline, clock.now() + *c.deadline_in) << c.name;
      ASSERT_NE(node.announce_table.get(dest(1)), nullptr) << c.name;
      EXPECT_EQ(node.announce_table.get(dest(1))->retries, 0) << c.name << ": retries are admission's business";
    } else {
      EXPECT_TRUE(node.pending_announces.empty()) << c.name;
      // With nothing left of the two minutes the entry is removed from the table too, otherwise it
      // would come up again in later passes.
      EXPECT_EQ(node.announce_table.get(dest(1)), nullptr) << c.name << ": settled without a send";
    }
  }
}

// Calls the decision for one expired link directly. It yields up to three results, namely a queued
// request, a changed path state and a dropped path, and each case checks all of them.
TEST_F(MaintenanceTest, ExpiredUnvalidatedLinksMarkPathsAndQueueRediscovery) {
  struct Case {
    const char* name;
    bool transport;
    // Hops the link request had travelled: 0 stands for a local one, and 1 means that the
    // requester is a neighbour.
    std::uint8_t link_hops;
    std::optional<std::uint8_t> path_hops;  // none: no path
    // The cases with 10 and 20 s differ in nothing else, so the recent request alone suppresses
    // the first.
    double last_request_ago;               // < 0: none
    InterfaceMode mode;
    bool queued;
    // The interface expected in the request's source_interface. It is empty when no path is known
    // and when the link request was local.
    std::optional<std::uint64_t> blocked;
    PathState state;
    // False either because there was no path to begin with or, with transport off, because the
    // path is dropped instead of being marked unresponsive.
    bool path_kept;
  };
  constexpr auto Full = InterfaceMode::Full;
  constexpr auto Unknown = PathState::Unknown;
  constexpr auto Unresponsive = PathState::Unresponsive;
  const Case cases[] = {
      {"no path", true, 3, std::nullopt, -1, Full, true, std::nullopt, Unknown, false},
      {"requested 10 s ago", true, 1, 2, 10, Full, false, std::nullopt, Unknown, true},
      {"requested 20 s ago", true, 1, 2, 20, Full, true, 1, Unresponsive, true},
      {"local link request", true, 0, 2, -1, Full, true, std::nullopt, Unknown, true},
      {"one hop away", true, 1, 4, -1, Full, true, 1, Unresponsive, true},
      {"one hop away on a boundary", true, 1, 4, -1, InterfaceMode::Boundary, true, 1, Unknown, true},
      {"path of one hop", true, 3, 1, -1, Full, true, 1, Unresponsive, true},
      {"far on both sides", true, 3, 2, -1, Full, false, std::nullopt, Unknown, true},
      {"transport off, one hop away", false, 1, 4, -1, Full, true, 1, Unknown, false},
  };
  for (const Case& c : cases) {
    // A new sink per case, so the count starts from zero.
    log::MemorySink sink(log::Level::Debug);
    TransportActor::Created fresh = TransportActor::create_with_capacity(64, 1000, clock);
    TransportActor& node = *fresh.actor;
    FakeInterface a(1, fresh.sender, {.mode = c.mode, .bitrate = kFast});
    node.handle_message(a.registration());
    node.set_transport_enabled(c.transport);
    if (c.path_hops) {
      node.path_table.insert(dest(7), PathEntry{.timestamp = wall(), .expires = wall() + 1000, .interface_id = 1,
                                                .hops = *c.path_hops});
    }
    if (c.last_request_ago >= 0) node.last_path_request[dest(7)] = wall() - c.last_request_ago;
    // Carries the destinations already dealt with in a pass. It starts empty here, so no case is
    // suppressed as a repeat.
    std::unordered_set<wire::DestHash> handled;
    node.rediscovery_request_for_expired_link(
        ExpiredLink{.destination = dest(7), .received_on_interface = 1, .hops = c.link_hops}, wall(), handled);
    EXPECT_EQ(sink.count("unvalidated link expired -- queued re-discovery"), c.queued ? 1u : 0u) << c.name;
    ASSERT_EQ(node.pending_discovery_path_requests.size(), c.queued ? 1u : 0u) << c.name;
    if (c.queued) {
      EXPECT_EQ(node.pending_discovery_path_requests.front().source_interface, c.blocked) << c.name;
    }
    // A destination without a path reads as Unknown, so this check also holds for the cases in
    // which no path is left.
    EXPECT_EQ(node.path_table.get_state(dest(7)), c.state) << c.name;
    EXPECT_EQ(node.path_table.get(dest(7)) != nullptr, c.path_kept) << c.name;
  }
}

// Both jobs run once a minute, so an entry may outlive its expiry until the next run: what is due
// at +30 leaves at +60.
TEST_F(MaintenanceTest, BlackholesAndRateRecordsExpireOnTheMinute) {
  const wire::IdentityHash lasting(std::array<std::uint8_t, 16>{1});
  const wire::IdentityHash brief(std::array<std::uint8_t, 16>{2});
  // No duration, so this entry must survive the cull that takes the 30-second one.
  actor.blackhole_table.add_with_reason_label(lasting, std::nullopt, BlackholeReason::Manual, std::nullopt);
  actor.blackhole_table.add_with_reason_label(brief, 30.0, BlackholeReason::RateLimit, std::nullopt);
  // The entries were added to the table directly, and the checks below read the snapshot, which
  // has to be published to show them.
  actor.publish_blackhole_snapshot();
  // Records leave an hour after their last use. This one reaches the hour at +30 and is 3,630 s
  // old at the +60 pass, while the next is 50 s old there.
  actor.rate_table.entry(dest(1)).last = kStart - 3600 + 30;  // leaves at the minute pass after +30
  actor.rate_table.entry(dest(2)).last = kStart + 10;
  actor.on_tick();  // the first pass runs both jobs: nothing is due yet
  ASSERT_TRUE(actor.blackhole_snapshot()->contains(brief));
  EXPECT_EQ(actor.rate_table.size(), 2u);
  // Reset so that the flag at the end shows the effect of the passes from here on.
  actor.routing_state_dirty = false;
  tick_until(kStart + 59.75);
  EXPECT_TRUE(actor.blackhole_snapshot()->contains(brief)) << "expired at +30, but culled on the minute";
  EXPECT_EQ(actor.rate_table.size(), 2u);
  clock.set_wall(kStart + 60);
  actor.on_tick();
  // The pass has to publish a new snapshot itself after the cull; without that, readers would
  // still see the expired entry although the table has dropped it.
  EXPECT_FALSE(actor.blackhole_snapshot()->contains(brief));
  EXPECT_TRUE(actor.blackhole_snapshot()->contains(lasting));
  EXPECT_FALSE(actor.blackhole_table.entries().contains(brief));
  EXPECT_EQ(actor.rate_table.size(), 1u);
  EXPECT_NE(actor.rate_table.get(dest(2)), nullptr);
  EXPECT_TRUE(actor.routing_state_dirty);
}

}  // namespace
}  // namespace cvn::transport::maintenance_test
