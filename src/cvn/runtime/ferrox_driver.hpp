// The reference a radio-modem driver's owners hold to stop it: a shared stop flag and the driver's
// one-slot stop channel. Owned by whoever spawned the driver; the interface registry carries it.
#pragma once

#include "cvn/platform/channel.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

namespace cvn::runtime {

class FerroxDriverHandle {
 public:
  // A fresh stop state: the handle for the owners and the stop channel's receiving end for the
  // driver task, which ends when a unit arrives (or when it sees the flag).
  static std::pair<FerroxDriverHandle, platform::mpsc::Receiver<std::monostate>> create() {
    auto ch = platform::mpsc::channel<std::monostate>(1);
    auto shared = std::make_shared<Shared>(std::move(ch->first));
    return {FerroxDriverHandle(std::move(shared)), std::move(ch->second)};
  }

  // Asks the driver to stop and returns at once. Only the call that raises the flag posts the unit
  // (when there is room); later calls change nothing. Releasing a handle never stops the driver.
  void request_shutdown() const {
    if (shared_->stop.exchange(true, std::memory_order_acq_rel)) return;
    (void)shared_->stop_tx.try_send(std::monostate{});
  }
  bool shutdown_requested() const { return shared_->stop.load(std::memory_order_acquire); }
  // Whether two handles refer to the same driver.
  bool same_driver(const FerroxDriverHandle& other) const { return shared_ == other.shared_; }

 private:
  struct Shared {
    explicit Shared(platform::mpsc::Sender<std::monostate> tx) : stop_tx(std::move(tx)) {}
    std::atomic<bool> stop{false};
    platform::mpsc::Sender<std::monostate> stop_tx;
  };
  explicit FerroxDriverHandle(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace cvn::runtime
