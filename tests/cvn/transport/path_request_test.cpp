// Path requests on their way out (one attempt, the retry inventory, the rediscovery queue),
// recursive path discovery for requesters elsewhere, and the recovery of a local link's path.
#include "announce_node.hpp"

#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace cvn::transport::path_request_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;
using testing::Announcer;
using testing::Node;

// Fills all 16 bytes with `b`, so different values give different destinations and dest(0) is the
// all-zero one.
wire::DestHash dest(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return wire::DestHash(a);
}

// Lowercase, high nibble first, two digits per byte. It carries bytes to the Python script as an
// argument and must match the form in which the script prints them.
std::string hex(ByteSpan b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t v : b) {
    s.push_back(kDigits[v >> 4]);
    s.push_back(kDigits[v & 15]);
  }
  return s;
}

// Splits on any run of whitespace, so a trailing newline in the script's output adds no empty
// word.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The tag of a path request as sent (the last 16 payload bytes).
Bytes tag_of(const SharedBytes& packet) { return Bytes(packet->end() - 16, packet->end()); }

bool is_path_request_for(const SharedBytes& packet, const wire::DestHash& requested) {
  auto header = wire::PacketHeader::unpack(*packet);
  // 35 bytes are the 19-byte header plus the 16-byte requested destination. The size test has to
  // come before std::equal, which would otherwise read past the end of a short packet.
  return header && header->first.dest_hash() == path_request_destination() && packet->size() >= 35 &&
         std::equal(requested.bytes.begin(), requested.bytes.end(), packet->begin() + 19);
}

// The blob stands for the announce behind the path: inserting the same value again means the same
// announce, another value a newer one. The entry lives 1000 s, so tests that move the clock
// further must insert it again.
PathEntry live_path(double now, std::uint64_t interface_id, std::uint8_t blob) {
  PathEntry e;
  e.random_blobs.push_back(RandomBlob{blob});
  e.timestamp = now;
  e.expires = now + 1000.0;
  e.interface_id = interface_id;
  e.packet_hash = wire::PacketHash{blob};
  e.hops = 2;
  return e;
}

// --- the packet -----------------------------------------------------------------------------

TEST(PathRequestPacket, DecodesIndependently) {
  Node n;
  auto& iface = n.add(1);
  // The name is passed as hex and hashed by the Python script, so the expected destination does
  // not come from the code under test.
  const std::string named = hex(Bytes{'c', 'v', 'n', 't', 'r', 'a', 'n', 's', 'p', 'o', 'r', 't', '.', 'p', 'a',
                                      't', 'h', '.', 'r', 'e', 'q', 'u', 'e', 's', 't'});
  const auto plain = test::run_python("announce_crosscheck.py", "hashes " + named);
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  const std::string expected_destination = words(plain.output).at(1);

  const wire::IdentityHash transport_id(std::array<std::uint8_t, 16>{0x71, 0x72, 0x73});
  // The bytes run from A0 to B3. The request may carry the first sixteen, A0 to AF.
  Bytes long_tag(20);
  for (std::size_t i = 0; i < long_tag.size(); ++i) long_tag[i] = static_cast<std::uint8_t>(0xA0 + i);
  struct Case {
    const char* name;
    bool transport_enabled;
    bool identity_known;
    std::optional<Bytes> tag;
    std::string transport_field;  // "-" when no requester id is carried
  };
  // The requester id is carried when transport is enabled and an identity is known. The second and
  // third rows each take away one of the two conditions.
  const std::vector<Case> cases{
      {"transport node, 20-byte tag cut to 16", true, true, long_tag, hex(transport_id.bytes)},
      {"transport node without identity yet", true, false, Bytes(16, 0x5A), "-"},
      {"not a transport node, fresh tag", false, true, std::nullopt, "-"},
  };
  std::vector<std::string> fresh_tags;
  for (std::uint8_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    n.actor.transport_enabled = c.transport_enabled;
    n.actor.effective_transport_id = c.identity_known ? std::optional(transport_id) : std::nullopt;
    n.actor.send_path_request(dest(i + 1), 1, c.tag, false, n.clock.now_f64());
    auto sent = iface.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    // An upper bound and not an exact size, because the payload is longer when it carries a
    // requester id.
    EXPECT_LE(sent[0]->size(), 19u + kMaxPathRequestPayload);

    const auto decoded = test::run_python("announce_crosscheck.py", "path-request " + hex(*sent[0]));
    ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
    const auto f = words(decoded.output);
    ASSERT_EQ(f.size(), 4u) << decoded.output;
    EXPECT_EQ(f[0], expected_destination);
    EXPECT_EQ(f[1], hex(dest(i + 1).bytes));
    EXPECT_EQ(f[2], c.transport_field);
    // Given tags hold at least 16 bytes, so first(16) is valid. A row without a tag cannot predict
    // it and keeps the drawn one for the comparison at the end.
    if (c.tag) {
      EXPECT_EQ(f[3], hex(ByteSpan(*c.tag).first(16)));
    } else {
      fresh_tags.push_back(f[3]);
    }
  }
  // Repeats the setup of the last row, so the tag is again drawn by the node and must differ from
  // the one kept above.
  n.actor.transport_enabled = false;
  n.actor.send_path_request(dest(9), 1, std::nullopt, false, n.clock.now_f64());
  const auto again = test::run_python("announce_crosscheck.py", "path-request " + hex(*iface.take_sent().at(0)));
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_NE(words(again.output).at(3), fresh_tags.at(0)) << "every request without a tag draws its own";
}

