/*
 * Checks how IoError sorts errno values into kinds and builds its message, for errors from the
 * system and for those made from a kind and a text.
 */
#include "cvn/platform/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace io_error_test {

using namespace cvn::platform;
using Kind = IoError::Kind;

TEST(IoError, MapsErrnoToKinds) {
  struct Case { int err; Kind kind; };
  // EIO and ENOSPC fall into Other, so only raw_os_error still tells them apart.
  const Case cases[] = {
      {ENOENT, Kind::NotFound},         {EACCES, Kind::PermissionDenied}, {EPERM, Kind::PermissionDenied},
      {EEXIST, Kind::AlreadyExists},    {EAGAIN, Kind::WouldBlock},       {EINVAL, Kind::InvalidInput},
      {ENOSYS, Kind::Unsupported},      {EOPNOTSUPP, Kind::Unsupported},  {ETIMEDOUT, Kind::TimedOut},
      {EIO, Kind::Other},
      {ENOSPC, Kind::Other},
  };
  for (const auto& c : cases) {
    auto e = IoError::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.raw_os_error(), c.err);
  }
}

TEST(IoError, DisplaysStrerrorWithOsErrorNumber) {
  EXPECT_EQ(IoError::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  IoError fixed(Kind::InvalidData, "bad record");
  EXPECT_EQ(fixed.message(), "bad record");
  // An error built without an errno reports no number rather than 0.
  EXPECT_FALSE(fixed.raw_os_error());
}

}  // namespace io_error_test
