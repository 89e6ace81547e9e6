// The crash-safe writer: the order of its file operations, what an injected failure at each step
// leaves behind, its verification errors, modes, names, bounded reads and the exclusive file lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cvn/identity/identity.hpp"
#include "cvn/identity/persistence/file_lock.hpp"
#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/identity/ratchet.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "freed_memory_watch.hpp"

namespace cvn::identity::persistence::persistence_test {
namespace {

namespace fs = std::filesystem;
using Kind = IoError::Kind;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The stream is a temporary, so the content is flushed and the file closed before the mode is set.
// Setting the mode explicitly makes it independent of the process's umask.
void put_file(const fs::path& p, std::string_view content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// A file that cannot be opened reads as an empty string, so this cannot tell an absent file from
// an empty one. The tests use entries() where the difference matters.
std::string get_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask removes the file type. If stat fails, the expectation is recorded and the zeroed
// structure yields mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Directory iteration has no defined order, so the names are sorted to make the lists comparable.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Wraps the real operations: records "step argument" lines and can replace one step's result.
struct Recorder {
  std::vector<std::string> steps;
  // Takes the name of the operation, except that the two read-backs are told apart as
  // "read_back_temp" and "read_back_final".
  std::string fail_step;          // the step that fails with `injected`
  std::optional<Bytes> temp_seen;  // replaces the content of the first read-back when set
  std::optional<Bytes> final_seen;
  // These two make a read-back report that there is no file: a successful result that holds
  // nothing, as opposed to an error.
  bool temp_absent = false;
  bool final_absent = false;
  IoError injected{Kind::Other, "injected failure"};
  // Null means that no locking is needed. The recorder does not own the mutex, which must outlive
  // the use of the operations.
  std::mutex* shared_mu = nullptr;  // for several threads writing through one recorder

  void note(const std::string& s) {
    if (shared_mu) {
      std::lock_guard g(*shared_mu);
      steps.push_back(s);
    } else {
      steps.push_back(s);
    }
  }
  std::unexpected<IoError> fail() { return std::unexpected(injected); }

  // Builds operations that note their step, then either return the injected result or pass the
  // call on to the real ones. Noting comes first, so a step that fails is in the list too. The
  // lambdas hold a pointer to this recorder, which therefore has to stay in place for as long as
  // the returned FileOps is used.
  FileOps ops() {
    const FileOps& sys = FileOps::system();
    FileOps o;
    o.create_new = [this, &sys](const std::string& p, mode_t m) -> std::expected<platform::Fd, IoError> {
      note("create_new " + p);
      // Returning before the real call means that an injected failure has no effect on disk: no
      // file is created here, and likewise nothing is written or renamed by the steps below.
      if (fail_step == "create_new") return fail();
      return sys.create_new(p, m);
    };
    o.write_all = [this, &sys](const platform::Fd& fd, ByteSpan d) -> std::expected<void, IoError> {
      note("write_all");
      if (fail_step == "write_all") return fail();
      return sys.write_all(fd, d);
    };
    o.fsync = [this, &sys](const platform::Fd& fd) -> std::expected<void, IoError> {
      note("fsync");
      if (fail_step == "fsync") return fail();
      return sys.fsync(fd);
    };
    o.close = [this, &sys](platform::Fd& fd) -> std::expected<void, IoError> {
      note("close");
      // The real close is not reached in this case, so the descriptor is still open when the
      // writer handles the error.
      if (fail_step == "close") return fail();
      return sys.close(fd);
    };
    o.read_back = [this, &sys](const std::string& p,
                               std::uint64_t limit) -> std::expected<std::optional<Bytes>, IoError> {
      // The writer reads back twice, first the temporary file and then the target. Which one this
      // is follows from the read-backs noted so far, so the count has to be taken before note()
      // adds the present one. Since the list is not cleared between writes, the settings for the
      // first read-back apply to a recorder's first write.
      const bool first = std::count_if(steps.begin(), steps.end(),
                                       [](const std::string& s) { return s.starts_with("read_back"); }) == 0;
      note("read_back " + p);
      if (fail_step == (first ? "read_back_temp" : "read_back_final")) return fail();
      if (first && temp_absent) return std::optional<Bytes>();
      if (!first && final_absent) return std::optional<Bytes>();
      if (first && temp_seen) return temp_seen;
      if (!first && final_seen) return final_seen;
      return sys.read_back(p, limit);
    };
    o.rename = [this, &sys](const std::string& a, const std::string& b) -> std::expected<void, IoError> {
      note("rename " + a + " " + b);
      if (fail_step == "rename") return fail();
      return sys.rename(a, b);
    };
    o.fsync_dir = [this, &sys](const std::string& d) -> std::expected<void, IoError> {
      note("fsync_dir " + d);
      if (fail_step == "fsync_dir") return fail();
      return sys.fsync_dir(d);
    };
    // Has no injected failure: removing the temporary file is the clean-up after other failures,
    // and the tests need it to really happen.
    o.unlink = [this, &sys](const std::string& p) -> std::expected<void, IoError> {
      note("unlink " + p);
      return sys.unlink(p);
    };
    return o;
  }
};

// A temporary name is the target's path, this process's id and a counter. The counter's value
// depends on earlier writes, so the prefix stops before it.
std::string temp_prefix(const fs::path& target) {
  return target.string() + ".tmp-" + std::to_string(::getpid()) + "-";
}

// The order is what makes the write crash-safe. The data is flushed and verified under the
// temporary name before the rename puts it in place, and the directory is flushed last so that the
// rename itself is durable. Eight steps without an unlink are expected, because the rename leaves
// no temporary file to remove.
TEST(AtomicWrite, PerformsItsStepsInOrder) {
  test::TempDir dir;
  const fs::path target = dir.path() / "transport_identity";
  put_file(target, "old");
  Recorder rec;
  ASSERT_TRUE(atomic_write(target.string(), bytes_of("new content"), rec.ops()).has_value());

  ASSERT_EQ(rec.steps.size(), 8u) << ::testing::PrintToString(rec.steps);
  ASSERT_TRUE(rec.steps[0].starts_with("create_new " + temp_prefix(target))) << rec.steps[0];
  // The counter in the temporary name is not known beforehand, so the name is taken from the first
  // step. Comparing the later steps against it shows that they work on that same file.
  const std::string temp = rec.steps[0].substr(std::string("create_new ").size());
  const std::vector<std::string> expected = {
      "create_new " + temp,     "write_all", "fsync", "close", "read_back " + temp,
      "rename " + temp + " " + target.string(), "read_back " + target.string(),
      "fsync_dir " + dir.path().string()};
  EXPECT_EQ(rec.steps, expected);
  EXPECT_EQ(get_file(target), "new content");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"transport_identity"});
}

TEST(AtomicWrite, InjectedFailureBeforeRenameKeepsOldFileWhole) {
  struct Case {
    std::string step;
    std::string message;
  };
  // The rename counts as well, since a rename that fails leaves the target as it was.
  const std::vector<Case> cases = {
      {"create_new", "injected failure"},      {"write_all", "injected failure"},
      {"fsync", "injected failure"},           {"close", "injected failure"},
      {"read_back_temp", "injected failure"},  {"rename", "injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    test::TempDir dir;
    const fs::path target = dir.path() / "known_destinations";
    put_file(target, "the old and whole content", 0600);
    Recorder rec;
    rec.fail_step = c.step;
    auto r = atomic_write(target.string(), bytes_of("replacement"), rec.ops());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(get_file(target), "the old and whole content");
    // A failed create_new leaves nothing to remove; after the other failures the writer has to
    // unlink the temporary file it made.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"known_destinations"}) << "temporary file left behind";
    // A rename is attempted in just the case that makes it fail. An earlier failure must end the
    // write before that point.
    EXPECT_EQ(std::count_if(rec.steps.begin(), rec.steps.end(), [](const auto& s) { return s.starts_with("rename"); }),
              c.step == "rename" ? 1 : 0);
    EXPECT_TRUE(std::none_of(rec.steps.begin(), rec.steps.end(), [](const auto& s) { return s.starts_with("fsync_dir"); }));
  }
}

// The read-backs here return made-up content while the files on disk are real, so each case drives
// one verification branch. Failures of the first read-back come before the rename, those of the
// second after it.
TEST(AtomicWrite, VerificationFailuresHaveTheirOwnTexts) {
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*setup)(Recorder&);
    std::string message;
    bool old_kept;
  };
  // "replacemenX" has the same eleven characters' length as "replacement", so it is caught by
  // comparing content; "replace" differs in length. The last two cases happen after the rename,
  // when the old content is gone and cannot be brought back.
  const std::vector<Case> cases = {
      {"temp absent", [](Recorder& r) { r.temp_absent = true; }, "atomic-write temp file disappeared", true},
      {"temp differs", [](Recorder& r) { r.temp_seen = bytes_of("replacemenX"); }, "atomic-write temp verification failed", true},
      {"temp short", [](Recorder& r) { r.temp_seen = bytes_of("replace"); }, "atomic-write temp verification failed", true},
      {"target absent", [](Recorder& r) { r.final_absent = true; }, "atomic-write target disappeared", false},
      {"target differs", [](Recorder& r) { r.final_seen = bytes_of("Replacement"); }, "atomic-write final verification failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir.path() / "ratchets";
    put_file(target, "old");
    Recorder rec;
    c.setup(rec);
    auto r = atomic_write(target.string(), bytes_of("replacement"), rec.ops());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::InvalidData);
    EXPECT_EQ(r.error().message(), c.message);
    // Before the rename the old file stays; after it the target holds what the rename left.
    EXPECT_EQ(get_file(target), c.old_kept ? "old" : "replacement");
    // No temporary file is left in either situation: it was unlinked before the rename, or the
    // rename turned it into the target.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ratchets"});
  }
}