// --- one attempt ----------------------------------------------------------------------------

TEST(PathRequestAdmission, OneAttemptOutcomes) {
  struct Case {
    const char* name;
    std::function<void(Node&, FakeInterface&)> setup;
    bool paced;
    PathRequestOutcome outcome;
    bool still_registered;
  };
  // The controller is replaced by one with egress control switched on. It gets the node's own
  // clock, so the recorded send times and the later admission check share one time base.
  const auto egress_limited = [](Node& n, FakeInterface&) {
    IngressOverrides o;
    o.egress_control = true;
    InterfaceEntry& e = n.entry(1);
    e.ingress = IngressController::try_with_overrides(o, n.clock).value();
    for (int i = 0; i < 6; ++i) {  // six requests in half a second: 12 per second
      e.ingress.sent_path_request();
      n.clock.advance(100ms);
    }
  };
  // Busy means the interface queue had no room, Held that pacing stopped the request before the
  // queue, and Failed that the interface cannot take it. Pairs of rows with the same setup but
  // another `paced` value show that pacing limits do not touch unpaced requests.
  const std::vector<Case> cases{
      {"sent", [](Node&, FakeInterface&) {}, false, PathRequestOutcome::Sent, true},
      {"queue full", [](Node&, FakeInterface& f) { f.fill(); }, false, PathRequestOutcome::Busy, true},
      {"queue closed", [](Node&, FakeInterface& f) { f.close(); }, false, PathRequestOutcome::Failed, false},
      {"not registered", [](Node& n, FakeInterface&) { n.actor.interfaces.erase(1); }, false,
       PathRequestOutcome::Failed, false},
      {"not outbound", [](Node& n, FakeInterface&) { n.entry(1).outbound = false; }, false,
       PathRequestOutcome::Failed, true},
      {"paced behind queued announces",
       [](Node& n, FakeInterface&) { n.entry(1).announce_queue.push_back(QueuedAnnounce{nullptr, dest(7), 0.0, 1}); },
       true, PathRequestOutcome::Held, true},
      {"paced within the announce budget",
       [](Node& n, FakeInterface&) { n.entry(1).announce_allowed_at = n.clock.now_f64() + 1.0; }, true,
       PathRequestOutcome::Held, true},
      {"not paced ignores the budget",
       [](Node& n, FakeInterface&) { n.entry(1).announce_allowed_at = n.clock.now_f64() + 1.0; }, false,
       PathRequestOutcome::Sent, true},
      {"paced over the egress rate", egress_limited, true, PathRequestOutcome::Held, true},
      {"egress rate does not hold unpaced requests", egress_limited, false, PathRequestOutcome::Sent, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    auto& iface = n.add(1, {.bitrate = 1200});
    c.setup(n, iface);
    const double t = n.clock.now_f64();
    const SharedBytes packet = make_shared_bytes(build_path_request(dest(1), std::nullopt, std::nullopt));
    // This is the bare attempt: it reports the outcome and leaves it to send_path_request to keep
    // a busy request for a retry.
    EXPECT_EQ(n.actor.try_admit_path_request(dest(1), 1, packet, c.paced, t), c.outcome);
    EXPECT_EQ(n.actor.interfaces.contains(1), c.still_registered);
    // The time of the last request is recorded only when the packet entered the queue, so an
    // attempt that failed or was held does not count as a recent request.
    EXPECT_EQ(n.actor.last_path_request.contains(dest(1)), c.outcome == PathRequestOutcome::Sent);
  }
}

TEST(PathRequestAdmission, OfflineLocalClientIsDeregistered) {
  Node n;
  auto online = std::make_shared<std::atomic<bool>>(true);
  n.add(1, {.role = InterfaceRole::local_client, .online = online});
  // The flag is shared with the registered interface. Going offline does not close its queue, so
  // the attempt has to look at the flag itself.
  online->store(false);
  const SharedBytes packet = make_shared_bytes(build_path_request(dest(1), std::nullopt, std::nullopt));
  EXPECT_EQ(n.actor.try_admit_path_request(dest(1), 1, packet, false, n.clock.now_f64()), PathRequestOutcome::Failed);
  EXPECT_FALSE(n.actor.interfaces.contains(1));
}

TEST(PathRequestAdmission, PacedSendChargesTheAnnounceBudget) {
  Node n;
  auto& iface = n.add(1, {.bitrate = 1200});
  // Requests may use 2 percent of the bitrate, the same budget that announces draw on.
  n.entry(1).announce_cap = 0.02;
  const double t = n.clock.now_f64();
  n.actor.send_path_request(dest(1), 1, Bytes(16, 1), true, n.clock.now_f64());
  const auto sent = iface.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->size(), 51u);
  // The 51 bytes are a 19-byte header, the destination and a 16-byte tag, without a requester id.
  // They take 408 / 1200 = 0.34 s on the air, and at a 0.02 share the budget is spent for 0.34 /
  // 0.02 = 17 s.
  EXPECT_DOUBLE_EQ(n.entry(1).announce_allowed_at, t + 51.0 * 8.0 / 1200.0 / 0.02);
  EXPECT_EQ(n.entry(1).ingress.sent_path_requests().size(), 1u);
  EXPECT_EQ(n.actor.last_path_request.at(dest(1)), t);
  // A held paced request is not kept for later.
  n.actor.send_path_request(dest(2), 1, std::nullopt, true, n.clock.now_f64());
  // The clock has not moved, so the second request falls inside those 17 s and is held. Unlike a
  // busy one, it leaves no entry to retry.
  EXPECT_TRUE(iface.take_sent().empty());
  EXPECT_TRUE(n.actor.pending_admissions.empty());
}

