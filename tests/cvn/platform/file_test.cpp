/*
 * Runs the file helpers against real files in a temporary directory and judges them by error kind,
 * raw errno, file status and content. A test usually sets up its files with one helper and looks
 * at the outcome through another, so a break in file::create_new or file::lstat shows up in
 * several places. Later steps in a test often depend on what earlier ones left on disk, so their
 * order matters. Failures come back as values, and the tests check them for their exact kind
 * wherever callers may branch on it.
 */
#include "cvn/platform/file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "cvn/test/support.hpp"

namespace file_test {

using namespace cvn::platform;
using Kind = IoError::Kind;

namespace {
// Takes the characters without a terminating NUL, so "hello" is the five bytes that the size check
// expects.
cvn::Bytes bytes_of(std::string_view s) { return cvn::Bytes(s.begin(), s.end()); }
}  // namespace

// GoogleTest builds a new fixture for each test, so every test has its own dir_ and can reuse
// short names such as "a" without clashing.
class FileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  cvn::test::TempDir dir_;
};

TEST_F(FileTest, CreateNewWritesAndRefusesAnExistingFile) {
  auto fd = file::create_new(path("a"), 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(file::write_all(*fd, bytes_of("hello")));
  ASSERT_TRUE(file::fsync(*fd));
  ASSERT_TRUE(fd->close());
  ASSERT_TRUE(file::fsync_dir(dir_.path().string()));

  auto again = file::create_new(path("a"), 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::AlreadyExists);
  EXPECT_EQ(file::read_file(path("a"), 100), bytes_of("hello"));

  auto st = file::lstat(path("a"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileType::Regular);
  EXPECT_EQ(st->size, 5u);
  // Tests only the group and other bits: a umask can clear bits of the requested 0600 but never
  // add one.
  EXPECT_EQ(st->mode & 0077, 0u);
  EXPECT_EQ(file::read_file(path("missing"), 100).error().kind(), Kind::NotFound);
}

TEST_F(FileTest, BoundedReadRefusesALargerFile) {
  auto fd = file::create_new(path("big"), 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(file::write_all(*fd, cvn::Bytes(200000, 0x5a)));

  // The limit is inclusive: 200000 bytes pass under a limit of 200000 and fail under 199999.
  EXPECT_EQ(file::read_file(path("big"), 200000)->size(), 200000u);
  auto over = file::read_file(path("big"), 199999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::InvalidData);
  EXPECT_EQ(over.error().message(), "file is larger than the limit of 199999 bytes");

  // A source whose size is unknown up front (a pipe) is bounded while reading.
  int p[2];
  // The 1000 bytes fit in the pipe's buffer, so the write below finishes although nobody is
  // reading yet. The read limit of 999 is then exceeded by a single byte.
  ASSERT_EQ(::pipe(p), 0);
  Fd rd(p[0]);
  {
    Fd wr(p[1]);
    ASSERT_TRUE(file::write_all(wr, cvn::Bytes(1000, 1)));
  }
  auto piped = file::read_all(rd, 999);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().kind(), Kind::InvalidData);
}

// A bound of "anything" (the largest size_t) must still read the file, not stop at once with nothing.
TEST_F(FileTest, BoundedReadAtTheLargestBoundsReadsEverything) {
  auto fd = file::create_new(path("small"), 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(file::write_all(*fd, bytes_of("hello")));
  // 5 is the exact file size. The two huge bounds catch arithmetic that overflows: bound + 1 is
  // still SIZE_MAX for the second but wraps to 0 for the third.
  for (std::size_t bound : {std::size_t{5}, SIZE_MAX - 1, SIZE_MAX}) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(file::read_file(path("small"), bound), bytes_of("hello"));
  }
}

TEST_F(FileTest, TryLockConflictsBetweenTwoOpens) {
  ASSERT_TRUE(file::create_new(path("lock"), 0600));
  // Each attempt opens the file anew, so the conflict must show between two opens within one
  // process. POSIX record locks, which belong to the process, would let the second attempt
  // through.
  auto first = FileLock::try_lock(*file::open(path("lock"), O_RDWR), LockMode::Exclusive);
  ASSERT_TRUE(first) << first.error().message();

  auto second = FileLock::try_lock(*file::open(path("lock"), O_RDWR), LockMode::Exclusive);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::WouldBlock);
  EXPECT_EQ(FileLock::try_lock(*file::open(path("lock"), O_RDONLY), LockMode::Shared).error().kind(),
            Kind::WouldBlock);

  // After this, first holds nothing although it is still in scope, so the shared locks can be
  // granted. shared1 and shared2 must then stay alive, since they are what makes the last
  // exclusive attempt fail.
  ASSERT_TRUE(first->unlock());
  auto shared1 = FileLock::try_lock(*file::open(path("lock"), O_RDONLY), LockMode::Shared);
  auto shared2 = FileLock::try_lock(*file::open(path("lock"), O_RDONLY), LockMode::Shared);
  EXPECT_TRUE(shared1 && shared2);
  EXPECT_FALSE(FileLock::try_lock(*file::open(path("lock"), O_RDWR), LockMode::Exclusive));
}

TEST_F(FileTest, SymlinksDirectoriesAndNames) {
  ASSERT_TRUE(file::mkdir(path("sub"), 0700));
  EXPECT_EQ(file::mkdir(path("sub"), 0700).error().kind(), Kind::AlreadyExists);
  ASSERT_TRUE(file::create_new(path("sub/x"), 0644));
  ASSERT_EQ(::symlink(path("sub/x").c_str(), path("link").c_str()), 0);

  auto link = file::lstat(path("link"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, FileType::Symlink);
  EXPECT_EQ(file::lstat(path("sub"))->type, FileType::Directory);
  // Both sides are resolved because the temporary directory may itself lie below a symlink; a
  // comparison with the plain path could then fail.
  EXPECT_EQ(file::realpath(path("link")), file::realpath(path("sub/x")));
  EXPECT_EQ(file::realpath(path("sub/../sub/x")), file::realpath(path("sub/x")));
  // With O_NOFOLLOW the kernel refuses a symlink as the last path component and reports ELOOP.
  auto via_link = file::open(path("link"), O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().raw_os_error(), ELOOP);

  ASSERT_TRUE(file::chmod(path("sub/x"), 0600));
  // An exact comparison works here because chmod ignores the umask. It also shows that mode
  // carries the permission bits without the file type bits.
  EXPECT_EQ(file::lstat(path("sub/x"))->mode, 0600u);
  ASSERT_TRUE(file::rename(path("sub/x"), path("sub/y")));
  auto names = file::list_dir(path("sub"));
  ASSERT_TRUE(names);
  // The single entry also proves that "." and ".." are left out of the listing.
  EXPECT_EQ(*names, std::vector<std::string>{"y"});
  ASSERT_TRUE(file::unlink(path("sub/y")));
  EXPECT_TRUE(file::list_dir(path("sub"))->empty());
  EXPECT_EQ(file::unlink(path("sub/y")).error().kind(), Kind::NotFound);
  EXPECT_EQ(file::list_dir(path("link")).error().raw_os_error(), ENOENT);  // dangling now
  EXPECT_TRUE(file::statfs_type(dir_.path().string()));
}

TEST_F(FileTest, CreateDirAllMakesEveryMissingLevelAndAcceptsExistingOnes) {
  const auto deep = path("a/b//c/");
  ASSERT_TRUE(file::create_dir_all(deep, 0700)) << "repeated and trailing slashes are harmless";
  EXPECT_EQ(file::lstat(path("a/b/c"))->type, FileType::Directory);
  // The requested mode applies to the intermediate levels too, not just to the last one.
  EXPECT_EQ(file::lstat(path("a"))->mode, 0700u);
  EXPECT_TRUE(file::create_dir_all(path("a/b/c"), 0700)) << "an existing directory is no error";
  EXPECT_TRUE(file::create_dir_all(path("a/b/d"), 0700)) << "only the missing level is made";

  ASSERT_TRUE(file::create_new(path("a/plain"), 0600));
  // An existing path is accepted only if it is a directory; a regular file in its place gives
  // AlreadyExists.
  auto on_file = file::create_dir_all(path("a/plain"), 0700);
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().kind(), Kind::AlreadyExists);
  EXPECT_FALSE(file::create_dir_all(path("a/plain/below"), 0700)) << "a file on the way stops it";
  EXPECT_EQ(file::create_dir_all("", 0700).error().kind(), Kind::InvalidInput);

  // Without write permission on a, no entry can be created in it, so making a/e must fail. Root
  // bypasses permission bits, hence the check of the effective user below.
  ASSERT_TRUE(file::chmod(path("a"), 0500));
  if (::geteuid() != 0) {
    auto denied = file::create_dir_all(path("a/e/f"), 0700);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), Kind::PermissionDenied);
  }
  // Entries of a can be removed again only once it is writable, which an ordinary user needs to
  // clear the temporary directory.
  ASSERT_TRUE(file::chmod(path("a"), 0700));
}

