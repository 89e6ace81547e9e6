// Helpers shared by the test binaries: temporary directories and running the system Python.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/platform/bytes.hpp"

namespace cvn::test {

// A fresh directory under the system temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs `/usr/bin/python3 <script> <args>`; the script path is relative to tests/tools/.
CommandResult run_python(const std::string& script, const std::string& args = "");

// Runs a command line through the shell, capturing its output (tests only; arguments are ours).
CommandResult run_command(const std::string& command);

// A command started through the shell whose output is read line by line while it runs (a peer
// process that prints its address first). The destructor waits for it to end.
class RunningCommand {
 public:
  explicit RunningCommand(const std::string& command);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  bool started() const { return pipe_ != nullptr; }
  // The next line without its newline; empty at end of output.
  std::string read_line();
  // Waits for the command to end: the rest of its output and its exit code.
  CommandResult finish();

 private:
  FILE* pipe_ = nullptr;
};

// Starts `/usr/bin/python3 <script> <args>` (script relative to tests/tools/) as a RunningCommand.
std::unique_ptr<RunningCommand> start_python(const std::string& script, const std::string& args = "");

// Whole-file helpers for fixtures (no bound: test files are ours).
cvn::Bytes get_file(const std::filesystem::path& p);
void put_file(const std::filesystem::path& p, cvn::ByteSpan content);
// The same for text (configuration files, hooks, logs).
std::string file_text(const std::filesystem::path& p);
std::vector<std::string> file_lines(const std::filesystem::path& p);
void put_text(const std::filesystem::path& p, std::string_view text);

// `s` without trailing newlines, carriage returns and spaces (command output).
std::string trimmed(std::string s);

}  // namespace cvn::test
