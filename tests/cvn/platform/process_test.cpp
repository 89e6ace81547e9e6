/*
 * Runs small real programs such as cat, sleep and sh through ChildProcess and checks their pipes,
 * exit status, reaping and start failures. Most tests spawn inside a coroutine driven by block_on,
 * take the pipe ends from the handle, close the input, read the output to its end and then wait.
 * ASSERT macros cannot return from a coroutine, so the coroutines use EXPECT and leave with
 * co_return, and the outer test asserts on what they return. The later tests cover stream choices
 * and run_and_wait, which needs no runtime.
 */
#include "cvn/platform/process.hpp"

#include "cvn/test/runtime.hpp"
#include "cvn/test/support.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace cvn::platform::process_test {
namespace {

using test::small_runtime;

// The span only points into the string, so the string must stay alive and unchanged until the
// write using it has finished.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds an argument vector outside the coroutine frame (braced lists of literals there trip gcc 12).
template <class... A>
std::vector<std::string> args(const A&... a) {
  // A std::string argument keeps its full length, including an embedded NUL, while a literal ends
  // at its first NUL.
  return {std::string(a)...};
}

// Everything the child writes until it closes its output.
asio::awaitable<std::string> read_to_end(ChildStdout& out) {
  std::string got;
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await out.read(buf);
    EXPECT_TRUE(n.has_value());
    // A count of 0 means the end of the output. An error also ends the loop, with the failure
    // recorded above, so a broken pipe cannot make it spin.
    if (!n || *n == 0) co_return got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// True once `pid` no longer exists at all (reaped, not a zombie); bounded.
bool gone_eventually(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie still does, so ESRCH
    // appears only once the child has been reaped; errno is read only after kill has failed.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::yield();
  }
  return false;
}

// Both parameters are taken by value so that they live in the coroutine's own frame. The task runs
// on after the call that created it, and bytes_of needs msg to last through the write.
asio::awaitable<bool> write_and_close(ChildStdin in, std::string msg) {
  auto r = co_await in.write_all(bytes_of(msg));
  co_return r.has_value();  // dropping `in` closes the child's input
}

TEST(ChildProcess, EchoChildRoundTripsStdinToStdout) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    auto child = co_await ChildProcess::spawn(args("cat"));
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    EXPECT_TRUE(in && out);
    EXPECT_FALSE(child->take_stdin().has_value()) << "stdin can be taken once";
    std::string msg(100000, 'x');  // more than a pipe holds, so writing must wait for the reader
    // A repeating alphabet instead of one letter makes lost or reordered pieces show: index 25 is
    // 'z' and index 26 is 'a' again.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
    // Writing has to run beside the reading. If all was written first, cat would block on its full
    // output, stop reading its input, and both sides would wait for each other.
    auto writer = spawn(write_and_close(std::move(*in), msg));
    auto got = co_await read_to_end(*out);
    EXPECT_EQ(got, msg);
    auto wrote = co_await writer.join();
    // Two layers are checked: that the task finished, and that its write succeeded.
    EXPECT_TRUE(wrote.has_value() && *wrote);
    auto st = co_await child->wait();
    EXPECT_TRUE(st.has_value());
    if (st) {
      EXPECT_EQ(*st, (ExitStatus{0, std::nullopt}));
    }
    auto again = co_await child->wait();
    EXPECT_TRUE(again.has_value() && *again == *st) << "a second wait gives the same status";
  }());
}

