// The crash-safe whole-file writer and the bounded reads every stored record goes through, with the
// process-wide write lock and temporary names that the durable writer shares. Owned by cvn_identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"

namespace cvn::identity::persistence {

using platform::IoError;

// Held for the whole of every crash-safe or durable write in this process, whatever the target, so
// no two writes, removals or reconciliations of this process overlap.
std::mutex& atomic_write_lock();

// "<dir>/<name>.tmp-<pid>-<counter>" beside the target (the counter is process-wide and atomic);
// InvalidInput "atomic-write target has no file name" when the path has no final name (".." or "/").
std::expected<std::string, IoError> unique_temp_path(const std::string& target);

// The file operations atomic_write performs, in the order it performs them. `system()` is the real
// set; tests wrap it to record the order or to inject a failure at one step.
struct FileOps {
  std::function<std::expected<platform::Fd, IoError>(const std::string& path, mode_t mode)> create_new;
  std::function<std::expected<void, IoError>(const platform::Fd& fd, ByteSpan data)> write_all;
  std::function<std::expected<void, IoError>(const platform::Fd& fd)> fsync;
  std::function<std::expected<void, IoError>(platform::Fd& fd)> close;
  std::function<std::expected<std::optional<Bytes>, IoError>(const std::string& path, std::uint64_t limit)> read_back;
  std::function<std::expected<void, IoError>(const std::string& from, const std::string& to)> rename;
  std::function<std::expected<void, IoError>(const std::string& dir)> fsync_dir;
  std::function<std::expected<void, IoError>(const std::string& path)> unlink;

  static const FileOps& system();
};

// Replaces the whole content of `target` (created when absent, mode 0600; directories are never
// created). A crash at any point leaves the old or the new content under the target name.
std::expected<void, IoError> atomic_write(const std::string& target, ByteSpan bytes);
std::expected<void, IoError> atomic_write(const std::string& target, ByteSpan bytes, const FileOps& ops);

// The whole file, at most `limit` bytes; nullopt when the file does not exist. A longer file is
// InvalidData "file exceeds <limit>-byte limit". Never reserves more than 4096 bytes up front.
std::expected<std::optional<Bytes>, IoError> read_file_bounded(const std::string& path, std::uint64_t limit);
// As read_file_bounded without a bound; only for files the user chose to load whole.
std::expected<std::optional<Bytes>, IoError> read_file(const std::string& path);

}  // namespace cvn::identity::persistence
