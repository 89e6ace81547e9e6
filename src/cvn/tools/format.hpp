// Short human-readable texts for byte counts, bit rates, durations and frequencies, shared by the
// status reports. Pure functions; nothing here prints.
#pragma once

#include <cstdint>
#include <string>

namespace cvn::tools::format {

// "512 B", "1.50 KB" ... "18.45 EB".
std::string pretty_size(std::uint64_t bytes);
// "0 bps", "2.40 Kbps", "1.00 Mbps".
std::string pretty_speed(std::uint64_t bits_per_second);
// "42s", "5m 3s", "2h 15m", "3d 4h"; "unknown" below zero.
std::string pretty_time(double seconds);
// "0.0 Hz", "1.000 KHz", "2.500 MHz", "1.000 GHz".
std::string pretty_frequency(double per_second);

// `x` with exactly `decimals` digits after the point, rounded from its exact binary value with
// exact halves going to the even digit; "NaN", "inf" and "-inf" for the values that are no number.
std::string fixed(double x, int decimals);

}  // namespace cvn::tools::format
