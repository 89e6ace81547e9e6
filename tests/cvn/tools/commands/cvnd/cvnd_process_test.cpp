// The built daemon as a process: what its command line prints and exits with, service-mode log
// rotation, and `config ifac-units` against a real second holder of the write lock.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/tools/commands/cvnd/example_config.hpp"
#include "cvn/tools/log_file.hpp"

namespace cvn::tools::cvnd::cvnd_process_test {
namespace {

namespace fs = std::filesystem;
using platform::Runtime;

// Runs the built daemon as a child process and checks its exit status, standard output, standard
// error and the files it leaves behind. run_cvnd_async starts the child and gathers all three
// results into an Outcome; run_cvnd wraps it for plain tests, giving each run a runtime and a
// scratch directory of its own. The lock test awaits the coroutine directly, because a second
// child has to stay alive around the daemon's run.
struct Outcome {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

using test::read_all;

using cvn::test::read_until;

// Runs the daemon with its standard error sent to a file (the child process API pipes only
// standard output), standard input closed at once.
asio::awaitable<Outcome> run_cvnd_async(std::vector<std::string> args, fs::path err_file) {
  // The word "sh" becomes $0 and the error file $1; after the shift, "$@" is the daemon's path and
  // its arguments, passed on without being split again. exec replaces the shell, so the status
  // collected below is the daemon's own.
  std::vector<std::string> argv{"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", err_file.string(),
                                CVND_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = co_await platform::ChildProcess::spawn(argv);
  EXPECT_TRUE(child.has_value());
  // gtest's ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT
  // followed by an explicit co_return.
  if (!child) co_return Outcome{};
  child->take_stdin().reset();
  // Drain standard output before waiting: a child that fills the pipe would block on its write and
  // never exit. The error file is read only after the wait, when the daemon has finished writing
  // it.
  auto text = co_await read_all(*child->take_stdout());
  auto status = co_await child->wait();
  EXPECT_TRUE(status.has_value());
  auto err = test::get_file(err_file);
  co_return Outcome{status ? *status : platform::ExitStatus{}, std::move(text), std::string(err.begin(), err.end())};
}

Outcome run_cvnd(std::vector<std::string> args) {
  // The error file lives outside the directories the tests inspect, and its text is already copied
  // into the Outcome when this directory goes away.
  test::TempDir scratch;
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  return rt.block_on(run_cvnd_async(std::move(args), scratch.path() / "stderr"));
}

using test::exited;

// Takes the text as raw bytes, so the CR LF endings the write test depends on are not translated.
void put_text(const fs::path& p, std::string_view text) {
  test::put_file(p, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string text_of(const fs::path& p) {
  auto b = test::get_file(p);
  return std::string(b.begin(), b.end());
}

TEST(CvndProcess, VersionAndExampleConfigPrintAndExit) {
  test::TempDir dir;
  // --version wins over everything else and looks at nothing.
  auto v = run_cvnd({"--version", "--exampleconfig", "-c", (dir.path() / "absent").string(), "config", "ifac-units",
                     "--source-units", "bytes", "--write"});
  EXPECT_EQ(v.status, exited(0));
  EXPECT_EQ(v.out, "cvnd 1.4.0\n");
  EXPECT_EQ(v.err, "");

  auto example = run_cvnd({"--exampleconfig", "-c", (dir.path() / "absent").string()});
  EXPECT_EQ(example.status, exited(0));
  EXPECT_EQ(example.out, std::string(kExampleConfig));
  // Printing the example must not create the configuration directory named on the command line.
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

TEST(CvndProcess, RejectedCommandLinesExitTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-V"}, {"--no-such-option"}, {"config"}, {"config", "ifac-units", "--source-units", "words"}}) {
    auto r = run_cvnd(args);
    EXPECT_EQ(r.status, exited(2)) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
  auto help = run_cvnd({"--help"});
  EXPECT_EQ(help.status, exited(0));
  EXPECT_NE(help.out.find("Corvane Network Stack Daemon"), std::string::npos) << help.out;
}

// A directory in the way of the start-up rotation stops service mode before any logging.
TEST(CvndProcess, ServiceModeStopsWhenItsLogCannotRotate) {
  test::TempDir dir;
  const auto home = dir.path() / "home";
  // The entry inside makes logfile.1 a non-empty directory, so neither renaming a file onto it nor
  // a plain remove can clear the way.
  fs::create_directories(home / "logfile.1" / "keep");
  test::put_file(home / "logfile", Bytes(kLogRotateBytes, 'x'));
  auto blocked = run_cvnd({"--service", "-c", home.string()});
  EXPECT_EQ(blocked.status, exited(1));
  EXPECT_TRUE(blocked.err.starts_with("cvnd: failed to rotate logfile " + (home / "logfile").string() + ": "))
      << blocked.err;
  EXPECT_EQ(blocked.out, "");
  // The size is still exactly the threshold, so the refused start neither truncated the old log
  // nor appended a line to it.
  EXPECT_EQ(fs::file_size(home / "logfile"), kLogRotateBytes);
}

// The subcommand never sets up logging, even in service mode.
TEST(CvndProcess, IfacUnitsPreviewInServiceModeLogsNothing) {
  test::TempDir dir;
  put_text(dir.path() / "config", "[interfaces]\n  [[A]]\n    type = UDPInterface\n    ifac_size = 8\n");
  auto r = run_cvnd({"-s", "-v", "-c", dir.path().string(), "config", "ifac-units", "--interface", "A",
                     "--source-units", "bytes"});
  EXPECT_EQ(r.status, exited(0)) << r.err;
  EXPECT_TRUE(r.out.starts_with("Source: ")) << r.out;
  EXPECT_NE(r.out.find("A: ifac_size -> 64 bits (8 bytes), ifac_size_unit = bits\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "logfile"));

  // Without --interface the command fails rather than converting every section it finds.
  auto none = run_cvnd({"-c", dir.path().string(), "config", "ifac-units", "--source-units", "bytes"});
  EXPECT_EQ(none.status, exited(1));
  EXPECT_EQ(none.err, "cvnd: select at least one exact interface name\n");
  EXPECT_EQ(none.out, "");
}

// A flock(1) child holds the write lock: the write is refused and nothing changes; once it has gone
// the same command publishes, keeping CR LF and leaving a 0600 backup of the old text.
TEST(CvndProcess, IfacUnitsWriteAgainstAHeldLockThenPublishes) {
  test::TempDir dir;
  const auto config = dir.path() / "config";
  const std::string crlf = "[interfaces]\r\n  [[A]]\r\n    type = UDPInterface\r\n    ifac_size = 8\r\n";
  put_text(config, crlf);
  const std::vector<std::string> write{"-c", dir.path().string(), "config", "ifac-units", "--interface", "A",
                                       "--source-units", "bytes", "--write"};

  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  auto refused = rt.block_on([](fs::path lock, std::vector<std::string> args, fs::path err) -> asio::awaitable<Outcome> {
    // flock runs the -c command only once it has the lock, so "held" on the pipe proves ownership.
    // cat then keeps the lock until its standard input closes.
    std::vector<std::string> argv{"flock", "-x", lock.string(), "-c", "echo held; cat"};
    auto holder = co_await platform::ChildProcess::spawn(argv);
    EXPECT_TRUE(holder.has_value());
    if (!holder) co_return Outcome{};
    auto in = holder->take_stdin();
    auto out = holder->take_stdout();
    std::string text;
    EXPECT_TRUE(co_await read_until(*out, text, "held")) << text;
    auto outcome = co_await run_cvnd_async(std::move(args), err);
    in.reset();  // the holder's cat ends, flock lets go
    auto status = co_await holder->wait();
    EXPECT_TRUE(status && status->success());
    co_return outcome;
  }(dir.path() / ".config.write.lock", write, dir.path() / "stderr"));
  fs::remove(dir.path() / "stderr");

  EXPECT_EQ(refused.status, exited(1));
  EXPECT_TRUE(refused.err.starts_with("cvnd: cannot lock config: ")) << refused.err;
  // The preview is printed even though the write is refused: 8 bytes times 8 gives the 64 bits
  // shown.
  EXPECT_NE(refused.out.find("A: ifac_size -> 64 bits (8 bytes)"), std::string::npos) << refused.out;
  EXPECT_EQ(text_of(config), crlf);

  auto published = run_cvnd(write);
  EXPECT_EQ(published.status, exited(0)) << published.err;
  // Only the value changes, from 8 to 64, and the added unit line takes the same indentation and
  // CR LF ending as its neighbour.
  EXPECT_EQ(text_of(config), "[interfaces]\r\n  [[A]]\r\n    type = UDPInterface\r\n    ifac_size = 64\r\n"
                             "    ifac_size_unit = bits\r\n");
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("config.ifac-backup-")) found.push_back(e.path());
  // Counts backups from both runs, so the refused one must have left none. ASSERT stops here
  // because found[0] is read next.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(text_of(found[0]), crlf);
  EXPECT_EQ(fs::status(found[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(published.out.find("IFAC units migrated. Private rollback backup: " + found[0].string()), std::string::npos)
      << published.out;
}

}  // namespace
}  // namespace cvn::tools::cvnd::cvnd_process_test
