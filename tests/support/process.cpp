// The child-process helpers of the tests: their coroutines compile here once, instead of in every
// test unit that starts a program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include "cvn/platform/timer.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace cvn::test {

// The coroutine owns out, so the caller need not keep it. A read error ends the loop just as the
// end of output does, and the text gathered so far is returned either way.
asio::awaitable<std::string> read_all(platform::ChildStdout out) {
  std::string text;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await out.read(buf);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return text;
}

// The first search covers all of text, so a needle that came in with an earlier call is found
// without reading. Bytes read past the needle stay in text for the next call. False means that the
// output ended or a read failed first.
asio::awaitable<bool> read_until(platform::ChildStdout& out, std::string& text, std::string needle) {
  std::array<std::uint8_t, 1024> buf{};
  // Only the new bytes (and the needle's length before them) are searched again, so a long log
  // read as it comes costs its length, not its length squared.
  std::size_t from = 0;
  while (text.find(needle, from) == std::string::npos) {
    // A needle may be split between two reads, so the search restarts needle length minus one
    // bytes before the end. With 10 bytes of text and a needle of 4, from is 7 and the last 3
    // bytes are looked at again; with 2 bytes and a needle of 5 it stays 0.
    from = text.size() + 1 > needle.size() ? text.size() + 1 - needle.size() : 0;
    auto n = co_await out.read(buf);
    if (!n || *n == 0) co_return false;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return true;
}

namespace netns_detail {

// The table is fetched at least once, even with a bound of zero. At the deadline the last table is
// returned although names are missing, so the caller still has to check it. ns is held by
// reference and must outlive the wait.
asio::awaitable<std::string> unix_names_once_listening(const NetNamespace& ns, std::vector<std::string> names,
                                                       platform::Duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::string table = ns.shell("ss -xlH").output;
    bool all = true;
    for (const auto& name : names) all = all && listens(table, name);
    if (all || std::chrono::steady_clock::now() >= deadline) co_return table;
    co_await platform::sleep(std::chrono::milliseconds(50));
  }
}

// Running out of time and reaching the end of output both give false. What was read before that
// remains in text, which is useful for failure messages.
asio::awaitable<bool> read_until_within(platform::ChildStdout& out, std::string& text, std::string needle,
                                        platform::Duration bound) {
  auto r = co_await platform::timeout(bound, read_until(out, text, std::move(needle)));
  co_return r.has_value() && *r;
}

}  // namespace netns_detail

// The public helpers are plain functions that hand copies of their arguments to the coroutines.
asio::awaitable<std::string> unix_names_once_listening(const NetNamespace& ns, std::vector<std::string> names,
                                                       platform::Duration bound) {
  return netns_detail::unix_names_once_listening(ns, std::move(names), bound);
}

// The needle becomes an owned string before the coroutine exists, since an awaitable starts only
// when awaited and a view could be dangling by then. out and text remain references and must live
// until it ends.
asio::awaitable<bool> read_until_within(platform::ChildStdout& out, std::string& text, std::string_view needle,
                                        platform::Duration bound) {
  return netns_detail::read_until_within(out, text, std::string(needle), bound);
}

asio::awaitable<ToolRun> run_tool_within(std::vector<std::string> argv, std::filesystem::path err_file,
                                         const NetNamespace* ns, platform::Duration bound) {
  // The word sh becomes $0 and the error file $1; after the shift, "$@" is exactly argv, so its
  // arguments need no quoting. For argv {tool, -v} the shell runs tool -v with stderr in the file.
  // exec replaces the shell with the tool, leaving no shell in between.
  std::vector<std::string> shell{"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", err_file.string()};
  shell.insert(shell.end(), argv.begin(), argv.end());
  if (ns != nullptr) shell = ns->exec(shell);
  auto spawned = co_await platform::ChildProcess::spawn(shell, platform::SpawnOptions{.in = platform::Stdio::Discard});
  EXPECT_TRUE(spawned.has_value());
  if (!spawned) co_return ToolRun{};
  std::optional<platform::ChildProcess> child(std::move(*spawned));
  // Declared after child, so it is destroyed first, while the optional it points to still exists.
  KillOnExit guard{&child};
  auto text = co_await platform::timeout(bound, read_all(*child->take_stdout()));
  EXPECT_TRUE(text.has_value()) << "the tool did not end within the bound: " << argv.front();
  // The wait below has no bound of its own, so a tool that overran has to be killed before it.
  if (!text) (void)child->kill(SIGKILL);
  auto status = co_await child->wait();
  auto err = get_file(err_file);
  ToolRun r{-1, text ? std::move(*text) : std::string(), std::string(err.begin(), err.end()), text.has_value()};
  // The status stays -1 when the wait fails or the process ended without an exit code, as it does
  // when killed by a signal.
  if (status && status->code) r.status = *status->code;
  co_return r;
}

