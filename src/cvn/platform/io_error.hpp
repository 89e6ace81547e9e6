// The I/O error of every file operation and record loader: a kind plus the OS error number or a text.
// Owned by the platform layer; every library above reports file failures with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvn::platform {

class IoError {
 public:
  enum class Kind {
    NotFound,          // ENOENT
    PermissionDenied,  // EACCES, EPERM
    AlreadyExists,     // EEXIST
    WouldBlock,        // EAGAIN
    InvalidInput,      // EINVAL
    InvalidData,
    Unsupported,  // ENOSYS, EOPNOTSUPP
    UnexpectedEof,
    TimedOut,  // ETIMEDOUT, and operations that ran out of their time bound
    Other,
  };

  IoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // The error for an OS error number; displays as "strerror (os error N)".
  static IoError from_errno(int err);
  // The error for the current `errno`.
  static IoError last_os_error();
  static Kind kind_from_errno(int err);

  Kind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_error_; }
  std::string message() const;
  // The same error with `what` (a path, an address) after its text, the OS error number kept.
  IoError naming(std::string_view what) const {
    IoError named = *this;
    named.text_ += ": ";
    named.text_ += what;
    return named;
  }

  friend bool operator==(const IoError& a, const IoError& b) = default;

 private:
  Kind kind_;
  std::string text_;
  std::optional<int> os_error_;
};

std::string_view to_string(IoError::Kind kind);

}  // namespace cvn::platform
