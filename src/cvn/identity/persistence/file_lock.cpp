// Exclusive try-lock over the platform's flock wrapper.
#include "cvn/identity/persistence/file_lock.hpp"

#include <cerrno>

namespace cvn::identity::persistence::file_lock {

// Takes an exclusive lock on an open file without waiting, folding EWOULDBLOCK and EAGAIN, which a
// platform may define as different numbers, into one WouldBlock error and passing other lock
// failures through unchanged.
std::expected<platform::FileLock, platform::IoError> try_lock_exclusive(platform::Fd file) {
  auto lock = platform::FileLock::try_lock(std::move(file), platform::LockMode::Exclusive);
  if (!lock) {
    const auto err = lock.error().raw_os_error();
    if (err && (*err == EWOULDBLOCK || *err == EAGAIN)) {
      return std::unexpected(platform::IoError(platform::IoError::Kind::WouldBlock, "file is locked by another owner"));
    }
    return std::unexpected(lock.error());
  }
  return std::move(*lock);
}

}  // namespace cvn::identity::persistence::file_lock