TEST(ChildProcess, MissingProgramFailsAtSpawn) {
  Runtime rt(small_runtime());
  // The failure must come from spawn itself, so a caller never gets a handle to a program that did
  // not start.
  auto r = rt.block_on(ChildProcess::spawn(args("cvn-no-such-program-for-tests")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoError::Kind::NotFound);
  // With no words at all there is no program name to look up, hence InvalidInput and not NotFound.
  auto empty = rt.block_on(ChildProcess::spawn({}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), IoError::Kind::InvalidInput);
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  Runtime rt(small_runtime());
  ::setenv("CVN_PROCESS_TEST_VAR", "inherited value", 1);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  std::vector<Case> cases = {
      {{"printf", "%s|", "a b", "$HOME", "*", "'q'"}, "a b|$HOME|*|'q'|"},  // no word splitting or expansion
      {{"printenv", "CVN_PROCESS_TEST_VAR"}, "inherited value\n"},
      {{"pwd"}, std::string(cwd) + "\n"},
  };
  for (auto& c : cases) {
    // The words are copied into the coroutine, since c.argv[0] is still needed for the failure
    // message.
    auto got = rt.block_on([](std::vector<std::string> argv) -> asio::awaitable<std::string> {
      auto child = co_await ChildProcess::spawn(std::move(argv));
      EXPECT_TRUE(child.has_value());
      if (!child) co_return "";
      auto out = child->take_stdout();
      // The output is read to its end before waiting, so a child with much to print could not get
      // stuck on a full pipe.
      auto s = co_await read_to_end(*out);
      auto st = co_await child->wait();
      EXPECT_TRUE(st && st->success());
      co_return s;
    }(c.argv));
    EXPECT_EQ(got, c.out) << c.argv[0];
  }
}

TEST(ChildProcess, NoOtherDescriptorReachesTheChild) {
  Runtime rt(small_runtime());
  // A descriptor opened without close-on-exec, as some libraries do.
  int leaky = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A lower number would be one of the standard streams, which the child is meant to have, and the
  // check below would mean nothing.
  ASSERT_GE(leaky, 3);
  auto codes = rt.block_on([](int leaky) -> asio::awaitable<std::vector<int>> {
    std::vector<int> codes;
    // The child looks itself up under /proc/self. Paths 0 and 1 serve as controls: they must
    // exist, which shows that a miss on the first path is real.
    for (std::string path : {"/proc/self/fd/" + std::to_string(leaky), std::string("/proc/self/fd/0"),
                             std::string("/proc/self/fd/1")}) {
      auto child = co_await ChildProcess::spawn(args("test", "-e", path));
      EXPECT_TRUE(child.has_value());
      if (!child) co_return codes;
      auto st = co_await child->wait();
      // -1 stands for a failed wait or a signal and matches no expected code.
      codes.push_back(st && st->code ? *st->code : -1);
    }
    co_return codes;
  }(leaky));
  ::close(leaky);
  // test -e exits with 1 for a missing path and 0 for an existing one.
  EXPECT_EQ(codes, (std::vector<int>{1, 0, 0}));
}

TEST(ChildProcess, KilledChildIsReapedWithOrWithoutWait) {
  Runtime rt(small_runtime());
  for (bool wait : {true, false}) {
    auto pid = rt.block_on([](bool wait) -> asio::awaitable<pid_t> {
      auto child = co_await ChildProcess::spawn(args("sleep", "1000"));
      EXPECT_TRUE(child.has_value());
      if (!child) co_return 0;
      // The pid is noted while the handle still exists, because the check after the coroutine
      // needs it.
      pid_t pid = static_cast<pid_t>(child->id());
      EXPECT_TRUE(child->kill().has_value());
      if (wait) {
        auto st = co_await child->wait();
        EXPECT_TRUE(st.has_value());
        if (st) {
          EXPECT_EQ(st->signal, SIGKILL);
        }
        EXPECT_FALSE(st->success());
        // Once a child is reaped the system may give its pid to another process, so a late kill
        // must not reach that number.
        EXPECT_TRUE(child->kill().has_value()) << "killing a reaped child sends nothing";
      }
      co_return pid;  // without wait, the handle goes here
    }(wait));
    // A failed spawn returns 0, and kill with pid 0 addresses the caller's own process group, so
    // the check must stop here.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_eventually(pid)) << "zombie left, wait=" << wait;
  }
}

TEST(ChildProcess, ChildOutlivingItsHandleIsReapedWhenItEnds) {
  Runtime rt(small_runtime());
  auto pid = rt.block_on([]() -> asio::awaitable<pid_t> {
    auto child = co_await ChildProcess::spawn(args("cat"));
    EXPECT_TRUE(child.has_value());
    co_return child ? static_cast<pid_t>(child->id()) : 0;
  }());  // the handle and with it cat's input are gone: cat ends on its own
  ASSERT_GT(pid, 0);
  // From here the test itself only polls: no wait is pending and block_on has returned, so the
  // reaping must come from the library.
  EXPECT_TRUE(gone_eventually(pid));
}

TEST(ChildProcess, SignalOtherThanKillIsReported) {
  Runtime rt(small_runtime());
  auto st = rt.block_on([]() -> asio::awaitable<std::expected<ExitStatus, IoError>> {
    auto child = co_await ChildProcess::spawn(args("sleep", "1000"));
    EXPECT_TRUE(child.has_value());
    EXPECT_TRUE(child->kill(SIGTERM).has_value());
    co_return co_await child->wait();
  }());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
  // Exactly one of code and signal is set; a child ended by a signal has no exit code.
  EXPECT_FALSE(st->code.has_value());
}

TEST(ChildProcess, StdoutIsReadableInSelectAndBytesStayUntilRead) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    auto child = co_await ChildProcess::spawn(args("printf", "ready"));
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    auto out = child->take_stdout();
    auto ch = mpsc::channel<int>(1);  // a source that never fires
    auto& rx = ch->second;
    auto readable = out->readable();
    auto r = co_await select(rx, readable);
    // Index 1 is the second argument of select, the readable source.
    EXPECT_EQ(r.index(), 1u);
    // All five bytes must still be there, since the wake-up only reports readiness and takes
    // nothing out of the pipe.
    auto got = co_await read_to_end(*out);
    EXPECT_EQ(got, "ready");
    (void)co_await child->wait();
  }());
}

