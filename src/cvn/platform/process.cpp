// Spawning without a shell (posix_spawnp), exit waits on a process descriptor, background reaping.
#include "cvn/platform/process.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cvn::platform {

// Starts a program, hands its pipe ends to the caller as async streams, and collects its exit
// status exactly once. spawn builds a shared State holding the pid, a process descriptor and the
// parent's pipe ends; wait sleeps on that descriptor and try_wait does the reaping and caches the
// status. A handle dropped before the status is known passes the State to reap_later, so the child
// does not stay a zombie while the runtime lives. run_and_wait skips all of this and blocks its
// thread.
struct ChildProcess::State {
  pid_t pid = 0;
  std::shared_ptr<detail::AsyncFd> pidfd;  // readable once the child has ended
  std::optional<ExitStatus> status;        // set once reaped
  std::optional<ChildStdin> in;
  std::optional<ChildStdout> out;
};

namespace {

// Process descriptors by system call: this C library's header declares them without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Owns the raw ends until they are handed on: -1 marks an end that is absent or given away, so
// every early return closes just what is left.
struct FdPair {
  int r = -1, w = -1;
  ~FdPair() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Reaps the child if it has ended; nothing while it runs.
std::expected<std::optional<ExitStatus>, IoError> reap(pid_t pid) {
  // Zeroed because waitid with WNOHANG also returns 0 when the child still runs; si_pid staying 0
  // is what tells the two apart.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::last_os_error());
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus st;
  // si_status means different things by si_code: exit(3) gives code 3, death by SIGKILL gives
  // signal 9.
  if (info.si_code == CLD_EXITED) st.code = info.si_status;
  else st.signal = info.si_status;
  return std::optional<ExitStatus>(st);
}

}  // namespace

// Waits on the reactor for an orphaned child to end and reaps it. The callback holds the state, and
// with it the process descriptor, until then.
void ChildProcess::reap_later(std::shared_ptr<State> st) {
  // A second reference keeps the descriptor alive during the call, as the state moves into the
  // callback.
  auto fd = st->pidfd;
  fd->on_readable([st = std::move(st)](std::error_code e) mutable {
    if (e) return;  // the runtime is going away; the process exit collects the rest
    auto r = reap(st->pid);
    if (r && !r->has_value()) reap_later(std::move(st));  // woken early: wait again
  });
}

asio::awaitable<std::expected<ChildProcess, IoError>> ChildProcess::spawn(std::vector<std::string> argv,
                                                                          SpawnOptions options) {
  if (auto ok = detail::check_command(argv, options); !ok) co_return std::unexpected(ok.error());
  FdPair in, out;
  int p[2];
  if (options.in == Stdio::Pipe) {
    // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
    // back end of file.
    if (::pipe2(p, O_CLOEXEC) != 0) co_return std::unexpected(IoError::last_os_error());
    in.r = p[0], in.w = p[1];
  }
  if (options.out == Stdio::Pipe) {
    if (::pipe2(p, O_CLOEXEC) != 0) co_return std::unexpected(IoError::last_os_error());
    out.r = p[0], out.w = p[1];
  }

  auto started = detail::start_child(argv, options, in.r, out.w);
  if (!started) co_return std::unexpected(started.error());
  const pid_t pid = *started;
  // The child has its own copies now. Keeping out.w open here would mean reads never reach end of
  // file, and keeping in.r would hide a broken pipe from writers.
  if (in.r >= 0) ::close(in.r), in.r = -1;
  if (out.w >= 0) ::close(out.w), out.w = -1;

  auto st = std::make_shared<State>();
  st->pid = pid;
  int pfd = pidfd_open(pid);
  if (pfd < 0) {
    // Saved first, since kill and waitpid may overwrite errno. No handle exists yet, so the child
    // must be killed and reaped here.
    auto e = IoError::last_os_error();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    co_return std::unexpected(e);
  }
  auto pidfd = co_await detail::AsyncFd::adopt(pfd, detail::AsyncFd::Kind::Pipe);
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    co_return std::unexpected(pidfd.error());
  }
  st->pidfd = std::move(*pidfd);
  ChildProcess child(st);  // from here on the child is reaped whatever happens
  auto ex = co_await asio::this_coro::executor;
  if (in.w >= 0) {
    auto w = detail::AsyncFd::adopt_on(ex, in.w, detail::AsyncFd::Kind::Pipe);
    // Ownership went with the call, so the end is forgotten before the result is checked, to avoid
    // closing it twice.
    in.w = -1;
    if (!w) co_return std::unexpected(w.error());
    st->in.emplace(std::move(*w));
  }
  if (out.r >= 0) {
    auto r = detail::AsyncFd::adopt_on(ex, out.r, detail::AsyncFd::Kind::Pipe);
    out.r = -1;
    if (!r) co_return std::unexpected(r.error());
    st->out.emplace(std::move(*r));
  }
  co_return std::move(child);
}

std::expected<ExitStatus, IoError> ChildProcess::run_and_wait(std::vector<std::string> argv, SpawnOptions options) {
  if (auto ok = detail::check_command(argv, options); !ok) return std::unexpected(ok.error());
  if (options.in == Stdio::Pipe || options.out == Stdio::Pipe) {
    return std::unexpected(IoError(IoError::Kind::InvalidInput, "a blocking run takes no pipes"));
  }
  auto pid = detail::start_child(argv, options, -1, -1);
  if (!pid) return std::unexpected(pid.error());
  return detail::wait_child(*pid);
}

ChildProcess::ChildProcess(std::shared_ptr<State> st) : st_(std::move(st)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The temporary takes the old child through the destructor's clean-up.
    ChildProcess old(std::move(*this));
    st_ = std::move(o.st_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!st_ || st_->status) return;
  // Closed before reaping: the State may live until the child ends, and a child reading its input
  // to the end would otherwise never finish. Streams already taken are unaffected.
  st_->in.reset();
  st_->out.reset();
  if (auto r = reap(st_->pid); r && r->has_value()) return;
  reap_later(std::move(st_));
}

std::uint32_t ChildProcess::id() const { return static_cast<std::uint32_t>(st_->pid); }

std::optional<ChildStdin> ChildProcess::take_stdin() {
  auto v = std::move(st_->in);
  // A moved-from optional still counts as holding a value; the reset makes a second take return
  // nothing.
  st_->in.reset();
  return v;
}

std::optional<ChildStdout> ChildProcess::take_stdout() {
  auto v = std::move(st_->out);
  st_->out.reset();
  return v;
}

std::expected<void, IoError> ChildProcess::kill(int sig) {
  if (st_->status) return {};
  // Signalling by descriptor cannot hit an unrelated process that has reused the pid.
  if (pidfd_send_signal(st_->pidfd->fd(), sig) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
  if (st_->status) return st_->status;
  auto r = reap(st_->pid);
  // Cached because a child can be reaped only once; a later waitid would fail with ECHILD.
  if (r && r->has_value()) st_->status = **r;
  return r;
}

// Checks before sleeping, so a child that has already ended returns at once. The handle must stay
// in place until this completes, as st_ is read again after each wake.
asio::awaitable<std::expected<ExitStatus, IoError>> ChildProcess::wait() {
  for (;;) {
    auto r = try_wait();
    if (!r) co_return std::unexpected(r.error());
    if (r->has_value()) co_return **r;
    if (auto w = co_await st_->pidfd->wait_readable(); !w) co_return std::unexpected(w.error());
  }
}

}  // namespace cvn::platform