TEST_F(FileTest, PathsWithANulByteAreRefusedBeforeAnySystemCall) {
  // Cut at the NUL, each of these would act on the existing file "victim".
  auto victim = path("victim");
  ASSERT_TRUE(file::create_new(victim, 0600).has_value());
  // The explicit length of 5 keeps the NUL and the four characters after it; built from the bare
  // literal, the string would end at the NUL and bad would equal victim.
  const std::string bad = victim + std::string("\0.tmp", 5);
  // Generic because the helpers return results with different value types.
  auto is_refused = [](const auto& r) { return !r && r.error().kind() == Kind::InvalidInput; };
  EXPECT_TRUE(is_refused(file::open(bad, O_RDONLY)));
  EXPECT_TRUE(is_refused(file::unlink(bad)));
  EXPECT_TRUE(is_refused(file::chmod(bad, 0644)));
  EXPECT_TRUE(is_refused(file::lstat(bad)));
  EXPECT_TRUE(is_refused(file::stat(bad)));
  EXPECT_TRUE(is_refused(file::realpath(bad)));
  EXPECT_TRUE(is_refused(file::statfs_type(bad)));
  // Both positions are tried, since each of the two paths needs its own check.
  EXPECT_TRUE(is_refused(file::rename(victim, bad)));
  EXPECT_TRUE(is_refused(file::rename(bad, victim + "2")));
  EXPECT_TRUE(is_refused(file::mkdir(bad, 0700)));
  EXPECT_TRUE(is_refused(file::create_dir_all(bad + "/sub", 0700)));
  // That victim still exists shows that neither unlink nor rename reached it, and mode 0600 shows
  // that chmod to 0644 did not either.
  auto st = file::lstat(victim);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->mode & 0777, 0600u);
}

// The status carries the modification time to the nanosecond; lstat reports the link's own time.
TEST_F(FileTest, StatusCarriesModificationTime) {
  auto fd = file::create_new(path("m"), 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(fd->close());
  ASSERT_EQ(::symlink(path("m").c_str(), path("lm").c_str()), 0);
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time.
  const timespec file_times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("m").c_str(), file_times, 0), 0);
  const timespec link_times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
  // Without AT_SYMLINK_NOFOLLOW this would follow the link and overwrite the time just set on the
  // file.
  ASSERT_EQ(::utimensat(AT_FDCWD, path("lm").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);

  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The cast truncates to the clock's own tick, which differs between standard libraries: with
  // microsecond ticks, 123456789 ns becomes 123456 us.
  const auto expected_file = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds(1'600'000'000) + nanoseconds(123'456'789)));
  EXPECT_EQ(file::stat(path("m"))->modified, expected_file);
  EXPECT_EQ(file::stat(path("lm"))->modified, expected_file);
  EXPECT_EQ(file::lstat(path("lm"))->modified, std::chrono::system_clock::time_point(seconds(1'500'000'000)));
}

}  // namespace file_test
