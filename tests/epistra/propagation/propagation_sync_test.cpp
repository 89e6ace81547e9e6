// Outbound sync up to the offer's reply: the link, its bind and identification, the offer read by
// an independent Python reader and by this library's decoder, the replies, the step timer, the
// clean-up and cancel, the actor's full and closed channel, and the blocking pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/support.hpp"
#include "epistra/propagation/propagation_offer.hpp"
#include "sync_harness.hpp"

namespace epistra::propagation::propagation_sync_test {
namespace {

using namespace sync_harness;
namespace hex = cvn::platform::hex;
namespace log = cvn::platform::log;
using propagation_sync::PropagationSyncOutcome;

std::vector<TransientId> ids_of(const std::vector<relay_fixture::Stored>& stored) {
  std::vector<TransientId> ids;
  for (const auto& s : stored) ids.push_back(s.transient_id);
  return ids;
}

// Passes until the task reaches `state` (or stops moving).
void pass_until(Harness& h, SyncState state, std::size_t rounds = 50) {
  for (std::size_t i = 0; i < rounds && h.task->state() != state; ++i) h.pass();
}

// Starts a sync whose peer holds its answers back, and passes until the offer is out.
void start_held_at_offer(Harness& h) {
  h.prove_resources = false;
  h.answer_offers = false;
  ASSERT_TRUE(h.start());
  pass_until(h, SyncState::OfferSent);
  ASSERT_EQ(h.task->state(), SyncState::OfferSent);
}

// The peer takes the offer's request again, as if it had just arrived, and answers with `reply`.
void answer_offer_with(Harness& h, Bytes reply) {
  h.reply = std::move(reply);
  h.answer_offers = true;
  for (const Bytes& p : h.sent()) {
    if (context_of(p) == wire::PacketContext::Request) h.take(p);
  }
  h.drain();
}

// Drains until the link is ready, without the tick that would start preparing the offer.
void until_link_ready(Harness& h) {
  for (std::size_t i = 0; i < 50 && h.task->state() != SyncState::LinkReady; ++i) {
    h.react();
    h.drain();
  }
}

// ------------------------------------------------------------------ one whole sync

class PropagationSyncRun : public ::testing::TestWithParam<bool> {};

TEST_P(PropagationSyncRun, OpensBindsIdentifiesOffersAndCompletesAgainstARealNode) {
  Harness h({300, 400, 500}, 64, GetParam());
  ASSERT_NO_FATAL_FAILURE(h.remote_holds({0, 1, 2}));
  h.advance_before_proof_ms = 20;  // a measured round trip, so the link reports its establishment rate
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.task->state(), SyncState::LinkRequested);
  h.run();

  const auto& messages = h.fx.actor.messages;
  ASSERT_EQ(messages.size(), 2u);
  const auto* registration = std::get_if<TransportMessage::RegisterDestination>(&messages[0].value);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->app_name, "epistra.propagation.sync");
  EXPECT_EQ(registration->destination.bytes, h.task->link_id().value());
  ASSERT_TRUE(messages[1].is<TransportMessage::SendLinkRequest>());
  const auto link_request = wire::PacketHeader::unpack(h.fx.actor.link_requests.at(0));
  ASSERT_TRUE(link_request.has_value());
  EXPECT_EQ(link_request->first.packet_type, wire::PacketType::LinkRequest);
  EXPECT_EQ(link_request->first.destination_type, 0);
  EXPECT_EQ(link_request->first.hops, 0);
  EXPECT_EQ(link_request->first.dest_hash(), h.responder.destination());

  // The proof: the bind goes out. Its arrival is what a driver sees waiting, until the drain takes it.
  EXPECT_FALSE(h.task->link_traffic_waiting());
  h.react();
  EXPECT_TRUE(h.task->link_traffic_waiting());
  h.drain();
  EXPECT_FALSE(h.task->link_traffic_waiting());
  h.tick();
  h.react();
  const auto binds = h.fx.actor.all<TransportMessage::BindLinkEndpoint>();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0]->binding.interface_id, kPeerInterface);
  EXPECT_EQ(binds[0]->binding.role, transport::LinkEndpointRole::Initiator);
  EXPECT_EQ(binds[0]->binding.interface_owner, (transport::InterfaceRegistrationStamp{3, 1}));
  pass_until(h, SyncState::OfferSent);
  ASSERT_EQ(h.task->state(), SyncState::OfferSent);
  EXPECT_EQ(h.task->bound_interface(), kPeerInterface);
  EXPECT_EQ(h.responder.link().state(), cvn::link::LinkState::Active);
  ASSERT_TRUE(h.identified.has_value());
  EXPECT_EQ(*h.identified, h.identity_public);
  const auto contexts = [&] {
    std::vector<wire::PacketContext> out;
    for (const Bytes& p : h.sent()) out.push_back(context_of(p));
    return out;
  }();
  ASSERT_GE(contexts.size(), 3u);
  EXPECT_EQ(contexts[0], wire::PacketContext::Lrrtt);
  EXPECT_EQ(contexts[1], wire::PacketContext::LinkIdentify);
  EXPECT_EQ(contexts[2], wire::PacketContext::Request);

  pass_until(h, SyncState::Idle);
  ASSERT_EQ(h.offer_bodies.size(), 1u);
  const Bytes& body = h.offer_bodies[0];
  const std::vector<TransientId> offered = h.task->newly_handled_ids();
  ASSERT_EQ(offered.size(), 3u);
  std::string ids;
  for (const auto& id : offered) ids += (ids.empty() ? "" : ",") + hex::encode(id);
  const auto python = cvn::test::run_python("offer_crosscheck.py", "body " + hex::encode(body));
  ASSERT_EQ(python.exit_code, 0) << python.output;
  EXPECT_EQ(cvn::test::trimmed(python.output), "ok - " + ids + " yes");
  const auto decoded = propagation_offer::decode(body, 1'000'000);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->peering_key, DecodedOffer::PeeringKey::Absent);
  EXPECT_EQ(decoded->transient_ids, offered);
  std::vector<TransientId> expected = ids_of(h.stored);
  std::ranges::sort(expected);
  std::vector<TransientId> sorted = offered;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, expected);

  // The peer held them all: false, every offered id handled, the node's session ended.
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failed);
  EXPECT_EQ(outcome->peer_destination_hash, h.peer());
  EXPECT_EQ(outcome->offered_count, 3u);
  EXPECT_EQ(outcome->delivered_count, 0u);
  EXPECT_EQ(outcome->delivered_bytes, 0u);
  EXPECT_EQ(outcome->offer_generation, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(outcome->offer_generation_processed);
  EXPECT_TRUE(outcome->link_establishment_rate.has_value());
  EXPECT_FALSE(outcome->sync_transfer_rate.has_value());
  EXPECT_FALSE(h.has_session());

  // The link closes with its last packet, which also releases the endpoint: no unbind follows.
  h.react();
  EXPECT_EQ(h.close_packets, 1u);
  EXPECT_EQ(h.responder.link().state(), cvn::link::LinkState::Closed);
  EXPECT_EQ(h.fx.actor.count<TransportMessage::SendLinkEndpointAndUnbind>(), 1u);
  EXPECT_EQ(h.fx.actor.count<TransportMessage::UnbindLinkEndpoint>(), 0u);
  EXPECT_EQ(h.fx.actor.count<TransportMessage::DeregisterDestination>(), 0u);
  EXPECT_FALSE(h.task->link_id().has_value());

  // The next sync starts afresh once the outcome was taken.
  EXPECT_EQ(h.task->take_newly_handled_ids().size(), 3u);
  EXPECT_TRUE(h.task->newly_handled_ids().empty());
  EXPECT_TRUE(h.start());
}

