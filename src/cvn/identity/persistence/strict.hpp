// Durable storage: the stricter sibling of the crash-safe writer for files whose loss would break a
// promise to a peer or the user. Canonical targets, barriers around the rename, streaming read-back,
// commit witnesses and errors that say whether the change may already be in place. Owned by cvn_identity.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"

namespace cvn::identity::persistence::strict {

using platform::IoError;

// A file committed earlier: its canonical path, the SHA-256 and length of its content. Passed back
// in as a witness, it must still hold exactly that content.
struct DurableCommit {
  std::string path;
  crypto::Sha256Digest sha256{};
  std::uint64_t length = 0;

  friend bool operator==(const DurableCommit&, const DurableCommit&) = default;
};

enum class DurableCommitPhase : std::uint8_t {
  NotCommitted = 0,     // the target was not touched
  CommitUncertain = 1,  // the change may or may not have reached the target
};

enum class DurableErrorKind : std::uint8_t {
  Io = 0,
  Verification = 1,
  InvalidInput = 2,
  DurabilityUnsupported = 3,
};

std::string_view to_string(DurableCommitPhase phase);
std::string_view to_string(DurableErrorKind kind);

class DurableWriteError {
 public:
  DurableWriteError(DurableCommitPhase phase, IoError source, std::vector<std::string> recovery_paths);

  DurableCommitPhase phase() const { return phase_; }
  // Derived from the source's kind: InvalidInput, InvalidData (Verification), Unsupported
  // (DurabilityUnsupported), everything else Io.
  DurableErrorKind kind() const { return kind_; }
  // The paths for the caller to inspect or clean up, in the order each operation documents.
  const std::vector<std::string>& recovery_paths() const { return recovery_paths_; }
  // The underlying I/O error (the cause).
  const IoError& source() const { return source_; }

  // "durable storage <phase> (<kind>): <source>"
  std::string message() const;
  // For log fields: phase, kind, recovery_paths and source, in that order.
  std::string debug_string() const;

 private:
  DurableCommitPhase phase_;
  DurableErrorKind kind_;
  std::vector<std::string> recovery_paths_;
  IoError source_;
};

enum class StorageRisk : std::uint8_t { NetworkOrUserSpace, RamBacked };

// "network or user-space filesystem" / "RAM-backed filesystem"
std::string_view to_string(StorageRisk risk);

// The risk of a file system by the type number statfs reports (only its low 32 bits count).
std::optional<StorageRisk> storage_risk_of_type(std::uint64_t type_number);

// The operations whose failures the durable writer must survive or report. `system()` is the real
// set; tests replace one to inject a failure or a file system's quirk.
struct DurableOps {
  // Flushes an open file or directory.
  std::function<std::expected<void, IoError>(const platform::Fd& fd)> fsync;
  std::function<std::expected<void, IoError>(const std::string& from, const std::string& to)> rename;
  std::function<std::expected<std::int64_t, IoError>(const std::string& path)> statfs_type;

  static const DurableOps& system();
};

template <class T>
using DurableResult = std::expected<T, DurableWriteError>;

// Replaces the target's content: temporary file beside it (mode 0600), flush, read-back, rename,
// directory flush, file flush, read-back. The temporary file is never removed here; on failure it
// is among the recovery paths.
DurableResult<DurableCommit> durable_write(const std::string& target, ByteSpan bytes,
                                           const DurableOps& ops = DurableOps::system());

// Settles a write that ended CommitUncertain: success proves `expected` is in place and durable.
DurableResult<DurableCommit> durable_reconcile(const std::string& target, ByteSpan expected,
                                               const DurableOps& ops = DurableOps::system());

// As durable_reconcile, by digest; the file may be at most `length_bound` bytes. The commit holds
// the measured length.
DurableResult<DurableCommit> durable_reconcile_hash(const std::string& target, const crypto::Sha256Digest& expected,
                                                    std::uint64_t length_bound,
                                                    const DurableOps& ops = DurableOps::system());

// Removes the target; true when it was already absent. The witness is re-checked first and flushed
// after, so the removal is ordered after the witness's commit.
DurableResult<bool> durable_remove(const std::string& target, const DurableCommit& witness,
                                   const DurableOps& ops = DurableOps::system());

// Creates the missing directories of `directory` (mode 0700) and flushes the chain up to the common
// ancestor with the witness. Returns the canonical path.
DurableResult<std::string> durable_create_dir_all(const std::string& directory, const DurableCommit& witness,
                                                  const DurableOps& ops = DurableOps::system());

// Renames a directory to a sibling name that must not exist yet. Returns the new canonical path.
DurableResult<std::string> durable_rename_directory(const std::string& source, const std::string& destination,
                                                    const DurableCommit& witness,
                                                    const DurableOps& ops = DurableOps::system());

// A real directory (not a link); warns once when its file system cannot guarantee crash safety.
DurableResult<void> validate_durable_storage_directory(const std::string& directory,
                                                       const DurableOps& ops = DurableOps::system());

}  // namespace cvn::identity::persistence::strict
