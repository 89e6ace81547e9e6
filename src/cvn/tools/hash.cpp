// Destination hashes typed on the tools' command lines.
#include "cvn/tools/hash.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cvn/platform/hex.hpp"

namespace cvn::tools::hash {

namespace {

// A fixed set rather than std::isspace, which depends on the locale and is undefined for negative
// char values.
bool hash_text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// White space is trimmed at the ends only, so a blank between digits still reaches the decoder.
// Colons are dropped wherever they stand: " 01:02 " becomes "0102", decodes to 2 bytes and fails
// the length check.
std::expected<std::array<std::uint8_t, 16>, std::string> parse_dest_hash(std::string_view text) {
  while (!text.empty() && hash_text_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && hash_text_space(text.back())) text.remove_suffix(1);
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ':') digits.push_back(c);
  }
  auto bytes = platform::hex::decode_checked(digits);
  if (!bytes) return std::unexpected("invalid hex: " + bytes.error().message());
  // Must come before the copy, which would otherwise overrun the 16-byte array or leave its tail
  // at zero.
  if (bytes->size() != 16) {
    return std::unexpected(fmt::format("expected 16 bytes (32 hex chars), got {} bytes", bytes->size()));
  }
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace cvn::tools::hash
