// The stand-in Ferrox modem of the driver tests: a child process (tests/tools/fake_modem.py) behind
// a pseudo-terminal or a loopback TCP listener that answers the host's frames and reports what it
// read. Every wait for it is bounded.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cvn/platform/process.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::fake_modem {

inline constexpr auto kWait = std::chrono::seconds(10);  // how long any one wait for the modem or the driver may take

// The stand-in modem: a child process that answers the host's frames and reports what it read.
class FakeModem {
 public:
  // `link` is the symlink the modem keeps pointing at its current pseudo-terminal (pty mode only).
  static asio::awaitable<std::optional<FakeModem>> start(bool tcp, std::string link = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", CVN_FAKE_MODEM_SCRIPT, tcp ? "tcp" : "pty"};
    if (!tcp) argv.push_back(link);
    auto child = co_await platform::ChildProcess::spawn(std::move(argv));
    if (!child) co_return std::nullopt;
    FakeModem m(std::move(*child));
    m.link_ = link;
    if (!co_await m.until([&m] { return m.ready_; })) co_return std::nullopt;
    co_return m;
  }

  // The port text the interface opens.
  std::string port() const { return tcp_port_ ? "tcp://127.0.0.1:" + std::to_string(*tcp_port_) : link_; }

  // Sends a command and waits until the modem has carried it out.
  asio::awaitable<void> command(std::string line) {
    const std::string op = line.substr(0, line.find(' '));
    const std::size_t before = done_;
    line += '\n';
    (void)co_await in_.write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    if (op != "QUIT") (void)co_await until([&] { return done_ > before; });
  }

  asio::awaitable<void> quit() {
    co_await command(std::string("QUIT"));
    (void)co_await platform::timeout(kWait, child_.wait());
  }

  asio::awaitable<bool> until(std::function<bool()> done) {
    auto r = co_await platform::timeout(kWait, read_until(std::move(done)));
    co_return r.value_or(false);
  }

  // The frames read from the host, "<cmd hex> <payload hex>" each, and every byte read.
  const std::vector<std::string>& frames() const { return frames_; }
  const std::string& wire() const { return wire_; }
  std::size_t count(const std::string& frame) const { return static_cast<std::size_t>(std::count(frames_.begin(), frames_.end(), frame)); }
  std::size_t connections() const { return connected_; }
  std::size_t drops() const { return dropped_; }

 private:
  explicit FakeModem(platform::ChildProcess child)
      : child_(std::move(child)), in_(*child_.take_stdin()), out_(*child_.take_stdout()) {}

  asio::awaitable<bool> read_until(std::function<bool()> done) {
    std::array<std::uint8_t, 4096> buf{};
    while (!done()) {
      auto n = co_await out_.read(buf);
      if (!n || *n == 0) co_return false;
      text_.append(reinterpret_cast<const char*>(buf.data()), *n);
      for (auto eol = text_.find('\n'); eol != std::string::npos; eol = text_.find('\n')) {
        take(text_.substr(0, eol));
        text_.erase(0, eol + 1);
      }
    }
    co_return true;
  }

  void take(const std::string& line) {
    if (line == "READY") ready_ = true;
    else if (line.rfind("PORT ", 0) == 0) tcp_port_ = std::stoi(line.substr(5));
    else if (line.rfind("FRAME ", 0) == 0) frames_.push_back(line.substr(6));
    else if (line.rfind("GOT ", 0) == 0) wire_ += line.substr(4);
    else if (line.rfind("DONE ", 0) == 0) ++done_;
    else if (line == "CONNECTED") ++connected_;
    else if (line == "DROPPED") ++dropped_;
  }

  platform::ChildProcess child_;
  platform::ChildStdin in_;
  platform::ChildStdout out_;
  std::string text_;
  std::string link_;
  std::optional<int> tcp_port_;
  bool ready_ = false;
  std::size_t done_ = 0, connected_ = 0, dropped_ = 0;
  std::vector<std::string> frames_;
  std::string wire_;
};

}  // namespace cvn::interface::fake_modem