INSTANTIATE_TEST_SUITE_P(InlineAndOnTheBlockingPool, PropagationSyncRun, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BlockingPool" : "Inline"; });

TEST(PropagationSyncRun, RefusesASecondRequestWhileBusyAndWhileTheOutcomeWaits) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.remote_holds({0, 1, 2}));
  ASSERT_TRUE(h.start());
  h.run();
  const std::size_t messages = h.fx.actor.messages.size();
  EXPECT_FALSE(h.start());
  h.run();
  EXPECT_EQ(h.fx.actor.messages.size(), messages);
  EXPECT_EQ(h.task->state(), SyncState::LinkRequested);

  h.pump();
  ASSERT_TRUE(h.task->outcome().has_value());
  const PropagationSyncOutcome first = *h.task->outcome();
  const std::size_t after = h.fx.actor.messages.size();
  EXPECT_FALSE(h.start());
  h.run();
  EXPECT_EQ(h.fx.actor.messages.size(), after);
  EXPECT_EQ(h.task->outcome(), first);
  EXPECT_EQ(h.task->state(), SyncState::Idle);
}

// ------------------------------------------------------------------ the replies

TEST(PropagationSyncReplies, CasesAsOneTable) {
  struct Case {
    const char* name;
    // The reply, made from the offered ids in offer order.
    std::function<Bytes(const std::vector<TransientId>&)> reply;
    SyncState after;                // once the reply is handled
    std::vector<std::size_t> handled;     // offered positions newly handled, in order
    std::vector<std::size_t> transfer;    // offered positions in the transfer
  };
  auto bin = [](cvn::platform::msgpack::Writer& w, ByteSpan b) { w.bin(b); };
  const Case cases[] = {
      {"true", [](const auto&) { return Bytes{0xc3}; }, SyncState::Transferring, {}, {0, 1, 2}},
      {"false", [](const auto&) { return Bytes{0xc2}; }, SyncState::Complete, {0, 1, 2}, {}},
      {"empty list", [](const auto&) { return Bytes{0x90}; }, SyncState::Complete, {0, 1, 2}, {}},
      {"id2 twice, a 31-byte entry and a foreign id",
       [&](const std::vector<TransientId>& offered) {
         cvn::platform::msgpack::Writer w;
         w.array_header(4);
         bin(w, offered[1]);
         bin(w, offered[1]);
         bin(w, ByteSpan(offered[2]).first(31));
         TransientId foreign{};
         foreign.fill(0xEE);
         bin(w, foreign);
         return w.take();
       },
       SyncState::Transferring, {0, 2}, {1}},
      {"only unusable entries",
       [&](const std::vector<TransientId>& offered) {
         cvn::platform::msgpack::Writer w;
         w.array_header(1);
         bin(w, ByteSpan(offered[0]).first(31));
         return w.take();
       },
       SyncState::Complete, {0, 1, 2}, {}},
      {"0xF3", [](const auto&) { return Bytes{0xcc, 0xf3}; }, SyncState::Failed, {}, {}},
      {"0xF0", [](const auto&) { return Bytes{0xcc, 0xf0}; }, SyncState::Failed, {}, {}},
      {"7", [](const auto&) { return Bytes{0x07}; }, SyncState::Failed, {}, {}},
      {"nil", [](const auto&) { return Bytes{0xc0}; }, SyncState::Failed, {}, {}},
      {"a string", [](const auto&) { return Bytes{0xa3, 'a', 'b', 'c'}; }, SyncState::Failed, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_NO_FATAL_FAILURE(start_held_at_offer(h));
    const std::vector<TransientId> offered = h.offered_ids();
    ASSERT_EQ(offered.size(), 3u);
    answer_offer_with(h, c.reply(offered));
    EXPECT_EQ(h.task->state(), c.after);
    std::vector<TransientId> handled;
    for (std::size_t i : c.handled) handled.push_back(offered[i]);
    EXPECT_EQ(h.task->newly_handled_ids(), handled);
    std::vector<TransientId> transfer;
    for (std::size_t i : c.transfer) transfer.push_back(offered[i]);
    if (c.after == SyncState::Transferring) {
      h.tick();  // packed inline: the transfer starts with what was read
      EXPECT_EQ(h.task->ids_in_transfer(), transfer);
      EXPECT_EQ(h.sent_with(wire::PacketContext::ResourceAdv), 1u);
      continue;
    }
    EXPECT_EQ(h.sent_with(wire::PacketContext::ResourceAdv), 0u);
    h.tick();
    const auto outcome = h.task->take_outcome();
    ASSERT_TRUE(outcome.has_value());
    const bool failed = c.after == SyncState::Failed;
    EXPECT_EQ(outcome->failed, failed);
    EXPECT_EQ(outcome->offered_count, failed ? 0u : 3u);
    EXPECT_EQ(outcome->delivered_count, 0u);
    EXPECT_EQ(outcome->offer_generation.has_value(), !failed);
    EXPECT_EQ(outcome->offer_generation_processed, !failed);
    EXPECT_FALSE(h.has_session() && !failed);
  }
}

TEST(PropagationSyncReplies, AResponseOutsideOfferSentIsIgnored) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.remote_holds({}));
  h.prove_resources = false;
  ASSERT_TRUE(h.start());
  pass_until(h, SyncState::Transferring);
  ASSERT_EQ(h.task->state(), SyncState::Transferring);
  ASSERT_EQ(h.task->ids_in_transfer().size(), 3u);
  // A second answer, false, to the same request: the transfer is not touched.
  answer_offer_with(h, Bytes{0xc2});
  EXPECT_EQ(h.task->state(), SyncState::Transferring);
  EXPECT_TRUE(h.task->newly_handled_ids().empty());
  EXPECT_EQ(h.task->ids_in_transfer().size(), 3u);
}

