// `cvnd config ifac-units`: previews, or publishes under the configuration write lock with a
// private backup, the rewrite of ambiguous interface access code sizes into explicit bit sizes.
// Runs alone, offline, before any runtime exists. Owned by the stack daemon command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cvn/config/ifac.hpp"

namespace cvn::tools::cvnd::ifac_migration {

enum class Units : std::uint8_t { Bytes = 0, Bits = 1 };

struct IfacUnits {
  std::vector<std::string> interfaces;  // command-line order, repeats included
  Units units = Units::Bytes;
  bool apply = false;
};

// The wall clock the backup name is stamped with (tests fix it).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Command {
  IfacUnits ifac_units;

  // The report goes to `out`, one line per message; a failure is the text to show after "cvnd: ".
  std::expected<void, std::string> run(const std::filesystem::path& configdir, std::ostream& out,
                                       const WallClock& now = std::chrono::system_clock::now) const;
};

// "config.ifac-backup-<pid>-<nanoseconds since the epoch>" in the configuration file's directory
// (the current directory when the path has none); nothing for a clock before the epoch.
std::optional<std::filesystem::path> backup_path(const std::filesystem::path& config_path, std::uint64_t pid,
                                                 std::chrono::system_clock::time_point now);

// The write step: lock, re-read and compare, back up, re-read and compare, replace.
std::expected<void, std::string> publish(const std::filesystem::path& config_path, const std::string& snapshot,
                                         const config::IfacMigrationPlan& plan, std::ostream& out,
                                         const WallClock& now);

}  // namespace cvn::tools::cvnd::ifac_migration
