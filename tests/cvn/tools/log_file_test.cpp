/*
 * Exercises startup rotation and the log writer on real files in a temporary directory, comparing
 * sizes on disk, the writer's own count and the bytes handed to a fallback. Several files are
 * prepared within a few bytes of kLogRotateBytes, so that one short line decides whether a
 * rotation happens. Directories placed where a file should go and missing parent directories
 * provoke the failures. The recorded fallback bytes tell whether an event missed the file or went
 * to both places.
 */
#include "cvn/tools/log_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/test/support.hpp"

namespace cvn::tools::log_file_test {
namespace {

namespace fs = std::filesystem;
using platform::IoError;

ByteSpan bytes_of(const std::string& s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

void put_sized(const fs::path& p, std::size_t n, char fill = 'x') {
  test::put_file(p, bytes_of(std::string(n, fill)));
}

std::string text_of(const fs::path& p) {
  auto b = test::get_file(p);
  return std::string(b.begin(), b.end());
}

// A fallback that records what it took.
struct Fallback {
  std::string taken;
  // The callable captures this, so the Fallback has to outlive the writer and stay where it is;
  // the tests declare it before the writer for that reason. It reports the full length as taken,
  // so one call finishes an event.
  LogFallback fn() {
    return [this](ByteSpan b) -> std::expected<std::size_t, IoError> {
      taken.append(b.begin(), b.end());
      return b.size();
    };
  }
};

TEST(LogStartupRotation, ExactlyFiveMebibytesMovesToDotOne) {
  test::TempDir dir;
  const auto log = dir.path() / "logfile";
  const auto old = dir.path() / "logfile.1";

  ASSERT_TRUE(rotate_log_if_needed(log));  // no file: nothing to do
  EXPECT_FALSE(fs::exists(old));

  // One byte short leaves the file alone, while the exact size below moves it: the startup check
  // rotates at the threshold, unlike the writer, which needs to go past it.
  put_sized(log, kLogRotateBytes - 1);
  ASSERT_TRUE(rotate_log_if_needed(log));
  EXPECT_EQ(fs::file_size(log), kLogRotateBytes - 1);
  EXPECT_FALSE(fs::exists(old));

  put_sized(old, 10, 'o');  // an older generation is replaced
  put_sized(log, kLogRotateBytes);
  ASSERT_TRUE(rotate_log_if_needed(log));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(old), kLogRotateBytes);
}

TEST(LogStartupRotation, FollowsALinkToTheFile) {
  test::TempDir dir;
  put_sized(dir.path() / "real", kLogRotateBytes + 1);
  // A link's own size is only a few bytes, so the rotation can be triggered only by the size of
  // the file it points to.
  fs::create_symlink(dir.path() / "real", dir.path() / "logfile");
  ASSERT_TRUE(rotate_log_if_needed(dir.path() / "logfile"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "logfile.1"));  // the link itself moved
  EXPECT_FALSE(fs::exists(dir.path() / "logfile"));
}

TEST(LogStartupRotation, ADotOneThatCannotBeReplacedFails) {
  test::TempDir dir;
  const auto log = dir.path() / "logfile";
  // A regular file cannot be renamed over a directory, and the child inside keeps the directory
  // from being removed as an empty one.
  fs::create_directories(dir.path() / "logfile.1" / "keep");
  put_sized(log, kLogRotateBytes);
  auto r = rotate_log_if_needed(log);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().raw_os_error().has_value()) << r.error().message();
  // A failed rotation leaves the log complete under its old name.
  EXPECT_EQ(fs::file_size(log), kLogRotateBytes);
}

TEST(LogFileWriter, OpensLazilyAndCountsTheExistingLength) {
  test::TempDir dir;
  const auto log = dir.path() / "logfile";
  Fallback fallback;
  LogFileWriter writer(log, fallback.fn());
  EXPECT_FALSE(fs::exists(log));  // nothing opened yet
  // The file appears after the writer was built, so a count of 105 (100 found + 5 written) is
  // possible only if the length is read at the first write.
  put_sized(log, 100);
  ASSERT_TRUE(writer.write_all(bytes_of("line\n")));
  EXPECT_EQ(writer.size(), 105u);
  EXPECT_EQ(text_of(log), std::string(100, 'x') + "line\n");
  EXPECT_TRUE(fallback.taken.empty());
}

// Reaching exactly the threshold keeps the file; the next byte past it rotates after being written.
TEST(LogFileWriter, RotatesOnceAboveFiveMebibytes) {
  test::TempDir dir;
  const auto log = dir.path() / "logfile";
  const auto old = dir.path() / "logfile.1";
  // Leaves room for exactly the six bytes of "exact\n"; the five bytes of "over\n" then cross the
  // threshold.
  put_sized(log, kLogRotateBytes - 6);
  put_sized(old, 3, 'o');
  Fallback fallback;
  LogFileWriter writer(log, fallback.fn());
  auto shared = writer;  // copies share one file and one count

  ASSERT_TRUE(shared.write_all(bytes_of("exact\n")));
  EXPECT_EQ(writer.size(), kLogRotateBytes);
  EXPECT_EQ(fs::file_size(log), kLogRotateBytes);
  EXPECT_EQ(fs::file_size(old), 3u);

  ASSERT_TRUE(writer.write_all(bytes_of("over\n")));
  EXPECT_EQ(writer.size(), 0u);
  EXPECT_EQ(fs::file_size(old), kLogRotateBytes + 5);  // the line that crossed went with the old file
  // The new file is created as part of the rotation, not by the next write.
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), 0u);

  ASSERT_TRUE(writer.write_all(bytes_of("fresh\n")));
  EXPECT_EQ(text_of(log), "fresh\n");
  EXPECT_EQ(writer.size(), 6u);
  EXPECT_TRUE(fallback.taken.empty());
}