// A reply packet is the offer's only when it names the offer's request: one naming another request
// leaves the offer waiting, and the true reply that follows is taken.
TEST(PropagationSyncReplies, AReplyNamingAnotherRequestIsNotTheOffersReply) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(start_held_at_offer(h));
  cvn::link::RequestId other{};
  other.fill(0x5A);
  ASSERT_NO_FATAL_FAILURE(h.respond_with(other, Bytes{0xc2}));
  h.drain();
  EXPECT_EQ(h.task->state(), SyncState::OfferSent);
  EXPECT_TRUE(h.task->newly_handled_ids().empty());
  answer_offer_with(h, Bytes{0xc2});
  EXPECT_EQ(h.task->state(), SyncState::Complete);
  EXPECT_EQ(h.task->newly_handled_ids().size(), 3u);
}

// A peer that wants more ids than one response packet holds answers with a response resource: the
// task takes it in like a packet's reply, within what its offer can honestly need.
TEST(PropagationSyncReplies, AReplyLargerThanOnePacketComesAsAResponseResource) {
  enum class Ends { Synced, Failed, StillWaiting };
  struct Case {
    const char* name;
    // Sets up the peer's answer once the offered ids are known.
    std::function<void(Harness&, const std::vector<TransientId>&)> answer;
    Ends ends;
    bool parts_sent;  // the peer got to send the reply's parts
  };
  auto id_list = [](const std::vector<TransientId>& ids) {
    cvn::platform::msgpack::Writer w;
    w.array_header(static_cast<std::uint32_t>(ids.size()));
    for (const auto& id : ids) w.bin(id);
    return w.take();
  };
  const Case cases[] = {
      {"the remote node wants 30 of 40", [](Harness&, const auto&) {}, Ends::Synced, true},
      {"more ids than were offered",
       [&](Harness& h, const std::vector<TransientId>& offered) {
         std::vector<TransientId> ids = offered;
         for (std::uint8_t i = 0; i < 60; ++i) {
           TransientId foreign{};
           foreign.fill(i);
           ids.push_back(foreign);
         }
         h.reply = id_list(ids);
       },
       Ends::Failed, false},
      {"a whole resource that is no response",
       [&](Harness& h, const std::vector<TransientId>& offered) {
         h.reply = id_list(std::vector<TransientId>(offered.begin(), offered.begin() + 30));
         h.alter_response = [](Bytes& packed) { packed.assign(1200, 0xc1); };
       },
       Ends::Failed, true},
      {"a reply to another request",
       [&](Harness& h, const std::vector<TransientId>& offered) {
         h.reply = id_list(std::vector<TransientId>(offered.begin(), offered.begin() + 30));
         cvn::link::RequestId other{};
         other.fill(0x77);
         h.respond_under = other;
       },
       Ends::StillWaiting, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(std::vector<std::size_t>(40, 300));
    // The remote relay already holds the first ten.
    ASSERT_NO_FATAL_FAILURE(h.remote_holds({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    h.answer_offers = false;
    ASSERT_TRUE(h.start());
    pass_until(h, SyncState::OfferSent);
    const std::vector<TransientId> offered = h.offered_ids();
    ASSERT_EQ(offered.size(), 40u);
    c.answer(h, offered);
    h.answer_offers = true;
    if (c.ends == Ends::StillWaiting) {
      h.pump(40);
      EXPECT_EQ(h.task->state(), SyncState::OfferSent) << "only the step timer ends the wait";
      EXPECT_EQ(h.reply_adverts.size(), 1u);
      EXPECT_EQ(h.reply_parts_sent, 0u);
      h.fx.clock().advance(121s);
      h.tick();
      const auto outcome = h.task->take_outcome();
      ASSERT_TRUE(outcome.has_value());
      EXPECT_TRUE(outcome->failed);
      continue;
    }
    h.pump();
    ASSERT_EQ(h.task->state(), SyncState::Idle);
    ASSERT_EQ(h.reply_adverts.size(), 1u) << "the reply does not fit one packet";
    EXPECT_TRUE(h.reply_adverts[0].flags.is_response);
    EXPECT_EQ(h.reply_parts_sent > 0, c.parts_sent);
    for (const Bytes& packet : h.sent()) EXPECT_LE(packet.size(), 500u);
    const auto outcome = h.task->take_outcome();
    ASSERT_TRUE(outcome.has_value());
    if (c.ends == Ends::Failed) {
      EXPECT_TRUE(outcome->failed);
      EXPECT_TRUE(h.task->newly_handled_ids().empty());
      EXPECT_TRUE(h.adverts.empty()) << "nothing is transferred";
      continue;
    }
    EXPECT_TRUE(h.reply_proved) << "the reply's proof reaches the peer";
    EXPECT_FALSE(outcome->failed);
    EXPECT_EQ(outcome->offered_count, 40u);
    EXPECT_EQ(outcome->delivered_count, 30u);
    // The ten the peer holds are handled at once, the thirty after the transfer's proof.
    std::vector<TransientId> handled = h.task->newly_handled_ids();
    std::vector<TransientId> expected = offered;
    std::ranges::sort(handled);
    std::ranges::sort(expected);
    EXPECT_EQ(handled, expected);
    // The transfer carries exactly the thirty the peer lacks.
    ASSERT_EQ(h.resources.size(), 1u);
    for (std::size_t i = 0; i < h.stored.size(); ++i) {
      const bool carried = !std::ranges::search(h.resources[0], h.stored[i].bytes).empty();
      EXPECT_EQ(carried, i >= 10) << "message " << i;
    }
  }
}

// A reply packet that overtakes the reply resource is the reply taken; the resource's remains do not
// keep the transfer's own resource packets from the transfer.
TEST(PropagationSyncReplies, APacketReplyOvertakingTheReplyResourceIsTakenAndTheTransferRuns) {
  Harness h(std::vector<std::size_t>(40, 300));
  h.answer_offers = false;
  ASSERT_TRUE(h.start());
  pass_until(h, SyncState::OfferSent);
  const std::vector<TransientId> offered = h.offered_ids();
  ASSERT_EQ(offered.size(), 40u);
  cvn::platform::msgpack::Writer w;
  w.array_header(30);
  for (std::size_t i = 0; i < 30; ++i) w.bin(offered[i]);
  h.reply = w.take();
  h.answer_offers = true;
  for (std::size_t i = 0; i < 50 && h.reply_adverts.empty(); ++i) {
    h.react();
    if (!h.reply_adverts.empty()) break;
    h.drain();
    h.tick();
  }
  ASSERT_EQ(h.reply_adverts.size(), 1u);
  ASSERT_TRUE(h.reply_adverts[0].request_id.has_value());
  cvn::link::RequestId id{};
  std::copy(h.reply_adverts[0].request_id->begin(), h.reply_adverts[0].request_id->end(), id.begin());
  auto packed = cvn::link::Link::pack_response(id, Bytes{0xc3});
  ASSERT_TRUE(packed.has_value());
  h.send_encrypted(wire::PacketContext::Response, *packed);
  h.pump();
  ASSERT_EQ(h.task->state(), SyncState::Idle);
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failed);
  EXPECT_EQ(outcome->delivered_count, 40u) << "true, the reply that came first, wants them all";
  EXPECT_FALSE(h.reply_proved) << "the resource is no longer asked for";
}

TEST(PropagationSyncReplies, AnOfferWithNoIdsCompletesWithoutARequestAndReportsTheTerminalIds) {
  Harness h;
  // The peer takes no message with a stamp under 30; every stored one has 20.
  auto policy = h.policy();
  policy.minimum_stamp_value = 30;
  ASSERT_TRUE(h.task->request_sync_now_with_policy(policy));
  pass_until(h, SyncState::Idle);
  EXPECT_EQ(h.sent_with(wire::PacketContext::Request), 0u);
  std::vector<TransientId> handled = h.task->newly_handled_ids();
  std::vector<TransientId> expected = ids_of(h.stored);
  std::ranges::sort(handled);
  std::ranges::sort(expected);
  EXPECT_EQ(handled, expected);
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failed);
  EXPECT_EQ(outcome->offered_count, 0u);
  EXPECT_TRUE(outcome->offer_generation.has_value());
  EXPECT_FALSE(h.has_session());
}

TEST(PropagationSyncReplies, ThePeeringKeyOfThePolicyTravelsInTheOffer) {
  Harness h({300});
  h.reply = Bytes{0xc2};
  auto policy = h.policy();
  policy.peering_key = Bytes(32, 0x11);
  policy.peering_key_present = true;
  ASSERT_TRUE(h.task->request_sync_now_with_policy(policy));
  pass_until(h, SyncState::Idle);
  ASSERT_EQ(h.offer_bodies.size(), 1u);
  const auto python = cvn::test::run_python("offer_crosscheck.py", "body " + hex::encode(h.offer_bodies[0]));
  ASSERT_EQ(python.exit_code, 0) << python.output;
  EXPECT_EQ(cvn::test::trimmed(python.output),
            "ok " + std::string(64, '1') + " " + hex::encode(h.stored[0].transient_id) + " yes");
  const auto decoded = propagation_offer::decode(h.offer_bodies[0], 1'000'000);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->peering_key, DecodedOffer::PeeringKey::Present);
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failed);
}

