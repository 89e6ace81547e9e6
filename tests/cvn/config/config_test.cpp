// The configuration text reader: syntax errors with their lines, value forms, section structure,
// getters, and the identity hash check of files.
#include "cvn/config/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cvn/test/support.hpp"

namespace cvn::config::config_test {
namespace {

using List = std::vector<std::string>;

// Feeds small texts to Config::parse and temporary files to Config::from_file, then compares whole
// messages and values with what is expected. Most tests walk a table of cases and stream the
// input, so a failing row can be told from its neighbours. parse_failure reduces a parse to its
// message, or to "parsed" when there was no error, so a text accepted by mistake shows up as a
// plain mismatch. section_with runs one value through the same parser for the getter tests, and
// the ConfigFile fixture supplies files on disk for the checks that from_file adds.
std::string parse_failure(const std::string& text) {
  auto cfg = Config::parse(text);
  if (cfg) return "parsed";
  return cfg.error().message();
}

struct ErrorCase {
  const char* text;
  const char* message;  // the whole display text
};

TEST(ConfigParse, SyntaxErrorsNameTheLineAndCause) {
  // Several rows pin which check comes first. "[[ ]]" has no parent section either, yet it fails
  // on its blank name, while "[[b]]" gets as far as the missing parent. Quoted and bare keys share
  // one name space, so k and "k" collide.
  const ErrorCase cases[] = {
      {"x = 1\ny = 2\nk = a,,b", "parse error at line 3: parse error in value"},
      {"k = ,a", "parse error at line 1: parse error in value"},
      {"k = a, \"\"b", "parse error at line 1: parse error in value"},
      {"k = \"abc", "parse error at line 1: parse error in value"},
      {"k = \"abc\" def", "parse error at line 1: parse error in value"},
      {"k = 'abc\"", "parse error at line 1: parse error in value"},
      {"k = ,,", "parse error at line 1: parse error in value"},
      {"[a]\n[[[b]]]", "parse error at line 2: section too nested"},
      {"[a]\n[[b]]\n[[[[c]]]]", "parse error at line 3: section too nested"},
      {"[[b]]", "parse error at line 1: subsection without parent section"},
      {"[[a]", "parse error at line 1: mismatched section brackets"},
      {"[a]]", "parse error at line 1: mismatched section brackets"},
      {"[ ]", "parse error at line 1: empty quoted value"},
      {"[]", "parse error at line 1: empty quoted value"},
      {"[\"\"]", "parse error at line 1: empty section name"},
      {"[a]\n[[\"\"]]", "parse error at line 2: empty subsection name"},
      {"[[ ]]", "parse error at line 1: empty quoted value"},
      {"[\"a]", "parse error at line 1: parse error in value"},
      {"[a]\n[b]\n[a]", "parse error at line 3: duplicate section name"},
      {"[a]\n[[s]]\n[[s]]", "parse error at line 3: duplicate section name"},
      {"[a]\nk = 1\n\n# note\nk = 2", "parse error at line 5: duplicate keyword name 'k'"},
      {"k = 1\n\"k\" = 2", "parse error at line 2: duplicate keyword name 'k'"},
      {"just text", "parse error at line 1: unrecognized line: just text"},
      {"  junk   # k = v", "parse error at line 1: unrecognized line: junk"},
      {"\"\" = v", "parse error at line 1: empty key"},
      {" = v", "parse error at line 1: empty quoted value"},
      {"\"\" = \"v", "parse error at line 1: parse error in value"},  // the value is checked first
      {"k = \"\"\"abc\nmore\n", "parse error at line 1: unterminated multiline value"},
      {"a = '''\n'''\nb = \"\"\"\nx\ny", "parse error at line 3: unterminated multiline value"},
      {"k = \"\"\"\nx # y\n\"\"\"\n[a]\n[a]", "parse error at line 5: duplicate section name"},
      {"\xEF\xBB\xBF[a]", "parse error at line 1: unrecognized line: \xEF\xBB\xBF[a]"},
      {"[a]\r\nk\r\n", "parse error at line 2: unrecognized line: k"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.message) << c.text;
}

TEST(ConfigParse, ErrorIsAParseVariantWithLine) {
  auto cfg = Config::parse("a = 1\n[b\n");
  ASSERT_FALSE(cfg);
  const auto* parse = cfg.error().get<ConfigError::Parse>();
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->line, 2u);
  EXPECT_EQ(parse->message, "unrecognized line: [b");
  // A parse error has no I/O cause, so the pointer is null; the read failures further down return
  // one that can be followed.
  EXPECT_EQ(cfg.error().io_source(), nullptr);
}

struct ValueCase {
  const char* line;
  ConfigValue expected;
};

// An unquoted comma is what makes a list: "a," is a list of one, a lone comma is an empty list,
// and "a" stays a scalar. Quotes protect both commas and the # sign. Text after closing triple
// quotes is dropped, whereas after an ordinary closing quote, as in "abc" def, it is a parse
// error.
TEST(ConfigParse, ValueFormsFollowTheirSyntax) {
  const ValueCase cases[] = {
      {"k =", ConfigValue::scalar("")},
      {"k = ,", ConfigValue::list({})},
      {"k = a,", ConfigValue::list({"a"})},
      {"k = a , b ,", ConfigValue::list({"a", "b"})},
      {"k = a, \"\"", ConfigValue::list({"a", ""})},
      {"k = \"a, b\"", ConfigValue::scalar("a, b")},
      {"k = a, \"b, c\", d", ConfigValue::list({"a", "b, c", "d"})},
      {"k = 'x' , \"y\"  ,z", ConfigValue::list({"x", "y", "z"})},
      {"k = it's # not a comment", ConfigValue::scalar("it's # not a comment")},
      {"k = value # note", ConfigValue::scalar("value")},
      {"k = \"a # b\"", ConfigValue::scalar("a # b")},
      {"k = \"  spaced  \"", ConfigValue::scalar("  spaced  ")},
      {"k = a \"b\"", ConfigValue::scalar("a \"b\"")},
      {"k = \"\"", ConfigValue::scalar("")},
      {"k = a;b", ConfigValue::scalar("a;b")},
      {"k = \"\"\"abc\"\"\" tail", ConfigValue::scalar("abc")},
      {"k = '''a,b'''", ConfigValue::scalar("a,b")},
      {"k = x = y", ConfigValue::scalar("x = y")},
      {"k =\xC2\xA0v\xE3\x80\x80", ConfigValue::scalar("v")},  // no-break and ideographic spaces
      {"k = v\r", ConfigValue::scalar("v")},
  };
  for (const auto& c : cases) {
    auto cfg = Config::parse(c.line);
    // A row that fails to parse must end the test here, because the lines below dereference cfg.
    ASSERT_TRUE(cfg) << c.line << ": " << cfg.error().message();
    // Keys written before any header belong to the top section.
    const ConfigSection* top = cfg->section("");
    ASSERT_NE(top, nullptr) << c.line;
    const ConfigValue* v = top->find("k");
    ASSERT_NE(v, nullptr) << c.line;
    EXPECT_EQ(*v, c.expected) << c.line;
  }
}

// Indentation, the # sign and the line break right after the opening quotes are all part of the
// value, while the \r before a line break is removed. So a starts with "\n" and ends with the "\n"
// before its closing quotes.
TEST(ConfigParse, MultiLineValuesKeepRawLines) {
  auto cfg = Config::parse(
      "[s]\n"
      "a = \"\"\"\n"
      "  first # kept\r\n"
      "\tsecond\n"
      "\"\"\"\n"
      "b = '''head\n"
      "tail''' ignored, text\n"
      "c = 1\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const ConfigSection* s = cfg->section("s");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->get("a"), "\n  first # kept\n\tsecond\n");
  EXPECT_EQ(s->get("b"), "head\ntail");
  // The comma after the closing quotes of b is ignored and does not make a list; get_list wraps
  // the scalar as a list of one.
  EXPECT_EQ(s->get_list("b"), List{"head\ntail"});
  EXPECT_EQ(s->get_uint("c"), 1u);
  EXPECT_EQ(s->keys, (List{"a", "b", "c"}));
}

// Depth comes from the number of brackets alone, and indentation is decoration. A key goes to the
// most recent header above it, whatever its level, so "deep" lands in the three-bracket Port
// although it is indented less than that header.
TEST(ConfigParse, SectionsNestByBracketDepth) {
  auto cfg = Config::parse(
      "top = 1\n"
      "[corvane]\n"
      "  share_instance = yes\n"
      "[interfaces]\n"
      "shared = 2\n"
      "  [[Default Interface]]\n"
      "    type = AutoInterface\n"
      "enabled = yes\n"
      "    [[[Port]]]\n"
      "  deep = 3\n"
      "  [[\"Quoted Name\"]]\n"
      "  type = TCPClientInterface\n"
      "    [[[Port]]]\n"
      "[empty]\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The top section leads the order, followed by the headers as they appear in the file.
  EXPECT_EQ(cfg->section_order, (List{"", "corvane", "interfaces", "empty"}));
  EXPECT_EQ(cfg->section("")->get("top"), "1");
  EXPECT_EQ(cfg->section("corvane")->get_bool("share_instance"), true);
  ASSERT_NE(cfg->section("empty"), nullptr);
  EXPECT_TRUE(cfg->section("empty")->keys.empty());
  // Section names are case sensitive.
  EXPECT_EQ(cfg->section("Corvane"), nullptr);

  const ConfigSection* interfaces = cfg->section("interfaces");
  // A section's keys hold what stands directly under its own header; the keys of its subsections
  // are kept with them.
  EXPECT_EQ(interfaces->keys, List{"shared"});
  const auto subs = cfg->subsections("interfaces");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].first, "Default Interface");
  EXPECT_EQ(subs[1].first, "Quoted Name");
  // A less indented key still belongs to the subsection above it.
  EXPECT_EQ(subs[0].second->keys, (List{"type", "enabled"}));
  const ConfigSection* def = cfg->subsection("interfaces", "Default Interface");
  ASSERT_NE(def, nullptr);
  // Levels below the second are reached through the subsections map, and the end check must come
  // before the iterator is dereferenced.
  const auto port = def->subsections.find("Port");
  ASSERT_NE(port, def->subsections.end());
  EXPECT_EQ(port->second.get_uint("deep"), 3u);
  // The same subsection name under two parents is allowed.
  EXPECT_EQ(cfg->subsection("interfaces", "Quoted Name")->subsection_order, List{"Port"});
  // subsection looks one level below the named section. Port sits two levels down, so it is not
  // found, and an unknown section gives null or an empty list instead of an error.
  EXPECT_EQ(cfg->subsection("interfaces", "Port"), nullptr);
  EXPECT_EQ(cfg->subsection("missing", "x"), nullptr);
  EXPECT_TRUE(cfg->subsections("missing").empty());
}

// A two-bracket header after a three-bracket one closes both c and b and opens d as a sibling of b
// under a.
TEST(ConfigParse, SiblingHeaderClimbsBackUp) {
  auto cfg = Config::parse("[a]\n[[b]]\n[[[c]]]\n[[d]]\nk = 1\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const ConfigSection* a = cfg->section("a");
  EXPECT_EQ(a->subsection_order, (List{"b", "d"}));
  EXPECT_EQ(a->subsections.find("d")->second.get("k"), "1");
  // c stays empty, which shows that k did not slip into the deeper section left open before [[d]].
  EXPECT_TRUE(a->subsections.find("b")->second.subsections.find("c")->second.keys.empty());
}

// On an absent key the getters return nullopt, and get_bool_or returns its default. The last
// argument of insert_value is the source line for a possible error, so the message names 7, the
// refused line, and not 4, where k was first set.
TEST(ConfigSection, InsertRefusesDuplicateAndKeepsTheFirst) {
  ConfigSection s;
  EXPECT_EQ(s.get("k"), std::nullopt);
  EXPECT_EQ(s.get_list("k"), std::nullopt);
  EXPECT_TRUE(s.get_bool_or("k", true));
  ASSERT_TRUE(s.insert_value("k", ConfigValue::scalar("1"), 4));
  auto again = s.insert_value("k", ConfigValue::scalar("2"), 7);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "parse error at line 7: duplicate keyword name 'k'");
  EXPECT_EQ(s.get("k"), "1");
  // A refused insert must not add a second entry to keys either, or the order list would disagree
  // with the stored values.
  EXPECT_EQ(s.keys, List{"k"});
}

// The section is returned as a copy because cfg ends with this function. If the value does not
// parse, the failure is recorded and an empty section comes back, so the caller's getter yields
// nullopt instead of reading a result that is not there.
ConfigSection section_with(const std::string& value) {
  auto cfg = Config::parse("v = " + value);
  EXPECT_TRUE(cfg) << value;
  return cfg ? cfg->sections.at("") : ConfigSection{};
}

// Out-of-range numbers are refused, neither clamped nor wrapped. 9223372036854775807 is the
// largest signed value, so one more is accepted by get_uint alone; 18446744073709551615 is the
// largest unsigned value, so one more is refused by both. get_uint refuses a minus sign even on
// "-0", and a list such as "1, 2" is not a number.
TEST(ConfigGetters, IntegersAreStrictDecimal) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> as_int;
    std::optional<std::uint64_t> as_uint;
  };
  const Case cases[] = {
      {"7", 7, 7u},
      {"+7", 7, 7u},
      {"-1", -1, std::nullopt},
      {"-0", 0, std::nullopt},
      {"\" 7\"", std::nullopt, std::nullopt},  // the stored text keeps the space
      {"1.0", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807u},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1, 2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ConfigSection s = section_with(c.value);
    EXPECT_EQ(s.get_int("v"), c.as_int) << c.value;
    EXPECT_EQ(s.get_uint("v"), c.as_uint) << c.value;
  }
}

