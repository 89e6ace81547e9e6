// Destination hashes typed on a command line: accepted spellings and the error text of each fault.
#include <gtest/gtest.h>

#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/tools/hash.hpp"

namespace cvn::tools::hash_test {
namespace {

using hash::parse_dest_hash;

constexpr const char* kHex = "0123456789abcdef0123456789abcdef";

TEST(ParseDestHash, AcceptsCaseColonsAndSurroundingSpace) {
  for (const std::string& text : {std::string(kHex), std::string("0123456789ABCDEF0123456789ABCDEF"),
                                 std::string("01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef"),
                                 std::string(" \t") + kHex + "\n ", std::string(":") + kHex + "::"}) {
    auto h = parse_dest_hash(text);
    ASSERT_TRUE(h.has_value()) << text << ": " << h.error();
    EXPECT_EQ(platform::hex::encode(*h), kHex) << text;
  }
}

TEST(ParseDestHash, NamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string ok(kHex);
  for (const Case& c : std::vector<Case>{
           {ok.substr(0, 31), "invalid hex: Odd number of digits"},
           // The count is checked before any digit is looked at.
           {"zzz", "invalid hex: Odd number of digits"},
           {ok.substr(0, 30), "expected 16 bytes (32 hex chars), got 15 bytes"},
           {ok + "00", "expected 16 bytes (32 hex chars), got 17 bytes"},
           {"", "expected 16 bytes (32 hex chars), got 0 bytes"},
           {" \t::: \n", "expected 16 bytes (32 hex chars), got 0 bytes"},
           {"012g" + ok.substr(4), "invalid hex: Invalid character 'g' at position 3"},
           // Positions count in the text without its colons; the first bad byte counts.
           {"01:2g:" + ok.substr(4) + "xy", "invalid hex: Invalid character 'g' at position 3"},
           {"01 3" + ok.substr(4), "invalid hex: Invalid character ' ' at position 2"},
           {"0\x01" + ok.substr(2), "invalid hex: Invalid character '\\u{1}' at position 1"},
           {"0\x1b" + ok.substr(2), "invalid hex: Invalid character '\\u{1b}' at position 1"},
           {"0'" + ok.substr(2), "invalid hex: Invalid character '\\'' at position 1"},
           // A byte outside ASCII is the character of that code.
           {"\xc3\xa9" + ok.substr(2), "invalid hex: Invalid character '\xc3\x83' at position 0"},
           {"0\x85" + ok.substr(2), "invalid hex: Invalid character '\\u{85}' at position 1"},
       }) {
    auto h = parse_dest_hash(c.text);
    ASSERT_FALSE(h.has_value()) << c.text;
    EXPECT_EQ(h.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace cvn::tools::hash_test
