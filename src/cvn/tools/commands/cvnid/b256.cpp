// The base256 glyph table and the armoured signature block.
#include "cvn/tools/commands/cvnid/b256.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cvn/tools/commands/cvnid/text.hpp"

namespace cvn::tools::cvnid {

namespace {

// Lower-case Latin without "w", æ ø 0-4; upper-case Latin without "V", Æ Ø 5-9; then Greek,
// Cyrillic, Armenian, Runic, halfwidth Katakana, Shavian, Ol Chiki, Gothic and Deseret glyphs.
constexpr std::string_view kGlyphText =
    "abcdefghijklmnop"
    "qrstuvxyzæø01234"
    "ABCDEFGHIJKLMNOP"
    "QRSTUWXYZÆØ56789"
    "αβγδεζηθικλμνξπρ"
    "στφχψωΓΔΘΛΞΠΣΦΨΩ"
    "БДЖЗИЛПЦЧШЩЪЫЭЮЯ"
    "бджзилпцчшщъыэюя"
    "ԱԲԳԴԵԶԷԸԹԺԻԽԾԿՀՁ"
    "ՂՃՄՅՆՇՈՉՊՋՎՐՑՒՔՖ"
    "ᚠᚢᚦᚱᚹᚺᚾᛈᛇᛉᛊᛏᛒᛖᛗᛟ"
    "ｲｳｵｶｷｹｻｼｽｾﾀﾁﾃﾄﾅﾇ"
    "ﾈﾋﾌﾍﾎﾏﾐﾑﾒﾓﾔﾗﾘﾙﾚﾜ"
    "𐑐𐑑𐑒𐑔𐑕𐑗𐑙𐑳𐑶𐑸𐑹𐑺𐑻𐑽𐑾𐑿"
    "᱑᱕᱘᱙ᱚᱝᱟᱣᱦᱨᱬᱭᱰᱳᱶᱷ"
    "𐌳𐌸𐌾𐐀𐐁𐐂𐐆𐐇𐐈𐐉𐐊𐐋𐐌𐐍𐐎𐐏";

constexpr std::size_t kLineWidth = 64;
constexpr std::string_view kHeaderStart = "#### Start of csg data ";
constexpr std::string_view kFooterEnd = " End of csg data ####";

std::array<std::string_view, 256> build_table() {
  std::array<std::string_view, 256> table{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kGlyphText.size();) {
    const std::size_t len = byte_length_of_chars(kGlyphText.substr(i), 1);
    if (n < table.size()) table[n] = kGlyphText.substr(i, len);
    ++n;
    i += len;
  }
  if (n != table.size()) {
    std::fputs("b256 glyph table must hold 256 entries\n", stderr);
    std::abort();
  }
  return table;
}

// `width(text)` counts characters the way the body is cut; `cut(text, k)` is the byte length of
// the first k of them.
template <class Width, class Cut>
std::string armour(std::string_view encoded, Width width, Cut cut) {
  std::string out(kHeaderStart);
  out.append(kLineWidth - kHeaderStart.size(), '#');
  out.push_back('\n');
  while (!encoded.empty()) {
    const std::size_t bytes = cut(encoded, kLineWidth);
    const std::string_view line = encoded.substr(0, bytes);
    out.append(line);
    const std::size_t chars = width(line);
    if (chars < kLineWidth) out.append(kLineWidth - chars, '=');
    out.push_back('\n');
    encoded.remove_prefix(bytes);
  }
  out.append(kLineWidth - kFooterEnd.size(), '#');
  out.append(kFooterEnd);
  return out;
}

}  // namespace

const std::array<std::string_view, 256>& B256() {
  static const std::array<std::string_view, 256> table = build_table();
  return table;
}

std::string b256rep(ByteSpan bytes) {
  const auto& table = B256();
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out.append(table[b]);
  return out;
}

std::string wrap_csg(std::string_view encoded) {
  return armour(
      encoded, [](std::string_view s) { return s.size(); },
      [](std::string_view s, std::size_t k) { return std::min(k, s.size()); });
}

std::string wrap_csg_str(std::string_view encoded) {
  return armour(encoded, char_count, byte_length_of_chars);
}

}  // namespace cvn::tools::cvnid
