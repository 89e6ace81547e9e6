/*
 * Exercises the MessagePack codec through its tree decoder and encoder, its pull reader, its
 * writer and its record field accessors. The table from canonical_cases is shared: one test
 * decodes and re-encodes it, one cuts it short, and one checks that the pull reader gives the same
 * values as the tree decoder. Other tests feed hand-written hex to pin down error kinds and
 * offsets for oversized, too deep, truncated or malformed input. The last test exchanges bytes
 * with a Python script, so the codec is not judged only against itself.
 */
#include "cvn/platform/msgpack.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"

namespace msgpack_test {

using namespace cvn::platform;
using namespace cvn::platform::msgpack;
using cvn::Bytes;
using Kind = MsgpackError::Kind;

namespace {

// The byte bound comes first, 16777216, then the nesting bound, 1024. The longest canonical case
// is 65542 bytes, far below the first, so a refusal under these limits comes from the bytes
// themselves.
constexpr Limits kLimits{1 << 24, 1024};

Bytes h(std::string_view text) {
  auto b = hex::decode(text);
  // A mistyped literal is recorded as a failure but the test goes on with an empty buffer, so a
  // second failure may follow from the missing bytes.
  if (!b) ADD_FAILURE() << "bad hex in test: " << text;
  return b.value_or(Bytes{});
}

// `prefix` followed by `n` copies of `fill`.
Bytes with_body(std::string_view prefix, std::size_t n, std::uint8_t fill = 0x61) {
  // The prefix must already carry the length: da0100 announces 0x0100 = 256 bytes, so n has to be
  // 256. Nothing here checks that the two agree.
  Bytes out = h(prefix);
  out.insert(out.end(), n, fill);
  return out;
}

// A container header followed by `n` elements (each `element`).
Bytes with_elements(std::string_view header, std::size_t n, std::string_view element) {
  Bytes out = h(header);
  Bytes e = h(element);
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// Map header then `n` entries with distinct fixint keys and nil values.
Bytes with_entries(std::string_view header, std::size_t n) {
  Bytes out = h(header);
  for (std::size_t i = 0; i < n; ++i) {
    // The raw byte i is a fixint only up to 127. At 128 the byte 0x80 would read as an empty map,
    // so n must not exceed 128; the cases use 15 and 16.
    out.push_back(static_cast<std::uint8_t>(i));
    out.push_back(0xc0);
  }
  return out;
}

// The bytes serve as input and as the expected re-encoding, so an entry written in a longer form
// than needed would fail the round trip.
struct Canonical {
  const char* name;
  Bytes bytes;
};

// Every type in its canonical (shortest) form, with the boundaries of each width.
std::vector<Canonical> canonical_cases() {
  // Neighbouring entries sit on either side of a width change: 255 fits uint8 as ccff, while 256
  // moves to uint16 as cd0100. Below zero, -32 is the single byte e0 and -33 needs int8 as d0df.
  return {
      {"nil", h("c0")},
      {"false", h("c2")},
      {"true", h("c3")},
      {"fixint 0", h("00")},
      {"fixint 127", h("7f")},
      {"uint8 128", h("cc80")},
      {"uint8 255", h("ccff")},
      {"uint16 256", h("cd0100")},
      {"uint16 65535", h("cdffff")},
      {"uint32 65536", h("ce00010000")},
      {"uint32 max", h("ceffffffff")},
      {"uint64 2^32", h("cf0000000100000000")},
      {"uint64 max", h("cfffffffffffffffff")},
      {"negative fixint -1", h("ff")},
      {"negative fixint -32", h("e0")},
      {"int8 -33", h("d0df")},
      {"int8 -128", h("d080")},
      {"int16 -129", h("d1ff7f")},
      {"int16 -32768", h("d18000")},
      {"int32 -32769", h("d2ffff7fff")},
      {"int32 min", h("d280000000")},
      {"int64 below int32", h("d3ffffffff7fffffff")},
      {"int64 min", h("d38000000000000000")},
      {"float32 1.5", h("ca3fc00000")},
      {"float32 -0", h("ca80000000")},
      {"float64 1.5", h("cb3ff8000000000000")},
      {"float64 nan", h("cb7ff8000000000000")},
      {"fixstr empty", h("a0")},
      {"fixstr 31", with_body("bf", 31)},
      {"str8 32", with_body("d920", 32)},
      {"str8 255", with_body("d9ff", 255)},
      {"str16 256", with_body("da0100", 256)},
      {"str16 65535", with_body("daffff", 65535)},
      {"str32 65536", with_body("db00010000", 65536)},
      {"bin8 empty", h("c400")},
      {"bin8 255", with_body("c4ff", 255, 0x00)},
      {"bin16 256", with_body("c50100", 256, 0xff)},
      {"bin32 65536", with_body("c600010000", 65536, 0x01)},
      {"fixarray empty", h("90")},
      {"fixarray 15", with_elements("9f", 15, "c3")},
      {"array16 16", with_elements("dc0010", 16, "01")},
      {"array16 65535", with_elements("dcffff", 65535, "c0")},
      {"array32 65536", with_elements("dd00010000", 65536, "c0")},
      {"fixmap empty", h("80")},
      {"fixmap nested", h("82a16101a162920102")},
      {"fixmap 15", with_entries("8f", 15)},
      {"map16 16", with_entries("de0010", 16)},
      {"fixext1", h("d40101")},
      {"fixext2", h("d5020102")},
      {"fixext4", h("d6ff01020304")},
      {"fixext8", h("d7050102030405060708")},
      {"fixext16", with_body("d880", 16, 0x07)},
      {"ext8 empty", h("c70005")},
      {"ext8 3", h("c70301aabbcc")},
      {"ext16 256", with_body("c8010001", 256)},
      {"ext32 65536", with_body("c90001000001", 65536)},
      {"mixed record", h("93a3616263c403010203cb41d954fc40000000")},
  };
}

Bytes nested_arrays(std::size_t depth) {
  // One-element arrays wrap an empty one, so depth 3 gives 91 91 90. The depth must be at least 1,
  // because depth - 1 is unsigned and would wrap at 0.
  Bytes b(depth - 1, 0x91);
  b.push_back(0x90);
  return b;
}

}  // namespace

TEST(MsgpackValue, DecodeThenEncodeKeepsCanonicalBytes) {
  for (const auto& c : canonical_cases()) {
    auto v = decode(c.bytes, kLimits);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    // Bytes are compared rather than values, so an encoder that chose a wider form for the same
    // number would fail here.
    EXPECT_EQ(encode(*v), c.bytes) << c.name;
  }
}

TEST(MsgpackReader, TruncatedInputOfEveryKindIsAnError) {
  for (const auto& c : canonical_cases()) {
    // Every strict prefix (all of them for short encodings, a sample around the header and the
    // end for long ones).
    std::vector<std::size_t> cuts;
    for (std::size_t n = 0; n < c.bytes.size() && n < 16; ++n) cuts.push_back(n);
    // For "str8 32", 34 bytes long, this adds cuts at 17 and 33; the second leaves just one byte
    // missing.
    if (c.bytes.size() > 16) cuts.insert(cuts.end(), {c.bytes.size() / 2, c.bytes.size() - 1});
    for (std::size_t n : cuts) {
      auto v = decode(cvn::ByteSpan(c.bytes).first(n), kLimits);
      ASSERT_FALSE(v) << c.name << " cut at " << n;
      // Either kind is accepted, because a cut can fall inside a header or leave a whole header
      // that announces more than what remains.
      EXPECT_TRUE(v.error().kind() == Kind::Truncated || v.error().kind() == Kind::LengthExceedsInput)
          << c.name << " cut at " << n << ": " << v.error().message();
    }
  }
}

TEST(MsgpackReader, AcceptsNesting1024AndRefuses1025) {
  auto ok = decode(nested_arrays(1024), {1 << 20, 1024});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(encode(*ok), nested_arrays(1024));

  auto deep = decode(nested_arrays(1025), {1 << 20, 1024});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), Kind::DepthExceeded);
  // The 1024 bytes of 0x91 fill offsets 0 to 1023, so the offset names the header that opens level
  // 1025, not the start of the input.
  EXPECT_EQ(deep.error().offset(), 1024u);

