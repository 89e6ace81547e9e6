// A built `cvnd` as a node of a test: its configuration written into a directory of the test, the
// process started (inside a network namespace when one is given) with its log on standard output,
// read as it comes, and stopped with a signal.
#pragma once

#include "cvn/platform/process.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/support.hpp"

#include <asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::test {

// A node's configuration: sharing on under its own instance name, transport as given, then the
// lines of `[corvane]` and the interface sections the test adds.
inline std::string cvnd_node_config(std::string_view instance_name, std::string_view corvane_lines = "",
                                    std::string_view interface_sections = "") {
  return fmt::format(
      "[corvane]\n  share_instance = yes\n  instance_name = {}\n{}\n[logging]\n  loglevel = 4\n\n[interfaces]\n{}",
      instance_name, corvane_lines, interface_sections);
}

inline void write_cvnd_config(const std::filesystem::path& dir, std::string_view text) {
  std::filesystem::create_directories(dir);
  put_file(dir / "config", ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One running `cvnd`. Not movable: the guard that kills a node left running points into it.
class CvndNode {
 public:
  CvndNode() = default;
  CvndNode(const CvndNode&) = delete;
  CvndNode& operator=(const CvndNode&) = delete;

  // Starts `binary` with `--config dir` and the extra arguments, inside `ns` when given.
  asio::awaitable<bool> start(std::string_view binary, const std::filesystem::path& config_dir,
                              const std::vector<std::string>& extra = {}, const NetNamespace* ns = nullptr);

  // The same under a limit of `descriptors` open descriptors, soft and hard, so the daemon cannot
  // raise it.
  asio::awaitable<bool> start_limited(std::string_view binary, const std::filesystem::path& config_dir,
                                      std::uint64_t descriptors);

  // Reads the node's output until `needle` shows up, within a generous real-time bound.
  asio::awaitable<bool> wait_for(std::string_view needle, platform::Duration bound = std::chrono::seconds(30));

  // Signals the node and waits for its end and the rest of its output; nothing when it does not end
  // within the bound.
  asio::awaitable<std::optional<platform::ExitStatus>> stop(int signo = SIGINT,
                                                            platform::Duration bound = std::chrono::seconds(30));

  // Waits for an end the node comes to by itself, reading the rest of its output.
  asio::awaitable<std::optional<platform::ExitStatus>> finish(platform::Duration bound = std::chrono::seconds(30));

  // Stops reading the node's output: its next write finds the pipe closed.
  void close_output() { out_.reset(); }

  platform::ChildProcess& child() { return *child_; }
  std::optional<platform::ChildStdin>& input() { return in_; }
  const std::string& output() const { return text_; }

 private:
  asio::awaitable<bool> start_argv(std::vector<std::string> argv);

  asio::awaitable<bool> wait_for_text(std::string needle, platform::Duration bound);

  std::optional<platform::ChildProcess> child_;
  KillOnExit guard_{&child_};
  std::optional<platform::ChildStdin> in_;
  std::optional<platform::ChildStdout> out_;
  std::string text_;
};

}  // namespace cvn::test