// --- the retry inventory ----------------------------------------------------------------------

TEST(PathRequestAdmission, BusyRequestsAreCoalescedAndBoundedAtTwoHundredFiftySix) {
  Node n;
  auto& iface = n.add(1, {.queue_capacity = 1});
  iface.fill();
  n.actor.send_path_request(dest(1), 1, std::nullopt, false, n.clock.now_f64());
  n.actor.send_path_request(dest(1), 1, std::nullopt, false, n.clock.now_f64());
  EXPECT_EQ(n.actor.pending_admissions.size(), 1u) << "same destination and interface: one entry";
  // Adds 255 more destinations to the entry already there. The 0xEE in the second byte keeps them
  // apart from dest(1) and dest(2), whose bytes are all equal.
  for (int i = 1; i < 256; ++i) {
    std::array<std::uint8_t, 16> a{};
    a[0] = static_cast<std::uint8_t>(i);
    a[1] = 0xEE;
    n.actor.send_path_request(wire::DestHash(a), 1, std::nullopt, false, n.clock.now_f64());
  }
  EXPECT_EQ(n.actor.pending_admissions.size(), 256u);
  // 257 requests were made so far, but the repeated one for dest(1) merged into its entry without
  // a message of its own.
  EXPECT_EQ(n.sink.count("path request retained after driver backpressure; not transmitted"), 256u);
  EXPECT_EQ(n.sink.count("path request not admitted; bounded retry inventory full"), 0u);
  // The inventory is full, so this new destination is turned away with a warning and not added to
  // the 256 entries.
  n.actor.send_path_request(dest(2), 1, std::nullopt, false, n.clock.now_f64());
  EXPECT_EQ(n.actor.pending_admissions.size(), 256u);
  EXPECT_EQ(n.sink.count("path request not admitted; bounded retry inventory full"), 1u);
  const auto warning = n.sink.find("path request not admitted; bounded retry inventory full");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, platform::log::Level::Warn);
  EXPECT_EQ(warning->field("reason"), "path_request_admission_capacity");
  EXPECT_EQ(warning->field("interface_id"), "1");
}

// Ticks every 250 ms until `done` holds; returns the seconds that passed.
template <class Done>
double tick_until(Node& n, Done done, double limit_secs = 300.0) {
  const double start = n.clock.now_f64();
  while (!done()) {
    // Gives up with -1, a value no caller expects, so a condition that never comes true fails the
    // test instead of hanging it.
    if (n.clock.now_f64() - start > limit_secs) return -1.0;
    n.clock.advance(250ms);
    n.actor.on_tick();
  }
  return n.clock.now_f64() - start;
}

TEST(PathRequestAdmission, RetriesHalfASecondApartUntilSentOrRetired) {
  Node n;
  auto& iface = n.add(1, {.queue_capacity = 1});
  iface.fill();
  n.actor.send_path_request(dest(1), 1, std::nullopt, false, n.clock.now_f64());
  ASSERT_EQ(n.actor.pending_admissions.size(), 1u);
  iface.take_sent();  // room again at once; the entry still waits for its next attempt
  std::vector<SharedBytes> out;
  // The predicate drains the queue while it looks, so it must store the packets in `out` or they
  // would be lost for the next check.
  EXPECT_EQ(tick_until(n, [&] { return !(out = iface.take_sent()).empty(); }), 0.5);
  EXPECT_TRUE(is_path_request_for(out.at(0), dest(1)));
  EXPECT_TRUE(n.actor.pending_admissions.empty());

  // Still busy: kept for 120 s, then retired.
  iface.fill();
  // The queue stays full from here to the end of the test, so the entries below can leave the
  // inventory by being retired but not by being sent.
  n.actor.send_path_request(dest(2), 1, std::nullopt, false, n.clock.now_f64());
  EXPECT_EQ(tick_until(n, [&] { return n.actor.pending_admissions.empty(); }), 120.0);
  EXPECT_EQ(n.sink.count("retiring unadmitted path request"), 1u);

  // A path that appears before the request leaves makes it pointless.
  n.actor.send_path_request(dest(3), 1, std::nullopt, false, n.clock.now_f64());
  n.actor.path_table.insert(dest(3), live_path(n.clock.now_f64(), 1, 3));
  // One tick is enough, although the next attempt is due only after 0.5 s: whether an entry still
  // makes sense is checked before its retry time.
  EXPECT_EQ(tick_until(n, [&] { return n.actor.pending_admissions.empty(); }), 0.25);
  EXPECT_EQ(n.sink.count("retiring unadmitted path request"), 2u);

  // A path that changes while it waits, too.
  n.actor.send_path_request(dest(3), 1, std::nullopt, false, n.clock.now_f64());
  // A path existed when this request was made, so the entry remembers its version. It is not
  // pointless from the start; it becomes so when that version changes.
  ASSERT_TRUE(n.actor.pending_admissions.front().route_version.has_value());
  n.actor.path_table.insert(dest(3), live_path(n.clock.now_f64(), 1, 4));
  EXPECT_EQ(tick_until(n, [&] { return n.actor.pending_admissions.empty(); }), 0.25);
  EXPECT_EQ(n.sink.count("retiring unadmitted path request"), 3u);
}

