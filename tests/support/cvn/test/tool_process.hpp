// Command-line tools and peer scripts as child processes, each run within a generous real-time
// bound and killed when the test leaves, so a tool that hangs fails its test instead of blocking
// the binary until ctest kills it and leaving its children running.
#pragma once

#include "cvn/platform/process.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvn::test {

struct ToolRun {
  int status = -1;  // the exit code; -1 when a signal ended the tool or it was killed
  std::string out;
  std::string err;
  bool ended = false;  // false when the bound ran out and the tool was killed
};

// `argv` (inside `ns` when given) with its standard error in `err_file` and no input; killed when
// it has not closed its output within `bound`, which the test then reports as a failure.
inline asio::awaitable<ToolRun> run_tool_within(std::vector<std::string> argv, std::filesystem::path err_file,
                                                const NetNamespace* ns = nullptr,
                                                platform::Duration bound = std::chrono::seconds(120)) {
  std::vector<std::string> shell{"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", err_file.string()};
  shell.insert(shell.end(), argv.begin(), argv.end());
  if (ns != nullptr) shell = ns->exec(shell);
  auto spawned = co_await platform::ChildProcess::spawn(shell, platform::SpawnOptions{.in = platform::Stdio::Discard});
  EXPECT_TRUE(spawned.has_value());
  if (!spawned) co_return ToolRun{};
  std::optional<platform::ChildProcess> child(std::move(*spawned));
  KillOnExit guard{&child};
  auto text = co_await platform::timeout(bound, read_all(*child->take_stdout()));
  EXPECT_TRUE(text.has_value()) << "the tool did not end within the bound: " << argv.front();
  if (!text) (void)child->kill(SIGKILL);
  auto status = co_await child->wait();
  auto err = get_file(err_file);
  ToolRun r{-1, text ? std::move(*text) : std::string(), std::string(err.begin(), err.end()), text.has_value()};
  if (status && status->code) r.status = *status->code;
  co_return r;
}

// A peer program (a script playing the other side) and what it has printed so far; killed when
// the test ends.
struct PeerProcess {
  std::optional<platform::ChildProcess> child;
  std::optional<platform::ChildStdout> out;
  std::string text;

  PeerProcess() = default;
  // A moved-from peer kills nothing.
  PeerProcess(PeerProcess&& o) noexcept : child(std::move(o.child)), out(std::move(o.out)), text(std::move(o.text)) {
    o.child.reset();
  }
  PeerProcess& operator=(PeerProcess&&) = delete;
  ~PeerProcess() { KillOnExit guard{&child}; }
};

// Reads the peer's output until `needle` shows up; false at its end or when `bound` runs out.
inline asio::awaitable<bool> peer_says_within(PeerProcess& p, std::string needle,
                                              platform::Duration bound = std::chrono::seconds(30)) {
  if (!p.out) co_return false;
  co_return co_await read_until_within(*p.out, p.text, needle, bound);
}

// `argv` started as a peer, once it has printed `ready` (within `bound`); a peer that could not be
// started, or did not get ready, fails the test and is killed with the returned object.
inline asio::awaitable<PeerProcess> spawn_peer_within(std::vector<std::string> argv, std::string ready,
                                                      platform::Duration bound = std::chrono::seconds(30)) {
  PeerProcess p;
  auto child = co_await platform::ChildProcess::spawn(argv);
  EXPECT_TRUE(child.has_value()) << argv.front();
  if (!child) co_return p;
  p.child.emplace(std::move(*child));
  p.out = p.child->take_stdout();
  EXPECT_TRUE(co_await peer_says_within(p, ready, bound)) << "the peer did not get ready: " << p.text;
  co_return p;
}

}  // namespace cvn::test
