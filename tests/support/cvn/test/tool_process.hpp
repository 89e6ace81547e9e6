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
asio::awaitable<ToolRun> run_tool_within(std::vector<std::string> argv, std::filesystem::path err_file,
                                         const NetNamespace* ns = nullptr,
                                         platform::Duration bound = std::chrono::seconds(120));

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
asio::awaitable<bool> peer_says_within(PeerProcess& p, std::string needle,
                                       platform::Duration bound = std::chrono::seconds(30));

// `argv` started as a peer, once it has printed `ready` (within `bound`); a peer that could not be
// started, or did not get ready, fails the test and is killed with the returned object.
asio::awaitable<PeerProcess> spawn_peer_within(std::vector<std::string> argv, std::string ready,
                                               platform::Duration bound = std::chrono::seconds(30));

}  // namespace cvn::test
