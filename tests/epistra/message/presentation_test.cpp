// Display names against the rules' table and an independent Python sanitiser on random names, and
// the announce data of delivery destinations and propagation nodes: their layout as Python's
// msgpack reads it and the decoders' tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/test/support.hpp"
#include "epistra/message/handlers.hpp"
#include "epistra/message/presentation.hpp"

namespace epistra::message::presentation_test {
namespace {

namespace hex = cvn::platform::hex;
namespace mp = cvn::platform::msgpack;
using cvn::Bytes;
using cvn::ByteSpan;

// Both conversions copy by range rather than by C string, so NUL bytes and bytes that are not
// UTF-8 pass through unchanged.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Names are compared as hex so that a failure shows exact bytes: invisible or composed characters
// that print alike still differ visibly.
std::string hex_of(std::string_view s) { return hex::encode(bytes_of(s)); }

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. For
// example, the two bytes c3 a9 count as one, since a9 & c0 is 80. It expects valid UTF-8 and does
// not check it.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// The limit counts characters of the result, not bytes of the input: the first row, with its
// surplus spaces, is judged by its cleaned form.
struct NameCase {
  std::string input;
  std::size_t max_chars;
  std::string expected;
};

TEST(SanitizeName, RulesTable) {
  // Two inputs need care when edited. The NUL row passes its length, or the string would end after
  // "a". The row starting with ff splits its literal because a hex escape takes every hex digit
  // after it, and the A of Alice is one.
  const std::vector<NameCase> cases = {
      {"  Alice   Bob  ", 128, "Alice Bob"},
      {"Alice\tBob", 128, "AliceBob"},
      {"\uFF22\uFF4F\uFF42", 128, "Bob"},                 // full-width letters
      {"Bob\U0001F600", 128, "Bob"},                      // emoji
      {"Al\u200Bice", 128, "Alice"},                      // zero-width space
      {"Alice Bob", 5, "Alice"},
      {"Alice Bob", 6, "Alice"},                          // no room for the space and a letter
      {"Alice Bob", 7, "Alice B"},
      {" \t\n\U0001F600\u00A0\u3000\u0085 ", 128, ""},    // only white space, controls, emoji
      {"e\u200D\u0301", 128, "\u00E9"},                   // joiner removed, then composed
      {"anything", 0, ""},
      {"A\u2122B", 128, "ATMB"},                          // replaced by NFKC before the tests
      {"A\u00A9B", 128, "AB"},
      {std::string("a\0b", 3), 128, "ab"},                // a NUL is a control, not the end
      {"a\u202Eb\u2067c\u061C", 128, "abc"},              // direction controls
      {"x\uE000y\U000F0000z", 128, "xyz"},                // private use
      {"\xff" "Alice", 128, ""},                           // not UTF-8
      {"\u00C5ngstr\u00F6m \uFB01le", 128, "\u00C5ngstr\u00F6m file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(sanitize_name(c.input, c.max_chars)), hex_of(c.expected))
        << hex_of(c.input) << " max " << c.max_chars;
  }
}

// The script prints pairs of input and expected output in hex. Hex keeps spaces and line breaks
// inside names from disturbing the split on white space.
TEST(SanitizeName, AgreesWithPythonOnRandomNames) {
  auto py = cvn::test::run_python("epistra_announce_crosscheck.py", "names 3000 11");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::istringstream lines(py.output);
  std::string name_hex, expected_hex;
  int count = 0;
  int changed = 0;
  while (lines >> name_hex >> expected_hex) {
    // "-" stands for an empty name: extraction with >> skips white space, so an empty field would
    // vanish and every later pair would be shifted by one.
    const std::string name = name_hex == "-" ? "" : text_of(*hex::decode(name_hex));
    const std::string got = sanitize_name(name, 128);
    const std::string want_hex = expected_hex == "-" ? "" : expected_hex;
    EXPECT_EQ(hex_of(got), want_hex) << name_hex;
    // These three properties hold whatever Python says: the result is valid UTF-8, fits the limit
    // in characters, and is a fixed point, so cleaning an already cleaned name changes nothing.
    EXPECT_TRUE(cvn::platform::utf8::valid(got));
    EXPECT_LE(chars(got), 128u);
    EXPECT_EQ(sanitize_name(got, 128), got) << name_hex;
    changed += hex_of(got) != name_hex;
    ++count;
  }
  // The loop ends quietly at the first incomplete pair, so without the count short output from the
  // script would pass.
  EXPECT_EQ(count, 3000);
  EXPECT_GT(changed, 2000);  // the names exercise the rules, not only pass through
}

// --- delivery announce data ------------------------------------------------------------------

TEST(AnnounceAppData, DeliveryEncodingIsWhatPythonReads) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::uint8_t> cost;
    std::string python;
  };
  // The costs sit at the edges of the accepted range: 1 and 254 are sent as they are, while 0 and
  // 255 become nil. A name with nothing left after cleaning becomes nil as well, and 300 letters
  // are cut to 128.
  const std::vector<Case> cases = {
      {"  Alice\tSmith ", 8, "name=" + hex_of("AliceSmith") + " cost=8 reserved=[0]"},
      {"Bob", 1, "name=" + hex_of("Bob") + " cost=1 reserved=[0]"},
      {"Bob", 254, "name=" + hex_of("Bob") + " cost=254 reserved=[0]"},
      {" \U0001F600\u200B ", 255, "name=nil cost=nil reserved=[0]"},
      {std::nullopt, 0, "name=nil cost=nil reserved=[0]"},
      {std::string(300, 'x'), std::nullopt, "name=" + hex_of(std::string(128, 'x')) + " cost=nil reserved=[0]"},
  };
  // All encodings go to one Python run as arguments. It answers one line per argument in the same
  // order, so the expected text is built in the same loop.
  std::string args = "delivery";
  std::string expected;
  for (const auto& c : cases) {
    args += " " + hex::encode(handlers::get_announce_app_data(c.name, c.cost));
    expected += c.python + "\n";
  }
  auto py = cvn::test::run_python("epistra_announce_crosscheck.py", args);
  ASSERT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(py.output, expected);
  // The smallest forms: a positive fixint cost and a one-element array.
  EXPECT_EQ(hex::encode(handlers::get_announce_app_data("A", 8)), "93c40141089100");
}



TEST(AnnounceAppData, DeliveryDecoderTable) {
  using V = mp::Value;
  using A = V::Array;
  // c1 is the one byte MessagePack leaves unassigned, so a decoder that went on past the first
  // value would fail on it.
  Bytes trailing = mp::encode(V(A{V("Al"), V(7)}));
  trailing.push_back(0xc1);  // after the value: not read
  // 2000 one-element arrays around an empty one. The value is complete, so a refusal does not come
  // from missing bytes.
  Bytes deep(2000, 0x91);
  deep.push_back(0x90);
  // An expected nullopt means the whole announcement is refused. A default DeliveryAnnounceData
  // means it was accepted but yields neither name nor cost.
  struct Case {
    std::string label;
    Bytes data;
    std::optional<DeliveryAnnounceData> expected;
  };
  // An unusable name or cost is dropped alone and the other field survives. Integer costs keep
  // their low byte, so 300 gives 300 - 256 = 44 and 256 gives 0, while floats and negative numbers
  // give no cost. In the truncated row, c4 05 promises five bytes and one follows.
  const std::vector<Case> cases = {
      {"one element", mp::encode(V(A{V("Al")})), std::nullopt},
      {"not an array", mp::encode(V("Al")), std::nullopt},
      {"truncated", Bytes{0x93, 0xc4, 0x05, 'A'}, std::nullopt},
      {"nested past the bound", deep, std::nullopt},
      {"nil nil", mp::encode(V(A{V(), V()})), DeliveryAnnounceData{}},
      {"str name, extra elements", mp::encode(V(A{V(" A  B "), V(3), V(A{V(0)}), V(9)})), DeliveryAnnounceData{"A B", 3}},
      {"bin name", mp::encode(V(A{V::bin(bytes_of("Al")), V(7)})), DeliveryAnnounceData{"Al", 7}},
      {"invalid UTF-8 str keeps the cost", mp::encode(V(A{V(std::string("\xff\xfe")), V(5)})),
       DeliveryAnnounceData{std::nullopt, 5}},
      {"name sanitised to nothing", mp::encode(V(A{V("\U0001F600"), V()})), DeliveryAnnounceData{}},
      {"cost 256", mp::encode(V(A{V(), V(256)})), DeliveryAnnounceData{std::nullopt, 0}},
      {"cost 300", mp::encode(V(A{V(), V(300)})), DeliveryAnnounceData{std::nullopt, 44}},
      {"float cost", mp::encode(V(A{V(), V(8.0)})), DeliveryAnnounceData{}},
      {"negative cost", mp::encode(V(A{V(), V(-1)})), DeliveryAnnounceData{}},
      {"integer name", mp::encode(V(A{V(5), V(2)})), DeliveryAnnounceData{std::nullopt, 2}},
      {"bytes after the value", trailing, DeliveryAnnounceData{"Al", 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::parse_announce_app_data(c.data), c.expected) << c.label;
  }
}

// --- propagation-node announce data ----------------------------------------------------------

TEST(AnnounceAppData, PropagationNodeEncodingIsWhatPythonReadsAndRoundTrips) {
  // The fraction checks that the timebase is cut to whole seconds: 1700000123.75 gives 1700000123,
  // not 1700000124.
  cvn::platform::ManualClock clock(1'700'000'123.75);
  PropagationNodeAnnounceData node(true, 256, 10240, 16, 3, 18, clock);
  EXPECT_EQ(node.timebase, 1'700'000'123);
  EXPECT_TRUE(node.metadata.empty());
  // An entry under another key, with bytes that are not text, shows that metadata is carried as
  // raw bytes and that set_name leaves other keys alone.
  node.metadata[7] = Bytes{0x00, 0xff};
  node.set_name("  Relay\tOne  ");
  auto py = cvn::test::run_python("epistra_announce_crosscheck.py",
                                  "pn " + hex::encode(handlers::get_propagation_node_app_data(node)));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(py.output, "timebase 1700000123\nstate True\ntransfer 256\nsync 10240\ncosts 16 3 18\nmeta 1=" +
                           hex_of("RelayOne") + " 7=00ff\n");
  // The decoder returns an optional, so this equality also requires that decoding succeeded.
  EXPECT_EQ(handlers::parse_pn_announce_data(handlers::get_propagation_node_app_data(node)), node);

  // A name that sanitises to nothing removes key 1.
  node.set_name("\u200B\t");
  EXPECT_FALSE(node.metadata.contains(kPnMetaName));
  auto again = handlers::parse_pn_announce_data(handlers::get_propagation_node_app_data(node));
  ASSERT_TRUE(again);
  // Only key 7 is left, so removing the name did not clear the rest of the map.
  EXPECT_EQ(again->metadata.size(), 1u);

  // A clock before 1970 gives timebase 0 rather than a negative number.
  cvn::platform::ManualClock before_epoch(-5.0);
  EXPECT_EQ(PropagationNodeAnnounceData(false, 0, 0, 0, 0, 0, before_epoch).timebase, 0);
}

TEST(AnnounceAppData, PropagationNodeDecoderTable) {
  using V = mp::Value;
  using A = V::Array;
  using M = V::Map;
  // Element i replaced (or the list cut/extended) from a valid base.
  auto with = [](std::size_t index, V value) {
    // The positions are 1 timebase, 2 state, 3 transfer limit, 4 sync limit, 5 the three costs and
    // 6 metadata. Each row changes one of them, so a refusal can be traced to that element.
    A base{V(false), V(1700000000), V(true), V(100), V(200), V(A{V(8), V(2), V(18)}), V(M{})};
    if (index < base.size()) base[index] = std::move(value);
    return mp::encode(V(base));
  };
  const std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string label;
    Bytes data;
    bool accepted;
    // The default does nothing, so rows without a check can leave it out. An empty std::function
    // would throw when the loop calls it.
    std::function<void(const PropagationNodeAnnounceData&)> check = [](const PropagationNodeAnnounceData&) {};
  };
  // Six elements lack the metadata map and are refused. Adding the map and one more element is
  // accepted, so seven is the minimum and extras are ignored.
  A six{V(false), V(1), V(true), V(1), V(1), V(A{V(0), V(0), V(0)})};
  A eight = six;
  eight.push_back(V(M{}));
  eight.push_back(V("ignored"));
  // Floats are cut toward zero, so 256.7 gives 256 and -2.5 gives -2. Limits refuse -1 and
  // infinity but saturate at the unsigned maximum. The timebase saturates at the signed one:
  // 1.7e19 would fit in 64 unsigned bits but exceeds about 9.22e18. Unlike a delivery cost, a
  // stamp cost of 256 is refused, not wrapped.
  const std::vector<Case> cases = {
      {"6 elements", mp::encode(V(six)), false},
      {"8 elements", mp::encode(V(eight)), true},
      {"transfer 256.7", with(3, V(256.7)), true, [](auto& d) { EXPECT_EQ(d.transfer_limit, 256u); }},
      {"transfer -1", with(3, V(-1)), false},
      {"sync -0.0", with(4, V(-0.0)), true, [](auto& d) { EXPECT_EQ(d.sync_limit, 0u); }},
      {"sync infinite", with(4, V(INFINITY)), false},
      {"sync 1e30 saturates", with(4, V(1e30)), true,
       [](auto& d) { EXPECT_EQ(d.sync_limit, std::numeric_limits<std::uint64_t>::max()); }},
      {"timebase 1.7e19", with(1, V(1.7e19)), true, [=](auto& d) { EXPECT_EQ(d.timebase, i64_max); }},
      {"timebase -2.5 (float 32)", with(1, V(-2.5f)), true, [](auto& d) { EXPECT_EQ(d.timebase, -2); }},
      {"timebase NaN", with(1, V(NAN)), true, [](auto& d) { EXPECT_EQ(d.timebase, 0); }},
      {"timebase text", with(1, V("1")), false},
      {"state not boolean", with(2, V(1)), false},
      {"stamp cost 256", with(5, V(A{V(256), V(0), V(0)})), false},
      {"costs as floats", with(5, V(A{V(8.9), V(0.0), V(255.0)})), true,
       [](auto& d) {
         // 8.9 is cut to 8, and 255.0 is the largest value a one-byte cost can hold.
         EXPECT_EQ(d.stamp_cost, 8);
         EXPECT_EQ(d.peering_cost, 255);
       }},
      {"two costs", with(5, V(A{V(1), V(2)})), false},
      {"metadata not a map", with(6, V(A{})), false},
      {"metadata keys 300, -1, a text key and an integer value skipped; later key 1 wins",
       with(6, V(M{{V(300), V("a")}, {V(-1), V("b")}, {V("k"), V("c")}, {V(2), V(5)}, {V(1), V::bin(bytes_of("x"))},
                   {V(1), V("y")}, {V(255), V("z")}})),
       true,
       [](auto& d) {
         // Of seven entries only keys 1 and 255 remain: 300 and -1 do not fit a byte key, "k" is
         // no integer, and key 2 holds a number. Text and binary values both count, so the text
         // "y" replaces the binary "x".
         ASSERT_EQ(d.metadata.size(), 2u);
         EXPECT_EQ(text_of(d.metadata.at(1)), "y");
         EXPECT_EQ(text_of(d.metadata.at(255)), "z");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto d = handlers::parse_pn_announce_data(c.data);
    // A mismatch here ends the whole test, so later rows are not run. Refused rows have no value,
    // hence the guard before the check.
    ASSERT_EQ(d.has_value(), c.accepted);
    if (d) c.check(*d);
  }
}

}  // namespace
}  // namespace epistra::message::presentation_test
