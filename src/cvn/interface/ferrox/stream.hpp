// The byte stream to a Ferrox modem: a serial port or a TCP connection, each used with blocking
// calls on the blocking pool. It moves by value into each blocking job and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/serial.hpp"

namespace cvn::interface::ferrox {

inline constexpr std::size_t kStreamReadBuffer = 1024;

class FerroxStream {
 public:
  using Variant = std::variant<platform::SerialPort, platform::BlockingTcpStream>;

  explicit FerroxStream(platform::SerialPort port);
  explicit FerroxStream(platform::BlockingTcpStream socket);
  FerroxStream(FerroxStream&&) noexcept;
  FerroxStream& operator=(FerroxStream&&) noexcept;
  ~FerroxStream();

  // 8 data bits, no parity, one stop bit, no flow control, 100 ms read time-out.
  static std::expected<FerroxStream, platform::IoError> open_serial(const std::string& path, std::uint32_t baud);
  // The same, keeping the serial layer's class of the failure.
  static std::expected<FerroxStream, platform::SerialError> open_serial_port(const std::string& path, std::uint32_t baud);
  // Blocking: resolves "host:port", connects to each address within 5 s, then a 100 ms read
  // time-out, no delay, keep-alive 5/2/12 with a 24 s user time-out and 131,072-byte buffers.
  static std::expected<FerroxStream, platform::IoError> connect_tcp(const std::string& address);

  // For logs: the serial port's name or the TCP peer's address.
  std::string description() const;
  // All of `bytes`, partial writes repeated; a write that takes nothing fails.
  std::expected<void, platform::IoError> write_all(ByteSpan bytes);

  const Variant& value() const { return v_; }
  Variant& value() { return v_; }

 private:
  Variant v_;
};

struct FerroxRead {
  FerroxStream stream;
  Bytes buffer;
  std::size_t count = 0;  // 0: the read time-out passed
};
struct FerroxReadFailure {
  FerroxStream stream;
  platform::IoError error;
};

// One read of at most the buffer's size. A time-out is 0 bytes; a TCP end of stream is the failure
// "Ferrox TCP socket closed".
std::expected<FerroxRead, FerroxReadFailure> read_ferrox_stream(FerroxStream stream, Bytes buffer);

}  // namespace cvn::interface::ferrox
