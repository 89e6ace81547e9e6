// Channels between tasks: bounded and unbounded multi-producer channels, one-shot replies, watch.
// Every receive takes synchronously after a readiness wait, so a cancelled or losing wait loses nothing.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/platform/permits.hpp"
#include "cvn/platform/wait_queue.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cvn::platform {

// Refusal to build a channel.
class ChannelError {
 public:
  enum class Kind { ZeroCapacity };
  explicit ChannelError(Kind k) : kind_(k) {}
  Kind kind() const { return kind_; }
  std::string message() const { return "channel capacity must be at least 1"; }

 private:
  Kind kind_;
};

// A send that failed because the receiver is gone or closed; carries the value back.
template <class T>
struct SendError {
  T value;
};

// try_send failed: Full (no free slot) or Closed; carries the value back.
template <class T>
class TrySendError {
 public:
  enum class Kind { Full, Closed };
  TrySendError(Kind k, T v) : kind_(k), value_(std::move(v)) {}
  Kind kind() const { return kind_; }
  bool is_full() const { return kind_ == Kind::Full; }
  bool is_closed() const { return kind_ == Kind::Closed; }
  T& value() { return value_; }
  T into_value() && { return std::move(value_); }

 private:
  Kind kind_;
  T value_;
};

// A send with a deadline failed: Timeout or Closed; carries the value back.
template <class T>
class SendTimeoutError {
 public:
  enum class Kind { Timeout, Closed };
  SendTimeoutError(Kind k, T v) : kind_(k), value_(std::move(v)) {}
  Kind kind() const { return kind_; }
  T& value() { return value_; }
  T into_value() && { return std::move(value_); }

 private:
  Kind kind_;
  T value_;
};

// try_recv found nothing: Empty (senders remain) or Closed (all senders gone and buffer drained).
enum class TryRecvError { Empty, Closed };

// A reservation was refused: Full (try_reserve only) or Closed.
enum class ReserveError { Full, Closed };

namespace detail {
enum class PermitWait { Granted, Closed, TimedOut };
// Waits in arrival order for one permit of `q` until `deadline` on `clock`. Defined in timer.cpp.
asio::awaitable<PermitWait> acquire_permit_until(PermitQueue& q, const Clock& clock, Instant deadline);
}  // namespace detail

