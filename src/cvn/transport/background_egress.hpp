// Background announces for slow media: the actor's side of the slot through which it offers one
// announce at a time to a slow interface's writer. No interface registers a slot yet, so lookups
// find none and announces take the ordinary queue.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/actor/path_recovery.hpp"
#include "cvn/wire/types.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace cvn::transport {

// The actor's handle to one offer; dropping it withdraws the offer if it has not started.
class BackgroundOfferReceipt {
 public:
  explicit BackgroundOfferReceipt(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  BackgroundOfferReceipt(BackgroundOfferReceipt&&) noexcept = default;
  BackgroundOfferReceipt& operator=(BackgroundOfferReceipt&&) noexcept = default;
  ~BackgroundOfferReceipt() {
    if (cancelled_) cancelled_->store(true, std::memory_order_release);
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The actor's view of a slow interface's slot.
class BackgroundAnnounceSender {};

// The actor's record of one outstanding offer (at most one per interface).
struct OfferedAnnounce {
  std::optional<RouteVersion> route_version;
  wire::DestHash destination;
  SharedBytes packet;
  platform::mpsc::Sender<SharedBytes> outbound;
  std::optional<std::uint64_t> bitrate;
  double announce_cap = 0.0;
  BackgroundOfferReceipt receipt;
  platform::oneshot::Receiver<double> started;
};

namespace background_egress {

// The slot registered for this outbound queue, if any.
std::optional<BackgroundAnnounceSender> lookup(const platform::mpsc::Sender<SharedBytes>& outbound);

}  // namespace background_egress
}  // namespace cvn::transport
