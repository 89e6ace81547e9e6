// The write lock of a configuration file: an exclusive advisory lock on a dot file beside it, which
// serialises writers of that file across processes. Owned by cvn_config; the daemon's offline
// configuration edits take it before re-reading and replacing the file.
#pragma once

#include <expected>
#include <string>

#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"

namespace cvn::config {

class ConfigWriteLock {
 public:
  // Locks `<canonical parent>/.<file name>.write.lock` without waiting, creating it (mode 0600) when
  // missing; another owner's lock is "file is locked by another owner". The lock file stays on disk.
  static std::expected<ConfigWriteLock, platform::IoError> acquire(const std::string& config_path);

  const std::string& lock_path() const { return path_; }

 private:
  ConfigWriteLock(platform::FileLock lock, std::string path) : lock_(std::move(lock)), path_(std::move(path)) {}
  platform::FileLock lock_;
  std::string path_;
};

}  // namespace cvn::config