// Unlike the integer getters, get_float lets magnitude run over: "1e400" becomes infinity and
// "1e-400" becomes 0. A zero mantissa stays 0 whatever its exponent, so the exponent alone must
// not decide on infinity. The whole text has to match, which rules out "1e", "1.5." and "infinit".
TEST(ConfigGetters, FloatsAcceptDecimalNotationAndWords) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* value;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"1.5", 1.5},         {".5", 0.5},         {"5.", 5.0},           {"-2.5E-3", -2.5e-3},
      {"+1e3", 1000.0},     {"7", 7.0},          {"inf", inf},          {"-Infinity", -inf},
      {"1e400", inf},       {"-1e400", -inf},    {"1e-400", 0.0},       {"0.000e999999999999", 0.0},
      {"\" 1\"", std::nullopt}, {"0x10", std::nullopt}, {"1_000", std::nullopt}, {".", std::nullopt},
      {"e5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt}, {"abc", std::nullopt},
      {"infinit", std::nullopt}, {"1.5.", std::nullopt}, {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(section_with(c.value).get_float("v"), c.expected) << c.value;
  }
  // NaN compares unequal even to itself, so it cannot be a row of the table and needs isnan.
  const auto nan = section_with("NaN").get_float("v");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ConfigGetters, BooleansListsAndHex) {
  EXPECT_EQ(section_with("YES").get_bool("v"), true);
  EXPECT_EQ(section_with("On").get_bool("v"), true);
  EXPECT_EQ(section_with("1").get_bool("v"), true);
  EXPECT_EQ(section_with("Off").get_bool("v"), false);
  EXPECT_EQ(section_with("fAlSe").get_bool("v"), false);
  // An unknown word is "no value", not false. That is why get_bool_or falls back to its default
  // for it, checked below with both defaults.
  EXPECT_EQ(section_with("maybe").get_bool("v"), std::nullopt);
  EXPECT_EQ(section_with("yes, no").get_bool("v"), std::nullopt);
  EXPECT_FALSE(section_with("maybe").get_bool_or("v", false));
  EXPECT_TRUE(section_with("maybe").get_bool_or("v", true));

  // get refuses a list, while get_list accepts both forms.
  EXPECT_EQ(section_with("a, b").get("v"), std::nullopt);
  EXPECT_EQ(section_with("a, b").get_list("v"), (List{"a", "b"}));
  EXPECT_EQ(section_with("single").get_list("v"), List{"single"});
  // An empty value is a scalar and so becomes a list holding one empty string, unlike the lone
  // comma below, which gives a list with no elements.
  EXPECT_EQ(section_with("").get_list("v"), List{""});
  EXPECT_EQ(section_with(",").get_list("v"), List{});

  // An odd number of digits cannot form whole bytes, so it is refused like a character that is not
  // hexadecimal.
  EXPECT_EQ(section_with("abc").get_hex("v"), std::nullopt);
  EXPECT_EQ(section_with("zz").get_hex("v"), std::nullopt);
  EXPECT_EQ(section_with("").get_hex("v"), Bytes{});
  // Blanks around the digits are trimmed here even inside quotes, whereas the number getters
  // refuse the quoted " 7" and " 1".
  EXPECT_EQ(section_with("\" 0aFF \"").get_hex("v"), (Bytes{0x0a, 0xff}));
  EXPECT_EQ(section_with("0a, ff").get_hex("v"), std::nullopt);
}

