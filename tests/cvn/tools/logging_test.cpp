/*
 * Checks how the log level is worked out, how two logging settings are read from a configuration
 * file, and what the installed tracer writes. The level cases pass numbers straight to log_level,
 * while the file cases rewrite one config file and read it again after each change. The tracing
 * cases install a writer that collects lines and compare the text it received. They depend on
 * process-wide state that the first init_tracing call fixes.
 */
#include "cvn/tools/logging.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cvn/test/support.hpp"

namespace cvn::tools::logging_test {
namespace {

namespace log = platform::log;
using log::Level;

void write_config(const std::filesystem::path& dir, const std::string& text) {
  test::put_file(dir / "config", ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ToolsLogLevel, ConfiguredLevelShiftedByTheCommandLine) {
  struct Case {
    std::optional<std::int64_t> configured;
    std::uint8_t verbose;
    std::uint8_t quiet;
    bool service;
    Level want;
  };
  // The effective number is configured plus verbose minus quiet: 4 + 2 = 6 gives Debug, 4 - 2 = 2
  // gives Warn, 4 - 3 = 1 gives Error and 6 + 1 = 7 gives Trace. Numbers past either end stay at
  // Error or Trace, as -5 and 9 show.
  const std::vector<Case> cases = {
      {std::nullopt, 0, 0, false, Level::Info},
      {4, 2, 0, false, Level::Debug},
      {4, 0, 3, false, Level::Error},
      {4, 0, 2, false, Level::Warn},
      {-5, 0, 0, false, Level::Error},
      {9, 0, 0, false, Level::Trace},
      {4, 2, 0, true, Level::Info},    // service mode ignores -v and -q
      {4, 0, 255, true, Level::Info},
      {6, 1, 0, false, Level::Trace},
      // Only the low 32 bits count: 2^32 + 5 is 5, 2^32 - 1 is -1.
      {(std::int64_t{1} << 32) + 5, 0, 0, false, Level::Debug},
      {(std::int64_t{1} << 32) - 1, 0, 0, false, Level::Error},
      // The largest 32-bit level plus -v stays large instead of wrapping to errors only.
      {2147483647, 255, 0, false, Level::Trace},
      {-2147483647 - 1, 0, 255, false, Level::Error},
  };
  for (const auto& c : cases) {
    // In the failure text -999 stands for no configured level, and the counts are cast to int
    // because a uint8_t would print as a character.
    EXPECT_EQ(log_level(c.configured, c.verbose, c.quiet, c.service), c.want)
        << c.configured.value_or(-999) << " v" << int(c.verbose) << " q" << int(c.quiet) << " s" << c.service;
  }
}

TEST(ToolsLogLevel, ReadFromTheConfigurationFile) {
  test::TempDir dir;
  EXPECT_EQ(read_config_loglevel(dir.path()), std::nullopt);  // no file
  EXPECT_TRUE(config_log_timestamps(dir.path()));
  write_config(dir.path(), "[logging]\nloglevel = 6\nlogtimestamps = off\n");
  EXPECT_EQ(read_config_loglevel(dir.path()), 6);
  EXPECT_FALSE(config_log_timestamps(dir.path()));
  // A value that cannot be understood counts as not set, so the level is absent and timestamps
  // fall back to on.
  write_config(dir.path(), "[logging]\nloglevel = abc\nlogtimestamps = maybe\n");
  EXPECT_EQ(read_config_loglevel(dir.path()), std::nullopt);
  EXPECT_TRUE(config_log_timestamps(dir.path()));
  write_config(dir.path(), "[logging]\nlogtimestamps = NO\n");
  EXPECT_FALSE(config_log_timestamps(dir.path()));
  // The repeated key spoils the whole file, so even the valid logtimestamps = no is disregarded
  // and the default returns.
  write_config(dir.path(), "[logging]\nloglevel = 7\nloglevel = 7\nlogtimestamps = no\n");  // does not parse
  EXPECT_EQ(read_config_loglevel(dir.path()), std::nullopt);
  EXPECT_TRUE(config_log_timestamps(dir.path()));
  // The settings record's reading: the largest number is the most verbose level, not the low bits
  // of it (-1, errors only).
  write_config(dir.path(), "[logging]\nloglevel = 9223372036854775807\n");
  EXPECT_EQ(read_config_loglevel(dir.path()), 7);
  EXPECT_EQ(log_level(read_config_loglevel(dir.path()), 0, 0, false), log_level(7, 0, 0, false));
  EXPECT_NE(log_level(read_config_loglevel(dir.path()), 0, 0, false), log_level(-1, 0, 0, false));
}

struct CollectingWriter : log::Writer {
  std::mutex mu;
  std::vector<std::string> lines;
  std::expected<void, platform::IoError> write_all(ByteSpan line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line.begin(), line.end());
    return {};
  }
};

// Each case runs in its own process, so this installation is the process's first.
TEST(ToolsInitTracing, InstallsOnceWithColourAndUtcTimestamps) {
  auto first = std::make_shared<CollectingWriter>();
  init_tracing(Level::Debug, true, true, first);
  // A field value containing a space is written in quotes; the plain number in the next test is
  // not.
  log::debug("hello", {{"peer", "a b"}});
  log::trace("filtered");

  auto second = std::make_shared<CollectingWriter>();
  init_tracing(Level::Trace, false, false, second);  // ignored
  log::trace("still filtered");
  log::warn("again");

  EXPECT_TRUE(second->lines.empty());
  // Had the second call lowered the filter to Trace, "still filtered" would be a third line here.
  ASSERT_EQ(first->lines.size(), 2u);
  const std::string& line = first->lines[0];
  // "2024-05-01T12:00:00.123456Z \x1b[34mdebug\x1b[0m hello peer=\"a b\"\n"
  ASSERT_GT(line.size(), 28u) << line;
  // The timestamp is 27 characters long: ten for the date, T at index 10, the time, a dot at 19,
  // six digits and Z at 26. Only its shape is checked, because the time itself changes from run to
  // run.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_EQ(line.substr(27), " \x1b[34mdebug\x1b[0m hello peer=\"a b\"\n");
  EXPECT_EQ(first->lines[1].substr(27), " \x1b[33mwarning\x1b[0m again\n");
}

TEST(ToolsInitTracing, PlainLinesWithoutTimestamps) {
  auto writer = std::make_shared<CollectingWriter>();
  init_tracing(Level::Info, false, false, writer);
  log::info("plain", {{"n", 1}});
  ASSERT_EQ(writer->lines.size(), 1u);
  // With colour and timestamps off the line starts directly with the level name.
  EXPECT_EQ(writer->lines[0], "info plain n=1\n");
}

}  // namespace
}  // namespace cvn::tools::logging_test
