// Offer replies as a peer may send them (the decoding table, the same answer from bytes and from a
// decoded value) and the sync session's offers.
#include <gtest/gtest.h>

#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "epistra/propagation/sync.hpp"

namespace epistra::propagation::sync_test {
namespace {

using cvn::Bytes;
using Kind = OfferResponse::Kind;
namespace hex = cvn::platform::hex;
namespace mp = cvn::platform::msgpack;

// Each 0x91 opens an array of one element and the final 0xc3 is true, so the result is depth + 1
// bytes long and nests exactly depth arrays.
Bytes nested_arrays(std::size_t depth) {
  Bytes b(depth, 0x91);
  b.push_back(0xc3);
  return b;
}

TEST(OfferResponseDecode, ClassifiesEveryReplyForm) {
  // A bin with a one-byte length: c4, then 20 (32 in hex), then 32 bytes written as 64 digits. The
  // 16-byte id below is built in the same way.
  const std::string id32 = "c420" + std::string(64, 'a');
  const std::string id16 = "c410" + std::string(32, 'b');
  struct Case {
    const char* name;
    std::string reply;
    Kind kind;
    // Lengths of the ids expected, in reply order. Texts and bins directly inside the outer array
    // both count, whatever their length; the contents of a nested array do not. So text "abc", an
    // array holding a 32-byte bin, and a 16-byte bin give {3, 16}.
    std::vector<std::size_t> id_sizes = {};
  } cases[] = {
      {"true", "c3", Kind::AllWanted},
      {"true with stray bytes", "c3c1ffdd", Kind::AllWanted},
      {"false", "c2", Kind::NoneWanted},
      {"empty array", "90", Kind::NoneWanted},
      {"true and one 32-byte bin", "92c3" + id32, Kind::WantedIds, {32}},
      {"one 16-byte bin", "91" + id16, Kind::WantedIds, {16}},
      {"a text and a nested array skipped", "93a3616263" "92" + id32 + "c0" + id16, Kind::WantedIds, {3, 16}},
      {"only non-byte elements", "93c3c0cb3ff8000000000000", Kind::NoneWanted},
      {"0xF0", "ccf0", Kind::NoIdentity},
      {"0x1F0 (low eight bits)", "cd01f0", Kind::NoIdentity},
      {"0xF1", "ccf1", Kind::Refused},
      {"0xF2", "ccf2", Kind::Unknown},
      {"0xF3", "ccf3", Kind::InvalidPeeringKey},
      {"0xF4", "ccf4", Kind::InvalidData},
      {"0xF5", "ccf5", Kind::CodeF5},
      {"0xF6 as 64 bits", "cf00000000000000f6", Kind::BusyOrThrottled},
      {"-10 in one signed byte", "d0f6", Kind::Unknown},
      {"0xF6 as a signed 16-bit", "d100f6", Kind::BusyOrThrottled},
      {"-16", "f0", Kind::Unknown},
      {"-16 in 64 bits", "d3fffffffffffffff0", Kind::Unknown},
      {"nil", "c0", Kind::Unknown},
      {"1.5", "cb3ff8000000000000", Kind::Unknown},
      {"a text", "a3616263", Kind::Unknown},
      {"a bin", id32, Kind::Unknown},
      {"a map", "81c3c3", Kind::Unknown},
      {"nothing", "", Kind::Unknown},
      {"a cut array", "92" + id32, Kind::Unknown},
      {"a cut element", "91c420aaaa", Kind::Unknown},
      {"a reserved marker", "c1", Kind::Unknown},
  };
  // Integer replies are judged by value, not by their bytes: 0xF6 is the same code in 64 bits or
  // as a positive 16-bit number, but d0f6 is -10 and so Unknown. Larger values are cut to their
  // low eight bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = cvn::platform::hex::decode(c.reply).value();
    const OfferResponse r = OfferResponse::from_msgpack(reply);
    EXPECT_EQ(r.kind(), c.kind);
    std::vector<std::size_t> sizes;
    for (const auto& id : r.ids()) sizes.push_back(id.size());
    EXPECT_EQ(sizes, c.id_sizes);
    // Where the value reads as a tree, classifying the tree gives the same answer.
    if (auto value = mp::decode_prefix(reply, mp::Limits{reply.size(), kOfferResponseDepth})) {
      // Replies that are cut short or start with a reserved marker do not decode to a tree, so for
      // them only the reading from bytes is checked.
      EXPECT_EQ(OfferResponse::from_value(value->value), r);
    }
  }
  // The nesting bound: 1,024 levels read, 1,025 do not.
  EXPECT_EQ(OfferResponse::from_msgpack(nested_arrays(1024)).kind(), Kind::NoneWanted);
  // The two kinds tell reading from failing: an array that is read but holds no ids directly means
  // NoneWanted, while a reply that cannot be read is Unknown.
  EXPECT_EQ(OfferResponse::from_msgpack(nested_arrays(1025)).kind(), Kind::Unknown);
}

TEST(SyncSession, KeepsOnlyTheLatestOffer) {
  DestinationHash peer{};
  peer.fill(9);
  SyncSession session(peer);
  EXPECT_EQ(session.state, SyncSessionState::New);
  TransientId a{}, b{}, c{};
  a.fill(1);
  b.fill(2);
  c.fill(3);
  // The lists share a, and the second puts it last, so a session that merged offers or reordered
  // ids would not match.
  const std::vector<TransientId> first{a, b}, second{c, a};
  const Bytes key(32, 0x77);
  SyncOffer offer = session.prepare_offer(first, key);
  EXPECT_EQ(offer.peering_key, key);
  EXPECT_EQ(offer.transient_ids, first);
  // An empty key is accepted and must replace the earlier one; the 0x77 key may not carry over
  // into the new offer.
  offer = session.prepare_offer(second, {});
  EXPECT_TRUE(offer.peering_key.empty());
  EXPECT_EQ(offer.transient_ids, second);
  EXPECT_EQ(session.offered_ids, second);
  EXPECT_EQ(session.state, SyncSessionState::OfferPrepared);
  EXPECT_EQ(session.peer_destination_hash, peer);
}

}  // namespace
}  // namespace epistra::propagation::sync_test
