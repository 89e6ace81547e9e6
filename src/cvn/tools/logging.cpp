// The tools' shared log set-up.
#include "cvn/tools/logging.hpp"

#include <algorithm>
#include <atomic>
#include <climits>

#include "cvn/config/settings.hpp"
#include "cvn/platform/file.hpp"

namespace cvn::tools {

// Only a missing entry gives nothing. Any other lstat failure goes on to from_file, which reports
// the reason.
std::optional<std::expected<config::Config, config::ConfigError>> read_config_file(
    const std::filesystem::path& configdir) {
  const std::string path = (configdir / "config").string();
  // lstat does not follow links, so a symbolic link whose target is gone counts as present and is
  // not mistaken for a first run.
  const auto st = platform::file::lstat(path);
  if (!st && st.error().kind() == platform::IoError::Kind::NotFound) return std::nullopt;
  return config::Config::from_file(path);
}

LogConfig log_config(const config::Config* file) {
  if (file == nullptr) return {};
  LogConfig out;
  if (const auto level = config::configured_loglevel(*file)) out.loglevel = *level;
  out.timestamps = config::configured_log_timestamps(*file);
  return out;
}

namespace {

// A missing file and one that failed to parse both become a null pointer here, and so the
// defaults. Each call reads the file again.
LogConfig log_config_of(const std::filesystem::path& configdir) {
  const auto file = read_config_file(configdir);
  return log_config(file && *file ? &**file : nullptr);
}

}  // namespace

std::optional<std::int64_t> read_config_loglevel(const std::filesystem::path& configdir) {
  return log_config_of(configdir).loglevel;
}

bool config_log_timestamps(const std::filesystem::path& configdir) { return log_config_of(configdir).timestamps; }

// With 4 configured, `-v` twice and `-q` once, the number passed on is 4 + 2 - 1 = 5; with
// `service` it stays 4.
platform::log::Level log_level(std::optional<std::int64_t> configured, std::uint8_t verbose, std::uint8_t quiet,
                               bool service) {
  // Only the low 32 bits of the configured number count, as a signed number.
  std::int64_t n = static_cast<std::int32_t>(static_cast<std::uint32_t>(configured.value_or(4) & 0xffffffff));
  // Added in 64 bits: 2147483647 plus 255 would overflow an int, and the clamp below brings it
  // back into range before the cast.
  if (!service) n = n + verbose - quiet;
  return platform::log::level_from_loglevel(static_cast<int>(std::clamp<std::int64_t>(n, INT_MIN, INT_MAX)));
}

bool colour_for(int fd) { return platform::file::is_terminal(fd); }

void init_tracing(platform::log::Level level, bool timestamps, bool ansi,
                  std::shared_ptr<platform::log::Writer> writer) {
  static std::atomic<bool> installed{false};
  // The atomic exchange lets exactly one caller through, even when several threads arrive
  // together. A later caller's level is ignored along with its writer.
  if (installed.exchange(true)) return;
  platform::log::set_level(level);
  platform::log::init_writer(std::move(writer), timestamps, ansi);
}

}  // namespace cvn::tools
