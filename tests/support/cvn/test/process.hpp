// Helpers for tests that run a program as a child process.
#pragma once

#include "cvn/platform/process.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace cvn::test {

// The status of a child that exited with `code`.
inline platform::ExitStatus exited(int code) { return platform::ExitStatus{code, std::nullopt}; }

// Everything the child writes to its standard output, up to its end.
asio::awaitable<std::string> read_all(platform::ChildStdout out);

// Reads the child's output into `text` until `needle` shows up (false at the end of its output).
asio::awaitable<bool> read_until(platform::ChildStdout& out, std::string& text, std::string needle);

}  // namespace cvn::test
