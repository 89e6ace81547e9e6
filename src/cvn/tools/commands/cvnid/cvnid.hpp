// The identity tool's main flow: command line, version, log set-up, the exclusivity rules, the
// working identity, then every requested operation in a fixed order, ending with the first
// non-zero status. Owned by the identity tool; `bin/cvnid.cpp` only calls `run_program`.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/tools/commands/cvnid/args.hpp"
#include "cvn/tools/commands/cvnid/console.hpp"

namespace cvn::tools::cvnid {

inline constexpr std::string_view kVersion = "1.4.0";

// d = verbose - quiet: -3 or less errors only, -2 and -1 warnings, 0 information, 1 debug, 2 or
// more trace.
platform::log::Level cvnid_log_level(std::uint8_t verbose, std::uint8_t quiet);

// Whether the requested operations need a working identity.
bool identity_needed(const Args& args);

// Prints the destination hash of `aspects` under the working identity, or under the hash given
// with -i when there is none; 0, 8 or 9.
std::uint8_t hash_destination(const identity::Identity* identity, const std::optional<std::string>& identity_text,
                              const std::string& aspects, Console& console);

// One whole run of the tool over parsed arguments; the exit status.
asio::awaitable<std::uint8_t> run(Args args, Console& console);

// The program for the arguments after its name: parses them, runs on a two-worker runtime and
// gives the process exit status.
int run_program(const std::vector<std::string>& arguments);

}  // namespace cvn::tools::cvnid
