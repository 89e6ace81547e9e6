// POSIX file wrappers.
#include "cvn/platform/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace cvn::platform {

namespace {

// Wraps POSIX calls so that a failure comes back as an IoError value built from errno. Paths pass
// through c_path before they reach the system; descriptors travel in Fd, which closes them, and
// FileLock adds a flock to an Fd it owns. The readers are layered: read_file and read_regular_file
// open, then hand the descriptor to read_all, which loops over read_some. Because errno is the
// only channel for a cause, it must be read before another call can overwrite it, and several
// functions save it first for that reason.
std::unexpected<IoError> os_error() { return std::unexpected(IoError::last_os_error()); }

FileStatus to_status(const struct stat& st) {
  FileType type = FileType::Other;
  if (S_ISREG(st.st_mode)) {
    type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    type = FileType::Symlink;
  } else if (S_ISSOCK(st.st_mode)) {
    type = FileType::Socket;
  }
  // The mask 07777 drops the file type bits, which `type` already carries, and keeps the
  // permission, set-id and sticky bits. The initialisers are positional, so their order must match
  // the fields of FileStatus.
  return FileStatus{type,
                    static_cast<mode_t>(st.st_mode & 07777),
                    static_cast<std::uint64_t>(st.st_size),
                    st.st_dev,
                    st.st_ino,
                    st.st_nlink,
                    st.st_uid,
                    std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)))};
}

// read_all reports the same text from both its checks, the one on the size and the one made while
// reading.
IoError too_large(std::size_t max_bytes) {
  return IoError(IoError::Kind::InvalidData, "file is larger than the limit of " + std::to_string(max_bytes) + " bytes");
}

}  // namespace

// --- Fd -------------------------------------------------------------------------------------------

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its number,
  // which the system may already have given to another open file.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // release() leaves `other` at -1, so its destructor does not close the descriptor now held
    // here.
    fd_ = other.release();
  }
  return *this;
}

std::expected<void, IoError> Fd::close() {
  // An empty or already closed Fd succeeds, so a second close() does nothing.
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails; never retry it.
  int rc = ::close(release());
  // After EINTR the descriptor is gone as well, so an interrupted close counts as done.
  if (rc != 0 && errno != EINTR) return os_error();
  return {};
}

// --- FileLock -------------------------------------------------------------------------------------