  // Maps count the same way: a map holding 1024 nested arrays is 1025 deep.
  Bytes in_map = h("81a161");
  auto arrays = nested_arrays(1024);
  in_map.insert(in_map.end(), arrays.begin(), arrays.end());
  auto map_deep = decode(in_map, {1 << 20, 1024});
  ASSERT_FALSE(map_deep);
  EXPECT_EQ(map_deep.error().kind(), Kind::DepthExceeded);

  // A scalar needs no depth at all.
  EXPECT_TRUE(decode(h("01"), {16, 0}));
  // Even an empty array takes one level, so the check has to come with the header and not with the
  // first element.
  EXPECT_EQ(decode(h("90"), {16, 0}).error().kind(), Kind::DepthExceeded);
}

// Under AddressSanitizer an allocation sized from these headers (2^32-1 values) would abort the
// test, so passing shows the headers were refused before anything was allocated for them.
TEST(MsgpackReader, RefusesHugeLengthHeadersBeforeAllocating) {
  // The last two entries are less direct. The outer array of 2 is plausible with six bytes behind
  // it, so the inner header has to be refused; the map announces 2 entries, at least 4 bytes, with
  // only 3 left.
  const std::pair<const char*, Bytes> cases[] = {
      {"array32", h("ddffffffff01")},
      {"map32", h("dfffffffff0101")},
      {"str32", h("dbffffffff6162")},
      {"bin32", h("c6ffffffff0102")},
      {"ext32", h("c9ffffffff0101")},
      {"array32 in array32", h("dd00000002ddffffffff00")},
      {"map16 with odd bytes", h("de0002010203")},
  };
  for (const auto& [name, bytes] : cases) {
    auto v = decode(bytes, kLimits);
    ASSERT_FALSE(v) << name;
    EXPECT_TRUE(v.error().kind() == Kind::LengthExceedsInput || v.error().kind() == Kind::Truncated)
        << name << ": " << v.error().message();
  }
  // The loop above has already asserted that these same bytes fail, so calling error() without
  // another check is valid.
  auto arr = decode(h("ddffffffff01"), kLimits);
  EXPECT_EQ(arr.error().kind(), Kind::LengthExceedsInput);
  EXPECT_EQ(arr.error().offset(), 0u);
  EXPECT_NE(arr.error().message().find("4294967295"), std::string::npos) << arr.error().message();
  EXPECT_EQ(decode(h("dfffffffff0101"), kLimits).error().kind(), Kind::LengthExceedsInput);

  // Headers nested almost to the depth limit, each announcing nearly the whole rest of the input
  // (so each passes the length check): reserving what they announce would take about 190 GB, so
  // allocation must follow the elements that really decode (here the first one is invalid).
  Bytes chain;
  for (int i = 0; i < 1000; ++i) {
    // 4000000 is 0x003d0900, written big-endian as 00 3d 09 00 after the marker dd. A thousand
    // such headers take 5000 bytes and stay under the nesting limit of 1024.
    const std::uint32_t n = 4000000;
    chain.insert(chain.end(), {0xdd, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  // The innermost header is followed by exactly the 4000000 bytes it announces, and the outer ones
  // by more. With fewer filler bytes the length check would refuse the chain first and the
  // allocation would go untested.
  chain.resize(chain.size() + 4000000, 0xc1);
  auto nested = decode(chain, {1 << 24, 1024});
  ASSERT_FALSE(nested);
  // This kind shows that all 1000 headers passed the length and depth checks and that decoding
  // stopped at the first 0xc1.
  EXPECT_EQ(nested.error().kind(), Kind::InvalidMarker);
}

TEST(MsgpackReader, ByteBoundTrailingBytesAndInvalidMarker) {
  // Whole-input decode: the input itself must fit the bound and hold exactly one value.
  auto big = decode(with_body("d920", 32), {33, 8});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), Kind::TooLarge);
  // The encoding is 34 bytes, two of header and 32 of text: a bound of 33 is one short, and 34
  // shows that the bound is inclusive.
  EXPECT_TRUE(decode(with_body("d920", 32), {34, 8}));

  auto trailing = decode(h("01c0"), kLimits);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind(), Kind::TrailingBytes);
  EXPECT_EQ(trailing.error().offset(), 1u);

  auto marker = decode(h("91c1"), kLimits);
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error().kind(), Kind::InvalidMarker);
  // The offset points at the bad byte inside the array, not at the array's header at 0.
  EXPECT_EQ(marker.error().offset(), 1u);
  EXPECT_FALSE(decode({}, kLimits));
}

