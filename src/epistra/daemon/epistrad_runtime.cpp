// The daemon's directory search, configuration loading and path layout.
#include "epistra/daemon/epistrad_runtime.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "cvn/config/directories.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"

namespace epistra::daemon {

namespace {

// A failed stat and an entry of another type, such as a directory named `config`, both give false,
// so callers need no separate test for existence.
bool runtime_regular_file_at(const std::filesystem::path& p) {
  const auto st = cvn::platform::file::stat(p.string());
  return st && st->type == cvn::platform::FileType::Regular;
}

}  // namespace

ConfigDirs resolve_config_dirs(const std::optional<std::string>& config, const std::optional<std::string>& cvnconfig,
                               const std::filesystem::path& system_dir, const std::optional<std::string>& home) {
  ConfigDirs dirs;
  // An explicit choice ends the search without a look at the disk. A directory that does not exist
  // yet is therefore accepted here, and load_daemon_config later falls back to the built-in text
  // for it.
  if (config) {
    dirs.daemon_dir = std::filesystem::path(*config);
  } else if (runtime_regular_file_at(system_dir / "config")) {
    dirs.daemon_dir = system_dir;
  } else if (home) {
    const std::filesystem::path user_dir = std::filesystem::path(*home) / ".config" / "Epistrix";
    // With home "/home/u" and a .config/Epistrix directory that holds no `config` file, the result
    // is "/home/u/.Epistrix". That last candidate is returned whether or not it exists.
    dirs.daemon_dir = runtime_regular_file_at(user_dir / "config") ? user_dir : std::filesystem::path(*home) / ".Epistrix";
  } else {
    dirs.daemon_dir = std::filesystem::path(".Epistrix");
  }
  std::optional<std::filesystem::path> stack_choice;
  // Left empty, the choice lets the stack run its own search; the daemon directory found above has
  // no influence on it.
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
  // The text is a constant of the program, so a parse failure here is not the user's doing and
  // there is no further configuration to fall back to.
  if (!builtin) {
    cvn::platform::log::error("default config must parse");
    std::abort();
  }
  return DaemonConfig::from_config(*builtin);
}

// Each path is built from one assigned above it, so the order of the assignments matters: a line
// moved above its base would join onto an empty path. With "/etc/Epistrix", ratchet_ring_path
// becomes "/etc/Epistrix/storage/epistra/ratchets/ring".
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

// The result refers to a member, so it must not outlive this object. The disk is asked on each
// call, and the answer can change once an identity file is written.
const std::filesystem::path& EpistradPaths::preferred_identity_path() const {
  if (cvn::platform::file::stat(identity_path.string())) return identity_path;
  if (cvn::platform::file::stat(legacy_identity_path.string())) return legacy_identity_path;
  return identity_path;
}

std::expected<cvn::wire::DestHash, ControlRefusal> parse_reference_control_hash(std::string_view text,
                                                                                std::string_view label) {
  auto bytes = cvn::platform::hex::decode_checked(text);
  if (!bytes) {
    return std::unexpected(
        ControlRefusal{fmt::format("Invalid {} destination hash: {}", label, bytes.error().message()), kControlBadHashExit});
  }
  // Text can be valid hex and still have the wrong length: "abcd" decodes to two bytes and is
  // refused here, while 32 digits give the 16 bytes needed.
  auto hash = cvn::wire::DestHash::from_slice(*bytes);
  if (!hash) {
    return std::unexpected(ControlRefusal{
        fmt::format("Invalid {} destination hash: Destination hash length must be 32 characters", label),
        kControlBadHashExit});
  }
  return *hash;
}

std::expected<ControlPreflight, ControlRefusal> preflight_control_command(
    const std::filesystem::path& config_dir, const std::optional<std::filesystem::path>& identity,
    const std::optional<std::string>& peer, const std::optional<std::string>& remote) {
  ControlPreflight checked;
  if (peer) {
    auto hash = parse_reference_control_hash(*peer, "peer");
    if (!hash) return std::unexpected(hash.error());
    checked.peer = *hash;
  }
  // An explicit identity file skips the directory check, so `config_dir` may then be missing
  // altogether.
  if (identity) {
    checked.identity_path = *identity;
  } else {
    const auto dir = cvn::platform::file::stat(config_dir.string());
    if (!dir || dir->type != cvn::platform::FileType::Directory) {
      return std::unexpected(
          ControlRefusal{"Specified configuration directory does not exist, exiting now", kControlDirMissingExit});
    }
    checked.identity_path = config_dir / "identity";
  }
  // This covers both sources of the path. A directory at that place is refused with 202 just like
  // a missing file.
  if (!runtime_regular_file_at(checked.identity_path)) {
    return std::unexpected(ControlRefusal{"Identity file not found in specified configuration directory, exiting now",
                                          kControlIdentityMissingExit});
  }
  // Since the first failure returns, a malformed remote hash together with a missing identity file
  // is reported as 202, not 203.
  if (remote) {
    auto hash = parse_reference_control_hash(*remote, "remote");
    if (!hash) return std::unexpected(hash.error());
    checked.remote = *hash;
  }
  return checked;
}

}  // namespace epistra::daemon
