/*
 * Turns a CLI11 parse into a plain value: parse_cli catches the parser's exceptions and returns a
 * status with its text, which report_cli_exit prints and hands back as the exit status.
 */
#include "cvn/tools/cli.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace cvn::tools {

std::optional<CliExit> parse_cli(CLI::App& app, const std::vector<std::string>& args) {
  // The parser takes its arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // Help requests derive from ParseError too, so the general handler has to stay last.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help()};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, app.help("", CLI::AppFormatMode::All)};
  } catch (const CLI::ParseError& e) {
    return CliExit{2, CLI::FailureMessage::simple(&app, e)};
  }
  return std::nullopt;
}

int report_cli_exit(const CliExit& exit) {
  std::FILE* stream = exit.status == 0 ? stdout : stderr;
  std::fputs(exit.text.c_str(), stream);
  std::fflush(stream);
  return exit.status;
}

}  // namespace cvn::tools