namespace detail {

// A growable ring buffer; bounded channels never grow it past their capacity.
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push(T v) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(v));
    ++size_;
  }
  T pop() {
    auto& s = slots_[head_];
    T v = std::move(*s);
    s.reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    // Give back what a burst made the ring grow to, once it is mostly empty again.
    if (slots_.size() > kMinSlots && size_ <= slots_.size() / 4) resize(slots_.size() / 2);
    return v;
  }
  std::size_t slot_count() const { return slots_.size(); }
  Ring take_all() {
    Ring r;
    std::swap(r.slots_, slots_);
    std::swap(r.head_, head_);
    std::swap(r.size_, size_);
    return r;
  }

 private:
  static constexpr std::size_t kMinSlots = 16;
  void grow() { resize(slots_.empty() ? kMinSlots : slots_.size() * 2); }
  void resize(std::size_t n) {
    std::vector<std::optional<T>> next(n);
    for (std::size_t i = 0; i < size_; ++i) next[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(next);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct MpscState {
  explicit MpscState(std::size_t cap) : capacity(cap) {
    if (cap != std::numeric_limits<std::size_t>::max()) slots.emplace(cap);
  }
  std::mutex mu;
  Ring<T> buf;
  const std::size_t capacity;
  // Bounded channels: one permit per slot, held by a buffered item or a reservation, handed to
  // parked senders in arrival order. Closed when the receiver closes.
  std::optional<PermitQueue> slots;
  std::size_t reserved = 0;
  std::size_t senders = 1;  // senders and outstanding permits
  bool rx_closed = false;   // receiver closed or dropped
  EventCount recv_ready;    // an item arrived or the last sender left
  EventCount rx_gone;       // the receiver closed or went (senders waiting for that)
  EventCount emptied;       // the receiver took the last buffered item, or closed

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  // Adds a sender only while another still holds the channel open.
  bool try_add_sender() {
    std::lock_guard lock(mu);
    if (senders == 0) return false;
    ++senders;
    return true;
  }
  bool has_senders() {
    std::lock_guard lock(mu);
    return senders > 0;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(mu);
      last = --senders == 0;
    }
    if (last) recv_ready.notify();
  }
  void return_slot() {
    if (slots) slots->release(1);
  }

  enum class Try { Ok, Full, Closed };
  // Puts `v` in the slot the caller holds. On Ok the value has been moved in; otherwise it is
  // untouched and the slot is returned.
  Try push_into_slot(T& v) {
    bool closed;
    {
      std::lock_guard lock(mu);
      closed = rx_closed;
      if (!closed) buf.push(std::move(v));
    }
    if (closed) {
      return_slot();
      return Try::Closed;
    }
    recv_ready.notify();
    return Try::Ok;
  }
  // Takes a free slot unless a sender is parked ahead.
  Try take_slot() {
    if (!slots) return Try::Ok;
    switch (slots->try_acquire(1)) {
      case PermitQueue::Try::Ok: return Try::Ok;
      case PermitQueue::Try::Unavailable: return Try::Full;
      case PermitQueue::Try::Closed: break;
    }
    return Try::Closed;
  }
  Try try_push(T& v) {
    auto r = take_slot();
    if (r != Try::Ok) return r;
    return push_into_slot(v);
  }
  // Turns a held slot into a reservation.
  Try reserve_slot() {
    bool closed;
    {
      std::lock_guard lock(mu);
      closed = rx_closed;
      if (!closed) {
        ++reserved;
        ++senders;
      }
    }
    if (closed) {
      return_slot();
      return Try::Closed;
    }
    return Try::Ok;
  }
  Try try_reserve() {
    auto r = take_slot();
    if (r != Try::Ok) return r;
    return reserve_slot();
  }
  void send_reserved(T v) {
    {
      std::lock_guard lock(mu);
      --reserved;
      buf.push(std::move(v));
    }
    recv_ready.notify();
    drop_sender();
  }
  void release_reserved() {
    {
      std::lock_guard lock(mu);
      --reserved;
    }
    return_slot();
    recv_ready.notify();
    drop_sender();
  }
  std::expected<T, TryRecvError> try_pop() {
    std::optional<T> v;
    bool now_empty;
    {
      std::lock_guard lock(mu);
      if (buf.empty()) {
        // Closed once no value can come: every sender gone, or the receiver closed with no slot reserved.
        if (senders == 0 || (rx_closed && reserved == 0)) return std::unexpected(TryRecvError::Closed);
        return std::unexpected(TryRecvError::Empty);
      }
      v.emplace(buf.pop());
      now_empty = buf.empty();
    }
    return_slot();
    if (now_empty) emptied.notify();
    return std::move(*v);
  }
  bool empty_or_gone() {
    std::lock_guard lock(mu);
    return buf.empty() || rx_closed;
  }
  bool tx_closed() {
    std::lock_guard lock(mu);
    return rx_closed;
  }
  void close_rx(bool drop_items) {
    Ring<T> dropped;
    {
      std::lock_guard lock(mu);
      rx_closed = true;
      if (drop_items) dropped = buf.take_all();
    }
    if (slots) slots->close();
    recv_ready.notify();
    rx_gone.notify();
    emptied.notify();
  }
};

// The receiving half shared by bounded and unbounded channels.
template <class T>
class ReceiverBase {
 public:
  ReceiverBase() = default;
  explicit ReceiverBase(std::shared_ptr<MpscState<T>> st) : st_(std::move(st)) {}
  ReceiverBase(ReceiverBase&&) noexcept = default;
  ReceiverBase& operator=(ReceiverBase&& o) noexcept {
    if (this != &o) {
      if (st_) st_->close_rx(true);
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ReceiverBase() {
    if (st_) st_->close_rx(true);
  }

  // The next item, or nullopt once every sender is gone and the buffer is drained.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto seen = st_->recv_ready.epoch();
      auto r = st_->try_pop();
      if (r) co_return std::move(*r);
      if (r.error() == TryRecvError::Closed) co_return std::nullopt;
      co_await async_wait(st_->recv_ready, seen);
      co_await throw_if_cancelled();
    }
  }
  std::expected<T, TryRecvError> try_recv() { return st_->try_pop(); }
  // For plain threads only.
  std::optional<T> blocking_recv() {
    for (;;) {
      auto seen = st_->recv_ready.epoch();
      auto r = st_->try_pop();
      if (r) return std::move(*r);
      if (r.error() == TryRecvError::Closed) return std::nullopt;
      blocking_wait(st_->recv_ready, seen);
    }
  }
  // Refuses further sends; items already buffered (and reserved slots) can still be received.
  void close() { st_->close_rx(false); }
  std::size_t len() const {
    std::lock_guard lock(st_->mu);
    return st_->buf.size();
  }
  bool is_empty() const { return len() == 0; }
  // No item can arrive any more: this receiver closed the channel, or every sender (and every
  // reserved slot) is gone. Items already buffered may still be received.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->rx_closed || st_->senders == 0;
  }

  // select source: item is the received value, or nullopt when closed and drained.
  using select_item = std::optional<T>;
  using select_arm = EcArm;
  std::optional<select_item> select_try() {
    auto r = st_->try_pop();
    if (r) return select_item(std::move(*r));
    if (r.error() == TryRecvError::Closed) return select_item(std::nullopt);
    return std::nullopt;
  }
  void select_start(select_arm& a, const std::shared_ptr<SelectWaker>& w) { a.start(st_->recv_ready, w); }

 protected:
  std::shared_ptr<MpscState<T>> st_;
};

