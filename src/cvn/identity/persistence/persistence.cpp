// The crash-safe writer: temporary file beside the target, flush, read-back, rename, read-back,
// directory flush, all under one process-wide lock.
#include "cvn/identity/persistence/persistence.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string_view>

#include "cvn/crypto/secret.hpp"

namespace cvn::identity::persistence {

namespace {

using Kind = IoError::Kind;

std::atomic<std::uint64_t> temp_file_counter{0};

struct TargetParts {
  std::string dir;  // empty when the path has no directory part
  std::string name;
};

// Length of `s` without trailing slashes, keeping a lone root slash.
std::size_t without_trailing_slashes(std::string_view s) {
  std::size_t n = s.size();
  while (n > 1 && s[n - 1] == '/') --n;
  return n;
}

// The directory part and final name of a path, treating "a/b/", "a/b/." and "a/b" alike; no name
// for "", "/", "." or a path ending in "..".
std::optional<TargetParts> split_target(std::string_view path) {
  std::string_view s = path.substr(0, without_trailing_slashes(path));
  while (s.size() >= 2 && s.ends_with("/.")) {
    s.remove_suffix(1);  // keep the slash, so "/." leaves the root
    s = s.substr(0, without_trailing_slashes(s));
  }
  const auto slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  TargetParts parts;
  parts.name = std::string(name);
  if (slash != std::string_view::npos) {
    const std::string_view dir = s.substr(0, slash);
    const std::size_t keep = without_trailing_slashes(dir);
    parts.dir = keep == 0 ? std::string("/") : std::string(dir.substr(0, keep));
  }
  return parts;
}

IoError no_file_name() { return IoError(Kind::InvalidInput, "atomic-write target has no file name"); }

IoError data_error(const char* text) { return IoError(Kind::InvalidData, text); }

bool same_content(const std::optional<Bytes>& read, ByteSpan expected) {
  return read && std::equal(read->begin(), read->end(), expected.begin(), expected.end());
}

// Stored records include private keys (identity files, ratchet rings), so no buffer that held file
// bytes goes back to the allocator unwiped: growth copies into a fresh buffer and wipes the old one,
// and every failure wipes what was read.
struct ReadBuffer {
  Bytes bytes;
  ~ReadBuffer() { crypto::secure_zero(bytes.data(), bytes.size()); }

  void grow_to(std::size_t size) {
    if (size > bytes.capacity()) {
      Bytes bigger;
      bigger.reserve(std::max(size, 2 * bytes.capacity()));
      bigger.assign(bytes.begin(), bytes.end());
      crypto::secure_zero(bytes.data(), bytes.size());
      bytes.swap(bigger);
    }
    bytes.resize(size);
  }
};

void wipe_read(std::expected<std::optional<Bytes>, IoError>& read) {
  if (read && *read) crypto::secure_zero((*read)->data(), (*read)->size());
}

std::expected<std::optional<Bytes>, IoError> read_bounded_impl(const std::string& path, std::uint64_t limit) {
  // A stored record is always a regular file; a FIFO or device put at its name must not hold the
  // reader (and the task that asked) in open or read.
  auto fd = platform::file::open_regular(path);
  if (!fd) {
    if (fd.error().kind() == Kind::NotFound) return std::optional<Bytes>();
    return std::unexpected(fd.error());
  }
  // One byte past the limit shows an oversized file without reading the rest of it.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  constexpr std::size_t kChunk = 4096;
  ReadBuffer out;
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kChunk)));
  for (;;) {
    const std::uint64_t room = cap - out.bytes.size();
    if (room == 0) break;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, kChunk));
    const std::size_t old = out.bytes.size();
    out.grow_to(old + want);
    auto n = platform::file::read_some(*fd, std::span(out.bytes).subspan(old, want));
    if (!n) return std::unexpected(n.error());
    out.bytes.resize(old + *n);
    if (*n == 0) break;
  }
  if (out.bytes.size() > limit) {
    return std::unexpected(IoError(Kind::InvalidData, "file exceeds " + std::to_string(limit) + "-byte limit"));
  }
  return std::optional<Bytes>(std::move(out.bytes));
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
  std::string out = parts->dir;
  if (!out.empty() && out != "/") out.push_back('/');
  out.append(parts->name).append(".tmp-");
  out.append(std::to_string(platform::file::process_id())).push_back('-');
  out.append(std::to_string(n));
  return out;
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
  // The read-backs hold the written content, which may be a private key.
  std::expected<std::optional<Bytes>, IoError> temp_back = std::optional<Bytes>();
  std::expected<std::optional<Bytes>, IoError> final_back = std::optional<Bytes>();
  struct WipeReadBacks {
    std::expected<std::optional<Bytes>, IoError>& a;
    std::expected<std::optional<Bytes>, IoError>& b;
    ~WipeReadBacks() {
      wipe_read(a);
      wipe_read(b);
    }
  } wipe_read_backs{temp_back, final_back};
  temp_back = ops.read_back(*temp, limit);
  if (!temp_back) return fail_before_rename(temp_back.error());
  if (!*temp_back) return fail_before_rename(data_error("atomic-write temp file disappeared"));
  if (!same_content(*temp_back, bytes)) return fail_before_rename(data_error("atomic-write temp verification failed"));

  if (auto r = ops.rename(*temp, target); !r) return fail_before_rename(r.error());

  // After the rename the temporary name no longer exists, so there is nothing left to remove; the
  // target keeps whatever the rename put there.
  final_back = ops.read_back(target, limit);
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
