// The bridge between a serial medium's tasks and its port: each blocking port call runs as a job on
// the runtime's blocking pool, the port travelling into the job and back by value, so no task
// blocks on a line and no lock guards a port. Used by every serial-line medium.
#pragma once

#include <cstddef>
#include <expected>

#include <asio/awaitable.hpp>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/serial.hpp"

namespace cvn::interface::serial_io {

inline constexpr std::size_t kReadBufferSize = 1024;

struct ReadOutcome {
  platform::SerialPort port;
  Bytes buffer;
  std::size_t count = 0;  // 0: nothing arrived within the port's time-out
};

// One read of at most the buffer's size (1,024 bytes for the serial media). On an error the port
// is closed and only the error comes back; a failed job is an error of kind Other with its text.
asio::awaitable<std::expected<ReadOutcome, platform::IoError>> poll_read(platform::SerialPort port, Bytes buffer);

// Writes all of `bytes`, each write waiting at most the port's time-out for the device to take
// more, then waits until the device has sent them. Errors as for poll_read.
asio::awaitable<std::expected<platform::SerialPort, platform::IoError>> blocking_write_all(platform::SerialPort port,
                                                                                          SharedBytes bytes);

}  // namespace cvn::interface::serial_io
