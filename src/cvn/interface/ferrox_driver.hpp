// The reference a radio-modem driver's owners hold to ask it to stop: the driver's shared stop
// state (a flag raised once and the sending side of its one-slot stop channel). The spawn hands
// one out with the interface; the interface registry, teardown and the drain carry it.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include "cvn/platform/channel.hpp"

namespace cvn::interface {

// Shared by every handle of one driver and by the driver's own registration for stops.
class FerroxDriverShutdown {
 public:
  static FerroxDriverShutdown from_stop_sender(platform::mpsc::Sender<std::monostate> stop_tx) {
    return FerroxDriverShutdown(std::make_shared<Inner>(std::move(stop_tx)));
  }

  // Raises the flag; only the call that raised it posts the unit (when there is room).
  void request() const {
    if (inner_->requested.exchange(true, std::memory_order_acq_rel)) return;
    (void)inner_->stop_tx.try_send(std::monostate{});
  }
  bool requested() const { return inner_->requested.load(std::memory_order_acquire); }
  bool same(const FerroxDriverShutdown& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    explicit Inner(platform::mpsc::Sender<std::monostate> tx) : stop_tx(std::move(tx)) {}
    platform::mpsc::Sender<std::monostate> stop_tx;
    std::atomic<bool> requested{false};
  };
  explicit FerroxDriverShutdown(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

class FerroxDriverHandle {
 public:
  explicit FerroxDriverHandle(FerroxDriverShutdown shutdown) : shutdown_(std::move(shutdown)) {}

  // A fresh stop state: the handle for the owners and the stop channel's receiving end for the
  // driver task, which ends when a unit arrives (or when it sees the flag).
  static std::pair<FerroxDriverHandle, platform::mpsc::Receiver<std::monostate>> create() {
    auto ch = platform::mpsc::channel<std::monostate>(1);
    return {FerroxDriverHandle(FerroxDriverShutdown::from_stop_sender(std::move(ch->first))), std::move(ch->second)};
  }

  // Asks the driver to stop and returns at once; a second call changes nothing. Releasing a
  // handle never stops the driver.
  void request_shutdown() const { shutdown_.request(); }
  bool shutdown_requested() const { return shutdown_.requested(); }
  // Whether two handles refer to the same driver.
  bool same_driver(const FerroxDriverHandle& other) const { return shutdown_.same(other.shutdown_); }
  const FerroxDriverShutdown& shutdown() const { return shutdown_; }

 private:
  FerroxDriverShutdown shutdown_;
};

}  // namespace cvn::interface
