/*
 * Checks how the status tool's command line becomes an Args value, without running the tool.
 * Argument lists that should parse go through parse_ok, which hands back the parsed fields. Lists
 * that should stop the tool go to Args::try_parse directly, and the tests read the exit status and
 * text from its error side. Help takes that same path with status 0, while real mistakes carry
 * status 2. Values that parse but make no sense, such as a negative interval, are expected to pass
 * here.
 */
#include "cvn/tools/commands/cvnstatus/args.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace cvn::tools::cvnstatus::args_test {
namespace {

// A failed parse is recorded with the parser's own text and then replaced by default Args, so the
// calling test goes on and may report further mismatches that follow from the first one.
Args parse_ok(const std::vector<std::string>& argv) {
  auto a = Args::try_parse(argv);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text);
  return a ? *a : Args{};
}

TEST(StatusArgs, NoArgumentsGiveEveryDefault) {
  Args a = parse_ok({});
  EXPECT_FALSE(a.all || a.announce_stats || a.pr_stats || a.link_stats || a.burst || a.totals || a.reverse ||
               a.json || a.discovered || a.discovered_details || a.monitor || a.version);
  // These are optionals: an option left out stays empty, which differs from one given a zero
  // value, as `--timeout=0` below shows.
  EXPECT_FALSE(a.sort || a.config || a.remote || a.identity || a.timeout || a.filter);
  EXPECT_EQ(a.monitor_interval, 1.0);
  EXPECT_EQ(a.verbose, 0);
  EXPECT_EQ(a.quiet, 0);
}