TEST(ChildProcess, WritingToAChildThatClosedItsInputFailsWithoutSignal) {
  Runtime rt(small_runtime());
  auto r = rt.block_on([]() -> asio::awaitable<std::expected<void, IoError>> {
    auto child = co_await ChildProcess::spawn(args("true"));
    EXPECT_TRUE(child.has_value());
    // The write end is held across the wait. After it the program has exited and the pipe has no
    // reader, so the write fails every time and not only when the timing is right.
    auto in = child->take_stdin();
    (void)co_await child->wait();
    std::string data(1000, 'x');
    co_return co_await in->write_all(bytes_of(data));
  }());
  ASSERT_FALSE(r.has_value());
  // A write to a pipe without a reader normally raises SIGPIPE, which would end the test process;
  // reaching this line with EPIPE shows that it did not.
  EXPECT_EQ(r.error().raw_os_error(), EPIPE);
}

}  // namespace
}  // namespace cvn::platform::process_test

namespace cvn::platform::process_test {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsOnTheDeterministicRuntimeAndWaitUnwindsUnderTimeout) {
  Runtime rt(Runtime::Deterministic{.seed = 5});
  rt.block_on([]() -> asio::awaitable<void> {
    const Clock& clock = Runtime::current()->clock();
    auto child = co_await ChildProcess::spawn(args("cat"));
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    // cat cannot end yet, since its input is still open in the handle. The wait is therefore
    // certain to be cut off by the time-out.
    auto early = co_await timeout(1s, child->wait(), clock);
    EXPECT_FALSE(early.has_value()) << "a running child's wait under timeout gave a value";
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    // Three bytes fit in the pipe, so this write needs no separate task beside the reader.
    EXPECT_TRUE((co_await in->write_all(bytes_of("abc"))).has_value());
    // This closes cat's input. Without it cat would not end and the read below would wait forever.
    in.reset();
    auto got = co_await read_to_end(*out);
    EXPECT_EQ(got, "abc");
    // A second wait must still give the status, so the one cancelled above may not have used it
    // up.
    auto st = co_await child->wait();
    EXPECT_TRUE(st && st->success());
  }());
}

}  // namespace
}  // namespace cvn::platform::process_test

