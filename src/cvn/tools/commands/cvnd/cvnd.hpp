// The stack daemon's main flow: command line, print-and-exit answers, the offline configuration
// subcommand, log set-up, then the stack runtime. Owned by the stack daemon command; `bin/cvnd.cpp`
// only calls `run`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/config/config.hpp"
#include "cvn/tools/commands/cvnd/args.hpp"

namespace cvn::tools::cvnd {

// The log output of a run: standard output (with colours when it is a terminal), or in service
// mode the rotating `<configdir>/logfile` (the directory made first, an oversized file rotated
// first). Level and time stamps come from `file` (the defaults when null). A failure is the text to
// show after "cvnd: "; nothing was installed then.
std::expected<void, std::string> setup_logging(const Args& args, const std::filesystem::path& configdir,
                                               const config::Config* file);

// Builds the asynchronous runtime, sets up logging, starts the stack on the runtime, runs it (with
// the console when asked) until the shutdown signal, and drains it; the process exit status.
int run_stack(const Args& args, const std::filesystem::path& configdir);

// The whole program for the arguments after its name; the process exit status.
int run(const std::vector<std::string>& args);

}  // namespace cvn::tools::cvnd
