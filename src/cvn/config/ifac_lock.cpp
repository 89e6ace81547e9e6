// Taking the configuration write lock.
#include "cvn/config/ifac_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "cvn/identity/persistence/file_lock.hpp"

namespace cvn::config {

namespace {

platform::IoError not_a_regular_file() {
  return platform::IoError(platform::IoError::Kind::InvalidInput, "config lock must be a regular file");
}

}  // namespace

std::expected<ConfigWriteLock, platform::IoError> ConfigWriteLock::acquire(const std::string& config_path) {
  const std::filesystem::path path(config_path);
  // Built in one expression: assigning "." to the empty string afterwards trips a false overlap
  // warning of the optimiser.
  const std::string parent = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  auto dir = platform::file::realpath(parent);
  if (!dir) return std::unexpected(dir.error());
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(platform::IoError(platform::IoError::Kind::InvalidInput, "config has no file name"));
  }
  const std::string lock_path = (std::filesystem::path(*dir) / ("." + name + ".write.lock")).string();

  if (auto status = platform::file::lstat(lock_path); status) {
    if (status->type != platform::FileType::Regular) return std::unexpected(not_a_regular_file());
  } else if (status.error().kind() != platform::IoError::Kind::NotFound) {
    return std::unexpected(status.error());
  }
  // O_NOFOLLOW and the check on the open file keep a link or special file swapped in after the
  // lstat from being opened in its place.
  auto fd = platform::file::open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) {
    if (fd.error().raw_os_error() == ELOOP) return std::unexpected(not_a_regular_file());
    return std::unexpected(fd.error());
  }
  auto opened = platform::file::fstat(*fd);
  if (!opened) return std::unexpected(opened.error());
  if (opened->type != platform::FileType::Regular) return std::unexpected(not_a_regular_file());

  auto lock = identity::persistence::file_lock::try_lock_exclusive(std::move(*fd));
  if (!lock) return std::unexpected(lock.error());
  return ConfigWriteLock(std::move(*lock), lock_path);
}

}  // namespace cvn::config
