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

std::string display_text(std::string_view text, bool keep_line_breaks) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  auto escape = [&](std::size_t from, std::size_t count) {
    for (std::size_t k = from; k < from + count; ++k) {
      out += "\\x";
      out += kHex[bytes[k] >> 4];
      out += kHex[bytes[k] & 0x0f];
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(bytes, text.size(), i);
    if (len == 0) {
      escape(i, 1);  // a stray byte could be read as an 8-bit control
      i += 1;
      continue;
    }
    const unsigned char b = bytes[i];
    // The C1 controls U+0080..U+009F are the two-byte sequences c2 80..c2 9f.
    const bool control = (len == 1 && (b < 0x20 || b == 0x7f)) || (len == 2 && b == 0xc2 && bytes[i + 1] <= 0x9f);
    const bool line_break = keep_line_breaks && (b == '\n' || b == '\t');
    if (control && !line_break) {
      escape(i, len);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace cvn::platform::utf8
