// "/get" bodies read strictly: list and get requests, the size limit in every number form, and
// hostile bodies (wrong markers, id lengths, counts that the bytes cannot hold, trailing bytes).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cvn/platform/msgpack.hpp"
#include "epistra/propagation/get_request.hpp"

namespace epistra::propagation::get_request_test {
namespace {

namespace mp = cvn::platform::msgpack;
using cvn::Bytes;

// The parentheses pick the count-and-value constructor, so id_bytes(1, 31) is 31 bytes of 0x01.
// Braces would make a two-byte list instead. The length is a parameter so that rows can build ids
// one byte too short or too long.
Bytes id_bytes(std::uint8_t n, std::size_t len = 32) { return Bytes(len, n); }

TransientId id_of(std::uint8_t n) {
  TransientId t{};
  t.fill(n);
  return t;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes raw(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

// 0xC4 0x20 and 32 bytes of `n`.
Bytes bin_id(std::uint8_t n) { return cat({raw({0xc4, 0x20}), id_bytes(n)}); }

// One row: a body, the bound it is parsed under, and the parse expected from it. The last three
// columns are compared only when valid is true, so refused rows leave them empty.
struct Case {
  std::string name;
  Bytes body;
  std::uint64_t bound = 1000;
  bool valid = false;
  std::optional<std::vector<std::uint8_t>> wanted;  // seeds of the ids; absent: nil
  std::optional<std::vector<std::uint8_t>> had;
  std::optional<double> limit_bytes;
};

// Keeps nil and the empty list apart: absent seeds give nullopt, while an empty seed vector gives
// an engaged but empty id list. The comparison below relies on that difference.
std::optional<std::vector<TransientId>> ids_of(const std::optional<std::vector<std::uint8_t>>& seeds) {
  if (!seeds) return std::nullopt;
  std::vector<TransientId> out;
  for (auto s : *seeds) out.push_back(id_of(s));
  return out;
}

TEST(GetRequest, BodiesAsOneTable) {
  using V = std::vector<std::uint8_t>;
  // 69 bytes: one for the array header and 34 for each id, being the bin 8 marker, the length byte
  // and 32 bytes of content.
  const Bytes two_ids = mp::Writer().array_header(2).bin(id_bytes(1)).bin(id_bytes(2)).take();
  // A limit comes back multiplied by 1,000: 0x0a gives 10,000 and the uint 16 0x0100 gives
  // 256,000. The product has to stay finite, so 1e306 is refused because 1e309 no longer fits a
  // double. The three-byte list body fails at bound 4 and passes at bound 5, so the bound has to
  // cover more than the body's own length. In the id columns {} stands for nil and V{} for an
  // empty list.
  const std::vector<Case> cases = {
      {"list", raw({0x92, 0xc0, 0xc0}), 1000, true, {}, {}, {}},
      {"list with limit 10", raw({0x93, 0xc0, 0xc0, 0x0a}), 1000, true, {}, {}, 10000.0},
      {"limit 0", raw({0x93, 0xc0, 0xc0, 0x00}), 1000, true, {}, {}, 0.0},
      {"limit uint 16", raw({0x93, 0xc0, 0xc0, 0xcd, 0x01, 0x00}), 1000, true, {}, {}, 256000.0},
      {"limit int 8 positive", raw({0x93, 0xc0, 0xc0, 0xd0, 0x05}), 1000, true, {}, {}, 5000.0},
      {"limit float 32 0.5", raw({0x93, 0xc0, 0xc0, 0xca, 0x3f, 0x00, 0x00, 0x00}), 1000, true, {}, {}, 500.0},
      {"limit float 64 1.5", mp::Writer().array_header(3).nil().nil().f64(1.5).take(), 1000, true, {}, {}, 1500.0},
      {"limit -1", raw({0x93, 0xc0, 0xc0, 0xff}), 1000, false, {}, {}, {}},
      {"limit int 8 -1", raw({0x93, 0xc0, 0xc0, 0xd0, 0xff}), 1000, false, {}, {}, {}},
      {"limit \"10\"", raw({0x93, 0xc0, 0xc0, 0xa2, '1', '0'}), 1000, false, {}, {}, {}},
      {"limit nil", raw({0x93, 0xc0, 0xc0, 0xc0}), 1000, false, {}, {}, {}},
      {"limit true", raw({0x93, 0xc0, 0xc0, 0xc3}), 1000, false, {}, {}, {}},
      {"limit array", raw({0x93, 0xc0, 0xc0, 0x91, 0x01}), 1000, false, {}, {}, {}},
      {"limit NaN", mp::Writer().array_header(3).nil().nil().f64(std::nan("")).take(), 1000, false, {}, {}, {}},
      {"limit infinite", mp::Writer().array_header(3).nil().nil().f64(INFINITY).take(), 1000, false, {}, {}, {}},
      {"limit x 1000 overflows", mp::Writer().array_header(3).nil().nil().f64(1e306).take(), 1000, false, {}, {}, {}},
      {"limit cut", raw({0x93, 0xc0, 0xc0, 0xcd, 0x01}), 1000, false, {}, {}, {}},
      {"get", cat({raw({0x92}), two_ids, raw({0x91}), bin_id(3)}), 1000, true, V{1, 2}, V{3}, {}},
      {"wanted only", cat({raw({0x92}), two_ids, raw({0xc0})}), 1000, true, V{1, 2}, {}, {}},
      {"empty lists", raw({0x92, 0x90, 0x90}), 1000, true, V{}, V{}, {}},
      {"array 16 and 32 headers, bin 16 and 32 ids",
       cat({raw({0xdc, 0x00, 0x02, 0xdd, 0x00, 0x00, 0x00, 0x01, 0xc5, 0x00, 0x20}), id_bytes(7),
            raw({0xdc, 0x00, 0x01, 0xc6, 0x00, 0x00, 0x00, 0x20}), id_bytes(8)}),
       1000, true, V{7}, V{8}, {}},
      {"outer array 32 of 3", cat({raw({0xdd, 0, 0, 0, 3, 0xc0, 0xc0, 0x01})}), 1000, true, {}, {}, 1000.0},
      {"31-byte id", cat({raw({0x92, 0x91, 0xc4, 0x1f}), id_bytes(1, 31), raw({0xc0})}), 1000, false, {}, {}, {}},
      {"33-byte id", cat({raw({0x92, 0x91, 0xc4, 0x21}), id_bytes(1, 33), raw({0xc0})}), 1000, false, {}, {}, {}},
      {"id as str", cat({raw({0x92, 0x91, 0xd9, 0x20}), id_bytes(1), raw({0xc0})}), 1000, false, {}, {}, {}},
      {"list of false", raw({0x92, 0xc2, 0xc0}), 1000, false, {}, {}, {}},
      {"trailing byte", raw({0x92, 0xc0, 0xc0, 0x00}), 1000, false, {}, {}, {}},
      {"bound 4", raw({0x92, 0xc0, 0xc0}), 4, false, {}, {}, {}},
      {"bound 5", raw({0x92, 0xc0, 0xc0}), 5, true, {}, {}, {}},
      {"one element", raw({0x91, 0xc0}), 1000, false, {}, {}, {}},
      {"four elements", raw({0x94, 0xc0, 0xc0, 0x01, 0x01}), 1000, false, {}, {}, {}},
      {"a map", raw({0x82, 0xc0, 0xc0, 0xc0, 0xc0}), 1000, false, {}, {}, {}},
      {"empty body", raw({}), 1000, false, {}, {}, {}},
      {"second list missing", raw({0x92, 0xc0}), 1000, false, {}, {}, {}},
      // Two ids claimed with 67 bytes after the header: the count is refused before any reading.
      {"count over bytes left", cat({raw({0x92, 0x92}), bin_id(1), raw({0xc4, 0x20}), id_bytes(2, 31)}), 1000, false, {}, {}, {}},
      {"array 32 of 2^32-1 ids", raw({0x92, 0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}), 1000, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_get_request::parse(c.body, c.bound);
    // ASSERT leaves the whole test at the first row whose validity differs, so rows after it are
    // not run. The trace above names the row.
    ASSERT_EQ(r.has_value(), c.valid);
    if (!r) continue;
    EXPECT_EQ(r->wanted, ids_of(c.wanted));
    EXPECT_EQ(r->had, ids_of(c.had));
    EXPECT_EQ(r->limit_bytes, c.limit_bytes);
    // A list request needs nil in both places. The row with two empty lists therefore expects
    // false, although it names no ids either.
    EXPECT_EQ(r->is_list(), !c.wanted && !c.had);
  }
}

TEST(GetRequest, IdListReportsWhatItUsedAndChecksCountBeforeReserving) {
  // The two nils after the ids are not part of the id list. They show that ids() stops after the
  // counted elements and leaves the rest to its caller, where parse() refuses trailing bytes.
  const Bytes list = cat({raw({0x92}), bin_id(1), bin_id(2), raw({0xc0, 0xc0})});
  auto r = parse_get_request::ids(list);
  ASSERT_TRUE(r && r->ids);
  EXPECT_EQ(r->consumed, 1U + 2 * 34);
  // Two ids were counted and room for exactly two is expected, so reserving more than the count
  // would show here.
  EXPECT_EQ(r->ids->capacity(), 2U);
  // A nil in place of the list is a success without ids. It uses one byte, and the 0x01 after it
  // stays unread.
  auto nil = parse_get_request::ids(raw({0xc0, 0x01}));
  ASSERT_TRUE(nil);
  EXPECT_FALSE(nil->ids);
  EXPECT_EQ(nil->consumed, 1U);
  // Exactly 34 bytes per id after the header is enough; one fewer is not.
  EXPECT_TRUE(parse_get_request::ids(cat({raw({0x91}), bin_id(9)})));
  // Here 33 bytes follow the header, one short of the 34 that a single id takes.
  EXPECT_FALSE(parse_get_request::ids(cat({raw({0x91, 0xc4, 0x20}), id_bytes(9, 31)})));
}

}  // namespace
}  // namespace epistra::propagation::get_request_test
