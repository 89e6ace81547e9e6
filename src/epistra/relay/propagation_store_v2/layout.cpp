// Store paths, bounded reads and the canonical store root.
#include "epistra/relay/propagation_store_v2/layout.hpp"

#include <fcntl.h>

#include <algorithm>

#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "epistra/relay/store_path.hpp"

namespace epistra::relay::propagation_store_v2 {

namespace file = cvn::platform::file;

// Derives the names of the files kept beside a store object or the store root, reads record files
// under a size limit, and fixes the root path from which the migration code takes its lock and
// journal names. A path without a usable parent or file name comes back as InvalidData, while
// errors from the file system are passed on unchanged. Both read_bounded and canonical_legacy look
// at the path with lstat, so a symbolic link is seen as itself and refused.
IoError store_error(std::string_view text) { return IoError(IoError::Kind::InvalidData, std::string(text)); }

// Compares the whole message because kind Other is shared with unrelated errors, such as a journal
// path that is not UTF-8. Any text added to the message on its way up would break the match.
bool is_migration_required(const IoError& e) {
  return e.kind() == IoError::Kind::Other && e.message() == MigrationRequired::kText;
}

std::expected<std::string, IoError> sibling(std::string_view path, std::string_view suffix) {
  auto name = store_path::file_name(path);
  auto dir = store_path::parent(path);
  if (!name || !dir) return std::unexpected(store_error("store path has no file name"));
  return store_path::join(*dir, *name + std::string(suffix));
}

std::expected<std::string, IoError> manifest_path(std::string_view object_path) {
  return sibling(object_path, kEntrySuffix);
}

std::expected<std::string, IoError> deletion_path(std::string_view object_path) {
  return sibling(object_path, kDeleteSuffix);
}

// The name comes from the transient id alone, so two objects in one directory with the same id
// share one index path.
std::expected<std::string, IoError> index_path(std::string_view object_path, const EntryManifest& record) {
  auto dir = store_path::parent(object_path);
  if (!dir) return std::unexpected(store_error("object has no parent"));
  return store_path::join(*dir, cvn::platform::hex::encode(record.transient_id) + std::string(kActiveSuffix));
}

std::expected<cvn::Bytes, IoError> read_bounded(const std::string& path, std::size_t bound) {
  auto status = file::lstat(path);
  if (!status) return std::unexpected(status.error());
  // The size is tested before the buffer is allocated, so an oversized file costs no memory.
  if (status->type != cvn::platform::FileType::Regular || status->size > bound) {
    return std::unexpected(store_error("store record is not a bounded regular file"));
  }
  // O_NOFOLLOW: a link swapped in after the status check is refused by the open.
  auto fd = file::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  // Sized by the status with one byte more to see growth, and grown only while the file grows: the
  // journal's bound is 32 MiB, far beyond what a journal holds.
  cvn::Bytes out(static_cast<std::size_t>(status->size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // With a bound of 256 and a status size of 200, the buffer starts at 201 bytes and can grow
      // to min(257, 402) = 257. Filling all 257 ends the loop, and the check after it fails.
      if (out.size() > bound) break;
      out.resize(std::min(bound + 1, out.size() * 2));
    }
    auto n = file::read_some(*fd, std::span<std::uint8_t>(out).subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got > bound) return std::unexpected(store_error("store record grew beyond its bound"));
  out.resize(got);
  return out;
}

std::expected<std::string, IoError> canonical_legacy(std::string_view root) {
  auto dir = store_path::parent(root);
  const std::string parent_dir = !dir || dir->empty() ? std::string(".") : *dir;
  // Only the parent has to exist; the root itself may still be absent, as it is before a first
  // open.
  auto canonical_parent = file::realpath(parent_dir);
  if (!canonical_parent) return std::unexpected(canonical_parent.error());
  const auto parts = store_path::components(root);
  if (parts.empty() || parts.back() == "/") return std::unexpected(store_error("store path has no file name"));
  if (parts.back() == "." || parts.back() == "..") return std::unexpected(store_error("invalid store path"));
  const std::string joined = store_path::join(*canonical_parent, parts.back());
  auto status = file::lstat(joined);
  // A failed lstat is let through here, so a missing root is no error.
  if (status && status->type == cvn::platform::FileType::Symlink) {
    return std::unexpected(store_error("store root cannot be a symbolic link"));
  }
  return joined;
}

}  // namespace epistra::relay::propagation_store_v2