TEST(AtomicWrite, LongerTempContentShowsAsTheBoundError) {
  test::TempDir dir;
  Recorder rec;
  rec.temp_seen = std::nullopt;
  FileOps ops = rec.ops();
  // A read-back that finds more bytes than were written reports the bound of the read itself.
  ops.read_back = [](const std::string&, std::uint64_t limit) -> std::expected<std::optional<Bytes>, IoError> {
    return std::unexpected(IoError(Kind::InvalidData, "file exceeds " + std::to_string(limit) + "-byte limit"));
  };
  auto r = atomic_write((dir.path() / "f").string(), bytes_of("abc"), ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "file exceeds 3-byte limit");
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(AtomicWrite, TemporaryFileIsCreatedExclusively) {
  test::TempDir dir;
  const fs::path target = dir.path() / "f";
  put_file(target, "old");
  // The next write takes the counter's next value; a file already holding that name is not reused.
  const std::string probe = unique_temp_path(target.string()).value();
  // Calling unique_temp_path uses up one counter value. If it returned n, the write below gets n +
  // 1, so a file placed under that name is sure to be in its way. This holds as long as nothing
  // else in the process takes a value in between.
  const std::uint64_t n = std::stoull(probe.substr(temp_prefix(target).size()));
  const fs::path squatter = temp_prefix(target) + std::to_string(n + 1);
  put_file(squatter, "someone else's");
  auto r = atomic_write(target.string(), bytes_of("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::AlreadyExists);
  // The clean-up after a failure must not touch a file that this write did not create.
  EXPECT_EQ(get_file(squatter), "someone else's");
  EXPECT_EQ(get_file(target), "old");
}

TEST(AtomicWrite, DirectoryFlushFailureIsIgnored) {
  test::TempDir dir;
  const fs::path target = dir.path() / "state";
  Recorder rec;
  rec.fail_step = "fsync_dir";
  // By the time the directory is flushed, the new content has been renamed into place and
  // verified. An error at that point would tell the caller that the old file still stands, so the
  // write reports success.
  ASSERT_TRUE(atomic_write(target.string(), bytes_of("x"), rec.ops()).has_value());
  EXPECT_EQ(get_file(target), "x");
}

// The result has the mode of the new temporary file, not that of the file it replaces, so 0644 and
// 0666 both become 0600.
TEST(AtomicWrite, ResultingFilesAreMode0600AndWhole) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    // Applied when there is a file beforehand, and ignored in the cases that start without one.
    mode_t before_mode;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"new file", std::nullopt, 0, "fresh"},
      {"over 0644", "older content", 0644, "newer"},
      {"empty over content", "something", 0644, ""},
      {"empty new", std::nullopt, 0, ""},
      {"larger than a read chunk", "x", 0666, std::string(10000, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir.path() / "file";
    if (c.before) put_file(target, *c.before, c.before_mode);
    ASSERT_TRUE(atomic_write(target.string(), bytes_of(c.content)).has_value());
    EXPECT_EQ(get_file(target), c.content);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"file"});
  }
}

