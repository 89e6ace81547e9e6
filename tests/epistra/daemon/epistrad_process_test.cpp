// The built `epistrad` run as a child process, for what only the whole program shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cvn/node/bootstrap.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/runtime.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/daemon.hpp"

namespace epistrad_process_test {
namespace {

namespace fs = std::filesystem;

// A status of -1 stays when the child could not be spawned or waiting gave no exit code, so such a
// run can match neither 0 nor 2 in the table below.
struct EpistradRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `epistrad` with `args`, standard error into a file, no input.
EpistradRun run_epistrad(const std::vector<std::string>& args) {
  // Holds the standard error file. It has to outlive the child, because the file is read back only
  // after the run, and it is removed when this function returns.
  cvn::test::TempDir dir;
  const fs::path err = dir.path() / "stderr";
  // The first "sh" fills the shell's $0 and the file name its $1; after the shift "$@" is the
  // daemon and its arguments, each still one word. With exec the daemon replaces the shell, so the
  // status waited for is its own.
  std::vector<std::string> argv{"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", err.string(), EPISTRAD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  cvn::platform::Runtime rt(cvn::test::small_runtime());
  EpistradRun run = rt.block_on([](std::vector<std::string> argv) -> asio::awaitable<EpistradRun> {
    auto child = co_await cvn::platform::ChildProcess::spawn(std::move(argv),
                                                             cvn::platform::SpawnOptions{.in = cvn::platform::Stdio::Discard});
    if (!child) co_return EpistradRun{};
    EpistradRun r;
    // Standard output is read to its end before the wait: a child blocked on a full pipe would
    // never exit. Standard error goes to a file, so no second pipe needs draining.
    r.out = co_await cvn::test::read_all(*child->take_stdout());
    auto st = co_await child->wait();
    if (st && st->code) r.status = *st->code;
    co_return r;
  }(std::move(argv)));
  const auto bytes = cvn::test::get_file(err);
  run.err.assign(bytes.begin(), bytes.end());
  return run;
}

std::string golden() {
  const auto bytes = cvn::test::get_file(fs::path(CVN_SOURCE_DIR) / "tests/epistra/daemon/example_config.golden");
  return std::string(bytes.begin(), bytes.end());
}

// The print-and-exit answers come before logging, directories or modes: nothing else is printed.
TEST(EpistradProgram, PrintAndExitAnswers) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact; "*" for any
    bool err_empty;
  };
  // Rows with several options fix which one wins: --exampleconfig over --status and the migration,
  // --version over --exampleconfig. Wrong usage gives status 2, with nothing on standard output.
  const std::vector<Case> cases = {
      {{"--exampleconfig", "-v", "--status"}, 0, golden(), true},
      {{"--exampleconfig", "--migrate-propagation-store", "--relay-writers-stopped", "-c", "/nonexistent"}, 0,
       golden(), true},
      {{"-V"}, 0, "epistrad 1.4.0\n", true},
      {{"--version", "--exampleconfig"}, 0, "epistrad 1.4.0\n", true},
      {{"--send", "a", "b", "c"}, 2, "", false},
      {{"--send-method", "teleport"}, 2, "", false},
      {{"--help"}, 0, "*", true},
  };
  for (const auto& c : cases) {
    const EpistradRun r = run_epistrad(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.front();
    if (c.out != "*") {
      EXPECT_EQ(r.out, c.out) << c.args.front();
    }
    // Checked both ways: a usage error must explain itself on standard error, and a successful
    // answer must leave it empty.
    EXPECT_EQ(r.err.empty(), c.err_empty) << c.args.front() << ": " << r.err;
  }
  const EpistradRun help = run_epistrad({"-h"});
  EXPECT_NE(help.out.find("EPISTRA Propagation Daemon"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--send-fields-json '{\"1\":\"aGVsbG8=\",\"42\":\"AAECA/8=\"}'"), std::string::npos);
  const EpistradRun method = run_epistrad({"--send-method", "teleport"});
  EXPECT_NE(method.err.find("opportunistic,direct,propagated"), std::string::npos) << method.err;
}

// The built-in fall-back is the stack's own default configuration.
TEST(EpistradProgram, DefaultTextIsTheStacksDefault) {
  // The two constants are named separately, so a change to the text of only one of them shows up
  // here.
  EXPECT_EQ(epistra::daemon::kDefaultConfigText, cvn::node::kDefaultConfigText);
}

}  // namespace
}  // namespace epistrad_process_test
