// The crash-safe writer: temporary file beside the target, flush, read-back, rename, read-back,
// directory flush, all under one process-wide lock.
#include "cvn/identity/persistence/persistence.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace cvn::identity::persistence {

namespace {

using Kind = IoError::Kind;

std::atomic<std::uint64_t> temp_file_counter{0};

struct TargetParts {
  std::string dir;  // empty when the path has no directory part
  std::string name;
};

void strip_trailing_slashes(std::string& s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
}

// The directory part and final name of a path, treating "a/b/", "a/b/." and "a/b" alike; no name
// for "", "/", "." or a path ending in "..".
std::optional<TargetParts> split_target(const std::string& path) {
  std::string s = path;
  strip_trailing_slashes(s);
  while (s.size() >= 2 && s.ends_with("/.")) {
    s.resize(s.size() - 2);
    if (s.empty()) s = "/";
    strip_trailing_slashes(s);
  }
  const auto slash = s.rfind('/');
  TargetParts parts;
  if (slash == std::string::npos) {
    parts.name = s;
  } else {
    parts.name = s.substr(slash + 1);
    parts.dir = s.substr(0, slash);
    strip_trailing_slashes(parts.dir);
    if (parts.dir.empty()) parts.dir = "/";
  }
  if (parts.name.empty() || parts.name == "." || parts.name == "..") return std::nullopt;
  return parts;
}

IoError no_file_name() { return IoError(Kind::InvalidInput, "atomic-write target has no file name"); }

IoError data_error(const char* text) { return IoError(Kind::InvalidData, text); }

bool same_content(const std::optional<Bytes>& read, ByteSpan expected) {
  return read && std::equal(read->begin(), read->end(), expected.begin(), expected.end());
}

std::expected<std::optional<Bytes>, IoError> read_bounded_impl(const std::string& path, std::uint64_t limit) {
  auto fd = platform::file::open(path, O_RDONLY);
  if (!fd) {
    if (fd.error().kind() == Kind::NotFound) return std::optional<Bytes>();
    return std::unexpected(fd.error());
  }
  // One byte past the limit shows an oversized file without reading the rest of it.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  constexpr std::size_t kChunk = 4096;
  Bytes out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kChunk)));
  for (;;) {
    const std::uint64_t room = cap - out.size();
    if (room == 0) break;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, kChunk));
    const std::size_t old = out.size();
    out.resize(old + want);
    auto n = platform::file::read_some(*fd, std::span(out).subspan(old, want));
    if (!n) return std::unexpected(n.error());
    out.resize(old + *n);
    if (*n == 0) break;
  }
  if (out.size() > limit) {
    return std::unexpected(IoError(Kind::InvalidData, "file exceeds " + std::to_string(limit) + "-byte limit"));
  }
  return std::optional<Bytes>(std::move(out));
}

}  // namespace

std::mutex& atomic_write_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<std::string, IoError> unique_temp_path(const std::string& target) {
  auto parts = split_target(target);
  if (!parts) return std::unexpected(no_file_name());
  const std::uint64_t n = temp_file_counter.fetch_add(1, std::memory_order_seq_cst);
  std::string name = parts->name + ".tmp-" + std::to_string(platform::file::process_id()) + "-" + std::to_string(n);
  if (parts->dir.empty()) return name;
  if (parts->dir == "/") return "/" + name;
  return parts->dir + "/" + name;
}

const FileOps& FileOps::system() {
  static const FileOps ops{
      .create_new = [](const std::string& path, mode_t mode) { return platform::file::create_new(path, mode); },
      .write_all = [](const platform::Fd& fd, ByteSpan data) { return platform::file::write_all(fd, data); },
      .fsync = [](const platform::Fd& fd) { return platform::file::fsync(fd); },
      .close = [](platform::Fd& fd) { return fd.close(); },
      .read_back = [](const std::string& path, std::uint64_t limit) { return read_file_bounded(path, limit); },
      .rename = [](const std::string& from, const std::string& to) { return platform::file::rename(from, to); },
      .fsync_dir = [](const std::string& dir) { return platform::file::fsync_dir(dir); },
      .unlink = [](const std::string& path) { return platform::file::unlink(path); },
  };
  return ops;
}

std::expected<void, IoError> atomic_write(const std::string& target, ByteSpan bytes) {
  return atomic_write(target, bytes, FileOps::system());
}

std::expected<void, IoError> atomic_write(const std::string& target, ByteSpan bytes, const FileOps& ops) {
  std::lock_guard guard(atomic_write_lock());
  auto parts = split_target(target);
  auto temp = unique_temp_path(target);
  if (!parts || !temp) return std::unexpected(no_file_name());

  auto fail_before_rename = [&](IoError error) -> std::expected<void, IoError> {
    (void)ops.unlink(*temp);
    return std::unexpected(std::move(error));
  };

  auto fd = ops.create_new(*temp, 0600);
  // Nothing of ours to remove when the create itself failed.
  if (!fd) return std::unexpected(fd.error());
  if (auto r = ops.write_all(*fd, bytes); !r) return fail_before_rename(r.error());
  // A file system that refuses fsync cannot promise the write, so that is a failure here.
  if (auto r = ops.fsync(*fd); !r) return fail_before_rename(r.error());
  if (auto r = ops.close(*fd); !r) return fail_before_rename(r.error());

  const std::uint64_t limit = bytes.size();
  auto temp_back = ops.read_back(*temp, limit);
  if (!temp_back) return fail_before_rename(temp_back.error());
  if (!*temp_back) return fail_before_rename(data_error("atomic-write temp file disappeared"));
  if (!same_content(*temp_back, bytes)) return fail_before_rename(data_error("atomic-write temp verification failed"));

  if (auto r = ops.rename(*temp, target); !r) return fail_before_rename(r.error());

  // After the rename the temporary name no longer exists, so there is nothing left to remove; the
  // target keeps whatever the rename put there.
  auto final_back = ops.read_back(target, limit);
  if (!final_back) return std::unexpected(final_back.error());
  if (!*final_back) return std::unexpected(data_error("atomic-write target disappeared"));
  if (!same_content(*final_back, bytes)) return std::unexpected(data_error("atomic-write final verification failed"));

  // Makes the rename itself durable; the content is already safe, so a failure here is ignored.
  (void)ops.fsync_dir(parts->dir.empty() ? std::string(".") : parts->dir);
  return {};
}

std::expected<std::optional<Bytes>, IoError> read_file_bounded(const std::string& path, std::uint64_t limit) {
  return read_bounded_impl(path, limit);
}

std::expected<std::optional<Bytes>, IoError> read_file(const std::string& path) {
  return read_bounded_impl(path, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace cvn::identity::persistence
