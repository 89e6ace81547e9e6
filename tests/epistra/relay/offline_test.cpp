// Relay writer exclusion: the store lock against `flock`, the listing check's table, the offline
// guard over fake listing programs put first on PATH, and one case with the machine's own `ps`.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cvn/platform/file.hpp"
#include "cvn/test/support.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/offline.hpp"

extern char** environ;

namespace epistra::relay::offline_test {
namespace {

using namespace epistra::relay::propagation_store_v2;
namespace fs = std::filesystem;

template <class T>
std::string outcome(const std::expected<T, IoError>& r) {
  return r ? "" : r.error().message();
}

// The exit code of `flock -n <path> true`: 1 while another open file holds the lock, 0 otherwise.
int flock_probe(const fs::path& path) {
  return cvn::test::run_command("flock -n '" + path.string() + "' true").exit_code;
}

// A listing program named "ps" first on PATH for the life of the object; PATH is restored after.
class FakePs {
 public:
  FakePs() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    fs::create_directory(dir_.path() / "bin");
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  ~FakePs() { ::setenv("PATH", old_path_.c_str(), 1); }
  FakePs(const FakePs&) = delete;
  FakePs& operator=(const FakePs&) = delete;

  // The program's shell body; written beside and renamed, so a running old one is never rewritten.
  void script(const std::string& body) {
    const fs::path tmp = dir_.path() / "ps.new";
    const std::string text = "#!/bin/sh\n" + body + "\n";
    cvn::test::put_file(tmp, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, dir_.path() / "bin" / "ps");
  }
  // Only the fake directory on PATH, with no "ps" in it.
  void path_without_ps() {
    fs::remove(dir_.path() / "bin" / "ps");
    ::setenv("PATH", (dir_.path() / "bin").string().c_str(), 1);
  }
  void restore_path() { ::setenv("PATH", old_path_.c_str(), 1); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  cvn::test::TempDir dir_;
  std::string old_path_;
};

// A listing of exactly `total` bytes of harmless lines ending with `tail`.
std::string listing_of_size(std::size_t total, const std::string& tail) {
  const std::size_t lines = (total - tail.size()) / 5 - 1;
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < lines; ++i) out += "1 sh\n";
  const std::size_t rest = total - tail.size() - out.size();
  out += "2 " + std::string(rest - 3, 'x') + "\n";
  out += tail;
  return out;
}

bool has_unreaped_child() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

TEST(RelayWriterNames, ListingAndNameCasesAsOneTable) {
  constexpr std::uint32_t own = 4242;
  const std::string running(offline::kWriterRunning);
  const struct {
    std::string listing;
    std::string error;  // "" when the check passes
  } cases[] = {
      {"", ""},
      {"\n \n\t\r\n", ""},
      {"1 systemd /sbin/init\n2 sh sh -c x\n", ""},
      {"   12 EPISTRAD /x\n", running},                  // leading blanks and capitals
      {"   4242 EPISTRAD /x\n", ""},                      // the own process
      {"4242\n", ""},                                   // the own process needs no name
      {"12 /usr/bin/python3 python3 /opt/x/epistrad.py\n", running},
      {"12 /usr/bin/python3 python3 -X dev -u /opt/x/epistrad.py\n", ""},  // the fourth word is not looked at
      {"12 python epistrad.py\n", running},             // "python" alone is an interpreter
      {"12 pytho epistrad.py\n", ""},                   // too short to be one
      {"12 sh /opt/x/epistrad.py\n", ""},               // not an interpreter
      {"12 \"Halcyone.exe\"\n", running},               // quotes
      {"12 C:\\Programs\\halcyone.exe\n", running},     // backslashes
      {"12 halcyone.exe2\n", ""},                       // a digit appended
      {"12 /opt/epistrad.py\n", running},
      {"12 epistrad.exe\n", running},
      {"12 \"\"\n", ""},                                // nothing left of the name
      {"x12 epistrad\n", "invalid digit found in string"},
      {"+12 sh\n", ""},
      {"+12 epistrad\n", running},
      {"+4242 epistrad\n", ""},                         // "+4242" is the own process
      {"+ sh\n", "invalid digit found in string"},
      {"-1 sh\n", "invalid digit found in string"},
      {"4294967295 sh\n", ""},
      {"4294967296 sh\n", "number too large to fit in target type"},
      {"99999999999x sh\n", "number too large to fit in target type"},  // the first fault met
      {"12\n", std::string(offline::kMissingName)},
      {"1 sh\n12", std::string(offline::kMissingName)},  // a last line without a line feed counts
      {"1 sh\r\n12 epistrad\r\n", running},             // CRLF endings
      {"1 sh\r\n2 bash\r\n", ""},
      {"12\xc2\xa0" "epistrad\n", running},             // no-break space separates words
      {"\xe3\x80\x80" "12\xe2\x80\x83" "epistrad\xe2\x80\xa8\n", running},  // ideographic, em and line separators
      {"12 sh\n13 epistrad\nx14 sh\n", running},        // the first offending line decides
  };
  for (const auto& c : cases) {
    const auto r = offline::check_listing(c.listing, own);
    EXPECT_EQ(outcome(r), c.error) << '"' << c.listing << '"';
    if (!r) {
      const bool parse = c.error.starts_with("invalid digit") || c.error.starts_with("number too");
      EXPECT_EQ(r.error().kind(), parse ? IoError::Kind::Other : IoError::Kind::InvalidData) << c.listing;
    }
  }
  const struct {
    std::string text;
    bool writer;
  } names[] = {
      {"epistrad", true},         {"\"\"EpistraD\"", true},    {"/usr/local/bin/epistrad", true},
      {"a\\b/halcyone", true},    {"HALCYONE.EXE", true},      {"epistrad.pyc", false},
      {"epistrad/", false},       {"", false},                 {"\"", false},
      {"epistrad1", false},       {"xepistrad", false},        {"epi\"strad", false},
  };
  for (const auto& n : names) EXPECT_EQ(offline::known_name(n.text), n.writer) << n.text;
}

TEST(RelayStoreLock, ExcludesEveryOtherOpenUntilDropped) {
  cvn::test::TempDir dir;
  const fs::path root = dir.path() / "relay";
  const fs::path lock_path = dir.path() / "relay.store-lock";
  cvn::test::put_file(lock_path, cvn::Bytes{'k', 'e', 'e', 'p'});
  ::chmod(lock_path.c_str(), 0600);
  {
    auto lock = offline::lock_store(root.string());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(flock_probe(lock_path), 1);
    auto second = offline::lock_store(root.string());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "file is locked by another owner");
    EXPECT_EQ(second.error().kind(), IoError::Kind::WouldBlock);
  }
  EXPECT_EQ(flock_probe(lock_path), 0);
  EXPECT_EQ(cvn::test::get_file(lock_path), (cvn::Bytes{'k', 'e', 'e', 'p'}));  // never truncated

