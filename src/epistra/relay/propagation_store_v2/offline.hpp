// Writer exclusion for a relay store root: the store lock file, the process listing check and the
// offline guard that an offline migration or recovery holds. Owned by epistra_relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"

namespace epistra::relay::propagation_store_v2 {

using cvn::platform::IoError;

// The canonical store root together with its lock file, exclusively locked. Dropping the guard
// closes the file and so releases the lock.
class OfflineMigrationGuard {
 public:
  OfflineMigrationGuard(std::string root, cvn::platform::FileLock lock)
      : root_(std::move(root)), lock_(std::move(lock)) {}
  const std::string& root() const { return root_; }
  const cvn::platform::FileLock& lock() const { return lock_; }

 private:
  std::string root_;
  cvn::platform::FileLock lock_;
};

namespace offline {

// The program that lists every process of the machine, and its arguments: process id, command name
// and command line, without a header line.
inline constexpr std::string_view kListingProgram = "ps";
inline constexpr std::string_view kListingArgs[] = {"-axo", "pid=,comm=,args="};
// The largest listing read; one byte more is refused.
inline constexpr std::size_t kListingBound = 4'194'304;

inline constexpr std::string_view kNotConfirmed = "stop relay writers and their service supervisors before migration";
inline constexpr std::string_view kInvalidLock = "invalid relay store lock";
inline constexpr std::string_view kListingTooLarge = "process inventory exceeds safe bound";
inline constexpr std::string_view kListingUnavailable =
    "process enumeration unavailable; relay writer exclusion unverified";
inline constexpr std::string_view kMissingName = "missing process name";
inline constexpr std::string_view kWriterRunning = "a known relay app/daemon is still running";

// Opens "<root>.store-lock" (created with mode 0600 when missing, never truncated, close-on-exec)
// and takes its exclusive lock without waiting: WouldBlock "file is locked by another owner" while
// any other open of it, in this process or another, holds the lock.
std::expected<cvn::platform::FileLock, IoError> lock_store(std::string_view root);

// The length of the Unicode White_Space character that starts at byte `i` of `s`, 0 when none does.
// Bytes that are not well-formed UTF-8 are never white space.
std::size_t white_space_len(std::string_view s, std::size_t i);

// True when a process name or command-line word names a relay writer: surrounding double quotes
// and any directory part ('/' or '\') dropped, ASCII capitals compared as small letters.
bool known_name(std::string_view text);

// Checks a process listing ("pid command-name command-line" per line) for a relay writer other
// than the process `own_pid`; the error of the first offending line.
std::expected<void, IoError> check_listing(std::string_view listing, std::uint32_t own_pid);

// With the operator's confirmation that writers are stopped: canonicalises the root, takes its
// store lock, then lists the processes of the machine and refuses while a relay writer runs.
// Blocks the calling thread while the listing program runs. No failure leaves the lock held.
std::expected<OfflineMigrationGuard, IoError> begin_offline_migration(std::string_view root, bool writers_stopped);

}  // namespace offline

}  // namespace epistra::relay::propagation_store_v2
