// Durable storage operations over the platform's file wrappers, serialised with every crash-safe
// write of the process by the shared write lock.
#include "cvn/identity/persistence/strict.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "cvn/crypto/secret.hpp"
#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::identity::persistence::strict {

namespace {

using Kind = IoError::Kind;
using platform::Fd;
using platform::FileType;
namespace file = platform::file;

// Changes files and directories so that success is reported only after the flushes the file system
// supports and a check of the result. Operations that change the tree do their checks and staging
// first and answer NotCommitted if these fail; from the publishing step on, a failure is
// CommitUncertain, which is also the answer of both reconciliations. A successful write or
// reconciliation yields a DurableCommit of path, digest and length. Removal, directory creation
// and directory renaming take such a commit as a witness, verify it again before changing
// anything, and flush it as a final barrier.
constexpr std::size_t kChunk = 8192;

// Returning std::unexpected rather than an expected lets one helper serve functions and lambdas
// with different value types.
std::unexpected<IoError> invalid_input(const char* text) { return std::unexpected(IoError(Kind::InvalidInput, text)); }
std::unexpected<IoError> invalid_data(const char* text) { return std::unexpected(IoError(Kind::InvalidData, text)); }

// --- paths, by whole components ---------------------------------------------------------------

struct PathParts {
  bool rooted = false;
  std::vector<std::string> components;  // no empty ones, "." only as the first
};

// Purely textual: ".." stays a component and symlinks are not followed. For example "./a//b/."
// gives ".", "a", "b", while "/./a" is rooted with just "a". The loop runs while i equals the size
// so that a path without a trailing slash still ends cleanly; an empty path yields no components.
PathParts split_path(const std::string& path) {
  PathParts parts;
  parts.rooted = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    std::string c = path.substr(i, slash - i);
    if (!c.empty() && !(c == "." && (parts.rooted || !parts.components.empty() || i != 0))) {
      parts.components.push_back(std::move(c));
    }
    i = slash + 1;
  }
  return parts;
}

// Joins the first `count` components. With a count of 0 a rooted path gives "/" and a relative one
// gives "", which callers turn into "." through dir_or_dot before opening it.
std::string join_parts(bool rooted, const std::vector<std::string>& components, std::size_t count) {
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return out;
}

