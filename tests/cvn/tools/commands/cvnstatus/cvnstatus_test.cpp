// The status tool's main flow without a daemon: validation, the log level, the monitor's sleep, and
// what a run prints and gives before it would reach the network.
#include "cvn/tools/commands/cvnstatus/cvnstatus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/platform/runtime.hpp"

namespace cvn::tools::cvnstatus::cvnstatus_test {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;

// Only parsing must succeed here. Values that validate_args refuses, such as an interval of 0,
// still come back as ordinary Args for the tests below.
Args parse_ok(const std::vector<std::string>& argv) {
  auto a = Args::try_parse(argv);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text);
  return a ? *a : Args{};
}

// What one run left behind: its exit status and copies of both output texts, which outlive the
// streams they were written to.
struct Printed {
  std::uint8_t status;
  std::string out;
  std::string err;
};

// Runs the whole flow in-process with string streams in place of the terminal. The runtime is
// declared after the streams and the console, so it is destroyed before them.
Printed run_args(const std::vector<std::string>& argv) {
  std::ostringstream out;
  std::ostringstream err;
  Console console{out, err};
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  // block_on returns only when the run has ended, so the texts are complete when read, and the
  // temporary Args lives until the end of this statement.
  const std::uint8_t status = rt.block_on(run(parse_ok(argv), console));
  return Printed{status, out.str(), err.str()};
}

// Fixes the order of the checks: sort name, then interval, then local-only options against
// `--remote`. Cases with several mistakes expect only the earliest one's text. The texts carry no
// `cvnstatus: ` prefix here, though a run prints one.
TEST(StatusValidate, FirstFailingCheckGivesItsText) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: valid
  };
  const std::string interval = "--monitor-interval must be a finite number greater than 0";
  const std::string local_only = "--discovered/-D is local-only and cannot be combined with --remote";
  // `RATE` passes, so upper case is accepted for a sort key. NaN and -0 are refused like 0, since
  // neither compares greater than 0.
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{"-s", "RATE", "-I", "1e-3"}, ""},
           {{"-I", "4.9e-324"}, ""},  // the smallest subnormal passes
           {{"-s", "bogus"},
            "--sort must be one of rate, traffic, rx, tx, rxs, txs, announces, arx, atx, prx, ptx or held; got bogus"},
           // The sort check comes first.
           {{"-s", "bogus", "-I", "0", "-d", "-R", "x"},
            "--sort must be one of rate, traffic, rx, tx, rxs, txs, announces, arx, atx, prx, ptx or held; got bogus"},
           {{"-I", "0"}, interval},
           {{"--monitor-interval=-1"}, interval},
           {{"-I", "inf"}, interval},
           {{"-I", "nan"}, interval},
           {{"-I", "-0"}, interval},
           {{"-I", "0", "-D", "-R", "x"}, interval},
           {{"-d", "-R", "x"}, local_only},
           {{"-D", "-R", "x"}, local_only},
           {{"-d", "-D"}, ""},
       }) {
    auto v = validate_args(parse_ok(c.argv));
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.argv.size() << ": " << (v ? "" : v.error());
    } else {
      ASSERT_FALSE(v.has_value()) << c.error;
      EXPECT_EQ(v.error(), c.error);
    }
  }
}

// The difference picks the level: below 0 is Error, 0 is Warn, 1 is Info, 2 or more is Debug. It
// has to be signed: in 8 bits 0 - 255 would wrap to 1 and give Info instead of Error.
TEST(StatusLogLevel, VerboseMinusQuiet) {
  struct Case {
    std::uint8_t verbose, quiet;
    log::Level level;
  };
  for (const Case& c : std::vector<Case>{{0, 0, log::Level::Warn},
                                         {1, 1, log::Level::Warn},
                                         {0, 1, log::Level::Error},
                                         {0, 255, log::Level::Error},
                                         {1, 0, log::Level::Info},
                                         {2, 0, log::Level::Debug},
                                         {3, 1, log::Level::Debug},
                                         {5, 0, log::Level::Debug},
                                         {255, 0, log::Level::Debug}}) {
    // The casts make the counts print as numbers; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(cvnstatus_log_level(c.verbose, c.quiet), c.level) << int{c.verbose} << " " << int{c.quiet};
  }
}

// The expected sleep is the interval less the time the pass took, but at least 0.2 seconds, a
// fixed floor and not a fifth of the interval. With 1.5 s gone of 2 s, 0.5 s remain; with 3 s gone
// of 1 s the rest is negative and the floor applies. NaN gets the floor too.
TEST(StatusMonitorSleep, RestOfTheIntervalNeverBelowAFifth) {
  struct Case {
    platform::Duration elapsed;
    double interval;
    platform::Duration sleep;
  };
  for (const Case& c : std::vector<Case>{
           {0s, 1.0, 1s},
           {250ms, 1.0, 750ms},
           {0s, 0.05, 200ms},   // -I 0.05 still sleeps 0.2 s
           {3s, 1.0, 200ms},    // a pass longer than the interval
           {800ms, 1.0, 200ms}, // exactly 0.2 s left is not more than the floor
           {1500ms, 2.0, 500ms},
           {0s, std::nan(""), 200ms},
           {0s, 1e300, platform::Duration::max()},  // beyond any duration: the largest one
       }) {
    EXPECT_EQ(monitor_sleep(c.elapsed, c.interval), c.sleep) << c.elapsed.count() << " " << c.interval;
  }
}

// Every value here parses, yet several would fail validation, so status 0 shows that the version
// is printed before validate_args has a say.
TEST(StatusRun, VersionWinsOverEverythingElse) {
  auto r = run_args({"--version", "--monitor-interval", "0", "-s", "bogus", "-d", "-R", "nothex"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "cvnstatus 1.4.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(StatusRun, ValidationErrorsExitTwoBeforeAnythingElse) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"-s", "bogus"}, {"-m", "-s", "bogus"}, {"-R", "00", "-s", "bogus"}, {"-I", "nan"}, {"-D", "-R", "x"}}) {
    auto r = run_args(argv);
    EXPECT_EQ(r.status, 2) << argv[0];
    // Empty output also covers the `-m` case: the monitor must not clear the screen before its
    // arguments pass.
    EXPECT_EQ(r.out, "") << argv[0];
    EXPECT_TRUE(r.err.starts_with("cvnstatus: --")) << r.err;
    // The first newline is also the last character, so the error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::cvnstatus_test
