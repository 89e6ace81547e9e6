// Thin POSIX file wrappers returning IoError: descriptors, bounded reads, durable writes, status,
// locks and directories. No policy lives here; the crash-safe writers and loaders build on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"

namespace cvn::platform {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the error close(2) gives (a deferred write error on some file systems).
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Socket, Other };

struct FileStatus {
  FileType type;
  mode_t mode;  // permission bits only (st_mode & 07777)
  std::uint64_t size;
  dev_t dev;
  ino_t ino;
  nlink_t nlink;
  uid_t uid;
  std::chrono::system_clock::time_point modified;  // last modification, nanosecond precision
};

enum class LockMode : std::uint8_t { Exclusive, Shared };

// An advisory whole-file lock (flock) held for the lifetime of this object. It owns the descriptor
// it locks, so the lock cannot outlive the file. Locks belong to the open file, not the process:
// two descriptors from separate opens conflict even inside one process.
class FileLock {
 public:
  // Never blocks: a lock held elsewhere is IoError WouldBlock.
  static std::expected<FileLock, IoError> try_lock(Fd fd, LockMode mode);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  const Fd& fd() const { return fd_; }
  std::expected<void, IoError> unlock();

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

namespace file {

// open(2); O_CLOEXEC is always added, so descriptors never leak into child processes.
std::expected<Fd, IoError> open(const std::string& path, int flags, mode_t mode = 0);
// A new file that must not exist yet (O_CREAT | O_EXCL, write-only): AlreadyExists otherwise.
std::expected<Fd, IoError> create_new(const std::string& path, mode_t mode);

// read(2) once, retrying on EINTR; 0 at end of file.
std::expected<std::size_t, IoError> read_some(const Fd& fd, std::span<std::uint8_t> buf);
// The rest of the file, at most `max_bytes`; a larger file is InvalidData and nothing is returned.
std::expected<Bytes, IoError> read_all(const Fd& fd, std::size_t max_bytes);
// The whole file at `path` (opened read-only with `extra_flags`, e.g. O_NOFOLLOW), at most `max_bytes`.
std::expected<Bytes, IoError> read_file(const std::string& path, std::size_t max_bytes, int extra_flags = 0);
// Opens `path` read-only (with `extra_flags`) only when it is a regular file. The open itself never
// waits (a FIFO or device would hold it until a writer comes): anything else is InvalidInput "not a
// regular file: <path> (<type>)".
std::expected<Fd, IoError> open_regular(const std::string& path, int extra_flags = 0);
// read_file through open_regular: for files the node keeps, which are never pipes or devices.
std::expected<Bytes, IoError> read_regular_file(const std::string& path, std::size_t max_bytes, int extra_flags = 0);

// Writes every byte, continuing after EINTR and short writes.
std::expected<void, IoError> write_all(const Fd& fd, ByteSpan data);
// One write(2) call: the bytes it took. An interruption is returned (raw_os_error EINTR), not retried.
std::expected<std::size_t, IoError> write_some(const Fd& fd, ByteSpan data);

// The process's standard error, borrowed: never closed.
const Fd& standard_error();

std::expected<void, IoError> fsync(const Fd& fd);
// Flushes a directory's entries (after a rename or create inside it).
std::expected<void, IoError> fsync_dir(const std::string& path);

std::expected<void, IoError> rename(const std::string& from, const std::string& to);
// link(2): a second name for `from`; an existing `to` is AlreadyExists and is left as it is.
std::expected<void, IoError> link(const std::string& from, const std::string& to);
std::expected<void, IoError> unlink(const std::string& path);
std::expected<void, IoError> mkdir(const std::string& path, mode_t mode);
// The directory and every missing parent (each made with `mode`, before the file-creation mask).
// An existing directory anywhere on the way is fine; an existing non-directory is AlreadyExists.
std::expected<void, IoError> create_dir_all(const std::string& path, mode_t mode);
std::expected<void, IoError> chmod(const std::string& path, mode_t mode);

// Status of the path itself: a symlink reports as Symlink, not as its target.
std::expected<FileStatus, IoError> lstat(const std::string& path);
// Status of what the path leads to, following symlinks.
std::expected<FileStatus, IoError> stat(const std::string& path);
std::expected<FileStatus, IoError> fstat(const Fd& fd);
// The canonical absolute path, every symlink resolved; the path must exist.
std::expected<std::string, IoError> realpath(const std::string& path);
// The file system's type number (statfs f_type, e.g. 0x01021994 for tmpfs).
std::expected<std::int64_t, IoError> statfs_type(const std::string& path);

// Whether the descriptor (1 for standard output) leads to a terminal (isatty).
bool is_terminal(int fd);

// This process's id (getpid), for names that must differ between processes.
std::uint64_t process_id();

// Entry names in directory order, without "." and "..".
std::expected<std::vector<std::string>, IoError> list_dir(const std::string& path);

// How many descriptors this process may hold open (RLIMIT_NOFILE): the limit in force and the
// ceiling it may be raised to; "unlimited" reads as the largest number.
struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
std::expected<DescriptorLimit, IoError> descriptor_limit();
// Raises the limit in force to min(hard limit, `wanted`) when it is lower; never lowers it.
// Returns the limit in force afterwards.
std::expected<DescriptorLimit, IoError> raise_descriptor_limit(std::uint64_t wanted);

}  // namespace file

}  // namespace cvn::platform
