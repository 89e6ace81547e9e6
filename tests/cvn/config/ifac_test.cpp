// Access code sizes: the size rules, the span scan, the unit migration planner with its golden
// rewrite, the update check and the digest check of the planned source.
#include "cvn/config/ifac.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"

namespace cvn::config::ifac_test {
namespace {

// The section is returned by value because the pointer from section("") reaches into cfg, which is
// gone once this function returns. A text that does not parse marks the test failed and yields an
// empty section, so the caller goes on and usually reports a second mismatch such as "none".
ConfigSection body(const std::string& text) {
  auto cfg = Config::parse(text);
  EXPECT_TRUE(cfg.has_value()) << text;
  if (!cfg) return {};
  const ConfigSection* s = cfg->section("");
  return s != nullptr ? *s : ConfigSection{};
}

// "none", the size in bytes, or the error's display text.
std::string size_of(const std::string& text) {
  // The result has three states: an error, a good result without a size, and a good result with
  // one. That is why the value takes two stars below: the first opens the expected, the second the
  // optional inside it.
  auto size = parse_ifac_size(body(text));
  if (!size) return size.error().message();
  return *size ? std::to_string(**size) : "none";
}

// Both members are borrowed pointers, so whatever a row points at has to outlive the table.
struct SizeCase {
  const char* text;
  const char* outcome;
};

// A bare ifac_size from 1 to 64 could be bytes or bits, so it is refused as ambiguous. Above 64 it
// can only be bits: 72 gives 9 bytes, while 65 fails the divisibility rule. Zero is no byte size
// either, so it gets the bit rule's text. With the unit key, 16 means 2 bytes. The last two rows
// sit on the unsigned 64-bit edge: 2^64-1 is read and then fails the range, one more is an
// overflow.
TEST(IfacSize, RulesForEveryKeyCombination) {
  // These two texts are named strings because the rows keep their c_str() pointers; a temporary
  // would leave the rows dangling before the loop reads them.
  const std::string ambiguous = "ifac_size has ambiguous units; choose the existing byte size or legacy bit size";
  const std::string bits_rule = "ifac_size: must be 8..512 bits and divisible by 8";
  // Some rows fix which complaint wins. A wrongly spelled unit without a size is reported for its
  // spelling, not for the missing size, and ifac_size_bytes next to either of the other keys is
  // refused even when both values would be valid alone.
  const SizeCase cases[] = {
      {"", "none"},
      {"enabled = yes", "none"},
      {"ifac_size = 16", ambiguous.c_str()},
      {"ifac_size = 1", ambiguous.c_str()},
      {"ifac_size = 64", ambiguous.c_str()},
      {"ifac_size = 16\nifac_size_unit = bits", "2"},
      {"ifac_size = 8\nifac_size_unit = bits", "1"},
      {"ifac_size = 512\nifac_size_unit = bits", "64"},
      {"ifac_size = 12\nifac_size_unit = bits", bits_rule.c_str()},
      {"ifac_size = 520\nifac_size_unit = bits", bits_rule.c_str()},
      {"ifac_size = 128", "16"},
      {"ifac_size = 72", "9"},
      {"ifac_size = 512", "64"},
      {"ifac_size = 65", bits_rule.c_str()},
      {"ifac_size = 0", bits_rule.c_str()},
      {"ifac_size = 0\nifac_size_unit = bits", bits_rule.c_str()},
      {"ifac_size = 16\nifac_size_unit = Bits", "ifac_size_unit: must be exactly bits"},
      {"ifac_size = 16\nifac_size_unit = bits, bits", "ifac_size_unit: must be one integer scalar"},
      {"ifac_size_unit = bits", "ifac_size_unit: requires ifac_size"},
      {"ifac_size_unit = Bits", "ifac_size_unit: must be exactly bits"},
      {"ifac_size_bytes = 8", "8"},
      {"ifac_size_bytes = 1", "1"},
      {"ifac_size_bytes = 64", "64"},
      {"ifac_size_bytes = 65", "ifac_size_bytes: must be in 1..64 bytes"},
      {"ifac_size_bytes = 0", "ifac_size_bytes: must be in 1..64 bytes"},
      {"ifac_size_bytes = 8\nifac_size = 128", "ifac_size_bytes: cannot coexist with ifac_size or ifac_size_unit"},
      {"ifac_size_bytes = 8\nifac_size_unit = bits", "ifac_size_bytes: cannot coexist with ifac_size or ifac_size_unit"},
      {"ifac_size_bytes = x", "ifac_size_bytes: must be an unsigned decimal integer"},
      {"ifac_size = +8", "ifac_size: must be an unsigned decimal integer"},
      {"ifac_size = 8.0", "ifac_size: must be an unsigned decimal integer"},
      {"ifac_size = -8", "ifac_size: must be an unsigned decimal integer"},
      {"ifac_size =", "ifac_size: must be an unsigned decimal integer"},
      {"ifac_size = \" 8\"", "ifac_size: must be an unsigned decimal integer"},
      {"ifac_size = 8, 16", "ifac_size: must be one integer scalar"},
      {"ifac_size = 18446744073709551615", bits_rule.c_str()},
      {"ifac_size = 18446744073709551616", "ifac_size: integer overflow"},
  };
  // size_of returns a std::string, so this compares text and not pointers. EXPECT lets the
  // remaining rows run after a mismatch, and the streamed input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(size_of(c.text), c.outcome) << c.text;
}

// Equality has to look at the key as well as the message: the two comparisons below share the text
// "requires ifac_size" and differ in the key alone. Callers can therefore tell apart errors whose
// wording is the same.
TEST(IfacSize, ErrorsCarryTheirKeyAndCompareByFormKeyAndMessage) {
  auto e = parse_ifac_size(body("ifac_size_unit = bits"));
  ASSERT_FALSE(e.has_value());
  // key() gives a pointer that may be null, so this must stop the test before the next line
  // dereferences it.
  ASSERT_NE(e.error().key(), nullptr);
  EXPECT_EQ(*e.error().key(), "ifac_size_unit");
  EXPECT_EQ(e.error(), IfacConfigError::invalid("ifac_size_unit", "requires ifac_size"));
  EXPECT_FALSE(e.error() == IfacConfigError::invalid("ifac_size", "requires ifac_size"));

  // The ambiguous form carries no key, so code that prints or groups errors by key has to handle
  // null. The value 4 lies in the 1 to 64 range that a bare ifac_size leaves undecided.
  auto a = parse_ifac_size(body("ifac_size = 4"));
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().is<IfacConfigError::AmbiguousUnits>());
  EXPECT_EQ(a.error().key(), nullptr);
}

// --- span scan ------------------------------------------------------------------------------

std::string cut(const std::string& text, std::size_t start, std::size_t end) { return text.substr(start, end - start); }

// A property span starts at its line's indent and ends after its line break, so replacing the span
// replaces whole lines. A section span runs from its header to the next header of the same or a
// shallower depth, or to the end of the text; deeper sections lie inside it.
TEST(ScanSpans, KeysAndHeadersCoverTheirExactBytes) {
  // The text mixes what could upset byte counting: a comment after a header, one CRLF line among
  // LF lines, a triple-quoted value over two lines, a quoted key, a blank line, and a last line
  // without a line break.
  const std::string text =
      "top = 1\n"
      "[interfaces]  # note\n"
      "  [[A]]\r\n"
      "  k = \"\"\"x\n"
      "y\"\"\"\n"
      "  [[[deep]]]\n"
      "  \"z\" = 2\n"
      "\n"
      "  [[B]]\n"
      "  ifac_size = 8 # c\n"
      "[other]\n"
      "w = 3";
  auto spans = scan_spans(text);
  ASSERT_TRUE(spans.has_value()) << spans.error().message();

  using Path = std::vector<std::string_view>;
  // The count is asserted first because the loop indexes both the spans and the table up to 5. The
  // value that spans two lines counts as one property.
  ASSERT_EQ(spans->properties.size(), 5u);
  // Expected keys are given without quotes, while the covered text keeps them: "z" is stored as z
  // but its span still includes the quote marks. The path leaves out the top section, which is
  // compared separately.
  const struct {
    const char* section;
    Path path;
    const char* key;
    const char* covered;
  } props[] = {
      {"", {}, "top", "top = 1\n"},
      {"interfaces", {"A"}, "k", "  k = \"\"\"x\ny\"\"\"\n"},
      {"interfaces", {"A", "deep"}, "z", "  \"z\" = 2\n"},
      {"interfaces", {"B"}, "ifac_size", "  ifac_size = 8 # c\n"},
      {"other", {}, "w", "w = 3"},
  };
  // Index i pairs both lists, so this also fixes the order: spans come in the order of the text,
  // not grouped by section. Names are looked up through the scope, since the span itself does not
  // hold them.
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& p = spans->properties[i];
    EXPECT_EQ(spans->section(p.scope), props[i].section) << i;
    EXPECT_EQ(spans->path(p.scope), props[i].path) << i;
    EXPECT_EQ(p.key, props[i].key) << i;
    EXPECT_EQ(cut(text, p.start, p.end), props[i].covered) << i;
  }

