// Starting child processes without a shell, with no async runtime: how a child ended, the streams
// it gets, the start shared with `ChildProcess`, and a blocking run that collects a bounded output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"

namespace cvn::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  // "exit status: N", or "signal: N (SIGNAME)" (the number alone for a signal without a name).
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Where one of the child's standard streams goes: a new pipe this process holds, this process's
// own stream (a program that shares the terminal), or /dev/null.
enum class Stdio : std::uint8_t { Pipe, Inherit, Discard };

// One environment variable the child gets on top of this process's environment (replacing a
// variable of the same name).
struct EnvVar {
  std::string name;
  std::string value;
};

struct SpawnOptions {
  Stdio in = Stdio::Pipe;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Inherit;  // Inherit or Discard; nothing reads a piped standard error
  std::optional<EnvVar> env = std::nullopt;
};

// What `run_bounded_output` collected: the child's whole standard output and how it ended.
struct BoundedOutput {
  Bytes output;
  ExitStatus status;
};

// Why `run_bounded_output` gave no output: the start failed, reading failed, the output ran past
// the bound, or waiting for the child failed. The child is killed and reaped on a read failure or
// an overflow.
struct BoundedOutputError {
  enum class Stage : std::uint8_t { Start, Read, Overflow, Wait };
  Stage stage;
  IoError error;  // the operating system's error; InvalidData "output exceeds its bound" for Overflow
};

// Starts argv[0] like `ChildProcess::spawn` (PATH look-up, no shell, default signal dispositions,
// no descriptor but the standard ones) with standard input inherited, standard output on a pipe
// and standard error discarded, and blocks the calling thread: reads at most `bound` + 1 bytes of
// output until its end, then waits for the child.
std::expected<BoundedOutput, BoundedOutputError> run_bounded_output(std::vector<std::string> argv,
                                                                    std::size_t bound);

namespace detail {

// Refuses what cannot be started as asked: an empty command, a word holding a NUL byte, a piped
// standard error, an invalid environment variable.
std::expected<void, IoError> check_command(const std::vector<std::string>& argv, const SpawnOptions& options);
// Starts the child with its streams as `options` says (`in_r`/`out_w`: the child's ends of the
// pipes, or -1). Only posix_spawnp runs between fork and exec, so this is safe from any thread.
std::expected<pid_t, IoError> start_child(std::vector<std::string>& argv, const SpawnOptions& options, int in_r,
                                          int out_w);
// Blocks until the child ends and reaps it.
std::expected<ExitStatus, IoError> wait_child(pid_t pid);

}  // namespace detail

}  // namespace cvn::platform
