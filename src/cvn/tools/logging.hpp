// The log set-up every command-line tool shares: the level from the configuration and the command
// line, the time-stamp setting, and the one installation of the process's log output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "cvn/platform/log.hpp"

namespace cvn::tools {

// `loglevel` of `[logging]` in `<configdir>/config`; nothing when the file cannot be read or
// parsed, or the key is missing or not an integer.
std::optional<std::int64_t> read_config_loglevel(const std::filesystem::path& configdir);

// False only for an explicit false `logtimestamps` of `[logging]`; anything else keeps time stamps.
bool config_log_timestamps(const std::filesystem::path& configdir);

// The configured level (4 when absent, taken as a signed 32-bit number), moved one step per `-v`
// and back one per `-q` unless `service`, through the numeric mapping. The sum cannot wrap.
platform::log::Level log_level(std::optional<std::int64_t> configured, std::uint8_t verbose, std::uint8_t quiet,
                               bool service);

// Installs the process's log output once: later calls do nothing and say nothing.
void init_tracing(platform::log::Level level, bool timestamps, bool ansi, std::shared_ptr<platform::log::Writer> writer);

}  // namespace cvn::tools
