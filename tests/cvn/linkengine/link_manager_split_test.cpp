// Split resources on a link manager's links and the tick's supervision of transfers: segments sent
// and received as one logical resource, the admission of segments, the wait between them, and the
// resource windows reported for accounting.
#include "cvn/linkengine/link_manager.hpp"

#include "link_manager_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace cvn::linkengine::link_manager_split_test {
namespace {

using namespace link_manager_fixture;

// Splits random data into ready segments under the peer link's own session keys, without sending
// anything. A failed split is recorded as a test failure and yields an empty vector, since ASSERT
// cannot be used in a function that returns a value; callers must therefore check the size before
// indexing.
std::vector<protocol::OutboundResource> segments_of(PeerResources& peer, std::size_t size) {
  auto segments = protocol::MultiSegmentOutbound::with_options(random_bytes(size), false, std::nullopt, std::nullopt,
                                                               false,
                                                               protocol::link_encryptor(*peer.link().session_keys()));
  EXPECT_TRUE(segments.has_value());
  return segments ? std::move(*segments) : std::vector<protocol::OutboundResource>{};
}

// Null covers two cases: the event is not a conclusion, or it is a conclusion other than Failed.
// The pointer refers into the event's own variant, so the vector holding the event has to outlive
// it, which is why callers keep the drained events in a named local.
const LinkResourceConclusion::Failed* failure_of(const LinkResourceEvent& event) {
  const auto* concluded = std::get_if<LinkResourceEvent::Concluded>(&event.value);
  if (concluded == nullptr) return nullptr;
  return std::get_if<LinkResourceConclusion::Failed>(&concluded->conclusion.value);
}

// Both halves of the bookkeeping have to end empty: transfers, queues, assemblies and routes hang
// on the active link, while the inbound lifecycles sit on the manager and would outlast a cleanup
// that only touched the link. ASSERT_NE returns from this helper alone, so a missing link is
// reported here but the caller runs on.
void expect_no_split_state(Managed& m) {
  ActiveLink* active = m.active();
  ASSERT_NE(active, nullptr);
  EXPECT_TRUE(active->inbound_transfers.empty());
  EXPECT_TRUE(active->outbound_transfers.empty());
  EXPECT_TRUE(active->queued_segments.empty());
  EXPECT_TRUE(active->segment_assemblies.empty());
  EXPECT_TRUE(active->segment_routes.empty());
  EXPECT_TRUE(m.manager->inbound_lifecycles.empty());
  EXPECT_TRUE(m.manager->started_inbound_lifecycles.empty());
}

// ---------------------------------------------------------------- whole transfers

struct SplitCase {
  std::string name;
  std::size_t size;
  bool to_manager;
  bool metadata;
  // One mebibyte without metadata already takes two segments, so a segment carries fewer than
  // 1048576 bytes. Five of them then cannot hold five mebibytes, which is why those rows expect
  // six.
  std::uint64_t segments;
};

class LinkManagerSplitTransfers : public ::testing::TestWithParam<SplitCase> {};

// Runs one resource across a real split in either direction and checks that the outside sees a
// single resource: one completion or one proof notice, one event run, one hash. Bytes are compared
// through SHA-256, which keeps a mismatch from printing megabytes.
TEST_P(LinkManagerSplitTransfers, ArriveWholeAndConcludeOnceUnderTheOriginalHash) {
  const SplitCase& c = GetParam();
  Managed m;
  // Per-part logging at trace level would dominate the run; warnings are enough here.
  MemorySink quiet{platform::log::Level::Warn};
  auto [proof_tx, proof_rx] = platform::mpsc::channel<LinkResourceProof>(8).value();
  m.manager->set_outbound_resource_proof_channel(std::move(proof_tx));
  const Bytes data = random_bytes(c.size);
  const std::optional<Bytes> metadata = c.metadata ? std::optional<Bytes>(Bytes{0x93, 1, 2, 3}) : std::nullopt;
  PeerResources peer(m, 0);
  protocol::ResourceHash logical{};
  if (c.to_manager) {
    peer.offer(data, metadata);
    peer.pump();
    EXPECT_TRUE(peer.proven);
    EXPECT_EQ(peer.proven_segments, c.segments);
    auto completion = m.completions.second.try_recv();
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(crypto::sha256(completion->data), crypto::sha256(data));
    EXPECT_EQ(completion->metadata, metadata);
    // The completion has to carry the hash of the whole data, not that of the segment that
    // happened to finish it. In the other direction the hash returned at the start plays the same
    // part.
    EXPECT_EQ(completion->resource, *peer.outbound->resource().whole_data_hash);
    EXPECT_FALSE(m.completions.second.try_recv().has_value()) << "one completion for the whole";
    logical = completion->resource;
  } else {
    auto started = m.manager->start_resource_transfer_inner(m.link_id(), outbound_data(data, metadata));
    ASSERT_TRUE(started.has_value());
    peer.pump();
    ASSERT_TRUE(peer.received.has_value());
    EXPECT_EQ(crypto::sha256(*peer.received), crypto::sha256(data));
    EXPECT_EQ(peer.received_metadata, metadata);
    EXPECT_EQ(peer.completed_segments, c.segments);
    EXPECT_EQ(peer.received_logical, *started);
    auto proof = proof_rx.try_recv();
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(*proof, (LinkResourceProof{m.link_id(), *started}));
    EXPECT_FALSE(proof_rx.try_recv().has_value()) << "one proof notice for the whole";
    logical = *started;
  }
  const auto events = m.events();
  expect_completed_run(events, !c.to_manager, true);
  EXPECT_EQ(events.front().resource, logical);
  EXPECT_EQ(std::get<LinkResourceEvent::Started>(events.front().value).segments, c.segments);
  // Progress is checked as a running maximum: equal values may repeat, while a smaller one means a
  // later segment restarted the count from its own beginning.
  std::uint64_t done = 0;
  for (const auto& e : events) {
    if (const auto* p = std::get_if<LinkResourceEvent::Progress>(&e.value)) {
      EXPECT_GE(p->bytes_done, done) << "progress counts over the whole, never back";
      EXPECT_LE(p->bytes_done, p->total_bytes);
      done = p->bytes_done;
    }
  }
  EXPECT_GT(done, c.size / 2) << "later segments report past the first";
  expect_no_split_state(m);
}

INSTANTIATE_TEST_SUITE_P(Table, LinkManagerSplitTransfers,
                         ::testing::Values(SplitCase{"ToManagerOneMebibyteWithMetadata", 1048576, true, true, 2},
                                           SplitCase{"FromManagerOneMebibyte", 1048576, false, false, 2},
                                           SplitCase{"ToManagerFiveMebibytes", 5 * kMiB, true, false, 6},
                                           SplitCase{"FromManagerFiveMebibytesWithMetadata", 5 * kMiB, false, true,
                                                     6}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- admission of segments

TEST(LinkManagerSplitAdmission, RefusesWhatCannotStartASplitResource) {
  struct Case {
    std::string name;
    std::size_t segment;  // 0-based
    std::function<void(protocol::ResourceAdvertisement&)> edit;
    std::string reason;
  };
  // One mebibyte yields two segments, so the unedited values are 1/2 and 2/2. The last two rows
  // break the range in the advertisement alone: a total of 129 exceeds the limit of 128, and index
  // 3 exceeds a total of 2. The first row is in range and is refused only because nothing precedes
  // it.
  const std::vector<Case> cases{
      {"SecondSegmentFirst", 1, [](protocol::ResourceAdvertisement&) {},
       "split-resource transfer must begin with segment 1"},
      {"TooManySegments", 0, [](protocol::ResourceAdvertisement& adv) { adv.total_segments = 129; },
       "segment metadata is out of range (1/129, max 128)"},
      {"IndexBeyondTotal", 0, [](protocol::ResourceAdvertisement& adv) { adv.segment_index = 3; },
       "segment metadata is out of range (3/2, max 128)"},
  };
  for (const Case& c : cases) {
    Managed m;
    PeerResources peer(m, 0);
    auto segments = segments_of(peer, 1048576);
    ASSERT_EQ(segments.size(), 2u);
    protocol::ResourceAdvertisement adv = segments.at(c.segment).advertisement();
    c.edit(adv);
    m.sink.clear();
    peer.send(TransferAction::SendAdvertisement{adv.pack()});
    std::optional<std::string> reason;
    for (const auto& r : m.sink.records()) {
      if (r.message == "inbound Resource advertisement rejected") reason = r.field("reason");
    }
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_TRUE(m.take_sent().empty()) << c.name << ": no request, and no cancel without a lifecycle";
    EXPECT_TRUE(m.events().empty()) << c.name;
    expect_no_split_state(m);
  }
}

TEST(LinkManagerSplitAdmission, WaitForTheNextSegmentFollowsTheRoundTrip) {
  struct Case {
    std::optional<platform::Duration> rtt;
    platform::Duration wait;
  };
  // The rows fit fifteen seconds plus thirty round trips with a floor of thirty seconds: 1 s gives
  // 45 s, 2 s gives 75 s, and 500 ms lands exactly on 30 s. At 100 ms the sum would be 18 s and
  // the floor applies, as it does when no round trip is known.
  for (const Case& c : {Case{std::nullopt, 30s}, Case{100ms, 30s}, Case{500ms, 30s}, Case{1s, 45s}, Case{2s, 75s}}) {
    EXPECT_EQ(LinkManager::inbound_split_wait_timeout(c.rtt), c.wait)
        << (c.rtt ? std::chrono::duration<double>(*c.rtt).count() : -1.0);
  }
}

// After the first of two segments: a sender that stalls is given up on exactly when the wait
// runs out, and a sender that repeats a finished segment ends the whole resource.
TEST(LinkManagerSplitAdmission, AfterTheFirstSegmentStallAndRepeatEndTheResource) {
  for (const bool stall : {true, false}) {
    // A round trip of one second puts the wait at 45 s, above the 30 s floor, so the deadline
    // checked below shows that the link's own figure was used.
    Managed m({.reported_rtt = 1.0});
    ASSERT_EQ(m.active()->link.rtt(), std::optional<platform::Duration>(1s));
    MemorySink quiet{platform::log::Level::Warn};
    PeerResources peer(m, 0);
    // Keeps the peer from offering segment two once segment one is proven, which leaves the
    // manager in the gap between segments.
    peer.advance_segments = false;
    peer.offer(random_bytes(1048576));
    peer.pump();
    ASSERT_EQ(peer.proven_segments, 1u);
    const protocol::ResourceHash original = *peer.outbound->resource().whole_data_hash;
    const auto lifecycle = m.manager->inbound_lifecycles.find({m.link_id(), original});
    ASSERT_NE(lifecycle, m.manager->inbound_lifecycles.end());
    const platform::Instant segment_done = m.f.clock().now();
    // Deadline and active segment trade places: while the gap lasts the deadline is set and no
    // segment is active. The manager counts from the instant the first segment finished, which is
    // still the current virtual time.
    EXPECT_EQ(lifecycle->second.split_deadline, std::optional<platform::Instant>(segment_done + 45s));
    EXPECT_FALSE(lifecycle->second.active_segment.has_value());
    EXPECT_TRUE(m.active()->inbound_transfers.empty()) << "the finished segment's transfer is gone";
    ASSERT_EQ(m.active()->segment_assemblies.size(), 1u);
    (void)m.events();

    std::string expected;
    if (stall) {
      // Checks both sides of the boundary: at 44.999 s the tick leaves the resource alone, at
      // exactly 45 s it fails it, so the deadline itself counts as expired.
      m.f.rt.advance(45s - 1ms);
      m.manager->tick();
      EXPECT_TRUE(m.events().empty()) << "still waiting a millisecond before the deadline";
      m.f.rt.advance(1ms);
      m.manager->tick();
      expected = "timed out waiting for the next Resource segment";
      EXPECT_EQ(quiet.count("split-resource inter-segment deadline expired"), 1u);
    } else {
      // The first segment again: its index is no longer the next one.
      protocol::ResourceAdvertisement again = peer.outbound->resource().advertisement();
      peer.send(TransferAction::SendAdvertisement{again.pack()});
      expected = "split-resource sequence does not match the active transfer";
      bool cancelled = false;
      // Other packets may have been sent as well, so one cancel among them is enough. The refusals
      // before a first segment send none, since no lifecycle exists there to cancel.
      for (const auto& p : m.take_sent()) cancelled = cancelled || header_of(p)->context == PacketContext::ResourceRcl;
      EXPECT_TRUE(cancelled) << "a live resource is cancelled toward the sender";
    }
    const auto events = m.events();
    ASSERT_EQ(events.size(), 1u) << stall;
    const auto* failed = failure_of(events.front());
    ASSERT_NE(failed, nullptr) << stall;
    EXPECT_EQ(failed->reason, expected);
    EXPECT_EQ(events.front().resource, original);
    expect_no_split_state(m);
  }
}

// ---------------------------------------------------------------- the tick's watchdogs

TEST(LinkManagerSupervision, FailedOutboundSegmentTakesTheQueuedSegmentsWithIt) {
  Managed m({.measured_rtt = false});
  MemorySink quiet{platform::log::Level::Warn};
  auto started = m.manager->start_resource_transfer_inner(m.link_id(), outbound_data(random_bytes(1048576)));
  ASSERT_TRUE(started.has_value());
  // Only the first segment goes out at once; the second waits in the queue under the hash returned
  // at the start.
  ASSERT_EQ(m.active()->queued_segments.size(), 1u);
  ASSERT_EQ(m.active()->queued_segments.begin()->first, *started);
  (void)m.take_sent();
  // The peer never answers; the advertisement is retried on ticks, then given up.
  for (int second = 0; second < 300 && !m.active()->outbound_transfers.empty(); ++second) {
    m.f.rt.advance(1s);
    m.manager->tick();
  }
  EXPECT_TRUE(m.active()->outbound_transfers.empty());
  EXPECT_TRUE(m.active()->queued_segments.empty()) << "no later segment is left to start";
  EXPECT_GE(quiet.count("outbound resource watchdog exhausted"), 1u);
  const auto events = m.events();
  ASSERT_EQ(events.size(), 2u) << "Started, then one conclusion";
  const auto* failed = failure_of(events.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "resource advertisement timed out");
  EXPECT_EQ(events.back().resource, *started);
  // Later ticks change nothing: no second segment appears.
  m.f.rt.advance(10s);
  m.manager->tick();
  EXPECT_TRUE(m.active()->outbound_transfers.empty());
  EXPECT_TRUE(m.events().empty());
}

TEST(LinkManagerSupervision, ResourceWindowIsReportedWhenNewOrChanged) {
  Managed m({.measured_rtt = false});
  auto [accounting_tx, accounting_rx] = platform::mpsc::channel<LinkManagerAccountingEvent>(256).value();
  m.manager->set_accounting_event_channel(accounting_tx);
  // Drains the channel on each call, so a result covers only what was reported since the call
  // before. Other accounting events are read and dropped.
  auto windows = [&] {
    std::vector<LinkManagerAccountingEvent::ResourceWindow> out;
    while (auto e = accounting_rx.try_recv()) {
      if (const auto* w = std::get_if<LinkManagerAccountingEvent::ResourceWindow>(&e->value)) out.push_back(*w);
    }
    return out;
  };
  auto started = m.manager->start_resource_transfer_inner(m.link_id(), outbound_data(random_bytes(5000)));
  ASSERT_TRUE(started.has_value());
  m.manager->tick();
  auto first = windows();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.front().link_id, m.link_id());
  EXPECT_EQ(first.front().resource, *started);
  const auto window = m.active()->outbound_transfers.begin()->second.timeout_window();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(first.front().reference, window->first);
  EXPECT_EQ(first.front().wait, window->second);
  m.manager->tick();
  m.manager->tick();
  EXPECT_TRUE(windows().empty()) << "an unchanged window is not reported again";

  // A new receiver hears the window afresh.
  auto [again_tx, again_rx] = platform::mpsc::channel<LinkManagerAccountingEvent>(256).value();
  // Setting a channel also resets what counts as already reported, so the same unchanged window
  // comes through once more, and once only.
  m.manager->set_accounting_event_channel(again_tx);
  m.manager->tick();
  std::size_t fresh = 0;
  while (auto e = again_rx.try_recv()) fresh += std::holds_alternative<LinkManagerAccountingEvent::ResourceWindow>(e->value);
  EXPECT_EQ(fresh, 1u);
}

}  // namespace
}  // namespace cvn::linkengine::link_manager_split_test
