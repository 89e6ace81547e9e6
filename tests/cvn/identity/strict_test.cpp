// Durable storage: crash safety under SIGKILL, canonical targets and refused links, the once-only
// storage warnings, tolerated and failing flushes, uncertain commits and their reconciliation, and
// the witness-guarded removal, directory creation and directory rename.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "cvn/identity/persistence/strict.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/kill_loop.hpp"
#include "cvn/test/support.hpp"

namespace cvn::identity::persistence::strict::strict_test {
namespace {

using cvn::test::get_file;

namespace fs = std::filesystem;
namespace log = platform::log;
using Kind = IoError::Kind;

// The tests count and look up log records by these two texts, so a rewording where the warnings
// are logged has to be made here as well.
constexpr std::string_view kStorageWarning = "storage cannot guarantee crash safety";
constexpr std::string_view kBarrierWarning = "filesystem lacks a storage barrier; using the ones it supports";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The term `i >> 8` shifts the sequence by one after 256 bytes; without it the pattern would
// repeat every 256 bytes and a displaced block could go unnoticed. With seed 1, byte 0 is 1, byte
// 1 is 32, and byte 256 is 1 + 7936 + 1, which is 2 after the cast. Two seeds that differ by one
// give different bytes at every offset.
Bytes patterned(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

// An ordinary truncating write with no flush or rename, used to set up files and to damage them.
// The temporary stream closes at the end of the statement, so the content can be read right after
// the call.
void put_file(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
// results compare directly with values such as 0600. A failed `stat` is recorded as a test failure
// and yields 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Collects bare names without descending into subdirectories. Comparing the set before and after
// an operation shows a leftover temporary file whatever name it was given.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Expected paths go through this because the temporary directory may itself be reached through a
// link. `fs::canonical` throws when the path does not exist, so call it while the file or
// directory is still there.
std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

// Real operations, with the paths of everything flushed recorded and one step replaceable.
struct Recording {
  // Holds one path per flush, in call order, under the name the file had at that moment. Tests
  // that make several calls clear it between them.
  std::vector<std::string> flushed;
  std::function<std::expected<void, IoError>(const platform::Fd&)> fsync = DurableOps::system().fsync;
  std::function<std::expected<void, IoError>(const std::string&, const std::string&)> rename =
      DurableOps::system().rename;
  std::function<std::expected<std::int64_t, IoError>(const std::string&)> statfs_type =
      DurableOps::system().statfs_type;

  // The lambdas capture `this` and look up the members when they are called. The `Recording` must
  // therefore outlive the returned operations, and a step replaced after this call still takes
  // effect.
  DurableOps ops() {
    return DurableOps{
        .fsync =
            [this](const platform::Fd& fd) {
              // The overload with an error code keeps a failed lookup from throwing inside the
              // write; an empty path is recorded instead.
              std::error_code ec;
              // The link under `/proc/self/fd` gives the descriptor's current name, which is how a
              // flush before the rename is told from one after it. The path is recorded before
              // `fsync` runs, so failing flushes count too.
              flushed.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec).string());
              return fsync(fd);
            },
        .rename = [this](const std::string& a, const std::string& b) { return rename(a, b); },
        .statfs_type = [this](const std::string& p) { return statfs_type(p); },
    };
  }
};

// The storage warnings are given once per process. CTest runs every case in a process of its own;
// when other cases share this process (the binary run by hand), the case reruns itself alone.
bool reran_alone() {
  auto* unit = ::testing::UnitTest::GetInstance();
  // False tells the caller to run its body here. It also ends the recursion, because the child
  // started below selects exactly one test and so takes this exit.
  if (unit->test_to_run_count() == 1) return false;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const auto* info = unit->current_test_info();
  // The link to the executable was resolved in this process, since inside the command it would
  // name another program. The single quotes keep a path with spaces in one piece.
  auto r = test::run_command("'" + self.string() + "' --gtest_filter=" + info->test_suite_name() + "." + info->name());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // True means the child has already run the case, so the caller must return at once; running the
  // body here could find the warning already spent by an earlier case.
  return true;
}

// An empty `text` skips the message check, for errors whose wording comes from the system. `paths`
// is compared in order: the target first, then the temporary file or the witness where there is
// one. The checks do not stop the calling test.
void expect_error(const DurableWriteError& e, DurableCommitPhase phase, Kind kind, std::string_view text,
                  const std::vector<std::string>& paths) {
  EXPECT_EQ(e.phase(), phase) << e.message();
  EXPECT_EQ(e.source().kind(), kind) << e.message();
  if (!text.empty()) {
    EXPECT_EQ(e.source().message(), text);
  }
  EXPECT_EQ(e.recovery_paths(), paths);
}

// --- crash safety --------------------------------------------------------------------------------

// A child loops durable writes of two alternating contents and is killed at a random moment, 200
// times; the target must hold one of the two contents in full every time.
TEST(DurableWrite, SigkillAtAnyMomentLeavesOldOrNewContent) {
  test::TempDir dir;
  const fs::path target = dir.path() / "router_state";
  // The contents differ in length as well as in bytes, 49152 against 40967, so a mixture of the
  // two or a cut-off copy equals neither.
  const Bytes a = patterned(48 * 1024, 1);
  const Bytes b = patterned(40 * 1024 + 7, 2);
  // The target must exist before the first round, because a child killed before it finishes a
  // write leaves whatever was there, and the check accepts only a full content.
  ASSERT_TRUE(durable_write(target, a));

  // Kill delays spread over a few writes' durations, so kills land in every step of a write.
  const auto t0 = std::chrono::steady_clock::now();
  // Writes b, a, b, a, b; the extra write of `a` below makes six, which is the divisor for the
  // average.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(durable_write(target, i % 2 ? a : b));
  ASSERT_TRUE(durable_write(target, a));
  const auto per_write = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 6;
  // Delays reach up to three average writes, within 500 to 10000 microseconds. An average of 400
  // gives 1200, an average of 100 gives 300 and is raised to 500, and one of 5000 gives 15000 and
  // is cut to 10000.
  const auto spread = std::clamp<std::int64_t>(3 * per_write.count(), 500, 10'000);

  int saw_a = 0;
  int saw_b = 0;
  test::run_kill_loop(
      test::KillLoop{.rounds = 200, .seed = 20240611, .max_delay_us = spread},
      [&](std::uint64_t n) { return durable_write(target, n % 2 ? a : b).has_value(); },
      [&](int round) {
        const Bytes now = get_file(target);
        // A failed `ASSERT_TRUE` leaves this lambda and not the whole test, so a torn round is
        // reported with its number and adds to neither counter.
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": torn or missing target of " << now.size()
                                          << " bytes";
        (now == a ? saw_a : saw_b)++;
      });
  // The split between the two contents depends on timing, so it is recorded for inspection and not
  // asserted.
  RecordProperty("rounds_with_first_content", saw_a);
  RecordProperty("rounds_with_second_content", saw_b);
}

// --- canonical targets -----------------------------------------------------------------------------

TEST(DurableWrite, WritesThroughALinkedDirectoryIntoItsCanonicalPath) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  put_file(dir.path() / "real" / "state", "older content");
  // The old file is made readable by others on purpose: the 0600 expected below then proves that
  // the replacement gets a private mode and does not inherit the old one.
  fs::permissions(dir.path() / "real" / "state", static_cast<fs::perms>(0644));

  const Bytes content = bytes_of("new content");
  auto commit = durable_write((dir.path() / "alias" / "state").string(), content);
  ASSERT_TRUE(commit) << commit.error().message();
  // The commit names the resolved directory plus the file name, not the spelling that was passed
  // in. Later calls compare and reopen witnesses by this path.
  EXPECT_EQ(commit->path, canon(dir.path() / "real") + "/state");
  EXPECT_EQ(commit->sha256, crypto::sha256(content));
  EXPECT_EQ(commit->length, content.size());
  EXPECT_EQ(get_file(dir.path() / "real" / "state"), content);
  EXPECT_EQ(mode_of(dir.path() / "real" / "state"), 0600u);
  // The temporary file was renamed onto the target, so nothing else may remain in the directory.
  EXPECT_EQ(entries(dir.path() / "real"), std::set<std::string>{"state"});

  // An empty content is a content too.
  auto empty = durable_write((dir.path() / "real" / "state").string(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->length, 0u);
  EXPECT_TRUE(get_file(dir.path() / "real" / "state").empty());
}

TEST(DurableWrite, RefusesEveryTargetThatIsNotARegularFileAndLeavesItAlone) {
  test::TempDir dir;
  put_file(dir.path() / "victim", "keep me");
  fs::create_symlink(dir.path() / "victim", dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_directory(dir.path() / "subdir");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // This snapshot is taken after the setup, so any later difference comes from the refused writes.
  const auto before = entries(dir.path());

  for (const char* name : {"link", "dangling", "subdir", "fifo"}) {
    SCOPED_TRACE(name);
    const std::string target = (dir.path() / name).string();
    auto r = durable_write(target, bytes_of("overwrite"));
    ASSERT_FALSE(r);
    // The refusal comes before a temporary file exists, so the recovery list holds just the
    // target, spelled as the caller gave it.
    expect_error(r.error(), DurableCommitPhase::NotCommitted, Kind::InvalidInput,
                 "target must be a regular file, not a symlink", {target});
    EXPECT_EQ(r.error().kind(), DurableErrorKind::InvalidInput);
  }
  EXPECT_EQ(entries(dir.path()), before);  // no temporary file was made
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "link"), dir.path() / "victim");
  EXPECT_EQ(get_file(dir.path() / "victim"), bytes_of("keep me"));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(DurableWrite, RefusesPathsItCannotResolve) {
  test::TempDir dir;
  const std::string missing_dir = (dir.path() / "missing" / "state").string();
  const std::string dotdot = (dir.path() / "..").string();
  // The NUL is appended as a one-character string because a C string literal would end at it, and
  // the path would lose the part this case is about.
  const std::string with_nul = (dir.path() / "state").string() + std::string(1, '\0') + "x";
  struct Case {
    std::string target;
    Kind kind;
    std::string_view text;  // empty: the system's text
    DurableErrorKind durable_kind;
  };
  const Case cases[] = {
      {missing_dir, Kind::NotFound, "", DurableErrorKind::Io},
      {dotdot, Kind::InvalidInput, "target has no file name", DurableErrorKind::InvalidInput},
      {"/", Kind::InvalidInput, "target has no file name", DurableErrorKind::InvalidInput},
      {with_nul, Kind::InvalidInput, "NUL in path", DurableErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = durable_write(c.target, bytes_of("x"));
    ASSERT_FALSE(r);
    // These paths could not be resolved, so the error returns the caller's own spelling and not a
    // canonical path.
    expect_error(r.error(), DurableCommitPhase::NotCommitted, c.kind, c.text, {c.target});
    EXPECT_EQ(r.error().kind(), c.durable_kind);
  }
  // The missing parent directory was not created either; a durable write expects its directory to
  // exist.
  EXPECT_TRUE(entries(dir.path()).empty());
}

// --- storage warnings --------------------------------------------------------------------------------

TEST(DurableWrite, WarnsOnceAboutRamBackedStorage) {
  if (reran_alone()) return;
  auto type = platform::file::statfs_type("/dev/shm");
  // The type number is signed and may be wider than 32 bits, so it is narrowed before the
  // comparison. Without tmpfs here there is no RAM-backed directory to write to, and the case is
  // skipped.
  if (!type || static_cast<std::uint32_t>(*type) != 0x01021994u) {
    GTEST_SKIP() << "/dev/shm is not tmpfs here; the RAM-backed storage warning cannot be observed";
  }
  // `mkdtemp` replaces the X characters in place, so it needs a writable string; the same string
  // then holds the directory's real name.
  std::string tmpl = "/dev/shm/cvn-durable-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // The sink has to be in place before the first write, because the warning will not be repeated
  // for the second.
  log::MemorySink sink;

  ASSERT_TRUE(durable_write((dir / "first").string(), bytes_of("one")));
  ASSERT_TRUE(durable_write((dir / "second").string(), bytes_of("two")));
  EXPECT_EQ(get_file(dir / "second"), bytes_of("two"));
  ASSERT_EQ(sink.count(kStorageWarning), 1u);
  const auto record = *sink.find(kStorageWarning);
  EXPECT_EQ(record.level, log::Level::Warn);
  // The warning names the directory that holds the target, not the file being written.
  EXPECT_EQ(record.field("path"), canon(dir));
  EXPECT_EQ(record.field("risk"), "RAM-backed filesystem");
  fs::remove_all(dir);
}

// File system type numbers can arrive sign-extended, so the high bits must not matter:
// 0xFFFFFFFFFF534D42 is judged as 0xFF534D42, and 0x100006969 as 0x6969. An empty result means the
// type carries no known risk and gives no warning.
TEST(StorageRisk, ClassifiesByTheLow32BitsOfTheTypeNumber) {
  const std::pair<std::uint64_t, std::optional<StorageRisk>> cases[] = {
      {0x6969, StorageRisk::NetworkOrUserSpace},                // NFS
      {0x65735546, StorageRisk::NetworkOrUserSpace},            // FUSE
      {0xFFFFFFFFFF534D42ull, StorageRisk::NetworkOrUserSpace},  // CIFS, sign-extended
      {0xFE534D42, StorageRisk::NetworkOrUserSpace},            // SMB2
      {0x01021994, StorageRisk::RamBacked},                     // tmpfs
      {0x858458F6, StorageRisk::RamBacked},                     // ramfs
      {0xEF53, std::nullopt},                                   // ext4
      {0x9123683E, std::nullopt},                               // btrfs
      {0x1'00006969ull, StorageRisk::NetworkOrUserSpace},
  };
  for (const auto& [type, risk] : cases) EXPECT_EQ(storage_risk_of_type(type), risk) << std::hex << type;
  EXPECT_EQ(to_string(StorageRisk::NetworkOrUserSpace), "network or user-space filesystem");
}

TEST(DurableWrite, NetworkStorageWarnsOnceAndAStatfsFailureStopsTheWrite) {
  if (reran_alone()) return;
  test::TempDir dir;
  log::MemorySink sink;
  Recording rec;
  // A reported network type makes the warning appear whatever file system the temporary directory
  // is really on.
  rec.statfs_type = [](const std::string&) -> std::expected<std::int64_t, IoError> { return 0x6969; };
  ASSERT_TRUE(durable_write((dir.path() / "a").string(), bytes_of("a"), rec.ops()));
  // Validating a directory makes the same storage check as a write and shares its once-only state,
  // so the count below stays at one after both calls.
  ASSERT_TRUE(validate_durable_storage_directory(dir.path().string(), rec.ops()));
  ASSERT_EQ(sink.count(kStorageWarning), 1u);
  EXPECT_EQ(sink.find(kStorageWarning)->field("risk"), "network or user-space filesystem");

  rec.statfs_type = [](const std::string&) -> std::expected<std::int64_t, IoError> {
    return std::unexpected(IoError::from_errno(EIO));
  };
  const std::string target = (dir.path() / "b").string();
  auto r = durable_write(target, bytes_of("b"), rec.ops());
  ASSERT_FALSE(r);
  // Storage is checked before the temporary file is created, which is why the recovery list has
  // one path and not two.
  expect_error(r.error(), DurableCommitPhase::NotCommitted, Kind::Other, "", {target});
  EXPECT_FALSE(fs::exists(target));
}

// --- flushes -------------------------------------------------------------------------------------------

TEST(DurableWrite, AFileSystemWithoutFlushStillCommitsWithOneWarning) {
  if (reran_alone()) return;
  test::TempDir dir;
  log::MemorySink sink;
  for (int err : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    // A fresh recorder per error number starts with an empty flush list, so the count of three
    // below belongs to one write.
    Recording rec;
    rec.fsync = [err](const platform::Fd&) -> std::expected<void, IoError> {
      return std::unexpected(IoError::from_errno(err));
    };
    // The error number is part of the content, so a write that silently did nothing would leave
    // the previous round's text and fail the comparison.
    const Bytes content = bytes_of("written without a barrier " + std::to_string(err));
    auto commit = durable_write((dir.path() / "state").string(), content, rec.ops());
    ASSERT_TRUE(commit) << commit.error().message();
    EXPECT_EQ(get_file(dir.path() / "state"), content);
    EXPECT_EQ(rec.flushed.size(), 3u);  // file, directory, file again
  }
  // Three writes with three failing flushes make nine tolerated errors, but one warning. It
  // carries EINVAL because that is the first error met in this process.
  ASSERT_EQ(sink.count(kBarrierWarning), 1u);
  EXPECT_EQ(sink.find(kBarrierWarning)->field("error"), IoError::from_errno(EINVAL).message());
}

TEST(DurableWrite, FlushesTheFileTheDirectoryAndTheFileAgain) {
  test::TempDir dir;
  Recording rec;
  auto commit = durable_write((dir.path() / "state").string(), bytes_of("x"), rec.ops());
  ASSERT_TRUE(commit);
  ASSERT_EQ(rec.flushed.size(), 3u);
  // The first flush is of the temporary file, before it has its final name.
  EXPECT_TRUE(rec.flushed[0].find("state.tmp-" + std::to_string(::getpid()) + "-") != std::string::npos)
      << rec.flushed[0];
  // The directory is flushed after the rename, since the new name is stored in the directory and
  // not in the file.
  EXPECT_EQ(rec.flushed[1], canon(dir.path()));
  EXPECT_EQ(rec.flushed[2], commit->path);
}

TEST(DurableWrite, AFailingFlushBeforeTheRenameLeavesTheTargetAndReportsTheTemporary) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state";
  put_file(target, "old");
  Recording rec;
  // EIO is not among the tolerated errors, so the very first flush, that of the temporary file,
  // ends the write before the rename.
  rec.fsync = [](const platform::Fd&) -> std::expected<void, IoError> { return std::unexpected(IoError::from_errno(EIO)); };
  auto r = durable_write(target.string(), bytes_of("new"), rec.ops());
  ASSERT_FALSE(r);
  // Checked with an assertion that stops the test, because the next line reads the second element.
  ASSERT_EQ(r.error().recovery_paths().size(), 2u);
  const std::string temp = r.error().recovery_paths()[1];
  // By this point the target has been resolved, so the list starts with its canonical path, unlike
  // the early refusals that return the caller's spelling.
  expect_error(r.error(), DurableCommitPhase::NotCommitted, Kind::Other, "", {canon(target), temp});
  EXPECT_EQ(r.error().kind(), DurableErrorKind::Io);
  EXPECT_EQ(r.error().message(), "durable storage NotCommitted (Io): " + IoError::from_errno(EIO).message());
  EXPECT_EQ(get_file(target), bytes_of("old"));
  // The temporary file is the caller's to clean up.
  EXPECT_EQ(get_file(temp), bytes_of("new"));
  EXPECT_EQ(mode_of(temp), 0600u);
}

// --- uncertain commits -----------------------------------------------------------------------------

TEST(DurableWrite, AFailureAfterTheRenameIsUncertainAndReconcileSettlesIt) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state";
  put_file(target, "old");
  const Bytes content = bytes_of("the new state");
  Recording rec;
  // The rename happens, but its caller hears of a failure.
  rec.rename = [](const std::string& a, const std::string& b) -> std::expected<void, IoError> {
    // The real rename is carried out, so the new content is on disk although the writer is told
    // otherwise. This is the case in which neither success nor failure can be claimed.
    EXPECT_TRUE(platform::file::rename(a, b));
    return std::unexpected(IoError::from_errno(EIO));
  };
  auto r = durable_write(target.string(), content, rec.ops());
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().recovery_paths().size(), 2u);
  // The temporary path is unpredictable and is compared with itself; what this checks is the
  // phase, the source kind and the canonical target in first place.
  expect_error(r.error(), DurableCommitPhase::CommitUncertain, Kind::Other, "",
               {canon(target), r.error().recovery_paths()[1]});
  EXPECT_TRUE(r.error().message().starts_with("durable storage CommitUncertain (Io): "));

  auto settled = durable_reconcile(target.string(), content);
  ASSERT_TRUE(settled) << settled.error().message();
  // A successful reconciliation yields the same path, digest and length that the write would have
  // returned, so the caller can carry on as if it had succeeded.
  EXPECT_EQ(*settled, (DurableCommit{canon(target), crypto::sha256(content), content.size()}));

  // This variant needs no copy of the content: the digest decides, and the last argument bounds
  // how long the file may be.
  auto by_hash = durable_reconcile_hash(target.string(), crypto::sha256(content), content.size());
  ASSERT_TRUE(by_hash) << by_hash.error().message();
  EXPECT_EQ(*by_hash, *settled);
}

// A reconciliation that does not match reports `CommitUncertain` even when the file is absent, so
// a caller cannot take the error as proof that nothing was committed.
TEST(DurableReconcile, ReportsEveryMismatchAsUncertain) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state";
  put_file(target, "0123456789");
  const std::string t = target.string();
  struct Case {
    const char* what;
    std::expected<DurableCommit, DurableWriteError> result;
    Kind kind;
    std::string_view text;
  };
  // The file holds ten bytes. Nine expected bytes make it the longer one, eleven the shorter one,
  // and the two get different texts. The wrong digest comes with a bound of 100 so that the hash
  // comparison is reached, while the correct digest with a bound of 9 fails on size.
  const Case cases[] = {
      {"other bytes", durable_reconcile(t, bytes_of("0123456780")), Kind::InvalidData, "durable file readback mismatch"},
      {"longer file", durable_reconcile(t, bytes_of("012345678")), Kind::InvalidData, "durable file readback mismatch"},
      {"shorter file", durable_reconcile(t, bytes_of("0123456789A")), Kind::InvalidData,
       "durable file readback length mismatch"},
      {"other digest", durable_reconcile_hash(t, crypto::sha256(bytes_of("x")), 100), Kind::InvalidData,
       "durable file hash mismatch"},
      {"over the bound", durable_reconcile_hash(t, crypto::sha256(bytes_of("0123456789")), 9), Kind::InvalidData,
       "durable file exceeds its reconciliation bound"},
      {"absent file", durable_reconcile((dir.path() / "absent").string(), bytes_of("x")), Kind::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().phase(), DurableCommitPhase::CommitUncertain);
    EXPECT_EQ(c.result.error().source().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(c.result.error().source().message(), c.text);
    }
    EXPECT_EQ(c.result.error().recovery_paths().size(), 1u);
  }
  EXPECT_EQ(get_file(target), bytes_of("0123456789"));
  // The bound is inclusive: a ten-byte file passes with 10 and was refused above with 9.
  auto exact = durable_reconcile_hash(t, crypto::sha256(bytes_of("0123456789")), 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->length, 10u);
}

TEST(DurableWriteError, MapsKindsAndListsItsFieldsInOrder) {
  // Invalid input, invalid data and unsupported operations have their own durable kinds; the other
  // source kinds listed here fall back to `Io`.
  const std::pair<Kind, DurableErrorKind> kinds[] = {
      {Kind::InvalidInput, DurableErrorKind::InvalidInput}, {Kind::InvalidData, DurableErrorKind::Verification},
      {Kind::Unsupported, DurableErrorKind::DurabilityUnsupported}, {Kind::NotFound, DurableErrorKind::Io},
      {Kind::PermissionDenied, DurableErrorKind::Io},           {Kind::Other, DurableErrorKind::Io},
  };
  for (const auto& [io, durable] : kinds) {
    EXPECT_EQ(DurableWriteError(DurableCommitPhase::NotCommitted, IoError(io, "x"), {}).kind(), durable);
  }
  const DurableWriteError e(DurableCommitPhase::CommitUncertain, IoError(Kind::InvalidData, "durable file hash mismatch"),
                            {"/a/b", "/a/b.tmp-1-0"});
  EXPECT_EQ(e.message(), "durable storage CommitUncertain (Verification): durable file hash mismatch");
  const std::string d = e.debug_string();
  // `find` returns `npos`, the largest value, for text that is absent, so a missing phase, kind or
  // path list fails the comparison in which it stands on the left.
  const auto at = [&](std::string_view s) { return d.find(s); };
  EXPECT_LT(at("phase"), at("kind"));
  EXPECT_LT(at("kind"), at("recovery_paths"));
  EXPECT_LT(at("recovery_paths"), at("source"));
  EXPECT_NE(at("/a/b.tmp-1-0"), std::string::npos);
}

// --- witness-guarded operations ---------------------------------------------------------------------

struct WitnessFixture {
  // `dir` must stay declared before `witness_path`, whose initialiser uses it; members are
  // initialised in declaration order.
  test::TempDir dir;
  fs::path witness_path = dir.path() / "witness";
  DurableCommit witness;

