// The access code unit migration command in process: its report, its refusals and what it leaves
// on disk. The process-level runs against a real lock holder are in cvnd_process_test.cpp.
#include "cvn/tools/commands/cvnd/ifac_migration.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/platform/file.hpp"
#include "cvn/config/ifac_lock.hpp"
#include "cvn/test/support.hpp"

namespace cvn::tools::cvnd::ifac_migration::ifac_migration_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Drives the unit migration in process on a config file in a temporary directory and checks the
// returned error, the printed report and the files left behind. Tests of the whole command write a
// config with put_text, go through run() with a fixed clock, and read the directory back with
// text_of and backups. The publish test works one level lower: it makes the plan itself and calls
// publish directly, so it can change the file, the lock or the clock between planning and writing.
// The time is pinned because the backup name is built from the process id and the clock.
constexpr std::string_view kConfig =
    "[interfaces]\n"
    "  [[A]]\n"
    "    type = UDPInterface\n"
    "    enabled = no\n"
    "    ifac_size = 8  # tag\n"
    "  [[B]]\n"
    "    type = UDPInterface\n"
    "    enabled = no\n"
    "    ifac_size = 64\n"
    "    ifac_size_unit = bits\n"
    "  [[C]]\n"
    "    type = UDPInterface\n"
    "    enabled = no\n"
    "    ifac_size = 12\n";

// The view's length sets how much is written, so CR and non-text bytes go through as given.
void put_text(const fs::path& p, std::string_view text) {
  test::put_file(p, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string text_of(const fs::path& p) {
  auto b = test::get_file(p);
  return std::string(b.begin(), b.end());
}

// Keeps the printed text beside the result, so that a refusal can also be checked for having
// printed nothing.
struct Run {
  std::expected<void, std::string> result;
  std::string out;
};

// Compiles only where system_clock counts in nanoseconds, since chrono refuses a conversion that
// would drop digits. All nineteen digits reappear in the backup name.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));

// Builds a new command for every call, so nothing carries over between calls except the files in
// `dir` and the time, which is the same each time.
Run run(const fs::path& dir, std::vector<std::string> interfaces, Units units, bool apply) {
  std::ostringstream out;
  Command c{IfacUnits{std::move(interfaces), units, apply}};
  auto r = c.run(dir, out, [] { return kNow; });
  return {std::move(r), out.str()};
}

// Matches on the prefix alone, so a backup from any process id or time counts. Directory order is
// unspecified; comparing the result with a list is sound only for lists of at most one entry.
std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("config.ifac-backup-")) found.push_back(e.path());
  return found;
}

// Gets the expected digest from sha256sum, independently of the code under test. The text goes
// between single quotes in a shell command, so it must not contain one; printf '%s' adds no
// newline, so exactly the given bytes are hashed.
std::string source_line(std::string_view text) {
  return "Source: " + test::trimmed(test::run_command("printf '%s' '" + std::string(text) + "' | sha256sum | cut -c1-64")
                                        .output) +
         "\n";
}

TEST(IfacUnitsCommand, PreviewReportsEachChangeAndWritesNothing) {
  test::TempDir dir;
  put_text(dir.path() / "config", kConfig);
  // A has a bare size, read as 8 bytes, so 8 * 8 = 64 bits. B already names its unit and gets no
  // line, and naming A twice still gives one line.
  auto bytes = run(dir.path(), {"A", "B", "A"}, Units::Bytes, false);
  ASSERT_TRUE(bytes.result) << bytes.result.error();
  EXPECT_EQ(bytes.out, source_line(kConfig) +
                           "A: ifac_size -> 64 bits (8 bytes), ifac_size_unit = bits\n"
                           "Preview only. Stop external config writers and repeat with --write to publish.\n");
  // Read as bits, the same 8 keeps its number and only gains the unit.
  auto bits = run(dir.path(), {"A"}, Units::Bits, false);
  ASSERT_TRUE(bits.result);
  EXPECT_NE(bits.out.find("A: ifac_size -> 8 bits (1 bytes), ifac_size_unit = bits\n"), std::string::npos) << bits.out;
  EXPECT_EQ(text_of(dir.path() / "config"), kConfig);
  EXPECT_TRUE(backups(dir.path()).empty());
  // The lock file remains after a write, so its absence shows that a preview does not create one.
  EXPECT_FALSE(fs::exists(dir.path() / ".config.write.lock"));
}

