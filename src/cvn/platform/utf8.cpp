#include "cvn/platform/utf8.hpp"

#include <cstdint>

namespace cvn::platform::utf8 {

namespace {

// The length of the well-formed sequence starting at `i`, or 0 when there is none.
std::size_t sequence_length(const unsigned char* s, std::size_t size, std::size_t i) {
  const unsigned char b = s[i];
  if (b < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
    cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    cp = b & 0x0f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;  // a continuation byte, an overlong two-byte lead (c0, c1) or beyond U+10FFFF
  }
  if (size - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = s[i + k];
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Overlong three- and four-byte forms, surrogates and values past the last code point.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

bool valid_bytes(const unsigned char* s, std::size_t size) {
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = sequence_length(s, size, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool valid(std::string_view text) {
  return valid_bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool valid(ByteSpan bytes) { return valid_bytes(bytes.data(), bytes.size()); }

}  // namespace cvn::platform::utf8
