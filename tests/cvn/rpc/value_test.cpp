// The value codec: smallest forms on output, every input family, its error texts, the nesting
// bound and the pre-allocation bound.
#include <gtest/gtest.h>

#include <limits>

#include "cvn/rpc/value.hpp"
#include "rpc_test_util.hpp"

namespace cvn::rpc::value_test {
namespace {

using test::deser_text;
using test::hex;

// Decodes one value from offset 0 at depth 0. The cursor is dropped, so bytes left after the value
// go unnoticed here; tests that care about them call decode_msgpack_value with their own cursor.
std::expected<RpcValue, RpcError> decode(const Bytes& b) {
  std::size_t cursor = 0;
  return decode_msgpack_value(b, cursor, 0);
}

// A failed encode is recorded without stopping the test, and whatever reached out is returned. The
// streamed message is evaluated only on failure, so error() is not read on a result that holds a
// value.
Bytes encode(const RpcValue& v) {
  Bytes out;
  auto r = encode_msgpack_value(v, out);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

// Held as Int128 so that kU64Max + 1 and kI64Min - 1 can be formed below without overflow.
constexpr Int128 kU64Max = static_cast<Int128>(std::numeric_limits<std::uint64_t>::max());
constexpr Int128 kI64Min = static_cast<Int128>(std::numeric_limits<std::int64_t>::min());

TEST(RpcValueInt, SmallestFormAndBack) {
  struct Case {
    Int128 v;
    const char* bytes;
  };
  // Values sit on both sides of each width change: 127 is the single byte 7F, 128 needs CC plus
  // one byte; -32 is the single byte E0, -33 needs D0 plus one byte. Non-negative values take the
  // unsigned forms, so 128 is CC80 and not a signed 16-bit D10080.
  const Case cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "CC80"},
      {200, "CCC8"},
      {255, "CCFF"},
      {256, "CD0100"},
      {65535, "CDFFFF"},
      {65536, "CE00010000"},
      {4294967295, "CEFFFFFFFF"},
      {4294967296, "CF0000000100000000"},
      {kU64Max, "CFFFFFFFFFFFFFFFFF"},
      {-1, "FF"},
      {-32, "E0"},
      {-33, "D0DF"},
      {-128, "D080"},
      {-129, "D1FF7F"},
      {-32768, "D18000"},
      {-32769, "D2FFFF7FFF"},
      {-2147483648LL, "D280000000"},
      {-2147483649LL, "D3FFFFFFFF7FFFFFFF"},
      {kI64Min, "D38000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(encode(RpcValue::integer(c.v)), hex(c.bytes));
    EXPECT_EQ(decode(hex(c.bytes)).value(), RpcValue::integer(c.v));
  }
  // Wider input forms decode to the same integer as their smallest forms.
  EXPECT_EQ(decode(hex("CD0001")).value(), RpcValue::integer(1));
  // All 64 bits set in a signed form must read as -1, not as the largest unsigned value.
  EXPECT_EQ(decode(hex("D3FFFFFFFFFFFFFFFF")).value(), RpcValue::integer(-1));
  EXPECT_EQ(decode(hex("D07F")).value(), RpcValue::integer(127));
}

TEST(RpcValueInt, OutOfRangeRefusedOnEncode) {
  Bytes out;
  // Encodable integers run from -2^63 to 2^64-1. One step past either end is a serialization
  // error, with a different text for each end.
  auto big = encode_msgpack_value(RpcValue::integer(kU64Max + 1), out);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(test::ser_text(big.error()), "huge unsigned int");
  auto small = encode_msgpack_value(RpcValue::integer(kI64Min - 1), out);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(test::ser_text(small.error()), "huge signed int");
}

TEST(RpcValue, LengthFormsAtTheirBoundaries) {
  struct Case {
    const char* name;
    RpcValue v;
    // header_size is how many leading bytes of the output are compared with header: the type code
    // plus any big-endian length. For "str 32" that is D9 and 20, since 0x20 is 32.
    std::size_t header_size;
    const char* header;
  };
  auto list_of = [](std::size_t n) { return RpcValue::list(RpcValue::List(n, RpcValue::none())); };
  // Keys are the decimal strings "0", "1" and so on, so no two entries share a key.
  auto dict_of = [](std::size_t n) {
    RpcValue::Dict d;
    for (std::size_t i = 0; i < n; ++i) d.push_back({RpcDictKey::str(std::to_string(i)), RpcValue::none()});
    return RpcValue::dict(std::move(d));
  };
  // Byte strings have no one-byte header, so even an empty one takes C400. Arrays and maps have no
  // 8-bit length form: 15 entries fit in the type byte, while 16 go straight to a 16-bit count, as
  // in DC0010.
  const Case cases[] = {
      {"str 31", RpcValue::str(std::string(31, 'x')), 1, "BF"},
      {"str 32", RpcValue::str(std::string(32, 'x')), 2, "D920"},
      {"str 256", RpcValue::str(std::string(256, 'x')), 3, "DA0100"},
      {"str 65536", RpcValue::str(std::string(65536, 'x')), 5, "DB00010000"},
      {"bin 0", RpcValue::bytes({}), 2, "C400"},
      {"bin 255", RpcValue::bytes(Bytes(255, 1)), 2, "C4FF"},
      {"bin 256", RpcValue::bytes(Bytes(256, 1)), 3, "C50100"},
      {"bin 65536", RpcValue::bytes(Bytes(65536, 1)), 5, "C600010000"},
      {"array 15", list_of(15), 1, "9F"},
      {"array 16", list_of(16), 3, "DC0010"},
      {"array 65536", list_of(65536), 5, "DD00010000"},
      {"map 15", dict_of(15), 1, "8F"},
      {"map 16", dict_of(16), 3, "DE0010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = encode(c.v);
    // Only the header is compared as bytes; the contents are covered by the round trip on the next
    // line.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.header_size)), hex(c.header));
    EXPECT_EQ(decode(out).value(), c.v);
  }
}

TEST(RpcValue, MixedValuesRoundTripByteForByte) {
  const char* inputs[] = {
      "9201C3",  // [1, true]
      "C0", "C2",
      "CB3FF8000000000000",                          // 1.5
      "82A16101C402010281A161A162",                  // {"a": 1, b"\x01\x02": {"a": "b"}} (bytes key)
      "83A3676574AA706174685F7461626C65A86D61785F686F7073C0A17890",  // request-shaped map
  };
  // Each input is already in its smallest form with its map entries in a set order, so the encoder
  // must keep that order, and must keep a bytes key as bytes, to give back the same text.
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    auto v = decode(hex(in));
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(encode(*v), hex(in));
  }
  // Bytes after the value are left for the caller.
  std::size_t cursor = 0;
  const Bytes two = hex("01 02");
  EXPECT_EQ(decode_msgpack_value(two, cursor, 0).value(), RpcValue::integer(1));
  EXPECT_EQ(cursor, 1u);
}

TEST(RpcValue, Float32WidensAndIsWrittenAsFloat64) {
  auto v = decode(hex("CA3FC00000"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v.value(), RpcValue::real(1.5));
  // 1.5 is exact in both widths, so the comparisons need no tolerance. The five input bytes become
  // nine, because the value does not remember its original width.
  EXPECT_EQ(encode(*v), hex("CB3FF8000000000000"));
}

TEST(RpcValueDecode, ErrorTable) {
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  // 0x91 is an array of one element, so this is 129 arrays around the integer 1, one more than the
  // bound allows.
  Bytes nested_129(129, 0x91);
  nested_129.push_back(0x01);
  // Some rows pin the order of checks. "ext 32" is a lone type byte, yet the error names the code,
  // so the type is refused before its length is read. In "cut utf-8" the two promised bytes are
  // present, so the length check passes and the text check must catch the unfinished character.
  const Case cases[] = {
      {"empty", {}, "truncated msgpack"},
      {"int key", hex("810101"), "dictionary key is not a string or bytes"},
      {"nil key", hex("81C001"), "dictionary key is not a string or bytes"},
      {"str 10 with 3 left", hex("AA616263"), "truncated msgpack"},
      {"str8 length missing", hex("D9"), "truncated msgpack"},
      {"bin32 claims 4 GiB", hex("C6FFFFFFFF00"), "truncated msgpack"},
      {"uint64 short", hex("CF0102"), "truncated msgpack"},
      {"never used", hex("C1"), "unsupported msgpack type code 0xc1"},
      {"ext 8", hex("C70100"), "unsupported msgpack type code 0xc7"},
      {"ext 32", hex("C9"), "unsupported msgpack type code 0xc9"},
      {"fixext 1", hex("D40000"), "unsupported msgpack type code 0xd4"},
      {"fixext 16", hex("D8"), "unsupported msgpack type code 0xd8"},
      {"invalid utf-8", hex("A1FF"), "unpacked string is invalid utf-8"},
      {"utf-8 surrogate", hex("A3EDA080"), "unpacked string is invalid utf-8"},
      {"overlong utf-8", hex("A2C0AF"), "unpacked string is invalid utf-8"},
      {"cut utf-8", hex("A2E282"), "unpacked string is invalid utf-8"},
      // Reserving 2^32 entries would fail outright; only 1,024 are reserved before reading.
      {"array claims 2^32-1 entries", hex("DDFFFFFFFF0102"), "truncated msgpack"},
      {"map claims 2^32-1 pairs", hex("DFFFFFFFFFA16101"), "truncated msgpack"},
      {"nested 129", nested_129, "msgpack nesting too deep"},
      {"error inside a map value", hex("81A161C1"), "unsupported msgpack type code 0xc1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(deser_text(r.error()), c.error);
  }
  // The complete three-byte character is accepted, the counterpart to the cut one in the table.
  EXPECT_EQ(decode(hex("A3E282AC")).value(), RpcValue::str("\xE2\x82\xAC"));
}

TEST(RpcValueDecode, NestingBoundIs128Containers) {
  // Exactly at the bound: 128 one-element arrays around 0x2A, which is 42.
  Bytes nested(128, 0x91);
  nested.push_back(0x2A);
  auto v = decode(nested);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const RpcValue* inner = &*v;
  // Steps into the sole element once per array. inner points into v, so v must stay alive and
  // unchanged during the walk.
  for (int i = 0; i < 128; ++i) inner = &inner->as_list()->at(0);
  EXPECT_EQ(*inner, RpcValue::integer(42));
  // Maps count as containers too.
  Bytes maps;
  // Each round appends a one-entry map header and the key "k", whose value is the next round's
  // map. The nil added afterwards is the innermost value, under 129 maps.
  for (int i = 0; i < 129; ++i) maps.insert(maps.end(), {0x81, 0xA1, 0x6B});
  maps.push_back(0xC0);
  EXPECT_EQ(deser_text(decode(maps).error()), "msgpack nesting too deep");
}

TEST(RpcValueDecode, ByteReadersAdvanceAndRefuseShortInput) {
  // The groups mirror the reads: 1, 2, 4 and 8 bytes, 15 in all. The readers share one cursor, so
  // a wrong advance in one would also spoil the values after it.
  const Bytes b = hex("01 0203 04050607 08090A0B0C0D0E0F");
  std::size_t c = 0;
  EXPECT_EQ(read_u8(b, c).value(), 0x01);
  EXPECT_EQ(read_u16_be(b, c).value(), 0x0203);
  EXPECT_EQ(read_u32_be(b, c).value(), 0x04050607u);
  EXPECT_EQ(read_u64_be(b, c).value(), 0x08090A0B0C0D0E0Full);
  EXPECT_EQ(c, b.size());
  EXPECT_EQ(deser_text(read_u8(b, c).error()), "truncated msgpack");
  // Adding 4 to this cursor wraps round to 2, which would look like a valid end inside the 15
  // bytes. The separate error text shows that the wrap itself is detected.
  std::size_t far = std::numeric_limits<std::size_t>::max() - 1;
  EXPECT_EQ(deser_text(read_exact(b, far, 4).error()), "msgpack length overflow");
}

TEST(RpcValueAccess, DuplicateKeysKeptFirstWins) {
  // Two entries with the same key "a", holding 1 and then 2. Decoding keeps both, and the lookup
  // returns the earlier one.
  auto v = decode(hex("82A16101A16102"));
  ASSERT_TRUE(v.has_value());
  const auto& d = *v->as_dict();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(*dict_get(d, "a"), RpcValue::integer(1));
  EXPECT_EQ(dict_get(d, "b"), nullptr);
  // Byte-string keys are invisible to lookups by name.
  auto bk = decode(hex("81C401610A")).value();
  EXPECT_EQ(dict_get(*bk.as_dict(), "a"), nullptr);
}

TEST(RpcValueAccess, DictBytesAndIntAndFloatRules) {
  // d is a copy because the RpcValue it comes from is a temporary that ends with this statement; a
  // reference into it would dangle.
  const auto d = *RpcValue::dict({{"h", RpcValue::bytes({1, 2, 3})}, {"s", RpcValue::str("x")}}).as_dict();
  EXPECT_EQ(dict_bytes(d, "h").value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(deser_text(dict_bytes(d, "s").error()), "s is not bytes");
  EXPECT_EQ(deser_text(dict_bytes(d, "q").error()), "missing q");

  // Booleans count as 1 and 0, while the real 1.0 further down is refused even though it is a
  // whole number.
  EXPECT_EQ(legacy_required_int(RpcValue::boolean(true)).value(), 1);
  EXPECT_EQ(legacy_required_int(RpcValue::boolean(false)).value(), 0);
  EXPECT_EQ(legacy_required_int(RpcValue::integer(kI64Min)).value(), std::numeric_limits<std::int64_t>::min());
  // 2^64-1 is a valid RpcValue integer, so it decodes and encodes, but it does not fit the signed
  // 64-bit range required here. The text carries the full decimal value.
  EXPECT_EQ(deser_text(legacy_required_int(RpcValue::integer(kU64Max)).error()),
            "integer out of range: 18446744073709551615");
  EXPECT_EQ(deser_text(legacy_required_int(RpcValue::none()).error()), "expected integer");
  EXPECT_EQ(deser_text(legacy_required_int(RpcValue::real(1.0)).error()), "expected integer");

  // Integers and reals convert; a string is not parsed even when it spells a number. Failure is an
  // empty optional, not an error text.
  EXPECT_EQ(legacy_f64(RpcValue::integer(5)), 5.0);
  EXPECT_EQ(legacy_f64(RpcValue::real(2.5)), 2.5);
  EXPECT_EQ(legacy_f64(RpcValue::str("5")), std::nullopt);
  EXPECT_EQ(int128_to_string(kI64Min - 1), "-9223372036854775809");
}

}  // namespace
}  // namespace cvn::rpc::value_test
