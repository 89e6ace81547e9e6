// Helpers for tests that run a program as a child process.
#pragma once

#include "cvn/platform/process.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace cvn::test {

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

}  // namespace cvn::test
