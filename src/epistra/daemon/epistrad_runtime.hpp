// Where the message daemon's files are: the search for its configuration directory (and the stack's),
// loading its configuration with the built-in fall-back, and every path below that directory. Owned
// by epistra_daemon; no other code joins the daemon's path names by hand.
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/wire/types.hpp"
#include "epistra/daemon/daemon.hpp"

namespace epistra::daemon {

// The host-wide daemon configuration directory, searched before the user's.
inline constexpr std::string_view kSystemEpistradDir = "/etc/Epistrix";

// The value of HOME when it is set, byte for byte (a path need not be UTF-8).
inline std::optional<std::string> home_from_environment() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::optional<std::string>(home) : std::nullopt;
}

struct ConfigDirs {
  std::filesystem::path daemon_dir;  // the daemon's `config` and storage tree
  std::filesystem::path stack_dir;   // the embedded stack's configuration
};

// The daemon directory: `config` as given (unchanged, not checked); else `system_dir` when its
// `config` is a regular file; else, with a home directory, `home/.config/Epistrix` when its
// `config` is a regular file, else `home/.Epistrix`; without one, the relative ".Epistrix". The
// stack directory is the stack's own search with `cvnconfig` as the explicit choice. Never fails
// and creates nothing.
ConfigDirs resolve_config_dirs(const std::optional<std::string>& config, const std::optional<std::string>& cvnconfig,
                               const std::filesystem::path& system_dir = std::filesystem::path(kSystemEpistradDir),
                               const std::optional<std::string>& home = home_from_environment());

// The daemon's configuration from `daemon_dir/config`. A file that cannot be read or parsed is
// logged (warning "Could not load config from {path}: {error}", then "Using default configuration")
// and the built-in text is used instead; nothing is written. Never fails.
DaemonConfig load_daemon_config(const std::filesystem::path& daemon_dir);

// Every path the daemon keeps below its configuration directory; deriving them touches nothing on
// disk, and a relative directory gives relative paths.
struct EpistradPaths {
  std::filesystem::path config_dir;             // as given, not made absolute or normalised
  std::filesystem::path identity_path;          // identity
  std::filesystem::path storage_dir;            // storage
  std::filesystem::path messages_dir;           // storage/messages
  std::filesystem::path epistra_storage_dir;    // storage/epistra
  std::filesystem::path epistra_state_dir;      // the same directory, for the daemon's state files
  std::filesystem::path message_store_dir;      // storage/epistra/messagestore
  std::filesystem::path ratchets_dir;           // storage/epistra/ratchets
  std::filesystem::path ratchet_ring_path;      // storage/epistra/ratchets/ring
  std::filesystem::path ratchet_control_path;   // storage/epistra/ratchets/ring.control
  std::filesystem::path received_ratchets_dir;  // storage/epistra/ratchets/received
  std::filesystem::path known_identities_path;  // storage/epistra/ratchets/known_identities
  std::filesystem::path legacy_dir;             // .epistra
  std::filesystem::path legacy_identity_path;   // .epistra/identity

  explicit EpistradPaths(std::filesystem::path config_dir);

  // The identity file to load: `identity` when its metadata can be read (through links), else the
  // older layout's when that can be, else `identity` (where a new one is written). A dangling
  // link or an unreadable entry counts as absent.
  const std::filesystem::path& preferred_identity_path() const;
};

// Control query preflight: what a query needs checked before any configuration is read or the
// stack is started.

// Why a control query was refused before it started: the line shown on standard output and the
// process status.
struct ControlRefusal {
  std::string message;
  int code = 0;
};

inline constexpr int kControlDirMissingExit = 201;
inline constexpr int kControlIdentityMissingExit = 202;
inline constexpr int kControlBadHashExit = 203;

struct ControlPreflight {
  std::filesystem::path identity_path;
  std::optional<cvn::wire::DestHash> peer;
  std::optional<cvn::wire::DestHash> remote;
};

// A hash typed on the command line: hex digits of either case, nothing trimmed, exactly 16 bytes.
// Refusals are "Invalid <label> destination hash: " with the decoder's reason or "Destination
// hash length must be 32 characters", status 203.
std::expected<cvn::wire::DestHash, ControlRefusal> parse_reference_control_hash(std::string_view text,
                                                                                std::string_view label);

// The checks in order: the peer text (when one is in use), the identity file (`identity`, else
// "identity" in `config_dir`, which must be a directory: 201; the file must exist: 202), then the
// remote text. Looks at the disk only to see that the directory and the file exist.
std::expected<ControlPreflight, ControlRefusal> preflight_control_command(
    const std::filesystem::path& config_dir, const std::optional<std::filesystem::path>& identity,
    const std::optional<std::string>& peer, const std::optional<std::string>& remote);

}  // namespace epistra::daemon
