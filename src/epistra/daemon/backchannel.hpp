// Sends over links that peers opened to the daemon: the link delivery manager's send commands
// forwarded to the delivery link manager, the task that waits for each answer, and the runner's
// state between drains (the held receipt, the queue of resource cancellations, the command receiver).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>

#include "cvn/linkengine/link_manager_types.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "epistra/delivery/link_delivery/backchannel.hpp"

namespace epistra::daemon {

// How long a send task waits for the link engine's answer.
inline constexpr std::chrono::seconds kBackchannelEngineReplyTimeout{10};
// Resource cancellations waiting for room on the link engine's command channel, at most; past it
// the newest are dropped (the transfer they name then runs to its own end).
inline constexpr std::size_t kBackchannelCancelQueueLimit = 1024;

using LinkPayloadSendReply = std::expected<cvn::linkengine::LinkPayloadSendReceipt, cvn::linkengine::LinkSendError>;

struct BackchannelFlowState {
  std::optional<cvn::platform::mpsc::Receiver<delivery::BackchannelSendCommand>> commands;
  std::optional<delivery::BackchannelSendReceipt> held_receipt;
  std::deque<delivery::BackchannelResourceCancelRequest> cancels;
  std::uint64_t dropped_cancels = 0;
};

delivery::BackchannelSendReceipt backchannel_receipt(const cvn::linkengine::LinkPayloadSendReceipt& receipt);
delivery::BackchannelSendError backchannel_send_error(const cvn::linkengine::LinkSendError& error);

// One forwarded command: the engine's answer (or its silence for 10 s) becomes the manager's reply;
// a successful send nobody takes any more goes back on `receipts`. The permit is held to the end.
asio::awaitable<void> run_backchannel_send_task(cvn::platform::Semaphore::OwnedPermit permit,
                                                cvn::platform::oneshot::Receiver<LinkPayloadSendReply> engine,
                                                cvn::platform::oneshot::Sender<delivery::BackchannelSendReply> reply,
                                                cvn::platform::mpsc::Sender<delivery::BackchannelSendReceipt> receipts,
                                                const cvn::platform::Clock& clock);

}  // namespace epistra::daemon
