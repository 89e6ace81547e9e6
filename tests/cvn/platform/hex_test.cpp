#include "cvn/platform/hex.hpp"

#include <gtest/gtest.h>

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

}  // namespace hex_test
