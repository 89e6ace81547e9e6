/*
 * Checks three things in turn: that the built-in example configuration matches a stored copy and
 * parses to the expected settings, that a hook command line is split into words, and that the hook
 * runs as specified. The hook tests write real shell scripts that record what they were given, run
 * them through `execute_on_inbound_with_event`, and read the record back. Two of them change the
 * process environment, so they must not run at the same time as other tests in one process. The
 * strace test starts this same binary again to run a single disabled test as the traced child.
 */
#include "epistra/daemon/daemon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/platform/process.hpp"
#include "cvn/test/support.hpp"

namespace daemon_test {
namespace {

namespace fs = std::filesystem;
using epistra::daemon::DaemonConfig;

// Bytes go into the string unconverted, so a record holding invalid UTF-8, such as the `\xff` path
// below, can be compared exactly.
std::string text_of_file(const fs::path& p) {
  const auto bytes = cvn::test::get_file(p);
  return std::string(bytes.begin(), bytes.end());
}

// A parse error is reported without ending the test, and the defaults are returned in its place. A
// later comparison may then fail too, or even hold, but the test has already been marked as failed
// by the first message.
DaemonConfig parsed(std::string_view text) {
  auto config = cvn::config::Config::parse(text);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
  return config ? DaemonConfig::from_config(*config) : DaemonConfig{};
}

TEST(ExampleConfig, MatchesTheGoldenFile) {
  EXPECT_EQ(epistra::daemon::kExampleConfig, text_of_file(fs::path(CVN_SOURCE_DIR) / "tests/epistra/daemon/example_config.golden"));
}

// The example reads back as the defaults, but for the three relay settings it sets; its
// commented-out numbers are the defaults themselves, so uncommenting them changes nothing.
TEST(ExampleConfig, ReadsBackAsTheDefaults) {
  DaemonConfig expected;
  expected.pn_announce_interval = 360 * 60;
  expected.pn_announce_at_start = true;
  expected.autopeer_maxdepth = 6;
  EXPECT_EQ(parsed(epistra::daemon::kExampleConfig), expected);

  std::string uncommented(epistra::daemon::kExampleConfig);
  // Each entry is matched as a prefix of a commented-out line. `stamp_cost =` carries its equals
  // sign so that a longer word with the same beginning cannot be found first.
  for (const char* key : {"sequential_pn_stamp_validation", "static_peers_bypass_sequential", "max_inbound_syncs",
                          "message_storage_limit", "propagation_message_max_accepted_size",
                          "propagation_sync_max_accepted_size", "propagation_stamp_cost_target",
                          "propagation_stamp_cost_flexibility", "peering_cost", "remote_peering_cost_max",
                          "max_peers", "stamp_cost ="}) {
    // The newline in the pattern ties the match to the start of a line. It is kept when the two
    // characters after it are erased: `\n# max_peers` becomes `\nmax_peers`.
    const auto at = uncommented.find(std::string("\n# ") + key);
    ASSERT_NE(at, std::string::npos) << key;
    uncommented.erase(at + 1, 2);
  }
  EXPECT_EQ(parsed(uncommented), expected);

  // Every sample hash is 32 hex digits.
  std::istringstream lines{std::string(epistra::daemon::kExampleConfig)};
  std::size_t hashes = 0;
  for (std::string line; std::getline(lines, line);) {
    for (const char* key : {"control_allowed", "static_peers", "prioritise_destinations"}) {
      // Only a commented-out setting at the very start of the line counts. The ` =` after the key
      // keeps `static_peers` from matching `static_peers_bypass_sequential`, whose value is no
      // hash.
      if (line.find(std::string("# ") + key + " =") != 0) continue;
      std::string rest = line.substr(line.find('=') + 1);
      std::istringstream parts(rest);
      for (std::string part; std::getline(parts, part, ',');) {
        // Leading spaces after a comma are dropped, trailing ones are not and would fail the
        // length check. For a blank part the position is `npos`, so everything is erased and the
        // size of 0 fails as well.
        part.erase(0, part.find_first_not_of(' '));
        EXPECT_EQ(part.size(), 32u) << line;
        EXPECT_EQ(part.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
        ++hashes;
      }
    }
  }
  // Without this total the loop would pass on an example with no sample hashes, since nothing
  // would have been checked.
  EXPECT_EQ(hashes, 5u);
}

// The rules resemble a shell's but are not the same. Adjacent quoted and bare pieces join into one
// word, empty quotes make an empty word, and Unicode white space separates words. Inside double
// quotes a backslash vanishes before any character in the table, so `\n` gives `n`; inside single
// quotes it stays. Variables, globs and operators remain plain text, and bytes that are not valid
// UTF-8 pass through unchanged.
TEST(OnInboundCommand, SplitsLikeQuotedShellWords) {
  using W = std::vector<std::string>;
  struct Case {
    std::string command;
    W words;
  };
  const std::vector<Case> cases = {
      {"prog --opt \"a b\"", {"prog", "--opt", "a b"}},
      {"'/opt/my hooks/run' x", {"/opt/my hooks/run", "x"}},
      {"a\\ b", {"a b"}},
      {"  a   b  ", {"a", "b"}},
      {"a\"b c\"d'e f'g", {"ab cde fg"}},
      {"\"\"", {""}},
      {"a '' b", {"a", "", "b"}},
      {"\"q\\\"b\\\\c\\n\"", {"q\"b\\cn"}},
      {"'a\\b\"c'", {"a\\b\"c"}},
      {"\\'x \\\"y \\\\z", {"'x", "\"y", "\\z"}},
      {"$HOME ~ *.txt > out ; | && `x`", {"$HOME", "~", "*.txt", ">", "out", ";", "|", "&&", "`x`"}},
      {"a\tb\nc\vd\fe\rf", {"a", "b", "c", "d", "e", "f"}},
      {"a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xaf" "d\xc2\x85" "e\xe1\x9a\x80" "f\xe2\x80\xa8" "g",
       {"a", "b", "c", "d", "e", "f", "g"}},
      {"a\\\xc2\xa0" "b \"c\xe3\x80\x80" "d\"", {"a\xc2\xa0" "b", "c\xe3\x80\x80" "d"}},
      {"zero\xe2\x80\x8bwidth", {"zero\xe2\x80\x8bwidth"}},  // U+200B is no white space
      {"\xff\xfe \xc3", {"\xff\xfe", "\xc3"}},
      {"\\\xc3\xa9x", {"\xc3\xa9x"}},
      {"", {}},
      {" \t\xe3\x80\x80 ", {}},
  };
  for (const auto& c : cases) {
    auto got = epistra::daemon::split_on_inbound_command(c.command);
    ASSERT_TRUE(got.has_value()) << c.command;
    EXPECT_EQ(*got, c.words) << c.command;
  }
  // In `"a\"` the last quote is escaped and therefore closes nothing. A lone backslash at the end
  // is an error of the same kind, as it has no character to escape.
  for (const std::string open : {"a \"b", "a 'b", "a\\", "\"a\\\"", "'", "x\"y\\\"", "a b\\"}) {
    auto got = epistra::daemon::split_on_inbound_command(open);
    ASSERT_FALSE(got.has_value()) << open;
    EXPECT_EQ(got.error().kind(), cvn::platform::IoError::Kind::InvalidInput);
    EXPECT_EQ(got.error().message(), "unterminated quote or escape in on_inbound command") << open;
  }
}

// A hook script in a directory of its own: it records its arguments, EPISTRA_EVENT_ID and the
// descriptors it holds (`ls` adds its own directory descriptor, 3), then runs `tail`.
struct HookDir {
  cvn::test::TempDir dir;
  // The initializer reads `dir`, so `dir` must stay declared before it.
  fs::path record = dir.path() / "record";

  // The script empties the record at each run, so a record shows the latest run only. `tail` comes
  // after the recording, which lets a hook that fails still leave proof that it ran.
  // `${EPISTRA_EVENT_ID-unset}` prints `unset` only for an absent variable, not for an empty one.
  // The record path is put in single quotes and so must not contain one.
  fs::path write_hook(const std::string& name, const std::string& tail = "") const {
    const fs::path hook = dir.path() / name;
    // The stream is a temporary and closes at the end of this statement. Linux refuses to execute
    // a file that is still open for writing, so it must be closed before the hook is run.
    std::ofstream(hook) << "#!/bin/sh\n"
                        << "rec='" << record.string() << "'\n"
                        << ": > \"$rec\"\n"
                        << "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\" >> \"$rec\"; done\n"
                        << "printf 'event:%s\\n' \"${EPISTRA_EVENT_ID-unset}\" >> \"$rec\"\n"
                        << "printf 'fds:%s\\n' \"$(ls /proc/self/fd | tr '\\n' ' ')\" >> \"$rec\"\n"
                        << tail << "\n";
    fs::permissions(hook, fs::perms::owner_all);
    return hook;
  }
  std::string recorded() const { return fs::exists(record) ? text_of_file(record) : std::string("(not run)"); }
};

// Arguments, the path last and byte for byte, the event id only when given, and no descriptor
// of the daemon's beyond the standard three (one is opened here without close-on-exec).
TEST(OnInboundHook, ArgumentsPathEventAndDescriptors) {
  HookDir h;
  const fs::path hook = h.write_hook("hook");
  const int stray = ::open("/dev/null", O_RDONLY);  // inherited by any child that is not guarded
  // A number below 3 would mean a standard stream was closed, and the descriptor would then be one
  // the hook is allowed to hold.
  ASSERT_GE(stray, 3);
  // The space shows that the path is not split like the command, and the `\xff` that it is not
  // converted to valid UTF-8.
  const std::string path = (h.dir.path() / "in box" / "m\xff.epm").string();
  const std::string event(64, 'e');
  struct Case {
    std::string event;
    std::string expected;
  };
  for (const Case& c : {Case{"", "unset"}, Case{event, event}}) {
    auto ran = epistra::daemon::execute_on_inbound_with_event("'" + hook.string() + "' --opt \"a b\"", path, c.event);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    // With the stray descriptor inherited as 3, `ls` would get 4 for its directory and the list
    // would be longer. The space before the newline comes from `tr`, which replaces the final
    // newline of `ls`.
    EXPECT_EQ(h.recorded(), "arg:--opt\narg:a b\narg:" + path + "\nevent:" + c.expected + "\nfds:0 1 2 3 \n");
  }
  ::close(stray);
}

TEST(OnInboundHook, BareNameIsSearchedOnPath) {
  HookDir h;
  h.write_hook("epistra-test-hook");
  // Copied into a string at once, because the pointer from `getenv` may no longer be valid after
  // `setenv`.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (h.dir.path().string() + ":" + old_path).c_str(), 1);
  auto ran = epistra::daemon::execute_on_inbound_with_event("epistra-test-hook x", "/m.epm", "");
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is restored before this check, since a failing ASSERT leaves the test and later tests
  // would search the changed PATH.
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  // The compared prefix is 6 + 11 + 5 = 22 characters and stops before the event value, which this
  // test leaves open.
  EXPECT_EQ(h.recorded().substr(0, 22), "arg:x\narg:/m.epm\nevent");
}

// What fails, and what runs nothing at all.
TEST(OnInboundHook, FailuresAndBlankCommands) {
  HookDir h;
  const std::string three = "'" + h.write_hook("three", "exit 3").string() + "'";
  // `$$` is the script's own shell, so the process being waited for ends by a signal and not with
  // an exit code.
  const std::string killed = "'" + h.write_hook("killed", "kill -9 $$").string() + "'";
  struct Case {
    std::string command;
    std::string error;  // empty: success
    bool runs;
  };
  const std::vector<Case> cases = {
      {three, "on_inbound command exited with status: exit status: 3", true},
      {killed, "on_inbound command exited with status: signal: 9 (SIGKILL)", true},
      {three + " \"open", "unterminated quote or escape in on_inbound command", false},
      {three + " trailing\\", "unterminated quote or escape in on_inbound command", false},
      {"", "", false},
      {"  \t ", "", false},
  };
  for (const auto& c : cases) {
    // The hooks share one record file, so a leftover from the previous case would look like a run.
    // Removing a file that does not exist is no error.
    fs::remove(h.record);
    auto ran = epistra::daemon::execute_on_inbound_with_event(c.command, "/m.epm", "");
    if (c.error.empty()) {
      EXPECT_TRUE(ran.has_value()) << c.command;
    } else {
      ASSERT_FALSE(ran.has_value()) << c.command;
      EXPECT_EQ(ran.error().message(), c.error) << c.command;
    }
    EXPECT_EQ(fs::exists(h.record), c.runs) << c.command;
  }
  // A program that cannot be found is reported by error kind, apart from the exit status messages
  // above.
  auto missing = epistra::daemon::execute_on_inbound_with_event("epistra-no-such-hook-program", "/m.epm", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), cvn::platform::IoError::Kind::NotFound);
}

// Run by the test below under strace: one hook run from the environment's command and path.
TEST(OnInboundHookChild, DISABLED_RunFromEnvironment) {
  // The `DISABLED_` prefix keeps this test out of ordinary runs, where the two variables are not
  // set. A failed check here makes the child process exit with a failure, which the parent test
  // sees through strace.
  const char* command = std::getenv("EPISTRA_TEST_HOOK_COMMAND");
  const char* path = std::getenv("EPISTRA_TEST_HOOK_PATH");
  ASSERT_TRUE(command != nullptr && path != nullptr);
  auto ran = epistra::daemon::execute_on_inbound_with_event(command, path, "");
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
}

// The program is executed itself, with the words as its arguments: no shell is started for it.
TEST(OnInboundHook, NoShellIsStarted) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  HookDir h;
  const fs::path hook = h.write_hook("hook");
  const fs::path trace = h.dir.path() / "trace";
  ::setenv("EPISTRA_TEST_HOOK_COMMAND", ("'" + hook.string() + "' --opt \"a b\"").c_str(), 1);
  ::setenv("EPISTRA_TEST_HOOK_PATH", "/m.epm", 1);
  // The leak check stops the world through ptrace, which a traced process cannot.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", ((asan != nullptr ? std::string(asan) + ":" : std::string()) + "detect_leaks=0").c_str(), 1);
  // The path of the running test binary, which strace is to start again.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // `-f` is needed because the hook is executed in a child of the traced process. The trace goes
  // to a file, so it does not mix with the discarded output. strace passes on the exit status of
  // the program it ran, so `success()` below also covers the checks in the child test.
  auto st = cvn::platform::ChildProcess::run_and_wait(
      {"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o", trace.string(), self,
       "--gtest_filter=OnInboundHookChild.DISABLED_RunFromEnvironment", "--gtest_also_run_disabled_tests"},
      {.in = cvn::platform::Stdio::Discard, .out = cvn::platform::Stdio::Discard});
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->success()) << st->to_string();
  EXPECT_EQ(h.recorded().substr(0, 34), "arg:--opt\narg:a b\narg:/m.epm\nevent");

  std::istringstream lines(text_of_file(trace));
  std::size_t hook_runs = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("execve(") == std::string::npos) continue;
    // The hook is itself a `/bin/sh` script, yet this holds: the kernel loads the interpreter of a
    // `#!` line within the hook's own `execve`, which adds no second call to the trace. The `ls`
    // and `tr` started by the script do appear but match none of these patterns.
    EXPECT_EQ(line.find("execve(\"/bin/sh\""), std::string::npos) << line;
    EXPECT_EQ(line.find("execve(\"/usr/bin/sh\""), std::string::npos) << line;
    EXPECT_EQ(line.find("dash\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"-c\""), std::string::npos) << line;
    // Matches the whole argument list: the program path as first argument, then the split words,
    // then the message path, with `a b` still one argument.
    if (line.find("execve(\"" + hook.string() + "\", [\"" + hook.string() + "\", \"--opt\", \"a b\", \"/m.epm\"]") !=
        std::string::npos) {
      ++hook_runs;
    }
  }
  EXPECT_EQ(hook_runs, 1u) << text_of_file(trace);
}

}  // namespace
}  // namespace daemon_test