  ASSERT_EQ(spans->sections.size(), 5u);
  // A and deep end at the same place, right before [[B]], because B's header closes both. The
  // blank line ahead of B still belongs to them.
  const struct {
    const char* section;
    Path path;
    const char* header;
    std::string starts_next;  // the text right after the span; empty at the end of the text
  } sections[] = {
      {"interfaces", {}, "[interfaces]  # note\n", "[other]\n"},
      {"interfaces", {"A"}, "  [[A]]\r\n", "  [[B]]\n"},
      {"interfaces", {"A", "deep"}, "  [[[deep]]]\n", "  [[B]]\n"},
      {"interfaces", {"B"}, "  [[B]]\n", "[other]\n"},
      {"other", {}, "[other]\n", ""},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& s = spans->sections[i];
    EXPECT_EQ(spans->section(s.scope), sections[i].section) << i;
    EXPECT_EQ(spans->path(s.scope), sections[i].path) << i;
    EXPECT_EQ(cut(text, s.start, s.header_end), sections[i].header) << i;
    // An empty starts_next would match at any position in the text, so the last section needs the
    // separate check that its end equals the text size.
    EXPECT_EQ(text.substr(s.end, sections[i].starts_next.size()), sections[i].starts_next) << i;
    if (sections[i].starts_next.empty()) {
      EXPECT_EQ(s.end, text.size());
    }
  }
}

