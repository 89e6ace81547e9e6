// The sync's transfer: wanted messages read from a real relay store, packed, sent as one resource or
// a chain of segments to the peer, which receives them with the stack's own inbound transfers; the
// payload read by an independent Python reader; unreadable objects; the resource packets the peer
// sends back; and a path that loses packets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "sync_harness.hpp"

namespace epistra::propagation::sync_transfer_test {
namespace {

using namespace sync_harness;
namespace hex = cvn::platform::hex;

// 40 sizes totalling 3 MiB.
std::vector<std::size_t> three_mebibytes() {
  std::vector<std::size_t> sizes(39, 78'643);
  sizes.push_back(3 * 1'048'576 - 39 * 78'643);
  return sizes;
}

// Passes until the task reaches `state` (or stops moving).
void pass_until(Harness& h, SyncState state, std::size_t rounds = 50) {
  for (std::size_t i = 0; i < rounds && h.task->state() != state; ++i) h.pass();
}

// Flips one byte in the middle of a stored object, behind the store's back.
void alter_object(Harness& h, const TransientId& id) {
  auto object = h.node->with([&](PropagationNode& n) { return n.object_path(id); });
  ASSERT_TRUE(object.has_value());
  std::filesystem::permissions(*object, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  cvn::Bytes bytes = cvn::test::get_file(*object);
  bytes[bytes.size() / 2] ^= 0x01;
  cvn::test::put_file(*object, bytes);
}

// The payload as Python's msgpack reads it: its shape and the SHA-256 of each message.
std::vector<std::string> python_transfer(const Bytes& payload) {
  cvn::test::TempDir dir;
  const auto path = dir.path() / "payload";
  cvn::test::put_file(path, payload);
  const auto python = cvn::test::run_python("offer_crosscheck.py", "transfer " + path.string());
  EXPECT_EQ(python.exit_code, 0) << python.output;
  std::vector<std::string> lines;
  std::string line;
  for (char c : python.output) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(SyncTransfer, FortyMessagesOfThreeMebibytesArriveWholeAndAreHandledAfterTheLastProof) {
  Harness h(three_mebibytes(), 64, true);
  h.reply = Bytes{0xc3};
  ASSERT_TRUE(h.start());
  pass_until(h, SyncState::OfferSent);
  const std::vector<TransientId> offered = h.offered_ids();
  ASSERT_EQ(offered.size(), 40u);
  std::optional<std::size_t> proofs_when_handled;
  h.on_pass = [&] {
    if (!proofs_when_handled && !h.task->newly_handled_ids().empty()) proofs_when_handled = h.proofs.size();
  };
  h.pump();
  ASSERT_EQ(h.task->state(), SyncState::Idle);
  // 40 ids do not fit one packet: the offer went as a request resource, and every packet sent
  // fits the link.
  EXPECT_EQ(h.offer_resources, 1u);
  for (const Bytes& packet : h.sent()) EXPECT_LE(packet.size(), 500u);

  ASSERT_EQ(h.resources.size(), 1u);
  ASSERT_FALSE(h.adverts.empty());
  const std::uint64_t segments = h.adverts.front().total_segments;
  EXPECT_GE(segments, 3u);
  EXPECT_EQ(h.adverts.size(), segments);
  EXPECT_EQ(proofs_when_handled, segments);
  EXPECT_EQ(h.task->newly_handled_ids(), offered);

  const std::vector<std::string> lines = python_transfer(h.resources[0]);
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0], "ok 40");
  for (std::size_t i = 0; i < offered.size(); ++i) {
    auto it = std::ranges::find_if(h.stored, [&](const auto& s) { return s.transient_id == offered[i]; });
    ASSERT_NE(it, h.stored.end());
    EXPECT_EQ(lines[i + 1], hex::encode(cvn::crypto::sha256(it->bytes))) << "message " << i;
  }

  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failed);
  EXPECT_EQ(outcome->offered_count, 40u);
  EXPECT_EQ(outcome->delivered_count, 40u);
  EXPECT_EQ(outcome->delivered_bytes, h.resources[0].size());
  EXPECT_TRUE(outcome->sync_transfer_rate.has_value());
  EXPECT_TRUE(outcome->offer_generation_processed);
  EXPECT_FALSE(h.has_session());
}

TEST(SyncTransfer, AnAlteredObjectIsLeftOutAndNothingReadableFailsTheSync) {
  {
    Harness h(std::vector<std::size_t>(40, 1000));
    h.reply = Bytes{0xc3};
    ASSERT_NO_FATAL_FAILURE(alter_object(h, h.stored[7].transient_id));
    ASSERT_TRUE(h.start());
    h.pump();
    ASSERT_EQ(h.resources.size(), 1u);
    const std::vector<std::string> lines = python_transfer(h.resources[0]);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "ok 39");
    const auto handled = h.task->newly_handled_ids();
    EXPECT_EQ(handled.size(), 39u);
    EXPECT_EQ(std::ranges::count(handled, h.stored[7].transient_id), 0);
    const auto outcome = h.task->take_outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->failed);
    EXPECT_EQ(outcome->delivered_count, 39u);
    EXPECT_FALSE(outcome->offer_generation_processed);
  }
  {
    Harness h({1000, 1000});
    h.reply = Bytes{0xc3};
    for (const auto& s : h.stored) ASSERT_NO_FATAL_FAILURE(alter_object(h, s.transient_id));
    ASSERT_TRUE(h.start());
    h.pump();
    EXPECT_TRUE(h.adverts.empty());
    const auto outcome = h.task->take_outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->failed);
    EXPECT_EQ(outcome->delivered_count, 0u);
  }
}

