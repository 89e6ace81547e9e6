// Serial devices over termios2 (any speed through BOTHER). Kept out of unity batches: the kernel's
// termios header and the C library's cannot share a translation unit.
#include "cvn/platform/serial.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cvn::platform {

namespace {

using SerialClock = std::chrono::steady_clock;

int poll_millis(Duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1'000'000));
}

// Waits up to `timeout` for `events`; interruptions resume with the time left. The revents, or 0
// when the time ran out.
std::expected<short, SerialError> wait_ready(int fd, short events, Duration timeout) {
  const auto deadline = SerialClock::now() + timeout;
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_millis(deadline - SerialClock::now()));
    if (n > 0) return p.revents;
    if (n == 0) return static_cast<short>(0);
    if (errno != EINTR) return std::unexpected(SerialError::from_errno(errno));
    if (SerialClock::now() >= deadline) return static_cast<short>(0);
  }
}

// The device hung up or reports an error: a closed far end reads empty for ever, so it counts
// as a failure of the port.
SerialError hang_up_error(short revents) {
  if ((revents & POLLNVAL) != 0) return SerialError::from_errno(EBADF);
  if ((revents & POLLHUP) != 0) return SerialError(SerialError::Kind::NoDevice, kSerialHungUpText);
  return SerialError::from_errno(EIO);
}

tcflag_t char_size(std::uint8_t bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Every control flag the line settings decide; the others stay as the device has them.
constexpr tcflag_t kLineControlBits =
    CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD | CBAUD | (CBAUD << IBSHIFT);

std::expected<void, SerialError> apply_line(int fd, const SerialSettings& s) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::unexpected(SerialError::from_errno(errno));
  // Raw: no input or output processing, no echo, no signals, reads return what is there.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~kLineControlBits;
  tio.c_cflag |= serial_control_flags(s);
  tio.c_ispeed = s.baud;
  tio.c_ospeed = s.baud;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return std::unexpected(SerialError::from_errno(errno));
  return {};
}

}  // namespace

std::uint32_t serial_control_flags(const SerialSettings& s) {
  tcflag_t flags = CLOCAL | CREAD | char_size(s.data_bits) | BOTHER | (BOTHER << IBSHIFT);
  if (s.parity != SerialParity::None) flags |= PARENB;
  if (s.parity == SerialParity::Odd) flags |= PARODD;
  if (s.stop_bits == 2) flags |= CSTOPB;
  return flags;
}

SerialError SerialError::from_errno(int err) {
  Kind kind = Kind::Other;
  switch (err) {
    case ENOENT: kind = Kind::NotFound; break;
    case EACCES:
    case EPERM: kind = Kind::PermissionDenied; break;
    case ENODEV:
    case ENXIO: kind = Kind::NoDevice; break;
    default: break;
  }
  char buf[256];
  return SerialError(kind, strerror_r(err, buf, sizeof buf));
}

IoError SerialError::to_io_error() const {
  switch (kind_) {
    case Kind::NotFound: return IoError(IoError::Kind::NotFound, description_);
    case Kind::PermissionDenied: return IoError(IoError::Kind::PermissionDenied, description_);
    default: return IoError(IoError::Kind::Other, description_);
  }
}

std::expected<SerialPort, SerialError> SerialPort::open(const std::string& path, const SerialSettings& settings) {
  if (path.find('\0') != std::string::npos) return std::unexpected(SerialError::from_errno(EINVAL));
  Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SerialError::from_errno(errno));
  // The lock lives on this open file, so clones share it and a second opener (root included) fails.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(SerialError(SerialError::Kind::Other, kSerialLockedText));
    return std::unexpected(SerialError::from_errno(errno));
  }
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return std::unexpected(SerialError::from_errno(errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(SerialError::from_errno(errno));
  }
  if (auto r = apply_line(fd.get(), settings); !r) return std::unexpected(r.error());
  return SerialPort(std::move(fd), path, settings.timeout);
}

std::expected<std::size_t, SerialError> SerialPort::read(std::span<std::uint8_t> buf) {
  auto ready = wait_ready(fd_.get(), POLLIN, timeout_);
  if (!ready) return std::unexpected(ready.error());
  if (*ready == 0) return 0;
  if ((*ready & (POLLHUP | POLLERR | POLLNVAL)) != 0) return std::unexpected(hang_up_error(*ready));
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return std::unexpected(SerialError::from_errno(errno));
  }
}

std::expected<std::size_t, SerialError> SerialPort::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  const auto deadline = SerialClock::now() + timeout_;
  for (;;) {
    auto ready = wait_ready(fd_.get(), POLLOUT, deadline - SerialClock::now());
    if (!ready) return std::unexpected(ready.error());
    if (*ready == 0) return std::unexpected(SerialError(SerialError::Kind::Other, kSerialWriteTimedOutText));
    if ((*ready & (POLLHUP | POLLERR | POLLNVAL)) != 0) return std::unexpected(hang_up_error(*ready));
    // Writable means room for one byte; a blocking write of more would wait until all of it fits,
    // past the time-out, so this one write does not block. The flag is shared with clones, whose
    // reads only ever follow a readiness wait.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(SerialError::from_errno(errno));
    }
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    const int err = errno;
    (void)::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && err != EINTR && err != EAGAIN) return std::unexpected(SerialError::from_errno(err));
  }
}

std::expected<void, SerialError> SerialPort::drain() {
  const auto deadline = SerialClock::now() + timeout_;
  for (;;) {
    if (::ioctl(fd_.get(), TCSBRK, 1) == 0) return {};
    if (errno != EINTR) return std::unexpected(SerialError(SerialError::Kind::Other, kSerialDrainFailedText));
    if (SerialClock::now() >= deadline) {
      return std::unexpected(SerialError(SerialError::Kind::Other, kSerialDrainTimedOutText));
    }
  }
}

std::expected<void, SerialError> SerialPort::purge_output() {
  if (::ioctl(fd_.get(), TCFLSH, TCOFLUSH) != 0) return std::unexpected(SerialError::from_errno(errno));
  return {};
}

std::expected<SerialPort, SerialError> SerialPort::try_clone() const {
  Fd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return std::unexpected(SerialError::from_errno(errno));
  return SerialPort(std::move(copy), name_, timeout_);
}

}  // namespace cvn::platform