TEST(PropagationSyncReplies, ANodeChangedBetweenSnapshotAndInstallPreparesAgainBeforeAnyRequest) {
  Harness h({300, 400, 500}, 64, true);
  ASSERT_NO_FATAL_FAILURE(h.remote_holds({0, 1, 2}));
  ASSERT_TRUE(h.start());
  until_link_ready(h);
  ASSERT_EQ(h.task->state(), SyncState::LinkReady);
  // The tick that takes the snapshot hands the selection to the pool; before it runs, a message
  // is retired, so the node's generation moves on.
  h.fx.rt.spawn(run_inside([&] {
    h.task->tick();
    auto object = h.node->with([&](PropagationNode& n) { return n.object_path(h.stored[0].transient_id); });
    ASSERT_TRUE(object.has_value());
    auto retired = h.node->with([&](PropagationNode& n) { return n.retired_entries(); });
    ASSERT_TRUE(PropagationRetirementPlan({*object}, retired).persist().has_value());
  }));
  h.run();
  h.tick();  // the prepared offer is stale: nothing installed, nothing sent
  EXPECT_EQ(h.task->state(), SyncState::LinkReady);
  EXPECT_EQ(h.sent_with(wire::PacketContext::Request), 0u);
  EXPECT_FALSE(h.has_session());
  h.tick();  // prepared again from a new snapshot, on the pool
  EXPECT_EQ(h.sent_with(wire::PacketContext::Request), 0u);
  h.tick();  // and installed
  EXPECT_EQ(h.task->state(), SyncState::OfferSent);
  ASSERT_EQ(h.sent_with(wire::PacketContext::Request), 1u);
  const std::vector<TransientId> offered = h.offered_ids();
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_EQ(std::ranges::count(offered, h.stored[0].transient_id), 0);
}

