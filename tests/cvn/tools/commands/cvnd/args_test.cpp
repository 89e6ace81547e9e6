/*
 * Checks how the cvnd command line becomes an Args value, with the config ifac-units subcommand
 * held in its optional command field. A rejected line and a help request both come back as the
 * error, with a status and a text, so the status tells them apart. Repeated or absent interface
 * names pass through the parser unchanged.
 */
#include "cvn/tools/commands/cvnd/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::tools::cvnd::args_test {
namespace {

using ifac_migration::Units;

TEST(CvndArgs, OptionsReachTheirFields) {
  // -v and -vv add up to 3 in one counter.
  auto a = Args::try_parse({"-c", "/tmp/cfg", "-v", "-vv", "-q", "-s", "-i", "--exampleconfig", "--version"});
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->config, "/tmp/cfg");
  EXPECT_EQ(a->verbose, 3);
  EXPECT_EQ(a->quiet, 1);
  EXPECT_TRUE(a->service && a->interactive && a->exampleconfig && a->version);
  EXPECT_FALSE(a->command);

  // An empty command line is valid: it parses to unset options and a verbose count of 0.
  auto none = Args::try_parse({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->config || none->command || none->service || none->interactive || none->version);
  EXPECT_EQ(none->verbose, 0);

  auto longs = Args::try_parse({"--config", "d", "--verbose", "--quiet", "--quiet", "--service", "--interactive"});
  ASSERT_TRUE(longs);
  EXPECT_EQ(longs->config, "d");
  EXPECT_EQ(longs->verbose, 1);
  EXPECT_EQ(longs->quiet, 2);
  EXPECT_TRUE(longs->service && longs->interactive);
}

TEST(CvndArgs, IfacUnitsSubcommand) {
  // -s stands before the subcommand and belongs to the outer Args; --interface may repeat with
  // other options in between, and its values keep their order.
  auto a = Args::try_parse({"-s", "config", "ifac-units", "--interface", "B", "--source-units", "bits", "--interface",
                            "A", "--interface", "B", "--write"});
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_TRUE(a->service);
  ASSERT_TRUE(a->command);
  const auto& u = a->command->ifac_units;
  EXPECT_EQ(u.interfaces, (std::vector<std::string>{"B", "A", "B"}));  // the planner takes each once
  EXPECT_EQ(u.units, Units::Bits);
  EXPECT_TRUE(u.apply);

  // Without --write the parse still succeeds, with apply left false.
  auto preview = Args::try_parse({"config", "ifac-units", "--source-units", "bytes"});
  ASSERT_TRUE(preview) << preview.error().text;
  ASSERT_TRUE(preview->command);
  EXPECT_TRUE(preview->command->ifac_units.interfaces.empty());  // refused later, by the planner
  EXPECT_EQ(preview->command->ifac_units.units, Units::Bytes);
  EXPECT_FALSE(preview->command->ifac_units.apply);
}

// Rejected command lines exit 2; help exits 0 with the page on standard output.
TEST(CvndArgs, RejectedCommandLinesAndHelp) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // Neither config alone nor ifac-units without --source-units is accepted, so there is no default
  // for either. Help wins over that requirement: the last case omits --source-units and still
  // exits 0.
  const std::vector<Case> cases = {
      {{"-V"}, 2},
      {{"--bogus"}, 2},
      {{"-x"}, 2},
      {{"extra"}, 2},
      {{"-c"}, 2},
      {{"config"}, 2},
      {{"config", "ifac-units"}, 2},
      {{"config", "ifac-units", "--source-units", "nibbles"}, 2},
      {{"config", "ifac-units", "--source-units"}, 2},
      {{"config", "other"}, 2},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"config", "ifac-units", "--help"}, 0},
  };
  for (const auto& c : cases) {
    auto a = Args::try_parse(c.argv);
    std::string line;
    for (const auto& s : c.argv) line += s + " ";
    // Has to be fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(a) << line;
    EXPECT_EQ(a.error().status, c.status) << line;
    EXPECT_FALSE(a.error().text.empty()) << line;
  }
  auto help = Args::try_parse({"--help"});
  EXPECT_NE(help.error().text.find("Corvane Network Stack Daemon"), std::string::npos) << help.error().text;
  EXPECT_NE(help.error().text.find("--exampleconfig"), std::string::npos);
  auto sub_help = Args::try_parse({"config", "ifac-units", "--help"});
  EXPECT_NE(sub_help.error().text.find("--source-units"), std::string::npos) << sub_help.error().text;
}

}  // namespace
}  // namespace cvn::tools::cvnd::args_test