  WitnessFixture() {
    auto c = durable_write(witness_path.string(), bytes_of("committed witness content"));
    // Googletest's fatal assertions cannot be used in a constructor, and no test could go on
    // without a witness, so the process stops.
    if (!c) std::abort();
    witness = *c;
  }
};

TEST(DurableRemove, RemovesOrReportsAbsenceAndFlushesDirectoryAndWitness) {
  WitnessFixture f;
  const fs::path target = f.dir.path() / "doomed";
  put_file(target, "bye");

  Recording rec;
  auto removed = durable_remove(target.string(), f.witness, rec.ops());
  ASSERT_TRUE(removed) << removed.error().message();
  // The value says whether the target was already absent: false after a real removal, true for the
  // repeated call below.
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(rec.flushed, (std::vector<std::string>{canon(f.dir.path()), f.witness.path}));

  rec.flushed.clear();
  auto again = durable_remove(target.string(), f.witness, rec.ops());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  // An absent target is flushed for just the same, because an earlier removal may have happened
  // without reaching the disk.
  EXPECT_EQ(rec.flushed, (std::vector<std::string>{canon(f.dir.path()), f.witness.path}));
}

TEST(DurableRemove, RefusesAChangedWitnessOrTheWitnessItselfAndKeepsTheTarget) {
  // The first change keeps the length and alters one letter, so it can be found only by content.
  // The second shortens the file, and the third appends one byte, which is reported as growth.
  const std::pair<std::string_view, std::function<void(WitnessFixture&)>> cases[] = {
      {"committed witness changed",
       [](WitnessFixture& f) { put_file(f.witness_path, "Committed witness content"); }},
      {"committed witness changed", [](WitnessFixture& f) { put_file(f.witness_path, "committed witness"); }},
      {"committed witness grew",
       [](WitnessFixture& f) { std::ofstream(f.witness_path, std::ios::app) << "!"; }},
  };
  for (const auto& [text, damage] : cases) {
    SCOPED_TRACE(text);
    // Every case damages its own witness, so it needs a new fixture.
    WitnessFixture f;
    const fs::path target = f.dir.path() / "keep";
    put_file(target, "stay");
    damage(f);
    auto r = durable_remove(target.string(), f.witness);
    ASSERT_FALSE(r);
    expect_error(r.error(), DurableCommitPhase::NotCommitted, Kind::InvalidData, text,
                 {target.string(), f.witness.path});
    EXPECT_EQ(get_file(target), bytes_of("stay"));
  }

  WitnessFixture f;
  fs::create_directory_symlink(f.dir.path(), f.dir.path() / "alias");
  // The second spelling reaches the witness through a linked directory. Comparing the strings as
  // given would miss it, so the guard has to work on resolved paths.
  for (const fs::path& spelling : {f.witness_path, f.dir.path() / "alias" / "witness"}) {
    auto self = durable_remove(spelling.string(), f.witness);
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().source().message(), "cannot remove the commit witness");
    EXPECT_TRUE(fs::exists(f.witness_path));
  }
}

