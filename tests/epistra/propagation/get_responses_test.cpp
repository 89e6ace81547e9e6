// The propagation client's "/get" bodies against an independent msgpack, the bounded chunk, and
// the checks of list, report and want responses as tables of good and hostile values.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/propagation/propagation_client/get_responses.hpp"

namespace epistra::propagation::get_responses_test {
namespace {

namespace gr = propagation_client::get_responses;
using propagation_client::GetRequestKind;
using cvn::Bytes;

TransientId ident(std::uint8_t n) {
  TransientId id;
  id.fill(n);
  return id;
}

// Both ends are included. The counter is wider than a byte, so a last value of 255 still ends the
// loop; a std::uint8_t counter would wrap to 0 and go on.
std::vector<TransientId> idents(std::uint8_t first, std::uint8_t last) {
  std::vector<TransientId> out;
  for (unsigned n = first; n <= last; ++n) out.push_back(ident(static_cast<std::uint8_t>(n)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length is cast to a single byte, so the content may have at most 255 bytes. Longer content
// needs the bin 16 or bin 32 builders further down.
Bytes bin8(const Bytes& content) { return cat({{0xc4, static_cast<std::uint8_t>(content.size())}, content}); }
// Same layout as bin8 but with the str 8 marker, for parsers that have to tell str from bin or
// accept both.
Bytes str8(const Bytes& content) { return cat({{0xd9, static_cast<std::uint8_t>(content.size())}, content}); }
Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

// Compares the body builders with the output of a Python script, so an encoding mistake shared by
// this code's own writer and reader would still show up.
TEST(PropagationClientBodies, MatchPythonMsgpackByteForByte) {
  const auto py = cvn::test::run_python("propagation_client_crosscheck.py", "bodies");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::map<std::string, std::string> expected;
  std::istringstream lines(py.output);
  // The script prints pairs of a name and a hex string separated by whitespace. The loop ends at
  // the first incomplete pair.
  for (std::string name, hex; lines >> name >> hex;) expected[name] = hex;
  const auto three = idents(1, 3);
  // Sixteen is the first count that does not fit a fixarray header, which holds up to 15, so these
  // bodies cover the array 16 header while the three-id ones cover the short form.
  const auto sixteen = idents(1, 16);
  const auto hex = [](const Bytes& b) { return cvn::platform::hex::encode(b); };
  EXPECT_EQ(hex(gr::list_body()), "92c0c0");
  EXPECT_EQ(hex(gr::list_body()), expected["list"]);
  EXPECT_EQ(hex(gr::report_body(three)), expected["report3"]);
  EXPECT_EQ(hex(gr::report_body(sixteen)), expected["report16"]);
  EXPECT_EQ(hex(gr::want_body(three, 1000.0)), expected["want3"]);
  EXPECT_EQ(hex(gr::want_body(sixteen, 2.5)), expected["want16"]);
  // Without a limit the body is compared with its own reference, so leaving the limit out must
  // give the bytes the script prints for that case.
  EXPECT_EQ(hex(gr::want_body(three, std::nullopt)), expected["want3_nolimit"]);
  // This has to come after the lookups. operator[] inserts a missing name with an empty value,
  // which fails its own comparison above; a seventh name from the script, which no line compares,
  // is caught here.
  EXPECT_EQ(expected.size(), 6u);
}

// Takes prefixes of one id array and checks how many ids go into a request, that the chunk's body
// equals the one built directly from those ids, and that body_len predicts its size.
TEST(PropagationClientBodies, BoundedChunkTakesAtMost4096AndItsLengthIsTheBodys) {
  std::vector<TransientId> ids(5'000);
  // The cast wraps, so ids repeat after 256 entries. Only the number of ids and their bytes matter
  // here, not that they differ.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = ident(static_cast<std::uint8_t>(i));
  struct Row {
    std::size_t available;
    std::size_t expected;
  };
  for (const auto kind : {GetRequestKind::ReportHeld, GetRequestKind::ReportAdmitted, GetRequestKind::Want}) {
    // The rows sit on both sides of the places where something changes: 15 and 16 ids for the
    // array header, 4,096 and 4,097 for the cap. Zero ids must still give a body of the predicted
    // length.
    for (const Row row : {Row{0, 0}, Row{1, 1}, Row{15, 15}, Row{16, 16}, Row{904, 904}, Row{4'096, 4'096},
                          Row{4'097, 4'096}, Row{5'000, 4'096}}) {
      const auto chunk = gr::bounded_chunk(kind, std::span(ids).first(row.available), 1000.0);
      EXPECT_EQ(chunk.count, row.expected) << row.available;
      const auto head = std::span(ids).first(chunk.count);
      // The limit is passed for all three kinds, but a report body is built from the ids alone, so
      // for the two report kinds the 1000.0 must leave no trace in the bytes.
      EXPECT_EQ(chunk.body, kind == GetRequestKind::Want ? gr::want_body(head, 1000.0) : gr::report_body(head));
      // The last argument says that a limit is present. The check after the loops passes false for
      // a want body built without one.
      EXPECT_EQ(chunk.body.size(), gr::body_len(kind, chunk.count, true));
      EXPECT_LE(chunk.body.size() + gr::kRequestOverhead, gr::kMaxPackedRequest + 1);
    }
  }
  EXPECT_EQ(gr::want_body(std::span(ids).first(20), std::nullopt).size(),
            gr::body_len(GetRequestKind::Want, 20, false));
}

// Runs the list parser over every accepted header form and over damaged values, and pins which
// error each damage gives. The order of the checks is part of what the rows fix.
TEST(PropagationClientResponses, ListResponsesAsOneTable) {
  struct Case {
    const char* name;
    Bytes value;
    std::expected<std::vector<TransientId>, gr::ResponseError> want;
  };
  using E = gr::ResponseError;
  const auto err = [](E e) { return std::unexpected(e); };
  // Nesting is counted with the innermost value included: the outer list, 62 arrays of one and the
  // nil make 64 levels, which pass. One more array makes 65 and gives BadElement.
  Bytes deep;  // with the list around it, 64 levels in all
  for (int i = 0; i < 62; ++i) deep.push_back(0x91);
  deep.push_back(0xc0);
  Bytes deeper = cat({{0x91}, deep});
  // Elements of 32 bytes count as ids whether bin or str; well-formed values of other kinds or
  // lengths are skipped. The count is first held against the bytes left, at one byte per element:
  // 0x92 0xc0 claims two with one byte left and gives CountTooLarge, while 0x92 0xc0 0xc4 has two
  // bytes, passes that check and fails on the cut bin with BadElement. Unlike the want check
  // below, an empty value has its own error, Empty.
  const Case cases[] = {
      {"empty array", {0x90}, std::vector<TransientId>{}},
      {"empty array 16", {0xdc, 0, 0}, std::vector<TransientId>{}},
      {"empty array 32", {0xdd, 0, 0, 0, 0}, std::vector<TransientId>{}},
      {"bin and str ids in order", cat({{0x93}, bin8(filled(32, 2)), str8(filled(32, 1)), cat({{0xa0 | 0x1f}, filled(31, 9)})}),
       std::vector<TransientId>{ident(2), ident(1)}},
      {"bin 16, bin 32, str 16 and str 32 forms",
       cat({{0x94, 0xc5, 0, 32}, filled(32, 1), {0xc6, 0, 0, 0, 32}, filled(32, 2), {0xda, 0, 32}, filled(32, 3),
            {0xdb, 0, 0, 0, 32}, filled(32, 4)}),
       idents(1, 4)},
      {"other lengths and values passed over",
       cat({{0x97}, bin8(filled(31, 5)), bin8(filled(33, 6)), {0xc0, 0x81, 0x01, 0x02, 0xcb}, filled(8, 0), {0x92, 0xc3, 0xc2},
            bin8(filled(32, 7))}),
       std::vector<TransientId>{ident(7)}},
      {"a repeated id is kept twice", cat({{0x92}, bin8(filled(32, 1)), bin8(filled(32, 1))}),
       std::vector<TransientId>{ident(1), ident(1)}},
      {"array 16 of 17 ids", [] {
         // Seventeen ids are more than a fixarray can count, so the array 16 header is needed here
         // and not just a longer way to write a small count.
         Bytes b{0xdc, 0, 17};
         for (std::uint8_t n = 1; n <= 17; ++n) b = cat({b, bin8(filled(32, n))});
         return b;
       }(),
       idents(1, 17)},
      {"64 levels in all", cat({{0x91}, deep}), std::vector<TransientId>{}},
      {"65 levels in all", cat({{0x91}, deeper}), err(E::BadElement)},
      {"no bytes", {}, err(E::Empty)},
      {"nil", {0xc0}, err(E::NotArray)},
      {"map", {0x80}, err(E::NotArray)},
      {"cut array 16 header", {0xdc, 0}, err(E::NotArray)},
      {"count beyond the bytes", {0xdd, 0, 0, 0, 2, 0xc0}, err(E::CountTooLarge)},
      {"cut bin", cat({{0x91, 0xc4, 32}, filled(31, 1)}), err(E::BadElement)},
      {"cut bin header", {0x91, 0xc5, 0}, err(E::BadElement)},
      {"cut str", cat({{0x91, 0xbf}, filled(10, 1)}), err(E::BadElement)},
      {"reserved marker", {0x91, 0xc1}, err(E::BadElement)},
      {"fewer elements than counted", {0x92, 0xc0}, err(E::CountTooLarge)},
      {"a cut element after a whole one", {0x92, 0xc0, 0xc4}, err(E::BadElement)},
      {"trailing byte", {0x91, 0xc0, 0xc0}, err(E::TrailingBytes)},
  };
  for (const auto& c : cases) {
    const auto got = gr::parse_available_message_ids(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->ids, *c.want) << c.name;
      // The room reserved is limited by the size of the value and not by the count it claims, so a
      // large count in a short response cannot ask for a large allocation.
      EXPECT_LE(got->reserved, c.value.size() / gr::kMinIdElement) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.name << ": " << gr::to_string(got.error());
    }
  }
}

// All three widths of an empty array header are accepted, even the longer ones. A nonzero count, a
// cut header or a byte after the header makes the response fail.
TEST(PropagationClientResponses, ReportResponsesAreOnlyAnEmptyArray) {
  const std::pair<Bytes, bool> cases[] = {
      {{0x90}, true},           {{0xdc, 0, 0}, true},       {{0xdd, 0, 0, 0, 0}, true}, {{}, false},
      {{0xc0}, false},          {{0x90, 0x00}, false},      {{0x91, 0xc0}, false},      {{0xdc, 0}, false},
      {{0xdc, 0, 1, 0xc0}, false}, {{0xdd, 0, 0, 0}, false}, {{0x80}, false},
  };
  for (const auto& [value, ok] : cases) {
    EXPECT_EQ(gr::check_report_response(value).has_value(), ok) << cvn::platform::hex::encode(value);
  }
}

// Checks a response against the ids that were asked for. The message ids are hashes of the
// contents, so the rows can be built from plain byte strings without a table of ids.
TEST(PropagationClientResponses, WantResponsesAsOneTable) {
  // The 300-byte message is longer than a bin 8 length can express, which is why the rows wrap it
  // with bin16.
  const Bytes m1 = filled(40, 0x11), m2 = filled(300, 0x22), m3 = filled(7, 0x33), other = filled(9, 0x44);
  const auto id = [](const Bytes& b) { return cvn::crypto::sha256(b); };
  const std::vector<TransientId> requested{id(m1), id(m2), id(m3)};
  // The length goes high byte first: 300 is 0x012C, so the header is C5 01 2C.
  const auto bin16 = [](const Bytes& c) {
    return cat({{0xc5, static_cast<std::uint8_t>(c.size() >> 8), static_cast<std::uint8_t>(c.size())}, c});
  };
  // The upper two length bytes are fixed at zero, so this form serves contents of up to 65,535
  // bytes.
  const auto bin32 = [](const Bytes& c) {
    return cat({{0xc6, 0, 0, static_cast<std::uint8_t>(c.size() >> 8), static_cast<std::uint8_t>(c.size())}, c});
  };
  using E = gr::ResponseError;
  struct Case {
    const char* name;
    Bytes value;
    std::expected<std::vector<TransientId>, E> want;
  };
  // One more id than the 4,096 that a response may hold, so that the request's own size is not
  // what refuses the count in the checks at the end.
  std::vector<TransientId> many(4'097);
  // The response may leave out requested messages and may order them freely, and the result keeps
  // the order of the response. The row with four elements for three requested ids ends in
  // CountTooLarge although its last element is also unrequested, so the count is judged before the
  // elements. A value of no bytes gives NotArray here, not Empty as for a list.
  const Case cases[] = {
      {"response order kept", cat({{0x93}, bin8(m3), bin16(m2), bin32(m1)}),
       std::vector<TransientId>{id(m3), id(m2), id(m1)}},
      {"fewer than asked", cat({{0x91}, bin16(m2)}), std::vector<TransientId>{id(m2)}},
      {"empty", {0x90}, std::vector<TransientId>{}},
      {"array 16 header", cat({{0xdc, 0, 1}, bin8(m1)}), std::vector<TransientId>{id(m1)}},
      {"id outside the request", cat({{0x92}, bin8(m1), bin8(other)}), std::unexpected(E::UnrequestedId)},
      {"id twice", cat({{0x92}, bin8(m1), bin8(m1)}), std::unexpected(E::RepeatedId)},
      {"more than requested", cat({{0x94}, bin8(m1), bin16(m2), bin8(m3), bin8(other)}), std::unexpected(E::CountTooLarge)},
      {"trailing byte", cat({{0x91}, bin8(m1), {0xc0}}), std::unexpected(E::TrailingBytes)},
      {"str element", cat({{0x91}, str8(m1)}), std::unexpected(E::BadElement)},
      {"nil element", {0x91, 0xc0}, std::unexpected(E::BadElement)},
      {"cut bin", cat({{0x91, 0xc4, 40}, filled(39, 0x11)}), std::unexpected(E::BadElement)},
      {"bin 32 length beyond the value", cat({{0x91, 0xc6, 0xff, 0xff, 0xff, 0xff}, m1}), std::unexpected(E::BadElement)},
      {"not an array", bin8(m1), std::unexpected(E::NotArray)},
      {"no bytes", {}, std::unexpected(E::NotArray)},
  };
  for (const auto& c : cases) {
    const auto got = gr::check_want_response(c.value, requested);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), c.want.error()) << c.name << ": " << gr::to_string(got.error());
      continue;
    }
    ASSERT_EQ(got->size(), c.want->size()) << c.name;
    for (std::size_t i = 0; i < got->size(); ++i) {
      const auto& m = (*got)[i];
      EXPECT_EQ(m.id, (*c.want)[i]) << c.name;
      // The result holds positions in the response instead of copies, so the slice is hashed again
      // to show that it covers the content without its header. In the array 16 row m1 starts at 5,
      // after three array bytes and two bin bytes, and runs for 40.
      EXPECT_EQ(id(Bytes(c.value.begin() + static_cast<std::ptrdiff_t>(m.offset),
                         c.value.begin() + static_cast<std::ptrdiff_t>(m.offset + m.length))),
                m.id)
          << c.name;
    }
  }
  // 4,097 elements are refused even when as many ids were asked for.
  EXPECT_EQ(gr::check_want_response(Bytes{0xdc, 0x10, 0x01}, many).error(), E::CountTooLarge);
  // 0x1000 is 4,096, which the count check lets through. The value ends right after the header, so
  // the failure moves on to the first element.
  EXPECT_EQ(gr::check_want_response(Bytes{0xdc, 0x10, 0x00}, many).error(), E::BadElement);
}

// The parser takes an array of exactly two, the first a bin of 16 bytes, and gives back that id
// and the offset where the second element begins. It does not parse the second element.
TEST(PropagationClientResponses, LinkResponsesAsOneTable) {
  const Bytes id = filled(16, 0xAB);
  struct Case {
    const char* name;
    Bytes response;
    std::optional<std::size_t> value_at;
  };
  // The offset is the array header plus the bin header plus 16: 1 + 2 + 16 = 19, 3 + 3 + 16 = 22
  // and 5 + 5 + 16 = 26. In the row without a value the response is 19 bytes long, so the offset
  // equals its size and a caller has to check before reading there.
  const Case cases[] = {
      {"fixarray, bin 8", cat({{0x92}, bin8(id), {0x90}}), 19},
      {"array 16, bin 16", cat({{0xdc, 0, 2, 0xc5, 0, 16}, id, {0xc0}}), 22},
      {"array 32, bin 32", cat({{0xdd, 0, 0, 0, 2, 0xc6, 0, 0, 0, 16}, id, {0xc3}}), 26},
      {"a value of no bytes is not looked at", cat({{0x92}, bin8(id)}), 19},
      {"three elements", cat({{0x93}, bin8(id), {0x90, 0x90}}), std::nullopt},
      {"one element", cat({{0x91}, bin8(id)}), std::nullopt},
      {"an id of 15 bytes", cat({{0x92}, bin8(filled(15, 1)), {0x90}}), std::nullopt},
      {"an id of 17 bytes", cat({{0x92}, bin8(filled(17, 1)), {0x90}}), std::nullopt},
      {"an id as str", cat({{0x92}, str8(id), {0x90}}), std::nullopt},
      {"an id cut short", cat({{0x92, 0xc4, 16}, filled(15, 1)}), std::nullopt},
      {"a bin 16 header cut", {0x92, 0xc5, 0}, std::nullopt},
      {"an array 32 header cut", {0xdd, 0, 0, 2}, std::nullopt},
      {"a map", cat({{0x82}, bin8(id), {0x90}}), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = gr::parse_link_response(c.response);
    ASSERT_EQ(got.has_value(), c.value_at.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->value_offset, *c.value_at) << c.name;
    EXPECT_EQ(Bytes(got->request_id.begin(), got->request_id.end()), id) << c.name;
  }
}

// A frame is a raw 32-byte hash followed by a msgpack array of a segment number and the map
// hashes. Elements after the second are checked for form, yet the result has no field for them.
TEST(PropagationClientResponses, HashmapUpdateFramesAsOneTable) {
  const Bytes hash = filled(32, 0xCD);
  const Bytes maps = filled(8, 0x77);
  // Gives the stated number of one-element arrays around a nil. The limit counts arrays, the
  // update's own included: 1 + 1,023 passes and 1 + 1,024 does not.
  const auto nested = [](std::size_t levels) {
    Bytes b(levels, 0x91);
    b.push_back(0xc0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes body;  // after the hash
    std::optional<std::uint64_t> segment;
  };
  // The segment may use any integer form as long as its value is not negative: 0xd0 0x05 gives 5,
  // while 0xff is -1 and is refused. The uint 64 row holds 2^32, which a 32-bit field would cut to
  // 0. Bytes after the array are ignored, even the reserved marker 0xc1, whereas a cut third
  // element inside the array makes the frame fail.
  const Case cases[] = {
      {"segment and bin", cat({{0x92, 0x05}, bin8(maps)}), 5},
      {"segment and str", cat({{0x92, 0xcd, 0x01, 0x00}, str8(maps)}), 256},
      {"a uint 64 segment", cat({{0x92, 0xcf, 0, 0, 0, 1, 0, 0, 0, 0}, bin8(maps)}), 4'294'967'296},
      {"a third element", cat({{0x93, 0x00}, bin8(maps), {0xc0}}), 0},
      // The update's own array is the first level.
      {"arrays 1,024 deep", cat({{0x93, 0x00}, bin8(maps), nested(1'023)}), 0},
      {"arrays 1,025 deep", cat({{0x93, 0x00}, bin8(maps), nested(1'024)}), std::nullopt},
      {"bytes after the value", cat({{0x92, 0x01}, bin8(maps), {0xc1, 0xc1}}), 1},
      {"a negative segment", cat({{0x92, 0xff}, bin8(maps)}), std::nullopt},
      {"a signed but positive segment", cat({{0x92, 0xd0, 0x05}, bin8(maps)}), 5},
      {"a float segment", cat({{0x92, 0xca, 0, 0, 0, 0}, bin8(maps)}), std::nullopt},
      {"map hashes as an array", {0x92, 0x01, 0x90}, std::nullopt},
      {"one element", {0x91, 0x01}, std::nullopt},
      {"a map", cat({{0x81, 0x01}, bin8(maps)}), std::nullopt},
      {"a cut third element", cat({{0x93, 0x00}, bin8(maps), {0xc4, 0x05}}), std::nullopt},
      {"nothing after the hash", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes frame = cat({hash, c.body});  // the map hashes are a view into it
    const auto got = gr::parse_hashmap_update_frame(frame);
    ASSERT_EQ(got.has_value(), c.segment.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->segment, *c.segment) << c.name;
    EXPECT_EQ(Bytes(got->resource_hash.begin(), got->resource_hash.end()), hash) << c.name;
    // The view has to begin after the bin or str header. Both forms must therefore yield the same
    // eight bytes.
    EXPECT_EQ(Bytes(got->map_hashes.begin(), got->map_hashes.end()), maps) << c.name;
  }
  // One byte less than the hash, so there is nothing to parse and the frame must be refused
  // without reading past its end.
  EXPECT_FALSE(gr::parse_hashmap_update_frame(filled(31, 0)).has_value());
}

}  // namespace
}  // namespace epistra::propagation::get_responses_test