  // A missing lock file is made with mode 0600.
  const fs::path fresh = dir.path() / "other";
  {
    auto lock = offline::lock_store(fresh.string());
    ASSERT_TRUE(lock) << lock.error().message();
    auto st = cvn::platform::file::lstat(fresh.string() + ".store-lock");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->type, cvn::platform::FileType::Regular);
    EXPECT_EQ(st->mode, 0600u);
  }

  // Anything but a regular file at the lock path is refused without being opened.
  fs::create_directory(dir.path() / "d.store-lock");
  fs::create_symlink(lock_path, dir.path() / "l.store-lock");
  for (const char* name : {"d", "l"}) {
    auto r = offline::lock_store((dir.path() / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), offline::kInvalidLock);
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidData);
  }
  EXPECT_EQ(outcome(offline::lock_store("/")), "store path has no file name");
}

TEST(RelayOfflineGuard, ListingProgramOutcomesAndTheLockAfterEach) {
  cvn::test::TempDir dir;
  FakePs ps;
  const fs::path root = dir.path() / "relay";
  const fs::path lock_path = dir.path() / "relay.store-lock";

  // Without the confirmation nothing is touched, not even the lock file.
  EXPECT_EQ(outcome(offline::begin_offline_migration(root.string(), false)), offline::kNotConfirmed);
  EXPECT_FALSE(fs::exists(lock_path));

  const fs::path exact_clean = ps.dir() / "exact_clean";
  const fs::path exact_writer = ps.dir() / "exact_writer";
  const fs::path one_over = ps.dir() / "one_over";
  for (const auto& [path, size, tail] :
       {std::tuple{exact_clean, offline::kListingBound, std::string("12 sh\n")},
        std::tuple{exact_writer, offline::kListingBound, std::string("12 epistrad\n")},
        std::tuple{one_over, offline::kListingBound + 1, std::string("12 sh\n")}}) {
    const std::string text = listing_of_size(size, tail);
    ASSERT_EQ(text.size(), size);
    cvn::test::put_file(path, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  ASSERT_EQ(offline::kListingBound, 4'194'304u);
  const std::string unavailable(offline::kListingUnavailable);
  const struct {
    std::string name;
    std::string script;
    std::string error;  // "" when the guard is given
    IoError::Kind kind = IoError::Kind::InvalidData;
  } cases[] = {
      {"nothing", "exit 0", ""},
      {"harmless", "echo '1 init'; echo '2 sh -c x'", ""},
      {"writer", "echo '1 init'; echo '7 epistrad --service'", std::string(offline::kWriterRunning)},
      {"exit_1", "echo '1 init'; exit 1", unavailable},
      {"signal", "echo '1 init'; kill -9 $$", unavailable},
      {"exact_clean", "exec cat '" + exact_clean.string() + "'", ""},
      {"exact_writer", "exec cat '" + exact_writer.string() + "'", std::string(offline::kWriterRunning)},
      // One byte past the bound, a clean listing otherwise; then endless output, which only
      // killing the child ends.
      {"one_over", "exec cat '" + one_over.string() + "'", std::string(offline::kListingTooLarge)},
      {"over", "exec yes '1 sh'", std::string(offline::kListingTooLarge)},
      {"not_utf8", "printf '1 sh\\377\\n'", "invalid utf-8 sequence", IoError::Kind::Other},
      {"bad_pid", "echo 'x12 sh'", "invalid digit found in string", IoError::Kind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ps.script(c.script);
    {
      auto guard = offline::begin_offline_migration(root.string(), true);
      EXPECT_EQ(outcome(guard), c.error);
      if (guard) {
        EXPECT_EQ(guard->root(), cvn::platform::file::realpath(dir.path().string()).value() + "/relay");
        EXPECT_EQ(flock_probe(lock_path), 1);
        EXPECT_EQ(outcome(offline::lock_store(root.string())), "file is locked by another owner");
        EXPECT_EQ(outcome(offline::begin_offline_migration(root.string(), true)), "file is locked by another owner");
      } else {
        EXPECT_EQ(guard.error().kind(), c.kind);
      }
    }
    EXPECT_EQ(flock_probe(lock_path), 0);
    EXPECT_FALSE(has_unreaped_child());
  }

  // The listing program inherits no descriptor of the lock file.
  const fs::path fds = dir.path() / "fds";
  ps.script("ls -l /proc/$$/fd > '" + fds.string() + "'");
  {
    auto guard = offline::begin_offline_migration(root.string(), true);
    ASSERT_TRUE(guard) << guard.error().message();
  }
  const cvn::Bytes listed = cvn::test::get_file(fds);
  const std::string text(listed.begin(), listed.end());
  EXPECT_NE(text.find(" 2 -> /dev/null"), std::string::npos) << text;  // its own table, standard error discarded
  EXPECT_EQ(text.find("store-lock"), std::string::npos) << text;

  // A listing program that cannot be started: the start's own error.
  ps.path_without_ps();
  auto missing = offline::begin_offline_migration(root.string(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  ps.restore_path();
  EXPECT_EQ(flock_probe(lock_path), 0);
}

// A program started from `argv` that is killed and reaped when the object goes.
class Running {
 public:
  explicit Running(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Running() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The machine's own `ps`. One test case only: while its writer-named programs run, every other
// guard on the machine would refuse.
TEST(RelayOfflineGuard, RealListingFindsWritersAndSkipsTheOwnProcess) {
  cvn::test::TempDir dir;
  const std::string root = (dir.path() / "relay").string();
  fs::create_directory(dir.path() / "x");
  fs::create_symlink("/bin/sleep", dir.path() / "x" / "epistrad");
  const std::string script = (dir.path() / "x" / "epistrad.py").string();
  cvn::test::put_file(script, cvn::Bytes{'i', 'm', 'p', 'o', 'r', 't', ' ', 't', 'i', 'm', 'e', '\n', 't', 'i', 'm',
                                         'e', '.', 's', 'l', 'e', 'e', 'p', '(', '6', '0', ')', '\n'});
  const std::string running(offline::kWriterRunning);
  // Daemons that other tests run at the same time are writers too: the listing is the machine's.
  if (outcome(offline::begin_offline_migration(root, true)) == running) {
    GTEST_SKIP() << "a relay writer already runs on this machine; the real listing cannot be checked now";
  }
  const struct {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{(dir.path() / "x" / "epistrad").string(), "60"}, running},
      {{"/usr/bin/python3", script}, running},
      {{"/usr/bin/python3", "-X", "dev", "-u", script}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Running child(c.argv);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(outcome(offline::begin_offline_migration(root, true)), c.error);
  }

  // This process under a writer's name is not refused for itself.
  char own_name[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, own_name), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "epistrad"), 0);
  const auto own = offline::begin_offline_migration(root, true);
  ::prctl(PR_SET_NAME, own_name);
  EXPECT_EQ(outcome(own), "");
}

}  // namespace
}  // namespace epistra::relay::offline_test