TEST(ConfigText, TrimStopsAtTheFirstNonSpaceOrBrokenSequence) {
  // White space made of several bytes goes from both ends together with tabs and line breaks,
  // while the space between x and y stays.
  EXPECT_EQ(config::text::trim("\t\xE2\x80\x80 x y\xC2\x85\n"), "x y");
  EXPECT_EQ(config::text::trim("\xE2\x80"), "\xE2\x80");  // a cut sequence is not white space
  EXPECT_EQ(config::text::trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
}

// Each call to write targets the same path, dir_/config, so a file has to be read before the next
// call replaces it. The bytes go through with an explicit length and no conversion, which lets a
// test store text that is not valid UTF-8.
class ConfigFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    const auto path = dir_.path() / "config";
    test::put_file(path, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return path.string();
  }
  test::TempDir dir_;
};

TEST_F(ConfigFile, ReadsAndParses) {
  auto cfg = Config::from_file(write("[corvane]\nremote_management_allowed = 00112233445566778899aabbccddeeff\n"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->section("corvane")->get_list("remote_management_allowed"),
            List{"00112233445566778899aabbccddeeff"});
}

// Length is checked before digits: "x" gets the message about 32 characters, and only a text of
// that length ending in "g" gets the one about an invalid hash. Blanks around a hash are
// tolerated. An empty value is read as one empty hash and refused, while a lone comma is an empty
// list with nothing to check.
TEST_F(ConfigFile, IdentityHashListsAreCheckedInOrder) {
  const std::string good = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string body;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"remote_management_allowed =",
       "invalid value for [corvane] remote_management_allowed: identity hash  must be 32 hexadecimal characters "
       "(16 bytes)"},
      {"remote_management_allowed = ,", ""},
      {"blackhole_sources = " + good + ", \" " + good + " \"", ""},
      {"blackhole_sources = abcd",
       "invalid value for [corvane] blackhole_sources: identity hash abcd must be 32 hexadecimal characters (16 "
       "bytes)"},
      {"interface_discovery_sources = " + good + ", 0011223344556677889900aabbccddeg",
       "invalid value for [corvane] interface_discovery_sources: invalid identity hash: "
       "0011223344556677889900aabbccddeg"},
      // remote_management_allowed is checked first, whatever the order in the file.
      {"blackhole_sources = x\nremote_management_allowed = y",
       "invalid value for [corvane] remote_management_allowed: identity hash y must be 32 hexadecimal characters "
       "(16 bytes)"},
  };
  for (const auto& c : cases) {
    auto cfg = Config::from_file(write("[corvane]\n" + c.body + "\n"));
    if (c.message.empty()) {
      EXPECT_TRUE(cfg) << c.body << ": " << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg) << c.body;
      EXPECT_TRUE(cfg.error().is<ConfigError::InvalidValue>());
      EXPECT_EQ(cfg.error().message(), c.message);
    }
  }
  // Only files are checked, and only in [corvane].
  EXPECT_TRUE(Config::parse("[corvane]\nblackhole_sources = x\n"));
  EXPECT_TRUE(Config::from_file(write("[other]\nblackhole_sources = x\n")));
}

