// The status tool's listing of discovered interfaces (-d, -D, with -j as JSON): read from the store
// under the storage directory, not from the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/platform/clock.hpp"
#include "cvn/tools/commands/cvnstatus/args.hpp"
#include "cvn/tools/commands/cvnstatus/console.hpp"

namespace cvn::config {
struct CorvaneConfig;
}
namespace cvn::transport {
struct DiscoveredInterface;
}

namespace cvn::tools::cvnstatus {

// Prints the listing; 0, or 1 after a store failure reported on `console.err`.
int print_discovered_interfaces(const std::filesystem::path& configdir, const config::CorvaneConfig& settings,
                                const Args& args, Console& console,
                                const platform::Clock& clock = platform::system_clock());

// One record as a JSON object with sorted keys, written compactly.
std::string discovered_json(const transport::DiscoveredInterface& record);
// The ready-to-paste configuration entry (lines joined by "\n", none after the last). A line whose
// value holds a control character is left out; without its "[[name]]" line, the entry is empty.
std::string discovered_config_entry(const transport::DiscoveredInterface& record);
// "52.5200, 13.4050, 34m h", "N/A" when no coordinate is present and finite.
std::string location_summary(std::optional<double> latitude, std::optional<double> longitude,
                             std::optional<double> height);
// "0s", "59m", "23h", "1d": the age of `then` at `now`, never below 0.
std::string age_label(std::uint64_t now, std::uint64_t then);
// At most `max` characters: a longer text keeps its first max - 3 and ends in "...".
std::string truncate_ascii(std::string_view text, std::size_t max);
// A JSON number: positional from 1e-5 to below 1e16 ("52.0", "13.405"), else "1e-6", "1.5e16".
std::string json_number(double value);

}  // namespace cvn::tools::cvnstatus
