// The tools' shared log set-up.
#include "cvn/tools/logging.hpp"

#include <algorithm>
#include <atomic>
#include <climits>

#include "cvn/config/config.hpp"

namespace cvn::tools {

namespace {

const config::ConfigSection* logging_section(const std::optional<config::Config>& config) {
  return config ? config->section("logging") : nullptr;
}

std::optional<config::Config> read_config(const std::filesystem::path& configdir) {
  auto config = config::Config::from_file((configdir / "config").string());
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace

std::optional<std::int64_t> read_config_loglevel(const std::filesystem::path& configdir) {
  const auto config = read_config(configdir);
  const auto* section = logging_section(config);
  if (section == nullptr) return std::nullopt;
  return section->get_int("loglevel");
}

bool config_log_timestamps(const std::filesystem::path& configdir) {
  const auto config = read_config(configdir);
  const auto* section = logging_section(config);
  if (section == nullptr) return true;
  return section->get_bool("logtimestamps") != std::optional<bool>(false);
}

platform::log::Level log_level(std::optional<std::int64_t> configured, std::uint8_t verbose, std::uint8_t quiet,
                               bool service) {
  // Only the low 32 bits of the configured number count, as a signed number.
  std::int64_t n = static_cast<std::int32_t>(static_cast<std::uint32_t>(configured.value_or(4) & 0xffffffff));
  if (!service) n = n + verbose - quiet;
  return platform::log::level_from_loglevel(static_cast<int>(std::clamp<std::int64_t>(n, INT_MIN, INT_MAX)));
}

void init_tracing(platform::log::Level level, bool timestamps, bool ansi,
                  std::shared_ptr<platform::log::Writer> writer) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  platform::log::set_level(level);
  platform::log::init_writer(std::move(writer), timestamps, ansi);
}

}  // namespace cvn::tools
