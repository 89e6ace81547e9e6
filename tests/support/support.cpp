/*
 * Gives tests scratch directories, shell commands and small file helpers. run_command runs a
 * command to its end, while RunningCommand keeps the pipe open so that a test can read single
 * lines before finish collects the rest and the exit code. The Python variants only build a
 * command line for these two. Script names and arguments reach the shell as text, so args is split
 * and expanded there.
 */
#include "cvn/test/support.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace cvn::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvn-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec; an exception leaving a destructor
  // would end the program.
  std::filesystem::remove_all(path_, ec);
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  // A command ended by a signal has no exit status and yields -1, whereas exit 3 yields 3.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CommandResult run_python(const std::string& script, const std::string& args) {
  return run_command("/usr/bin/python3 '" CVN_TEST_TOOLS_DIR "/" + script + "' " + args);
}

RunningCommand::RunningCommand(const std::string& command) {
  std::string full = command + " 2>&1";
  pipe_ = ::popen(full.c_str(), "r");
}

RunningCommand::~RunningCommand() { (void)finish(); }

// An empty string can mean a blank line, the end of output or a pipe that never opened.
std::string RunningCommand::read_line() {
  std::string line;
  if (pipe_ == nullptr) return line;
  int c;
  while ((c = std::fgetc(pipe_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return line;
}

// Returns only the output that read_line has not consumed, and blocks until the command closes its
// output and exits. Clearing pipe_ makes a second call, such as the destructor's, return an empty
// result instead of closing the pipe twice.
CommandResult RunningCommand::finish() {
  CommandResult result;
  if (pipe_ == nullptr) return result;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe_)) > 0) result.output.append(buf.data(), n);
  int status = ::pclose(pipe_);
  pipe_ = nullptr;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::unique_ptr<RunningCommand> start_python(const std::string& script, const std::string& args) {
  return std::make_unique<RunningCommand>("/usr/bin/python3 '" CVN_TEST_TOOLS_DIR "/" + script + "' " + args);
}

// A file that cannot be opened gives empty bytes, the same as an empty file.
cvn::Bytes get_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return cvn::Bytes(std::istreambuf_iterator<char>(in), {});
}

void put_file(const std::filesystem::path& p, cvn::ByteSpan content) {
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the function returns.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void put_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Only the end is trimmed, and tabs stay: " ok \r\n" becomes " ok".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace cvn::test