// Nothing to change means nothing locked, backed up or written, with or without --write.
TEST(IfacUnitsCommand, NoChangeRequiredEvenWithWrite) {
  test::TempDir dir;
  put_text(dir.path() / "config", kConfig);
  for (bool apply : {false, true}) {
    // B already says 64 bits. Choosing bytes must not multiply it again to 512, which also makes a
    // repeated migration harmless.
    auto r = run(dir.path(), {"B"}, Units::Bytes, apply);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, source_line(kConfig) + "No changes required.\n");
  }
  EXPECT_FALSE(fs::exists(dir.path() / ".config.write.lock"));
  EXPECT_TRUE(backups(dir.path()).empty());
}

TEST(IfacUnitsCommand, RefusalsBeforeAnythingIsPrinted) {
  test::TempDir dir;
  // The directory has no config yet; the file is written only after this check.
  auto missing = run(dir.path(), {"A"}, Units::Bytes, false);
  ASSERT_FALSE(missing.result);
  EXPECT_TRUE(missing.result.error().starts_with("cannot read config: No such file or directory")) << missing.result.error();

  put_text(dir.path() / "config", kConfig);
  struct Case {
    std::vector<std::string> names;
    Units units;
    std::string text;
  };
  // These run with writing requested, so the refusals must hold there too. For C, 12 read as bits
  // leaves a remainder of 4 when divided by 8.
  const std::vector<Case> cases = {
      {{}, Units::Bytes, "select at least one exact interface name"},
      {{"Z"}, Units::Bytes, "selected interface not found: Z"},
      {{"a"}, Units::Bytes, "selected interface not found: a"},  // names are exact
      {{"C"}, Units::Bits, "interface C: ifac_size: selected bit size must be a multiple of 8"},
  };
  for (const auto& c : cases) {
    auto r = run(dir.path(), c.names, c.units, true);
    ASSERT_FALSE(r.result) << c.text;
    EXPECT_EQ(r.result.error(), c.text);
    EXPECT_EQ(r.out, "");
  }
  put_text(dir.path() / "config", "[interfaces\n");
  EXPECT_EQ(run(dir.path(), {"A"}, Units::Bytes, false).result.error(), "configuration syntax is invalid");
  // 0xff can't occur in UTF-8. The section header is well formed here, so the byte alone causes
  // the refusal, and it is reported as a read error instead of a syntax error.
  put_text(dir.path() / "config", std::string("[interfaces]\n# \xff\n"));
  EXPECT_TRUE(run(dir.path(), {"A"}, Units::Bytes, false).result.error().starts_with("cannot read config: "));
}