// Every byte a scan's result holds: its vectors' room and every name and key it keeps.
std::size_t bytes_held(const ConfigSpans& spans) {
  // Capacity is counted instead of size, so spare room left by vector growth is part of the total.
  // For short strings stored inside the object the room is counted twice, which makes the figure
  // err on the high side.
  std::size_t total = spans.scopes.capacity() * sizeof(SpanScope) +
                      spans.properties.capacity() * sizeof(PropertySpan) +
                      spans.sections.capacity() * sizeof(SectionSpan);
  for (const auto& scope : spans.scopes) total += scope.name.capacity();
  for (const auto& p : spans.properties) total += p.key.capacity();
  return total;
}

// Names are held once, however many keys sit below them: what a scan holds stays within a small
// factor of the text. (Each span used to carry its own copy of the section name and the path, so a
// 95 KB file with a 32 KiB section name and 8,000 keys took hundreds of megabytes.)
TEST(ScanSpans, HoldsMemoryLinearInTheText) {
  // This text is 144,436 bytes: about 65 KB for the two headers and 79 KB for the keys, so the
  // limit below is near 1.2 MB. Copying both 32 KiB names into 8,000 spans would take some 500 MB
  // and miss it by far.
  const std::string long_name(32 * 1024, 's');
  std::string many_keys = "[" + long_name + "]\n  [[" + long_name + "]]\n";
  for (int i = 0; i < 8000; ++i) many_keys += "k" + std::to_string(i) + " = 1\n";
  std::string deep = "[interfaces]\n";
  // The second text grows in depth, not in keys. It has 198 nested levels with names of about 2
  // KB, so storing the full path at each level would hold 198 * 199 / 2 = 19,701 names, roughly 40
  // MB, against a text of about 400 KB. Depth starts at 2 because [interfaces] is level 1.
  for (int depth = 2; depth < 200; ++depth) {
    const std::string brackets(static_cast<std::size_t>(depth), '[');
    const std::string closing(static_cast<std::size_t>(depth), ']');
    deep += brackets + std::string(2048, static_cast<char>('a' + depth % 26)) + std::to_string(depth) + closing + "\nk = 1\n";
  }
  for (const std::string& text : {many_keys, deep}) {
    auto spans = scan_spans(text);
    ASSERT_TRUE(spans.has_value()) << spans.error().message();
    EXPECT_LE(bytes_held(*spans), 8 * text.size()) << text.size() << "-byte text";
  }
  // The names are still all there to be asked for.
  auto spans = scan_spans(many_keys);
  // The limit could also be met by dropping names, so the last of the 8,000 keys is asked for its
  // section and path. The count is asserted before back() is used.
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->properties.size(), 8000u);
  EXPECT_EQ(spans->section(spans->properties.back().scope), long_name);
  EXPECT_EQ(spans->path(spans->properties.back().scope), std::vector<std::string_view>{long_name});
}

