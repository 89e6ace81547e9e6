// The size-capped log file of service mode: one process-wide file that moves to `<name>.1` once it
// holds more than 5 MiB, with standard error taking whatever the file cannot. Owned by cvn_tools.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::tools {

inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;

// The older generation beside `path` ("logfile" -> "logfile.1").
std::filesystem::path rotated_log_path(const std::filesystem::path& path);

// At start-up: a file of kLogRotateBytes or more replaces the older generation. A missing or
// unreadable file is left alone; only a failed rename is an error.
std::expected<void, platform::IoError> rotate_log_if_needed(const std::filesystem::path& path);

// Where the bytes go that the file cannot take: one write call, the bytes it accepted.
using LogFallback = std::function<std::expected<std::size_t, platform::IoError>(ByteSpan)>;

namespace detail {
struct RotatingLogFile {
  std::mutex mu;
  std::filesystem::path path;
  std::optional<platform::Fd> file;  // opened by the first write, after a rotation, after a failed reopen
  std::uint64_t size = 0;            // the length at opening plus every byte written since
  LogFallback fallback;
};
}  // namespace detail

// The writer given out for one event.
class SharedLogWriter {
 public:
  explicit SharedLogWriter(std::shared_ptr<detail::RotatingLogFile> file) : file_(std::move(file)) {}
  // Every byte goes to the file or, failing that, to the fallback; each attempt holds the lock, so
  // an event one write call takes is never interleaved with another and rotations fall between them.
  std::expected<void, platform::IoError> write_all(ByteSpan buf);

 private:
  std::shared_ptr<detail::RotatingLogFile> file_;
};

// A shared handle on the one rotating file; copies write to the same file under the same lock.
class LogFileWriter final : public platform::log::Writer {
 public:
  // Falls back to standard error. Opens nothing yet.
  explicit LogFileWriter(std::filesystem::path path);
  LogFileWriter(std::filesystem::path path, LogFallback fallback);

  SharedLogWriter make_writer() const { return SharedLogWriter(file_); }
  std::expected<void, platform::IoError> write_all(ByteSpan line) override { return make_writer().write_all(line); }

  // As this process counts it (tests).
  std::uint64_t size() const;

 private:
  std::shared_ptr<detail::RotatingLogFile> file_;
};

}  // namespace cvn::tools
