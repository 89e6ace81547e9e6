/*
 * Checks the base-256 glyph encoding and the framed text blocks that wrap encoded data. The glyph
 * table is compared with a separate list of code points by decoding its UTF-8 text back to
 * numbers, so the expected values do not depend on the encoder. Width is counted in characters,
 * since a glyph takes one to four bytes and string sizes would not give the line width.
 */
#include "cvn/tools/commands/cvnid/b256.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cvn/platform/base64.hpp"
#include "cvn/platform/hex.hpp"

namespace cvnid_b256_test {

using namespace cvn::tools::cvnid;

namespace {

// The code point of each byte value, as the glyph table lists them.
constexpr char32_t kCodePoints[256] = {
    0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068,
    0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070,
    0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0078, 0x0079,
    0x007A, 0x00E6, 0x00F8, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048,
    0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050,
    0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0057, 0x0058, 0x0059,
    0x005A, 0x00C6, 0x00D8, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039,
    0x03B1, 0x03B2, 0x03B3, 0x03B4, 0x03B5, 0x03B6, 0x03B7, 0x03B8,
    0x03B9, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BE, 0x03C0, 0x03C1,
    0x03C3, 0x03C4, 0x03C6, 0x03C7, 0x03C8, 0x03C9, 0x0393, 0x0394,
    0x0398, 0x039B, 0x039E, 0x03A0, 0x03A3, 0x03A6, 0x03A8, 0x03A9,
    0x0411, 0x0414, 0x0416, 0x0417, 0x0418, 0x041B, 0x041F, 0x0426,
    0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042D, 0x042E, 0x042F,
    0x0431, 0x0434, 0x0436, 0x0437, 0x0438, 0x043B, 0x043F, 0x0446,
    0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044D, 0x044E, 0x044F,
    0x0531, 0x0532, 0x0533, 0x0534, 0x0535, 0x0536, 0x0537, 0x0538,
    0x0539, 0x053A, 0x053B, 0x053D, 0x053E, 0x053F, 0x0540, 0x0541,
    0x0542, 0x0543, 0x0544, 0x0545, 0x0546, 0x0547, 0x0548, 0x0549,
    0x054A, 0x054B, 0x054E, 0x0550, 0x0551, 0x0552, 0x0554, 0x0556,
    0x16A0, 0x16A2, 0x16A6, 0x16B1, 0x16B9, 0x16BA, 0x16BE, 0x16C8,
    0x16C7, 0x16C9, 0x16CA, 0x16CF, 0x16D2, 0x16D6, 0x16D7, 0x16DF,
    0xFF72, 0xFF73, 0xFF75, 0xFF76, 0xFF77, 0xFF79, 0xFF7B, 0xFF7C,
    0xFF7D, 0xFF7E, 0xFF80, 0xFF81, 0xFF83, 0xFF84, 0xFF85, 0xFF87,
    0xFF88, 0xFF8B, 0xFF8C, 0xFF8D, 0xFF8E, 0xFF8F, 0xFF90, 0xFF91,
    0xFF92, 0xFF93, 0xFF94, 0xFF97, 0xFF98, 0xFF99, 0xFF9A, 0xFF9C,
    0x10450, 0x10451, 0x10452, 0x10454, 0x10455, 0x10457, 0x10459, 0x10473,
    0x10476, 0x10478, 0x10479, 0x1047A, 0x1047B, 0x1047D, 0x1047E, 0x1047F,
    0x1C51, 0x1C55, 0x1C58, 0x1C59, 0x1C5A, 0x1C5D, 0x1C5F, 0x1C63,
    0x1C66, 0x1C68, 0x1C6C, 0x1C6D, 0x1C70, 0x1C73, 0x1C76, 0x1C77,
    0x10333, 0x10338, 0x1033E, 0x10400, 0x10401, 0x10402, 0x10406, 0x10407,
    0x10408, 0x10409, 0x1040A, 0x1040B, 0x1040C, 0x1040D, 0x1040E, 0x1040F,
};

// Decodes a single glyph, taking the form from the string's length and not from the lead byte. For
// U+03B1, bytes CE B1, it gives (0x0E << 6) | 0x31 = 0x3B1. Another length, or a lone byte of 0x80
// or more, gives 0xFFFFFFFF, which is above the last Unicode code point and so equals no table
// entry.
char32_t decode_one(std::string_view s) {
  // Goes through uint8_t first: where char is signed, a direct cast would sign-extend bytes from
  // 0x80 up and set high bits.
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
  switch (s.size()) {
    case 1:
      return b(0) < 0x80 ? b(0) : 0xFFFFFFFF;
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return 0xFFFFFFFF;
}

std::vector<std::string> lines_of(const std::string& block) {
  std::vector<std::string> out;
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts the bytes that do not have the 10xxxxxx form of a UTF-8 continuation byte, which is one
// for each character in well-formed text.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

const std::string kHeader = "#### Start of csg data #########################################";
const std::string kFooter = "########################################### End of csg data ####";

}  // namespace

TEST(CvnidBase256, GlyphTableMatchesItsCodePoints) {
  const auto& table = B256();
  std::size_t total = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(decode_one(table[i]), kCodePoints[i]) << i;
    total += table[i].size();
  }
  // decode_one accepts overlong sequences, which give the right code point from too many bytes;
  // the byte total shows them up.
  EXPECT_EQ(total, 580u);
  cvn::Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(chars(b256rep(all)), 256u);
}

TEST(CvnidBase256, BytesMapToTheirGlyphs) {
  EXPECT_EQ(b256rep(cvn::Bytes{0x00}), "a");
  EXPECT_EQ(b256rep(cvn::Bytes{0x1F}), "4");
  EXPECT_EQ(b256rep(cvn::Bytes{0x40}), "\u03B1");
  EXPECT_EQ(b256rep(cvn::Bytes{0xFF}), "\U0001040F");
  EXPECT_EQ(b256rep(cvn::Bytes{0, 1, 2}), "abc");
  EXPECT_EQ(b256rep(cvn::Bytes{}), "");
}

TEST(CvnidArmour, BlocksAre64CharactersWideInEveryEncoding) {
  cvn::Bytes csg(224);
  for (std::size_t i = 0; i < csg.size(); ++i) csg[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string b64 = cvn::platform::base64::encode_url(csg);
  const std::string hex = cvn::platform::hex::encode(csg);
  // 224 bytes make 224 glyphs, so three full lines and one of 32; 300 base64 characters, so four
  // and one of 44; 448 hex digits, so exactly seven. The last glyph line is built by encoding the
  // last 32 bytes, because substr on the glyph text would count bytes.
  const struct {
    std::string block;
    std::size_t body_lines;
    std::string last_line_text;
  } cases[] = {
      {wrap_csg_str(b256rep(csg)), 4, b256rep(cvn::ByteSpan(csg).last(32))},
      {wrap_csg(b64), 5, b64.substr(256)},
      {wrap_csg(hex), 7, hex.substr(384)},
  };
  for (const auto& k : cases) {
    // Checked apart from the line list, since getline gives the same lines with or without a final
    // line feed.
    EXPECT_NE(k.block.back(), '\n');
    const auto lines = lines_of(k.block);
    ASSERT_EQ(lines.size(), k.body_lines + 2);
    EXPECT_EQ(lines.front(), kHeader);
    EXPECT_EQ(lines.back(), kFooter);
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(chars(lines[i]), 64u) << i;
    const std::string& last = lines[lines.size() - 2];
    // The fill is 32 signs for the glyphs, 20 for base64 and none for hex, where the line is
    // already full.
    EXPECT_EQ(last, k.last_line_text + std::string(64 - chars(k.last_line_text), '='));
  }
  // 224 is 74 * 3 + 2, so the encoding ends in one '=' of its own, ahead of the fill.
  EXPECT_EQ(b64.size(), 300u);
  EXPECT_EQ(b64.back(), '=');
  // Empty text gives no body line at all, not a line of 64 fill signs.
  EXPECT_EQ(wrap_csg(""), kHeader + "\n" + kFooter);
  EXPECT_EQ(wrap_csg_str(""), kHeader + "\n" + kFooter);
}

}  // namespace cvnid_b256_test