TEST(ScanSpans, ReturnsTheParserErrorUnchanged) {
  auto spans = scan_spans("[a]\nk = 1\nk = 2\n");
  ASSERT_FALSE(spans.has_value());
  EXPECT_EQ(spans.error().message(), "parse error at line 3: duplicate keyword name 'k'");
}

// --- planner --------------------------------------------------------------------------------

std::string plan_error(const std::string& text, const std::vector<std::string>& names, IfacSourceUnits units) {
  // Success becomes the word "planned", so a case that should be refused but is not shows up as an
  // ordinary text mismatch.
  auto plan = plan_ifac_unit_migration(text, names, units);
  return plan ? "planned" : plan.error().message();
}

// The size is declared to be in bytes, so 8 becomes 64 bits and the unit line is inserted right
// below with the same indent and CRLF. The three blanks before the comment shrink to one; the
// other lines keep their bytes.
TEST(IfacPlan, GoldenRewriteKeepsCommentIndentAndLineEndingAndDigestMatchesSha256sum) {
  const std::string source =
      "[corvane]\r\n"
      "  enable_transport = no\r\n"
      "[interfaces]\r\n"
      "  [[Radio Net]]\r\n"
      "  enabled = yes\r\n"
      "  ifac_size = 8   # tag\r\n"
      "  type = UDPInterface\r\n";
  auto plan = plan_ifac_unit_migration(source, {"Radio Net"}, IfacSourceUnits::Bytes);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->updated_source,
            "[corvane]\r\n"
            "  enable_transport = no\r\n"
            "[interfaces]\r\n"
            "  [[Radio Net]]\r\n"
            "  enabled = yes\r\n"
            "  ifac_size = 64 # tag\r\n"
            "  ifac_size_unit = bits\r\n"
            "  type = UDPInterface\r\n");
  // The recorded numbers both stay 8 although the new text says 64: the change describes the size
  // as it was selected, not the rewritten digits.
  EXPECT_EQ(plan->changes, (std::vector<IfacUnitChange>{{"Radio Net", 8, 8}}));

  // An outside tool hashes the same bytes, so the planner's digest is not checked against its own
  // code. The file has to be written without any line-ending change, or the CRLF text would hash
  // differently.
  test::TempDir dir;
  const auto file = dir.path() / "config";
  test::put_file(file, ByteSpan(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
  const auto sum = test::run_command("sha256sum '" + file.string() + "'");
  ASSERT_EQ(sum.exit_code, 0) << sum.output;
  // sha256sum prints the file name after the digest; the first 64 characters are the 32 digest
  // bytes in hex.
  EXPECT_EQ(sum.output.substr(0, 64), platform::hex::encode(plan->source_sha256));
  EXPECT_TRUE(plan->source_matches(source));

  // Reading the rewritten text back closes the loop: 64 with unit bits must again mean 8 bytes, or
  // the migration would change the access code length in use.
  auto again = Config::parse(plan->updated_source);
  ASSERT_TRUE(again.has_value());
  auto size = parse_ifac_size(*again->subsection("interfaces", "Radio Net"));
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 8u);
}