TEST(AtomicWrite, BareFileNameWritesInTheWorkingDirectory) {
  test::TempDir dir;
  const auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  Recorder rec;
  auto r = atomic_write("bare", bytes_of("here"), rec.ops());
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // since a failing ASSERT returns at once and would leave later tests running inside a directory
  // that is about to be removed.
  fs::current_path(old_cwd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(get_file(dir.path() / "bare"), "here");
  EXPECT_TRUE(rec.steps[0].starts_with("create_new bare.tmp-")) << rec.steps[0];
  // A bare name has no directory part, so the current directory stands in for it when the rename
  // is flushed.
  EXPECT_EQ(rec.steps.back(), "fsync_dir .");
}

TEST(AtomicWrite, RefusesTargetsWithoutFileNameOrDirectory) {
  test::TempDir dir;
  // These paths end in "..", in the root or in nothing, so there is no name to put a temporary
  // file beside. They are refused as invalid input before any file is made.
  for (const std::string& t : {(dir.path() / "sub" / "..").string(), std::string("/"), std::string(""),
                              std::string("..")}) {
    SCOPED_TRACE(t);
    auto r = atomic_write(t, bytes_of("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), "atomic-write target has no file name");
  }
  // This target has a usable name, but its directory does not exist. The writer reports that and
  // does not create the directory.
  auto missing = atomic_write((dir.path() / "missing" / "f").string(), bytes_of("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A target ending in "/" or "/." names a directory, never a file: the rename onto it fails with the
// system's error, the temporary beside it is removed, and no file "b" appears or changes.
TEST(AtomicWrite, TargetsEndingInASlashOrSlashDotWriteNothing) {
  test::TempDir dir;
  // Joins the parts as text, so the suffix reaches atomic_write exactly as it stands in the table.
  const auto under = [&](const char* t) { return (dir.path() / "b").string() + t; };
  const struct {
    const char* suffix;
    bool b_exists;
    // The texts carry the system's error numbers on Linux: 20 when a path component is not a
    // directory, 2 when something named does not exist.
    const char* text;
  } cases[] = {
      {"/", false, "Not a directory (os error 20)"},
      {"/", true, "Not a directory (os error 20)"},
      {"/.", false, "No such file or directory (os error 2)"},
      {"/.", true, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.b_exists ? " over a file" : ""));
    // The cases share one directory, so the file left by the previous case is removed first.
    // Removing a file that is not there does no harm.
    fs::remove(dir.path() / "b");
    if (c.b_exists) put_file(dir.path() / "b", "old");
    auto r = atomic_write(under(c.suffix), bytes_of("new"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(entries(dir.path()), c.b_exists ? std::vector<std::string>{"b"} : std::vector<std::string>{});
    if (c.b_exists) {
      EXPECT_EQ(get_file(dir.path() / "b"), "old");
    }
  }
}

// Two threads write different targets through one recorder. If the writer did not hold one lock
// over a complete write, steps of the two would mix in the list.
TEST(AtomicWrite, ConcurrentWritesNeverInterleave) {
  test::TempDir dir;
  std::mutex mu;
  Recorder rec;
  rec.shared_mu = &mu;
  const FileOps ops = rec.ops();
  constexpr int kWrites = 20;
  auto writer = [&](const std::string& name) {
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(atomic_write((dir.path() / name).string(), bytes_of(name + std::to_string(i)), ops).has_value());
    }
  };
  std::thread a(writer, "alpha");
  std::thread b(writer, "beta");
  a.join();
  b.join();
  // Two threads with twenty writes of eight steps each make 320. The exact count matters because
  // the loop below cuts the list into blocks of eight.
  ASSERT_EQ(rec.steps.size(), 2u * kWrites * 8);
  // Each write's eight steps are contiguous and name one target throughout.
  for (std::size_t w = 0; w < rec.steps.size(); w += 8) {
    // A block begins with create_new, whose temporary name shows the thread it came from. The
    // remaining steps must name that same target.
    const bool alpha = rec.steps[w].find("alpha.tmp-") != std::string::npos;
    for (std::size_t i = w; i < w + 8; ++i) {
      if (rec.steps[i].find('/') == std::string::npos) continue;  // steps without a path
      // The directory is common to both targets, so its path does not tell the threads apart.
      if (rec.steps[i].starts_with("fsync_dir")) continue;
      EXPECT_EQ(rec.steps[i].find(alpha ? "alpha" : "beta") != std::string::npos, true) << rec.steps[i];
    }
  }
  // The last round has index 19, so the files end as "alpha19" and "beta19". Writes from one
  // thread keep their order.
  EXPECT_EQ(get_file(dir.path() / "alpha"), "alpha" + std::to_string(kWrites - 1));
  EXPECT_EQ(get_file(dir.path() / "beta"), "beta" + std::to_string(kWrites - 1));
}

// The counter is shared by all targets: the four calls name different files and still get n, n +
// 1, n + 2 and n + 3. Two writes in one process therefore never get the same temporary name, even
// for one target.
TEST(UniqueTempPath, NamesBesideTheTargetWithPidAndRisingCounter) {
  const std::string pid = std::to_string(::getpid());
  auto first = unique_temp_path("some/dir/transport_identity");
  auto second = unique_temp_path("transport_identity");
  auto rooted = unique_temp_path("/top");
  // Doubled and trailing slashes are dropped when the name is formed, so "a//b/" gives a file
  // beside a/b and not one inside it.
  auto slashed = unique_temp_path("a//b/");
  ASSERT_TRUE(first && second && rooted && slashed);
  const std::string prefix = "some/dir/transport_identity.tmp-" + pid + "-";
  ASSERT_TRUE(first->starts_with(prefix)) << *first;
  const std::uint64_t n = std::stoull(first->substr(prefix.size()));
  EXPECT_EQ(*second, "transport_identity.tmp-" + pid + "-" + std::to_string(n + 1));
  EXPECT_EQ(*rooted, "/top.tmp-" + pid + "-" + std::to_string(n + 2));
  EXPECT_EQ(*slashed, "a/b.tmp-" + pid + "-" + std::to_string(n + 3));
  for (const std::string bad : {"x/..", "/", "", ".", "./"}) {
    auto r = unique_temp_path(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
  }
}

// An absent file is a successful read without a value. Callers can thus tell "nothing stored yet"
// from a file that exists and cannot be read.
TEST(ReadFileBounded, AbsentExactAndOverTheLimit) {
  test::TempDir dir;
  const fs::path p = dir.path() / "f";
  auto absent = read_file_bounded(p.string(), 10);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(read_file(p.string()).value().has_value());

  struct Case {
    std::size_t size;
    std::uint64_t limit;
    bool ok;
  };
  // A file of exactly the limit is accepted and one byte more is refused, for small files as well
  // as for those read in several chunks. The largest possible limit is included because adding one
  // to it would wrap round to 0 and turn the bound into its opposite.
  for (const Case c : {Case{10, 10, true}, Case{11, 10, false}, Case{0, 0, true}, Case{1, 0, false},
                       Case{9000, 9000, true}, Case{9001, 9000, false}, Case{20000, 4096, false},
                       Case{5, std::numeric_limits<std::uint64_t>::max(), true}}) {
    SCOPED_TRACE(c.size);
    put_file(p, std::string(c.size, 'z'));
    auto r = read_file_bounded(p.string(), c.limit);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->size(), c.size);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), Kind::InvalidData);
      EXPECT_EQ(r.error().message(), "file exceeds " + std::to_string(c.limit) + "-byte limit");
    }
  }
  // The last case left five bytes in the file.
  EXPECT_EQ(read_file(p.string()).value()->size(), 5u);
  // Anything but a regular file (a directory, a FIFO no one writes to) is refused by name, not read
  // as absent and not waited on.
  const fs::path fifo = dir.path() / "fifo";
  // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
  // here, so a reader that did not check the type would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, type] : {std::pair{dir.path(), "a directory"}, std::pair{fifo, "a FIFO"}}) {
    auto d = read_file_bounded(path.string(), 10);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), Kind::InvalidInput);
    EXPECT_EQ(d.error().message(), "not a regular file: " + path.string() + " (" + type + ")");
  }
}

