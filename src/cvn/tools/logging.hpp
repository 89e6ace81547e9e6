// The log set-up every command-line tool shares: the level from the configuration and the command
// line, the time-stamp setting, and the one installation of the process's log output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "cvn/config/config.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::tools {

// `<configdir>/config` parsed once: nothing when no file is there yet (start-up writes the first-run
// file), else the parsed file or why it could not be read or parsed.
std::optional<std::expected<config::Config, config::ConfigError>> read_config_file(
    const std::filesystem::path& configdir);

// What the log set-up takes from a configuration: `loglevel` as the settings record reads it (0 to
// 7; nothing when missing or not an integer) and `logtimestamps`.
struct LogConfig {
  std::optional<std::int64_t> loglevel;
  bool timestamps = true;
};
// The defaults when there is no configuration.
LogConfig log_config(const config::Config* file);

// `loglevel` of `[logging]` in `<configdir>/config`; nothing when the file cannot be read or
// parsed, or the key is missing or not an integer.
std::optional<std::int64_t> read_config_loglevel(const std::filesystem::path& configdir);

// False only for an explicit false `logtimestamps` of `[logging]`; anything else keeps time stamps.
bool config_log_timestamps(const std::filesystem::path& configdir);

// The configured level (4 when absent, taken as a signed 32-bit number), moved one step per `-v`
// and back one per `-q` unless `service`, through the numeric mapping. The sum cannot wrap.
platform::log::Level log_level(std::optional<std::int64_t> configured, std::uint8_t verbose, std::uint8_t quiet,
                               bool service);

// Colour codes only for a terminal: a pipe or file (a service journal) gets plain lines.
bool colour_for(int fd);

// Installs the process's log output once: later calls do nothing and say nothing.
void init_tracing(platform::log::Level level, bool timestamps, bool ansi, std::shared_ptr<platform::log::Writer> writer);

}  // namespace cvn::tools
