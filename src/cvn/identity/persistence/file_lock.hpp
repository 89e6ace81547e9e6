// A non-blocking exclusive advisory lock on an open file, for stores that must keep a second
// process out. Owned by cvn_identity's persistence module.
#pragma once

#include <expected>

#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"

namespace cvn::identity::persistence::file_lock {

// Takes the open file; the lock lasts as long as the returned FileLock keeps it open. Another open
// file description holding a lock gives WouldBlock "file is locked by another owner".
std::expected<platform::FileLock, platform::IoError> try_lock_exclusive(platform::Fd file);

}  // namespace cvn::identity::persistence::file_lock