TEST(StatusArgs, EveryOptionReachesItsField) {
  // Short spellings, each value in its own argument. The wait is 2^64 - 1, the largest 64-bit
  // value, and the bare word at the end becomes the filter.
  Args a = parse_ok({"-a", "-A", "-P", "-l", "-B", "-t", "-s", "RATE", "-r", "-j", "-c", "/tmp/cfg", "-R",
                     "00112233445566778899aabbccddeeff", "-i", "/tmp/id", "-w", "18446744073709551615", "-d", "-D",
                     "-m", "-I", "2.5", "--version", "eth"});
  EXPECT_TRUE(a.all && a.announce_stats && a.pr_stats && a.link_stats && a.burst && a.totals && a.reverse &&
              a.json && a.discovered && a.discovered_details && a.monitor && a.version);
  EXPECT_EQ(a.sort, "RATE");
  EXPECT_EQ(a.config, "/tmp/cfg");
  EXPECT_EQ(a.remote, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(a.identity, std::filesystem::path("/tmp/id"));
  EXPECT_EQ(a.timeout, UINT64_MAX);
  EXPECT_EQ(a.monitor_interval, 2.5);
  EXPECT_EQ(a.filter, "eth");

  // Long spellings, mixing `--name=value` with `--name value`, since both forms must reach the
  // same field.
  Args b = parse_ok({"--all", "--announce-stats", "--pr-stats", "--link-stats", "--burst", "--totals",
                     "--sort=traffic", "--reverse", "--json", "--config", "c", "--remote=r", "--identity", "i",
                     "--timeout=0", "--discovered", "--monitor", "--monitor-interval=1e-3"});
  EXPECT_TRUE(b.all && b.announce_stats && b.pr_stats && b.link_stats && b.burst && b.totals && b.reverse &&
              b.json && b.discovered && b.monitor);
  EXPECT_EQ(b.sort, "traffic");
  EXPECT_EQ(b.timeout, 0u);
  EXPECT_EQ(b.monitor_interval, 1e-3);
}

TEST(StatusArgs, CountsAddUpAndStopAt255) {
  Args a = parse_ok({"-vvv", "-q"});
  EXPECT_EQ(a.verbose, 3);
  EXPECT_EQ(a.quiet, 1);
  Args b = parse_ok({"-v", "-v", "-qq"});
  EXPECT_EQ(b.verbose, 2);
  EXPECT_EQ(b.quiet, 2);
  // One argument holding 300 flags. The count must stick at 255; an 8-bit counter that wrapped
  // would show 300 - 256 = 44.
  Args c = parse_ok({"-" + std::string(300, 'v')});
  EXPECT_EQ(c.verbose, 255);
}

TEST(StatusArgs, MonitorIntervalTakesTheWordsThatValidationRefusesLater) {
  EXPECT_TRUE(std::isinf(parse_ok({"-I", "inf"}).monitor_interval));
  EXPECT_TRUE(std::isnan(parse_ok({"--monitor-interval", "nan"}).monitor_interval));
  EXPECT_EQ(parse_ok({"--monitor-interval=-1"}).monitor_interval, -1.0);
  EXPECT_EQ(parse_ok({"-I", "0"}).monitor_interval, 0.0);
  EXPECT_EQ(parse_ok({"-I", "+2"}).monitor_interval, 2.0);
  // 1e400 lies above the largest double (about 1.8e308) and becomes infinity; 1e-400 lies below
  // the smallest subnormal and becomes 0. Neither is a parse error.
  EXPECT_TRUE(std::isinf(parse_ok({"-I", "1e400"}).monitor_interval));
  EXPECT_EQ(parse_ok({"-I", "1e-400"}).monitor_interval, 0.0);
}

// Out of a double's range, the side is the number's magnitude, not whether an exponent is written
// or which sign it has.
TEST(StatusArgs, MonitorIntervalOutOfRangeRoundsToTheNearerEnd) {
  // The three values are 1e-401, 1e490 (500 zeros less 10) and 1e-491 (1e-501 times 1e10), so the
  // sign of a written exponent points the wrong way in the last two.
  const std::string tiny_without_exponent = "0." + std::string(400, '0') + "1";
  const std::string huge_with_negative_exponent = "1" + std::string(500, '0') + "e-10";
  const std::string tiny_with_positive_exponent = "0." + std::string(500, '0') + "1e+10";
  EXPECT_EQ(parse_ok({"-I", tiny_without_exponent}).monitor_interval, 0.0);
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus survived the rounding to zero.
  EXPECT_TRUE(std::signbit(parse_ok({"-I", "-" + tiny_without_exponent}).monitor_interval));
  EXPECT_EQ(parse_ok({"-I", tiny_with_positive_exponent}).monitor_interval, 0.0);
  EXPECT_EQ(parse_ok({"-I", huge_with_negative_exponent}).monitor_interval, HUGE_VAL);
  EXPECT_EQ(parse_ok({"-I", "-" + huge_with_negative_exponent}).monitor_interval, -HUGE_VAL);
  EXPECT_EQ(parse_ok({"-I", "1" + std::string(400, '0')}).monitor_interval, HUGE_VAL);
}

TEST(StatusArgs, CommandLineErrorsExitTwoOnStandardError) {
  // Unknown options, a missing value, waits that are no unsigned 64-bit integer (the third is
  // 2^64, one too many), a word as interval, a second filter, and repeats. A repeat counts even
  // across spellings, as with `-j --json`; only `-v` and `-q` are shown to add up.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},         {"-x"},          {"-s"},          {"-w", "-5"},       {"-w", "1.5"},
      {"-w", "18446744073709551616"},      {"-w", ""},      {"-I", "fast"},     {"a", "b"},
      {"-a", "-a"},        {"-j", "--json"}, {"-s", "rate", "-s", "tx"},       {"-D", "-D"},
  };
  for (const auto& argv : bad) {
    auto a = Args::try_parse(argv);
    // Fatal on purpose: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(a.has_value()) << argv.front();
    EXPECT_EQ(a.error().status, 2) << argv.front();
    EXPECT_NE(a.error().text.find("--help"), std::string::npos) << a.error().text;
  }
}

TEST(StatusArgs, HelpPageListsEveryOptionAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto a = Args::try_parse({flag});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().status, 0);
    const std::string& page = a.error().text;
    for (const char* part : {"Corvane interface status", "cvnstatus", "FILTER", "SORT", "MONITOR_INTERVAL",
                             "Refresh interval for monitor mode, in seconds", "--announce-stats", "-D",
                             "Print version and exit", "Decrease verbosity"}) {
      EXPECT_NE(page.find(part), std::string::npos) << part << "\n" << page;
    }
    // The version option has no short form, so no `-V,` entry may appear on the page.
    EXPECT_EQ(page.find("-V,"), std::string::npos);
  }
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::args_test
