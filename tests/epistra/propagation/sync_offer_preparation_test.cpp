// Choosing a peer's offer: the selection as one table over hand-made snapshots, then a real node
// and store: the default policy, terminal messages written to the peer's file (read back by an
// independent Python msgpack) and never offered again, stale installs and the repeat after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/support.hpp"
#include "relay_fixture.hpp"

namespace epistra::propagation::sync_offer_preparation_test {
namespace {

namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
using namespace relay_fixture;
using message::TransientId;

// The manual clock starts here in the node tests, and messages are published at this time or a
// minute before it, so no test depends on the real date.
constexpr double kNow = 1'800'000'000.0;
const message::DestinationHash kPeer = destination(0x5E);

// Repeats one byte through the whole id, so ids sort in the order of their numbers and a table row
// can name an id by one small integer.
TransientId tid(std::uint8_t n) {
  TransientId id{};
  id.fill(n);
  return id;
}

struct Candidate {
  std::uint8_t id;
  double weight;
  std::uint64_t size;
  // The default of 20 clears 16, the highest minimum in the table, so a row that leaves it out is
  // not testing the stamp rule.
  std::uint8_t stamp_value = 20;
};

TEST(SyncOfferSelection, CasesAsOneTable) {
  struct Row {
    std::string name;
    std::vector<Candidate> candidates;
    // An empty limit means no limit, while 0, a negative number and NaN admit nothing. Each
    // message is measured alone, as its size plus 16 bytes, with 1,000 bytes to the KB and
    // equality allowed: 484 + 16 = 500 fits 0.5 KB, 490 + 16 = 506 does not.
    std::optional<double> transfer_kb;
    // Measures the offer as a whole: 24 bytes to start with, then size plus 16 for each message
    // taken. The total has to stay below the limit, so 24 + 116 = 140 is refused at 0.14 KB and
    // admitted at 0.141 KB. A message that does not fit adds nothing to the total, which is why a
    // smaller one after it can still go in.
    std::optional<double> sync_kb;
    std::uint8_t minimum_stamp = 0;
    // Handled ids drop out ahead of the other rules: id 1 with stamp 1 against a minimum of 16
    // would be terminal, but once handled it appears in neither list.
    std::vector<std::uint8_t> handled;
    std::vector<std::uint8_t> offered;
    // Ids refused for their stamp or for the transfer limit, both of which judge a message by
    // itself. Being left out by the sync limit is not terminal, since that depends on what else
    // went into the offer.
    std::vector<std::uint8_t> terminal;
    // In these rows it is false only when something is offered and the sync limit keeps another
    // message back. If the limit lets nothing in at all, the result still counts as complete.
    bool complete = true;
  };
  const double nan = std::nan("");
  // The expected lists are compared in order: ascending weight, ties by id, and a NaN weight after
  // the numbers. The NaN row matters because a plain less-than on doubles is not a valid sort
  // order once NaN is present, and the 1e300 row because such a limit exceeds a 64-bit byte count.
  const std::vector<Row> rows = {
      {"lighter first", {{1, 300, 300}, {2, 100, 100}}, {}, {}, 0, {}, {2, 1}, {}, true},
      {"equal weights by id", {{9, 50, 50}, {3, 50, 50}, {5, 50, 50}}, {}, {}, 0, {}, {3, 5, 9}, {}, true},
      {"stamp 15 for a peer requiring 16", {{1, 10, 10, 15}, {2, 20, 20, 16}}, {}, {}, 16, {}, {2}, {1}, true},
      {"sync limit 1 KB: 24 + 116 + 416 = 556 then 1072",
       {{1, 100, 100}, {2, 400, 400}, {3, 500, 500}}, {}, 1.0, 0, {}, {1, 2}, {}, false},
      {"a total equal to the sync limit is left out", {{1, 100, 100}}, {}, 0.14, 0, {}, {}, {}, true},
      {"one byte more admits it", {{1, 100, 100}}, {}, 0.141, 0, {}, {1}, {}, true},
      {"later, cheaper ids still tried", {{1, 200, 2000}, {2, 300, 300}}, {}, 1.0, 0, {}, {2}, {}, false},
      {"transfer limit 0.5 KB: 490 bytes cost 506", {{1, 490, 490}, {2, 484, 484}}, 0.5, {}, 0, {}, {2}, {1}, true},
      {"transfer limit 0 takes nothing", {{1, 10, 10}}, 0.0, {}, 0, {}, {}, {1}, true},
      {"negative transfer limit takes nothing", {{1, 10, 10}}, -4.0, {}, 0, {}, {}, {1}, true},
      {"transfer limit no number takes nothing", {{1, 10, 10}}, nan, {}, 0, {}, {}, {1}, true},
      {"sync limit no number offers nothing", {{1, 10, 10}}, {}, nan, 0, {}, {}, {}, true},
      {"handled ids neither offered nor terminal", {{1, 10, 10, 1}, {2, 20, 20}}, {}, {}, 16, {1, 2}, {}, {}, true},
      {"weights no number still order", {{1, nan, 10}, {2, 5, 10}}, {}, {}, 0, {}, {2, 1}, {}, true},
      {"huge limits saturate", {{1, 10, 10}}, 1e300, 1e300, 0, {}, {1}, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncOfferPreparationSnapshot snapshot;
    snapshot.policy.destination_hash = kPeer;
    snapshot.policy.propagation_transfer_limit = row.transfer_kb;
    snapshot.policy.propagation_sync_limit = row.sync_kb;
    snapshot.policy.minimum_stamp_value = row.minimum_stamp;
    for (auto h : row.handled) snapshot.policy.handled_ids.insert(tid(h));
    for (const auto& c : row.candidates) snapshot.candidates.push_back({tid(c.id), c.weight, c.size, c.stamp_value});
    // A value other than zero, so the check below shows that the generation is carried from the
    // snapshot into the result.
    snapshot.offer_generation = 7;
    const auto prepared = prepare_sync_offer_snapshot(snapshot);
    std::vector<TransientId> offered, terminal;
    for (auto o : row.offered) offered.push_back(tid(o));
    for (auto t : row.terminal) terminal.push_back(tid(t));
    EXPECT_EQ(prepared.offered, offered);
    EXPECT_EQ(prepared.terminal, terminal);
    EXPECT_EQ(prepared.complete, row.complete);
    EXPECT_EQ(prepared.offer_generation, 7U);
  }
}

TEST(SyncOfferNode, FreshNodeWithoutPeerFileOffersBothLighterFirst) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto heavy = publish(dir, destination(1), 700, kNow - 60);
  const auto light = publish(dir, destination(2), 300, kNow - 60);
  // Opened after both messages are published, so the node under test holds them from the start;
  // the relay opened first was a temporary and is already gone.
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  const auto policy = node->outbound_offer_policy(kPeer);
  EXPECT_FALSE(policy.propagation_transfer_limit);
  EXPECT_FALSE(policy.propagation_sync_limit);
  EXPECT_EQ(policy.peering_cost, 18);
  EXPECT_EQ(policy.minimum_stamp_value, 0);

  const auto offer = node->prepare_sync_offer(kPeer);
  EXPECT_EQ(offer.transient_ids, (std::vector<TransientId>{light.transient_id, heavy.transient_id}));
  EXPECT_TRUE(offer.peering_key.empty());
  // Preparing the offer also installs it as the peer's session, which stays until complete_sync
  // removes it.
  ASSERT_TRUE(node->sync_sessions().contains(kPeer));
  EXPECT_EQ(node->sync_sessions().at(kPeer).state, SyncSessionState::OfferPrepared);
  // Neither message was terminal, so there was nothing to record and preparing the offer created
  // no peer file.
  EXPECT_FALSE(fs::exists(node->peer_path(kPeer)));
  node->complete_sync(kPeer);
  EXPECT_FALSE(node->sync_sessions().contains(kPeer));
}

TEST(SyncOfferNode, TerminalMessagesLandInThePeerFileAndAreNeverOfferedAgain) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto low_a = publish(dir, destination(1), 200, kNow, true, 15);
  const auto low_b = publish(dir, destination(1), 300, kNow, true, 15);
  const auto good = publish(dir, destination(1), 400, kNow, true, 16);
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  message::EpmPeer record(kPeer, clock);
  record.stamp_cost = 16;
  // With no flexibility the cost of 16 becomes the minimum itself, so the two messages stamped 15
  // fail and the one stamped 16 just passes.
  record.stamp_cost_flexibility = 0;
  ASSERT_TRUE(node->save_peer(record).has_value());
  const auto policy = node->outbound_offer_policy(kPeer);
  ASSERT_EQ(policy.minimum_stamp_value, 16);

