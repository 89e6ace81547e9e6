// Backchannels on the main task: links peers identified on become ways back to them, their proofs
// settle the manager's deliveries, and the manager's send commands go to the delivery link manager,
// each answered by a small task. Nothing here waits; only a send task may wait for room on the
// receipt channel.
#include "epistra/daemon/backchannel.hpp"

#include <string>
#include <utility>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "epistra/daemon/inbound.hpp"
#include "epistra/daemon/outbound.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using cvn::linkengine::LinkManagerCommand;
using cvn::linkengine::LinkSendError;
using delivery::BackchannelSendError;
using delivery::BackchannelSendReceipt;

namespace {

BackchannelSendError backchannel_transport_error() {
  return BackchannelSendError(BackchannelSendError::Kind::Transport);
}

// A reserve error other than Full is worded as a closed channel.
std::string_view backchannel_reserve_text(cvn::platform::ReserveError e) {
  return e == cvn::platform::ReserveError::Full ? "no available capacity" : "channel closed";
}

}  // namespace

// Asks the engine's receipt for a packet first and takes the resource when that pointer is null,
// so it relies on a receipt holding one of the two. The kind travels with the hash because a
// packet hash and a resource hash are told apart by nothing else here.
BackchannelSendReceipt backchannel_receipt(const cvn::linkengine::LinkPayloadSendReceipt& receipt) {
  if (const auto* packet = receipt.packet()) {
    return BackchannelSendReceipt{delivery::BackchannelProofKey::Kind::Packet, packet->link_id, packet->packet_hash};
  }
  const auto* resource = receipt.resource();
  return BackchannelSendReceipt{delivery::BackchannelProofKey::Kind::Resource, resource->link_id, resource->resource};
}

// Maps engine errors case by case; an error that matches none of the tests becomes Other and is
// the one case that keeps the engine's message text.
BackchannelSendError backchannel_send_error(const LinkSendError& error) {
  using K = BackchannelSendError::Kind;
  if (error.is<LinkSendError::LinkNotFound>()) return BackchannelSendError(K::LinkNotFound);
  if (error.is<LinkSendError::LinkNotActive>()) return BackchannelSendError(K::LinkNotActive);
  if (error.is<LinkSendError::NoSessionKeys>()) return BackchannelSendError(K::NoSessionKeys);
  if (error.is<LinkSendError::TransportUnavailable>()) return BackchannelSendError(K::Transport);
  if (error.is<LinkSendError::ResourceNotStarted>()) return BackchannelSendError(K::ResourceNotStarted);
  return BackchannelSendError(K::Other, error.message());
}

// The permit lives in the coroutine's frame, so a task that waits for room on the receipt channel
// still counts against the limit on sends in flight. The clock is held by reference and must
// outlive the timeout.
asio::awaitable<void> run_backchannel_send_task(cvn::platform::Semaphore::OwnedPermit permit,
                                                cvn::platform::oneshot::Receiver<LinkPayloadSendReply> engine,
                                                cvn::platform::oneshot::Sender<delivery::BackchannelSendReply> reply,
                                                mpsc::Sender<BackchannelSendReceipt> receipts,
                                                const cvn::platform::Clock& clock) {
  // Two layers come back: the outer one is empty on timeout, the inner one is empty when the
  // engine dropped its sender without answering. Only past both is there an outcome to look at.
  auto answered = co_await cvn::platform::timeout(kBackchannelEngineReplyTimeout, engine.recv(), clock);
  if (!answered) {
    // Silent for too long: a send that did happen meanwhile still has its traces cleaned up.
    if (auto late = engine.try_recv(); late && late->has_value()) {
      // The manager is about to be told that the send failed, so it will not learn this hash from
      // the reply. The receipt channel carries it to the drain, which has the manager abandon it.
      const BackchannelSendReceipt trace = backchannel_receipt(**late);
      (void)co_await receipts.send(trace);
    }
    (void)std::move(reply).send(std::unexpected(backchannel_transport_error()));
    co_return;
  }
  // The engine let go of the reply channel without an answer, so there is no receipt to pass on
  // and a transport error is all that can be said.
  if (!*answered) {
    (void)std::move(reply).send(std::unexpected(backchannel_transport_error()));
    co_return;
  }
  auto& outcome = **answered;
  if (!outcome) {
    (void)std::move(reply).send(std::unexpected(backchannel_send_error(outcome.error())));
    co_return;
  }
  // Made before the reply is sent, because it is needed a second time when the manager's side has
  // stopped listening and the send is refused.
  const BackchannelSendReceipt receipt = backchannel_receipt(*outcome);
  if (auto refused = std::move(reply).send(receipt); !refused) {
    (void)co_await receipts.send(receipt);
  }
  (void)permit;
}

