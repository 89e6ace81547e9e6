/*
 * Runs whole ticks of a daemon runner made by a test rig and checks what each tick did. A probe
 * hung on the runner records the steps, the times handed out, the executor runs and the
 * backchannel drains. Input enters through the router, the pending delivery map, the hop map or a
 * replaced event channel before the tick, and the effects are read back from the router queue, the
 * link manager and the messages that reached the rig's transport actor. The probe must be set
 * before the tick it is to observe.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "epistra/daemon/outbound.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/daemon/tick.hpp"
#include "runner_rig.hpp"

namespace tick_test {
namespace {

namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
namespace msg = epistra::message;
using cvn::transport::TransportMessage;
using epistra::daemon::EpistradRunner;
using epistra::daemon::PendingOpportunisticDelivery;
using epistra::daemon::TickProbe;
using runner_rig::records_of;
using runner_rig::RunnerRig;

// Numbers 1 to 32 in order, so comparing against it catches a skipped, repeated or swapped step
// alike.
std::vector<int> all_steps() {
  std::vector<int> steps(32);
  std::iota(steps.begin(), steps.end(), 1);
  return steps;
}

TEST(TickSteps, AllThirtyTwoRunInOrderAndTheExecutorOnlyWhenTheRouterActs) {
  RunnerRig rig;
  ASSERT_NE(rig.runner, nullptr);
  TickProbe probe;
  rig.runner->tick_probe = &probe;

  // Nothing queued: no actions, so neither the executor nor the drain after it.
  rig.runner->tick();
  EXPECT_EQ(probe.steps, all_steps());
  EXPECT_EQ(probe.nows.size(), 1u);
  EXPECT_EQ(probe.executions, 0u);
  EXPECT_EQ(probe.backchannel_send_drains, 2u);  // steps 13 and 17

  // A queued opportunistic message becomes an action: the executor runs, then one more drain.
  auto m = rig.message(msg::kMethodOpportunistic, RunnerRig::dest(0x41));
  // The id is read before the message is moved into the router, because it is the handle for
  // finding the message again after the tick.
  const auto id = m.message_id();
  ASSERT_TRUE(rig.runner->router().try_send(std::move(m)).has_value());
  // Assigning in place keeps the address the runner holds while clearing the first tick's records,
  // so the one execution and three drains below belong to the second tick.
  probe = TickProbe{};
  rig.runner->tick();
  EXPECT_EQ(probe.steps, all_steps());
  EXPECT_EQ(probe.executions, 1u);
  EXPECT_EQ(probe.backchannel_send_drains, 3u);
  // Its key is unknown: back in the router for a path request.
  ASSERT_NE(rig.queued(id), nullptr);
  EXPECT_EQ(rig.queued(id)->metadata().delivery_attempts, 2u);
}

TEST(TickSteps, BeforeTheEpochEveryStepIsGivenZeroAsNow) {
  RunnerRig rig;
  ASSERT_NE(rig.runner, nullptr);
  TickProbe probe;
  rig.runner->tick_probe = &probe;
  // An hour before the epoch the raw time would be negative. The tick hands out 0.0 instead, so a
  // delivery due at 0.0 is ripe and one due at 0.5 is not.
  rig.f.clock().set_wall(-3600.0);

  // A delivery due at 0 goes back; one due a moment after the epoch waits while the clock is behind.
  auto due = rig.message(msg::kMethodOpportunistic, RunnerRig::dest(0x51));
  auto later = rig.message(msg::kMethodOpportunistic, RunnerRig::dest(0x52));
  const auto due_id = due.message_id();
  const auto later_id = later.message_id();
  // These keys are not the messages' own ids; they need only differ, or the second insert would
  // replace the first.
  msg::MessageId a{}, b{};
  a.fill(0x01);
  b.fill(0x02);
  rig.runner->pending_opportunistic_deliveries.insert_or_assign(a, PendingOpportunisticDelivery{std::move(due), 0.0});
  rig.runner->pending_opportunistic_deliveries.insert_or_assign(b, PendingOpportunisticDelivery{std::move(later), 0.5});
  rig.runner->tick();
  ASSERT_EQ(probe.nows.size(), 1u);
  EXPECT_EQ(probe.nows[0], 0.0);
  EXPECT_NE(rig.queued(due_id), nullptr);
  EXPECT_EQ(rig.queued(later_id), nullptr);
  EXPECT_EQ(rig.runner->pending_opportunistic_deliveries.size(), 1u);
}

TEST(TickBackchannels, IdentifiedLinksAreRegisteredAndLoggedInArrivalOrder) {
  RunnerRig rig;
  ASSERT_NE(rig.runner, nullptr);
  auto channel = mpsc::channel<EpistradRunner::LinkIdentified>(8);
  ASSERT_TRUE(channel.has_value());
  // Swapping the receiver before the tick lets the test hold the sending end and decide which link
  // events arrive, and in what order.
  rig.runner->receivers().link_identified = std::move(channel->second);
  const auto peer = cvn::identity::Identity::generate();
  cvn::wire::LinkId first, second;
  first.bytes.fill(0x0f);
  second.bytes.fill(0x1e);
  ASSERT_TRUE(channel->first.try_send({first, peer.hash()}).has_value());
  ASSERT_TRUE(channel->first.try_send({second, peer.hash()}).has_value());
  EXPECT_EQ(rig.runner->link_delivery(), nullptr);

  log::MemorySink sink;
  rig.runner->tick();
  // The event carries just the identity hash, so the destination has to be derived from it and the
  // delivery name to look up the registration.
  const auto dest = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", peer.hash());
  auto* manager = rig.runner->link_delivery();
  ASSERT_NE(manager, nullptr);  // made on first use
  const auto back = manager->backchannel_link_snapshot(dest);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->link_id, second);  // the later one replaced the first
  const auto lines = records_of(sink, "EPISTRA inbound Link identified; registered daemon backchannel");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("link_id"), first.to_hex());
  EXPECT_EQ(lines[1].field("link_id"), second.to_hex());
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, log::Level::Info);
    EXPECT_EQ(line.field("identity"), peer.hash().to_hex());
    EXPECT_EQ(line.field("dest"), dest.to_hex());
  }
  // The manager's backchannel sender was installed with it, so a start through the link is taken.
  EXPECT_NE(rig.runner->backchannel_commands(), nullptr);
}

TEST(TickPlanning, DirectMessagesArePlannedFromTheHopCountsKeysAndLinks) {
  struct Row {
    const char* name;
    bool key_known;
    // Zero stands for no hop count. For a row without a key, a nonzero count is written straight
    // into the runner's hop map.
    std::uint8_t hops;
    std::size_t link_requests;
    std::size_t path_requests;
  };
  for (const Row& row : {Row{"key and hop count: a new link", true, 3, 1, 0},
                         Row{"key, no hop count: a path request", true, 0, 0, 1},
                         Row{"no key: a path request", false, 2, 0, 1}}) {
    SCOPED_TRACE(row.name);
    RunnerRig rig;
    ASSERT_NE(rig.runner, nullptr);
    const auto to = RunnerRig::dest(0x61);
    if (row.key_known) rig.know(to, row.hops);
    if (!row.key_known && row.hops != 0) rig.runner->hop_counts()[to] = row.hops;
    auto m = rig.message(msg::kMethodDirect, to);
    const auto id = m.message_id();
    ASSERT_TRUE(rig.runner->router().try_send(std::move(m)).has_value());
    // Marks how many messages the actor had already seen, so the counts below cover this tick
    // alone.
    const std::size_t seen = rig.f.actor.messages.size();
    rig.runner->tick();
    EXPECT_EQ(rig.sent_since<TransportMessage::SendLinkRequest>(seen), row.link_requests);
    EXPECT_EQ(rig.sent_since<TransportMessage::RequestPath>(seen), row.path_requests);
    // The router keeps a planned direct message queued whatever the plan.
    EXPECT_NE(rig.queued(id), nullptr);
    auto* manager = rig.runner->link_delivery();
    EXPECT_EQ(manager != nullptr && manager->direct_link_snapshot(to).has_value(), row.link_requests == 1);
  }
}

}  // namespace
}  // namespace tick_test