asio::awaitable<bool> peer_says_within(PeerProcess& p, std::string needle, platform::Duration bound) {
  if (!p.out) co_return false;
  co_return co_await read_until_within(*p.out, p.text, needle, bound);
}

asio::awaitable<PeerProcess> spawn_peer_within(std::vector<std::string> argv, std::string ready,
                                               platform::Duration bound) {
  PeerProcess p;
  auto child = co_await platform::ChildProcess::spawn(argv);
  // The ASSERT macros contain a plain return, which a coroutine does not allow, hence EXPECT
  // followed by a separate check. The caller gets a PeerProcess without a child and has to expect
  // that.
  EXPECT_TRUE(child.has_value()) << argv.front();
  if (!child) co_return p;
  p.child.emplace(std::move(*child));
  p.out = p.child->take_stdout();
  EXPECT_TRUE(co_await peer_says_within(p, ready, bound)) << "the peer did not get ready: " << p.text;
  co_return p;
}

// Not a coroutine itself: argv is built from the arguments during the call, so binary, config_dir
// and extra need not outlive it.
asio::awaitable<bool> CvndNode::start(std::string_view binary, const std::filesystem::path& config_dir,
                                      const std::vector<std::string>& extra, const NetNamespace* ns) {
  std::vector<std::string> argv{std::string(binary), "--config", config_dir.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return start_argv(ns != nullptr ? ns->exec(argv) : argv);
}

asio::awaitable<bool> CvndNode::start_limited(std::string_view binary, const std::filesystem::path& config_dir,
                                              std::uint64_t descriptors) {
  // The binary is passed as $0 and the options as "$@". With descriptors 64 the shell runs ulimit
  // -n 64 and then becomes the node, which inherits the limit. If the limit cannot be set, &&
  // keeps the node from starting.
  return start_argv({"/bin/sh", "-c", fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", descriptors),
                     std::string(binary), "--config", config_dir.string()});
}

asio::awaitable<bool> CvndNode::wait_for(std::string_view needle, platform::Duration bound) {
  return wait_for_text(std::string(needle), bound);
}

asio::awaitable<std::optional<platform::ExitStatus>> CvndNode::stop(int signo, platform::Duration bound) {
  if (!child_) co_return std::nullopt;
  (void)child_->kill(signo);
  co_return co_await finish(bound);
}

// Output is drained before the wait, because a child blocked on a full pipe could not exit. The
// bound applies to each of the two steps, so the call can take about twice as long.
asio::awaitable<std::optional<platform::ExitStatus>> CvndNode::finish(platform::Duration bound) {
  if (!child_) co_return std::nullopt;
  if (out_) {
    (void)co_await read_until_within(*out_, text_, std::string_view("\0", 1), bound);  // to the end
  }
  auto status = co_await platform::timeout(bound, child_->wait());
  // The outer result is empty on timeout, the inner one when the wait itself failed; callers see
  // nullopt for both.
  if (!status || !status->has_value()) co_return std::nullopt;
  co_return **status;
}

asio::awaitable<bool> CvndNode::start_argv(std::vector<std::string> argv) {
  auto spawned = co_await platform::ChildProcess::spawn(std::move(argv));
  EXPECT_TRUE(spawned.has_value());
  if (!spawned) co_return false;
  child_.emplace(std::move(*spawned));
  in_ = child_->take_stdin();
  out_ = child_->take_stdout();
  co_return true;
}

asio::awaitable<bool> CvndNode::wait_for_text(std::string needle, platform::Duration bound) {
  if (!out_) co_return false;
  co_return co_await read_until_within(*out_, text_, needle, bound);
}

}  // namespace cvn::test
