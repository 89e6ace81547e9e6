// The configuration directory search over a tree the test builds, the platform defaults, and the
// storage tree.
#include "cvn/config/directories.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cvn/platform/log.hpp"
#include "cvn/test/support.hpp"
#include "env_guard.hpp"

namespace cvn::config::platform_test {
namespace {

namespace fs = std::filesystem;

// Checks the search for the configuration directory, the defaults per platform and the storage
// layout, mostly against trees built under temporary directories. The ConfigDirSearch fixture
// points HOME into its own tree and hands the search a system directory from that tree, so the
// machine's real configuration plays no part. The order that emerges is the explicit directory,
// the system one, the user one, then .Corvanix under home. touch makes an empty file and its
// parents, which is enough because the search asks whether config exists as a file, not what it
// holds.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  test::put_file(p, ByteSpan());
}

// A system directory and a home directory inside one temporary tree.
class ConfigDirSearch : public ::testing::Test {
 protected:
  fs::path system() const { return root_.path() / "etc" / "Corvanix"; }
  fs::path home() const { return root_.path() / "home"; }
  fs::path user() const { return home() / ".config" / "Corvanix"; }

  test::TempDir root_;
  // Has to stay below root_: members are built in declaration order, and this initializer reads
  // root_.path().
  test::EnvGuard home_guard_{"HOME", (root_.path() / "home").string()};
};

TEST_F(ConfigDirSearch, SystemDirectoryWinsOverTheUserOne) {
  touch(system() / "config");
  touch(user() / "config");
  EXPECT_EQ(resolve_config_dir(std::nullopt, system()), system());
}

// Existing directories are not enough: the system one holds only "other" and the user one is
// empty, so both are passed over for the home fallback until config appears.
TEST_F(ConfigDirSearch, UserDirectoryNeedsItsConfigFile) {
  touch(system() / "other");
  fs::create_directories(user());
  EXPECT_EQ(resolve_config_dir(std::nullopt, system()), home() / ".Corvanix");
  EXPECT_FALSE(fs::exists(home() / ".Corvanix"));  // nothing is created
  touch(user() / "config");
  EXPECT_EQ(resolve_config_dir(std::nullopt, system()), user());
}

// The system directory would win, but its config is itself a directory, so the search moves on to
// the user one.
TEST_F(ConfigDirSearch, OnlyARegularFileCounts) {
  fs::create_directories(system() / "config");  // a directory named config
  touch(root_.path() / "elsewhere");
  fs::create_directories(user());
  fs::create_symlink(root_.path() / "elsewhere", user() / "config");  // a link to a file is followed
  EXPECT_EQ(resolve_config_dir(std::nullopt, system()), user());
}

// The tilde is not expanded, and the system directory with a valid config is not considered.
TEST_F(ConfigDirSearch, ExplicitDirectoryIsUsedLiterally) {
  touch(system() / "config");
  EXPECT_EQ(resolve_config_dir(fs::path("~/x"), system()), fs::path("~/x"));
}

TEST_F(ConfigDirSearch, UnsetHomeFallsBackToARelativeDirectory) {
  // Overrides the HOME set by the fixture for the rest of this test.
  test::EnvGuard no_home("HOME", std::nullopt);
  const fs::path dir = resolve_config_dir(std::nullopt, system());
  EXPECT_EQ(dir, fs::path(".Corvanix"));

  // The storage tree then lands under the working directory.
  const fs::path old_cwd = fs::current_path();
  // The relative path resolves against the working directory, which belongs to the whole process.
  // It is put back before the assertions, since a failing ASSERT returns at once and would leave
  // later tests inside a temporary tree.
  fs::current_path(root_.path());
  const auto made = StoragePaths::from_config_dir(dir).ensure_dirs();
  fs::current_path(old_cwd);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(root_.path() / ".Corvanix" / "storage" / "cache" / "announces"));
}

// 0xFF is not valid UTF-8, and the result equals that of an unset HOME, not a path built from the
// raw bytes.
TEST_F(ConfigDirSearch, HomeThatIsNotTextCountsAsUnset) {
  test::EnvGuard bad_home("HOME", std::string("/tmp/\xFF"));
  EXPECT_EQ(resolve_config_dir(std::nullopt, system()), fs::path(".Corvanix"));
}

