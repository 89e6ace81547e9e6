#include "cvn/platform/base64.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(base64::encode(cvn::Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, StrictDecodeRefusesNonCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9", "Zm 9v", "Zm9v\n", "Zh==", "Zm9=",
                          "Zg==Zg==", "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}