TEST(MsgpackReader, DecodePrefixReportsBytesUsed) {
  // Three parts back to back: 92 01 02 is the first record, 93 a1 61 02 03 the second, and c0 ff
  // ff is left over.
  Bytes records = h("92010293a1610203c0ffff");
  auto first = decode_prefix(records, kLimits);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->consumed, 3u);
  EXPECT_EQ(first->value, Value(Value::Array{1, 2}));
  // The caller steps through a stream by advancing by the consumed count of the previous record,
  // here 3.
  auto second = decode_prefix(cvn::ByteSpan(records).subspan(3), kLimits);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->consumed, 5u);

  // The bound applies to the value, not to what follows it.
  EXPECT_TRUE(decode_prefix(records, {3, 8}));
  // The first record needs 3 bytes and all of them are present, so a bound of 2 must give TooLarge
  // and not Truncated.
  auto over = decode_prefix(records, {2, 8});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::TooLarge);
  // Cut short within the bound is still truncation.
  EXPECT_EQ(decode_prefix(h("9201c4"), {100, 8}).error().kind(), Kind::Truncated);
}

// Rebuilds a value from the pull reader's items, to compare with the tree decoder.
static std::expected<Value, MsgpackError> pull_value(PullReader& r, std::size_t depth) {
  // For an array or map, next gives only the header with its count; the children are the following
  // items and must be pulled one level deeper. The recursion therefore leaves the reader just past
  // the whole value.
  auto item = r.next(depth);
  if (!item) return std::unexpected(item.error());
  // Despite its name this copies the bytes into an owned buffer.
  auto view = [](cvn::ByteSpan b) { return Bytes(b.begin(), b.end()); };
  switch (item->type) {
    case Value::Type::Array: {
      // No space is reserved from count, so memory grows only with elements that were really read.
      Value::Array out;
      for (std::uint64_t i = 0; i < item->count; ++i) {
        auto v = pull_value(r, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return Value(std::move(out));
    }
    case Value::Type::Map: {
      Value::Map out;
      // The count is in entries, so a map of 2 takes four pulls, each key directly before its
      // value.
      for (std::uint64_t i = 0; i < item->count; ++i) {
        auto k = pull_value(r, depth + 1);
        if (!k) return k;
        auto v = pull_value(r, depth + 1);
        if (!v) return v;
        // Entries keep their order and duplicates, which the comparison with the tree decoder
        // relies on.
        out.emplace_back(std::move(*k), std::move(*v));
      }
      return Value(std::move(out));
    }
    case Value::Type::Str: return Value(std::string(item->bytes.begin(), item->bytes.end()));
    case Value::Type::Bin: return Value(view(item->bytes));
    case Value::Type::Ext: return Value::ext(item->ext_type, item->bytes);
    // The remaining types have no bytes or children to collect, so the item's scalar is already
    // the result.
    default: return item->scalar;
  }
}

// The pull reader sees what the tree decoder sees: the same values, the same bytes used, and the
// same refusals (truncation, nesting, huge headers, the byte bound), item by item.
TEST(MsgpackPullReader, AgreesWithTheTreeDecoder) {
  for (const auto& c : canonical_cases()) {
    PullReader items(c.bytes, kLimits);
    auto v = pull_value(items, 0);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    // This also runs for the NaN case, so it depends on Value treating equal NaNs as equal, unlike
    // a plain double comparison.
    EXPECT_EQ(*v, decode(c.bytes, kLimits).value()) << c.name;
    EXPECT_EQ(items.pos(), c.bytes.size()) << c.name;
    // A fresh reader is needed because the first one already stands at the end of the input.
    PullReader skipper(c.bytes, kLimits);
    ASSERT_TRUE(skipper.skip(0)) << c.name;
    EXPECT_EQ(skipper.pos(), c.bytes.size()) << c.name;
    for (std::size_t n = 0; n < c.bytes.size() && n < 16; ++n) {
      EXPECT_FALSE(PullReader(cvn::ByteSpan(c.bytes).first(n), kLimits).skip(0)) << c.name << " cut at " << n;
    }
  }
  EXPECT_TRUE(PullReader(nested_arrays(1024), {1 << 20, 1024}).skip(0));
  // The temporary buffer lives until the end of this statement, which covers the whole skip; only
  // the result is kept.
  auto deep = PullReader(nested_arrays(1025), {1 << 20, 1024}).skip(0);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), Kind::DepthExceeded);
  EXPECT_EQ(deep.error().offset(), 1024u);
  // Depth counts from where the value sits.
  EXPECT_EQ(PullReader(nested_arrays(1024), {1 << 20, 1024}).skip(1).error().kind(), Kind::DepthExceeded);

  // Here next alone refuses the header, before a caller could loop over its count.
  EXPECT_EQ(PullReader(h("ddffffffff01"), kLimits).next(0).error().kind(), Kind::LengthExceedsInput);
  EXPECT_EQ(PullReader(h("dfffffffff0101"), kLimits).skip(0).error().kind(), Kind::LengthExceedsInput);
  EXPECT_EQ(PullReader(h("91c1"), kLimits).skip(0).error().kind(), Kind::InvalidMarker);
  EXPECT_EQ(PullReader(with_body("d920", 32), {33, 8}).skip(0).error().kind(), Kind::TooLarge);
  EXPECT_TRUE(PullReader(with_body("d920", 32), {34, 8}).skip(0));

  // Items of a map one at a time; what follows the value is left alone.
  const Bytes two = h("82a16101a162c40102ff");
  PullReader r(two, kLimits);
  auto map = r.next(0).value();
  EXPECT_EQ(map.type, Value::Type::Map);
  EXPECT_EQ(map.count, 2u);
  EXPECT_EQ(r.next(1).value().bytes.size(), 1u);
  EXPECT_EQ(r.next(1).value().scalar, Value(1));
  // Steps over the key "b", showing that skip and next can be mixed on one reader as long as the
  // depth passed is that of the item.
  ASSERT_TRUE(r.skip(1));
  auto bin = r.next(1).value();
  EXPECT_EQ(bin.type, Value::Type::Bin);
  EXPECT_EQ(Bytes(bin.bytes.begin(), bin.bytes.end()), (Bytes{0x02}));
  // The map takes 9 of the 10 bytes, so the reader stops in front of the trailing ff.
  EXPECT_EQ(r.pos(), 9u);
}

