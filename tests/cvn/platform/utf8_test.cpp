#include <gtest/gtest.h>

#include <string_view>

#include "cvn/platform/utf8.hpp"

namespace cvn::platform::utf8_test {
namespace {

TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryIllFormedSequence) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {""sv, true},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80"sv, true},
      {"\x00 nul is text"sv, true},
      {"\xEF\xBF\xBF"sv, true},          // U+FFFF
      {"\xF4\x8F\xBF\xBF"sv, true},      // U+10FFFF, the last code point
      {"\xC3"sv, false},                 // cut at the end
      {"\xF0\x9F\x98"sv, false},         // cut four-byte sequence
      {"\x80"sv, false},                 // lone continuation byte
      {"\xC0\xAF"sv, false},             // overlong two-byte
      {"\xE0\x80\xAF"sv, false},         // overlong three-byte
      {"\xF0\x80\x80\xAF"sv, false},     // overlong four-byte
      {"\xED\xA0\x80"sv, false},         // surrogate
      {"\xF4\x90\x80\x80"sv, false},     // beyond U+10FFFF
      {"\xF5\x80\x80\x80"sv, false},     // lead byte past the range
      {"\xFF"sv, false},
      {"ok \xC3\x28 then"sv, false},     // lead followed by a non-continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.text), c.ok) << testing::PrintToString(std::string(c.text));
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
    EXPECT_EQ(utf8::valid(bytes), c.ok) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace cvn::platform::utf8_test