// The shared-state handle under both sender kinds: every copy counts as a sender, and the channel
// closes for the receiver when the last one (and the last permit) is gone.
template <class T>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<MpscState<T>> st) : st_(std::move(st)) {}
  SenderHandle(const SenderHandle& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  SenderHandle& operator=(const SenderHandle& o) {
    if (this != &o) {
      SenderHandle copy(o);
      std::swap(st_, copy.st_);
    }
    return *this;
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~SenderHandle() { drop(); }

  // True once the receiver is closed or gone.
  bool is_closed() const { return st_->tx_closed(); }
  std::size_t len() const {
    std::lock_guard lock(st_->mu);
    return st_->buf.size();
  }
  // Whether both handles feed the same channel (a registration's identity is its queue).
  bool same_channel(const SenderHandle& o) const { return st_ == o.st_; }
  // The channel's identity, for comparison only.
  const void* channel_identity() const { return st_.get(); }

  // Completes once the receiver is closed or gone.
  asio::awaitable<void> closed() const {
    for (;;) {
      auto seen = st_->rx_gone.epoch();
      if (st_->tx_closed()) co_return;
      co_await async_wait(st_->rx_gone, seen);
      co_await throw_if_cancelled();
    }
  }

  // select source that becomes ready, and stays ready, once the receiver is closed or gone. It
  // takes nothing from the channel. Holds no sender, so it never keeps the channel open.
  class ClosedSource {
   public:
    explicit ClosedSource(std::shared_ptr<MpscState<T>> st) : st_(std::move(st)) {}
    using select_item = std::monostate;
    using select_arm = EcArm;
    std::optional<select_item> select_try() const {
      if (st_->tx_closed()) return select_item{};
      return std::nullopt;
    }
    void select_start(select_arm& a, const std::shared_ptr<SelectWaker>& w) const { a.start(st_->rx_gone, w); }

   private:
    std::shared_ptr<MpscState<T>> st_;
  };
  ClosedSource closed_source() const { return ClosedSource(st_); }

  // Completes once the receiver has taken every item buffered so far (or is closed or gone). Items
  // sent meanwhile count too, so a sender that keeps the queue full keeps this waiting.
  asio::awaitable<void> emptied() const {
    for (;;) {
      auto seen = st_->emptied.epoch();
      if (st_->empty_or_gone()) co_return;
      co_await async_wait(st_->emptied, seen);
      co_await throw_if_cancelled();
    }
  }

 protected:
  std::shared_ptr<MpscState<T>> st_;

 private:
  void drop() {
    if (auto st = std::move(st_)) st->drop_sender();
  }
};

}  // namespace detail