TEST(SyncTransfer, APayloadBelowOneMebibyteGoesWholeAndOneOfAMebibyteInSegments) {
  // The payload: 0x92, the float (9 bytes), 0x91, a bin 32 header (5 bytes) and the message.
  for (const std::size_t payload : {std::size_t{1'048'575}, std::size_t{1'048'576}}) {
    SCOPED_TRACE(payload);
    Harness h({payload - 16});
    h.reply = Bytes{0xc3};
    ASSERT_TRUE(h.start());
    h.pump();
    ASSERT_EQ(h.resources.size(), 1u);
    EXPECT_EQ(h.resources[0].size(), payload);
    ASSERT_FALSE(h.adverts.empty());
    if (payload < 1'048'576) {
      EXPECT_EQ(h.adverts.front().total_segments, 1u);
    } else {
      EXPECT_GT(h.adverts.front().total_segments, 1u);
    }
    const auto outcome = h.task->take_outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->failed);
    EXPECT_EQ(outcome->delivered_bytes, payload);
  }
}

TEST(SyncTransfer, ThePeersResourcePacketsAsOneTable) {
  // Two segments; the peer takes the first advertisement without asking for parts yet.
  Harness h({1'048'560});
  h.reply = Bytes{0xc3};
  h.prove_resources = false;
  h.request_parts = false;
  ASSERT_TRUE(h.start());
  for (int i = 0; i < 50 && h.adverts.empty(); ++i) h.pass();
  ASSERT_EQ(h.adverts.size(), 1u);
  ASSERT_EQ(h.task->state(), SyncState::Transferring);
  const auto hash = h.adverts[0].resource_hash;
  auto other = hash;
  other[0] ^= 0xFF;

  auto parts_sent = [&] { return h.sent_with(wire::PacketContext::Resource); };
  auto request_for = [](ByteSpan h32) {
    Bytes b{0x00};
    b.insert(b.end(), h32.begin(), h32.end());
    b.insert(b.end(), 8, 0x00);  // two map hashes that name no part
    return b;
  };
  struct Case {
    const char* name;
    wire::PacketContext context;
    Bytes plain;
  };
  const Case ignored[] = {
      {"part request for another resource", wire::PacketContext::ResourceReq, request_for(other)},
      {"part request of 32 bytes", wire::PacketContext::ResourceReq,
       [&] {
         Bytes b{0x00};
         b.insert(b.end(), hash.begin(), hash.begin() + 31);
         return b;
       }()},
      {"exhausted part request of 36 bytes", wire::PacketContext::ResourceReq,
       [&] {
         Bytes b{0xFF, 0, 0, 0, 0};
         b.insert(b.end(), hash.begin(), hash.begin() + 31);
         return b;
       }()},
      {"receiver cancel of 31 bytes", wire::PacketContext::ResourceRcl, Bytes(hash.begin(), hash.begin() + 31)},
      {"receiver cancel of another resource", wire::PacketContext::ResourceRcl, Bytes(other.begin(), other.end())},
      {"sender cancel of another resource", wire::PacketContext::ResourceIcl, Bytes(other.begin(), other.end())},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    const std::size_t before = parts_sent();
    h.send_encrypted(c.context, c.plain);
    h.drain();
    h.tick();
    EXPECT_EQ(parts_sent(), before);
    EXPECT_EQ(h.task->state(), SyncState::Transferring);
  }

  // The same request for the active resource, naming two of its parts, is answered with them.
  {
    const auto map_hashes = h.adverts[0].get_map_hashes();
    Bytes named{0x00};
    named.insert(named.end(), hash.begin(), hash.end());
    for (std::size_t i = 0; i < 2; ++i) named.insert(named.end(), map_hashes[i].begin(), map_hashes[i].end());
    const std::size_t before = parts_sent();
    h.send_encrypted(wire::PacketContext::ResourceReq, named);
    h.drain();
    EXPECT_EQ(parts_sent(), before + 2);
    EXPECT_EQ(h.task->state(), SyncState::Transferring);
  }
  // The peer goes on from the two parts and receives the whole first segment, proof held back.
  h.request_parts = true;
  for (int i = 0; i < 4000 && h.proofs.empty(); ++i) h.pass();
  ASSERT_EQ(h.proofs.size(), 1u);
  ASSERT_EQ(h.adverts.size(), 1u);

  // The first segment's proof: the second becomes active and is advertised on the next step; the
  // ids wait for the last proof.
  h.send(wire::PacketType::Proof, wire::PacketContext::ResourcePrf, h.proofs[0]);
  h.drain();
  EXPECT_EQ(h.adverts.size(), 1u);
  EXPECT_TRUE(h.task->newly_handled_ids().empty());
  h.tick();
  h.react();
  ASSERT_EQ(h.adverts.size(), 2u);
  EXPECT_EQ(h.adverts[1].segment_index, 2u);
  EXPECT_TRUE(h.task->newly_handled_ids().empty());
  h.prove_resources = true;
  h.pump();
  EXPECT_EQ(h.task->newly_handled_ids(), std::vector<TransientId>{h.stored[0].transient_id});
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failed);

  // A receiver cancel naming the active resource ends the sync.
  Harness cancelled({2000});
  cancelled.reply = Bytes{0xc3};
  cancelled.prove_resources = false;
  ASSERT_TRUE(cancelled.start());
  for (int i = 0; i < 50 && cancelled.adverts.empty(); ++i) cancelled.pass();
  ASSERT_EQ(cancelled.adverts.size(), 1u);
  const auto active = cancelled.adverts[0].resource_hash;
  cancelled.send_encrypted(wire::PacketContext::ResourceRcl, Bytes(active.begin(), active.end()));
  cancelled.drain();
  EXPECT_EQ(cancelled.task->state(), SyncState::Failed);
  cancelled.tick();
  const auto failed = cancelled.task->take_outcome();
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->failed);
  EXPECT_TRUE(cancelled.task->newly_handled_ids().empty());
}

TEST(SyncTransfer, ThreeMebibytesArriveOverAPathThatLosesOneResourcePacketInTwenty) {
  Harness h(three_mebibytes());
  h.reply = Bytes{0xc3};
  h.advance_before_proof_ms = 50;
  std::mt19937 random(105);
  std::bernoulli_distribution lose(0.05);
  std::size_t lost = 0;
  h.drop_resource_packet = [&] {
    const bool drop = lose(random);
    lost += drop ? 1 : 0;
    return drop;
  };
  ASSERT_TRUE(h.start());
  h.pump(200'000, std::chrono::milliseconds(5));
  EXPECT_GT(lost, 100u);
  ASSERT_EQ(h.task->state(), SyncState::Idle);
  ASSERT_EQ(h.resources.size(), 1u);
  const auto outcome = h.task->take_outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->failed);
  EXPECT_EQ(outcome->delivered_count, 40u);
  EXPECT_EQ(outcome->delivered_bytes, h.resources[0].size());
  EXPECT_EQ(h.task->newly_handled_ids().size(), 40u);
}

}  // namespace
}  // namespace epistra::propagation::sync_transfer_test
