// The advertisement record: its exact map encoding (checked against Python's msgpack), the tolerant
// decoder with its refusals, the hash-map budget, and the digests of a resource.
#include <gtest/gtest.h>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/protocol/resource_adv.hpp"
#include "cvn/test/support.hpp"

namespace cvn::protocol::resource_adv_test {
namespace {

namespace msgpack = platform::msgpack;

// Checks the advertisement record from both ends: what pack writes, what unpack accepts or
// refuses, how a byte budget cuts the hash map, and how the digests are formed. sample() gives one
// record with a request id and 74 map hashes, and sample_entries() spells out the same record as
// key and value pairs. Tests change those entries by position, encode them with map_of and hand
// the bytes to unpack, so the decoder also meets maps that pack does not write. The positions in
// sample_entries() must therefore stay fixed, and its values must follow sample().
ResourceAdvertisement sample() {
  ResourceAdvertisement adv;
  adv.transfer_size = 70'000;
  adv.data_size = 65'536;
  adv.part_count = 151;
  for (std::size_t i = 0; i < 32; ++i) adv.resource_hash[i] = static_cast<std::uint8_t>(i);
  adv.random_hash = {0xde, 0xad, 0xbe, 0xef};
  adv.original_hash = adv.resource_hash;
  // One byte apart from resource_hash, so a codec that swaps h and o cannot pass the round trip.
  adv.original_hash[0] = 0xff;
  adv.segment_index = 2;
  adv.total_segments = 3;
  adv.request_id = Bytes(16, 0x5a);
  adv.flags = ResourceFlags{.encrypted = true, .compressed = false, .split = true, .is_request = false,
                            .is_response = true, .has_metadata = false};
  // 74 hashes of 4 bytes make 296 bytes, the most a 431-byte budget keeps; the byte values wrap
  // after 255.
  for (int i = 0; i < 74 * 4; ++i) adv.hashmap.push_back(static_cast<std::uint8_t>(i));
  return adv;
}

// A map with the given entries in the given order (keys are one-character strings).
Bytes map_of(const std::vector<std::pair<std::string, msgpack::Value>>& entries) {
  msgpack::Value::Map m;
  // Entries are appended as they come, so order and duplicate keys survive into the encoded bytes.
  for (const auto& [k, v] : entries) m.emplace_back(msgpack::Value(k), v);
  return msgpack::encode(msgpack::Value(std::move(m)));
}

// Tests index into this list: 0 is t, 2 is n, 3 is h, 4 is r, 8 is q, 9 is f and 10 is m.
std::vector<std::pair<std::string, msgpack::Value>> sample_entries() {
  const auto a = sample();
  return {{"t", a.transfer_size},
          {"d", a.data_size},
          {"n", a.part_count},
          {"h", msgpack::Value::bin(a.resource_hash)},
          {"r", msgpack::Value::bin(a.random_hash)},
          {"o", msgpack::Value::bin(a.original_hash)},
          {"i", a.segment_index},
          {"l", a.total_segments},
          {"q", msgpack::Value::bin(*a.request_id)},
          {"f", a.flags.to_byte()},
          {"m", msgpack::Value::bin(a.hashmap)}};
}

TEST(ResourceAdvertisement, PacksAnElevenEntryMapInKeyOrderAndRoundTrips) {
  const auto adv = sample();
  const Bytes packed = adv.pack();
  // 0x8B is the msgpack header of a map with eleven entries, 0x80 + 11.
  EXPECT_EQ(packed[0], 0x8B);
  EXPECT_EQ(packed, map_of(sample_entries()));
  EXPECT_EQ(adv.encoded_len(), packed.size());
  auto back = ResourceAdvertisement::unpack(packed);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, adv);

