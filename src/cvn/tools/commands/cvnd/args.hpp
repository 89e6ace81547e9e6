// The stack daemon's command line: one record per process, built once by the parser and read-only
// afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/tools/cli.hpp"
#include "cvn/tools/commands/cvnd/ifac_migration.hpp"

namespace cvn::tools::cvnd {

// Printed by --version, logged at start-up.
inline constexpr std::string_view kVersion = "1.4.0";

struct Args {
  std::optional<std::string> config;
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
  bool service = false;
  bool interactive = false;
  bool exampleconfig = false;
  bool version = false;
  std::optional<ifac_migration::Command> command;

  // What the parser gives instead of a record: the help page or a rejected command line.
  using Exit = CliExit;

  // Parses the arguments after the program name.
  static std::expected<Args, Exit> try_parse(const std::vector<std::string>& args);
};

}  // namespace cvn::tools::cvnd
