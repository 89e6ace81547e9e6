/*
 * Checks both base64 alphabets against fixed vectors, against all 256 byte values there and back,
 * and against malformed text that decoding must refuse.
 */
#include "cvn/platform/base64.hpp"

#include <gtest/gtest.h>

namespace base64_test {

using namespace cvn::platform;

TEST(Base64, EncodesKnownVectorsAndRoundTrips) {
  // The standard's test vectors.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : vectors) {
    cvn::Bytes bytes(plain, plain + std::char_traits<char>::length(plain));
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::decode(text), bytes) << text;
  }
  cvn::Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64::decode(base64::encode(all)), all);
  // The bits 11111011 11111111 split into 111110, 111111 and 1111 padded with 00, that is 62, 63
  // and 60: '+', '/' and '8'. One '=' fills the group.
  EXPECT_EQ(base64::encode(cvn::Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, StrictDecodeRefusesNonCanonicalText) {
  // Besides wrong length, padding or characters, unused bits must be zero: in "Zh==" the 'h' is 33
  // (100001), whose low four bits belong to no byte, and in "Zm9=" the '9' is 61 (111101), with 01
  // left over.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9", "Zm 9v", "Zm9v\n", "Zh==", "Zm9=",
                          "Zg==Zg==", "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

TEST(Base64, UrlSafeAlphabetKeepsTheCanonicalRule) {
  EXPECT_EQ(base64::encode_url(cvn::Bytes{0xfb, 0xff}), "-_8=");
  EXPECT_EQ(base64::decode_url("-_8="), (cvn::Bytes{0xfb, 0xff}));
  EXPECT_EQ(base64::encode_url(cvn::Bytes{'f', 'o'}), "Zm8=");
  cvn::Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64::decode_url(base64::encode_url(all)), all);
  // Each alphabet refuses the other's two characters; padding must still be canonical.
  for (const char* bad : {"+/8=", "Zm+v", "Zm/v", "Zh==", "Zm9=", "Zg", "Zg===", "-_8"}) {
    EXPECT_FALSE(base64::decode_url(bad)) << bad;
  }
  EXPECT_FALSE(base64::decode("-_8="));
}

}  // namespace base64_test