// CR LF line ends stay on both new lines, the comment stays on the size line, the backup holds the
// old bytes at mode 0600 under the pid-and-nanoseconds name.
TEST(IfacUnitsCommand, WritePublishesWithAPrivateBackup) {
  test::TempDir dir;
  const std::string crlf = "[interfaces]\r\n  [[A]]\r\n    type = UDPInterface\r\n    enabled = no\r\n"
                           "    ifac_size = 8 # tag\r\n";
  put_text(dir.path() / "config", crlf);
  // The mask belongs to the whole process, so it is restored before the first ASSERT could leave
  // the test. With a mask of 0 nothing strips mode bits, so the 0600 checked below must come from
  // the command itself.
  const auto umask_before = ::umask(0);  // the backup must not depend on the process's mask
  auto r = run(dir.path(), {"A"}, Units::Bytes, true);
  ::umask(umask_before);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(text_of(dir.path() / "config"),
            "[interfaces]\r\n  [[A]]\r\n    type = UDPInterface\r\n    enabled = no\r\n"
            "    ifac_size = 64 # tag\r\n    ifac_size_unit = bits\r\n");

  const auto expected_backup =
      dir.path() / ("config.ifac-backup-" + std::to_string(platform::file::process_id()) + "-1700000000123456789");
  ASSERT_EQ(backups(dir.path()), std::vector<fs::path>{expected_backup});
  EXPECT_EQ(text_of(expected_backup), crlf);
  EXPECT_EQ(fs::status(expected_backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(r.out.find("IFAC units migrated. Private rollback backup: " + expected_backup.string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_regular_file(dir.path() / ".config.write.lock"));  // stays

  // The same instant again finds its backup name taken and never overwrites it.
  put_text(dir.path() / "config", crlf);
  // The old text was put back so that there is a change to make again; the same process id and
  // clock then lead to the same backup name.
  auto again = run(dir.path(), {"A"}, Units::Bytes, true);
  ASSERT_FALSE(again.result);
  EXPECT_TRUE(again.result.error().starts_with("cannot reserve private backup: File exists")) << again.result.error();
  EXPECT_EQ(text_of(expected_backup), crlf);
  // Failing to reserve the backup must stop the command before it touches the config.
  EXPECT_EQ(text_of(dir.path() / "config"), crlf);
}

TEST(IfacUnitsCommand, PublishRefusesAChangedFileAHeldLockAndAClockBeforeTheEpoch) {
  test::TempDir dir;
  const auto config = dir.path() / "config";
  put_text(config, kConfig);
  // One plan serves all the calls below, so each refusal comes from the lock, the file or the
  // clock and not from planning.
  auto plan = config::plan_ifac_unit_migration(kConfig, {"A"}, config::IfacSourceUnits::Bytes);
  ASSERT_TRUE(plan);
  std::ostringstream out;
  auto now = [] { return kNow; };

  {
    // The inner block ends the lock's lifetime before the next call, which would otherwise report
    // the lock instead of the changed file. The lock also conflicts within a single process.
    auto held = config::ConfigWriteLock::acquire(config.string());
    ASSERT_TRUE(held);
    auto r = publish(config, std::string(kConfig), *plan, out, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot lock config: file is locked by another owner");
  }

  // The added comment changes no setting; a difference in the text alone is enough to refuse.
  put_text(config, std::string(kConfig) + "# edited by hand\n");
  auto changed = publish(config, std::string(kConfig), *plan, out, now);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "config changed since the snapshot; nothing was rewritten");

  put_text(config, kConfig);
  // The config matches the snapshot again, leaving the clock, one second before the epoch, as the
  // only obstacle.
  auto early = publish(config, std::string(kConfig), *plan, out, [] { return system_clock::time_point(-std::chrono::seconds(1)); });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "clock predates epoch");

  fs::remove(config);
  auto gone = publish(config, std::string(kConfig), *plan, out, now);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("cannot reread config: ")) << gone.error();
  // Checked once for all four refusals, which share `out` and the directory: none may leave a
  // backup or print anything.
  EXPECT_TRUE(backups(dir.path()).empty());
  EXPECT_EQ(out.str(), "");
}

TEST(IfacUnitsCommand, BackupNameBesideTheFileOrInTheCurrentDirectory) {
  // The time is written as whole nanoseconds, so 3 s becomes 3000000000.
  EXPECT_EQ(backup_path("/etc/x/config", 42, system_clock::time_point(std::chrono::seconds(3))),
            fs::path("/etc/x/config.ifac-backup-42-3000000000"));
  EXPECT_EQ(backup_path("config", 7, system_clock::time_point(std::chrono::nanoseconds(5))),
            fs::path("config.ifac-backup-7-5"));
  // One nanosecond before the epoch gives no name at all, so a negative count never reaches a file
  // name.
  EXPECT_EQ(backup_path("config", 7, system_clock::time_point(std::chrono::nanoseconds(-1))), std::nullopt);
}

}  // namespace
}  // namespace cvn::tools::cvnd::ifac_migration::ifac_migration_test