// Private keys pass through the writers' read-backs and the loaders' read buffers; none of those
// buffers may go back to the allocator still holding a key.
TEST(StoredKeys, NoBufferIsFreedStillHoldingAKey) {
  if (!test::FreedMemoryWatch::available()) GTEST_SKIP() << "needs AddressSanitizer's free hook";
  test::TempDir dir;
  std::array<std::uint8_t, 64> private_key{};
  // Gives the key 64 different bytes, starting 5A, 47, so that its pattern is not likely to turn
  // up by chance in unrelated memory, as a run of equal bytes could.
  for (std::size_t i = 0; i < private_key.size(); ++i) private_key[i] = static_cast<std::uint8_t>(0x5A ^ (i * 29));
  const Identity identity = Identity::from_private_key(private_key).value();
  const ByteSpan identity_secret = ByteSpan(private_key).first(32);
  // Enough keys that the ring file (about 6.8 KB) is read in more than one chunk.
  RatchetRing ring;
  for (int i = 0; i < 200; ++i) ring.rotate_at(1000.0 + i);
  // The secret to look for is copied into an array on the stack, which stays valid through all the
  // cases. Key 50 lies well inside the ring, away from both ends.
  std::array<std::uint8_t, 32> ratchet_secret{};
  std::ranges::copy(ring.keys()[50].secret_bytes(), ratchet_secret.begin());

  const auto path = [&](const char* name) { return (dir.path() / name).string(); };
  platform::msgpack::Writer record;
  record.map_header(1).str("private_key").bin(private_key);
  put_file(path("identity.mp"), std::string_view(reinterpret_cast<const char*>(record.bytes().data()), record.bytes().size()));
  // A record that ends partway, after its key has decoded.
  platform::msgpack::Writer cut;
  // The map header promises two pairs. The second has its name and, with the byte added below, the
  // marker of a 64-bit float whose eight bytes are missing. Decoding thus fails once the private
  // key is already in memory, which exercises the error path.
  cut.map_header(2).str("private_key").bin(private_key).str("x");
  Bytes cut_record = cut.take();
  cut_record.push_back(0xcb);
  put_file(path("identity.cut"), std::string_view(reinterpret_cast<const char*>(cut_record.data()), cut_record.size()));
  // The files for the load cases are written here, before a watch exists, so that a load case is
  // not charged with buffers freed while saving.
  ASSERT_TRUE(ring.save_verified(path("ring.loaded"), identity).has_value());
  ASSERT_TRUE(identity.to_file(path("identity.loaded")).has_value());

  struct Case {
    const char* what;
    ByteSpan secret;
    // Returns whether the operation ended as the case expects. Where a load is meant to fail, the
    // result is negated, so true is the good outcome for each row.
    std::function<bool()> act;
  };
  // The failing loads matter as much as the others, because early returns drop their buffers along
  // a different path. The limit of 5000 lies below the ring file's size, so the reader gives up on
  // a file that holds key data.
  const std::vector<Case> cases{
      {"ring file, crash-safe write", ratchet_secret, [&] { return ring.save_verified(path("ring.a"), identity).has_value(); }},
      {"ring file, durable write", ratchet_secret,
       [&] { return ring.save_verified_durable(path("ring.b"), identity).has_value(); }},
      {"ring file, load", ratchet_secret,
       [&] { return RatchetRing::load_verified(path("ring.loaded"), identity).has_value(); }},
      {"ring file over the size limit, load", ratchet_secret,
       [&] { return !read_file_bounded(path("ring.loaded"), 5000).has_value(); }},
      {"identity file, write", identity_secret, [&] { return identity.to_file(path("identity.w")).has_value(); }},
      {"identity file, load", identity_secret, [&] { return Identity::from_file(path("identity.loaded")).has_value(); }},
      {"identity record, load", identity_secret, [&] { return Identity::from_file(path("identity.mp")).has_value(); }},
      {"identity record cut short, load", identity_secret,
       [&] { return !Identity::from_file(path("identity.cut")).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FreedMemoryWatch watch(c.secret);
    EXPECT_TRUE(c.act());
    // Read while the watch is still alive, after act() has returned and its own buffers are gone.
    EXPECT_EQ(watch.hits(), 0u);
  }
}

TEST(FileLock, SecondLockFailsUntilTheFirstFileCloses) {
  test::TempDir dir;
  const std::string p = (dir.path() / "lock").string();
  put_file(p, "");
  // Opens the file anew on each call. The lock belongs to the opened file and not to the process,
  // which is why a second attempt from the same process can fail at all.
  auto open = [&] { return platform::file::open(p, O_RDWR).value(); };
  // Held in an optional so that reset() below can end the lock at a chosen moment, by closing the
  // file that the lock object owns.
  std::optional<platform::FileLock> first(file_lock::try_lock_exclusive(open()).value());

  auto second = file_lock::try_lock_exclusive(open());
  ASSERT_FALSE(second.has_value());
  // The attempt returns at once instead of waiting for the holder, and the error kind lets a
  // caller tell a held lock from other failures.
  EXPECT_EQ(second.error().kind(), Kind::WouldBlock);
  EXPECT_EQ(second.error().message(), "file is locked by another owner");
  // Another process sees the lock too.
  EXPECT_NE(test::run_command("flock -n '" + p + "' true").exit_code, 0);

  // There is no separate unlock: closing the file gives the lock back.
  first.reset();
  // The new lock lives in a temporary that is destroyed at the end of this statement, so the lock
  // is free again when the command on the next line tries to take it.
  EXPECT_TRUE(file_lock::try_lock_exclusive(open()).has_value());
  EXPECT_EQ(test::run_command("flock -n '" + p + "' true").exit_code, 0);
}

}  // namespace
}  // namespace cvn::identity::persistence::persistence_test
