// The text report of a relay node's statistics map as the control query prints it (the header,
// the status section and one block per peer) and the small formatters it is made of. Works on an
// already decoded value and needs no runtime, so the fuzz build formats every reply it decodes.
// Owned by epistra_daemon.
#pragma once

#include <string>
#include <string_view>

#include "cvn/platform/msgpack.hpp"

namespace epistra::daemon {

// `x` with a decimal prefix and `suffix` ("512 B", "1.23 KB", "1.50YB"); a suffix starting with
// "b" counts bits, so `x` bytes are multiplied by 8 first.
std::string pretty_size(double x, std::string_view suffix);

// A duration in days, hours, minutes and seconds ("1d, 2h, 3m and 4.5s", "0s", "-1m and 1s").
std::string pretty_time(double seconds);

// `x` rounded to two decimals and shown without trailing zeros ("50", "12.5", "0.07").
std::string two_decimal_text(double x);

// One received value as text. Strings are escaped for the terminal (control characters as \xNN);
// strings that are not UTF-8 and binaries as lower-case hex; arrays, maps and extensions in a
// structural form whose strings are escaped the same way.
std::string value_to_display(const cvn::platform::msgpack::Value& value);

// The text of `value[key]` when `value` is a map holding a non-nil value there, else "unknown".
std::string map_optional_display(const cvn::platform::msgpack::Value& value, std::string_view key);

// The whole report, printed by the caller as it stands: the header, then the status section with
// `status`, then the peer blocks with `peers`. `now` is the wall clock in seconds, against which
// the peers' last-heard and last-sync times are shown. Never fails: a missing or differently
// typed value counts as zero, "unknown" or absent.
std::string format_remote_status(const cvn::platform::msgpack::Value& stats, bool status, bool peers, double now);

}  // namespace epistra::daemon