// Passing the kind lets the Windows and Android rules be tested on another system. With APPDATA
// set the directory has no leading dot; without it the relative ".Corvanix" is used.
TEST(PlatformConfigDir, PerPlatformDefaults) {
  {
    test::EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(Platform::config_dir(), fs::path("/home/u/.Corvanix"));
  }
  {
    test::EnvGuard appdata("APPDATA", "C:/Users/u/AppData");
    EXPECT_EQ(Platform::config_dir(Platform::Kind::Windows), fs::path("C:/Users/u/AppData/Corvanix"));
  }
  {
    test::EnvGuard appdata("APPDATA", std::nullopt);
    EXPECT_EQ(Platform::config_dir(Platform::Kind::Windows), fs::path(".Corvanix"));
  }
  // The sink must exist before the call below, or the warning would go uncounted.
  platform::log::MemorySink sink;
  EXPECT_EQ(Platform::config_dir(Platform::Kind::Android), fs::path("/data/local/tmp/.Corvanix"));
  EXPECT_EQ(sink.count("Platform::config_dir() called on Android without explicit configdir"), 1u);
}

TEST(StoragePaths, LayoutUnderTheConfigDirectory) {
  const StoragePaths p = StoragePaths::from_config_dir("rel/dir");
  EXPECT_EQ(p.config_dir, fs::path("rel/dir"));
  EXPECT_EQ(p.interfaces_dir, fs::path("rel/dir/interfaces"));
  EXPECT_EQ(p.storage_dir, fs::path("rel/dir/storage"));
  EXPECT_EQ(p.cache_dir, fs::path("rel/dir/storage/cache"));
  EXPECT_EQ(p.resources_dir, fs::path("rel/dir/storage/resources"));
  EXPECT_EQ(p.identities_dir, fs::path("rel/dir/storage/identities"));
  EXPECT_EQ(p.blackhole_dir, fs::path("rel/dir/storage/blackhole"));
  EXPECT_EQ(p.announces_dir, fs::path("rel/dir/storage/cache/announces"));
  // from_config_dir only computes paths; creating them is left to ensure_dirs.
  EXPECT_FALSE(fs::exists("rel/dir"));
}

TEST(StoragePaths, EnsureDirsIsRepeatableAndHonoursTheUmask) {
  test::TempDir tmp;
  // Fixing the mask makes the mode below predictable: 0777 without the bits of 022 is 0755. The
  // old mask is restored before any ASSERT can leave the test.
  const mode_t old_mask = ::umask(022);
  const StoragePaths p = StoragePaths::from_config_dir(tmp.path() / "a" / "b");
  const auto first = p.ensure_dirs();
  // Directories that already exist must not count as an error.
  const auto second = p.ensure_dirs();
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  for (const auto& dir : {p.config_dir, p.interfaces_dir, p.storage_dir, p.cache_dir, p.resources_dir,
                          p.identities_dir, p.blackhole_dir, p.announces_dir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.cache_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(StoragePaths, EnsureDirsStopsAtAFileInTheWay) {
  test::TempDir tmp;
  const StoragePaths p = StoragePaths::from_config_dir(tmp.path() / "cfg");
  // touch also creates cfg as the parent, so ensure_dirs gets past the configuration directory and
  // fails at storage. What was made earlier is not rolled back, and cache, which lies below
  // storage, is not reached.
  touch(p.storage_dir);  // a file where a directory belongs
  const auto made = p.ensure_dirs();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), platform::IoError::Kind::AlreadyExists);
  EXPECT_EQ(made.error().raw_os_error(), EEXIST);
  EXPECT_EQ(made.error().message(), "File exists (os error 17): " + p.storage_dir.string()) << "names the path";
  EXPECT_TRUE(fs::is_directory(p.interfaces_dir));  // made before the failure, and kept
  EXPECT_FALSE(fs::exists(p.cache_dir));
}

}  // namespace
}  // namespace cvn::config::platform_test
