// What the outbound executor keeps between ticks: the link delivery manager (made on first use) with
// the channel of its backchannel commands, and the propagation envelopes being prepared or ready.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"
#include "epistra/message/error.hpp"
#include "epistra/message/message.hpp"
#include "epistra/propagation/propagation_send.hpp"

namespace epistra::daemon {

inline constexpr std::size_t kPropagationPreparationSlots = 2;

using PreparedEnvelope = std::expected<propagation::PropagationEnvelope, message::MessageError>;
// SHA-256 of the recipient's public key and, when one is used, its ratchet: an envelope is only
// reused for the same keys.
using EnvelopeFingerprint = std::array<std::uint8_t, 32>;

// Set when its owner lets go, so a preparation still searching its stamp stops.
class CancelOnDrop {
 public:
  CancelOnDrop() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  CancelOnDrop(CancelOnDrop&& o) noexcept : flag_(std::move(o.flag_)) {}
  CancelOnDrop& operator=(CancelOnDrop&& o) noexcept {
    if (this != &o) {
      cancel();
      flag_ = std::move(o.flag_);
    }
    return *this;
  }
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() { cancel(); }

  const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

 private:
  void cancel() {
    if (flag_) flag_->store(true);
  }
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct PendingPropagationEnvelope {
  CancelOnDrop cancel;
  cvn::platform::oneshot::Receiver<PreparedEnvelope> result;
  std::uint8_t stamp_cost = 0;
  EnvelopeFingerprint fingerprint{};
};

struct OutboundState {
  std::unique_ptr<delivery::LinkDeliveryManager> link_delivery;
  std::map<message::MessageId, PendingPropagationEnvelope> pending_envelopes;
  std::map<message::MessageId, propagation::PropagationEnvelope> ready_envelopes;
  // At most the two running preparations and those finished since the last propagated action.
  std::vector<cvn::platform::JoinHandle<void>> preparation_tasks;
};

// The slots every runner of the process prepares envelopes in, made on first use.
const std::shared_ptr<cvn::platform::Semaphore>& propagation_preparation_slots();

}  // namespace epistra::daemon