// The final component when it names something (not "", "/", "." or "..").
std::optional<std::string> file_name(const std::string& path) {
  const auto parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  const std::string& last = parts.components.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

// Everything before the final component; nullopt for "" and "/", "" for a bare name.
std::optional<std::string> parent_of(const std::string& path) {
  const auto parts = split_path(path);
  if (parts.components.empty()) return std::nullopt;
  return join_parts(parts.rooted, parts.components, parts.components.size() - 1);
}

std::string dir_or_dot(const std::optional<std::string>& dir) { return dir && !dir->empty() ? *dir : std::string("."); }

// The root already ends in a slash, so "/" and "x" give "/x" instead of "//x".
std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Whether `path` is `root` or lies below it, comparing whole components.
bool within(const std::string& path, const std::string& root) {
  // Comparing components instead of characters keeps "/a/bc" from counting as inside "/a/b". Since
  // neither side is resolved here, callers that need a reliable answer pass canonical paths.
  const auto p = split_path(path);
  const auto r = split_path(root);
  if (p.rooted != r.rooted || r.components.size() > p.components.size()) return false;
  return std::equal(r.components.begin(), r.components.end(), p.components.begin());
}

// System calls take NUL-terminated strings, so a path with an embedded NUL would name a different,
// shorter path than the one checked here.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// --- warnings, once per process ----------------------------------------------------------------

std::atomic<bool> storage_warned{false};
std::atomic<bool> barrier_warned{false};

// The flag is exchanged only when there is a risk, because the left operand short-circuits; a
// harmless directory seen first does not use up the single warning.
void note_storage(const std::string& directory, std::optional<StorageRisk> risk) {
  if (!risk || storage_warned.exchange(true)) return;
  platform::log::warn("storage cannot guarantee crash safety", {{"path", directory}, {"risk", to_string(*risk)}});
}

std::expected<std::optional<StorageRisk>, IoError> filesystem_risk(const std::string& directory, const DurableOps& ops) {
  if (has_nul(directory)) return invalid_input("NUL in path");
  auto type = ops.statfs_type(directory);
  if (!type) return std::unexpected(type.error());
  return storage_risk_of_type(static_cast<std::uint64_t>(*type));
}

// A risky file system is only logged and the operation goes on; what fails here is being unable to
// learn the file system type at all.
std::expected<void, IoError> checked_risk(const std::string& canonical_dir, const DurableOps& ops) {
  auto risk = filesystem_risk(canonical_dir, ops);
  if (!risk) return std::unexpected(risk.error());
  note_storage(canonical_dir, *risk);
  return {};
}

// A file system without a flush primitive keeps the write; only the barrier it lacks is skipped.
std::expected<void, IoError> supported_barrier(std::expected<void, IoError> flushed) {
  if (flushed) return {};
  const auto err = flushed.error().raw_os_error();
  // These three codes are taken to mean the flush is not available on this file or file system.
  // Other errors, such as EIO, may mean lost data and go back to the caller unchanged.
  if (err && (*err == EINVAL || *err == ENOSYS || *err == EOPNOTSUPP)) {
    if (!barrier_warned.exchange(true)) {
      platform::log::warn("filesystem lacks a storage barrier; using the ones it supports",
                          {{"error", flushed.error().message()}});
    }
    return {};
  }
  return flushed;
}

// --- internal operations -----------------------------------------------------------------------

std::expected<std::string, IoError> target_path(const std::string& target, const DurableOps& ops) {
  if (has_nul(target)) return invalid_input("NUL in path");
  auto name = file_name(target);
  if (!name) return invalid_input("target has no file name");
  // Only the parent is resolved, so it must exist already. The final name is left as it stands,
  // since resolving it too would follow a symlink that the lstat below is there to refuse.
  auto dir = file::realpath(dir_or_dot(parent_of(target)));
  if (!dir) return std::unexpected(dir.error());
  if (auto r = checked_risk(*dir, ops); !r) return std::unexpected(r.error());
  std::string path = join(*dir, *name);
  auto st = file::lstat(path);
  // An existing regular file and a missing name are both acceptable: writes need the second case,
  // and operations that need the file find out when they open it.
  if (st) {
    if (st->type == FileType::Regular) return path;
    return invalid_input("target must be a regular file, not a symlink");
  }
  if (st.error().kind() == Kind::NotFound) return path;
  return std::unexpected(st.error());
}

// The read buffer is wiped afterwards: the files verified here may hold private keys.
struct ChunkBuffer {
  std::array<std::uint8_t, kChunk> bytes{};
  ~ChunkBuffer() { crypto::secure_zero(bytes.data(), bytes.size()); }
};

// Opens the path afresh instead of reading through the writer's descriptor, so it checks what the
// name leads to now. For 10000 expected bytes full reads return 8192, 1808 and then 0; a file of
// 9000 bytes matches throughout but fails the length check at the end.
std::expected<void, IoError> verify_bytes(const std::string& path, ByteSpan expected) {
  auto fd = file::open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  ChunkBuffer buf;
  std::uint64_t offset = 0;
  for (;;) {
    auto n = file::read_some(*fd, buf.bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (offset > std::numeric_limits<std::uint64_t>::max() - *n) return invalid_input("verification length overflow");
    // The length test must come first: it keeps the std::equal range inside `expected` when the
    // file is longer than it should be.
    if (offset + *n > expected.size() ||
        !std::equal(buf.bytes.begin(), buf.bytes.begin() + static_cast<std::ptrdiff_t>(*n),
                    expected.begin() + static_cast<std::ptrdiff_t>(offset))) {
      return invalid_data("durable file readback mismatch");
    }
    offset += *n;
  }
  if (offset != expected.size()) return invalid_data("durable file readback length mismatch");
  return {};
}

// Returns the number of bytes hashed, which the caller stores in its commit. A file of exactly
// `bound` bytes passes; the first read that goes past it ends the loop before those bytes are
// hashed, so a huge file is not read through.
std::expected<std::uint64_t, IoError> verify_hash(const std::string& path, const crypto::Sha256Digest& expected,
                                                  std::uint64_t bound) {
  auto fd = file::open(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  ChunkBuffer buf;
  crypto::Sha256Stream hasher;
  std::uint64_t length = 0;
  for (;;) {
    auto n = file::read_some(*fd, buf.bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (length > std::numeric_limits<std::uint64_t>::max() - *n || length + *n > bound) {
      return invalid_data("durable file exceeds its reconciliation bound");
    }
    length += *n;
    hasher.update(ByteSpan(buf.bytes.data(), *n));
  }
  if (hasher.finish() != expected) return invalid_data("durable file hash mismatch");
  return length;
}

// Flushing a directory makes changes to its entries durable, such as a new, renamed or removed
// name; flushing the file alone need not cover them. O_DIRECTORY makes the open fail on anything
// else.
std::expected<void, IoError> flush_directory(const std::string& dir, const DurableOps& ops) {
  auto fd = file::open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return supported_barrier(ops.fsync(*fd));
}

std::expected<void, IoError> parent_barrier(const std::string& path, const DurableOps& ops) {
  auto parent = parent_of(path);
  if (!parent) return invalid_input("missing parent");
  return flush_directory(dir_or_dot(parent), ops);
}

// The descriptor stays open from verification to the closing flush, so that flush acts on the very
// file that was verified even if its name is changed meanwhile.
struct OpenWitness {
  Fd fd;
  std::string path;  // canonical
};

// Proves that the witness still has its recorded length and digest and shares a file system with
// `directory`. Callers run this before their first change, so a damaged or missing witness leaves
// the tree as it was.
std::expected<OpenWitness, IoError> open_witness(const DurableCommit& witness, const std::string& directory,
                                                 const DurableOps& ops) {
  auto path = target_path(witness.path, ops);
  if (!path) return std::unexpected(path.error());
  auto fd = file::open(*path, O_RDWR);
  if (!fd) return std::unexpected(fd.error());
  ChunkBuffer buf;
  crypto::Sha256Stream hasher;
  std::uint64_t remaining = witness.length;
  for (;;) {
    auto n = file::read_some(*fd, buf.bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Checked before subtracting, as the unsigned count would wrap. With a length of 10000, a
    // first read of 8192 leaves 1808, and a further read of 1809 bytes is reported as growth.
    if (*n > remaining) return invalid_data("committed witness grew");
    remaining -= *n;
    hasher.update(ByteSpan(buf.bytes.data(), *n));
  }
  if (remaining != 0 || hasher.finish() != witness.sha256) return invalid_data("committed witness changed");
  auto dir_status = file::stat(directory);
  if (!dir_status) return std::unexpected(dir_status.error());
  auto witness_status = file::stat(*path);
  if (!witness_status) return std::unexpected(witness_status.error());
  // The closing flush goes to the witness, and a flush there says nothing about changes on another
  // file system.
  if (dir_status->dev != witness_status->dev) return invalid_input("witness must be on the same filesystem");
  return OpenWitness{std::move(*fd), std::move(*path)};
}

// Flushes `directory` and each of its ancestors up to the deepest one it shares with the witness.
std::expected<void, IoError> directory_chain_barrier(const std::string& directory, const std::string& witness_path,
                                                     const DurableOps& ops) {
  auto witness_parent = parent_of(witness_path);
  if (!witness_parent) return invalid_input("witness has no parent");
  const auto dir = split_path(directory);
  const auto wit = split_path(dir_or_dot(witness_parent));
  if (dir.rooted != wit.rooted) return invalid_input("directory and witness have no common ancestor");
  // Counts the leading components both paths share. For directory "/s/a/b" and witness "/s/w/f"
  // the witness directory is "/s/w", so the count is 1.
  std::size_t common = 0;
  while (common < dir.components.size() && common < wit.components.size() &&
         dir.components[common] == wit.components[common]) {
    ++common;
  }
  if (!dir.rooted && common == 0) return invalid_input("directory and witness have no common ancestor");
  // The test compares before it decrements, so the body sees depths from the full path down to
  // `common` inclusive: "/s/a/b", "/s/a" and "/s" in the example above. The shared ancestor has to
  // be included because it holds the entry of the first directory that differs.
  for (std::size_t depth = dir.components.size() + 1; depth-- > common;) {
    std::string path = join_parts(dir.rooted, dir.components, depth);
    if (auto r = flush_directory(path.empty() ? "." : path, ops); !r) return r;
  }
  return {};
}

// --- error helpers -----------------------------------------------------------------------------

DurableWriteError failure(DurableCommitPhase phase, IoError source, std::vector<std::string> paths) {
  return DurableWriteError(phase, std::move(source), std::move(paths));
}

// NotCommitted is used up to the publishing step, CommitUncertain from the moment that step is
// tried, even if the step itself reports the error, since its effect on disk is then not
// established.
constexpr auto kNotCommitted = DurableCommitPhase::NotCommitted;
constexpr auto kUncertain = DurableCommitPhase::CommitUncertain;

// InvalidData is what the read-back and witness checks produce, hence Verification. Kinds without
// a case of their own, NotFound among them, become Io.
DurableErrorKind kind_of(const IoError& e) {
  switch (e.kind()) {
    case Kind::InvalidInput: return DurableErrorKind::InvalidInput;
    case Kind::InvalidData: return DurableErrorKind::Verification;
    case Kind::Unsupported: return DurableErrorKind::DurabilityUnsupported;
    default: return DurableErrorKind::Io;
  }
}

}  // namespace

// --- public types ------------------------------------------------------------------------------

std::string_view to_string(DurableCommitPhase phase) {
  return phase == DurableCommitPhase::NotCommitted ? "NotCommitted" : "CommitUncertain";
}

std::string_view to_string(DurableErrorKind kind) {
  switch (kind) {
    case DurableErrorKind::Io: return "Io";
    case DurableErrorKind::Verification: return "Verification";
    case DurableErrorKind::InvalidInput: return "InvalidInput";
    case DurableErrorKind::DurabilityUnsupported: return "DurabilityUnsupported";
  }
  return "Io";
}

// The kind is derived from `source` before source_ moves it away. Members initialise in
// declaration order, so kind_ has to stay declared ahead of source_.
DurableWriteError::DurableWriteError(DurableCommitPhase phase, IoError source, std::vector<std::string> recovery_paths)
    : phase_(phase), kind_(kind_of(source)), recovery_paths_(std::move(recovery_paths)), source_(std::move(source)) {}

std::string DurableWriteError::message() const {
  return "durable storage " + std::string(to_string(phase_)) + " (" + std::string(to_string(kind_)) +
         "): " + source_.message();
}

std::string DurableWriteError::debug_string() const {
  std::string paths;
  for (const auto& p : recovery_paths_) {
    if (!paths.empty()) paths += ", ";
    paths += "\"" + p + "\"";
  }
  return "DurableWriteError { phase: " + std::string(to_string(phase_)) + ", kind: " + std::string(to_string(kind_)) +
         ", recovery_paths: [" + paths + "], source: " + source_.message() + " }";
}

std::string_view to_string(StorageRisk risk) {
  return risk == StorageRisk::RamBacked ? "RAM-backed filesystem" : "network or user-space filesystem";
}

std::optional<StorageRisk> storage_risk_of_type(std::uint64_t type_number) {
  // Narrowing to 32 bits lets a type number that was sign-extended on its way here still match:
  // 0xFFFFFFFFFF534D42 becomes 0xFF534D42.
  switch (static_cast<std::uint32_t>(type_number)) {
    case 0x517B:        // SMB
    case 0x6969:        // NFS
    case 0x00C36400:    // Ceph
    case 0x01021997:    // 9P
    case 0x5346414F:    // AFS
    case 0x65735546:    // FUSE
    case 0x73757245:    // Coda
    case 0xFE534D42:    // SMB2
    case 0xFF534D42: return StorageRisk::NetworkOrUserSpace;  // CIFS
    case 0x01021994:    // tmpfs
    case 0x858458F6: return StorageRisk::RamBacked;  // ramfs
    default: return std::nullopt;
  }
}

// Just these three calls can be replaced by a caller; opening, reading, writing, unlinking and
// mkdir go straight to the platform wrappers. The static is built once, on first use.
const DurableOps& DurableOps::system() {
  static const DurableOps ops{
      .fsync = [](const Fd& fd) { return file::fsync(fd); },
      .rename = [](const std::string& from, const std::string& to) { return file::rename(from, to); },
      .statfs_type = [](const std::string& path) { return file::statfs_type(path); },
  };
  return ops;
}

// --- operations --------------------------------------------------------------------------------

DurableResult<DurableCommit> durable_write(const std::string& target, ByteSpan bytes, const DurableOps& ops) {
  // The lock is a plain std::mutex, so code running under it must not call atomic_write or another
  // operation here that takes it; that would be a second lock by the same thread.
  std::lock_guard guard(atomic_write_lock());
  auto canonical = target_path(target, ops);
  if (!canonical) return std::unexpected(failure(kNotCommitted, canonical.error(), {target}));
  // Built from the canonical path, so the temporary file lies in the target's real directory and
  // the rename stays within one directory.
  auto temp = unique_temp_path(*canonical);
  if (!temp) return std::unexpected(failure(kNotCommitted, temp.error(), {*canonical}));

  auto fd = file::open(*temp, O_RDWR | O_CREAT | O_EXCL, 0600);
  // Up to the end of this step the target has not been touched. A failure leaves the temporary
  // file in place and names it in the recovery paths instead of deleting it.
  auto staged = [&]() -> std::expected<void, IoError> {
    if (!fd) return std::unexpected(fd.error());
    if (auto r = file::write_all(*fd, bytes); !r) return r;
    if (auto r = supported_barrier(ops.fsync(*fd)); !r) return r;
    return verify_bytes(*temp, bytes);
  }();
  if (!staged) return std::unexpected(failure(kNotCommitted, staged.error(), {*canonical, *temp}));

  // The content was flushed before the rename, so the new name cannot become durable ahead of its
  // bytes where flushes are supported. The descriptor still refers to the same file after the
  // rename, and the last read goes through the final name.
  auto published = [&]() -> std::expected<void, IoError> {
    if (auto r = ops.rename(*temp, *canonical); !r) return r;
    if (auto r = parent_barrier(*canonical, ops); !r) return r;
    if (auto r = supported_barrier(ops.fsync(*fd)); !r) return r;
    return verify_bytes(*canonical, bytes);
  }();
  if (!published) return std::unexpected(failure(kUncertain, published.error(), {*canonical, *temp}));

  (void)fd->close();
  return DurableCommit{*canonical, crypto::sha256(bytes), bytes.size()};
}

// Settles an earlier uncertain write without writing: the target must already hold `expected`. It
// is compared before the barriers, so wrong content is not flushed as if it were right, and again
// after them. Even a bad path is reported as uncertain, because nothing was learned about the
// earlier write.
DurableResult<DurableCommit> durable_reconcile(const std::string& target, ByteSpan expected, const DurableOps& ops) {
  std::lock_guard guard(atomic_write_lock());
  auto result = [&]() -> std::expected<DurableCommit, IoError> {
    auto canonical = target_path(target, ops);
    if (!canonical) return std::unexpected(canonical.error());
    auto fd = file::open(*canonical, O_RDWR);
    if (!fd) return std::unexpected(fd.error());
    if (auto r = verify_bytes(*canonical, expected); !r) return std::unexpected(r.error());
    if (auto r = supported_barrier(ops.fsync(*fd)); !r) return std::unexpected(r.error());
    if (auto r = parent_barrier(*canonical, ops); !r) return std::unexpected(r.error());
    if (auto r = supported_barrier(ops.fsync(*fd)); !r) return std::unexpected(r.error());
    if (auto r = verify_bytes(*canonical, expected); !r) return std::unexpected(r.error());
    return DurableCommit{*canonical, crypto::sha256(expected), expected.size()};
  }();
  if (!result) return std::unexpected(failure(kUncertain, result.error(), {target}));
  return std::move(*result);
}

// The same sequence as durable_reconcile for callers that hold only a digest. `length_bound` is an
// upper limit, not the expected size; the commit records the length actually read.
DurableResult<DurableCommit> durable_reconcile_hash(const std::string& target, const crypto::Sha256Digest& expected,
                                                    std::uint64_t length_bound, const DurableOps& ops) {
  std::lock_guard guard(atomic_write_lock());
  auto result = [&]() -> std::expected<DurableCommit, IoError> {
    auto canonical = target_path(target, ops);
    if (!canonical) return std::unexpected(canonical.error());
    // Read-only: the files settled by digest are ones this process must never write (a migrated
    // legacy tree, read-only files among them), and a flush needs no write access.
    auto fd = file::open(*canonical, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    auto first = verify_hash(*canonical, expected, length_bound);
    if (!first) return std::unexpected(first.error());
    if (auto r = supported_barrier(ops.fsync(*fd)); !r) return std::unexpected(r.error());
    if (auto r = parent_barrier(*canonical, ops); !r) return std::unexpected(r.error());
    if (auto r = supported_barrier(ops.fsync(*fd)); !r) return std::unexpected(r.error());
    auto second = verify_hash(*canonical, expected, length_bound);
    if (!second) return std::unexpected(second.error());
    if (*second != *first) return invalid_data("durable file length changed");
    return DurableCommit{*canonical, expected, *first};
  }();
  if (!result) return std::unexpected(failure(kUncertain, result.error(), {target}));
  return std::move(*result);
}

// Returns true when the target was already gone and false when this call removed it. A directory
// or symlink under the target name is refused by target_path.
DurableResult<bool> durable_remove(const std::string& target, const DurableCommit& witness, const DurableOps& ops) {
  std::lock_guard guard(atomic_write_lock());
  const std::vector<std::string> paths{target, witness.path};
  auto canonical = target_path(target, ops);
  if (!canonical) return std::unexpected(failure(kNotCommitted, canonical.error(), paths));
  auto is_witness = [&](const std::string& w) -> std::expected<void, IoError> {
    if (*canonical == w) return invalid_input("cannot remove the commit witness");
    return {};
  };
  if (auto r = is_witness(witness.path); !r) return std::unexpected(failure(kNotCommitted, r.error(), paths));
  // Verified before the unlink, so the target is given up only while the committed file is known
  // to be intact.
  auto open = open_witness(witness, dir_or_dot(parent_of(*canonical)), ops);
  if (!open) return std::unexpected(failure(kNotCommitted, open.error(), paths));
  // A witness named by another spelling of the same path is still the witness.
  if (auto r = is_witness(open->path); !r) return std::unexpected(failure(kNotCommitted, r.error(), paths));

  bool already_absent = false;
  auto removed = [&]() -> std::expected<void, IoError> {
    if (auto r = file::unlink(*canonical); !r) {
      // An absent target still goes through both barriers: an earlier attempt may have unlinked it
      // without the removal becoming durable.
      if (r.error().kind() != Kind::NotFound) return r;
      already_absent = true;
    }
    if (auto r = parent_barrier(*canonical, ops); !r) return r;
    return supported_barrier(ops.fsync(open->fd));
  }();
  if (!removed) return std::unexpected(failure(kUncertain, removed.error(), paths));
  return already_absent;
}

// Climbs to the nearest existing ancestor, then creates the missing levels downwards. If only "/s"
// exists, "/s/a/b" collects "b" then "a", and the reverse walk makes "/s/a" before "/s/a/b".
DurableResult<std::string> durable_create_dir_all(const std::string& directory, const DurableCommit& witness,
                                                  const DurableOps& ops) {
  std::lock_guard guard(atomic_write_lock());
  const std::vector<std::string> paths{directory, witness.path};
  std::vector<std::string> missing;  // deepest first
  std::optional<OpenWitness> open;
  auto ancestor = [&]() -> std::expected<std::string, IoError> {
    if (has_nul(directory)) return invalid_input("NUL in path");
    std::string current = directory;
    for (;;) {
      // lstat does not follow links, so an ancestor that is a symlink to a directory is refused
      // rather than built upon.
      auto st = file::lstat(current);
      if (st) {
        if (st->type == FileType::Directory) break;
        return invalid_input("directory ancestor is not a real directory");
      }
      if (st.error().kind() != Kind::NotFound) return std::unexpected(st.error());
      auto name = file_name(current);
      // Ends the climb for paths with no name left to strip, such as an empty one, which would
      // otherwise repeat without progress.
      if (!name) return invalid_input("invalid directory component");
      missing.push_back(*name);
      current = dir_or_dot(parent_of(current));
    }
    auto canonical = file::realpath(current);
    if (!canonical) return std::unexpected(canonical.error());
    if (auto r = checked_risk(*canonical, ops); !r) return std::unexpected(r.error());
    auto w = open_witness(witness, *canonical, ops);
    if (!w) return std::unexpected(w.error());
    open = std::move(*w);
    return canonical;
  }();
  if (!ancestor) return std::unexpected(failure(kNotCommitted, ancestor.error(), paths));

  std::string final_dir = *ancestor;
  auto created = [&]() -> std::expected<void, IoError> {
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      final_dir = join(final_dir, *it);
      if (auto r = file::mkdir(final_dir, 0700); !r) return r;
    }
    // Runs even when nothing was missing, so repeating a call that ended uncertain flushes the
    // directories the earlier one made.
    if (auto r = directory_chain_barrier(final_dir, open->path, ops); !r) return r;
    return supported_barrier(ops.fsync(open->fd));
  }();
  if (!created) return std::unexpected(failure(kUncertain, created.error(), paths));
  return final_dir;
}

DurableResult<std::string> durable_rename_directory(const std::string& source, const std::string& destination,
                                                    const DurableCommit& witness, const DurableOps& ops) {
  std::lock_guard guard(atomic_write_lock());
  const std::vector<std::string> paths{source, destination, witness.path};
  std::string from;
  std::string to;
  std::string parent;
  std::optional<OpenWitness> open;
  auto checked = [&]() -> std::expected<void, IoError> {
    if (has_nul(source) || has_nul(destination)) return invalid_input("NUL in path");
    auto source_parent = parent_of(source);
    if (!source_parent) return invalid_input("source has no parent");
    auto source_dir = file::realpath(dir_or_dot(source_parent));
    if (!source_dir) return std::unexpected(source_dir.error());
    auto destination_parent = parent_of(destination);
    if (!destination_parent) return invalid_input("destination has no parent");
    auto destination_dir = file::realpath(dir_or_dot(destination_parent));
    if (!destination_dir) return std::unexpected(destination_dir.error());
    // Siblings share a parent, so the move is a single rename and one directory flush covers both
    // the old and the new entry.
    if (*source_dir != *destination_dir) return invalid_input("directory migration requires siblings on one volume");
    parent = *source_dir;
    if (auto r = checked_risk(parent, ops); !r) return r;
    auto source_name = file_name(source);
    if (!source_name) return invalid_input("source has no name");
    auto destination_name = file_name(destination);
    if (!destination_name) return invalid_input("destination has no name");
    from = join(parent, *source_name);
    to = join(parent, *destination_name);
    auto st = file::lstat(from);
    if (!st && st.error().kind() != Kind::NotFound) return std::unexpected(st.error());
    if (!st || st->type != FileType::Directory) return invalid_input("source must be a real directory");
    // A rename may silently replace an empty directory, so an existing destination of whatever
    // type is refused beforehand.
    if (auto d = file::lstat(to); d) {
      return invalid_input("archive destination already exists");
    } else if (d.error().kind() != Kind::NotFound) {
      return std::unexpected(d.error());
    }
    // A witness inside the source would move with it, and its recorded path would stop leading to
    // it. The path is tested as given and again once resolved, because a symlinked spelling can
    // hide that it lies inside.
    auto outside = [&](const std::string& w) { return !within(w, from) && !within(w, to); };
    if (!outside(witness.path)) return invalid_input("migration witness must be outside both trees");
    auto w = open_witness(witness, parent, ops);
    if (!w) return std::unexpected(w.error());
    if (!outside(w->path)) return invalid_input("migration witness must be outside both trees");
    open = std::move(*w);
    return {};
  }();
  if (!checked) return std::unexpected(failure(kNotCommitted, checked.error(), paths));

  auto moved = [&]() -> std::expected<void, IoError> {
    if (auto r = ops.rename(from, to); !r) return r;
    if (auto r = parent_barrier(to, ops); !r) return r;
    if (auto r = supported_barrier(ops.fsync(open->fd)); !r) return r;
    // Confirms that the new name is a real directory; the contents of the tree are not examined.
    auto st = file::lstat(to);
    if (!st || st->type != FileType::Directory) return invalid_data("directory publication readback failed");
    return {};
  }();
  if (!moved) return std::unexpected(failure(kUncertain, moved.error(), paths));
  return to;
}

// Changes nothing and takes no lock. A RAM-backed or network directory still passes, with at most
// the one warning; failures are a path that is not a real directory or cannot be queried.
DurableResult<void> validate_durable_storage_directory(const std::string& directory, const DurableOps& ops) {
  auto checked = [&]() -> std::expected<void, IoError> {
    if (has_nul(directory)) return invalid_input("NUL in path");
    auto st = file::lstat(directory);
    if (!st) return std::unexpected(st.error());
    if (st->type != FileType::Directory) return invalid_input("storage directory must be a real directory");
    auto canonical = file::realpath(directory);
    if (!canonical) return std::unexpected(canonical.error());
    return checked_risk(*canonical, ops);
  }();
  if (!checked) return std::unexpected(failure(kNotCommitted, checked.error(), {directory}));
  return {};
}

}  // namespace cvn::identity::persistence::strict
