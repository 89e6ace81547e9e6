// Metadata files: the parser's values and refusals, spec checks and their conversions, and the
// display of metadata values.
#include "cvn/tools/commands/cvnid/meta.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::tools::cvnid::meta_test {
namespace {

namespace msgpack = platform::msgpack;
using Strings = std::vector<std::string>;

// Returns a reference into s, so the parsed section has to outlive its use. With no values at(0)
// throws instead of reading past the end.
const MetaValue& only_value(const MetaSection& s) { return s.values.at(0).second; }

TEST(MetaIni, ValuesListsQuotesAndComments) {
  struct Case {
    std::string line;
    MetaValue expected;
  };
  // An unquoted comma makes a list, even when it stands alone, and a trailing comma adds no
  // member. Quotes protect commas and # signs and are stripped from keys as well as values. Only
  // the first = splits the line, so a=b survives as a value.
  const std::vector<Case> cases = {
      {"k = plain text", std::string("plain text")},
      {"k = a, b,", Strings{"a", "b"}},
      {"k = ,", Strings{}},
      {"k = 'x, y'", std::string("x, y")},
      {"k = \"x\", 'y' , z", Strings{"x", "y", "z"}},
      {"k = value # a comment", std::string("value")},
      {"k = 'a # b'", std::string("a # b")},
      {"k = 'a", std::string()},  // refused below
      {"'k' = \"v\"", std::string("v")},
      {"k = a=b", std::string("a=b")},
      {"k =", std::string()},
  };
  for (const auto& c : cases) {
    // The added carriage return and newline make each case also prove that a Windows line ending
    // does not end up in the value.
    auto parsed = parse_ini(c.line + "\r\n");
    // The unterminated quote shares the table but has no value to compare, so its expected entry
    // is not used.
    if (c.line == "k = 'a") {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), "line 1: unterminated quote");
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.line << ": " << parsed.error();
    EXPECT_EQ(parsed->values.at(0).first, "k") << c.line;
    EXPECT_EQ(only_value(*parsed), c.expected) << c.line;
  }
}

