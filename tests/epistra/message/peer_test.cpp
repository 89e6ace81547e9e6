// Relay peers: the peer file against an independent Python msgpack (byte-exact writing, the forms a
// reader takes and refuses), and the peer's rules on a manual clock: metadata bounds, announces,
// sync backoff, liveness, the offer policy snapshot and the peering key.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/message/peer.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::message::peer_test {
namespace {

using cvn::Bytes;
using cvn::platform::ManualClock;
namespace hex = cvn::platform::hex;

// A whole number, so std::to_string passes it to the Python script without losing a fraction, and
// both sides compute their times from the same value.
constexpr double kLoadTime = 1'700'000'000.0;

template <std::size_t N>
std::array<std::uint8_t, N> all(std::uint8_t b) {
  std::array<std::uint8_t, N> out{};
  out.fill(b);
  return out;
}

// Sixteen different bytes, 00 to 0f, so a shifted or reversed hash cannot compare equal. The
// Python forms carry the same hash.
DestinationHash counting_hash() {
  DestinationHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

// Fills the peer with values that strain the encoding: the largest 32-bit count, a cost above 127,
// a key value beyond 16 bits, a tiny double, and a flexibility of zero, which must not turn into
// "absent".
EpmPeer full_peer(const ManualClock& clock) {
  EpmPeer peer(counting_hash(), clock);
  // Added out of order, so the file test can tell whether ids are written sorted.
  peer.add_handled_message(all<32>(0xff));
  peer.add_handled_message(all<32>(0x00));
  peer.add_handled_message(all<32>(0x80));
  peer.last_sync = 1'700'000'100.25;
  peer.unreachable_count = 0xffffffff;
  peer.peering_cost = 200;
  peer.stamp_cost = 16;
  peer.stamp_cost_flexibility = 0;
  peer.autopeered = true;
  peer.peering_timebase = 1e-300;
  peer.propagation_sync_limit = 70000.5;
  peer.peering_key = PeeringKey{all<32>(0x5a), 70000};
  peer.metadata = PeerMetadata{{3, Bytes(20, 0xee)}};
  peer.alive = false;
  return peer;
}

TEST(RelayPeerFile, PythonReadsWhatWeWriteByteForByte) {
  ManualClock clock(kLoadTime);
  EpmPeer bare(all<16>(0xab), clock);
  // A transfer limit is set by default, so it is cleared here to write the absent form.
  bare.propagation_transfer_limit.reset();
  EpmPeer many(all<16>(1), clock);
  many.metadata = PeerMetadata{};
  // The largest fill is 39 * 6 = 234, which still fits a byte, so the forty ids are distinct.
  for (int i = 0; i < 40; ++i) many.add_handled_message(all<32>(static_cast<std::uint8_t>(i * 6)));
  for (const EpmPeer& peer : {full_peer(clock), bare, many}) {
    const Bytes written = peer.to_bytes_with_handled();
    ASSERT_GE(written.size(), 3u);
    // Map 16 with 0x0011 = 17 entries; a map of more than 15 entries cannot use the one-byte
    // header. Absent values must still be written, since the count is the same for the bare peer.
    EXPECT_EQ(hex::encode(cvn::ByteSpan(written).first(3)), "de0011");
    // Writing has to be repeatable, or the byte comparisons below would fail by chance.
    EXPECT_EQ(peer.to_bytes_with_handled(), written) << "two writes differ";
    auto py = cvn::test::run_python("relay_peer_crosscheck.py", "check " + hex::encode(written));
    ASSERT_EQ(py.exit_code, 0) << py.output;
    // The script has to report the very bytes it was given, which shows agreement on the encoding
    // and not just on the values.
    EXPECT_EQ(cvn::test::trimmed(py.output), "ok " + hex::encode(written));
    auto back = EpmPeer::from_bytes_with_handled(written, clock);
    ASSERT_TRUE(back);
    // Reading and writing again must lose nothing. The comparisons after it name the part that
    // differs if one does.
    EXPECT_EQ(back->to_bytes_with_handled(), written);
    EXPECT_EQ(back->handled_ids, peer.handled_ids);
    EXPECT_EQ(back->peering_key, peer.peering_key);
    EXPECT_EQ(back->metadata, peer.metadata);
  }
  // The id starting 0x00 is listed first.
  const std::string written = hex::encode(full_peer(clock).to_bytes_with_handled());
  // Ids are written as arrays of 32 integers (dc 00 20). A zero byte takes one byte, giving 64 hex
  // zeros, while 0x80 needs the uint 8 form cc 80.
  EXPECT_LT(written.find("dc0020" + std::string(64, '0')), written.find("dc0020cc80"));
}

struct FormCase {
  const char* name;
  bool accepted;
};

TEST(RelayPeerFile, ReadersTakeAndRefuseThePythonForms) {
  ManualClock clock(kLoadTime);
  auto py = cvn::test::run_python("relay_peer_crosscheck.py", "forms " + std::to_string(kLoadTime));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::map<std::string, Bytes> forms;
  std::istringstream lines(py.output);
  // The "empty" form has a name but no body on its line. It is handled before the body is read, or
  // the next form's name would be taken as its data.
  for (std::string name, body; lines >> name;) {
    if (name == "empty") {
      forms[name] = {};
      continue;
    }
    lines >> body;
    forms[name] = hex::decode(body).value();
  }
  // Refused rows include a wrong version, missing or repeated keys, wrong lengths and values that
  // do not fit a byte. A stamp or handled id of 31 bytes is milder: that item is dropped and the
  // peer is still accepted.
  const FormCase cases[] = {
      {"map", true},           {"array", true},         {"positions", true},
      {"bin_keys", true},      {"bin_hash", true},      {"bin_ids_and_key", true},
      {"unknown_key", true},   {"trailing_bytes", true}, {"integer_times", true},
      {"optional_keys_missing", true}, {"optional_nil", true}, {"stamp_31", true},
      {"id_31_skipped", true}, {"nine", true},          {"nine_int_hash", true},
      {"version_1", false},    {"version_3", false},    {"missing_last_heard", false},
      {"missing_version", false}, {"duplicate_key", false}, {"hash_15", false},
      {"array_16", false},     {"nine_hash_17", false}, {"nine_of_eight", false},
      {"byte_256", false},     {"cost_256", false},     {"key_of_3", false},
      {"string_bool", false},  {"cut", false},          {"empty", false},
  };
  // Makes a form added to the script but not to this table fail. The lookup in the loop covers the
  // reverse.
  ASSERT_EQ(forms.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked first because operator[] would insert empty bytes for a missing name, and an empty
    // input counts as refused.
    ASSERT_TRUE(forms.contains(c.name));
    auto peer = EpmPeer::from_bytes_with_handled(forms[c.name], clock);
    ASSERT_EQ(peer.has_value(), c.accepted);
    if (!peer) continue;
    EXPECT_EQ(peer->destination_hash, counting_hash());
    // Sync progress belongs to the running process, so a loaded peer starts idle, without backoff
    // and with generation zero.
    EXPECT_FALSE(peer->syncing);
    EXPECT_EQ(peer->sync_backoff, 0.0);
    EXPECT_EQ(peer->processed_offer_generation, 0u);
    const std::string name = c.name;
    // The refused "nine" forms have already left the loop, so this covers "nine" and
    // "nine_int_hash". That layout lacks the later fields, which take defaults, and the peer
    // counts as heard at the moment of loading.
    if (name.starts_with("nine")) {
      EXPECT_EQ(peer->propagation_transfer_limit, 256.0);
      EXPECT_FALSE(peer->propagation_sync_limit);
      EXPECT_TRUE(peer->alive);
      EXPECT_EQ(peer->last_heard, kLoadTime);
      EXPECT_EQ(peer->peering_timebase, 0.0);
      EXPECT_FALSE(peer->peering_key);
      EXPECT_FALSE(peer->metadata);
    }
    if (name == "nine") {
      EXPECT_EQ(peer->last_sync, 1'700'000'100.5);
      EXPECT_EQ(peer->unreachable_count, 3u);
      EXPECT_EQ(peer->peering_cost, 20);
      EXPECT_EQ(peer->stamp_cost, 16);
      EXPECT_FALSE(peer->stamp_cost_flexibility);
      EXPECT_TRUE(peer->autopeered && peer->is_static);
      EXPECT_EQ(peer->handled_ids, (HandledIds{all<32>(0x11), all<32>(0x22)}));
      continue;
    }
    // Leaves out "nine_int_hash", which has been checked for its defaults above and does not
    // follow the expectations below.
    if (name.starts_with("nine")) continue;
    // Integer times are accepted and converted, so a stored 9 reads as 9.0.
    EXPECT_EQ(peer->last_heard, name == "integer_times" ? 9.0 : kLoadTime - 100.0);
    if (name == "optional_keys_missing" || name == "optional_nil") {
      EXPECT_FALSE(peer->metadata);
      EXPECT_FALSE(peer->peering_key);
      EXPECT_FALSE(peer->stamp_cost);
      // A missing key and a nil value are not interchangeable. A missing transfer limit falls back
      // to a value, while nil means there is none.
      EXPECT_EQ(peer->propagation_sync_limit.has_value(), name == "optional_nil");
      EXPECT_EQ(peer->propagation_transfer_limit.has_value(), name == "optional_keys_missing");
      continue;
    }
    // A key whose stamp has 31 bytes is discarded on its own.
    EXPECT_EQ(peer->peering_key.has_value(), name != "stamp_31");
    EXPECT_EQ(peer->handled_ids.size(), name == "id_31_skipped" ? 1u : 2u);
    if (name == "map") {
      EXPECT_EQ(peer->last_sync, 1'700'000'100.5);
      EXPECT_EQ(peer->unreachable_count, 3u);
      EXPECT_EQ(peer->peering_cost, 20);
      EXPECT_EQ(peer->stamp_cost_flexibility, 2);
      EXPECT_EQ(peer->propagation_transfer_limit, 512.0);
      EXPECT_EQ(peer->propagation_sync_limit, 10240.0);
      EXPECT_EQ(peer->peering_key, (PeeringKey{all<32>(0x33), 21}));
      EXPECT_EQ(peer->metadata, (PeerMetadata{{1, Bytes{'n', 'o', 'd', 'e'}}, {7, Bytes{'x'}}}));
    }
  }
}

// Each value is filled with its own key, so a value kept under the wrong key would not compare
// equal.
PeerMetadata sized(std::initializer_list<std::pair<std::uint8_t, std::size_t>> entries) {
  PeerMetadata m;
  for (auto [key, size] : entries) m[key] = Bytes(size, key);
  return m;
}

TEST(RelayPeer, MetadataBoundsKeepLowestKeysWithinTheirSizes) {
  PeerMetadata twenty;
  // Counts down from 100 to 81, twenty keys in all, of which the sixteen lowest are expected back.
  for (std::uint8_t k = 100; k > 80; --k) twenty[k] = Bytes{k};
  // A value may have up to 1024 bytes, and an entry counts as its value plus one key byte. In the
  // 4097 row, keys 1 to 3 use 3075; key 4 would add 1022 and reach 4097, so it is left out, and
  // key 5 adds 1021 and lands on 4096. An entry that does not fit is skipped and the later ones
  // are still tried.
  struct Case {
    const char* name;
    std::optional<PeerMetadata> in;
    std::optional<PeerMetadata> out;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", PeerMetadata{}, PeerMetadata{}},
      {"twenty entries", twenty, [&] {
         PeerMetadata m;
         for (std::uint8_t k = 81; k <= 96; ++k) m[k] = Bytes{k};
         return m;
       }()},
      {"value sizes", sized({{1, 1024}, {2, 1025}, {3, 0}}), sized({{1, 1024}, {3, 0}})},
      // 1025 + 1025 + 1025 + 1021 = 4,096 exactly.
      {"total of 4096", sized({{1, 1024}, {2, 1024}, {3, 1024}, {4, 1020}}),
       sized({{1, 1024}, {2, 1024}, {3, 1024}, {4, 1020}})},
      {"total of 4097 then smaller", sized({{1, 1024}, {2, 1024}, {3, 1024}, {4, 1021}, {5, 1020}}),
       sized({{1, 1024}, {2, 1024}, {3, 1024}, {5, 1020}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounded_peer_metadata(c.in), c.out);
  }
}

TEST(RelayPeer, AnnouncesCreateAndRefreshOnlyWhenNewer) {
  ManualClock clock(kLoadTime);
  PeerAnnounceTerms terms;
  terms.timebase = 100.0;
  terms.transfer_limit = 128.0;
  terms.stamp_cost = 16;
  // The first value is one byte over the limit, so announced metadata passes through the same
  // bounds and only entry 2 remains.
  terms.metadata = PeerMetadata{{1, Bytes(1025, 1)}, {2, Bytes{2}}};
  EpmPeer peer = EpmPeer::from_announce_with_metadata(counting_hash(), terms, clock);
  // The announce names no sync limit, so the transfer limit is used for it. The bare announce
  // below has neither, and both stay absent.
  EXPECT_EQ(peer.propagation_sync_limit, 128.0);
  EXPECT_EQ(peer.peering_cost, 18);
  EXPECT_TRUE(peer.autopeered && peer.alive && !peer.is_static);
  EXPECT_EQ(peer.metadata, (PeerMetadata{{2, Bytes{2}}}));
  EXPECT_EQ(peer.last_heard, kLoadTime);
  EXPECT_EQ(peer.peering_timebase, 100.0);

  PeerAnnounceTerms bare;
  bare.timebase = 1.0;
  EpmPeer none = EpmPeer::from_announce_with_metadata(counting_hash(), bare, clock);
  EXPECT_FALSE(none.propagation_transfer_limit);
  EXPECT_FALSE(none.propagation_sync_limit);
  EXPECT_FALSE(none.metadata);

  // Equal timebase: nothing changes.
  peer.peering_key = PeeringKey{all<32>(1), 20};
  peer.mark_offer_generation_processed(9);
  // A lower generation does not move the mark back; 9 is still expected further down.
  peer.mark_offer_generation_processed(4);
  peer.begin_sync(clock);
  // Gives the peer a backoff and an unreachable count, so that a refresh that wrongly took effect
  // would be visible.
  peer.sync_failed(clock);
  const Bytes before = peer.to_bytes_with_handled();
  PeerAnnounceTerms raised = terms;
  raised.peering_cost = 21;
  EXPECT_FALSE(peer.refresh_from_announce_with_metadata(raised, clock));
  EXPECT_EQ(peer.to_bytes_with_handled(), before);
  // Backoff and generation are checked directly because a loaded peer starts with both at zero, so
  // equal file bytes are no proof for them.
  EXPECT_EQ(peer.sync_backoff, 720.0);
  EXPECT_EQ(peer.processed_offer_generation, 9u);

  // Newer with the same terms: heard again, generation kept, key kept.
  clock.advance_secs(50);
  PeerAnnounceTerms same = terms;
  same.timebase = 200.0;
  // An announce without metadata clears what the peer held, and this alone does not reset the
  // offer generation.
  same.metadata.reset();
  ASSERT_TRUE(peer.refresh_from_announce_with_metadata(same, clock));
  EXPECT_EQ(peer.processed_offer_generation, 9u);
  EXPECT_TRUE(peer.peering_key);
  EXPECT_FALSE(peer.metadata);
  EXPECT_EQ(peer.unreachable_count, 0u);
  EXPECT_EQ(peer.sync_backoff, 0.0);
  EXPECT_EQ(peer.next_sync_attempt, 0.0);
  EXPECT_EQ(peer.last_heard, kLoadTime + 50);

  // A raised peering cost above the key's value drops the key and resets the generation.
  raised.timebase = 300.0;
  ASSERT_TRUE(peer.refresh_from_announce_with_metadata(raised, clock));
  EXPECT_FALSE(peer.peering_key);
  EXPECT_EQ(peer.processed_offer_generation, 0u);
  EXPECT_EQ(peer.peering_cost, 21);
}

TEST(RelayPeer, SyncBackoffAndLivenessFollowTheWallClock) {
  ManualClock clock(kLoadTime);
  EpmPeer peer(counting_hash(), clock);
  // Each attempt adds 720 seconds; the wait grows by steps and does not double. It is added when
  // the sync begins, so an attempt that simply breaks off has already been counted.
  for (double backoff : {720.0, 1440.0, 2160.0}) {
    clock.advance_secs(10);
    peer.begin_sync(clock);
    EXPECT_TRUE(peer.syncing);
    EXPECT_EQ(peer.sync_backoff, backoff);
    EXPECT_EQ(peer.last_sync_attempt, clock.now_f64());
    EXPECT_EQ(peer.next_sync_attempt, clock.now_f64() + backoff);
    // Ends the attempt but keeps the backoff, which is why the next round starts from the raised
    // value.
    peer.link_closed();
    EXPECT_FALSE(peer.syncing);
  }
  peer.sync_complete(clock);
  EXPECT_EQ(peer.sync_backoff, 0.0);
  EXPECT_EQ(peer.next_sync_attempt, 0.0);
  EXPECT_EQ(peer.last_sync, clock.now_f64());

  // heard clears the backoff but leaves the next attempt.
  peer.begin_sync(clock);
  // Saved before the failure and the contact, to show that neither of them moves the scheduled
  // attempt.
  const double next = peer.next_sync_attempt;
  peer.sync_failed(clock);
  peer.heard(clock);
  EXPECT_EQ(peer.sync_backoff, 0.0);
  EXPECT_EQ(peer.next_sync_attempt, next);
  EXPECT_EQ(peer.unreachable_count, 0u);

  // alive stays at exactly 14 days unheard and falls one second later.
  const double heard_at = peer.last_heard;
  // 14 * 86400 = 1209600 seconds. Liveness is judged when a sync fails, so the clock change alone
  // does not alter `alive`.
  clock.set_wall(heard_at + 1'209'600.0);
  peer.sync_failed(clock);
  EXPECT_TRUE(peer.alive);
  EXPECT_EQ(peer.unreachable_count, 1u);
  clock.set_wall(heard_at + 1'209'601.0);
  peer.sync_failed(clock);
  EXPECT_FALSE(peer.alive);
  EXPECT_EQ(peer.unreachable_count, 2u);
  // One contact is enough to bring a dead peer back.
  peer.heard(clock);
  EXPECT_TRUE(peer.alive);
}

TEST(RelayPeer, OfferPolicySnapshotAndItsMergeBack) {
  ManualClock clock(kLoadTime);
  struct Cost {
    std::optional<std::uint8_t> cost, flexibility;
    std::uint8_t minimum;
  } costs[] = {{2, 3, 0}, {16, std::nullopt, 13}, {std::nullopt, 5, 0}, {16, 0, 16}, {255, 255, 0}};
  // The minimum is cost less flexibility, not below zero: 2 - 3 gives 0 and 16 - 0 gives 16. A
  // missing flexibility counts as 3, so 16 gives 13, which is why zero and absent must be kept
  // apart. Without a cost the minimum is 0.
  for (const auto& c : costs) {
    EpmPeer peer(counting_hash(), clock);
    peer.stamp_cost = c.cost;
    peer.stamp_cost_flexibility = c.flexibility;
    EXPECT_EQ(OutboundOfferPolicy::from(peer).minimum_stamp_value, c.minimum);
  }

  EpmPeer peer(counting_hash(), clock);
  peer.peering_timebase = 50.0;
  peer.peering_key = PeeringKey{all<32>(7), 17};  // below the default cost of 18
  peer.add_handled_message(all<32>(1));
  OutboundOfferPolicy weak = OutboundOfferPolicy::from(peer);
  // A key below the cost is left out of the snapshot, but its presence and value are still
  // recorded.
  EXPECT_TRUE(weak.peering_key.empty());
  EXPECT_TRUE(weak.peering_key_present);
  EXPECT_EQ(weak.peering_key_value, 17u);
  weak.handled_ids.insert(all<32>(2));
  // Both timebases are 50, so the terms are merged: the peer loses its too weak key, and the
  // handled ids of both sides are joined.
  weak.apply_to_peer(peer);
  EXPECT_FALSE(peer.peering_key);
  EXPECT_EQ(peer.handled_ids.size(), 2u);

  // Exactly the default cost, which is enough for the key to be usable.
  peer.peering_key = PeeringKey{all<32>(7), 18};
  OutboundOfferPolicy usable = OutboundOfferPolicy::from(peer);
  EXPECT_EQ(usable.peering_key, Bytes(32, 7));
  usable.stamp_cost = 9;
  usable.handled_ids.insert(all<32>(3));
  // An older timebase only adds handled ids.
  peer.peering_timebase = 60.0;
  peer.peering_key.reset();
  usable.apply_to_peer(peer);
  EXPECT_FALSE(peer.stamp_cost);
  EXPECT_FALSE(peer.peering_key);
  EXPECT_EQ(peer.handled_ids.size(), 3u);
  EXPECT_EQ(peer.peering_timebase, 60.0);
  // A newer one copies the terms and the key back.
  usable.peering_timebase = 60.0;
  usable.apply_to_peer(peer);
  EXPECT_EQ(peer.stamp_cost, 9);
  EXPECT_EQ(peer.peering_key, (PeeringKey{all<32>(7), 18}));
}

TEST(RelayPeer, PeeringKeyIsSearchedOnceAndValidates) {
  ManualClock clock(kLoadTime);
  const auto first = all<16>(0x42), second = all<16>(0x24);
  std::array<std::uint8_t, 32> material{};
  // The key is bound to both hashes joined in the order they are passed to generate_peering_key,
  // 32 bytes in all.
  std::copy(first.begin(), first.end(), material.begin());
  std::copy(second.begin(), second.end(), material.begin() + 16);

  EpmPeer peer(counting_hash(), clock);
  // A low cost keeps the search short; the default is 18.
  peer.peering_cost = 8;
  ASSERT_TRUE(peer.generate_peering_key(first, second));
  ASSERT_TRUE(peer.peering_key);
  // The search stops at a stamp that meets the cost, and its value may turn out higher.
  EXPECT_GE(peer.peering_key->value, 8u);
  EXPECT_TRUE(validate_peering_key(material, peer.peering_key->stamp, 8));
  EXPECT_TRUE(peer.has_usable_peering_key());

  // A key already held is kept, even below the cost.
  EpmPeer held(counting_hash(), clock);
  held.peering_key = PeeringKey{all<32>(0xff), 0};
  // A true result means that a key is held, not that it is good enough: this one has value 0
  // against the default cost of 18. Callers have to ask has_usable_peering_key as well.
  EXPECT_TRUE(held.generate_peering_key(first, second));
  EXPECT_EQ(held.peering_key, (PeeringKey{all<32>(0xff), 0}));
  EXPECT_FALSE(held.has_usable_peering_key());

  // A cost beyond the search's limit gives up without a key.
  EpmPeer unreachable(counting_hash(), clock);
  // The search has to return false without storing a partial result, so the peer remains without a
  // key.
  unreachable.peering_cost = 200;
  EXPECT_FALSE(unreachable.generate_peering_key(first, second));
  EXPECT_FALSE(unreachable.peering_key);
}

}  // namespace
}  // namespace epistra::message::peer_test
