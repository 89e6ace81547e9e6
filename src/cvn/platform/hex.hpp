// Lower-case hex text and a strict parser, used for hashes in logs, files and command lines.
#pragma once

#include <array>
#include <cstddef>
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

}  // namespace cvn::platform::hex