// When the older generation cannot be replaced every event lands in the file and on the fallback.
TEST(LogFileWriter, FailedRotationSendsEachEventToBoth) {
  test::TempDir dir;
  const auto log = dir.path() / "logfile";
  fs::create_directories(dir.path() / "logfile.1" / "keep");
  // The file is already at the threshold, so each four-byte line goes past it and tries the
  // rotation again. Two lines give the 8 extra bytes checked below.
  put_sized(log, kLogRotateBytes);
  Fallback fallback;
  LogFileWriter writer(log, fallback.fn());
  ASSERT_TRUE(writer.write_all(bytes_of("one\n")));
  ASSERT_TRUE(writer.write_all(bytes_of("two\n")));
  EXPECT_EQ(fallback.taken, "one\ntwo\n");
  EXPECT_EQ(fs::file_size(log), kLogRotateBytes + 8);
  EXPECT_TRUE(fs::is_directory(dir.path() / "logfile.1"));
}

TEST(LogFileWriter, UnopenableFileFallsBackAndRetriesNextEvent) {
  test::TempDir dir;
  // The parent directory does not exist yet, so opening the file fails until the test creates it
  // between the two events.
  const auto log = dir.path() / "sub" / "logfile";
  Fallback fallback;
  LogFileWriter writer(log, fallback.fn());
  ASSERT_TRUE(writer.write_all(bytes_of("lost\n")));
  EXPECT_EQ(fallback.taken, "lost\n");
  fs::create_directories(dir.path() / "sub");
  ASSERT_TRUE(writer.write_all(bytes_of("kept\n")));
  // The first event is not replayed into the file once it opens; it stays on the fallback alone.
  EXPECT_EQ(text_of(log), "kept\n");
  EXPECT_EQ(fallback.taken, "lost\n");
}

// The fallback's own outcomes: short writes continue, an interruption is retried, zero bytes and
// other errors end the event with an error.
TEST(LogFileWriter, FallbackOutcomes) {
  test::TempDir dir;
  // The parent directory is never created, so each event below reaches the scripted fallback.
  const auto log = dir.path() / "missing" / "logfile";
  std::vector<std::expected<std::size_t, IoError>> script;
  std::string taken;
  LogFileWriter writer(log, [&](ByteSpan b) -> std::expected<std::size_t, IoError> {
    // Each call uses up one entry, so a script must hold as many entries as write_all will make
    // calls.
    auto next = script.front();
    script.erase(script.begin());
    if (next) taken.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*next));
    return next;
  });

  // The interruption takes nothing and is retried with the same bytes, then 2 takes "he" and 3
  // takes "llo".
  script = {std::unexpected(IoError::from_errno(EINTR)), 2, 3};
  ASSERT_TRUE(writer.write_all(bytes_of("hello")));
  EXPECT_EQ(taken, "hello");

  // A fallback that takes nothing has to end the event, as retrying it could loop forever.
  script = {0};
  auto zero = writer.write_all(bytes_of("x"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "failed to write whole buffer");

  script = {std::unexpected(IoError::from_errno(EBADF))};
  auto bad = writer.write_all(bytes_of("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().raw_os_error(), EBADF);
}

}  // namespace
}  // namespace cvn::tools::log_file_test