// ------------------------------------------------------------------ the link

TEST(PropagationSyncLink, AProofIsTakenOnlyOnceAndOnlyWhileTheLinkIsRequested) {
  Harness h;
  h.answer_offers = false;
  ASSERT_TRUE(h.start());
  h.run();
  h.fx.actor.hold();  // the bind stays unanswered
  h.react();
  h.drain();
  h.send_proof();  // again, while the bind is pending
  h.drain();
  h.fx.actor.release();
  h.run();
  EXPECT_EQ(h.fx.actor.count<TransportMessage::BindLinkEndpoint>(), 1u);
  pass_until(h, SyncState::OfferSent);
  ASSERT_EQ(h.task->state(), SyncState::OfferSent);
  h.send_proof();  // in another state
  h.drain();
  h.run();
  EXPECT_EQ(h.fx.actor.count<TransportMessage::BindLinkEndpoint>(), 1u);
  EXPECT_EQ(h.task->state(), SyncState::OfferSent);
}

TEST(PropagationSyncLink, AProofFromAPeerWithoutAKnownIdentityFailsAtTheEstablishmentTimeout) {
  Harness h;
  h.keys.clear();
  ASSERT_TRUE(h.start());
  h.pass();
  h.pass();
  EXPECT_EQ(h.fx.actor.count<TransportMessage::BindLinkEndpoint>(), 0u);
  EXPECT_EQ(h.task->state(), SyncState::LinkRequested);
  h.fx.clock().advance(6s);
  h.pass();
  EXPECT_EQ(h.task->state(), SyncState::LinkRequested);
  h.fx.clock().advance(1ns);
  h.tick();
  EXPECT_EQ(h.task->state(), SyncState::Idle);
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->failed);
  EXPECT_FALSE(outcome->link_establishment_rate.has_value());
  // A link that never came up is released with an unbind and, once unbound, its registration.
  h.run();
  h.tick();
  EXPECT_EQ(h.fx.actor.count<TransportMessage::UnbindLinkEndpoint>(), 1u);
  EXPECT_EQ(h.fx.actor.count<TransportMessage::DeregisterDestination>(), 1u);
}

TEST(PropagationSyncLink, PacketsFromAnotherInterfaceOrBeforeTheBindAreRejectedWithAThinnedWarning) {
  log::MemorySink sink(log::Level::Warn);
  Harness h;
  h.answer_offers = false;
  ASSERT_TRUE(h.start());
  h.run();
  h.fx.actor.hold();
  h.react();
  h.drain();
  // Before the bind completed: no interface is attached yet.
  h.send(wire::PacketType::Data, wire::PacketContext::Response, Bytes(40, 1));
  h.drain();
  auto first = sink.find("rejected propagation sync packet from wrong Link interface");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->field("link_id"), hex::encode(h.link_id.bytes));
  EXPECT_EQ(first->field("interface_id"), std::to_string(kPeerInterface));
  EXPECT_EQ(first->field("attached_interface"), "");
  h.fx.actor.release();
  h.run();
  pass_until(h, SyncState::OfferSent);
  ASSERT_EQ(h.task->state(), SyncState::OfferSent);
  sink.clear();
  // 100 more packets on interface 8: every one rejected; of the occurrences 2 to 101 the log
  // keeps those up to 8 and then 16, 32 and 64.
  for (int i = 0; i < 100; ++i) h.send(wire::PacketType::Data, wire::PacketContext::LinkClose, Bytes(48, 2), 8);
  h.drain();
  EXPECT_EQ(sink.count("rejected propagation sync packet from wrong Link interface"), 10u);
  const auto later = sink.find("rejected propagation sync packet from wrong Link interface");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->field("interface_id"), "8");
  EXPECT_EQ(later->field("attached_interface"), std::to_string(kPeerInterface));
  EXPECT_EQ(h.task->state(), SyncState::OfferSent);
}