// The line goes last in the text so that a row can leave out its line break.
struct RewriteCase {
  const char* line;  // the ifac_size line as written in [[A]], the last line of the text
  IfacSourceUnits units;
  const char* rewritten;
};

// Under Bits the number stays and gains a unit; under Bytes it is multiplied by 8, so 16 becomes
// 128. A line without an ending gets LF on both lines, a comment glued to the value gets one
// blank, and quotes around key and value are dropped while those in the comment stay. A comment
// saying "bits" does not count as a unit.
TEST(IfacPlan, RewritesOneLineIntoSizeAndUnit) {
  const RewriteCase cases[] = {
      {"ifac_size = 16\n", IfacSourceUnits::Bits, "ifac_size = 16\nifac_size_unit = bits\n"},
      {"ifac_size = 16\n", IfacSourceUnits::Bytes, "ifac_size = 128\nifac_size_unit = bits\n"},
      {"\tifac_size=4", IfacSourceUnits::Bytes, "\tifac_size = 32\n\tifac_size_unit = bits\n"},
      {"  ifac_size = 64#x\r\n", IfacSourceUnits::Bytes, "  ifac_size = 512 #x\r\n  ifac_size_unit = bits\r\n"},
      {"  \"ifac_size\" = \"1\"  # it's \"q\"\n", IfacSourceUnits::Bytes,
       "  ifac_size = 8 # it's \"q\"\n  ifac_size_unit = bits\n"},
      {"ifac_size = 56 # bits\n", IfacSourceUnits::Bits, "ifac_size = 56 # bits\nifac_size_unit = bits\n"},
  };
  for (const auto& c : cases) {
    const std::string head = "[interfaces]\n[[A]]\nenabled = yes\n";
    auto plan = plan_ifac_unit_migration(head + c.line, {"A"}, c.units);
    ASSERT_TRUE(plan.has_value()) << c.line << plan.error().message();
    EXPECT_EQ(plan->updated_source, head + c.rewritten) << c.line;
  }
}

// B is named twice but changed once, and D is selected yet needs nothing because 128 can only be
// bits. The change list follows the selection (B, A) while the text keeps its own order. A's edit
// lengthens the text ahead of B, so B's position in the source must not be used uncorrected in the
// edited text.
TEST(IfacPlan, ChangesFollowTheSelectionWhileEditsLandInPlace) {
  const std::string source =
      "[interfaces]\n"
      "[[A]]\n"
      "ifac_size = 8\n"
      "[[B]]\n"
      "ifac_size = 16\n"
      "[[C]]\n"
      "enabled = yes\n"
      "ifac_size = 2\n"  // stays ambiguous and enabled: tolerated because it was so before
      "[[D]]\n"
      "ifac_size = 128\n";
  auto plan = plan_ifac_unit_migration(source, {"B", "A", "B", "D"}, IfacSourceUnits::Bytes);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->changes, (std::vector<IfacUnitChange>{{"B", 16, 16}, {"A", 8, 8}}));
  EXPECT_EQ(plan->updated_source,
            "[interfaces]\n"
            "[[A]]\n"
            "ifac_size = 64\n"
            "ifac_size_unit = bits\n"
            "[[B]]\n"
            "ifac_size = 128\n"
            "ifac_size_unit = bits\n"
            "[[C]]\n"
            "enabled = yes\n"
            "ifac_size = 2\n"
            "[[D]]\n"
            "ifac_size = 128\n");
}

