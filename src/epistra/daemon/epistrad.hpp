// The `epistrad` program's entry: the runtime it runs on, the command line, the print-and-exit
// answers, the log level and the directory search. Owned by epistra_daemon; `bin/epistrad.cpp` only
// calls `run`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cvn/platform/log.hpp"
#include "epistra/daemon/epistrad_cli.hpp"

namespace epistra::daemon::epistrad {

// The log level from the command line alone, first matching row: -v three times or more trace,
// twice debug, once information; -q once warning, more error; -s warning; else information.
cvn::platform::log::Level log_level(std::uint8_t verbose, std::uint8_t quiet, bool service);

// Installs the process's log output on standard output at `log_level`. A second installation is a
// broken invariant: "Unable to install global subscriber", then the process aborts.
void setup_logging(std::uint8_t verbose, std::uint8_t quiet, bool service);

// The whole program for the arguments after its name; the process exit status.
int run(const std::vector<std::string>& args);

}  // namespace epistra::daemon::epistrad
