// The rotating log file.
#include "cvn/tools/log_file.hpp"

#include <fcntl.h>

#include <cerrno>

namespace cvn::tools {

namespace {

using platform::IoError;

// O_APPEND puts each write at the current end of the file, even when another process has extended
// it. The process umask narrows the 0666 mode.
std::expected<platform::Fd, IoError> open_append(const std::filesystem::path& path) {
  return platform::file::open(path.string(), O_WRONLY | O_APPEND | O_CREAT, 0666);
}

// A failed fstat counts as an empty file, which only delays the next rotation.
std::uint64_t length_of(const platform::Fd& fd) {
  auto status = platform::file::fstat(fd);
  return status ? status->size : 0;
}

// Closes the full file and starts an empty one; false when the bytes must also go elsewhere.
bool rotate(detail::RotatingLogFile& f) {
  // Emptied first, so that after any false return below the next write_all finds no file and opens
  // the path again.
  f.file.reset();
  const auto old = rotated_log_path(f.path).string();
  (void)platform::file::unlink(old);
  if (auto moved = platform::file::rename(f.path.string(), old); !moved) {
    // A log file that somebody has already removed leaves nothing to keep, so a new one is still
    // started.
    if (moved.error().kind() != IoError::Kind::NotFound) return false;
  }
  auto reopened = open_append(f.path);
  if (!reopened) return false;
  f.file = std::move(*reopened);
  f.size = 0;
  return true;
}

}  // namespace

std::filesystem::path rotated_log_path(const std::filesystem::path& path) {
  auto rotated = path;
  rotated += ".1";
  return rotated;
}

// Rotates at exactly 5,242,880 bytes, whereas write_all rotates only above that size. A failed
// stat counts as nothing to do.
std::expected<void, platform::IoError> rotate_log_if_needed(const std::filesystem::path& path) {
  auto status = platform::file::stat(path.string());
  if (!status || status->size < kLogRotateBytes) return {};
  const auto old = rotated_log_path(path).string();
  (void)platform::file::unlink(old);
  return platform::file::rename(path.string(), old);
}

std::expected<void, platform::IoError> SharedLogWriter::write_all(ByteSpan buf) {
  auto& f = *file_;
  while (!buf.empty()) {
    std::expected<std::size_t, IoError> step = 0;
    {
      // Taken anew for each pass, so when one call accepts only part of the buffer, another event
      // may come between the parts.
      std::lock_guard lock(f.mu);
      bool to_fallback = true;
      if (!f.file) {
        if (auto opened = open_append(f.path); opened) {
          f.size = length_of(*opened);
          f.file = std::move(*opened);
        }
      }
      if (f.file) {
        if (auto written = platform::file::write_some(*f.file, buf); written) {
          f.size += *written;
          // The size is checked after the write, so the bytes that cross the limit stay in the old
          // generation. The fallback is skipped only when the file took the bytes and any rotation
          // due succeeded.
          to_fallback = f.size > kLogRotateBytes && !rotate(f);
          step = *written;
        }
      }
      // A failed rotation sends the bytes the old file already took to the fallback as well.
      if (to_fallback) step = f.fallback(buf);
    }
    if (!step) {
      // Only the fallback can put an error here, since failed opens and file writes leave `step`
      // alone. An interrupted call is repeated with the same bytes.
      if (step.error().raw_os_error() == EINTR) continue;
      return std::unexpected(step.error());
    }
    // Zero accepted bytes would leave `buf` unchanged and the loop without an end.
    if (*step == 0) return std::unexpected(IoError(IoError::Kind::Other, "failed to write whole buffer"));
    // The minimum keeps subspan within range should a fallback report more bytes than it was
    // given.
    buf = buf.subspan(std::min(*step, buf.size()));
  }
  return {};
}

LogFileWriter::LogFileWriter(std::filesystem::path path)
    : LogFileWriter(std::move(path),
                    [](ByteSpan bytes) { return platform::file::write_some(platform::file::standard_error(), bytes); }) {}

LogFileWriter::LogFileWriter(std::filesystem::path path, LogFallback fallback)
    : file_(std::make_shared<detail::RotatingLogFile>()) {
  file_->path = std::move(path);
  file_->fallback = std::move(fallback);
}

// Takes the lock because writers change the count under it. Stays 0 until the first write opens
// the file.
std::uint64_t LogFileWriter::size() const {
  std::lock_guard lock(file_->mu);
  return file_->size;
}

}  // namespace cvn::tools
