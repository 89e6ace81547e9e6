// Task synchronisation: Notify, the shared ShutdownSignal, a counting Semaphore, an AsyncMutex and
// an AsyncRwLock.
// All are safe to use from any thread; waits are cancellable and a cancelled wait takes nothing.
#pragma once

#include "cvn/platform/log.hpp"
#include "cvn/platform/permits.hpp"
#include "cvn/platform/wait_queue.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace cvn::platform {

// Wakes a task. `notify_one` keeps one permit when nobody is waiting (several calls still leave
// one); `notify_waiters` wakes every task waiting in `notified()` right now and stores nothing.
class Notify {
 public:
  void notify_one() {
    permit_.store(true, std::memory_order_release);
    ec_.notify();
  }
  void notify_waiters() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    ec_.notify();
  }
  // Completes on a permit (consuming it) or on a `notify_waiters` after the wait began.
  asio::awaitable<void> notified() {
    auto gen = generation_.load(std::memory_order_acquire);
    for (;;) {
      auto seen = ec_.epoch();
      if (try_take()) co_return;
      if (generation_.load(std::memory_order_acquire) != gen) co_return;
      co_await detail::async_wait(ec_, seen);
      co_await detail::throw_if_cancelled();
    }
  }
  // Consumes the stored permit if there is one.
  bool try_take() { return permit_.exchange(false, std::memory_order_acq_rel); }

  // select source: a permit (only `notify_one` feeds a select).
  using select_item = std::monostate;
  using select_arm = detail::EcArm;
  std::optional<select_item> select_try() {
    if (try_take()) return select_item{};
    return std::nullopt;
  }
  void select_start(select_arm& a, const std::shared_ptr<detail::SelectWaker>& w) { a.start(ec_, w); }

 private:
  std::atomic<bool> permit_{false};
  std::atomic<std::uint64_t> generation_{0};
  detail::EventCount ec_;
};

// The process's stop signal: a flag plus a wake-up of everyone waiting. Copies share one signal.
// Level-triggered: once triggered it stays triggered and every wait completes at once.
class ShutdownSignal {
 public:
  ShutdownSignal() : st_(std::make_shared<State>()) {}

  // Every call wakes the current waiters; only the call that sets the flag logs, so concurrent
  // triggers write the debug line once.
  void trigger() {
    if (!st_->flag.exchange(true, std::memory_order_acq_rel)) log::debug("shutdown triggered, notifying waiters");
    st_->ec.notify();
  }
  bool is_triggered() const { return st_->flag.load(std::memory_order_acquire); }
  asio::awaitable<void> wait() const {
    auto st = st_;
    for (;;) {
      auto seen = st->ec.epoch();
      if (st->flag.load(std::memory_order_acquire)) co_return;
      co_await detail::async_wait(st->ec, seen);
      co_await detail::throw_if_cancelled();
    }
  }

  using select_item = std::monostate;
  using select_arm = detail::EcArm;
  std::optional<select_item> select_try() {
    if (is_triggered()) return select_item{};
    return std::nullopt;
  }
  void select_start(select_arm& a, const std::shared_ptr<detail::SelectWaker>& w) { a.start(st_->ec, w); }

 private:
  struct State {
    std::atomic<bool> flag{false};
    detail::EventCount ec;
  };
  std::shared_ptr<State> st_;
};