namespace mpsc {

template <class T>
class Sender;
template <class T>
class FreeSlot;
template <class T>
class WeakSender;

// A reserved slot in a bounded channel: `send` fills it without waiting; dropping it releases it.
template <class T>
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Permit() { release(); }
  void send(T v) {
    auto st = std::move(st_);
    st->send_reserved(std::move(v));
  }
  void release() {
    if (auto st = std::move(st_)) st->release_reserved();
  }

 private:
  std::shared_ptr<detail::MpscState<T>> st_;
};

// A cloneable sender of a bounded channel. The channel closes for the receiver when the last sender
// (and the last permit) is gone.
template <class T>
class Sender : public detail::SenderHandle<T> {
 public:
  using detail::SenderHandle<T>::SenderHandle;

  std::expected<void, TrySendError<T>> try_send(T v) {
    switch (st_->try_push(v)) {
      case detail::MpscState<T>::Try::Ok: return {};
      case detail::MpscState<T>::Try::Full:
        return std::unexpected(TrySendError<T>(TrySendError<T>::Kind::Full, std::move(v)));
      case detail::MpscState<T>::Try::Closed: break;
    }
    return std::unexpected(TrySendError<T>(TrySendError<T>::Kind::Closed, std::move(v)));
  }

  // Waits for a free slot; parked senders get slots in the order they arrived. Cancelling it drops
  // `v`; use `reserve` where a send races with others.
  asio::awaitable<std::expected<void, SendError<T>>> send(T v) {
    auto r = st_->try_push(v);
    if (r == detail::MpscState<T>::Try::Full) {
      if (co_await detail::acquire_permits(*st_->slots, 1)) r = st_->push_into_slot(v);
      else r = detail::MpscState<T>::Try::Closed;
    }
    if (r == detail::MpscState<T>::Try::Ok) co_return std::expected<void, SendError<T>>();
    co_return std::unexpected(SendError<T>{std::move(v)});
  }

  // Like `send`, but gives the value back as Timeout when no slot frees before `deadline`.
  asio::awaitable<std::expected<void, SendTimeoutError<T>>> send_until(T v, Instant deadline,
                                                                       const Clock& clock = system_clock()) {
    using E = SendTimeoutError<T>;
    auto r = st_->try_push(v);
    if (r == detail::MpscState<T>::Try::Full) {
      switch (co_await detail::acquire_permit_until(*st_->slots, clock, deadline)) {
        case detail::PermitWait::Granted: r = st_->push_into_slot(v); break;
        case detail::PermitWait::Closed: r = detail::MpscState<T>::Try::Closed; break;
        case detail::PermitWait::TimedOut: co_return std::unexpected(E(E::Kind::Timeout, std::move(v)));
      }
    }
    if (r == detail::MpscState<T>::Try::Ok) co_return std::expected<void, E>();
    co_return std::unexpected(E(E::Kind::Closed, std::move(v)));
  }
  asio::awaitable<std::expected<void, SendTimeoutError<T>>> send_timeout(T v, Duration d,
                                                                         const Clock& clock = system_clock()) {
    return send_until(std::move(v), saturating_add(clock.now(), d), clock);
  }