TEST(PathRequestAdmission, AWaitingPacedRequestBehindAnnouncesIsTriedAgainHalfASecondLater) {
  Node n;
  auto& iface = n.add(1, {.queue_capacity = 1});
  iface.fill();
  // The full queue makes this paced request busy, which gets it into the inventory. Had pacing
  // held it at this first attempt, it would not have been kept.
  n.actor.send_path_request(dest(1), 1, std::nullopt, true, n.clock.now_f64());
  ASSERT_EQ(n.actor.pending_admissions.size(), 1u);
  iface.take_sent();
  n.entry(1).announce_queue.push_back(QueuedAnnounce{nullptr, dest(7), 0.0, 1});
  const double start = n.clock.now_f64();
  n.clock.advance(500ms);
  n.actor.process_pending_path_request_admissions();  // held: not sent, tried again later
  ASSERT_EQ(n.actor.pending_admissions.size(), 1u);
  // The held retry pushed the next attempt from start + 0.5 to start + 1.0 and kept the entry.
  EXPECT_EQ(n.actor.pending_admissions.front().next_attempt, start + 1.0);
  n.entry(1).announce_queue.clear();
  n.clock.advance(250ms);
  n.actor.process_pending_path_request_admissions();
  // At start + 0.75 the announces are gone and the queue has room, yet nothing leaves: the waiting
  // time decides, and no event shortens it.
  EXPECT_TRUE(iface.take_sent().empty());
  n.clock.advance(250ms);
  n.actor.process_pending_path_request_admissions();
  EXPECT_EQ(iface.take_sent().size(), 1u);
}

TEST(PathRequestAdmission, RetryPassVisitsThirtyTwoPerTick) {
  Node n;
  auto& iface = n.add(1, {.queue_capacity = 1});
  iface.fill();
  for (std::uint8_t i = 1; i <= 40; ++i) n.actor.send_path_request(dest(i), 1, std::nullopt, false, n.clock.now_f64());
  ASSERT_EQ(n.actor.pending_admissions.size(), 40u);
  n.clock.advance(500ms);
  // Draining leaves exactly one free slot, so one of the visited entries can be sent and the
  // others meet a full queue again.
  iface.take_sent();
  n.actor.process_pending_path_request_admissions();
  EXPECT_EQ(iface.take_sent().size(), 1u);  // one slot: the first goes, the next 31 stay busy
  EXPECT_EQ(n.actor.pending_admissions.size(), 39u);
  // The pass visits dest(1) to dest(32): the first is sent and 31 go to the back behind the 8 it
  // did not reach, 39 in all. The next pass therefore starts with dest(33), and no entry is
  // starved by busy ones before it.
  EXPECT_EQ(n.actor.pending_admissions.front().destination, dest(33)) << "the unvisited entries come first";
}

// --- the rediscovery queue and automatic requests --------------------------------------------

TEST(DiscoveryPathRequests, QueueHoldsThirtyTwoAndReleasesOneEveryHalfSecond) {
  Node n;
  auto& a = n.add(1);
  auto& b = n.add(2);
  auto& c = n.add(3);
  // The first entry alone names a source interface, so the first two releases cover both ways of
  // sending.
  for (std::uint8_t i = 0; i < 32; ++i) {
    EXPECT_TRUE(n.actor.queue_discovery_path_request(dest(i), i == 0 ? std::optional<std::uint64_t>(1) : std::nullopt,
                                                     n.clock.now_f64()));
  }
  // The 33rd entry is refused and those already waiting stay; the caller learns it from the return
  // value.
  EXPECT_FALSE(n.actor.queue_discovery_path_request(dest(99), std::nullopt, n.clock.now_f64()));
  EXPECT_EQ(n.sink.count("dropping queued discovery path request because queue is full"), 1u);

  // With a source interface: not sent back there, and a tag of its own per interface.
  EXPECT_EQ(tick_until(n, [&] { return n.actor.pending_discovery_path_requests.size() == 31; }), 0.5);
  EXPECT_TRUE(a.take_sent().empty());
  auto to_b = b.take_sent();
  auto to_c = c.take_sent();
  ASSERT_EQ(to_b.size(), 1u);
  ASSERT_EQ(to_c.size(), 1u);
  // Two interfaces got the same question under different tags, while the release without a source
  // below repeats one tag everywhere.
  EXPECT_NE(tag_of(to_b[0]), tag_of(to_c[0]));

  // Without one: everywhere, one tag; the next leaves half a second later.
  EXPECT_EQ(tick_until(n, [&] { return n.actor.pending_discovery_path_requests.size() == 30; }), 0.5);
  auto to_a = a.take_sent();
  to_b = b.take_sent();
  to_c = c.take_sent();
  ASSERT_EQ(to_a.size(), 1u);
  ASSERT_EQ(to_b.size(), 1u);
  ASSERT_EQ(to_c.size(), 1u);
  EXPECT_EQ(tag_of(to_a[0]), tag_of(to_b[0]));
  EXPECT_EQ(tag_of(to_b[0]), tag_of(to_c[0]));
}

TEST(DiscoveryPathRequests, AutomaticRequestsAreTwentySecondsApart) {
  Node n;
  auto& iface = n.add(1);
  n.actor.on_automatic_path_request(dest(1));
  n.actor.on_automatic_path_request(dest(1));
  EXPECT_EQ(iface.take_sent().size(), 1u);
  // At 19.75 s the request is still suppressed. The next quarter second makes it exactly 20 s,
  // which is already enough.
  n.clock.advance(19s + 750ms);
  n.actor.on_automatic_path_request(dest(1));
  EXPECT_TRUE(iface.take_sent().empty());
  n.clock.advance(250ms);
  n.actor.on_automatic_path_request(dest(1));
  EXPECT_EQ(iface.take_sent().size(), 1u);
  n.actor.path_table.insert(dest(2), live_path(n.clock.now_f64(), 1, 2));
  n.actor.on_automatic_path_request(dest(2));
  EXPECT_TRUE(iface.take_sent().empty()) << "a destination with a path needs no request";
}

