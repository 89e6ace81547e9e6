// Command-line parsing shared by the programs that answer help and rejections the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace cvn::tools {

// What a parse gives instead of a record: the help page (status 0, standard output) or a rejected
// command line with its usage hint (status 2, standard error).
struct CliExit {
  int status = 0;
  std::string text;
};

// Runs `app` over the arguments after the program name; nothing when they parsed.
std::optional<CliExit> parse_cli(CLI::App& app, const std::vector<std::string>& args);

// Writes the help page to standard output or the rejection to standard error; the exit status.
int report_cli_exit(const CliExit& exit);

}  // namespace cvn::tools
