// The bitrate that announce and path-request airtime is charged against on an interface.
#pragma once

#include <cstdint>
#include <optional>

namespace cvn::transport {

// Every medium the runtime registers reports a bitrate. An interface registered without one is
// charged as the IP media are: counting it as one bit per second would space its announces hours
// apart. A reported 0 still counts as the slowest possible medium, one bit per second.
inline constexpr std::uint64_t kUnreportedBitrate = 10'000'000;

inline double pacing_bitrate(std::optional<std::uint64_t> bitrate) {
  const std::uint64_t b = bitrate.value_or(kUnreportedBitrate);
  return static_cast<double>(b == 0 ? 1 : b);
}

}  // namespace cvn::transport