// Wires both ends before the manager is stored: it gets the command sender and the inbound data
// channel, while the runner keeps the command receiver. Until this has run, the drain finds no
// receiver and forwards no commands.
void EpistradRunner::attach_link_delivery(std::unique_ptr<delivery::LinkDeliveryManager> manager) {
  auto commands = mpsc::channel<delivery::BackchannelSendCommand>(delivery::kBackchannelTableLimit);
  if (!commands) {
    log::error("backchannel command channel could not be made");
    std::abort();
  }
  manager->set_cancellation_aware_backchannel_sender(std::move(commands->first));
  manager->set_inbound_data_consumer(inbound_->link_data_tx);
  backchannel_->commands = std::move(commands->second);
  outbound_state().link_delivery = std::move(manager);
}

// Runs in a fixed order: old receipts are settled, then cancellations are queued and sent, and
// only then new sends go out. Cancellations therefore get the first claim on free places in the
// engine's command channel, which both share.
void EpistradRunner::drain_core_backchannel_send_commands() {
  auto& state = *backchannel_;
  auto* manager = link_delivery();

  // 1. Receipts of sends nobody waited for any more; one the manager does not know yet is held and
  // offered first next time, before any newer one.
  auto settle = [&](const BackchannelSendReceipt& receipt) {
    // Without a manager there is nothing to clean up, so the receipt counts as settled and is let
    // go.
    if (manager == nullptr || manager->abandon_backchannel_packet(receipt.link_id, receipt.hash)) return true;
    state.held_receipt = receipt;
    return false;
  };
  bool settled = true;
  if (state.held_receipt) {
    const BackchannelSendReceipt held = *state.held_receipt;
    // Emptied before the retry, since settle fills it again if the manager still does not know the
    // hash.
    state.held_receipt.reset();
    settled = settle(held);
  }
  // Stops at the first receipt that cannot be settled. The slot holds just one, so reading on
  // could overwrite it; the rest stay in the channel in their order.
  while (settled) {
    auto receipt = receivers_->backchannel_receipts.try_recv();
    if (!receipt) break;
    settled = settle(*receipt);
  }

  // 2. Resource transfers the manager no longer wants, in order, while the engine's channel has room.
  if (manager != nullptr) {
    for (auto& request : manager->take_backchannel_resource_cancellations()) {
      // Taking the requests has already removed them from this call's reach, so with 1024 waiting
      // a further one is counted and dropped, while the older ones keep their places.
      if (state.cancels.size() >= kBackchannelCancelQueueLimit) {
        ++state.dropped_cancels;
        if (cvn::transport::worth_reporting(state.dropped_cancels)) {
          log::warn("backchannel resource cancellations queue full; cancellation dropped",
                    {{"limit", std::to_string(kBackchannelCancelQueueLimit)},
                     {"count", std::to_string(state.dropped_cancels)}});
        }
        continue;
      }
      state.cancels.push_back(request);
    }
  }
  auto& engine = senders_->delivery_commands;
  while (!state.cancels.empty()) {
    auto slot = engine.try_reserve();
    if (!slot) {
      // A full channel leaves the queue as it is for the next drain. A closed one takes no more
      // commands, so the waiting cancellations are discarded.
      if (slot.error() == cvn::platform::ReserveError::Closed) state.cancels.clear();
      break;
    }
    const auto& request = state.cancels.front();
    slot->send(LinkManagerCommand{LinkManagerCommand::CancelLinkResource{
        .link_id = request.link_id, .resource = request.resource_hash, .outbound = true, .reply = std::nullopt}});
    // Removed only after the send, because the request is a reference to the front element.
    state.cancels.pop_front();
  }

  // 3. Send commands, each forwarded with a task of its own that waits for the engine's answer.
  if (!state.commands) return;
  while (auto command = state.commands->try_recv()) {
    // The asker has gone, so sending the payload would only produce a receipt to abandon.
    if (command->reply.is_closed()) continue;
    // Taken before the channel slot, so running out of permits does not tie up a slot. If the slot
    // then fails, the permit is released at the end of this pass.
    auto permit = cvn::platform::Semaphore::try_acquire_owned(backchannel_permits_);
    if (!permit) {
      (void)std::move(command->reply).send(std::unexpected(backchannel_transport_error()));
      continue;
    }
    auto slot = engine.try_reserve();
    if (!slot) {
      log::warn(
          "failed to queue EPISTRA daemon backchannel send command",
          {{"link_id", command->link_id.to_hex()}, {"error", std::string(backchannel_reserve_text(slot.error()))}});
      (void)std::move(command->reply).send(std::unexpected(backchannel_transport_error()));
      continue;
    }
    auto [engine_reply, engine_answer] = cvn::platform::oneshot::channel<LinkPayloadSendReply>();
    // The slot is already reserved, so room is certain by the time the payload is moved out of the
    // command.
    slot->send(LinkManagerCommand{LinkManagerCommand::SendLinkPayload{.link_id = command->link_id,
                                                                      .data = std::move(command->payload),
                                                                      .auto_compress = command->compress,
                                                                      .reply = std::move(engine_reply)}});
    runtime_
        ->spawn(run_backchannel_send_task(std::move(*permit), std::move(engine_answer), std::move(command->reply),
                                          senders_->backchannel_receipts, *clock_))
        .detach();
  }
}

}  // namespace epistra::daemon