// --- recursive discovery --------------------------------------------------------------------

// A transport node whose gateway interfaces ask for a destination it has no path to.
struct RecursiveNode : ::testing::Test {
  Node n;
  Announcer far;
  void SetUp() override { n.actor.transport_enabled = true; }
  Bytes request_from(std::uint8_t tag_fill) const {
    Bytes payload(far.dest.bytes.begin(), far.dest.bytes.end());
    // The first 16 payload bytes are the wanted destination. The resize appends 16 copies of
    // `tag_fill` as the tag, and there is no requester id in between.
    payload.resize(32, tag_fill);
    wire::PacketHeader h;
    // Type 2 is a plain destination, the kind that path requests are addressed to.
    h.destination_type = 2;
    h.destination_hash = path_request_destination().bytes;
    Bytes raw = h.pack();
    raw.insert(raw.end(), payload.begin(), payload.end());
    return raw;
  }
  static bool is_announce_for(const SharedBytes& packet, const wire::DestHash& d) {
    auto header = wire::PacketHeader::unpack(*packet);
    return header && header->first.packet_type == wire::PacketType::Announce && header->first.dest_hash() == d;
  }
};

TEST_F(RecursiveNode, SlowLinkDeadlineAndBothRequestersServed) {
  auto& first = n.add(1, {.mode = InterfaceMode::Gateway});
  auto& radio = n.add(2, {.bitrate = 300});
  const double t = n.clock.now_f64();
  n.receive(1, request_from(0x11));
  ASSERT_TRUE(n.actor.recursive_discoveries.contains(far.dest));
  // The deadline grows with the slowest way out: 8000 / 300 is about 26.7 s, so with the 6 s it is
  // about 32.7 s. Tests with default interfaces see 15 s.
  EXPECT_EQ(n.actor.recursive_discoveries.at(far.dest).deadline, t + 6.0 + 8000.0 / 300.0);
  auto forwarded = radio.take_sent();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_TRUE(is_path_request_for(forwarded[0], far.dest));
  EXPECT_EQ(tag_of(forwarded[0]), Bytes(16, 0x11)) << "forwarded with the requester's tag";
  EXPECT_GT(n.entry(2).announce_allowed_at, t) << "paced: the radio's budget is charged";
  EXPECT_TRUE(first.take_sent().empty());

  // The second requester is added after the request went out to the radio, so it can be served
  // only by joining the discovery that is already running.
  auto& second = n.add(3, {.mode = InterfaceMode::Gateway});
  n.clock.advance(1s);
  n.receive(3, request_from(0x22));
  EXPECT_TRUE(radio.take_sent().empty()) << "one forwarding per discovery";
  EXPECT_EQ(n.actor.recursive_discoveries.at(far.dest).waiters.size(), 2u);

  // This is 11 s after the start and well inside the deadline, so both waiters are still entitled
  // to the answer.
  n.clock.advance(10s);
  n.receive(2, far.packet(n.wall(), 1, std::array<std::uint8_t, 16>{0x44}));
  EXPECT_FALSE(n.actor.recursive_discoveries.contains(far.dest));
  for (FakeInterface* requester : {&first, &second}) {
    auto got = requester->take_sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(is_announce_for(got[0], far.dest));
  }
}

TEST_F(RecursiveNode, RequesterAdmissionRules) {
  // Ids 1 to 64 fill the waiter limit, 65 is the one too many, and 66 is later made unable to
  // send.
  for (std::uint64_t id = 1; id <= 66; ++id) n.add(id);
  const double t = n.clock.now_f64();
  auto first = n.actor.admit_discovery_requester(far.dest, 1, t);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, DiscoveryAdmission::Kind::Started);
  auto again = n.actor.admit_discovery_requester(far.dest, 1, t);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, DiscoveryAdmission::Kind::Joined);
  EXPECT_EQ(again->requester.requester, first->requester.requester) << "the same requester, not a second one";
  EXPECT_EQ(n.actor.recursive_discoveries.at(far.dest).waiters.size(), 1u);
  for (std::uint64_t id = 2; id <= 64; ++id) {
    EXPECT_EQ(n.actor.admit_discovery_requester(far.dest, id, t)->kind, DiscoveryAdmission::Kind::Joined);
  }
  EXPECT_EQ(n.actor.admit_discovery_requester(far.dest, 65, t).error(), DiscoveryError::LimitReached);
  // The remaining checks ask for another destination, so the full waiter list of the first one
  // cannot be the cause of the error.
  EXPECT_EQ(n.actor.admit_discovery_requester(dest(2), 99, t).error(), DiscoveryError::UnregisteredInterface);
  n.entry(66).outbound = false;
  EXPECT_EQ(n.actor.admit_discovery_requester(dest(2), 66, t).error(), DiscoveryError::InterfaceUnavailable);
  EXPECT_EQ(n.actor.admit_discovery_requester(dest(2), 1, std::nan("")).error(), DiscoveryError::InvalidTime);
  // The product overflows to infinity, which is refused as a time just like NaN; a deadline
  // computed from either could not be compared sensibly.
  EXPECT_EQ(n.actor.admit_discovery_requester(dest(2), 1, 1e308 * 10).error(), DiscoveryError::InvalidTime);
}

