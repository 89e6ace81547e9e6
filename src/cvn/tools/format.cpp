// Short human-readable texts for the status reports.
#include "cvn/tools/format.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>

namespace cvn::tools::format {

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The C library's conversion is exact and rounds exact halves to even in the default mode.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, x);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

namespace {

// Steps of 1000 through K ... Z; past Z the value is divided once more and shown as Y without a
// space. The step is tested before rounding, so 999,999 bytes show as "1000.00 KB".
std::string scaled(std::uint64_t n, std::string_view unit) {
  if (n < 1000) return std::to_string(n) + " " + std::string(unit);
  static constexpr std::string_view kPrefixes = "KMGTPEZ";
  double x = static_cast<double>(n) / 1000.0;
  std::size_t i = 0;
  while (std::fabs(x) >= 1000.0 && i + 1 < kPrefixes.size()) {
    x /= 1000.0;
    ++i;
  }
  if (std::fabs(x) < 1000.0) return fixed(x, 2) + " " + kPrefixes[i] + std::string(unit);
  return fixed(x / 1000.0, 2) + "Y" + std::string(unit);
}

}  // namespace

std::string pretty_size(std::uint64_t bytes) { return scaled(bytes, "B"); }

std::string pretty_speed(std::uint64_t bits_per_second) { return scaled(bits_per_second, "bps"); }

std::string pretty_time(double seconds) {
  if (seconds < 0) return "unknown";
  std::uint64_t s = 0;
  if (std::isnan(seconds)) {
    s = 0;
  } else if (seconds >= 18446744073709551616.0) {
    s = UINT64_MAX;
  } else {
    s = static_cast<std::uint64_t>(seconds);
  }
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
  return std::to_string(s / 86400) + "d " + std::to_string((s % 86400) / 3600) + "h";
}

std::string pretty_frequency(double x) {
  if (x >= 1e9) return fixed(x / 1e9, 3) + " GHz";
  if (x >= 1e6) return fixed(x / 1e6, 3) + " MHz";
  if (x >= 1000) return fixed(x / 1000, 3) + " KHz";
  return fixed(x, 1) + " Hz";
}

}  // namespace cvn::tools::format