TEST(MsgpackWriter, WritesExactlyTheTypeAndWidthAsked) {
  struct Case {
    const char* name;
    Bytes got;
    const char* want;
  };
  const Bytes raw{0x61, 0x62};
  // Several entries pin down a choice of form. 200 is above 127 and becomes cc c8 even from a
  // signed call, a map of 65536 no longer fits 16 bits and gets df, and raw keeps cd0001 although
  // 1 would fit in one byte.
  const Case cases[] = {
      {"str", Writer().str("ab").take(), "a26162"},
      {"bin", Writer().bin(raw).take(), "c4026162"},
      {"f64 of a whole number", Writer().f64(1.0).take(), "cb3ff0000000000000"},
      {"f32", Writer().f32(1.0f).take(), "ca3f800000"},
      {"signed positive uses the shortest unsigned form", Writer().int64(200).take(), "ccc8"},
      {"signed small", Writer().int64(5).take(), "05"},
      {"signed -1", Writer().int64(-1).take(), "ff"},
      {"unsigned 0", Writer().uint64(0).take(), "00"},
      {"headers", Writer().array_header(2).map_header(0).nil().take(), "9280c0"},
      {"array16 header", Writer().array_header(16).take(), "dc0010"},
      {"map32 header", Writer().map_header(65536).take(), "df00010000"},
      {"ext", Writer().ext(-1, raw).take(), "d5ff6162"},
      {"raw is verbatim", Writer().array_header(1).raw(h("cd0001")).take(), "91cd0001"},
      {"Value double is f64", encode(Value(0.5)), "cb3fe0000000000000"},
      {"Value float is f32", encode(Value(0.5f)), "ca3f000000"},
      {"Value bytes are bin", encode(Value(Bytes{1})), "c40101"},
      {"Value text is str", encode(Value("a")), "a161"},
      {"Value negative", encode(Value(std::int64_t{-200})), "d1ff38"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex::encode(c.got), c.want) << c.name;
}

TEST(MsgpackValue, EqualityAndAccessors) {
  // Integers compare by value whatever type built them.
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint8_t{5}));
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_NE(Value(1.0f), Value(1.0));
  // NaN equals itself and the two zeros differ, the reverse of the built-in comparison. A decoded
  // value can thus be compared with its source without losing the sign of zero.
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_NE(Value(0.0), Value(-0.0));
  EXPECT_NE(Value("a"), Value(Bytes{0x61}));

  EXPECT_EQ(Value(-1).as_i64(), -1);
  EXPECT_FALSE(Value(-1).as_u64());
  EXPECT_FALSE(Value(std::numeric_limits<std::uint64_t>::max()).as_i64());
  // A float widens to double, but a double is not narrowed, even for 1.5 which a float holds
  // exactly. An integer is not taken as a double here, although required_field<double> accepts
  // one.
  EXPECT_EQ(Value(1.5f).as_f64(), 1.5);
  EXPECT_FALSE(Value(1.5).as_f32());
  EXPECT_FALSE(Value(3).as_f64());

  // The key "a" occurs twice with different values, so the lookup below shows that the first entry
  // wins.
  Value m(Value::Map{{"a", 1}, {"b", "x"}, {"a", 2}});
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("a"), Value(1));
  EXPECT_EQ(m.find("c"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
}

TEST(MsgpackFields, ReadRecordsStoredAsMapsOrArrays) {
  const Value as_map(Value::Map{{"name", "node"}, {"hops", 3}, {"hash", Bytes{1, 2}}, {"when", 1.5}});
  // The positions must match the indexes passed below: an array record is read by index, a map
  // record by name.
  const Value as_array(Value::Array{"node", 3, Bytes{1, 2}, 1.5});
  for (const Value* rec : {&as_map, &as_array}) {
    EXPECT_EQ(required_field<std::string>(*rec, "name", 0), "node");
    EXPECT_EQ(required_field<std::uint8_t>(*rec, "hops", 1), 3);
    EXPECT_EQ(required_field<Bytes>(*rec, "hash", 2), (Bytes{1, 2}));
    EXPECT_EQ(required_field<double>(*rec, "when", 3), 1.5);
    // Index 4 is one past the last of the four array elements, so the same call misses in both
    // layouts.
    auto missing = required_field<std::uint64_t>(*rec, "extra", 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::MissingField);
    EXPECT_EQ(missing.error().message(), "missing field: extra");
    auto wrong = required_field<std::string>(*rec, "hops", 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "field has the wrong type: hops");
    // A missing optional field is a success that holds nothing; the call itself fails only when a
    // value is there with the wrong type, as in the bool read below.
    auto absent = optional_field<std::uint64_t>(*rec, "extra", 4);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    EXPECT_FALSE(optional_field<bool>(*rec, "name", 0));
  }

  // Tolerated older forms: keys and bytes written as the other raw type, whole-number times, nil.
  const Value old(Value::Map{{Bytes{'h', 'o', 'p', 's'}, 300}, {"hash", "ab"}, {"when", 7}, {"opt", nullptr}});
  // Index 0 is passed for each field of this map, including those stored later, so only the key
  // can be what finds them.
  EXPECT_EQ(required_field<std::uint64_t>(old, "hops", 0), 300u);
  EXPECT_FALSE(required_field<std::uint8_t>(old, "hops", 0));  // out of range is a wrong type
  EXPECT_EQ(required_field<Bytes>(old, "hash", 0), (Bytes{'a', 'b'}));
  EXPECT_EQ(required_field<double>(old, "when", 0), 7.0);
  auto nil = optional_field<std::string>(old, "opt", 0);
  ASSERT_TRUE(nil);
  EXPECT_FALSE(nil->has_value());
  EXPECT_EQ(get_field(Value(5), "x", 0), nullptr);
}

TEST(MsgpackInterop, PythonReadsOursAndWeReadPythons) {
  // A record using every type the stored records use.
  const Value record(Value::Map{
      {"name", "node-1"},
      {"hash", Bytes{0x00, 0xff, 0x10}},
      {"small", 7},
      {"big", std::uint64_t{1} << 40},
      {"neg", -129},
      {"when", 1700000000.25},
      {"ok", true},
      {"none", nullptr},
      {"list", Value::Array{1, "two", Bytes{3}}},
  });
  // The record goes over as hex on the command line. Both the exit code and the word "ok" are
  // checked, so a script that ends quietly without checking does not pass.
  auto ours = cvn::test::run_python("msgpack_crosscheck.py", "check " + hex::encode(encode(record)));
  EXPECT_EQ(ours.exit_code, 0) << ours.output;
  EXPECT_NE(ours.output.find("ok"), std::string::npos) << ours.output;

  auto theirs = cvn::test::run_python("msgpack_crosscheck.py", "write");
  // Stops here on failure, since the output would then be an error text and not hex.
  ASSERT_EQ(theirs.exit_code, 0) << theirs.output;
  std::string text = theirs.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto bytes = hex::decode(text);
  ASSERT_TRUE(bytes) << theirs.output;
  auto v = decode(*bytes, kLimits);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, record);
  // Equal values are not enough: the bytes must match too, so both sides have to choose the same
  // widths and the same entry order.
  EXPECT_EQ(encode(*v), *bytes);
}

}  // namespace msgpack_test
