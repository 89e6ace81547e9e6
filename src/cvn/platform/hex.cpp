// Hex encoding and strict decoding.
#include "cvn/platform/hex.hpp"

namespace cvn::platform::hex {

namespace {
// Turns bytes into lower-case hex and parses hex of either case back. Parsing runs through
// decode_checked, which stops at the first fault and records it in a HexError; decode drops that
// reason, while message() words it for display and quotes the offending byte in printable form. A
// digit value of -1 marks a character that is not hex.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as the character of that code, quoted the way a character literal is written: the
// usual escapes, and \u{..} for control characters (C0, DEL, C1) and the soft hyphen.
std::string hex_quoted_byte(unsigned char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  static constexpr char kLower[] = "0123456789abcdef";
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xad) {
    std::string out = "'\\u{";
    if (c >= 0x10) out.push_back(kLower[c >> 4]);
    out.push_back(kLower[c & 0x0f]);
    out += "}'";
    return out;
  }
  if (c < 0x80) return std::string{'\'', static_cast<char>(c), '\''};
  // U+0080..U+00FF in UTF-8.
  return std::string{'\'', static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), '\''};
}
}  // namespace

std::string encode(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  auto bytes = decode_checked(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string HexError::message() const {
  switch (kind_) {
    case Kind::OddLength: return "Odd number of digits";
    case Kind::InvalidCharacter:
      return "Invalid character " + hex_quoted_byte(character_) + " at position " + std::to_string(position_);
    case Kind::InvalidLength: return "Invalid string length";
  }
  return "Invalid string length";
}

std::expected<Bytes, HexError> decode_checked(std::string_view text) {
  // Ensures the loop below can read two characters for each output byte. Empty text passes and
  // yields no bytes.
  if (text.size() % 2 != 0) return std::unexpected(HexError::odd_length());
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    if (hi < 0) return std::unexpected(HexError::invalid_character(static_cast<unsigned char>(text[2 * i]), 2 * i));
    const int lo = digit(text[2 * i + 1]);
    if (lo < 0) {
      return std::unexpected(HexError::invalid_character(static_cast<unsigned char>(text[2 * i + 1]), 2 * i + 1));
    }
    // The first digit is the high half: "4f" gives 4 * 16 + 15 = 79.
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace cvn::platform::hex
