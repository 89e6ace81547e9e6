// Destination hashes typed on the tools' command lines.
#include "cvn/tools/hash.hpp"

#include <fmt/format.h>

namespace cvn::tools::hash {

namespace {

bool hash_text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hash_text_nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as the character of that code, quoted the way a character literal is written: the
// usual escapes, and \u{..} for control characters, so nothing typed can reach the terminal raw.
std::string quoted_byte(unsigned char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return std::string{'\'', static_cast<char>(c), '\''};
  // U+0080..U+00FF in UTF-8.
  return std::string{'\'', static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), '\''};
}

}  // namespace

std::expected<std::array<std::uint8_t, 16>, std::string> parse_dest_hash(std::string_view text) {
  while (!text.empty() && hash_text_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && hash_text_space(text.back())) text.remove_suffix(1);
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ':') digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return std::unexpected(std::string("invalid hex: Odd number of digits"));
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const auto c = static_cast<unsigned char>(digits[i]);
    if (hash_text_nibble(c) < 0) {
      return std::unexpected(fmt::format("invalid hex: Invalid character {} at position {}", quoted_byte(c), i));
    }
  }
  if (digits.size() != 32) {
    return std::unexpected(fmt::format("expected 16 bytes (32 hex chars), got {} bytes", digits.size() / 2));
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hash_text_nibble(static_cast<unsigned char>(digits[2 * i])) << 4 |
                                       hash_text_nibble(static_cast<unsigned char>(digits[2 * i + 1])));
  }
  return out;
}

}  // namespace cvn::tools::hash