// ------------------------------------------------------------------ the step timer

TEST(PropagationSyncTimer, LimitsLinkRequestedAndOfferSentToExactly120Seconds) {
  for (const SyncState waiting : {SyncState::LinkRequested, SyncState::OfferSent}) {
    for (const bool over : {false, true}) {
      SCOPED_TRACE(std::string(propagation_sync::to_string(waiting)) + (over ? " over" : " at"));
      Harness h;
      ASSERT_NO_FATAL_FAILURE(h.remote_holds({0, 1, 2}));
      // A measured round trip of 2 s keeps the link's keepalive at 360 s, far off.
      h.advance_before_proof_ms = 2000;
      h.answer_offers = false;
      ASSERT_TRUE(h.start());
      const auto started = h.fx.clock().now();
      if (waiting == SyncState::LinkRequested) {
        h.run();
        h.fx.actor.hold();  // the bind never answers
        h.react();
        h.drain();
      } else {
        pass_until(h, SyncState::OfferSent);
      }
      ASSERT_EQ(h.task->state(), waiting);
      const auto entered = waiting == SyncState::LinkRequested ? started : h.fx.clock().now();
      h.fx.clock().advance_to(entered + 120s + (over ? 1ns : 0ns));
      h.tick();
      if (!over) {
        EXPECT_EQ(h.task->state(), waiting);
        continue;
      }
      EXPECT_EQ(h.task->state(), SyncState::Idle);
      const auto outcome = h.task->take_outcome();
      ASSERT_TRUE(outcome.has_value());
      EXPECT_TRUE(outcome->failed);
    }
  }
}

// ------------------------------------------------------------------ cancel

TEST(PropagationSyncCancel, CasesAsOneTable) {
  // Another peer: false and nothing changes.
  {
    Harness h;
    ASSERT_TRUE(h.start());
    h.run();
    DestinationHash other{};
    other.fill(0x99);
    EXPECT_FALSE(h.task->cancel_peer_sync(other));
    EXPECT_EQ(h.task->state(), SyncState::LinkRequested);
    EXPECT_EQ(h.task->requested_peer(), h.peer());
  }
  // The requested peer while the offer waits: the link closes with its last packet, the node's
  // session goes, nothing is reported.
  {
    Harness h;
    h.answer_offers = false;
    ASSERT_TRUE(h.start());
    pass_until(h, SyncState::OfferSent);
    ASSERT_TRUE(h.has_session());
    EXPECT_TRUE(h.task->cancel_peer_sync(h.peer()));
    EXPECT_EQ(h.task->state(), SyncState::Idle);
    EXPECT_FALSE(h.task->requested_peer().has_value());
    EXPECT_FALSE(h.has_session());
    h.run();
    h.react();
    EXPECT_EQ(h.close_packets, 1u);
    EXPECT_EQ(h.responder.link().state(), cvn::link::LinkState::Closed);
    h.tick();
    EXPECT_FALSE(h.task->outcome().has_value());
    EXPECT_EQ(h.fx.actor.count<TransportMessage::UnbindLinkEndpoint>(), 0u);
  }
  // The requested peer before its link came up: no link packet can be built, so an unbind goes.
  {
    Harness h;
    h.prove_links = false;
    ASSERT_TRUE(h.start());
    h.run();
    EXPECT_TRUE(h.task->cancel_peer_sync(h.peer()));
    h.run();
    h.tick();
    EXPECT_EQ(h.fx.actor.count<TransportMessage::SendLinkEndpointAndUnbind>(), 0u);
    EXPECT_EQ(h.fx.actor.count<TransportMessage::UnbindLinkEndpoint>(), 1u);
    EXPECT_EQ(h.fx.actor.count<TransportMessage::DeregisterDestination>(), 1u);
  }
  // A finished sync whose outcome was not taken: the outcome and the handled ids are dropped.
  {
    Harness h;
    ASSERT_NO_FATAL_FAILURE(h.remote_holds({0, 1, 2}));
    ASSERT_TRUE(h.start());
    h.pump();
    ASSERT_TRUE(h.task->outcome().has_value());
    EXPECT_TRUE(h.task->cancel_peer_sync(h.peer()));
    EXPECT_FALSE(h.task->outcome().has_value());
    EXPECT_TRUE(h.task->newly_handled_ids().empty());
    EXPECT_TRUE(h.start());
  }
}

// ------------------------------------------------------------------ the actor's channel

TEST(PropagationSyncActor, AFullChannelKeepsOrderAndTheStagedMessagesGoFirst) {
  Harness h({300}, 2);
  ASSERT_NO_FATAL_FAILURE(h.remote_holds({0}));
  h.fx.actor.hold();
  ASSERT_EQ(h.fx.fill(), 2u);
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.task->staged_transport_count(), 2u);
  h.tick();  // still full: nothing moves, nothing new is made
  EXPECT_EQ(h.task->staged_transport_count(), 2u);
  h.fx.actor.release();
  h.run();  // the two fillers go, the actor's channel has room again
  h.tick();
  EXPECT_EQ(h.task->staged_transport_count(), 0u);
  h.run();
  ASSERT_EQ(h.fx.actor.messages.size(), 4u);
  EXPECT_TRUE(h.fx.actor.messages[2].is<TransportMessage::RegisterDestination>());
  EXPECT_TRUE(h.fx.actor.messages[3].is<TransportMessage::SendLinkRequest>());
  h.pump();
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failed);
}

