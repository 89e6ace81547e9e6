// The local daemon's interface statistics as a report: which rows are shown and in what order,
// and the text and JSON forms printed by the local query.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "cvn/platform/clock.hpp"
#include "cvn/rpc/records.hpp"
#include "cvn/tools/commands/cvnstatus/args.hpp"

namespace cvn::tools::cvnstatus {

using rpc::InterfaceStatEntry;

// The rows shown, in report order: visibility, -a, the filter and -B, then the sort with -r.
// The selection refers into `stats`, which must outlive it.
std::vector<std::reference_wrapper<const InterfaceStatEntry>> filtered_local_stats(
    const std::vector<InterfaceStatEntry>& stats, const Args& args);

// The word a received mode text shows as in the text report.
std::string_view local_mode_display(std::string_view mode);

void print_local_human(const std::vector<InterfaceStatEntry>& stats, bool has_link_count, std::int64_t link_count,
                       const Args& args, std::ostream& out,
                       const platform::Clock& clock = platform::system_clock());

void print_local_json(const std::vector<InterfaceStatEntry>& stats, bool has_link_count, std::int64_t link_count,
                      const Args& args, std::ostream& out);

}  // namespace cvn::tools::cvnstatus