TEST_F(RecursiveNode, WhoHearsTheAnswer) {
  struct Case {
    const char* name;
    InterfaceMode requester_mode;
    InterfaceRole requester_role;
    bool arrives_on_requester;
    double arrival_after;  // seconds after the start; the deadline is 15 s
    bool answered;
  };
  // The deadline itself is already too late: 14.75 s is answered, 15.0 s is not. An answer
  // arriving on the requester's own interface is repeated there in full mode, but not for a
  // roaming interface or a local client, which have heard it already.
  const std::vector<Case> cases{
      {"other interface, in time", InterfaceMode::Full, InterfaceRole::normal, false, 14.75, true},
      {"at the deadline", InterfaceMode::Full, InterfaceRole::normal, false, 15.0, false},
      {"back on a full-mode requester interface", InterfaceMode::Full, InterfaceRole::normal, true, 1.0, true},
      {"back on a roaming requester interface", InterfaceMode::Roaming, InterfaceRole::normal, true, 1.0, false},
      {"back on a local client requester", InterfaceMode::Full, InterfaceRole::local_client, true, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node per case keeps the discoveries apart; the fixture lends just the announcer.
    Node node;
    auto& requester = node.add(1, {.role = c.requester_role, .mode = c.requester_mode});
    node.add(2);
    const double t = node.clock.now_f64();
    ASSERT_TRUE(node.actor.begin_or_join_recursive_discovery(far.dest, 1, t));
    const SharedBytes answer = make_shared_bytes(far.packet(node.wall(), 1));
    // The arrival time is passed in, so the clock need not move and no tick can remove the
    // discovery first.
    node.actor.finish_recursive_discovery(far.dest, answer, c.arrives_on_requester ? 1 : 2, t + c.arrival_after);
    // The discovery ends in all cases, also when nobody was entitled to the answer.
    EXPECT_FALSE(node.actor.recursive_discoveries.contains(far.dest));
    EXPECT_EQ(requester.take_sent().size(), c.answered ? 1u : 0u);
  }
}

TEST_F(RecursiveNode, DeregisteringTheOnlyRequesterEndsTheDiscoveryAndItsWaitingRequests) {
  n.add(1);
  auto& busy = n.add(2, {.queue_capacity = 1});
  // The full queue turns the forwarded request into a waiting entry, which is what the removal of
  // the requester has to clean up.
  busy.fill();
  const double t = n.clock.now_f64();
  ASSERT_TRUE(n.actor.begin_or_join_recursive_discovery(far.dest, 1, t));
  n.actor.forward_path_request(far.dest, 1, Bytes(16, 3), true);
  ASSERT_EQ(n.actor.pending_admissions.size(), 1u);
  const PendingAdmission& waiting = n.actor.pending_admissions.front();
  // The marker ties the waiting entry to this very discovery, so it can be found and dropped when
  // the discovery ends.
  EXPECT_EQ(waiting.discovery, n.actor.recursive_discoveries.at(far.dest).marker);
  EXPECT_EQ(waiting.expires_at, t + 15.0) << "the discovery's deadline, sooner than 120 s";
  // Interface 1 was the only waiter, so nobody is left to answer. The entry for interface 2 goes
  // too, although that interface stays registered.
  n.actor.deregister_interface_with_link_reason(1, LinkEndpointTerminalReason::InterfaceRemoved);
  EXPECT_FALSE(n.actor.recursive_discoveries.contains(far.dest));
  EXPECT_TRUE(n.actor.pending_admissions.empty());
}

TEST_F(RecursiveNode, TheTickCullsDiscoveriesPastTheirDeadline) {
  n.add(1);
  n.add(2);
  ASSERT_TRUE(n.actor.begin_or_join_recursive_discovery(far.dest, 1, n.clock.now_f64()));
  // No answer ever arrives, so the tick has to end it, and it does so on the tick at the deadline
  // and not one later.
  EXPECT_EQ(tick_until(n, [&] { return n.actor.recursive_discoveries.empty(); }), 15.0);
}

// --- local link path recovery -----------------------------------------------------------------

const FailedRouteAttempt kAttempt{FailedRouteAttempt::Packet{wire::PacketHash{0x42}}};
// Another kind of attempt than kAttempt, so packets and link requests are seen to share one table
// and one limit.
const FailedRouteAttempt kOtherAttempt{FailedRouteAttempt::LinkRequest{wire::LinkId(std::array<std::uint8_t, 16>{9})}};

// The reply is read straight after the call without a run loop, which works because the recovery
// answers before it returns. A missing reply makes value() fail.
PathRecoveryOutcome recover(TransportActor& actor, const wire::DestHash& d, std::optional<FailedRouteAttempt> attempt,
                            bool request_path) {
  auto [tx, rx] = platform::oneshot::channel<PathRecoveryOutcome>();
  actor.recover_local_link_path(PathRecoveryRequest{d, std::move(tx), std::move(attempt), request_path});
  return rx.try_recv().value();
}

TEST(LocalLinkPathRecovery, Outcomes) {
  struct Case {
    const char* name;
    std::function<void(Node&)> before;  // after the path and the attempt are in place
    wire::DestHash asked_for;
    bool name_attempt;
    bool request_path;
    PathRecoveryOutcome expected;
    bool attempt_kept;
    bool discovery_queued;
  };
  const wire::DestHash d = dest(1);
  // The outcomes read expired, available, requested. A path is expired only if the named attempt
  // was recorded for this destination and the path still rests on the announce it had then; in the
  // other rows the path is left as it is.
  const std::vector<Case> cases{
      {"unchanged path, rediscovery wanted", [](Node&) {}, d, true, true, {true, false, true}, false, true},
      {"unchanged path, no rediscovery wanted", [](Node&) {}, d, true, false, {true, false, false}, false, false},
      {"newer announce since",
       [&](Node& n) { n.actor.path_table.insert(d, live_path(n.clock.now_f64(), 1, 0x22)); }, d, true, true,
       {false, true, false}, false, false},
      {"no attempt named, live path", [](Node&) {}, d, false, true, {false, true, true}, true, true},
      {"no attempt named, requested 10 s ago",
       [&](Node& n) { n.actor.last_path_request[d] = n.clock.now_f64() - 10.0; }, d, false, true,
       {false, true, false}, true, false},
      {"requested 10 s ago and still waiting for its interface",
       [&](Node& n) {
         // The request is stuck in the inventory here. Being asked 10 s ago would suppress a new
         // one, but the waiting entry lets the answer still be "requested", with nothing added to
         // the queue.
         n.fakes.front().fill();
         n.actor.send_path_request(d, 1, std::nullopt, false, n.clock.now_f64());
         n.actor.last_path_request[d] = n.clock.now_f64() - 10.0;
       },
       d, false, true, {false, true, true}, true, false},
      {"requested 20 s ago", [&](Node& n) { n.actor.last_path_request[d] = n.clock.now_f64() - 20.0; }, d, false,
       true, {false, true, true}, true, true},
      {"already queued",
       [&](Node& n) { n.actor.pending_discovery_path_requests.push_back({std::nullopt, d}); }, d, false, true,
       {false, true, true}, true, true},
      {"attempt an hour old",
       [&](Node& n) {
         // An hour makes the attempt stale. The path would have expired as well, so it is inserted
         // again with the same blob: if the old attempt still counted, this path would be taken
         // down.
         n.clock.advance(3600s);
         n.actor.path_table.insert(d, live_path(n.clock.now_f64(), 1, 0x11));  // the same announce, still live
       },
       d, true, true, {false, true, true}, false, true},
      {"attempt of another destination", [](Node&) {}, dest(2), true, true, {false, false, true}, true, true},
      {"nothing known, nothing wanted", [](Node&) {}, dest(2), false, false, {false, false, false}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    n.add(1);
    n.actor.path_table.insert(d, live_path(n.clock.now_f64(), 1, 0x11));
    n.actor.record_route_attempt(kAttempt, d);
    ASSERT_EQ(n.actor.failed_route_attempts.size(), 1u);
    c.before(n);
    const auto got = recover(n.actor, c.asked_for, c.name_attempt ? std::optional(kAttempt) : std::nullopt,
                             c.request_path);
    EXPECT_EQ(got.path_expired, c.expected.path_expired);
    EXPECT_EQ(got.path_available, c.expected.path_available);
    EXPECT_EQ(got.path_requested, c.expected.path_requested);
    // An attempt is used up when it is named for its own destination, also when it proves stale.
    // Naming it for another destination leaves it in place.
    EXPECT_EQ(n.actor.failed_route_attempts.contains(kAttempt), c.attempt_kept);
    const auto& queue = n.actor.pending_discovery_path_requests;
    EXPECT_EQ(std::any_of(queue.begin(), queue.end(), [&](const auto& q) { return q.destination == c.asked_for; }),
              c.discovery_queued);
    // The row that starts with a queued request must not gain a second entry for the same
    // destination.
    EXPECT_LE(queue.size(), 1u);
    // The state counts as changed only when a path was taken down. The tests insert paths directly
    // into the table, which does not set the flag.
    EXPECT_EQ(n.actor.routing_state_dirty, c.expected.path_expired);
  }
}

TEST(LocalLinkPathRecovery, AnAttemptAnswersOnceAndAGoneRequesterChangesNothing) {
  Node n;
  n.add(1);
  const wire::DestHash d = dest(1);
  n.actor.path_table.insert(d, live_path(n.clock.now_f64(), 1, 0x11));
  n.actor.record_route_attempt(kAttempt, d);
  auto [tx, rx] = platform::oneshot::channel<PathRecoveryOutcome>();
  { auto gone = std::move(rx); }
  // The receiver is already destroyed, so nobody would learn the result. The attempt, the path and
  // the queue must stay untouched, or the evidence would be spent for nothing.
  n.actor.recover_local_link_path(PathRecoveryRequest{d, std::move(tx), kAttempt, true});
  EXPECT_TRUE(n.actor.failed_route_attempts.contains(kAttempt));
  EXPECT_TRUE(n.actor.path_table.has_path(d));
  EXPECT_TRUE(n.actor.pending_discovery_path_requests.empty());

  n.actor.path_table.insert(d, live_path(n.clock.now_f64(), 1, 0x22));  // a newer announce
  // The path now rests on a newer announce than the attempt did, so it survives; the attempt is
  // consumed all the same.
  const auto first = recover(n.actor, d, kAttempt, false);
  EXPECT_FALSE(first.path_expired);
  EXPECT_TRUE(first.path_available);
  // The attempt is gone: the second recovery is one without an attempt, which asks again.
  const auto second = recover(n.actor, d, kAttempt, true);
  EXPECT_FALSE(second.path_expired);
  EXPECT_TRUE(second.path_available);
  EXPECT_TRUE(second.path_requested);
}

TEST(LocalLinkPathRecovery, RecordingKeepsTheFirstAndAtMostTheNewest1024ForAnHour) {
  Node n;
  n.add(1);
  const wire::DestHash d = dest(1);
  n.actor.record_route_attempt(kAttempt, d);
  EXPECT_TRUE(n.actor.failed_route_attempts.empty()) << "no live path, nothing to remember";
  n.actor.path_table.insert(d, live_path(n.clock.now_f64(), 1, 0x11));
  const double first_at = n.clock.now_f64();
  n.actor.record_route_attempt(kAttempt, d);
  n.clock.advance(1s);
  n.actor.path_table.insert(d, live_path(n.clock.now_f64(), 1, 0x22));
  n.actor.record_route_attempt(kAttempt, d);
  ASSERT_EQ(n.actor.failed_route_attempts.size(), 1u);
  // The second recording is ignored although a newer path is in place: time and blob are those of
  // the first. Overwriting them would blame a path that the attempt did not use.
  EXPECT_EQ(n.actor.failed_route_attempts.at(kAttempt).recorded_at, first_at);
  EXPECT_EQ(n.actor.failed_route_attempts.at(kAttempt).route.latest_random_blob, RandomBlob{0x11});

  // Adds 1023 attempts to the one present, which reaches the limit exactly. Two bytes hold the
  // counter, and the 0x77 keeps i = 0x42 from repeating the hash of kAttempt.
  for (std::uint16_t i = 1; i < kMaxRouteAttempts; ++i) {
    wire::PacketHash h{};
    h[0] = static_cast<std::uint8_t>(i);
    h[1] = static_cast<std::uint8_t>(i >> 8);
    h[2] = 0x77;
    n.actor.record_route_attempt(FailedRouteAttempt{FailedRouteAttempt::Packet{h}}, d);
  }
  ASSERT_EQ(n.actor.failed_route_attempts.size(), kMaxRouteAttempts);
  n.actor.record_route_attempt(kOtherAttempt, d);
  EXPECT_EQ(n.actor.failed_route_attempts.size(), kMaxRouteAttempts);
  EXPECT_FALSE(n.actor.failed_route_attempts.contains(kAttempt)) << "the oldest made room";
  EXPECT_TRUE(n.actor.failed_route_attempts.contains(kOtherAttempt));

  // The remaining packet attempts were recorded 1 s after first_at and are now 3599 s old, one
  // second short of being purged.
  n.clock.advance(3599s);
  // The earlier path lived 1000 s and is long gone; without a live path nothing would be recorded.
  n.actor.path_table.insert(d, live_path(n.clock.now_f64(), 1, 0x33));
  n.actor.record_route_attempt(kAttempt, d);  // the oldest makes room again; the rest is not an hour old
  EXPECT_EQ(n.actor.failed_route_attempts.size(), kMaxRouteAttempts);
  n.clock.advance(1s);
  // The old entries are now exactly 3600 s old and are purged, so an hour is already too much.
  // kAttempt was stored a second ago, and recording it again adds nothing, which leaves one entry.
  n.actor.record_route_attempt(kAttempt, d);
  EXPECT_EQ(n.actor.failed_route_attempts.size(), 1u) << "everything recorded an hour ago was purged";
  EXPECT_TRUE(n.actor.failed_route_attempts.contains(kAttempt));
}

// Through the actor's own channel and run loop: the discovery request that a recovery queues
// leaves half a second later, on the tick.
TEST(LocalLinkPathRecoveryLoop, QueuedRediscoveryLeavesHalfASecondLater) {
  // Time moves only through rt.advance, so the half second can be checked exactly and without real
  // waiting.
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 7}};
  auto created = TransportActor::create_with_capacity(16, 1000, rt.clock());
  FakeInterface iface(1, created.sender);
  ASSERT_TRUE(cvn::test::register_with_actor(created.sender, iface));
  // The sender must be fetched before the next line, which moves the actor into its run loop and
  // leaves created.actor empty.
  auto recovery = created.actor->path_recovery_sender();
  auto loop = rt.spawn(TransportActor::run(std::move(created.actor)));
  // Lets the loop work through the registration queued above, so the interface is known before the
  // recovery arrives.
  rt.run_until_idle();
  const platform::Instant start = rt.clock().now();
  auto [tx, rx] = platform::oneshot::channel<PathRecoveryOutcome>();
  ASSERT_TRUE(recovery.try_send(PathRecoveryRequest{dest(5), std::move(tx), std::nullopt, true}));
  rt.run_until_idle();
  const auto outcome = rx.try_recv().value();
  EXPECT_FALSE(outcome.path_available);
  // "Requested" is answered as soon as the request is queued; the empty interface below shows that
  // nothing has left yet.
  EXPECT_TRUE(outcome.path_requested);
  EXPECT_TRUE(iface.take_sent().empty());
  // Two steps of 250 ms and not one of 500: the check in between shows that the request does not
  // leave early.
  rt.advance(250ms);
  EXPECT_TRUE(iface.take_sent().empty());
  rt.advance(250ms);
  auto sent = iface.take_sent();
  EXPECT_EQ(rt.clock().now() - start, 500ms);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_path_request_for(sent[0], dest(5)));
  // The loop runs until it is told to stop, so this message is what lets the task finish before
  // the runtime goes away.
  ASSERT_TRUE(created.sender.try_send(TransportMessage::Shutdown{}));
  rt.run_until_idle();
  EXPECT_TRUE(loop.is_finished());
}

}  // namespace
}  // namespace cvn::transport::path_request_test
