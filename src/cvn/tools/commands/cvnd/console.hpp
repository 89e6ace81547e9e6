// The stack daemon's interactive console: a small read-eval-print loop on standard input and
// output that answers a fixed set of names about the running instance. It changes nothing; its end
// ends the daemon.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/node/handle.hpp"

namespace cvn::tools::cvnd {

// The version the console's `__version__` name answers; the banner shows the program version.
inline constexpr std::string_view kConsoleVersion = "1.4.2";

// What the console knows of the instance, read once from the handle.
struct ConsoleFacts {
  node::InstanceMode mode = node::InstanceMode::Standalone;
  std::filesystem::path config_dir;
  std::string instance_name;
  bool unix_sockets = true;  // the shared instance is served over Unix sockets, not TCP

  static ConsoleFacts from_handle(const node::CorvaneHandle& handle);
};

// The answer to one input line (surrounding white space already removed): the text to write
// (without its line feed), nothing for an empty line, or `end` for the inputs that leave.
struct ConsoleAnswer {
  bool end = false;
  std::optional<std::string> text;
};
ConsoleAnswer console_answer(const ConsoleFacts& facts, std::string_view input);

// Writes the answer to one `print(...)`, argument already trimmed, followed by a line feed.
void write_interactive_print(std::FILE* out, const ConsoleFacts& facts, std::string_view argument);

// Banner, then the prompt loop until the console ends; every write and flush failure is ignored.
void run_console(const ConsoleFacts& facts, std::FILE* in, std::FILE* out);

// The console on standard input and output for a started runtime; blocks, so it runs as a job on
// the runtime's pool for blocking work.
void run_interactive_shell(const node::CorvaneHandle& handle);

}  // namespace cvn::tools::cvnd