TEST(DurableCreateDirAll, CreatesTheMissingChainPrivateAndFlushesUpToTheWitness) {
  WitnessFixture f;
  Recording rec;
  const fs::path wanted = f.dir.path() / "store" / "ns" / "objects";
  auto made = durable_create_dir_all(wanted.string(), f.witness, rec.ops());
  ASSERT_TRUE(made) << made.error().message();
  const std::string root = canon(f.dir.path());
  EXPECT_EQ(*made, root + "/store/ns/objects");
  for (const auto& p : {f.dir.path() / "store", f.dir.path() / "store" / "ns", wanted}) {
    EXPECT_TRUE(fs::is_directory(p));
    // No bit for group or others may be set on any created level, not just on the last one.
    EXPECT_EQ(mode_of(p) & 0077, 0u);
  }
  // The order runs from the deepest directory up to the one holding the witness, then the witness
  // file. A new directory's name is stored in its parent, so stopping earlier could lose a link of
  // the chain.
  EXPECT_EQ(rec.flushed, (std::vector<std::string>{root + "/store/ns/objects", root + "/store/ns", root + "/store",
                                                   root, f.witness.path}));

  // Existing: nothing is made, the chain is flushed all the same.
  rec.flushed.clear();
  auto existing = durable_create_dir_all(wanted.string(), f.witness, rec.ops());
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, *made);
  // Five flushes are the three directories, the root and the witness. An existing chain may have
  // been made by a call that was interrupted before its flushes.
  EXPECT_EQ(rec.flushed.size(), 5u);
}

