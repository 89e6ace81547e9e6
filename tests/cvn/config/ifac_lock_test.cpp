// The configuration write lock against a real second owner (a flock(1) child), inside one process,
// and over lock paths that are not regular files.
#include "cvn/config/ifac_lock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/platform/file.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"

namespace cvn::config::ifac_lock_test {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::Runtime;

// Exercises ConfigWriteLock, which protects a configuration file through a separate file,
// .config.write.lock, in the same directory. A second owner is refused at once with WouldBlock,
// whether it is another process or the same one, and the lock ends with the object that holds it
// while its file remains. lock_error tries to acquire and reports the outcome as text; a lock it
// does obtain is gone again when it returns. The remaining tests cover lock paths that are refused
// and the path the lock reports.
std::string lock_error(const fs::path& config) {
  auto lock = ConfigWriteLock::acquire(config.string());
  return lock ? "acquired" : lock.error().message();
}

using cvn::test::read_until;

TEST(ConfigWriteLock, AnotherProcessHoldingItRefusesUntilItExits) {
  test::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path lock_file = dir.path() / ".config.write.lock";
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  // The paths are parameters and not captures, because a coroutine copies its parameters into its
  // own frame, while captures stay in the lambda object.
  rt.block_on([](fs::path config, fs::path lock_file) -> asio::awaitable<void> {
    // flock takes the exclusive lock before running the command, so "held" is printed only once
    // the lock is owned; cat then keeps it until its input ends.
    std::vector<std::string> argv{"flock", "-x", lock_file.string(), "-c", "echo held; cat"};
    auto child = co_await platform::ChildProcess::spawn(argv);
    // ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT followed by
    // co_return.
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    std::string text;
    // Without this wait, acquire could run before the child has its lock and succeed.
    const bool held = co_await read_until(*out, text, "held");
    EXPECT_TRUE(held) << text;

    auto refused = ConfigWriteLock::acquire(config.string());
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "file is locked by another owner");
      EXPECT_EQ(refused.error().kind(), IoError::Kind::WouldBlock);
    }

    in.reset();  // cat reads the end of its input, flock exits and lets go
    // The child must be gone before the next attempt, or its lock could still be in place.
    auto status = co_await child->wait();
    EXPECT_TRUE(status.has_value() && status->success());

    auto lock = ConfigWriteLock::acquire(config.string());
    EXPECT_TRUE(lock.has_value()) << (lock ? "" : lock.error().message());
    if (lock) {
      // The expected path is made canonical too, since the temporary directory may itself be
      // reached through a link.
      EXPECT_EQ(lock->lock_path(), (fs::canonical(config.parent_path()) / ".config.write.lock").string());
    }
  }(config, lock_file));
}

TEST(ConfigWriteLock, HeldUntilDroppedAndTheFileStaysUntouched) {
  test::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path lock_file = dir.path() / ".config.write.lock";
  {
    auto first = ConfigWriteLock::acquire(config.string());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // lstat describes the entry itself and does not follow a link, so Regular really means the
    // lock file. Mode 0600 leaves access to the owner alone.
    auto status = platform::file::lstat(lock_file.string());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->type, platform::FileType::Regular);
    EXPECT_EQ(status->mode, 0600u);
    // The first lock is still alive in this scope, so a second attempt from the same process is
    // refused like one from outside.
    EXPECT_EQ(lock_error(config), "file is locked by another owner");
  }
  ASSERT_TRUE(fs::exists(lock_file)) << "the lock file stays after the lock ends";

  // The file is given contents before locking again, so that any truncation or rewriting by
  // acquire would show.
  const std::string kept = "left by an earlier writer\n";
  test::put_file(lock_file, ByteSpan(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()));
  {
    auto again = ConfigWriteLock::acquire(config.string());
    ASSERT_TRUE(again.has_value()) << again.error().message();
  }
  const Bytes after = test::get_file(lock_file);
  EXPECT_EQ(std::string(after.begin(), after.end()), kept) << "never truncated";
}

TEST(ConfigWriteLock, RefusesLockPathsThatAreNotRegularFilesAndPathsWithoutName) {
  test::TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  test::put_file(target, {});

  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  // The target is an ordinary file, yet the link to it is refused: what counts is the entry at the
  // lock path, not what it leads to.
  fs::create_symlink(target, linked / ".config.write.lock");
  const fs::path dangling = dir.path() / "dangling";
  fs::create_directories(dangling);
  fs::create_symlink(dir.path() / "missing", dangling / ".config.write.lock");
  const fs::path directory = dir.path() / "directory";
  fs::create_directories(directory / ".config.write.lock");

  // A trailing slash or a final ".." leaves no file name to lock. These cases share the kind
  // InvalidInput with the wrong file types, and only the message tells them apart.
  const struct {
    fs::path config;
    const char* message;
  } cases[] = {
      {linked / "config", "config lock must be a regular file"},
      {dangling / "config", "config lock must be a regular file"},
      {directory / "config", "config lock must be a regular file"},
      {fs::path(dir.path().string() + "/"), "config has no file name"},
      {dir.path() / "..", "config has no file name"},
  };
  for (const auto& c : cases) {
    auto lock = ConfigWriteLock::acquire(c.config.string());
    ASSERT_FALSE(lock.has_value()) << c.config;
    EXPECT_EQ(lock.error().message(), c.message) << c.config;
    EXPECT_EQ(lock.error().kind(), IoError::Kind::InvalidInput) << c.config;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing")) << "a dangling link is not followed to create its target";

  // A missing parent directory is not created; it is reported as NotFound, apart from the
  // InvalidInput cases above.
  auto absent = ConfigWriteLock::acquire((dir.path() / "no-such-dir" / "config").string());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), IoError::Kind::NotFound);
}

TEST(ConfigWriteLock, ARelativePathLocksBesideItInTheCanonicalDirectory) {
  test::TempDir dir;
  const fs::path cwd = fs::current_path();
  // The working directory is switched just for the call and restored before the assertions. The
  // reported lock path is absolute although the argument was relative, so it still names the right
  // file after the switch back.
  fs::current_path(dir.path());
  auto lock = ConfigWriteLock::acquire("config");
  fs::current_path(cwd);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_EQ(lock->lock_path(), (fs::canonical(dir.path()) / ".config.write.lock").string());
}

}  // namespace
}  // namespace cvn::config::ifac_lock_test