namespace cvn::platform::process_test {
namespace {

std::string link_of(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  // An unreadable link gives an empty string and no exception, so a missing report shows up as a
  // mismatch in the comparison.
  return ec ? "" : target.string();
}

// Each standard stream can be inherited or discarded; the child reports where its descriptor leads.
TEST(ChildProcess, StreamsCanBeInheritedOrDiscarded) {
  Runtime rt(small_runtime());
  test::TempDir dir;
  const std::string report = (dir.path() / "link").string();
  struct Case {
    int fd;
    SpawnOptions options;
    std::string expected;
  };
  // The expected links for Inherit are read in the test process while this table is built, so they
  // are whatever its own streams lead to at that moment.
  const std::vector<Case> cases = {
      {0, {.in = Stdio::Inherit}, link_of("/proc/self/fd/0")},
      {0, {.in = Stdio::Discard}, "/dev/null"},
      {1, {.out = Stdio::Inherit}, link_of("/proc/self/fd/1")},
      {1, {.out = Stdio::Discard}, "/dev/null"},
      {2, {.err = Stdio::Inherit}, link_of("/proc/self/fd/2")},
      {2, {.err = Stdio::Discard}, "/dev/null"},
  };
  for (const auto& c : cases) {
    // cp copies the descriptor's link as a link, so the child's own descriptor is what is reported.
    std::filesystem::remove(report);
    auto pipes = rt.block_on([](std::vector<std::string> argv, SpawnOptions o) -> asio::awaitable<std::pair<bool, bool>> {
      auto child = co_await ChildProcess::spawn(std::move(argv), o);
      EXPECT_TRUE(child.has_value());
      if (!child) co_return std::pair{false, false};
      // The pipe ends taken here are closed at once; only their presence counts, and cp needs
      // neither stream.
      std::pair got{child->take_stdin().has_value(), child->take_stdout().has_value()};
      auto st = co_await child->wait();
      EXPECT_TRUE(st && st->success());
      co_return got;
    }(args("cp", "-P", "/proc/self/fd/" + std::to_string(c.fd), report), c.options));
    // Only the stream under test is changed in a case, so the other one keeps its default and must
    // still offer a pipe.
    EXPECT_EQ(pipes.first, c.options.in == Stdio::Pipe) << "fd " << c.fd;
    EXPECT_EQ(pipes.second, c.options.out == Stdio::Pipe) << "fd " << c.fd;
    EXPECT_EQ(link_of(report), c.expected) << "fd " << c.fd;
  }
  // The handle gives out ends for input and output only, and a pipe for the error stream is
  // refused at the start.
  auto refused = rt.block_on(ChildProcess::spawn(args("true"), SpawnOptions{.err = Stdio::Pipe}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoError::Kind::InvalidInput);
}

// An exit code and an ending signal stay apart, whatever the code's value.
TEST(ChildProcess, WaitTellsAnExitCodeFromAnEndingSignal) {
  Runtime rt(small_runtime());
  struct Case {
    std::string script;
    ExitStatus expected;
  };
  // 143 is 128 + 15, the number of SIGTERM, so the second and third cases would look alike if
  // signals were folded into codes. In the third, $$ is the shell's own pid, so it is the shell
  // that the signal ends.
  const std::vector<Case> cases = {
      {"exit 3", {3, std::nullopt}},
      {"exit 143", {143, std::nullopt}},  // the code a shell uses for a TERM-ended child
      {"kill -TERM $$", {std::nullopt, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto st = rt.block_on([](std::vector<std::string> argv) -> asio::awaitable<std::expected<ExitStatus, IoError>> {
      auto child = co_await ChildProcess::spawn(std::move(argv), SpawnOptions{.in = Stdio::Discard, .out = Stdio::Discard});
      if (!child) co_return std::unexpected(child.error());
      co_return co_await child->wait();
    }(args("sh", "-c", c.script)));
    ASSERT_TRUE(st.has_value()) << c.script;
    EXPECT_EQ(*st, c.expected) << c.script;
  }
}

// The blocking run serves threads that are no part of the runtime: the status as `wait` gives it,
// the one extra variable (over an inherited one of the same name), no pipes, start failures as
// `spawn` reports them, and the status texts.
TEST(ChildProcess, RunAndWaitBlocksWithOneExtraVariable) {
  test::TempDir dir;
  const std::string out = (dir.path() / "env").string();
  ::setenv("CVN_PROCESS_EXTRA", "inherited", 1);
  // Input and output are discarded because run_and_wait refuses pipes, as checked at the end of
  // this test.
  const SpawnOptions quiet{.in = Stdio::Discard, .out = Stdio::Discard, .err = Stdio::Inherit};
  struct Case {
    std::string script;
    std::optional<EnvVar> env;
    ExitStatus expected;
    std::string text;
    std::string seen;  // what the child saw of the variable
  };
  const std::vector<Case> cases = {
      {"exit 3", std::nullopt, {3, std::nullopt}, "exit status: 3", ""},
      {"kill -KILL $$", std::nullopt, {std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)", ""},
      {"kill -TERM $$", std::nullopt, {std::nullopt, SIGTERM}, "signal: 15 (SIGTERM)", ""},
      {"printf %s \"$CVN_PROCESS_EXTRA\" > \"$1\"", std::nullopt, {0, std::nullopt}, "exit status: 0", "inherited"},
      {"printf %s \"$CVN_PROCESS_EXTRA\" > \"$1\"", EnvVar{"CVN_PROCESS_EXTRA", "given"}, {0, std::nullopt},
       "exit status: 0", "given"},
      {"printf %s \"$CVN_PROCESS_OTHER/$CVN_PROCESS_EXTRA\" > \"$1\"", EnvVar{"CVN_PROCESS_OTHER", "a b=c"},
       {0, std::nullopt}, "exit status: 0", "a b=c/inherited"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, so a script that writes nothing cannot pass on old
    // contents.
    std::filesystem::remove(out);
    SpawnOptions o = quiet;
    o.env = c.env;
    // With sh -c, the word after the script becomes $0 and the next one $1, so the script finds
    // the output path in $1.
    auto st = ChildProcess::run_and_wait(args("sh", "-c", c.script, "sh", out), o);
    ASSERT_TRUE(st.has_value()) << c.script;
    EXPECT_EQ(*st, c.expected) << c.script;
    EXPECT_EQ(st->to_string(), c.text) << c.script;
    // An empty value marks scripts that write no file, so there is nothing to read back.
    if (!c.seen.empty()) {
      const auto seen = test::get_file(out);
      EXPECT_EQ(std::string(seen.begin(), seen.end()), c.seen) << c.script;
    }
  }
  ::unsetenv("CVN_PROCESS_EXTRA");
  // This real-time signal is shown by number alone, without a name in brackets. The expected text
  // is computed because SIGRTMIN is not a fixed constant on every system.
  EXPECT_EQ((ExitStatus{std::nullopt, SIGRTMIN + 1}).to_string(), "signal: " + std::to_string(SIGRTMIN + 1));

  auto missing = ChildProcess::run_and_wait(args("/nonexistent/cvn-no-such-program"), quiet);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  // The default options pipe both input and output, and the second set still pipes output. The
  // call returns just a status, so nobody could serve those pipes.
  for (const SpawnOptions& piped : {SpawnOptions{}, SpawnOptions{.in = Stdio::Discard}}) {
    auto refused = ChildProcess::run_and_wait(args("true"), piped);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), IoError::Kind::InvalidInput);
  }
}

// A word with a NUL byte cannot reach the program whole: the kernel would end it at the NUL and the
// program would run on a shorter word (the hook's file path cut short, and a success reported).
TEST(ChildProcess, AWordWithANulByteIsRefusedNotCutShort) {
  const SpawnOptions quiet{.in = Stdio::Discard, .out = Stdio::Discard, .err = Stdio::Inherit};
  // The length 5 is needed: built from the literal alone, the string would stop at the NUL and
  // hold just "ab".
  const std::string cut("ab\0cd", 5);
  // Both commands would succeed if the word were cut: the first would compare "ab" with ab, and
  // the second would run true. A wrong implementation thus returns exit code 0 here and not an
  // error.
  const std::vector<std::vector<std::string>> commands = {
      args("sh", "-c", "test \"$1\" = ab", "sh", cut),
      {std::string("true\0x", 6)},
  };
  for (const auto& argv : commands) {
    auto st = ChildProcess::run_and_wait(argv, quiet);
    ASSERT_FALSE(st.has_value()) << argv[0];
    EXPECT_EQ(st.error().kind(), IoError::Kind::InvalidInput);
  }
}

}  // namespace
}  // namespace cvn::platform::process_test
