// The inbound resource tracker: its events as one table of steps, conclusions by link, and a flood
// of starts against its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "epistra/message/inbound_resource.hpp"

namespace epistra::message::inbound_resource_test {
namespace {

namespace log = cvn::platform::log;
using Event = InboundResourceEvent;

cvn::wire::LinkId link_of(std::uint8_t b) {
  cvn::wire::LinkId id;
  id.bytes.fill(b);
  return id;
}

InboundResourceKey key_of(std::uint32_t n, std::uint8_t link) {
  InboundResourceKey key;
  std::memcpy(key.resource_hash.data(), &n, sizeof n);
  key.link_id = link_of(link);
  return key;
}

TEST(InboundResourceTracker, EventsInTurn) {
  const InboundResourceKey k = key_of(1, 0xa0);
  struct Step {
    const char* name;
    Event event;
    // The record afterwards (still active), or what it concluded with.
    std::optional<InboundResourceSnapshot> active;
    std::optional<InboundResourceSnapshot> concluded;
  };
  const Step steps[] = {
      {"progress before any start is ignored", {Event::Progress{10, 10, k}}, {}, {}},
      {"start with parts 0", {Event::Started{500, 0, k}}, InboundResourceSnapshot{k, 500, 0, 1, 0}, {}},
      {"progress past the size", {Event::Progress{900, 500, k}}, InboundResourceSnapshot{k, 500, 500, 1, 0}, {}},
      {"progress never shrinks the size", {Event::Progress{300, 200, k}}, InboundResourceSnapshot{k, 500, 300, 1, 0},
       {}},
      {"second start smaller", {Event::Started{100, 2, k}}, InboundResourceSnapshot{k, 500, 300, 2, 0}, {}},
      {"second start larger", {Event::Started{800, 6, k}}, InboundResourceSnapshot{k, 800, 300, 6, 0}, {}},
      {"second start with parts 0", {Event::Started{10, 0, k}}, InboundResourceSnapshot{k, 800, 300, 6, 0}, {}},
      {"progress with a larger size", {Event::Progress{1000, 900, k}}, InboundResourceSnapshot{k, 900, 900, 6, 0},
       {}},
      {"complete", {Event::Concluded{k, 0}}, {}, InboundResourceSnapshot{k, 900, 900, 6, 1}},
      {"second conclusion is ignored", {Event::Concluded{k, 2}}, {}, {}},
      {"progress after the end is ignored", {Event::Progress{5, 5, k}}, {}, {}},
      {"a new start after the end", {Event::Started{40, 1, k}}, InboundResourceSnapshot{k, 40, 0, 1, 0}, {}},
      {"complete sets received to the size", {Event::Concluded{k, 0}}, {}, InboundResourceSnapshot{k, 40, 40, 1, 1}},
  };
  InboundResourceTracker tracker;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const auto ended = tracker.handle_event(s.event);
    EXPECT_EQ(tracker.current(k), s.active);
    ASSERT_EQ(ended.size(), s.concluded ? 1u : 0u);
    if (s.concluded) {
      EXPECT_EQ(ended[0], *s.concluded);
    }
  }
}

TEST(InboundResourceTracker, UnsuccessfulOutcomesKeepTheCountReceived) {
  struct Case {
    std::uint8_t outcome;
    std::uint8_t state;
  };
  for (const Case c : {Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{9, 4}}) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    InboundResourceTracker tracker;
    const InboundResourceKey k = key_of(2, 0xa0);
    tracker.handle_event({Event::Started{1000, 4, k}});
    tracker.handle_event({Event::Progress{250, 1000, k}});
    auto last = tracker.concluded(k, c.outcome);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (InboundResourceSnapshot{k, 1000, 250, 4, c.state}));
    EXPECT_EQ(tracker.active_count(), 0u);
    EXPECT_FALSE(tracker.concluded(k, c.outcome));
  }
}

TEST(InboundResourceTracker, ClosedLinkConcludesOnlyItsOwnResourcesAndNothingIsCancelled) {
  InboundResourceTracker tracker;
  auto cancel = cvn::platform::mpsc::channel<InboundResourceCancelRequest>(64);
  ASSERT_TRUE(cancel);
  tracker.set_cancel_sender(std::move(cancel->first));
  // The same resource hash on two links is two resources.
  for (std::uint32_t n : {1u, 2u, 3u}) tracker.handle_event({Event::Started{100 * n, 1, key_of(n, 0xa0)}});
  tracker.handle_event({Event::Started{77, 1, key_of(1, 0xb0)}});
  tracker.handle_event({Event::Progress{30, 100, key_of(1, 0xa0)}});

  auto ended = tracker.handle_event({Event::LinkClosed{link_of(0xa0)}});
  ASSERT_EQ(ended.size(), 3u);
  std::sort(ended.begin(), ended.end(),
            [](const auto& a, const auto& b) { return a.key.resource_hash < b.key.resource_hash; });
  const std::uint64_t received[] = {30, 0, 0};
  for (std::uint32_t n = 1; n <= 3; ++n)
    EXPECT_EQ(ended[n - 1], (InboundResourceSnapshot{key_of(n, 0xa0), 100 * n, received[n - 1], 1, 4}));
  EXPECT_EQ(tracker.active_count(), 1u);
  EXPECT_EQ(tracker.current(key_of(1, 0xb0)), (InboundResourceSnapshot{key_of(1, 0xb0), 77, 0, 1, 0}));
  EXPECT_TRUE(tracker.handle_event({Event::LinkClosed{link_of(0xa0)}}).empty());
  EXPECT_FALSE(cancel->second.try_recv());
  EXPECT_FALSE(cancel->second.is_closed());
}

TEST(InboundResourceTracker, FloodOfStartsStopsAtTheBound) {
  log::MemorySink sink(log::Level::Warn);
  InboundResourceTracker tracker;
  for (std::uint32_t n = 0; n < kMaxActiveInboundResources; ++n)
    tracker.handle_event({Event::Started{10, 1, key_of(n, 0xc0)}});
  constexpr std::uint64_t kRefused = 3000;
  std::size_t warnings = 0;
  for (std::uint64_t n = 1; n <= kRefused; ++n) {
    tracker.handle_event({Event::Started{10, 1, key_of(static_cast<std::uint32_t>(kMaxActiveInboundResources + n), 0xc1)}});
    warnings += cvn::transport::worth_reporting(n) ? 1 : 0;
  }
  EXPECT_EQ(tracker.active_count(), kMaxActiveInboundResources);
  EXPECT_EQ(tracker.refused_starts(), kRefused);
  EXPECT_EQ(sink.count("inbound resource tracker full"), warnings);
  const InboundResourceKey untracked = key_of(static_cast<std::uint32_t>(kMaxActiveInboundResources + 1), 0xc1);
  EXPECT_FALSE(tracker.current(untracked));
  EXPECT_TRUE(tracker.handle_event({Event::Concluded{untracked, 0}}).empty());

  // Tracked resources still take their events, and a conclusion makes room.
  tracker.handle_event({Event::Progress{7, 10, key_of(5, 0xc0)}});
  EXPECT_EQ(tracker.current(key_of(5, 0xc0))->received, 7u);
  EXPECT_EQ(tracker.handle_event({Event::Concluded{key_of(5, 0xc0), 1}}).size(), 1u);
  tracker.handle_event({Event::Started{10, 1, untracked}});
  EXPECT_TRUE(tracker.current(untracked));
}

}  // namespace
}  // namespace epistra::message::inbound_resource_test