// A counting semaphore. Waiters are served in arrival order: returned permits go straight to the
// first waiter, and try_acquire never overtakes a parked one.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : q_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Returns its permits to the semaphore on destruction unless `forget` is called.
  class Permit {
   public:
    Permit() = default;
    Permit(Semaphore* s, std::size_t n) : sem_(s), n_(n) {}
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)), n_(o.n_) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Permit() { release(); }
    std::size_t count() const { return sem_ != nullptr ? n_ : 0; }
    void forget() { sem_ = nullptr; }
    void release() {
      if (auto* s = std::exchange(sem_, nullptr)) s->add_permits(n_);
    }

   private:
    Semaphore* sem_ = nullptr;
    std::size_t n_ = 0;
  };

  // A permit that keeps the semaphore alive (for handing to another task).
  class OwnedPermit {
   public:
    OwnedPermit(std::shared_ptr<Semaphore> s, Permit p) : sem_(std::move(s)), permit_(std::move(p)) {}
    OwnedPermit(OwnedPermit&&) noexcept = default;
    OwnedPermit& operator=(OwnedPermit&& o) noexcept {
      if (this != &o) {
        permit_ = std::move(o.permit_);  // releases ours while our semaphore is still alive
        sem_ = std::move(o.sem_);
      }
      return *this;
    }
    ~OwnedPermit() { permit_.release(); }
    std::size_t count() const { return permit_.count(); }
    void forget() { permit_.forget(); }

   private:
    std::shared_ptr<Semaphore> sem_;
    Permit permit_;
  };

  std::optional<Permit> try_acquire(std::size_t n = 1) {
    if (q_.try_acquire(n) != detail::PermitQueue::Try::Ok) return std::nullopt;
    return Permit(this, n);
  }
  asio::awaitable<Permit> acquire(std::size_t n = 1) {
    if (auto p = try_acquire(n)) co_return std::move(*p);
    co_await detail::acquire_permits(q_, n);  // never closed
    co_return Permit(this, n);
  }
  static std::optional<OwnedPermit> try_acquire_owned(const std::shared_ptr<Semaphore>& s, std::size_t n = 1) {
    auto p = s->try_acquire(n);
    if (!p) return std::nullopt;
    return OwnedPermit(s, std::move(*p));
  }
  static asio::awaitable<OwnedPermit> acquire_owned(std::shared_ptr<Semaphore> s, std::size_t n = 1) {
    auto p = co_await s->acquire(n);
    co_return OwnedPermit(s, std::move(p));
  }

  void add_permits(std::size_t n) { q_.release(n); }
  std::size_t available_permits() const { return q_.available(); }

 private:
  detail::PermitQueue q_;
};

// A mutex that a task can hold across await points. The guard gives access to the value.
template <class T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value = T()) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(AsyncMutex* m, Semaphore::Permit p) : m_(m), permit_(std::move(p)) {}
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    AsyncMutex* m_;
    Semaphore::Permit permit_;
  };

  asio::awaitable<Guard> lock() { co_return Guard(this, co_await sem_.acquire()); }
  std::optional<Guard> try_lock() {
    auto p = sem_.try_acquire();
    if (!p) return std::nullopt;
    return Guard(this, std::move(*p));
  }

 private:
  Semaphore sem_{1};
  T value_;
};

// A reader-writer lock without data; copies share one lock. Readers are many permits of one fair
// semaphore and the writer takes them all, so a writer that waits holds back every later reader:
// `try_read` fails from the moment a writer queues, and the writer gets the lock once the readers
// already in have let go. Guards keep the lock alive and may move to another thread (a blocking job).
class AsyncRwLock {
 public:
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  AsyncRwLock() : sem_(std::make_shared<Semaphore>(kMaxReaders)) {}

  class ReadGuard {
   public:
    explicit ReadGuard(Semaphore::OwnedPermit p) : permit_(std::move(p)) {}
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) noexcept = default;

   private:
    Semaphore::OwnedPermit permit_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(Semaphore::OwnedPermit p) : permit_(std::move(p)) {}
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) noexcept = default;

   private:
    Semaphore::OwnedPermit permit_;
  };

  // Never waits: nothing while a writer holds the lock or waits for it.
  std::optional<ReadGuard> try_read() const {
    auto p = Semaphore::try_acquire_owned(sem_, 1);
    if (!p) return std::nullopt;
    return ReadGuard(std::move(*p));
  }
  asio::awaitable<ReadGuard> read() const { co_return ReadGuard(co_await Semaphore::acquire_owned(sem_, 1)); }
  std::optional<WriteGuard> try_write() const {
    auto p = Semaphore::try_acquire_owned(sem_, kMaxReaders);
    if (!p) return std::nullopt;
    return WriteGuard(std::move(*p));
  }
  // Waits until every reader has let go; a cancelled wait takes nothing and lets readers in again.
  asio::awaitable<WriteGuard> write() const {
    co_return WriteGuard(co_await Semaphore::acquire_owned(sem_, kMaxReaders));
  }
  // Readers in now (a writer counts as all of them).
  std::size_t readers() const { return kMaxReaders - sem_->available_permits(); }

 private:
  std::shared_ptr<Semaphore> sem_;
};

}  // namespace cvn::platform
