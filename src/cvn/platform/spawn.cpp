// The posix_spawnp start shared by every child process, blocking waits, and the bounded output run.
#include "cvn/platform/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <span>
#include <string_view>

extern char** environ;

namespace cvn::platform {

namespace {

// The environment of a child: this process's, with `extra` added in place of a variable of its name.
std::vector<std::string> spawn_child_environment(const EnvVar& extra) {
  std::vector<std::string> env;
  const std::string prefix = extra.name + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(prefix)) continue;
    env.emplace_back(*e);
  }
  env.push_back(prefix + extra.value);
  return env;
}

}  // namespace

namespace detail {

std::expected<pid_t, IoError> start_child(std::vector<std::string>& argv, const SpawnOptions& options, int in_r,
                                          int out_w) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // An inherited stream is left as it is: descriptors 0 to 2 survive the close below.
  if (options.in == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, in_r, STDIN_FILENO);
  if (options.in == Stdio::Discard) posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.out == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, out_w, STDOUT_FILENO);
  if (options.out == Stdio::Discard) posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.err == Stdio::Discard) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors the runtime's library opens without close-on-exec must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The child starts with default signal dispositions and an empty mask, whatever this process set.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> env;
  char** envp = environ;
  if (options.env) {
    env_text = spawn_child_environment(*options.env);
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    envp = env.data();
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return pid;
}

std::expected<void, IoError> check_command(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(IoError(IoError::Kind::InvalidInput, "empty command"));
  // exec ends each word at its first NUL: the program would run on a shorter word than was given.
  for (const auto& word : argv) {
    if (word.find('\0') != std::string::npos) {
      return std::unexpected(IoError(IoError::Kind::InvalidInput, "command word holds a NUL byte"));
    }
  }
  if (options.err == Stdio::Pipe) {
    return std::unexpected(IoError(IoError::Kind::InvalidInput, "standard error cannot be a pipe"));
  }
  if (options.env && (options.env->name.empty() || options.env->name.find('=') != std::string::npos ||
                      options.env->name.find('\0') != std::string::npos ||
                      options.env->value.find('\0') != std::string::npos)) {
    return std::unexpected(IoError(IoError::Kind::InvalidInput, "invalid environment variable"));
  }
  return {};
}

std::expected<ExitStatus, IoError> wait_child(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) == 0) {
      ExitStatus st;
      if (info.si_code == CLD_EXITED) st.code = info.si_status;
      else st.signal = info.si_status;
      return st;
    }
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

}  // namespace detail

std::expected<BoundedOutput, BoundedOutputError> run_bounded_output(std::vector<std::string> argv,
                                                                    std::size_t bound) {
  using Stage = BoundedOutputError::Stage;
  const SpawnOptions options{.in = Stdio::Inherit, .out = Stdio::Pipe, .err = Stdio::Discard};
  if (auto ok = detail::check_command(argv, options); !ok) return std::unexpected(BoundedOutputError{Stage::Start, ok.error()});
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(BoundedOutputError{Stage::Start, IoError::last_os_error()});
  auto started = detail::start_child(argv, options, -1, p[1]);
  ::close(p[1]);
  if (!started) {
    ::close(p[0]);
    return std::unexpected(BoundedOutputError{Stage::Start, started.error()});
  }
  const pid_t pid = *started;
  BoundedOutput out;
  // One byte past the bound tells an output of exactly `bound` bytes from a longer one. The buffer
  // grows as output arrives, so a large bound costs nothing for a short output.
  const std::size_t limit = bound < SIZE_MAX ? bound + 1 : bound;
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t got = 0;
  std::optional<BoundedOutputError> failed;
  for (;;) {
    if (got == limit) {
      failed = BoundedOutputError{Stage::Overflow, IoError(IoError::Kind::InvalidData, "output exceeds its bound")};
      break;
    }
    if (got == out.output.size()) out.output.resize(got + std::min(kChunk, limit - got));
    const ssize_t n = ::read(p[0], out.output.data() + got, out.output.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = BoundedOutputError{Stage::Read, IoError::last_os_error()};
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(p[0]);
  if (failed) {
    // The child has not been reaped, so its id cannot have been reused: signalling it is safe.
    (void)::kill(pid, SIGKILL);
    (void)detail::wait_child(pid);
    return std::unexpected(std::move(*failed));
  }
  out.output.resize(got);
  auto status = detail::wait_child(pid);
  if (!status) return std::unexpected(BoundedOutputError{Stage::Wait, status.error()});
  out.status = *status;
  return out;
}

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string text = "signal: " + std::to_string(*signal);
    if (const char* name = ::sigabbrev_np(*signal); name != nullptr) text += std::string(" (SIG") + name + ")";
    return text;
  }
  return "unknown status";
}

}  // namespace cvn::platform
