// The far ends of serial lines for the serial-line media tests: a child process
// (tests/tools/fake_serial.py) holding pseudo-terminals, and a rig with a threaded runtime (port
// calls block on real devices), a manual clock for the writers' waits and a stand-in routing actor.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface::fake_lines {

using transport::TransportMessage;
using Inbound = std::pair<std::uint64_t, Bytes>;

inline constexpr auto kBound = std::chrono::seconds(10);  // how long any one wait for the line or the interface may take

// The far ends of `n` lines: a child process that prints what each line carries.
class FakeLines {
 public:
  static asio::awaitable<std::optional<FakeLines>> start(int n) {
    std::vector<std::string> argv{std::string("/usr/bin/python3"), std::string(CVN_FAKE_SERIAL_SCRIPT), std::to_string(n)};
    auto child = co_await platform::ChildProcess::spawn(std::move(argv));
    if (!child) co_return std::nullopt;
    FakeLines f(std::move(*child));
    if (!co_await f.until([&f] { return f.ready_; })) co_return std::nullopt;
    co_return f;
  }

  const std::string& path(int i) const { return paths_.at(static_cast<std::size_t>(i)); }
  const Bytes& got(int i) { return got_[i]; }

  asio::awaitable<void> command(std::string line) {
    line += '\n';
    (void)co_await in_.write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }

  // Ends the fake and waits (bounded) until it is reaped, so no child outlives the test.
  asio::awaitable<void> quit() {
    co_await command("QUIT");
    (void)co_await platform::timeout(kBound, child_.wait());
  }

  // Reads the fake's reports until `done` holds; false when the bound passed first or it ended.
  asio::awaitable<bool> until(std::function<bool()> done) {
    auto r = co_await platform::timeout(kBound, read_until(std::move(done)));
    co_return r.value_or(false);
  }

  // The first report line starting with `prefix`, waiting for it.
  asio::awaitable<std::string> reply(std::string prefix) {
    std::string found;
    auto seek = [&] {
      for (const auto& e : events_)
        if (e.rfind(prefix, 0) == 0) found = e;
      return !found.empty();
    };
    (void)co_await until(seek);
    co_return found;
  }

 private:
  explicit FakeLines(platform::ChildProcess child)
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
    if (line == "READY") {
      ready_ = true;
    } else if (line.rfind("PTY ", 0) == 0) {
      paths_.push_back(line.substr(line.find(' ', 4) + 1));
    } else if (line.rfind("GOT ", 0) == 0) {
      const auto space = line.find(' ', 4);
      const int i = std::stoi(line.substr(4, space - 4));
      auto bytes = platform::hex::decode(line.substr(space + 1));
      if (bytes) got_[i].insert(got_[i].end(), bytes->begin(), bytes->end());
    } else {
      events_.push_back(line);
    }
  }

  platform::ChildProcess child_;
  platform::ChildStdin in_;
  platform::ChildStdout out_;
  std::string text_;
  bool ready_ = false;
  std::vector<std::string> paths_;
  std::map<int, Bytes> got_;
  std::vector<std::string> events_;
};

// Plays the routing actor: accepts registrations and passes inbound packets to the test.
inline asio::awaitable<void> relay_actor(platform::mpsc::Receiver<TransportMessage> rx, platform::mpsc::Sender<Inbound> out) {
  while (auto msg = co_await rx.recv()) {
    if (auto* reg = std::get_if<TransportMessage::RegisterInterface>(&msg->value)) {
      reg->entry->owner.mark_registered();
      continue;
    }
    TransportMessage inner = transport::unwrap_event(std::move(*msg));
    if (auto* in = std::get_if<TransportMessage::Inbound>(&inner.value)) {
      (void)co_await out.send(Inbound{in->packet.interface_id, *in->packet.raw});
    }
  }
}

struct LineRig {
  platform::ManualClock clock;  // the writers' queue waits and announce times
  platform::Runtime rt{platform::Runtime::Options{.worker_threads = 2}};
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> main_channel =
      platform::mpsc::channel<TransportMessage>(64).value();
  std::pair<platform::mpsc::Sender<Inbound>, platform::mpsc::Receiver<Inbound>> inbound =
      platform::mpsc::channel<Inbound>(256).value();
  platform::JoinHandle<void> actor =
      rt.spawn(relay_actor(std::move(main_channel.second), inbound.first));

  // Registers a spawned interface as interface registration does.
  std::expected<InterfaceHandle, InterfaceError> adopt(std::expected<InterfaceHandle, InterfaceError> h) {
    if (h) {
      EXPECT_TRUE(test::register_handle(main_channel.first, *h));
    }
    return h;
  }

  // The next `n` packets the interfaces handed up, in order (fewer when the bound passed).
  asio::awaitable<std::vector<Inbound>> received(std::size_t n) {
    std::vector<Inbound> out;
    while (out.size() < n) {
      auto next = co_await platform::timeout(kBound, inbound.second.recv());
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
    co_return out;
  }

  // Until the writers are parked in their queue wait (their deadline is the clock's only one).
  bool writers_waiting() const { return clock.wait_for_deadline(kBound); }
};

}  // namespace cvn::interface::fake_lines
