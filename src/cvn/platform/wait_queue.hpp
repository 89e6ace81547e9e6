// The one waiting primitive under every async source of the platform layer: an event count.
// Sources change state under their own lock, then `notify()`; waiters re-check and take synchronously.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace cvn::platform::detail {

// A waiter linked into an EventCount. `fire` runs under the EventCount's lock and must not call back
// into that EventCount; it may notify other EventCounts (lock order: source, then select waker).
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  virtual void fire(std::error_code ec) = 0;

 protected:
  ~WaitNode() = default;
};

// Waiters take `epoch()`, check their condition, then wait for the epoch to move. A state change
// followed by `notify()` can therefore never slip between the check and the wait.
class EventCount {
 public:
  EventCount() = default;
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;
  ~EventCount() {
    std::lock_guard lock(mu_);
    while (head_ != nullptr) pop_front()->fire(asio::error::operation_aborted);
  }

  std::uint64_t epoch() const { return epoch_.load(std::memory_order_seq_cst); }

  void notify() {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lock(mu_);
    while (head_ != nullptr) pop_front()->fire({});
  }

  // Links `n` unless the epoch has moved past `seen`; false means "do not wait, re-check".
  bool link(WaitNode* n, std::uint64_t seen) {
    std::lock_guard lock(mu_);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    if (epoch_.load(std::memory_order_seq_cst) != seen) {
      waiters_.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    push_back(n);
    return true;
  }

  // Links `n` whatever the epoch; used by select, which re-checks its sources after arming.
  void link_always(WaitNode* n) {
    std::lock_guard lock(mu_);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    push_back(n);
  }

  // True when `n` was still linked and has now been removed (so it was not fired). Once this returns,
  // no `fire` of `n` is running.
  bool unlink(WaitNode* n) {
    std::lock_guard lock(mu_);
    if (!n->linked) return false;
    remove(n);
    return true;
  }

 private:
  void push_back(WaitNode* n) {
    n->linked = true;
    n->next = nullptr;
    n->prev = tail_;
    if (tail_ != nullptr) tail_->next = n; else head_ = n;
    tail_ = n;
  }
  void remove(WaitNode* n) {
    if (n->prev != nullptr) n->prev->next = n->next; else head_ = n->next;
    if (n->next != nullptr) n->next->prev = n->prev; else tail_ = n->prev;
    n->linked = false;
    n->prev = n->next = nullptr;
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
  }
  WaitNode* pop_front() {
    WaitNode* n = head_;
    remove(n);
    return n;
  }

  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::size_t> waiters_{0};
  std::mutex mu_;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// An asynchronous wait: the completion handler is posted to its own executor. Cancellation through
// the handler's slot unlinks the waiter; the slot is emitted on the same executor (a task's strand)
// as the completion runs, so the node is alive whenever the cancel handler looks at it.
template <class Handler>
class HandlerWait final : public WaitNode {
 public:
  HandlerWait(EventCount& ec, Handler h)
      : ec_(ec), handler_(std::move(h)), slot_(asio::get_associated_cancellation_slot(handler_)),
        executor_(asio::get_associated_executor(handler_)) {}

  static void start(EventCount& ec, std::uint64_t seen, Handler h) {
    auto* n = new HandlerWait(ec, std::move(h));
    if (n->slot_.is_connected()) {
      n->slot_.assign([n](asio::cancellation_type t) {
        if ((t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                  asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        // A fired waiter must not touch its EventCount again: the source may be gone.
        if (n->fired_.load(std::memory_order_acquire)) return;
        if (n->ec_.unlink(n)) n->post_complete(asio::error::operation_aborted);
      });
    }
    if (!ec.link(n, seen)) n->post_complete({});
  }

  void fire(std::error_code e) override {
    fired_.store(true, std::memory_order_release);
    post_complete(e);
  }

 private:
  void post_complete(std::error_code e) {
    asio::post(executor_, [this, e]() {
      if (slot_.is_connected()) slot_.clear();
      Handler h = std::move(handler_);
      delete this;
      std::move(h)(e);
    });
  }

  EventCount& ec_;
  Handler handler_;
  asio::cancellation_slot slot_;
  asio::associated_executor_t<Handler> executor_;
  std::atomic<bool> fired_{false};
};

// Completes when the epoch of `ec` moves past `seen` (immediately if it already has).
template <class Token = const asio::use_awaitable_t<>&>
auto async_wait(EventCount& ec, std::uint64_t seen, Token&& token = asio::use_awaitable) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&ec, seen](auto handler) {
        HandlerWait<std::decay_t<decltype(handler)>>::start(ec, seen, std::move(handler));
      },
      token);
}

// Throws operation_aborted when the current coroutine has been cancelled. Called after a wake-up
// and before taking anything, so a cancelled waiter never consumes an item it cannot return.
inline asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw std::system_error(asio::error::operation_aborted);
}

// Blocking a thread that runs tasks would stall every task queued behind it (a deadlock when the
// awaited task is one of them): logs which call was refused and aborts. Defined in runtime.cpp.
void refuse_blocking_on_task_thread(const char* what);

// Waits on `ec` from a plain thread (blocking_send / blocking_recv).
inline void blocking_wait(EventCount& ec, std::uint64_t seen) {
  refuse_blocking_on_task_thread("blocking wait");
  // Shared with the firing side, which keeps it alive until it has notified; once fired, the node
  // is out of the list and the waiter never touches `ec` again (it may be gone).
  struct Node final : WaitNode, std::enable_shared_from_this<Node> {
    std::atomic<bool> done{false};
    void fire(std::error_code) override {
      auto keep = shared_from_this();
      done.store(true, std::memory_order_release);
      done.notify_one();
    }
  };
  auto n = std::make_shared<Node>();
  if (!ec.link(n.get(), seen)) return;
  n->done.wait(false, std::memory_order_acquire);
}

// The wake-up target of one select call: every armed source notifies it.
struct SelectWaker {
  explicit SelectWaker(asio::any_io_executor ex) : executor(std::move(ex)) {}
  EventCount ec;
  asio::any_io_executor executor;
  void wake() { ec.notify(); }
};

// Arms a select on one EventCount of a source: a state change there wakes the select.
class EcArm {
 public:
  EcArm() = default;
  EcArm(const EcArm&) = delete;
  EcArm& operator=(const EcArm&) = delete;
  ~EcArm() {
    if (ec_ != nullptr) ec_->unlink(&node_);
  }
  void start(EventCount& ec, const std::shared_ptr<SelectWaker>& w) {
    node_.waker = w.get();
    ec_ = &ec;
    ec.link_always(&node_);
  }

 private:
  struct Node final : WaitNode {
    SelectWaker* waker = nullptr;
    void fire(std::error_code) override { waker->wake(); }
  } node_;
  EventCount* ec_ = nullptr;
};

}  // namespace cvn::platform::detail
