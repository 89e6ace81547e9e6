// Base64 encoding and strict decoding.
#include "cvn/platform/base64.hpp"

#include <cstdint>

namespace cvn::platform::base64 {

namespace {

// The two alphabets differ only at indexes 62 and 63, so one encoder and one decoder serve both.
// `sextet` computes the first 62 values from character ranges, so reordering a table would break
// decoding.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for '=' as well, which is how `decode_with` refuses padding in the wrong place.
int sextet(char c, const char* alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

std::string encode_with(ByteSpan bytes, const char* alphabet) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte's 8 bits fill two characters with four zero bits left over: 0xFF gives indexes 63
    // and 48, "/w==" in the standard alphabet.
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> decode_with(std::string_view text, const char* alphabet) {
  // Also keeps the four-character indexing below in bounds; empty text passes and decodes to empty
  // bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // Only the final group may be padded; any other '=' reaches `sextet` and fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4 - pad; ++j) {
      const int s = sextet(text[i + j], alphabet);
      if (s < 0) return std::nullopt;
      v |= static_cast<std::uint32_t>(s) << (18 - 6 * j);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad == 2) {
      // Keeps one text per byte string: "/w==" gives 0xFF0000 and passes, while "/x==" gives
      // 0xFF1000 and is refused.
      if ((v & 0xffff) != 0) return std::nullopt;
    } else {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      if (pad == 1) {
        // Three characters carry 18 bits but only 16 are output, so the two spare ones must be
        // zero.
        if ((v & 0xff) != 0) return std::nullopt;
      } else {
        out.push_back(static_cast<std::uint8_t>(v));
      }
    }
  }
  return out;
}

}  // namespace

std::string encode(ByteSpan bytes) { return encode_with(bytes, kStandard); }
std::optional<Bytes> decode(std::string_view text) { return decode_with(text, kStandard); }
std::string encode_url(ByteSpan bytes) { return encode_with(bytes, kUrlSafe); }
std::optional<Bytes> decode_url(std::string_view text) { return decode_with(text, kUrlSafe); }

}  // namespace cvn::platform::base64
