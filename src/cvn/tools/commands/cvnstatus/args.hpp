// The command line of the status tool: one field per option, parsed once at start and read by
// every piece of the tool; nothing changes it afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cvn/tools/cli.hpp"

namespace cvn::tools::cvnstatus {

struct Args {
  bool all = false;
  bool announce_stats = false;
  bool pr_stats = false;
  bool link_stats = false;
  bool burst = false;
  bool totals = false;
  std::optional<std::string> sort;
  bool reverse = false;
  bool json = false;
  std::optional<std::string> config;
  std::optional<std::string> remote;
  std::optional<std::filesystem::path> identity;
  std::optional<std::uint64_t> timeout;
  bool discovered = false;
  bool discovered_details = false;
  bool monitor = false;
  double monitor_interval = 1.0;
  bool version = false;
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
  std::optional<std::string> filter;

  // What the parser gives instead of a record: the help page or a rejected command line.
  using Exit = CliExit;

  // Parses the arguments after the program name.
  static std::expected<Args, Exit> try_parse(const std::vector<std::string>& args);
  // Parses the process arguments; on help or a command-line error prints and ends the process.
  static Args parse(int argc, const char* const* argv);
};

}  // namespace cvn::tools::cvnstatus