TEST(DurableCreateDirAll, RefusesFakeAncestorsAndChangedWitnessesBeforeCreatingAnything) {
  WitnessFixture f;
  fs::create_directory(f.dir.path() / "real");
  fs::create_directory_symlink(f.dir.path() / "real", f.dir.path() / "link");
  put_file(f.dir.path() / "plain", "a file");
  // A link met while walking up from a missing directory, and a file where the directory should be.
  for (const fs::path& wanted_path : {f.dir.path() / "link" / "a" / "b", f.dir.path() / "plain"}) {
    const std::string wanted = wanted_path.string();
    SCOPED_TRACE(wanted);
    auto r = durable_create_dir_all(wanted, f.witness);
    ASSERT_FALSE(r);
    expect_error(r.error(), DurableCommitPhase::NotCommitted, Kind::InvalidInput,
                 "directory ancestor is not a real directory", {wanted, f.witness.path});
  }
  // `link` points to `real`, so directories created through the link would show up here.
  EXPECT_TRUE(fs::is_empty(f.dir.path() / "real"));

  put_file(f.witness_path, "changed since");
  auto r = durable_create_dir_all((f.dir.path() / "new").string(), f.witness);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source().message(), "committed witness changed");
  // The witness is verified before the first directory is made, so a refusal leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(f.dir.path() / "new"));
}

