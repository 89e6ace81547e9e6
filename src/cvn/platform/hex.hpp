// Lower-case hex text and a strict parser, used for hashes in logs, files and command lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"

namespace cvn::platform::hex {

std::string encode(ByteSpan bytes);

// Accepts only an even number of hex digits (either case); anything else is nullopt.
std::optional<Bytes> decode(std::string_view text);

// Exactly N bytes of hex, or nullopt.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = decode(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

// Why a checked decode refused its text; `message()` is what users are shown.
class HexError {
 public:
  enum class Kind : std::uint8_t { OddLength, InvalidCharacter, InvalidLength };

  static HexError odd_length() { return HexError(Kind::OddLength, 0, 0); }
  static HexError invalid_character(unsigned char c, std::size_t position) {
    return HexError(Kind::InvalidCharacter, c, position);
  }
  static HexError invalid_length() { return HexError(Kind::InvalidLength, 0, 0); }

  Kind kind() const { return kind_; }
  // The offending byte and its 0-based byte position (InvalidCharacter only).
  unsigned char character() const { return character_; }
  std::size_t position() const { return position_; }

  // "Odd number of digits", "Invalid character 'g' at position 5" (the byte shown as the character
  // of that code, control characters escaped so nothing typed reaches a terminal raw), or
  // "Invalid string length".
  std::string message() const;
  friend bool operator==(const HexError&, const HexError&) = default;

 private:
  HexError(Kind kind, unsigned char c, std::size_t position) : kind_(kind), character_(c), position_(position) {}
  Kind kind_;
  unsigned char character_;
  std::size_t position_;
};

// The bytes of an even number of hex digits (either case). The length is checked before any
// character, so an odd text is OddLength whatever it holds; otherwise the first bad byte decides.
std::expected<Bytes, HexError> decode_checked(std::string_view text);

// Exactly N bytes: both length checks (odd, then not 2 * N digits: InvalidLength) come before the
// characters are looked at.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, HexError> decode_checked_array(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError::odd_length());
  if (text.size() != 2 * N) return std::unexpected(HexError::invalid_length());
  auto bytes = decode_checked(text);
  if (!bytes) return std::unexpected(bytes.error());
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace cvn::platform::hex
