// The daemon's offline relay store maintenance: the move of a legacy relay store into the v2
// store, and the optional import of an approved recovery manifest after it. Runs before any
// configuration is loaded or the stack is started, and holds the store's writer lock throughout.
// Owned by epistra_daemon.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace epistra::daemon {

inline constexpr std::string_view kRelayMaintenanceFailure = "Relay migration unavailable: ";
inline constexpr std::string_view kRecoveryDigestLength = "recovery manifest SHA-256 must be 64 hexadecimal characters";
inline constexpr std::string_view kRelayMaintenanceAdvice =
    "Keep legacy propagation hosting and sync disabled. Retry alone never promotes quarantined files.";

// Migrates the store below `daemon_dir` and, with `manifest`, imports it (its SHA-256 must be
// `digest`, 64 hex digits), under the limits of `daemon_dir/config`, which must then be readable:
// there is no built-in fall-back here. Lines of progress go to `out`; the first failure is the
// error text, after which nothing more is printed.
std::expected<void, std::string> run_relay_maintenance(const std::filesystem::path& daemon_dir, bool writers_stopped,
                                                       const std::optional<std::filesystem::path>& manifest,
                                                       const std::optional<std::string>& digest, std::ostream& out);

}  // namespace epistra::daemon
