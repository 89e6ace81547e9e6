// The daemon's directory search, configuration loading and path layout.
#include "epistra/daemon/epistrad_runtime.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "cvn/config/directories.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"

namespace epistra::daemon {

namespace {

bool runtime_regular_file_at(const std::filesystem::path& p) {
  const auto st = cvn::platform::file::stat(p.string());
  return st && st->type == cvn::platform::FileType::Regular;
}

}  // namespace

ConfigDirs resolve_config_dirs(const std::optional<std::string>& config, const std::optional<std::string>& cvnconfig,
                               const std::filesystem::path& system_dir, const std::optional<std::string>& home) {
  ConfigDirs dirs;
  if (config) {
    dirs.daemon_dir = std::filesystem::path(*config);
  } else if (runtime_regular_file_at(system_dir / "config")) {
    dirs.daemon_dir = system_dir;
  } else if (home) {
    const std::filesystem::path user_dir = std::filesystem::path(*home) / ".config" / "Epistrix";
    dirs.daemon_dir = runtime_regular_file_at(user_dir / "config") ? user_dir : std::filesystem::path(*home) / ".Epistrix";
  } else {
    dirs.daemon_dir = std::filesystem::path(".Epistrix");
  }
  std::optional<std::filesystem::path> stack_choice;
  if (cvnconfig) stack_choice = std::filesystem::path(*cvnconfig);
  dirs.stack_dir = cvn::config::resolve_config_dir(stack_choice);
  return dirs;
}

DaemonConfig load_daemon_config(const std::filesystem::path& daemon_dir) {
  const std::filesystem::path file = daemon_dir / "config";
  auto loaded = cvn::config::Config::from_file(file.string());
  if (loaded) return DaemonConfig::from_config(*loaded);
  cvn::platform::log::warn(fmt::format("Could not load config from {}: {}", file.string(), loaded.error().message()));
  cvn::platform::log::info("Using default configuration");
  auto builtin = cvn::config::Config::parse(kDefaultConfigText);
  if (!builtin) {
    cvn::platform::log::error("default config must parse");
    std::abort();
  }
  return DaemonConfig::from_config(*builtin);
}

EpistradPaths::EpistradPaths(std::filesystem::path dir) : config_dir(std::move(dir)) {
  identity_path = config_dir / "identity";
  storage_dir = config_dir / "storage";
  messages_dir = storage_dir / "messages";
  epistra_storage_dir = storage_dir / "epistra";
  epistra_state_dir = epistra_storage_dir;
  message_store_dir = epistra_storage_dir / "messagestore";
  ratchets_dir = epistra_storage_dir / "ratchets";
  ratchet_ring_path = ratchets_dir / "ring";
  ratchet_control_path = ratchets_dir / "ring.control";
  received_ratchets_dir = ratchets_dir / "received";
  known_identities_path = ratchets_dir / "known_identities";
  legacy_dir = config_dir / ".epistra";
  legacy_identity_path = legacy_dir / "identity";
}

const std::filesystem::path& EpistradPaths::preferred_identity_path() const {
  if (cvn::platform::file::stat(identity_path.string())) return identity_path;
  if (cvn::platform::file::stat(legacy_identity_path.string())) return legacy_identity_path;
  return identity_path;
}

}  // namespace epistra::daemon
