// The serial-port facility: a blocking wrapper over a termios device (line settings, exclusive
// access, reads and writes bounded by a time-out, drain, purge, clone). No policy; the serial media
// of cvn_interface run its calls on the blocking pool.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace cvn::platform {

// A failed serial-port call: a class and a description (the system's text for the error, or one
// of the fixed texts below).
class SerialError {
 public:
  enum class Kind {
    NotFound,          // ENOENT
    PermissionDenied,  // EACCES, EPERM
    NoDevice,          // ENODEV, ENXIO
    Other,
  };

  SerialError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  // The system's error `err`, classed by its number; the description is its strerror text.
  static SerialError from_errno(int err);

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  // The same failure as an I/O error (the class kept where the I/O error has one).
  IoError to_io_error() const;

  friend bool operator==(const SerialError&, const SerialError&) = default;

 private:
  Kind kind_;
  std::string description_;
};

inline constexpr const char* kSerialLockedText = "Unable to acquire exclusive lock on serial port";
inline constexpr const char* kSerialWriteTimedOutText = "Operation timed out";
inline constexpr const char* kSerialDrainTimedOutText = "timeout for retrying flush reached";
inline constexpr const char* kSerialDrainFailedText = "flush failed";
// A read or write finding the device hung up (unplugged, or the far end of a pseudo-terminal closed).
inline constexpr const char* kSerialHungUpText = "device hung up";

enum class SerialParity : std::uint8_t { None, Odd, Even };

struct SerialSettings {
  std::uint32_t baud = 9600;     // any speed, standard or not
  std::uint8_t data_bits = 8;    // 5 to 8
  SerialParity parity = SerialParity::None;
  std::uint8_t stop_bits = 1;    // 1 or 2
  Duration timeout = std::chrono::milliseconds(100);  // bounds every read, write and drain
};

// The termios control flags `SerialPort::open` sets for `settings`: character size, parity, stop
// bits, receiver on, modem status lines ignored, no hardware flow control, the speed as given
// (BOTHER). A pseudo-terminal keeps 8 bits without parity whatever is set, so this is where the
// character settings show.
std::uint32_t serial_control_flags(const SerialSettings& settings);

// One open handle to a serial device. Raw mode, receiver on, modem status lines ignored, neither
// hardware nor software flow control; DTR is left as the device has it. Move-only; closing the
// last handle (clones included) releases the exclusive lock.
class SerialPort {
 public:
  // Opens `path` exclusively (TIOCEXCL, which root bypasses, plus a non-blocking flock on the open
  // file, which it does not) and applies `settings`. A lock held elsewhere fails with
  // kSerialLockedText.
  static std::expected<SerialPort, SerialError> open(const std::string& path, const SerialSettings& settings);

  SerialPort(SerialPort&&) noexcept = default;
  SerialPort& operator=(SerialPort&&) noexcept = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort() = default;

  // One read into `buf`; waits at most the time-out and returns 0 when nothing came. A hang-up or
  // error state of the device (unplugged, the far end of a pseudo-terminal closed) is an error,
  // never a stream of empty reads.
  std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buf);
  // One write of some of `bytes`; kSerialWriteTimedOutText when the device takes nothing within the
  // time-out.
  std::expected<std::size_t, SerialError> write(std::span<const std::uint8_t> bytes);
  // Waits until everything written has been transmitted. An interrupted wait is retried until the
  // time-out has passed (then kSerialDrainTimedOutText); any other failure is kSerialDrainFailedText.
  std::expected<void, SerialError> drain();
  // Drops what was written but not yet transmitted.
  std::expected<void, SerialError> purge_output();
  // A second handle (descriptor) of the same open device, sharing its lock and settings.
  std::expected<SerialPort, SerialError> try_clone() const;
  const std::string& name() const { return name_; }
  int native_handle() const { return fd_.get(); }

 private:
  SerialPort(Fd fd, std::string name, Duration timeout) : fd_(std::move(fd)), name_(std::move(name)), timeout_(timeout) {}
  Fd fd_;
  std::string name_;
  Duration timeout_;
};

}  // namespace cvn::platform
