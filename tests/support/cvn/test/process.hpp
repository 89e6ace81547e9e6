// Helpers for tests that run a program as a child process.
#pragma once

#include "cvn/platform/process.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace cvn::test {

// The status of a child that exited with `code`.
inline platform::ExitStatus exited(int code) { return platform::ExitStatus{code, std::nullopt}; }

// Everything the child writes to its standard output, up to its end.
inline asio::awaitable<std::string> read_all(platform::ChildStdout out) {
  std::string text;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await out.read(buf);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return text;
}

// Reads the child's output into `text` until `needle` shows up (false at the end of its output).
inline asio::awaitable<bool> read_until(platform::ChildStdout& out, std::string& text, std::string needle) {
  std::array<std::uint8_t, 1024> buf{};
  // Only the new bytes (and the needle's length before them) are searched again, so a long log
  // read as it comes costs its length, not its length squared.
  std::size_t from = 0;
  while (text.find(needle, from) == std::string::npos) {
    from = text.size() + 1 > needle.size() ? text.size() + 1 - needle.size() : 0;
    auto n = co_await out.read(buf);
    if (!n || *n == 0) co_return false;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return true;
}

}  // namespace cvn::test
