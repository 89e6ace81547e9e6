// The status tool's entry and main loop: command line, version, validation, log set-up, then one of
// local once, remote once or monitor, ending with the exit status. Owned by the status tool;
// `bin/cvnstatus.cpp` only calls `run_program`.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/tools/commands/cvnstatus/args.hpp"
#include "cvn/tools/commands/cvnstatus/console.hpp"

namespace cvn::tools::cvnstatus {

inline constexpr std::string_view kVersion = "1.4.0";
// Erase in Display (whole screen), then Cursor Position (top left): written before each monitor pass.
inline constexpr std::string_view kClearScreen = "\x1b[2J\x1b[H";
// No pass of a monitor begins sooner than this after the one before.
inline constexpr double kShortestMonitorSleepSecs = 0.2;

// The first failing check's text: the sort key, the monitor interval, -d/-D with -R. No output.
std::expected<void, std::string> validate_args(const Args& args);

// d = verbose - quiet: below 0 errors only, 0 warnings, 1 information, 2 or more debug.
platform::log::Level cvnstatus_log_level(std::uint8_t verbose, std::uint8_t quiet);

// What is left of the interval after a pass that took `elapsed`, and never less than 0.2 s.
platform::Duration monitor_sleep(platform::Duration elapsed, double interval);

// The three ways of running; each gives the exit status.
asio::awaitable<std::uint8_t> run_local(Args args, Console& console);
asio::awaitable<std::uint8_t> run_remote(Args args, Console& console);
asio::awaitable<std::uint8_t> run_monitor(Args args, Console& console);

// The main task over parsed arguments: version, validation, log set-up, the way of running.
asio::awaitable<std::uint8_t> run(Args args, Console& console);

// The program for the arguments after its name: parses them, runs on a two-worker runtime and
// gives the process exit status.
int run_program(const std::vector<std::string>& arguments);

}  // namespace cvn::tools::cvnstatus