TEST(PropagationSyncActor, AClosedChannelFailsTheStartAndTheRunningSync) {
  {
    log::MemorySink sink(log::Level::Warn);
    Harness h;
    h.fx.actor.stop();
    h.run();
    EXPECT_FALSE(h.start());
    EXPECT_EQ(sink.count("propagation sync transport is closed"), 1u);
    EXPECT_EQ(h.task->state(), SyncState::Failed);
    h.tick();
    const auto outcome = h.task->take_outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->failed);
    EXPECT_EQ(outcome->peer_destination_hash, h.peer());
    EXPECT_EQ(h.task->state(), SyncState::Idle);
  }
  {
    Harness h({300}, 2);
    h.answer_offers = false;
    ASSERT_TRUE(h.start());
    pass_until(h, SyncState::OfferSent);
    ASSERT_EQ(h.task->state(), SyncState::OfferSent);
    h.fx.actor.hold();
    h.fx.fill();
    ASSERT_TRUE(h.task->cancel_peer_sync(h.peer()));  // its close packet is staged
    ASSERT_TRUE(h.start());
    EXPECT_GT(h.task->staged_transport_count(), 0u);
    h.fx.actor.stop();
    h.run();
    h.tick();  // the flush finds the channel closed: everything staged is dropped
    EXPECT_EQ(h.task->staged_transport_count(), 0u);
    EXPECT_EQ(h.task->state(), SyncState::Idle);
    const auto outcome = h.task->take_outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->failed);
  }
}

TEST(PropagationSyncActor, The257thStagedMessageFailsTheSync) {
  Harness h({200'000}, 8);
  ASSERT_NO_FATAL_FAILURE(h.remote_holds({}));
  h.prove_resources = false;
  ASSERT_TRUE(h.start());
  pass_until(h, SyncState::Transferring);
  pass_until(h, SyncState::Transferring);
  ASSERT_EQ(h.task->state(), SyncState::Transferring);
  ASSERT_FALSE(h.adverts.empty());
  const auto hash = h.adverts.back().resource_hash;
  // The peer asks for the first parts again and again while the actor takes nothing: each ask is
  // answered, the answers pile up in the local queue, and the one past 256 ends the sync.
  h.fx.actor.hold();
  h.fx.fill();
  Bytes request{0x00};
  request.insert(request.end(), hash.begin(), hash.end());
  const auto map_hashes = h.adverts.back().get_map_hashes();
  for (std::size_t i = 0; i < 4; ++i) request.insert(request.end(), map_hashes[i].begin(), map_hashes[i].end());
  for (int i = 0; i < 70; ++i) h.send_encrypted(wire::PacketContext::ResourceReq, request);
  h.task->drain_events(h.keys);
  EXPECT_EQ(h.task->staged_transport_count(), 256u);
  EXPECT_EQ(h.task->state(), SyncState::Failed);
  h.task->tick();
  EXPECT_EQ(h.task->state(), SyncState::Idle);
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->failed);
}

TEST(PropagationSyncActor, RefusalsFromTheActorFailTheSyncWithTheirWarnings) {
  using E = transport::LinkRequestDispatchError;
  auto failed_outcome = [](Harness& h) {
    h.tick();
    EXPECT_EQ(h.task->state(), SyncState::Idle);
    const auto outcome = h.task->take_outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->failed);
  };
  {
    SCOPED_TRACE("link request refused");
    log::MemorySink sink(log::Level::Warn);
    Harness h;
    h.prove_links = false;
    h.fx.actor.link_request_answers.push_back(std::expected<void, E>(std::unexpected(E(E::NoEligibleInterface{}))));
    ASSERT_TRUE(h.start());
    h.run();
    h.drain();
    EXPECT_EQ(h.task->state(), SyncState::Failed);
    const auto warned = sink.find("Link request rejected by transport");
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(warned->field("error"), "no eligible interface accepted the Link request");
    failed_outcome(h);
  }
  {
    SCOPED_TRACE("bind refused");
    Harness h;
    h.fx.actor.bind_answers.push_back(transport::LinkEndpointBindResult::Conflict{9, transport::LinkEndpointRole::Responder});
    ASSERT_TRUE(h.start());
    h.run();
    h.react();
    h.drain();
    h.drain();
    EXPECT_EQ(h.task->state(), SyncState::Failed);
    EXPECT_EQ(h.sent_with(wire::PacketContext::Lrrtt), 0u);
    failed_outcome(h);
  }
  {
    SCOPED_TRACE("RTT packet refused by the endpoint");
    log::MemorySink sink(log::Level::Warn);
    Harness h;
    h.fx.actor.send_answers.push_back(transport::LinkEndpointSendResult::DroppedBackpressure{});
    ASSERT_TRUE(h.start());
    h.run();
    for (int i = 0; i < 4; ++i) {
      h.react();
      h.drain();
    }
    EXPECT_EQ(h.task->state(), SyncState::Failed);
    const auto warned = sink.find("propagation sync Link endpoint send rejected");
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(warned->field("link_id"), hex::encode(h.link_id.bytes));
    EXPECT_EQ(warned->field("result"), "DroppedBackpressure");
    EXPECT_EQ(warned->field("final_send"), "false");
    failed_outcome(h);
  }
  {
    SCOPED_TRACE("endpoint ended by the actor");
    log::MemorySink sink(log::Level::Warn);
    Harness h;
    h.answer_offers = false;
    ASSERT_TRUE(h.start());
    pass_until(h, SyncState::OfferSent);
    ASSERT_TRUE(h.fx.actor.end_endpoint(h.link_id, transport::LinkEndpointTerminalReason::InterfaceOffline));
    h.drain();
    EXPECT_EQ(h.task->state(), SyncState::Failed);
    EXPECT_FALSE(h.task->bound_interface().has_value());
    const auto warned = sink.find("propagation sync Link endpoint terminated");
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(warned->field("link_id"), hex::encode(h.link_id.bytes));
    EXPECT_EQ(warned->field("interface_id"), std::to_string(kPeerInterface));
    EXPECT_EQ(warned->field("reason"), transport::to_string(transport::LinkEndpointTerminalReason::InterfaceOffline));
    EXPECT_EQ(warned->field("dropped_packets"), "0");
    failed_outcome(h);
  }
  {
    SCOPED_TRACE("unbind answered by the other role");
    log::MemorySink sink(log::Level::Warn);
    Harness h;
    h.prove_links = false;
    h.fx.actor.unbind_answers.push_back(transport::LinkEndpointUnbindResult::RoleMismatch);
    ASSERT_TRUE(h.start());
    h.run();
    ASSERT_TRUE(h.task->cancel_peer_sync(h.peer()));
    h.run();
    h.tick();
    EXPECT_EQ(sink.count("refusing to deregister a propagation sync Link owned by the opposite role"), 1u);
    EXPECT_EQ(h.fx.actor.count<TransportMessage::DeregisterDestination>(), 0u);
  }
}

