/*
 * Runs outbound actions through the runner's execute_encrypted_actions and checks what comes out
 * on every side: the transport messages recorded by the rig's actor, the copy the router holds
 * afterwards, the delivery state and the log. A direct action carries a plan that chooses between
 * a link, a backchannel and a path request. A propagated action needs two rounds: the first starts
 * preparing an envelope and hands the message back to the router, and a later pass picks up the
 * result and uploads it to the relay node. Tests therefore alternate between executing, letting
 * the runtime go idle and advancing the clock. Counts of sent messages are relative to a mark
 * taken just before the step under test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cvn/identity/ratchet.hpp"
#include "epistra/daemon/outbound.hpp"
#include "runner_rig.hpp"

namespace outbound_test {
namespace {

namespace log = cvn::platform::log;
namespace msg = epistra::message;
using cvn::transport::TransportMessage;
using msg::DirectDeliveryPlan;
using runner_rig::records_of;
using runner_rig::RunnerRig;

// The message is copied into the action, so the caller can go on using its own for the id and
// later lookups; the plan is moved in.
msg::OutboundAction direct_action(const msg::EpMessage& m, const cvn::wire::DestHash& to, DirectDeliveryPlan plan) {
  return msg::OutboundAction{msg::OutboundAction::Direct{m, to.bytes, std::move(plan)}};
}

// --- direct plans ------------------------------------------------------------------------------

TEST(OutboundDirect, EachPlanStartsALinkUsesTheBackchannelOrOnlyAsksForAPath) {
  // One plan with the links that exist beforehand, then the exact number of messages each channel
  // must carry. Zeros matter as much as ones: they show that a plan did not also take a second
  // route.
  struct Row {
    const char* name;
    DirectDeliveryPlan plan;
    bool cached_link;   // a link of the daemon's own is already opened to the recipient
    bool backchannel;   // the recipient opened a link to the daemon
    std::size_t link_requests;
    std::size_t backchannel_sends;
    std::size_t path_requests;
    std::size_t path_drops;
    std::string_view line;
    log::Level level;
  };
  // The first three rows share one plan and differ only in what exists: a cached link wins over a
  // backchannel, a backchannel wins over a new link, and with neither a link is requested.
  // StartNewLink ignores the backchannel, so its row expects one link request and no backchannel
  // send.
  const std::vector<Row> rows{
      {"reusable, backchannel only", {DirectDeliveryPlan::UseReusableLink{}}, false, true, 0, 1, 0, 0,
       "routing Direct EPISTRA message over link delivery", log::Level::Info},
      {"reusable, cached link beside a backchannel", {DirectDeliveryPlan::UseReusableLink{}}, true, true, 0, 0, 0, 0,
       "routing Direct EPISTRA message over link delivery", log::Level::Info},
      {"reusable, nothing cached", {DirectDeliveryPlan::UseReusableLink{}}, false, false, 1, 0, 0, 0,
       "routing Direct EPISTRA message over link delivery", log::Level::Info},
      {"new link beside a backchannel", {DirectDeliveryPlan::StartNewLink{3}}, false, true, 1, 0, 0, 0,
       "routing Direct EPISTRA message over link delivery", log::Level::Info},
      {"wait for the reusable link", {DirectDeliveryPlan::WaitForReusableLink{}}, false, false, 0, 0, 0, 0,
       "direct delivery waiting for reusable Link", log::Level::Debug},
      {"path request", {DirectDeliveryPlan::RequestPath{false}}, false, false, 0, 0, 1, 0,
       "direct delivery waiting for path", log::Level::Warn},
      {"path request dropping the old path", {DirectDeliveryPlan::RequestPath{true}}, false, false, 0, 0, 1, 1,
       "direct delivery waiting for path", log::Level::Warn},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row keeps links, backchannels and queued messages of one row from
    // changing the counts of the next.
    RunnerRig rig;
    ASSERT_NE(rig.runner, nullptr);
    const auto to = RunnerRig::dest(0x71);
    rig.know(to, 2);
    rig.runner->ensure_link_delivery();
    auto& manager = *rig.runner->link_delivery();
    // This first delivery creates the link that the row calls cached. Its own link request goes
    // out during setup, before the mark is taken, so the row still expects zero requests.
    if (row.cached_link) {
      ASSERT_TRUE(manager.start_delivery_with_report(rig.message(msg::kMethodDirect, to), to, 2).has_value());
    }
    cvn::wire::LinkId back_link;
    back_link.bytes.fill(0xbc);
    if (row.backchannel) manager.register_backchannel(to, back_link);

    auto m = rig.message(msg::kMethodDirect, to);
    const auto id = m.message_id();
    ASSERT_TRUE(rig.runner->router().try_send(m).has_value());
    const double due_before = rig.queued(id)->metadata().next_attempt;
    // Setup traffic has to reach the actor before its message count is read; otherwise the cached
    // link's request could be counted as a result of the plan.
    rig.f.rt.run_until_idle();
    const std::size_t seen = rig.f.actor.messages.size();
    std::vector<msg::OutboundAction> actions;
    actions.push_back(direct_action(m, to, row.plan));
    // The sink starts after the setup, so the single matching line checked below belongs to the
    // executed action.
    log::MemorySink sink;
    rig.runner->execute_encrypted_actions(std::move(actions));

    // Receiving empties the command channel, so the sends can be counted only once and the number
    // is kept for the comparison.
    std::size_t backchannel_sends = 0;
    while (rig.runner->backchannel_commands()->try_recv()) ++backchannel_sends;
    EXPECT_EQ(backchannel_sends, row.backchannel_sends);
    EXPECT_EQ(rig.sent_since<TransportMessage::SendLinkRequest>(seen), row.link_requests);
    EXPECT_EQ(rig.sent_since<TransportMessage::RequestPath>(seen), row.path_requests);
    // Dropping the old path travels as an Rpc, apart from the path request itself:
    // RequestPath{true} gives one of each, RequestPath{false} only the request.
    EXPECT_EQ(rig.sent_since<TransportMessage::Rpc>(seen), row.path_drops);
    if (row.cached_link) {
      EXPECT_EQ(manager.direct_link_snapshot(to)->queued, 1u);  // queued behind the first
    }
    // The router still holds the message, its times as the planner left them.
    ASSERT_NE(rig.queued(id), nullptr);
    // Exact equality is meant here: a plan that was carried out leaves the schedule alone, unlike
    // a refused start, which moves it.
    EXPECT_EQ(rig.queued(id)->metadata().next_attempt, due_before);
    const auto lines = records_of(sink, row.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, row.level);
    EXPECT_EQ(lines[0].field("dest"), to.to_hex());
    if (const auto* path = row.plan.get_if<DirectDeliveryPlan::RequestPath>()) {
      EXPECT_EQ(lines[0].field("drop_existing"), path->drop_existing ? "true" : "false");
      EXPECT_EQ(lines[0].field("attempts"), "1");
    } else if (row.level == log::Level::Info) {
      EXPECT_EQ(lines[0].field("plan"), row.plan.debug());
      // The two sources of the hop count are told apart by their values: a new link logs the 3
      // carried in its plan, the reusable link logs the 2 given to rig.know.
      EXPECT_EQ(lines[0].field("hops"), row.plan.is<DirectDeliveryPlan::StartNewLink>() ? "3" : "2");
    }
  }
}

TEST(OutboundDirect, ARefusedStartAsksForAPathAndDefersTheQueuedMessageSevenSeconds) {
  struct Row {
    const char* name;
    DirectDeliveryPlan plan;
    bool backchannel;
    std::string_view warning;
    std::string error;
  };
  // Both rows end in the same fallback by different routes. The first runs out of transport slots,
  // the second out of backchannel command slots, and neither may fall back to a link request.
  for (const Row& row : {Row{"new link", {DirectDeliveryPlan::StartNewLink{1}}, false,
                             "failed to start direct link delivery", "transport full"},
                         Row{"backchannel", {DirectDeliveryPlan::UseReusableLink{}}, true,
                             "failed to start daemon backchannel delivery", "backchannel command channel full"}}) {
    SCOPED_TRACE(row.name);
    RunnerRig rig(8);
    ASSERT_NE(rig.runner, nullptr);
    const auto to = RunnerRig::dest(0x72);
    rig.know(to, 1);
    rig.runner->ensure_link_delivery();
    cvn::wire::LinkId back_link;
    back_link.bytes.fill(0xbd);
    // The loop stops at the first refused start, which leaves the command channel full.
    // Registering again afterwards ensures that the recipient has a backchannel when the plan
    // runs, so that the failure comes from the full channel and not from a missing backchannel.
    if (row.backchannel) {
      rig.runner->link_delivery()->register_backchannel(to, back_link);
      // The daemon's command channel is full: the backchannel cannot take the message now.
      while (rig.runner->link_delivery()->start_backchannel_delivery(rig.message(msg::kMethodDirect, to), to)) {
      }
      rig.runner->link_delivery()->register_backchannel(to, back_link);
    }
    auto m = rig.message(msg::kMethodDirect, to);
    const auto id = m.message_id();
    ASSERT_TRUE(rig.runner->router().try_send(m).has_value());
    // One free slot: too few for a link request with its registration, enough for the path request.
    rig.f.actor.hold();
    // Each permit keeps one slot of the transport channel occupied, and the held actor frees none.
    // Taking permits until none is left and giving one back leaves exactly one slot, whatever the
    // channel's capacity.
    std::vector<cvn::platform::mpsc::Permit<TransportMessage>> taken;
    while (auto slot = rig.f.main.try_reserve()) taken.push_back(std::move(*slot));
    taken.pop_back();
    const std::size_t seen = rig.f.actor.messages.size();
    const double now = rig.now();
    std::vector<msg::OutboundAction> actions;
    actions.push_back(direct_action(m, to, row.plan));
    log::MemorySink sink;
    rig.runner->execute_encrypted_actions(std::move(actions));
    // The permits are returned and the actor released only after the action has run; doing it
    // earlier would give the link request the room it must not find.
    taken.clear();
    rig.f.actor.release();

    EXPECT_EQ(rig.sent_since<TransportMessage::RequestPath>(seen), 1u);
    EXPECT_EQ(rig.sent_since<TransportMessage::SendLinkRequest>(seen), 0u);
    const auto warnings = records_of(sink, row.warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("error"), row.error);
    EXPECT_EQ(warnings[0].field("dest"), to.to_hex());
    ASSERT_NE(rig.queued(id), nullptr);
    // The clock stands still between reading now and this check, so the deferral can be compared
    // without a tolerance.
    EXPECT_DOUBLE_EQ(rig.queued(id)->metadata().next_attempt, now + 7.0);
  }
}

// --- propagated --------------------------------------------------------------------------------

// A relay node the runner can upload to: its key, a path and a fresh policy of `cost`.
struct RelayRig : RunnerRig {
  // Members are initialised before this body runs, so node is usable here although it is declared
  // at the end of the struct.
  RelayRig() {
    know(node, 2);
    set_cost(1);
    runner->router().outbound_propagation_node = node.bytes;
  }
  // Half a second on, the router hands back what is due and the executor carries it out.
  void pass() {
    // Half a second is exactly the deferral given to a message whose envelope is being prepared,
    // so one pass makes it due again. The callback offers no direct plan, which suits rigs that
    // hold only propagated messages.
    f.clock().advance_secs(0.5);
    runner->execute_encrypted_actions(
        runner->router().process_outbound_with_direct([](const auto&) { return std::nullopt; }));
  }
  void set_cost(std::uint8_t cost) {
    // Calling this again replaces the node's policy and stamps it with the current time, so a test
    // can change the price without the policy growing old.
    runner->node_policies()[node.bytes] = msg::AdvertisedNodePolicy{cost, 1000.0, now()};
  }
  // Different fill values give different recipients. The recipient is made known here, so a test
  // that wants an unknown one must erase it after this call.
  msg::EpMessage propagated(std::uint8_t to_fill) {
    const auto to = dest(to_fill);
    if (!runner->known_identities().contains(to.to_hex())) know(to);
    return message(msg::kMethodPropagated, to);
  }
  // The messages go straight to the executor without being queued in the router first. When a test
  // later finds one with queued(), it is there because the executor handed it back.
  void execute(const std::vector<msg::EpMessage>& messages) {
    std::vector<msg::OutboundAction> actions;
    for (const auto& m : messages) actions.push_back({msg::OutboundAction::Propagated{m, node.bytes}});
    runner->execute_encrypted_actions(std::move(actions));
  }
  epistra::daemon::OutboundState& state() { return runner->outbound_state(); }
  // The slots are not part of the runner's state, so a preparation still running at the end of a
  // test could leave the next one short. Tests that end with such work let the runtime go idle
  // first.
  std::size_t free_slots() const { return epistra::daemon::propagation_preparation_slots()->available_permits(); }

  cvn::wire::DestHash node = dest(0x90);
};

TEST(OutboundPropagated, TwoPreparationsHoldBothSlotsAndTheThirdComesBackInHalfASecond) {
  RelayRig rig;
  ASSERT_NE(rig.runner, nullptr);
  ASSERT_EQ(rig.free_slots(), 2u);
  const std::vector<msg::EpMessage> messages{rig.propagated(0xa1), rig.propagated(0xa2), rig.propagated(0xa3)};
  const double now = rig.now();
  // The actions run in order: the first two take the two slots and the third finds none. It gets
  // no pending entry but the same half-second deferral, so all three are due together in the next
  // pass.
  rig.execute(messages);
  EXPECT_EQ(rig.free_slots(), 0u);
  EXPECT_EQ(rig.state().pending_envelopes.size(), 2u);
  EXPECT_FALSE(rig.state().pending_envelopes.contains(messages[2].message_id()));
  for (const auto& m : messages) {
    const auto* back = rig.queued(m.message_id());
    ASSERT_NE(back, nullptr);
    EXPECT_DOUBLE_EQ(back->metadata().next_attempt, now + 0.5);
    EXPECT_EQ(back->metadata().delivery_attempts, 1u);  // preparing counts no attempt
  }

  // The preparations finish and give their slots back; the next pass uploads the two and starts
  // the third.
  rig.f.rt.run_until_idle();
  // A finished preparation frees its slot at once, but its result stays in the pending entry until
  // a pass collects it.
  EXPECT_EQ(rig.free_slots(), 2u);
  const std::size_t seen = rig.f.actor.messages.size();
  rig.pass();
  EXPECT_EQ(rig.sent_since<TransportMessage::SendLinkRequest>(seen), 2u);
  EXPECT_EQ(rig.runner->link_delivery()->pending_count(), 2u);
  EXPECT_EQ(rig.state().ready_envelopes.size(), 2u);  // kept for a retried upload
  EXPECT_EQ(rig.state().pending_envelopes.size(), 1u);
  EXPECT_TRUE(rig.state().pending_envelopes.contains(messages[2].message_id()));
  rig.f.rt.run_until_idle();
  EXPECT_EQ(rig.free_slots(), 2u);
}

TEST(OutboundPropagated, ANewRatchetCancelsThePendingPreparationAndStartsAnother) {
  RelayRig rig;
  ASSERT_NE(rig.runner, nullptr);
  const auto m = rig.propagated(0xb1);
  rig.execute({m});
  ASSERT_EQ(rig.state().pending_envelopes.size(), 1u);
  // The flag is held separately because the pending entry it comes from is about to be replaced;
  // the old preparation's cancellation could not be seen through the new entry.
  const auto old_cancel = rig.state().pending_envelopes.begin()->second.cancel.flag();
  const auto old_fingerprint = rig.state().pending_envelopes.begin()->second.fingerprint;
  EXPECT_FALSE(old_cancel->load());

  const auto ratchet = cvn::crypto::X25519PrivateKey::generate();
  // The ratchet is stored under the recipient's hex hash. It enters the fingerprint of the
  // preparation, which is how the next pass notices that the pending one no longer fits.
  rig.runner->received_ratchets().insert_or_assign(RunnerRig::dest(0xb1).to_hex(),
                                                   cvn::identity::ReceivedRatchet(ratchet.public_key(), rig.f.clock()));
  // The runtime was not drained before this pass and no pass has collected the first result, so
  // the entry is still pending when the new ratchet is noticed.
  rig.pass();
  EXPECT_TRUE(old_cancel->load());
  ASSERT_EQ(rig.state().pending_envelopes.size(), 1u);
  EXPECT_NE(rig.state().pending_envelopes.begin()->second.fingerprint, old_fingerprint);
  EXPECT_FALSE(rig.state().pending_envelopes.begin()->second.cancel.flag()->load());
  rig.f.rt.run_until_idle();
  EXPECT_EQ(rig.free_slots(), 2u);
}

TEST(OutboundPropagated, ARaisedNodeStampCostHandsTheReadyEnvelopeToTheNewPreparation) {
  RelayRig rig;
  ASSERT_NE(rig.runner, nullptr);
  const auto m = rig.propagated(0xc1);
  rig.execute({m});
  rig.f.rt.run_until_idle();
  rig.pass();  // takes the result: ready, and uploaded at cost 1
  ASSERT_EQ(rig.runner->link_delivery()->pending_count(), 1u);
  ASSERT_EQ(rig.state().ready_envelopes.size(), 1u);
  // A copy, not a reference: the second execution empties ready_envelopes, and the values are
  // compared after that.
  const auto first = rig.state().ready_envelopes.begin()->second;
  // The new cost is derived from the stamp actually found, since a search at cost 1 may happen to
  // find a stronger one. If its value were 3, the cost becomes 4, so the old stamp is always one
  // short.
  rig.set_cost(static_cast<std::uint8_t>(first.stamp_value + 1));

  rig.execute({m});
  ASSERT_EQ(rig.state().pending_envelopes.size(), 1u);
  EXPECT_TRUE(rig.state().ready_envelopes.empty());
  rig.f.rt.run_until_idle();
  const std::size_t seen = rig.f.actor.messages.size();
  rig.pass();
  ASSERT_EQ(rig.state().ready_envelopes.size(), 1u);
  const auto& second = rig.state().ready_envelopes.begin()->second;
  // The same encryption, only a stronger stamp: a rebuilt envelope would carry a new ciphertext.
  EXPECT_EQ(second.packed_data, first.packed_data);
  EXPECT_EQ(second.transient_id, first.transient_id);
  EXPECT_GE(second.stamp_value, first.stamp_value + 1);
  EXPECT_EQ(rig.sent_since<TransportMessage::SendLinkRequest>(seen), 1u);
}

TEST(OutboundPropagated, TheFifthAttemptIsNotUploadedAndGoesBackToTheRouter) {
  RelayRig rig;
  ASSERT_NE(rig.runner, nullptr);
  auto m = rig.propagated(0xc7);
  // Preparing leaves the count at 4; the upload would make it 5, which equals the limit, so the
  // upload is withheld and the count is stored as 5.
  m.metadata().delivery_attempts = 4;
  rig.execute({m});
  rig.f.rt.run_until_idle();
  const std::size_t seen = rig.f.actor.messages.size();
  log::MemorySink sink;
  rig.pass();  // the envelope is ready: this would be the fifth attempt
  EXPECT_EQ(rig.sent_since<TransportMessage::SendLinkRequest>(seen), 0u);
  const auto warnings = records_of(sink, "propagated delivery attempt budget reached; deferring terminal failure");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("prop"), rig.node.to_hex());
  EXPECT_EQ(warnings[0].field("attempts"), "5");
  EXPECT_EQ(warnings[0].field("max_attempts"), "5");
  const auto* back = rig.queued(m.message_id());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->metadata().delivery_attempts, 5u);
  EXPECT_EQ(rig.state().ready_envelopes.size(), 1u);  // kept for the router's next pass
}

TEST(OutboundPropagated, AVanishedWorkerFailsTheMessageWithItsReason) {
  RelayRig rig;
  ASSERT_NE(rig.runner, nullptr);
  auto m = rig.propagated(0xd1);
  // The counter is shared because the callback is copied along with the message; whichever copy is
  // failed, the same number goes up.
  auto failed = std::make_shared<int>(0);
  m.metadata().failed_callback = [failed](const msg::EpMessage&) { ++*failed; };
  rig.execute({m});
  ASSERT_EQ(rig.state().pending_envelopes.size(), 1u);
  // The preparing side goes away without a result.
  {
    // The sending end, gone, is destroyed when this block closes, so the receiver moved into the
    // pending entry can only report a closed channel. The real preparation keeps running with
    // nobody waiting for it, which is why the test drains the runtime before counting slots.
    auto [gone, result] = cvn::platform::oneshot::channel<epistra::daemon::PreparedEnvelope>();
    rig.state().pending_envelopes.begin()->second.result = std::move(result);
  }
  rig.pass();
  EXPECT_EQ(rig.runner->latest_outbound_failure, std::optional<std::string>("propagation worker unavailable"));
  EXPECT_EQ(*failed, 1);
  EXPECT_TRUE(rig.state().pending_envelopes.empty());
  EXPECT_TRUE(rig.state().ready_envelopes.empty());
  rig.f.rt.run_until_idle();
  EXPECT_EQ(rig.free_slots(), 2u);
}

TEST(OutboundPropagated, AnUnreadyNodeAsksForAPathToWhatIsMissing) {
  struct Row {
    const char* name;
    // True means the item is present. Each row removes one thing, so the path request can be
    // traced to that gap.
    bool node_key, node_path, policy, recipient_key;
    bool path_to_node;
  };
  for (const Row& row : {Row{"node key unknown", false, true, true, true, true},
                         Row{"no path to the node", true, false, true, true, true},
                         Row{"no policy", true, true, false, true, true},
                         Row{"recipient key unknown", true, true, true, false, false}}) {
    SCOPED_TRACE(row.name);
    RelayRig rig;
    ASSERT_NE(rig.runner, nullptr);
    auto m = rig.propagated(0xe1);
    if (!row.node_key) rig.runner->known_identities().erase(rig.node.to_hex());
    if (!row.node_path) rig.runner->hop_counts().erase(rig.node);
    if (!row.policy) rig.runner->node_policies().clear();
    if (!row.recipient_key) rig.runner->known_identities().erase(RunnerRig::dest(0xe1).to_hex());
    const std::size_t seen = rig.f.actor.messages.size();
    const double now = rig.now();
    rig.execute({m});
    rig.f.rt.run_until_idle();
    // The search keeps the last path request after the mark, and the destination check then tells
    // whether the node or the recipient was asked for.
    const TransportMessage::RequestPath* request = nullptr;
    for (std::size_t i = seen; i < rig.f.actor.messages.size(); ++i) {
      if (auto* r = std::get_if<TransportMessage::RequestPath>(&rig.f.actor.messages[i].value)) request = r;
    }
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->destination, row.path_to_node ? rig.node : RunnerRig::dest(0xe1));
    const auto* back = rig.queued(m.message_id());
    ASSERT_NE(back, nullptr);
    // Unlike a preparation, a missing prerequisite counts as an attempt: 1 becomes 2, and the wait
    // is seven seconds instead of half a second.
    EXPECT_EQ(back->metadata().delivery_attempts, 2u);
    EXPECT_DOUBLE_EQ(back->metadata().next_attempt, now + 7.0);
    EXPECT_TRUE(rig.state().pending_envelopes.empty());
  }
}

// --- messages dropped undelivered ---------------------------------------------------------------

TEST(OutboundFailures, EveryMessageDroppedUndeliveredLeavesItsReason) {
  struct Row {
    const char* name;
    std::uint8_t kind;  // 0 attempts exhausted, 1 expired, 2 refused by the router on its way back
    std::string reason;
  };
  for (const Row& row :
       {Row{"attempts exhausted", 0, "delivery attempts exhausted"}, Row{"expired", 1, "message expired"},
        Row{"refused on its way back", 2,
            "attempt to send propagated message with no outbound propagation node configured"}}) {
    SCOPED_TRACE(row.name);
    RelayRig rig;
    ASSERT_NE(rig.runner, nullptr);
    // An older reason is put in place first, so the check proves that it is overwritten and not
    // merely that some reason exists.
    rig.runner->latest_outbound_failure = "an earlier failure";
    auto m = rig.propagated(0xf1);
    std::vector<msg::OutboundAction> actions;
    if (row.kind == 0) actions.push_back({msg::OutboundAction::Failed{m}});
    if (row.kind == 1) actions.push_back({msg::OutboundAction::Expired{m}});
    // The router gives up a propagated message while it has no outbound node: the preparation's
    // hand-back is refused.
    if (row.kind == 2) {
      // The node is cleared in the router only, while the action still names it. The executor can
      // therefore begin its work, and the refusal comes when the message is handed back.
      rig.runner->router().outbound_propagation_node.reset();
      actions.push_back({msg::OutboundAction::Propagated{m, rig.node.bytes}});
    }
    log::MemorySink sink;
    rig.runner->execute_encrypted_actions(std::move(actions));
    EXPECT_EQ(rig.runner->latest_outbound_failure, std::optional<std::string>(row.reason));
    EXPECT_EQ(rig.queued(m.message_id()), nullptr);
    if (row.kind == 2) {
      const auto warnings = records_of(sink, "router rejected EPISTRA message");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].field("operation"), "propagation envelope preparation");
      EXPECT_EQ(warnings[0].field("error"), row.reason);
    }
    // Lets any preparation begun by the refused row finish before its rig is destroyed.
    rig.f.rt.run_until_idle();
  }
}

}  // namespace
}  // namespace outbound_test