std::expected<FileLock, IoError> FileLock::try_lock(Fd fd, LockMode mode) {
  // LOCK_NB turns a conflict into an immediate EWOULDBLOCK, the same number as EAGAIN on Linux,
  // which the errno mapping reports as WouldBlock.
  const int op = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd.get(), op);
  } while (rc != 0 && errno == EINTR);
  // `fd` was taken by value, so a failed attempt also closes the caller's descriptor; to try again
  // the file has to be opened again.
  if (rc != 0) return os_error();
  return FileLock(std::move(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // The lock held so far is given up before the other one is taken over. The source is left with
  // an invalid descriptor, so its destructor unlocks nothing.
  if (this != &other) {
    (void)unlock();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { (void)unlock(); }

// Unlocks explicitly rather than relying on the close: a flock belongs to the open file, and a
// duplicate of the descriptor, such as one inherited through fork, would keep it held after this
// one is closed.
std::expected<void, IoError> FileLock::unlock() {
  if (!fd_.valid()) return {};
  int rc = ::flock(fd_.get(), LOCK_UN);
  // Saved because the next line closes the descriptor, which may change errno. The descriptor is
  // dropped even when the unlock failed, so a second call returns success at once.
  int err = errno;
  fd_ = Fd();
  if (rc != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

namespace file {

namespace {
// A path with a NUL byte would be cut short by the system call and name another file.
std::expected<const char*, IoError> c_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(IoError(IoError::Kind::InvalidInput, "NUL in path"));
  // The pointer borrows from `path` and is valid only while that string lives unchanged.
  return path.c_str();
}
}  // namespace

// --- open / read / write --------------------------------------------------------------------------

std::expected<Fd, IoError> open(const std::string& path, int flags, mode_t mode) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  int fd;
  do {
    // `mode` matters only when the flags can create a file, and the process's umask is still
    // applied to it. A signal during a slow open gives EINTR, and the call is simply made again.
    fd = ::open(*p, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error();
  return Fd(fd);
}

std::expected<Fd, IoError> create_new(const std::string& path, mode_t mode) {
  // With O_EXCL the existence check and the creation are one step, so of two processes racing for
  // a name only one succeeds. A symlink at that name, even a dangling one, also counts as
  // existing.
  return open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

std::expected<std::size_t, IoError> read_some(const Fd& fd, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

std::expected<Bytes, IoError> read_all(const Fd& fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error();
  // Refuses an oversized regular file before reading a byte. Pipes and devices have no meaningful
  // size, so for them only the check in the loop applies.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large(max_bytes));
  }
  // The size is only a hint (the file may grow meanwhile); the bound is enforced while reading.
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t hint = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  // Read up to one byte past the bound, so a larger file is detected rather than cut; the largest
  // bound has no byte past it (and `max_bytes + 1` would wrap to zero and read nothing).
  const std::size_t cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  Bytes out;
  out.reserve(std::min(hint, max_bytes) + 1);
  for (;;) {
    // With a limit of 10, `cap` is 11. A 10-byte file fills 10, then asks for 1 more and gets 0,
    // the end. An 11-byte file reaches 11, exceeds the limit and is refused.
    const std::size_t want = std::min(kChunk, cap - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    auto n = read_some(fd, std::span(out).subspan(old, want));
    if (!n) return std::unexpected(n.error());
    // Cuts off the part of the chunk the read did not fill, so `out` holds only real data and the
    // next read continues right after it.
    out.resize(old + *n);
    if (*n == 0) break;
    if (out.size() > max_bytes) return std::unexpected(too_large(max_bytes));
  }
  return out;
}

std::expected<Bytes, IoError> read_file(const std::string& path, std::size_t max_bytes, int extra_flags) {
  auto fd = open(path, O_RDONLY | extra_flags);
  if (!fd) return std::unexpected(fd.error());
  return read_all(*fd, max_bytes);
}

std::expected<Fd, IoError> open_regular(const std::string& path, int extra_flags) {
  // Non-blocking, so the open of a FIFO without a writer returns instead of waiting for one.
  auto fd = open(path, O_RDONLY | O_NONBLOCK | extra_flags);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file checked is the file later read,
  // even if the name is pointed elsewhere in between.
  if (::fstat(fd->get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) {
    const char* type = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "not a file";
    return std::unexpected(IoError(IoError::Kind::InvalidInput, "not a regular file: " + path + " (" + type + ")"));
  }
  // Reads of a regular file never wait anyway; the flag goes so nothing later sees EAGAIN.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags. The bit also goes when the caller
  // passed it in `extra_flags`.
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error();
  return fd;
}

std::expected<Bytes, IoError> read_regular_file(const std::string& path, std::size_t max_bytes, int extra_flags) {
  auto fd = open_regular(path, extra_flags);
  if (!fd) return std::unexpected(fd.error());
  return read_all(*fd, max_bytes);
}

std::expected<void, IoError> write_all(const Fd& fd, ByteSpan data) {
  std::size_t done = 0;
  // Each turn resumes after the bytes already taken: if 4 of 10 are accepted, the next call offers
  // the 6 from offset 4. Empty data makes no call and succeeds. On an error the earlier bytes stay
  // written, and their count is not reported.
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // A write that takes nothing without an error would otherwise repeat forever.
    if (n == 0) return std::unexpected(IoError(IoError::Kind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// --- durability and names -------------------------------------------------------------------------

std::expected<std::size_t, IoError> write_some(const Fd& fd, ByteSpan data) {
  // May take fewer bytes than offered, and the caller has to continue from the returned count. A
  // full non-blocking descriptor comes back as WouldBlock.
  ssize_t n = ::write(fd.get(), data.data(), data.size());
  if (n < 0) return os_error();
  return static_cast<std::size_t>(n);
}

const Fd& standard_error() {
  static const Fd* fd = new Fd(STDERR_FILENO);  // leaked on purpose: descriptor 2 is not ours to close
  return *fd;
}

std::expected<void, IoError> fsync(const Fd& fd) {
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error();
  return {};
}

std::expected<void, IoError> fsync_dir(const std::string& path) {
  // O_DIRECTORY makes the open fail for anything but a directory. Read-only access is enough to
  // flush it.
  auto fd = open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return fsync(*fd);
}

std::expected<void, IoError> rename(const std::string& from, const std::string& to) {
  auto f = c_path(from);
  if (!f) return std::unexpected(f.error());
  auto t = c_path(to);
  if (!t) return std::unexpected(t.error());
  // The leading `::` is essential: a bare rename would convert both pointers back to strings and
  // call this function again without end. The same holds for link, unlink, mkdir and chmod below.
  if (::rename(*f, *t) != 0) return os_error();
  return {};
}

std::expected<void, IoError> link(const std::string& from, const std::string& to) {
  auto f = c_path(from);
  if (!f) return std::unexpected(f.error());
  auto t = c_path(to);
  if (!t) return std::unexpected(t.error());
  if (::link(*f, *t) != 0) return os_error();
  return {};
}

std::expected<void, IoError> unlink(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  if (::unlink(*p) != 0) return os_error();
  return {};
}

std::expected<void, IoError> mkdir(const std::string& path, mode_t mode) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  if (::mkdir(*p, mode) != 0) return os_error();
  return {};
}

std::expected<void, IoError> create_dir_all(const std::string& path, mode_t mode) {
  if (auto p = c_path(path); !p) return std::unexpected(p.error());
  if (path.empty()) return std::unexpected(IoError(IoError::Kind::InvalidInput, "empty directory path"));
  // Walk down from the root: each prefix that ends before a '/' (and the whole path) must be a
  // directory once its turn has passed. Repeated slashes give empty steps, which are skipped.
  std::size_t pos = 0;
  // For "a//b" the prefixes are "a", then "a/", which is skipped, then "a//b", whose search finds
  // no further slash and ends the loop. Searching from pos + 1 steps over a leading slash, so "/a"
  // starts with "/a" itself. Parents already made stay when a later step fails.
  while (pos != std::string::npos) {
    std::size_t next = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix.back() == '/') continue;
    // Creating first and looking afterwards means a directory made meanwhile by another process is
    // accepted like one that was there before.
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return std::unexpected(IoError::from_errno(err));
    // This is the wrapper from this namespace, which follows symlinks, so a link leading to a
    // directory is accepted as a parent.
    auto st = stat(prefix);
    if (!st) return std::unexpected(st.error());
    if (st->type != FileType::Directory) return std::unexpected(IoError::from_errno(EEXIST));
  }
  return {};
}

std::expected<void, IoError> chmod(const std::string& path, mode_t mode) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  if (::chmod(*p, mode) != 0) return os_error();
  return {};
}

// --- status ---------------------------------------------------------------------------------------

std::expected<FileStatus, IoError> lstat(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  struct stat st {};
  if (::lstat(*p, &st) != 0) return os_error();
  return to_status(st);
}

std::expected<FileStatus, IoError> stat(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  struct stat st {};
  if (::stat(*p, &st) != 0) return os_error();
  return to_status(st);
}

std::expected<FileStatus, IoError> fstat(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error();
  return to_status(st);
}

std::expected<std::string, IoError> realpath(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free, also if building the string throws.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(*p, nullptr), &std::free);
  if (!resolved) return os_error();
  return std::string(resolved.get());
}

std::expected<std::int64_t, IoError> statfs_type(const std::string& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  struct statfs sfs {};
  if (::statfs(*p, &sfs) != 0) return os_error();
  return static_cast<std::int64_t>(sfs.f_type);
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

namespace {
std::uint64_t limit_number(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
}
}  // namespace

std::expected<DescriptorLimit, IoError> descriptor_limit() {
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(IoError::last_os_error());
  return DescriptorLimit{limit_number(lim.rlim_cur), limit_number(lim.rlim_max)};
}

std::expected<DescriptorLimit, IoError> raise_descriptor_limit(std::uint64_t wanted) {
  struct rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(IoError::last_os_error());
  // Capped at the hard limit: with soft 1024, hard 4096 and 65536 wanted, the target is 4096. A
  // target at or below the soft limit changes nothing.
  const std::uint64_t target = std::min(wanted, limit_number(lim.rlim_max));
  if (target > limit_number(lim.rlim_cur)) {
    // The copy keeps the hard limit as it is; setrlimit sets both values, and a lowered hard limit
    // could not be raised again without privilege.
    struct rlimit raised = lim;
    raised.rlim_cur = static_cast<rlim_t>(target);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::unexpected(IoError::last_os_error());
  }
  return descriptor_limit();
}

std::expected<std::vector<std::string>, IoError> list_dir(const std::string& path) {
  // Opened through the wrapper rather than opendir, which brings the NUL check and the EINTR
  // retry.
  auto fd = open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  DIR* dir = ::fdopendir(fd->get());
  // When fdopendir fails it has not taken the descriptor, so `fd` still closes it. Ownership moves
  // only after success, which avoids a double close.
  if (dir == nullptr) return os_error();
  fd->release();  // now owned by `dir`
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> guard(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before every call so a leftover value is not taken for a failure.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return os_error();
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Copied into a string because the entry's storage may be reused by the next readdir.
    names.emplace_back(name);
  }
  return names;
}

}  // namespace file

}  // namespace cvn::platform