  // Without a request id, q is nil.
  auto plain = adv;
  plain.request_id.reset();
  auto decoded = msgpack::decode(plain.pack(), {4096, 8}).value();
  // The key must be there with a nil value; leaving it out would fail here, before is_nil is
  // called.
  ASSERT_NE(decoded.find("q"), nullptr);
  EXPECT_TRUE(decoded.find("q")->is_nil());
}

TEST(ResourceAdvertisement, DecodesWithPythonMsgpack) {
  const auto adv = sample();
  const auto hex = platform::hex::encode(adv.pack());
  auto result = test::run_python("resource_adv_crosscheck.py", hex);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "ok\n");
  auto without_q = adv;
  without_q.request_id.reset();
  without_q.flags = ResourceFlags{};
  // The suffix " noq" travels in the same string as the hex and marks the record without a request
  // id.
  result = test::run_python("resource_adv_crosscheck.py", platform::hex::encode(without_q.pack()) + " noq");
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST(ResourceAdvertisement, DecodingIgnoresOrderAndUnknownKeysAndTakesTheFirstEntry) {
  auto entries = sample_entries();
  // The full 296-byte map leaves less of the 431-byte limit than the extra entries below need,
  // about 15 bytes.
  entries[10].second = msgpack::Value::bin(Bytes(8, 3));  // room for the extra entries
  auto want = sample();
  want.hashmap = Bytes(8, 3);
  // After the reversal the real t still stands before the duplicate appended below, so the value
  // 70,000 must win over 1.
  std::reverse(entries.begin(), entries.end());
  entries.emplace_back("x", "extra");
  entries.emplace_back("t", 1);            // a later duplicate loses
  entries.emplace_back("tt", 5);           // longer keys do not count
  auto back = ResourceAdvertisement::unpack(map_of(entries));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, want);
}

TEST(ResourceAdvertisement, ReadsLooseFieldsTolerantly) {
  auto entries = sample_entries();
  entries[3].second = msgpack::Value(std::string(40, 'h'));  // h as a longer str: first 32 bytes
  entries[4].second = msgpack::Value::bin(Bytes(9, 0x01));    // r kept whole
  entries[8].second = msgpack::Value(7);                      // q of another type: absent
  // The two bits beyond the six flags are set as well and must not make the field invalid.
  entries[9].second = msgpack::Value(0xFF);                   // all six flags
  entries[10].second = msgpack::Value(true);                  // m of another type: empty
  auto back = ResourceAdvertisement::unpack(map_of(entries));
  ASSERT_TRUE(back.has_value()) << back.error();
  ResourceHash from_str;
  from_str.fill('h');
  EXPECT_EQ(back->resource_hash, from_str);
  EXPECT_EQ(back->random_hash, Bytes(9, 0x01));
  EXPECT_FALSE(back->request_id.has_value());
  EXPECT_EQ(back->flags, (ResourceFlags{true, true, true, true, true, true}));
  EXPECT_TRUE(back->hashmap.empty());
  // The map has no entry for the metadata size, so a decoded record reports 0.
  EXPECT_EQ(back->metadata_size, 0u);

  // The other loosened entries stay in place, so only the flags differ from the decode above.
  entries[9].second = msgpack::Value(-1);  // f not a non-negative integer: 0
  back = ResourceAdvertisement::unpack(map_of(entries));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->flags, ResourceFlags{});
}

// The counterpart of the tolerant reads: these fields have no fallback. A wrong type gives the
// same text as a missing key, while bytes that are too short get a text with both lengths.
TEST(ResourceAdvertisement, RefusesBadFieldsWithTheirTexts) {
  struct Case {
    std::size_t index;  // entry of sample_entries() to change
    std::optional<msgpack::Value> value;  // absent: remove the entry
    std::string text;
  };
  const std::vector<Case> cases = {
      {2, std::nullopt, "missing or invalid key: n"},
      {0, msgpack::Value(-5), "missing or invalid key: t"},
      {6, msgpack::Value("1"), "missing or invalid key: i"},
      {7, std::nullopt, "missing or invalid key: l"},
      {3, msgpack::Value::bin(Bytes(31, 0)), "h: expected 32 bytes, got 31"},
      {5, msgpack::Value(5), "missing or invalid key: o"},
      {4, msgpack::Value::bin(Bytes(3, 0)), "r: expected 4 bytes, got 3"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so exactly one entry is wrong and the error text can
    // only come from it.
    auto entries = sample_entries();
    if (c.value) {
      entries[c.index].second = *c.value;
    } else {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(c.index));
    }
    auto back = ResourceAdvertisement::unpack(map_of(entries));
    ASSERT_FALSE(back.has_value()) << c.text;
    EXPECT_EQ(back.error(), c.text);
  }
  // 0x93 starts a well-formed array of three, so decoding succeeds and the check for a map is what
  // refuses it.
  EXPECT_EQ(ResourceAdvertisement::unpack(Bytes{0x93, 1, 2, 3}).error(), "expected msgpack map");
  // The header promises eleven entries, but the input ends inside the first key, a one-character
  // string without its character.
  EXPECT_TRUE(ResourceAdvertisement::unpack(Bytes{0x8B, 0xa1}).error().starts_with("msgpack decode: "));
  EXPECT_TRUE(ResourceAdvertisement::unpack(Bytes{}).error().starts_with("msgpack decode: "));
}