TEST(MetaIni, RefusalsNameTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"# c\n\nk = a,,b\n", "line 3: empty list member"},
      {"k = '''doc'''", "line 1: multiline values are not supported"},
      {"[a]]", "line 1: malformed section header"},
      {"[[a]", "line 1: malformed section header"},
      {"[ '' ]", "line 1: empty section name"},
      {"[[a]]", "line 1: section nested too deep"},
      {"[a]\n[[b]]\n[[[[c]]]]", "line 3: section nested too deep"},
      {"k = 1\n[k]", "line 2: duplicate section name"},
      {"[a]\n[a]", "line 2: duplicate section name"},
      {"[a]\n[[b]]\nb = 1\n[[c]]\n[[b]]", "line 5: duplicate section name"},
      {"k = 1\nk = 2", "line 2: duplicate keyword name"},
      {"[s]\n[[t]]\nk = 1\n[[[k]]]", "line 4: duplicate section name"},
      {"[s]\nk = 1\n'k' = 2", "line 3: duplicate keyword name"},
      {"just words", "line 1: unrecognized line"},
      {" = v", "line 1: empty key"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ini(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(MetaIni, SectionsNestAndReturnToShallowerLevels) {
  // The header [c] closes both [[b]] and [a], so z belongs to a new top-level section.
  auto parsed = parse_ini("top = 1\n[a]\nx = 2\n[[b]]\ny = 3\n[c]\nz = 4\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  auto values = section_to_values(*parsed);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].first, "top");
  // No spec has been applied, so numbers are still text here.
  EXPECT_EQ(values[0].second, msgpack::Value("1"));
  msgpack::Value::Map b{{msgpack::Value("y"), msgpack::Value("3")}};
  msgpack::Value::Map a{{msgpack::Value("x"), msgpack::Value("2")}, {msgpack::Value("b"), msgpack::Value(b)}};
  EXPECT_EQ(values[1], (std::pair<std::string, msgpack::Value>("a", msgpack::Value(a))));
  EXPECT_EQ(values[2].first, "c");
}

// Names are unique per section only, and checking them stays cheap for a file of many keys (a
// 16 MiB metadata file of short distinct keys once took hours).
TEST(MetaIni, ManyKeysParseAndNamesAreUniquePerSectionOnly) {
  std::string keys;
  for (int i = 0; i < 100000; ++i) keys += "k" + std::to_string(i) + " = v\n";
  // k1 occurs at the top level, in [a], in [b] and in an [[s]] below each of them: five sections,
  // no clash.
  auto parsed = parse_ini(keys + "[a]\nk1 = v\n[[s]]\nk1 = v\n[b]\nk1 = v\n[[s]]\nk1 = v\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->values.size(), 100000u);
  // Just [a] and [b] count here, as each [[s]] is held by its parent.
  EXPECT_EQ(parsed->sections.size(), 2u);

  auto refused = parse_ini(keys + "k99999 = again\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "line 100001: duplicate keyword name");
}

TEST(MetaSpec, ChecksConvertBoundAndDefault) {
  struct Case {
    std::string meta;
    std::string spec;
    std::optional<msgpack::Value> expected;  // the value of k, nullopt when the spec refuses
  };
  // Bounds are inclusive: 10 passes max=10 and -3 passes a bound of -3. A missing key is refused
  // unless the check has a default, and the default must itself pass, which x does not as an
  // integer. 9223372036854775808 is one more than a signed 64-bit integer holds. String length
  // counts characters, not bytes: æøå is three characters but six bytes in UTF-8. Unknown checks,
  // unknown or empty arguments, an unclosed parenthesis and a list in place of a single check or
  // value are refused as well.
  const std::vector<Case> cases = {
      {"k = 7", "k = integer(max=10)", msgpack::Value(7)},
      {"k = 12", "k = integer(max=10)", std::nullopt},
      {"k = 10", "k = integer(max = '10')", msgpack::Value(10)},
      {"k = -3", "k = integer(-3)", msgpack::Value(-3)},
      {"k = +4", "k = integer", msgpack::Value(4)},
      {"k = -", "k = integer", std::nullopt},
      {"k = 9223372036854775808", "k = integer", std::nullopt},
      {"k = 1.5", "k = integer", std::nullopt},
      {"", "k = integer(default=3)", msgpack::Value(3)},
      {"", "k = integer", std::nullopt},
      {"", "k = integer(default=x)", std::nullopt},
      {"k = Yes", "k = boolean", msgpack::Value(true)},
      {"k = off", "k = boolean", msgpack::Value(false)},
      {"k = y", "k = boolean", std::nullopt},
      {"k = yes", "k = boolean(max=1)", std::nullopt},
      {"k = 2.5e1", "k = float(min=0)", msgpack::Value(25.0)},
      {"k = -inf", "k = float", msgpack::Value(-std::numeric_limits<double>::infinity())},
      {"k = 0x10", "k = float", std::nullopt},
      {"k = 1.5", "k = float(max=1)", std::nullopt},
      {"k = abc", "k = string(max=3)", msgpack::Value("abc")},
      {"k = abcd", "k = string(max=3)", std::nullopt},
      {"k = æøå", "k = string(max=3)", msgpack::Value("æøå")},
      {"k = 1", "k = integer(max=)", std::nullopt},
      {"k = 1", "k = integer(step=2)", std::nullopt},
      {"k = 1", "k = integer(max=2", std::nullopt},
      {"k = 1", "k = date", std::nullopt},
      {"k = a, b", "k = string", std::nullopt},
      {"k = 1", "k = integer, string", std::nullopt},
  };
  for (const auto& c : cases) {
    auto meta = parse_ini(c.meta);
    auto spec = parse_ini(c.spec);
    // Both texts must parse first, so that a refusal below comes from the spec check and not from
    // the parser.
    ASSERT_TRUE(meta && spec) << c.meta << " / " << c.spec;
    // Validation changes meta in place, storing converted values and filling in defaults, so
    // section_to_values has to run after it to see them.
    const bool passed = validate_section(*meta, *spec);
    EXPECT_EQ(passed, c.expected.has_value()) << c.meta << " / " << c.spec;
    // The second condition keeps *c.expected from being read when a case passes that should have
    // been refused.
    if (!passed || !c.expected) continue;
    auto values = section_to_values(*meta);
    ASSERT_EQ(values.size(), 1u) << c.meta << " / " << c.spec;
    EXPECT_EQ(values[0].second, *c.expected) << c.meta << " / " << c.spec;
  }
}

TEST(MetaSpec, SubsectionsAreCheckedAndUnnamedKeysKept) {
  auto meta = parse_ini("free = text\n[limits]\nn = 5\n");
  auto spec = parse_ini("[limits]\nn = integer(max=9)\n[extra]\non = boolean(default=true)\n");
  ASSERT_TRUE(meta && spec);
  ASSERT_TRUE(validate_section(*meta, *spec));
  auto values = section_to_values(*meta);
  // The spec does not name "free", so it is kept as text. [extra] is absent from the metadata and
  // gets created to hold its default, after the sections that were there.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], (std::pair<std::string, msgpack::Value>("free", msgpack::Value("text"))));
  EXPECT_EQ(values[1].second, msgpack::Value(msgpack::Value::Map{{msgpack::Value("n"), msgpack::Value(5)}}));
  EXPECT_EQ(values[2].first, "extra");
  EXPECT_EQ(values[2].second, msgpack::Value(msgpack::Value::Map{{msgpack::Value("on"), msgpack::Value(true)}}));
}

TEST(MetaDisplay, LongValuesWrapUnderTheirKeyAndNilNotesAreLeftOut) {
  // 64 bytes make 128 hex digits, wrapped after 64. The second row is indented by 10, the length
  // of "b  pubkey=", so the digits line up.
  Bytes key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string out;
  format_meta_entry(out, msgpack::Value::bin(key), "pubkey", 1);
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string hex2 = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
  EXPECT_EQ(out, "b  pubkey=" + hex + "\n" + std::string(10, ' ') + hex2 + "\n");

  // A nil value is skipped under the key "note" but printed as None under "other". The indent
  // after the type letter is two spaces per level, so level 2 gives four. Strings inside a list
  // are quoted, with an inner quote escaped.
  out.clear();
  format_meta_entry(out, msgpack::Value(), "note", 1);
  format_meta_entry(out, msgpack::Value(), "other", 1);
  format_meta_entry(out, msgpack::Value(""), "empty", 1);
  format_meta_entry(out, msgpack::Value(3.0), "f", 2);
  format_meta_entry(out, msgpack::Value(msgpack::Value::Array{msgpack::Value("it's")}), "l", 1);
  EXPECT_EQ(out, "N  other=None\ns  empty=\nf    f=3.0\nl  l=['it\\'s']\n");

  out.clear();
  format_meta_entry(out, msgpack::Value(msgpack::Value::Map{{msgpack::Value(5), msgpack::Value(true)}}), "m", 1);
  // A map prints its key with a colon and then its entries one level deeper; the integer key is
  // written as plain 5.
  EXPECT_EQ(out, "d  m:\nu    5=True\n");
}

}  // namespace
}  // namespace cvn::tools::cvnid::meta_test