// ------------------------------------------------------------------ the blocking pool

TEST(PropagationSyncPool, ACancelWhileTheOfferIsPreparedLeavesNothingBehind) {
  Harness h({300, 400, 500}, 64, true);
  ASSERT_TRUE(h.start());
  until_link_ready(h);
  ASSERT_EQ(h.task->state(), SyncState::LinkReady);
  std::weak_ptr<SharedPropagationNode> node = h.node;
  h.fx.rt.spawn(run_inside([&] {
    h.task->tick();  // the selection is queued on the pool
    EXPECT_TRUE(h.task->cancel_peer_sync(h.peer()));
    h.task.reset();
    h.node.reset();
  }));
  h.run();  // the job runs after the task is gone; its result has nowhere to go
  EXPECT_TRUE(node.expired());
  EXPECT_EQ(h.fx.rt.live_tasks(), 1u);  // the fake actor's own task
}

// The deterministic runtime runs its blocking jobs on the thread that drives it, so no job above
// ever ran beside the task. Here the offer and packing jobs run on a real pool thread while the
// test thread goes on driving (or cancelling and destroying) the task. The messages are large
// enough (3 MiB) that the packing job is still reading while the task moves on, so a job that
// touched the task would show under ThreadSanitizer.
class RealPool {
 public:
  RealPool() : rt_(cvn::platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}) {}
  // The task keeps the first runtime it finds: let it find this one.
  void tick_inside(Harness& h) {
    rt_.block_on(run_inside([&] { h.task->tick(); }));
  }
  // One pool thread takes the jobs in order: once an empty job ran, every earlier one has.
  void settle() { (void)rt_.spawn_blocking([] {}).join_blocking(); }

 private:
  cvn::platform::Runtime rt_;
};

TEST(PropagationSyncPool, AWholeSyncWithItsJobsOnARealPoolThread) {
  RealPool pool;
  Harness h(std::vector<std::size_t>(40, 78'643));
  h.reply = Bytes{0xc3};
  ASSERT_TRUE(h.start());
  until_link_ready(h);
  ASSERT_EQ(h.task->state(), SyncState::LinkReady);
  pool.tick_inside(h);
  h.on_pass = [&] { pool.settle(); };
  h.pump();
  ASSERT_EQ(h.task->state(), SyncState::Idle);
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failed);
  EXPECT_EQ(outcome->delivered_count, 40u);
  EXPECT_EQ(h.task->newly_handled_ids().size(), 40u);
}

TEST(PropagationSyncPool, ACancelWhileAJobRunsOnARealPoolThreadLeavesNothingBehind) {
  // The job running when the sync goes: the offer's, the packing, or the builder of the later
  // segments of the chain (started with the first segment's advertisement).
  enum class Stage { Offer, Packing, Segments };
  for (const Stage stage : {Stage::Offer, Stage::Packing, Stage::Segments}) {
    SCOPED_TRACE(stage == Stage::Offer ? "offer" : stage == Stage::Packing ? "packing" : "segments");
    RealPool pool;
    Harness h(std::vector<std::size_t>(40, 78'643));
    h.reply = Bytes{0xc3};
    ASSERT_TRUE(h.start());
    until_link_ready(h);
    pool.tick_inside(h);  // the offer's job is queued on the pool
    if (stage != Stage::Offer) {
      for (int i = 0; i < 50 && h.task->state() != SyncState::Transferring; ++i) {
        pool.settle();
        h.pass();
      }
      ASSERT_EQ(h.task->state(), SyncState::Transferring);  // the packing job is queued
    }
    if (stage == Stage::Segments) {
      pool.settle();  // the packing is done
      for (int i = 0; i < 50 && h.adverts.empty(); ++i) h.pass();
      ASSERT_EQ(h.adverts.size(), 1u);  // the first segment is out, the rest on the pool
      ASSERT_GE(h.adverts.front().total_segments, 3u);
    }
    std::weak_ptr<SharedPropagationNode> node = h.node;
    EXPECT_TRUE(h.task->cancel_peer_sync(h.peer()));
    h.task.reset();
    h.node.reset();
    pool.settle();
    EXPECT_TRUE(node.expired());
  }
}

}  // namespace
}  // namespace epistra::propagation::propagation_sync_test
