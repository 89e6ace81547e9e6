// The configuration directory search and the storage tree laid out beneath it. Owned by
// cvn_config; every program settles its directories here before reading its configuration.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/platform/io_error.hpp"

namespace cvn::config {

// The host-wide configuration directory, searched before the user's.
inline constexpr std::string_view kSystemConfigDir = "/etc/Corvanix";

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

class Platform {
 public:
  enum class Kind { Windows, Android, Other };

  // The default configuration directory; the relative ".Corvanix" when the variable it needs
  // (APPDATA or HOME) is missing or not valid text.
  static std::filesystem::path config_dir(Kind kind = Kind::Other);
};

// An explicit directory as given; else the system directory when it holds a `config` file; else
// ~/.config/Corvanix when that holds one; else the platform default. Creates nothing.
std::filesystem::path resolve_config_dir(const std::optional<std::filesystem::path>& explicit_dir,
                                         const std::filesystem::path& system_dir = std::filesystem::path(kSystemConfigDir));

struct StoragePaths {
  std::filesystem::path config_dir;
  std::filesystem::path interfaces_dir;
  std::filesystem::path storage_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path resources_dir;
  std::filesystem::path identities_dir;
  std::filesystem::path blackhole_dir;
  std::filesystem::path announces_dir;

  // Touches no file system; a relative directory gives relative paths.
  static StoragePaths from_config_dir(const std::filesystem::path& dir);

  // Creates the eight directories in field order with any missing parents (mode 0777 less the
  // umask). Existing directories are fine; the first failure stops the walk.
  std::expected<void, platform::IoError> ensure_dirs() const;
};

}  // namespace cvn::config
