// Serial port calls on the blocking pool, the port moved into each job and handed back.
#include "cvn/interface/serial_io.hpp"

#include <utility>

#include "cvn/platform/runtime.hpp"

namespace cvn::interface::serial_io {

namespace {

// Folds two layers of failure into one: the job itself not completing, and the port call inside it
// returning an error. Callers then have a single result to check.
template <class T>
std::expected<T, platform::IoError> from_job(platform::JoinResult<std::expected<T, platform::IoError>> joined) {
  if (!joined) return std::unexpected(platform::IoError(platform::IoError::Kind::Other, joined.error().message()));
  return std::move(*joined);
}

}  // namespace

asio::awaitable<std::expected<ReadOutcome, platform::IoError>> poll_read(platform::SerialPort port, Bytes buffer) {
  // The job owns port and buffer while it runs. On success both travel back in the outcome; on an
  // error they are destroyed with the job.
  auto job = platform::Runtime::current()->spawn_blocking(
      [port = std::move(port), buffer = std::move(buffer)]() mutable -> std::expected<ReadOutcome, platform::IoError> {
        auto n = port.read(buffer);
        if (!n) return std::unexpected(n.error().to_io_error());
        return ReadOutcome{std::move(port), std::move(buffer), *n};
      });
  co_return from_job(co_await job.join());
}

asio::awaitable<std::expected<platform::SerialPort, platform::IoError>> blocking_write_all(platform::SerialPort port,
                                                                                          SharedBytes bytes) {
  auto job = platform::Runtime::current()->spawn_blocking(
      [port = std::move(port), bytes = std::move(bytes)]() mutable -> std::expected<platform::SerialPort, platform::IoError> {
        ByteSpan rest(*bytes);
        // A write may take only part of the data: with 10 bytes left and 4 accepted, the next turn
        // offers the remaining 6.
        while (!rest.empty()) {
          auto n = port.write(rest);
          if (!n) return std::unexpected(n.error().to_io_error());
          rest = rest.subspan(*n);
        }
        // Draining comes after the last write, and happens even when `bytes` is empty and the loop
        // never ran.
        if (auto drained = port.drain(); !drained) return std::unexpected(drained.error().to_io_error());
        return std::move(port);
      });
  co_return from_job(co_await job.join());
}

}  // namespace cvn::interface::serial_io
