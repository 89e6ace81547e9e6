#include "cvn/platform/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace hex_test {

using namespace cvn::platform;

TEST(Hex, EncodesLowerCaseAndRoundTrips) {
  cvn::Bytes b{0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(hex::encode(b), "00abcdff");
  EXPECT_EQ(hex::decode("00ABcdff"), b);
}

TEST(Hex, StrictParseRefusesMalformedText) {
  for (const char* bad : {"0", "abc", "zz", "0g", " 00", "00 "}) EXPECT_FALSE(hex::decode(bad)) << bad;
  EXPECT_TRUE(hex::decode("")->empty());
  EXPECT_FALSE(hex::decode_array<2>("0011aa"));
  EXPECT_TRUE(hex::decode_array<3>("0011aa"));
}

// The checked decoders name the first fault: a length before any character, then the first bad
// byte by its position, shown with control characters and quotes escaped.
TEST(Hex, CheckedDecodeNamesTheFault) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"00ABcdff", ""},
      {"abc", "Odd number of digits"},
      {"zzz", "Odd number of digits"},
      {"0123ag", "Invalid character 'g' at position 5"},
      {"g0", "Invalid character 'g' at position 0"},
      {"00 0", "Invalid character ' ' at position 2"},
      {std::string("0\t"), "Invalid character '\\t' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {"0\x1b", "Invalid character '\\u{1b}' at position 1"},
      {"0\x7f", "Invalid character '\\u{7f}' at position 1"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
  };
  for (const auto& c : cases) {
    auto got = hex::decode_checked(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text;
      // Against the text itself, not against `decode`, which is built on this decoder.
      std::string lower = c.text;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(hex::encode(*got), lower) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
  // Fixed size: both length checks come before the characters.
  EXPECT_EQ(hex::decode_checked_array<2>("0g1").error().message(), "Odd number of digits");
  EXPECT_EQ(hex::decode_checked_array<2>("0g").error().message(), "Invalid string length");
  EXPECT_EQ(hex::decode_checked_array<2>("0g00").error().message(), "Invalid character 'g' at position 1");
  EXPECT_EQ(hex::decode_checked_array<2>("0aFF").value(), (std::array<std::uint8_t, 2>{0x0a, 0xff}));
}

}  // namespace hex_test
