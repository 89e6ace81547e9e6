// The writer of an accepted connection, owned by the connection's read task (the child's task):
// stopped when that task ends, however it ends (also when the task is stopped before it first
// ran, since its arguments are destroyed then), so a writer stuck on a peer that no longer reads
// cannot keep the connection's descriptor, or its place in the server's caps, after the child.
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "cvn/platform/runtime.hpp"

namespace cvn::interface {

class ConnectionWriter {
 public:
  explicit ConnectionWriter(platform::JoinHandle<void> task) : task_(std::move(task)) {}
  ConnectionWriter(ConnectionWriter&&) noexcept = default;
  ConnectionWriter& operator=(ConnectionWriter&&) = delete;
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;
  ~ConnectionWriter() {
    if (task_.valid()) task_.abort();
  }

  // Stops the writer and waits for its end (the read task's own ending path).
  asio::awaitable<void> stop() {
    if (!task_.valid()) co_return;
    task_.abort();
    (void)co_await task_.join();
  }

 private:
  platform::JoinHandle<void> task_;
};

}  // namespace cvn::interface
