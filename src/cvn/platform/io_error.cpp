// errno mapping and display of the I/O error.
#include "cvn/platform/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace cvn::platform {

// Sorts OS error numbers into a few portable kinds and builds errors whose text holds both the
// system's wording and the number. last_os_error feeds the current errno through from_errno, so it
// must run before another call changes errno. Numbers without a kind of their own, such as EINTR,
// become Other and can be told apart only by raw_os_error.
IoError::Kind IoError::kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return Kind::NotFound;
    case EACCES:
    case EPERM: return Kind::PermissionDenied;
    case EEXIST: return Kind::AlreadyExists;
    case EAGAIN: return Kind::WouldBlock;
    case EINVAL: return Kind::InvalidInput;
    case ENOSYS:
    case EOPNOTSUPP: return Kind::Unsupported;
    case ETIMEDOUT: return Kind::TimedOut;
    default: return Kind::Other;
  }
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  IoError e(kind_from_errno(err), std::string(text) + " (os error " + std::to_string(err) + ")");
  // The constructor leaves the number empty, which is how errors made from a plain text differ
  // from those of the system.
  e.os_error_ = err;
  return e;
}

IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::message() const { return text_; }

std::string_view to_string(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::NotFound: return "entity not found";
    case IoError::Kind::PermissionDenied: return "permission denied";
    case IoError::Kind::AlreadyExists: return "entity already exists";
    case IoError::Kind::WouldBlock: return "operation would block";
    case IoError::Kind::InvalidInput: return "invalid input parameter";
    case IoError::Kind::InvalidData: return "invalid data";
    case IoError::Kind::Unsupported: return "unsupported";
    case IoError::Kind::UnexpectedEof: return "unexpected end of file";
    case IoError::Kind::TimedOut: return "timed out";
    case IoError::Kind::Other: return "other error";
  }
  // Reached only for a value outside the enumerators.
  return "other error";
}

}  // namespace cvn::platform