  // For plain threads only: waits for a slot by blocking the thread.
  std::expected<void, SendError<T>> blocking_send(T v) {
    auto r = st_->try_push(v);
    if (r == detail::MpscState<T>::Try::Full) {
      if (detail::blocking_acquire_permits(*st_->slots, 1)) r = st_->push_into_slot(v);
      else r = detail::MpscState<T>::Try::Closed;
    }
    if (r == detail::MpscState<T>::Try::Ok) return {};
    return std::unexpected(SendError<T>{std::move(v)});
  }

  // Waits for a free slot (in arrival order) and holds it. Cancelling the wait loses nothing.
  asio::awaitable<std::expected<Permit<T>, ReserveError>> reserve() {
    auto r = try_reserve();
    if (r || r.error() == ReserveError::Closed) co_return r;
    if (!co_await detail::acquire_permits(*st_->slots, 1)) co_return std::unexpected(ReserveError::Closed);
    if (st_->reserve_slot() != detail::MpscState<T>::Try::Ok) co_return std::unexpected(ReserveError::Closed);
    co_return Permit<T>(st_);
  }
  std::expected<Permit<T>, ReserveError> try_reserve() {
    switch (st_->try_reserve()) {
      case detail::MpscState<T>::Try::Ok: return Permit<T>(st_);
      case detail::MpscState<T>::Try::Full: return std::unexpected(ReserveError::Full);
      case detail::MpscState<T>::Try::Closed: break;
    }
    return std::unexpected(ReserveError::Closed);
  }

  std::size_t max_capacity() const { return st_->capacity; }
  // Free slots right now.
  std::size_t capacity() const {
    return st_->slots->available();
  }

  // A select source that is ready when a slot is free (the item is a Permit holding it) or the
  // channel is closed. The source refers to this sender, which must outlive it.
  FreeSlot<T> free_slot() { return FreeSlot<T>(*this); }

  // A reference to this channel that does not keep it open.
  WeakSender<T> downgrade() const;

 private:
  friend class FreeSlot<T>;
  friend class WeakSender<T>;
  using detail::SenderHandle<T>::st_;
};

// A bounded channel's sender that does not count as one: it neither keeps the channel open nor
// holds its state alive once every sender and the receiver are gone.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;

  // A sender again, while some other sender still holds the channel open.
  std::optional<Sender<T>> upgrade() const {
    auto st = st_.lock();
    if (!st || !st->try_add_sender()) return std::nullopt;
    return Sender<T>(std::move(st));
  }
  // Some sender (or permit) still holds the channel open.
  bool is_live() const {
    auto st = st_.lock();
    return st && st->has_senders();
  }
  bool same_channel(const detail::SenderHandle<T>& tx) const {
    auto st = st_.lock();
    return st && st.get() == tx.channel_identity();
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(std::weak_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}
  std::weak_ptr<detail::MpscState<T>> st_;
};

template <class T>
WeakSender<T> Sender<T>::downgrade() const {
  return WeakSender<T>(std::weak_ptr<detail::MpscState<T>>(st_));
}

// "The bounded channel has a free slot" as a select source; see Sender::free_slot.
template <class T>
class FreeSlot {
 public:
  explicit FreeSlot(Sender<T>& tx) : tx_(&tx) {}
  using select_item = std::expected<Permit<T>, ReserveError>;  // the error is only ever Closed
  using select_arm = detail::EcArm;
  std::optional<select_item> select_try() {
    auto r = tx_->try_reserve();
    if (r) return select_item(std::move(*r));
    if (r.error() == ReserveError::Closed) return select_item(std::unexpected(ReserveError::Closed));
    return std::nullopt;
  }
  // Wakes whenever a slot is returned; a select takes a slot only when no sender is parked ahead.
  void select_start(select_arm& a, const std::shared_ptr<detail::SelectWaker>& w) { a.start(tx_->st_->slots->ready(), w); }

 private:
  Sender<T>* tx_;
};

template <class T>
class Receiver : public detail::ReceiverBase<T> {
 public:
  using detail::ReceiverBase<T>::ReceiverBase;
  std::size_t max_capacity() const { return this->st_->capacity; }
};