TEST(ResourceAdvertisement, RefusesPlaintextsWhoseFrameExceedsTheMtu) {
  // Pad the map with an unknown entry until the plaintext has the wanted length.
  auto with_len = [](std::size_t target) {
    auto entries = sample_entries();
    // Swaps the 296-byte map for a single hash, which makes room for the padding entry that must
    // come last.
    entries.pop_back();
    entries.emplace_back("m", msgpack::Value::bin(Bytes(4, 1)));
    entries.emplace_back("x", msgpack::Value::bin(Bytes{}));
    Bytes b = map_of(entries);
    // The bin header grows with its length: shrink the padding until the total fits exactly.
    for (std::size_t pad = target - b.size(); b.size() != target && pad > 0; --pad) {
      // An empty bin has a 2-byte header, one above 255 bytes a 3-byte header. The first pad
      // therefore overshoots by one: for a target of 431 it gives 432, and the next smaller pad
      // fits.
      entries.back().second = msgpack::Value::bin(Bytes(pad, 0));
      b = map_of(entries);
    }
    EXPECT_EQ(b.size(), target);
    return b;
  };
  EXPECT_TRUE(ResourceAdvertisement::unpack(with_len(431)).has_value());
  auto refused = ResourceAdvertisement::unpack(with_len(432));
  ASSERT_FALSE(refused.has_value());
  // Encryption takes the length down to a multiple of 16 and adds 64, then the header adds 19: 432
  // + 64 + 19 = 515, against 416 + 64 + 19 = 499 for 431 bytes.
  EXPECT_EQ(refused.error(), "resource control ResourceAdv requires 515 packet bytes, MTU is 500");
}

TEST(ResourceAdvertisement, BudgetLimitsTheMapHashes) {
  std::vector<MapHash> hashes(100);
  for (std::size_t i = 0; i < hashes.size(); ++i) hashes[i] = {static_cast<std::uint8_t>(i), 1, 2, 3};
  const ResourceHash h{};
  const Bytes r{1, 2, 3, 4};
  struct Case {
    std::size_t given;
    std::uint64_t budget;
    std::size_t kept;
  };
  // The cases fit a fixed reserve of 134 bytes before the first hash: (431 - 134) / 4 gives 74
  // whole hashes, 138 leaves room for one, and a budget below the reserve gives none instead of
  // wrapping.
  for (const auto& c : {Case{100, 431, 74}, Case{100, 134, 0}, Case{100, 0, 0}, Case{100, 138, 1}, Case{10, 431, 10}}) {
    const std::vector<MapHash> given(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(c.given));
    auto adv = ResourceAdvertisement::with_metadata_size(1, 2, 3, h, r, {}, given, c.budget, 9);
    auto kept = adv.get_map_hashes();
    ASSERT_EQ(kept.size(), c.kept) << c.budget;
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), hashes.begin()));
    // Without further details the record describes a single resource: its own hash is also the
    // original one, and it is segment 1 of 1.
    EXPECT_EQ(adv.original_hash, h);
    EXPECT_EQ(adv.segment_index, 1u);
    EXPECT_EQ(adv.total_segments, 1u);
    EXPECT_FALSE(adv.request_id.has_value());
    EXPECT_EQ(adv.metadata_size, 9u);
  }
  ResourceAdvertisement ragged;
  // 11 bytes hold two whole hashes; the 3 left over are dropped.
  ragged.hashmap = Bytes(11, 7);
  EXPECT_EQ(ragged.get_map_hashes().size(), 2u);
}

TEST(ResourceDigests, AreTheDocumentedHashes) {
  const Bytes part{'p', 'a', 'r', 't'};
  const Bytes random{9, 8, 7, 6};
  Bytes joined = part;
  joined.insert(joined.end(), random.begin(), random.end());
  const auto full = crypto::sha256(joined);
  // A map hash is the first 4 bytes of SHA-256 over the part followed by the random hash.
  const MapHash mh = get_map_hash(part, random);
  EXPECT_TRUE(std::equal(mh.begin(), mh.end(), full.begin()));
  EXPECT_EQ(compute_resource_hash(part, random), full);
  const auto rh = compute_resource_hash(part, random);
  Bytes proof_in = part;
  // The proof hashes the data followed by the resource hash, not by the random hash, so it can
  // only be formed once the resource hash is known.
  proof_in.insert(proof_in.end(), rh.begin(), rh.end());
  EXPECT_EQ(compute_expected_proof(part, rh), crypto::sha256(proof_in));
}

}  // namespace
}  // namespace cvn::protocol::resource_adv_test