TEST(DurableRenameDirectory, MovesASiblingAndReturnsItsCanonicalPath) {
  WitnessFixture f;
  fs::create_directory(f.dir.path() / "v1");
  put_file(f.dir.path() / "v1" / "object", "data");
  auto moved = durable_rename_directory((f.dir.path() / "v1").string(), (f.dir.path() / "v1.archive").string(),
                                        f.witness);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, canon(f.dir.path()) + "/v1.archive");
  EXPECT_FALSE(fs::exists(f.dir.path() / "v1"));
  EXPECT_EQ(get_file(f.dir.path() / "v1.archive" / "object"), bytes_of("data"));
}

TEST(DurableRenameDirectory, RefusesBeforeTouchingAnything) {
  WitnessFixture f;
  const fs::path src = f.dir.path() / "v1";
  fs::create_directories(src / "inner");
  fs::create_directory(f.dir.path() / "elsewhere");
  fs::create_directory(f.dir.path() / "taken");
  put_file(f.dir.path() / "file", "x");
  // This witness lies inside the tree to be moved, so the rename would change its path and the
  // commit would no longer name the file.
  auto witness_inside = durable_write((src / "inner" / "w").string(), bytes_of("w"));
  ASSERT_TRUE(witness_inside);

  struct Case {
    fs::path from;
    fs::path to;
    const DurableCommit* witness;
    std::string_view text;
  };
  // The destination `taken` is an empty directory, which a plain POSIX rename would silently
  // replace, so it needs an explicit check. The other cases break the rules on siblings, witness
  // position and source type.
  const Case cases[] = {
      {src, f.dir.path() / "elsewhere" / "v1", &f.witness, "directory migration requires siblings on one volume"},
      {src, f.dir.path() / "taken", &f.witness, "archive destination already exists"},
      {src, f.dir.path() / "v2", &*witness_inside, "migration witness must be outside both trees"},
      {f.dir.path() / "file", f.dir.path() / "v2", &f.witness, "source must be a real directory"},
      {f.dir.path() / "absent", f.dir.path() / "v2", &f.witness, "source must be a real directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = durable_rename_directory(c.from.string(), c.to.string(), *c.witness);
    ASSERT_FALSE(r);
    expect_error(r.error(), DurableCommitPhase::NotCommitted, Kind::InvalidInput, c.text,
                 {c.from.string(), c.to.string(), c.witness->path});
  }
  // A witness whose path names the destination tree is refused too.
  fs::create_directory(f.dir.path() / "v3");
  auto future = durable_write((f.dir.path() / "v3" / "w").string(), bytes_of("w"));
  ASSERT_TRUE(future);
  // With the tree gone the destination is free and the witness file no longer exists. The refusal
  // therefore rests on the witness's path alone, and it comes before the witness is read back.
  fs::remove_all(f.dir.path() / "v3");
  auto r = durable_rename_directory(src.string(), (f.dir.path() / "v3").string(), *future);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().source().message(), "migration witness must be outside both trees");

  // The source, the unused destination and the occupied one are checked after all refusals, so a
  // rename made by any of them would show.
  EXPECT_TRUE(fs::is_directory(src / "inner"));
  EXPECT_FALSE(fs::exists(f.dir.path() / "v2"));
  EXPECT_TRUE(fs::is_empty(f.dir.path() / "taken"));
}

TEST(ValidateDurableStorageDirectory, AcceptsOnlyARealDirectory) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  put_file(dir.path() / "file", "x");
  EXPECT_TRUE(validate_durable_storage_directory((dir.path() / "real").string()));
  // The link leads to a valid directory and is refused all the same, because the path itself must
  // be the directory.
  for (const char* name : {"link", "file"}) {
    auto r = validate_durable_storage_directory((dir.path() / name).string());
    ASSERT_FALSE(r);
    expect_error(r.error(), DurableCommitPhase::NotCommitted, Kind::InvalidInput,
                 "storage directory must be a real directory", {(dir.path() / name).string()});
  }
  auto missing = validate_durable_storage_directory((dir.path() / "absent").string());
  ASSERT_FALSE(missing);
  // An absent path keeps its own kind, so callers can tell it from a path of the wrong type.
  EXPECT_EQ(missing.error().source().kind(), Kind::NotFound);
}

}  // namespace
}  // namespace cvn::identity::persistence::strict::strict_test