// A bounded channel of `capacity` slots; capacity 0 is refused.
template <class T>
std::expected<std::pair<Sender<T>, Receiver<T>>, ChannelError> channel(std::size_t capacity) {
  if (capacity == 0) return std::unexpected(ChannelError(ChannelError::Kind::ZeroCapacity));
  auto st = std::make_shared<detail::MpscState<T>>(capacity);
  return std::pair<Sender<T>, Receiver<T>>(Sender<T>(st), Receiver<T>(st));
}

// A cloneable sender of an unbounded channel: sending never waits.
template <class T>
class UnboundedSender : public detail::SenderHandle<T> {
 public:
  using detail::SenderHandle<T>::SenderHandle;

  std::expected<void, SendError<T>> send(T v) {
    if (st_->try_push(v) == detail::MpscState<T>::Try::Ok) return {};
    return std::unexpected(SendError<T>{std::move(v)});
  }

 private:
  using detail::SenderHandle<T>::st_;
};

template <class T>
class UnboundedReceiver : public detail::ReceiverBase<T> {
 public:
  using detail::ReceiverBase<T>::ReceiverBase;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::MpscState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(st), UnboundedReceiver<T>(st)};
}

}  // namespace mpsc

namespace oneshot {

// The receiver's view when no value can come any more.
enum class RecvError { Closed };
// try_recv: Pending (no value yet, sender alive) or Closed (sender gone without a value, or value taken).
enum class TryRecvError { Pending, Closed };

namespace detail {
template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
  platform::detail::EventCount ec;  // value set, sender gone or receiver gone

  std::expected<T, TryRecvError> try_take() {
    std::lock_guard lock(mu);
    if (value) {
      T v = std::move(*value);
      value.reset();
      taken = true;
      return v;
    }
    if (sender_gone || taken) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Pending);
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Delivers the value; gives it back when the receiver is gone or closed.
  std::expected<void, T> send(T v) && {
    auto st = std::move(st_);
    {
      std::lock_guard lock(st->mu);
      if (st->receiver_gone) {
        st->sender_gone = true;
        return std::unexpected(std::move(v));
      }
      st->value.emplace(std::move(v));
      st->sender_gone = true;
    }
    st->ec.notify();
    return {};
  }
  // True once the receiver is gone or closed: nobody will read a reply.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