  // This call has two effects: it returns the offer and writes the two refused ids to the peer
  // file, which is why the file is read only afterwards.
  EXPECT_EQ(node->prepare_sync_offer(kPeer).transient_ids, std::vector<TransientId>{good.transient_id});
  const auto file = cvn::test::get_file(node->peer_path(kPeer));
  auto py = cvn::test::run_python("relay_peer_crosscheck.py", "handled " + hex::encode(file));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::vector<std::string> terminal = {hex::encode(low_a.transient_id), hex::encode(low_b.transient_id)};
  // The script's output is compared with the ids in ascending order, and lowercase hex sorts as
  // the bytes do, so the expected pair is sorted rather than left in publishing order.
  std::sort(terminal.begin(), terminal.end());
  EXPECT_EQ(py.output, hex::encode(kPeer) + "\n" + terminal[0] + "\n" + terminal[1] + "\n");

  // The policy taken before the file was written still knows nothing of them: the file does.
  const auto again = prepare_sync_offer_snapshot(node->snapshot_sync_offer_preparation(policy));
  EXPECT_EQ(again.offered, std::vector<TransientId>{good.transient_id});
  EXPECT_TRUE(again.terminal.empty());
  EXPECT_EQ(node->prepare_sync_offer_with_policy(policy).transient_ids, std::vector<TransientId>{good.transient_id});
}

TEST(SyncOfferNode, AFailedPeerFileWriteIsLoggedAndTheOfferStands) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto low = publish(dir, destination(1), 200, kNow, true, 3);
  const auto good = publish(dir, destination(1), 300, kNow, true, 30);
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  fs::create_directory(node->peer_path(kPeer));  // no record can be written where a directory stands
  // The minimum is raised by hand because no record can be stored at this path. At 10, the message
  // stamped 3 becomes terminal and forces the write that fails.
  auto policy = node->outbound_offer_policy(kPeer);
  policy.minimum_stamp_value = 10;
  cvn::platform::log::MemorySink sink;
  EXPECT_EQ(node->prepare_sync_offer_with_policy(policy).transient_ids, std::vector<TransientId>{good.transient_id});
  const auto warned = sink.find("failed to persist terminal offer dispositions");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, cvn::platform::log::Level::Warn);
  EXPECT_TRUE(warned->field("error").has_value());
  // Terminal applies to this one peer: the message is left out of its offer but stays in the
  // store.
  EXPECT_TRUE(node->contains(low.transient_id));
}