// A's 128 already has one meaning and B has no size, so naming them is no error. The plan then
// returns the source byte for byte, and its digest still matches.
TEST(IfacPlan, AnExplicitSizeNeedsNoChange) {
  const std::string source = "[interfaces]\n[[A]]\nifac_size = 128\n[[B]]\n";
  auto plan = plan_ifac_unit_migration(source, {"A", "B"}, IfacSourceUnits::Bits);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->changes.empty());
  EXPECT_EQ(plan->updated_source, source);
  EXPECT_TRUE(plan->source_matches(source));
}

struct PlanErrorCase {
  const char* text;
  std::vector<std::string> names;
  IfacSourceUnits units;
  const char* message;
};

// One bad name refuses the whole plan, even when another name in the selection is fine. Names
// match exactly, and just the direct children of [interfaces] count, so neither "a" nor the nested
// "deep" is found. The value 65 is past the ambiguous range, so it is judged as bits even though
// Bytes was chosen.
TEST(IfacPlan, RefusalsNameTheirCause) {
  const PlanErrorCase cases[] = {
      {"[interfaces]\n[[A]]\nifac_size = 8\n", {}, IfacSourceUnits::Bytes, "select at least one exact interface name"},
      {"[interfaces]\n[[A]]\nifac_size = 8\nifac_size = 9\n", {"A"}, IfacSourceUnits::Bytes,
       "configuration syntax is invalid"},
      {"[interfaces]\n[[A]]\n[[[deep]]]\nifac_size = 8\n", {"deep"}, IfacSourceUnits::Bytes,
       "selected interface not found: deep"},
      {"[interfaces]\n[[A]]\nifac_size = 8\n", {"A", "a"}, IfacSourceUnits::Bytes, "selected interface not found: a"},
      {"[other]\n[[A]]\nifac_size = 8\n", {"A"}, IfacSourceUnits::Bytes, "selected interface not found: A"},
      {"[interfaces]\n[[A]]\nifac_size = 12\n", {"A"}, IfacSourceUnits::Bits,
       "interface A: ifac_size: selected bit size must be a multiple of 8"},
      {"[interfaces]\n[[A]]\nifac_size = 8.0\n", {"A"}, IfacSourceUnits::Bytes,
       "interface A: ifac_size: must be an unsigned decimal integer"},
      {"[interfaces]\n[[A]]\nifac_size = 65\n", {"A"}, IfacSourceUnits::Bytes,
       "interface A: ifac_size: must be 8..512 bits and divisible by 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_error(c.text, c.names, c.units), c.message) << c.text;

  // The outer message is general, so the parser's error with its line number has to stay reachable
  // through the InvalidSyntax form. get() gives a pointer that is checked before use.
  auto syntax = plan_ifac_unit_migration("[interfaces]\n[[A]]\nifac_size = 8\nifac_size = 9\n", {"A"},
                                         IfacSourceUnits::Bytes);
  ASSERT_FALSE(syntax.has_value());
  const auto* inner = syntax.error().get<IfacMigrationError::InvalidSyntax>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->source.message(), "parse error at line 4: duplicate keyword name 'ifac_size'");
}

// --- update check ---------------------------------------------------------------------------

struct UpdateCase {
  // An empty previous stands for having no earlier text, which differs from an earlier text
  // without the interface. The texts are owned strings because the loop makes views of them.
  const char* name;
  std::optional<std::string> previous;
  std::string updated;
  const char* outcome;  // "ok" or the error's text
};

// An old error passes when the same direct child of [interfaces] had the same ifac keys written
// the same way and was not switched on by the update. So 8 turning into 08 is refused though the
// number is equal, and so is "8,9" turning from a quoted scalar into a list. Either enabling key
// counts as enabled before. Both texts must parse, the previous one too.
TEST(IfacUpdate, KeepsOldErrorsButNeverAddsOrEnablesOne) {
  const std::string amb = "interface A: ifac_size has ambiguous units; choose the existing byte size or legacy bit size";
  const UpdateCase cases[] = {
      {"valid sizes pass", std::nullopt, "[interfaces]\n[[A]]\nifac_size = 128\n[[B]]\n", "ok"},
      {"no previous text", std::nullopt, "[interfaces]\n[[A]]\nifac_size = 8\n", amb.c_str()},
      {"same error, same keys", "[interfaces]\n[[A]]\nenabled = yes\nifac_size = 8\n",
       "[interfaces]\n[[A]]\nenabled = yes\nifac_size = 8\nport = 1\n", "ok"},
      {"newly enabled", "[interfaces]\n[[A]]\nenabled = no\nifac_size = 8\n",
       "[interfaces]\n[[A]]\nenabled = yes\nifac_size = 8\n", amb.c_str()},
      {"enabled by the other key before", "[interfaces]\n[[A]]\ninterface_enabled = on\nifac_size = 8\n",
       "[interfaces]\n[[A]]\nenabled = yes\nifac_size = 8\n", "ok"},
      {"unreadable counts as not enabled", "[interfaces]\n[[A]]\nenabled = no\nifac_size = 8\n",
       "[interfaces]\n[[A]]\nenabled = maybe\nifac_size = 8\n", "ok"},
      {"written differently", "[interfaces]\n[[A]]\nifac_size = 8\n", "[interfaces]\n[[A]]\nifac_size = 08\n",
       amb.c_str()},
      {"scalar became list", "[interfaces]\n[[A]]\nifac_size = \"8,9\"\n", "[interfaces]\n[[A]]\nifac_size = 8,9\n",
       "interface A: ifac_size: must be one integer scalar"},
      {"new error", "[interfaces]\n[[A]]\nifac_size = 128\n", "[interfaces]\n[[A]]\nifac_size = 8\n", amb.c_str()},
      {"interface absent before", "[interfaces]\n[[B]]\nifac_size = 8\n", "[interfaces]\n[[A]]\nifac_size = 8\n",
       amb.c_str()},
      {"same keys, previous now a nested one", "[interfaces]\n[[X]]\n[[[A]]]\nifac_size = 8\n",
       "[interfaces]\n[[A]]\nifac_size = 8\n", amb.c_str()},
      {"updated text broken", "[interfaces]\n[[A]]\n", "[interfaces\n", "configuration syntax is invalid"},
      {"previous text broken", "[interfaces\n", "[interfaces]\n[[A]]\n", "configuration syntax is invalid"},
  };
  for (const auto& c : cases) {
    // The view refers to the string inside the table row, which outlives the call. Left unset, it
    // tells the validator that there is nothing to compare with.
    std::optional<std::string_view> previous;
    if (c.previous) previous = *c.previous;
    auto r = validate_ifac_update(previous, c.updated);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.name;
  }
}

// A plan belongs to the exact bytes it was made from. One changed digit, one CRLF or a missing
// last line break breaks the match, so a caller can notice that a file was edited after planning.
// The plan's own output does not match either, which exposes a plan that was already applied.
TEST(IfacPlan, SourceMatchesOnlyTheExactBytes) {
  const std::string source = "[interfaces]\n[[A]]\nifac_size = 8\n";
  auto plan = plan_ifac_unit_migration(source, {"A"}, IfacSourceUnits::Bytes);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->source_matches(source));
  EXPECT_FALSE(plan->source_matches("[interfaces]\n[[A]]\nifac_size = 9\n"));
  EXPECT_FALSE(plan->source_matches("[interfaces]\r\n[[A]]\nifac_size = 8\n"));
  EXPECT_FALSE(plan->source_matches("[interfaces]\n[[A]]\nifac_size = 8"));
  EXPECT_FALSE(plan->source_matches(plan->updated_source));
}

}  // namespace
}  // namespace cvn::config::ifac_test