 private:
  void drop() {
    if (auto st = std::move(st_)) {
      {
        std::lock_guard lock(st->mu);
        st->sender_gone = true;
      }
      st->ec.notify();
    }
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      auto seen = st_->ec.epoch();
      auto r = st_->try_take();
      if (r) co_return std::move(*r);
      if (r.error() == TryRecvError::Closed) co_return std::unexpected(RecvError::Closed);
      co_await platform::detail::async_wait(st_->ec, seen);
      co_await platform::detail::throw_if_cancelled();
    }
  }
  std::expected<T, TryRecvError> try_recv() { return st_->try_take(); }
  // For plain threads only (a blocking job, a program's own thread): blocks until the value comes
  // or the sender goes without one. Refused on a thread that runs tasks, even when the value is
  // already there, so a misplaced call fails the first time it runs.
  std::expected<T, RecvError> blocking_recv() {
    platform::detail::refuse_blocking_on_task_thread("oneshot blocking_recv");
    for (;;) {
      auto seen = st_->ec.epoch();
      auto r = st_->try_take();
      if (r) return std::move(*r);
      if (r.error() == TryRecvError::Closed) return std::unexpected(RecvError::Closed);
      platform::detail::blocking_wait(st_->ec, seen);
    }
  }
  // Refuses the value from now on; a value already sent can still be taken.
  void close() {
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_gone = true;
    }
    st_->ec.notify();
  }

  using select_item = std::expected<T, RecvError>;
  using select_arm = platform::detail::EcArm;
  std::optional<select_item> select_try() {
    auto r = st_->try_take();
    if (r) return select_item(std::move(*r));
    if (r.error() == TryRecvError::Closed) return select_item(std::unexpected(RecvError::Closed));
    return std::nullopt;
  }
  void select_start(select_arm& a, const std::shared_ptr<platform::detail::SelectWaker>& w) { a.start(st_->ec, w); }

 private:
  void drop() {
    if (auto st = std::move(st_)) {
      std::optional<T> dropped;
      {
        std::lock_guard lock(st->mu);
        st->receiver_gone = true;
        dropped = std::move(st->value);
        st->value.reset();
      }
      st->ec.notify();
    }
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace oneshot

namespace watch {

// The sender is gone (changed) or every receiver is gone (send).
enum class RecvError { Closed };

namespace detail {
template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 1;
  std::size_t receivers = 1;
  bool sender_gone = false;
  platform::detail::EventCount ec;  // new value or sender gone
};
}  // namespace detail

template <class T>
class Receiver;

// Holds the latest value; receivers see the newest one, intermediate values may be skipped.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Stores the value when at least one receiver exists; otherwise gives it back.
  std::expected<void, T> send(T v) {
    {
      std::lock_guard lock(st_->mu);
      if (st_->receivers == 0) return std::unexpected(std::move(v));
      // The old value ends up in `v` and is destroyed after the lock is released: its destructor may
      // be arbitrary code, even code that reads this channel.
      std::swap(st_->value, v);
      ++st_->version;
    }
    st_->ec.notify();
    return {};
  }
  // Stores the value whether or not anyone listens; returns the previous one.
  T send_replace(T v) {
    {
      std::lock_guard lock(st_->mu);
      std::swap(st_->value, v);
      ++st_->version;
    }
    st_->ec.notify();
    return v;
  }
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers == 0;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }
  Receiver<T> subscribe() const;

 private:
  void drop() {
    if (auto st = std::move(st_)) {
      {
        std::lock_guard lock(st->mu);
        st->sender_gone = true;
      }
      st->ec.notify();
    }
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  // `seen` is the version this receiver has already observed.
  Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}
  Receiver(const Receiver& o) : st_(o.st_), seen_(o.seen_) {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
  }
  Receiver& operator=(const Receiver& o) {
    if (this != &o) {
      Receiver copy(o);
      std::swap(st_, copy.st_);
      std::swap(seen_, copy.seen_);
    }
    return *this;
  }
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // The current value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  // A value newer than the last one seen is waiting (Closed once the sender is gone).
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard lock(st_->mu);
    if (st_->version != seen_) return true;
    if (st_->sender_gone) return std::unexpected(RecvError::Closed);
    return false;
  }
  // Waits for a value newer than the last one seen and marks it seen.
  asio::awaitable<std::expected<void, RecvError>> changed() {
    for (;;) {
      auto seen = st_->ec.epoch();
      if (auto r = take_change()) co_return *r;
      co_await platform::detail::async_wait(st_->ec, seen);
      co_await platform::detail::throw_if_cancelled();
    }
  }

  using select_item = std::expected<void, RecvError>;
  using select_arm = platform::detail::EcArm;
  std::optional<select_item> select_try() { return take_change(); }
  void select_start(select_arm& a, const std::shared_ptr<platform::detail::SelectWaker>& w) { a.start(st_->ec, w); }

 private:
  std::optional<select_item> take_change() {
    std::lock_guard lock(st_->mu);
    if (st_->version != seen_) {
      seen_ = st_->version;
      return select_item();
    }
    if (st_->sender_gone) return select_item(std::unexpected(RecvError::Closed));
    return std::nullopt;
  }
  void drop() {
    if (auto st = std::move(st_)) {
      std::lock_guard lock(st->mu);
      --st->receivers;
    }
  }
  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t seen_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  ++st_->receivers;
  return Receiver<T>(st_, st_->version);
}

// The first receiver has already seen `initial`.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(st), Receiver<T>(st, 1)};
}

}  // namespace watch

}  // namespace cvn::platform