TEST(SyncOfferNode, RetirementSinceTheSnapshotMakesTheInstallStale) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto a = publish(dir, destination(1), 100, kNow);
  const auto b = publish(dir, destination(1), 200, kNow);
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  const auto policy = node->outbound_offer_policy(kPeer);
  const auto prepared = prepare_sync_offer_snapshot(node->snapshot_sync_offer_preparation(policy));
  ASSERT_EQ(prepared.offered, (std::vector<TransientId>{a.transient_id, b.transient_id}));
  // Retiring through the node's own retired entries makes the change visible to the open node,
  // after the offer was prepared but before it is installed.
  ASSERT_TRUE(PropagationRetirementPlan({a.object}, node->retired_entries()).persist().has_value());
  EXPECT_FALSE(node->install_prepared_sync_offer(prepared).has_value());
  EXPECT_FALSE(node->sync_sessions().contains(kPeer));

  // At the current generation an offer naming a message no longer held is stale all the same.
  auto forged = prepared;
  forged.offer_generation = node->offer_generation();
  EXPECT_FALSE(node->install_prepared_sync_offer(forged).has_value());
  // With the retired id taken out and the generation current, both conditions hold and the install
  // goes through.
  forged.offered = {b.transient_id};
  auto installed = node->install_prepared_sync_offer(forged);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->offer_generation, node->offer_generation());

  // The old policy can be reused because this call takes a fresh snapshot, which no longer
  // contains the retired message.
  EXPECT_EQ(node->prepare_sync_offer_with_policy(policy).transient_ids, std::vector<TransientId>{b.transient_id});
  EXPECT_EQ(node->sync_sessions().at(kPeer).offered_ids, std::vector<TransientId>{b.transient_id});
}

TEST(SyncOfferNode, TransferReadsSkipUnknownAndRetiredIds) {
  RelayDir dir;
  cvn::platform::ManualClock clock(kNow);
  ASSERT_TRUE(open_relay(dir, clock).has_value());
  const auto a = publish(dir, destination(1), 100, kNow);
  const auto b = publish(dir, destination(1), 200, kNow);
  const auto c = publish(dir, destination(1), 300, kNow);
  auto node = open_relay(dir, clock);
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE(PropagationRetirementPlan({b.object}, node->retired_entries()).persist().has_value());
  // The result follows the order of the request, not that of publishing or size: c, unknown, b, a
  // gives c, a. Ids without a readable message are passed over without failing the rest.
  const auto reads = node->plan_message_reads({c.transient_id, tid(9), b.transient_id, a.transient_id});
  ASSERT_EQ(reads.size(), 2U);
  EXPECT_EQ(reads[0].object, c.object);
  EXPECT_EQ(reads[0].transient_id, c.transient_id);
  EXPECT_EQ(reads[1].object, a.object);
}

}  // namespace
}  // namespace epistra::propagation::sync_offer_preparation_test
