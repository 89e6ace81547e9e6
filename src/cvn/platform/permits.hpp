// A fair counting queue of permits: waiters are served in arrival order and a freed permit is
// handed straight to the first waiter, so nobody can overtake a parked waiter. Under a bounded
// channel's send side, the Semaphore and the AsyncMutex.
#pragma once

#include "cvn/platform/wait_queue.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace cvn::platform::detail {

class PermitQueue;

// A waiter for `want` permits. `grant` runs under the queue's lock once the permits are its (or the
// queue closed or went away: `granted` false); it must not call back into the queue.
struct PermitWaiter {
  PermitWaiter* prev = nullptr;
  PermitWaiter* next = nullptr;
  bool linked = false;
  std::size_t want = 1;
  virtual void grant(bool granted, std::error_code ec) = 0;

 protected:
  ~PermitWaiter() = default;
};

class PermitQueue {
 public:
  enum class Try { Ok, Unavailable, Closed };

  explicit PermitQueue(std::size_t permits) : permits_(permits) {}
  PermitQueue(const PermitQueue&) = delete;
  PermitQueue& operator=(const PermitQueue&) = delete;
  // Waiters still parked complete with operation_aborted (their awaits throw) and never touch the
  // queue again.
  ~PermitQueue() {
    std::lock_guard lock(mu_);
    while (head_ != nullptr) pop_front()->grant(false, asio::error::operation_aborted);
  }

  // Takes `n` permits when they are free and nobody is queued ahead.
  Try try_acquire(std::size_t n) {
    std::lock_guard lock(mu_);
    if (closed_) return Try::Closed;
    if (head_ != nullptr || permits_ < n) return Try::Unavailable;
    permits_ -= n;
    return Try::Ok;
  }

  // Returns permits; they go to the waiters at the head of the queue first, in order.
  void release(std::size_t n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    while (head_ != nullptr && !closed_ && permits_ >= head_->want) {
      permits_ -= head_->want;
      pop_front()->grant(true, {});
    }
    if (n > 0) ready_.notify();
  }

  // Refuses every waiter and every later acquire.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    while (head_ != nullptr) pop_front()->grant(false, {});
    ready_.notify();
  }

  std::size_t available() const {
    std::lock_guard lock(mu_);
    return permits_;
  }

  // Links `w` at the tail, or grants at once (true) when nothing is queued and the permits are there.
  // `closed` is set when the queue is closed (nothing linked, nothing granted).
  bool link_or_take(PermitWaiter* w, bool& closed) {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (closed_) return false;
    if (head_ == nullptr && permits_ >= w->want) {
      permits_ -= w->want;
      return true;
    }
    push_back(w);
    return false;
  }

  // True when `w` was still queued and is now removed (so it was granted nothing).
  bool unlink(PermitWaiter* w) {
    std::lock_guard lock(mu_);
    if (!w->linked) return false;
    remove(w);
    // Removing the head may let the next waiter go: a waiter that wanted more than was free no
    // longer holds the ones behind it back.
    while (head_ != nullptr && !closed_ && permits_ >= head_->want) {
      permits_ -= head_->want;
      pop_front()->grant(true, {});
    }
    return true;
  }

  // Moves whenever permits are released or the queue closes (for select arms).
  EventCount& ready() { return ready_; }

 private:
  void push_back(PermitWaiter* n) {
    n->linked = true;
    n->next = nullptr;
    n->prev = tail_;
    if (tail_ != nullptr) tail_->next = n; else head_ = n;
    tail_ = n;
  }
  void remove(PermitWaiter* n) {
    if (n->prev != nullptr) n->prev->next = n->next; else head_ = n->next;
    if (n->next != nullptr) n->next->prev = n->prev; else tail_ = n->prev;
    n->linked = false;
    n->prev = n->next = nullptr;
  }
  PermitWaiter* pop_front() {
    PermitWaiter* n = head_;
    remove(n);
    return n;
  }

  mutable std::mutex mu_;
  std::size_t permits_;
  bool closed_ = false;
  PermitWaiter* head_ = nullptr;
  PermitWaiter* tail_ = nullptr;
  EventCount ready_;
};

// An asynchronous acquire: completes with (error, granted) on the handler's own executor.
template <class Handler>
class PermitHandlerWait final : public PermitWaiter {
 public:
  PermitHandlerWait(PermitQueue& q, std::size_t n, Handler h)
      : q_(q), handler_(std::move(h)), slot_(asio::get_associated_cancellation_slot(handler_)),
        executor_(asio::get_associated_executor(handler_)) {
    want = n;
  }

  static void start(PermitQueue& q, std::size_t n, Handler h) {
    auto* w = new PermitHandlerWait(q, n, std::move(h));
    if (w->slot_.is_connected()) {
      w->slot_.assign([w](asio::cancellation_type t) {
        if ((t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                  asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        // Once completed (granted, refused or the queue gone) the queue must not be touched: it may
        // have been destroyed.
        if (w->completed_.load(std::memory_order_acquire)) return;
        if (w->q_.unlink(w)) w->post_complete(asio::error::operation_aborted, false);
      });
    }
    bool closed = false;
    if (q.link_or_take(w, closed)) {
      w->post_complete({}, true);
    } else if (closed) {
      w->post_complete({}, false);
    }
  }

  void grant(bool granted, std::error_code ec) override {
    completed_.store(true, std::memory_order_release);
    post_complete(ec, granted);
  }

 private:
  void post_complete(std::error_code e, bool granted) {
    asio::post(executor_, [this, e, granted]() {
      if (slot_.is_connected()) slot_.clear();
      Handler h = std::move(handler_);
      delete this;
      std::move(h)(e, granted);
    });
  }

  PermitQueue& q_;
  Handler handler_;
  asio::cancellation_slot slot_;
  asio::associated_executor_t<Handler> executor_;
  std::atomic<bool> completed_{false};
};

// Waits for `n` permits in arrival order: true once they are the caller's, false when the queue is
// closed. A cancelled wait throws and holds nothing (permits granted in the same instant are
// passed on to the next waiter).
inline asio::awaitable<bool> acquire_permits(PermitQueue& q, std::size_t n) {
  bool granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, bool)>(
      [&q, n](auto handler) { PermitHandlerWait<std::decay_t<decltype(handler)>>::start(q, n, std::move(handler)); },
      asio::use_awaitable);
  if (granted) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      q.release(n);
      throw std::system_error(asio::error::operation_aborted);
    }
  }
  co_return granted;
}

// Waits for `n` permits from a plain thread; false when the queue is closed.
inline bool blocking_acquire_permits(PermitQueue& q, std::size_t n) {
  refuse_blocking_on_task_thread("blocking wait");
  // Shared with the granting side, which keeps it alive until it has finished notifying.
  struct Node final : PermitWaiter, std::enable_shared_from_this<Node> {
    std::atomic<int> state{0};  // 0 waiting, 1 granted, 2 refused
    void grant(bool granted, std::error_code) override {
      auto keep = shared_from_this();
      state.store(granted ? 1 : 2, std::memory_order_release);
      state.notify_one();
    }
  };
  auto node = std::make_shared<Node>();
  node->want = n;
  bool closed = false;
  if (q.link_or_take(node.get(), closed)) return true;
  if (closed) return false;
  node->state.wait(0, std::memory_order_acquire);
  return node->state.load(std::memory_order_acquire) == 1;
}

}  // namespace cvn::platform::detail