TEST_F(ConfigFile, ReadFailuresAreIoErrors) {
  auto missing = Config::from_file((dir_.path() / "absent").string());
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().io_source(), nullptr);
  EXPECT_EQ(missing.error().io_source()->kind(), platform::IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");

  // The byte 0xFF cannot occur in UTF-8. Such a file is reported as an I/O error of kind
  // InvalidData, not as a parse error with a line.
  auto not_utf8 = Config::from_file(write("k = \xFF\n"));
  ASSERT_FALSE(not_utf8);
  ASSERT_TRUE(not_utf8.error().is<ConfigError::Io>());
  EXPECT_EQ(not_utf8.error().io_source()->kind(), platform::IoError::Kind::InvalidData);

  // The limit is inclusive: kConfigFileLimit bytes load and one more is refused. The filler is a
  // single comment line, so size is the only thing that can fail.
  auto too_large = Config::from_file(write(std::string(kConfigFileLimit + 1, '#')));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().io_source()->kind(), platform::IoError::Kind::InvalidData);
  EXPECT_TRUE(Config::from_file(write(std::string(kConfigFileLimit, '#'))));
}

// A file's parse error names the file after the parser's own text, which leads unchanged.
TEST_F(ConfigFile, ParseErrorNamesTheKeyAndTheFile) {
  const std::string path = write("[corvane]\n  name = a\n  name = b\n");
  auto parsed = Config::from_file(path);
  ASSERT_FALSE(parsed);
  ASSERT_TRUE(parsed.error().is<ConfigError::Parse>());
  // The duplicate is on the third line of the file, and from_file appends " in " and the path. The
  // same error from Config::parse ends at the key name.
  EXPECT_EQ(parsed.error().message(), "parse error at line 3: duplicate keyword name 'name' in " + path);
}

// Both errors are built by hand, so this covers their wording and not the conditions that raise
// them.
TEST(ConfigErrorText, MissingKeyAndInvalidValue) {
  EXPECT_EQ(ConfigError(ConfigError::MissingKey{"corvane", "k"}).message(), "missing required key: [corvane] k");
  EXPECT_EQ(ConfigError(ConfigError::InvalidValue{"logging", "loglevel", "m"}).message(),
            "invalid value for [logging] loglevel: m");
}

}  // namespace
}  // namespace cvn::config::config_test
