/*
 * Runs the daemon's work on one task: a single select waits on the shutdown signal, two intervals,
 * the runner's channels and the sync task's traffic, and passes what it gets to the runner. Small
 * adapters make channels and sync traffic usable as select sources without a closed channel or a
 * missing task keeping the loop awake. Each handler returns whether to stop, and the next select
 * begins only after it has finished, so handlers never overlap and a slow one holds up all the
 * others. The adapters and the loop only borrow the runner, which must outlive them.
 */
#include "epistra/daemon/main_loop.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "epistra/daemon/peer_sync.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using cvn::platform::Instant;
using cvn::platform::on;

namespace {

// A receiver as a select source that stays pending once its channel is closed and empty (the
// channel's own source would be ready for ever then, and win every other select).
template <class T, class Rx>
class OpenItems {
 public:
  explicit OpenItems(Rx& rx) : rx_(&rx) {}
  using select_item = T;
  using select_arm = cvn::platform::detail::EcArm;
  // An empty channel and a closed one both give no item here, so items still queued at closing are
  // delivered first and the source then goes quiet.
  std::optional<select_item> select_try() {
    auto item = rx_->try_recv();
    if (item) return std::move(*item);
    return std::nullopt;
  }
  void select_start(select_arm& arm, const std::shared_ptr<cvn::platform::detail::SelectWaker>& waker) {
    rx_->select_start(arm, waker);
  }

 private:
  // Borrowed: the receiver must stay at its address for as long as the adapter is in use.
  Rx* rx_;
};

// The two overloads let the item type be deduced from the receiver, so the loop need not spell it
// out for each channel.
template <class T>
OpenItems<T, mpsc::Receiver<T>> open_items(mpsc::Receiver<T>& rx) {
  return OpenItems<T, mpsc::Receiver<T>>(rx);
}
template <class T>
OpenItems<T, mpsc::UnboundedReceiver<T>> open_items(mpsc::UnboundedReceiver<T>& rx) {
  return OpenItems<T, mpsc::UnboundedReceiver<T>>(rx);
}

// Ready while the sync task has link traffic for its next drive. It takes nothing: the drive
// drains the task's channel, so a burst costs one wake-up and an idle task never wakes the loop.
class SyncTraffic {
 public:
  explicit SyncTraffic(EpistradRunner& runner) : runner_(&runner) {}
  using select_item = std::monostate;
  using select_arm = cvn::platform::detail::EcArm;
  // Without a sync task there is nothing to report, so the source just stays pending.
  std::optional<select_item> select_try() {
    const PeerSyncTask* task = runner_->sync_task();
    if (task != nullptr && task->link_traffic_waiting()) return select_item{};
    return std::nullopt;
  }
  // With no task nothing is armed. A task that appears during a wait is picked up when the next
  // select arms its sources, which the 25 ms fast interval brings about soon.
  void select_start(select_arm& arm, const std::shared_ptr<cvn::platform::detail::SelectWaker>& waker) {
    if (PeerSyncTask* task = runner_->sync_task()) task->watch_link_traffic(arm, waker);
  }

 private:
  // The runner is kept rather than the task, because the task may be absent and is looked up
  // afresh on each call.
  EpistradRunner* runner_;
};

}  // namespace

// When both are ready either may win, so false does not prove that no shutdown was signalled. The
// coroutine starts only when awaited, so both references must still be valid then, and the clock
// until the wait ends.
asio::awaitable<bool> sleep_or_shutdown(const cvn::platform::ShutdownSignal& shutdown, cvn::platform::Duration duration,
                                        const cvn::platform::Clock& clock) {
  auto signal = shutdown;
  auto sleep = cvn::platform::Sleep::after(duration, clock);
  cvn::platform::Selector select(cvn::platform::SelectOrder::RandomStart);
  co_return co_await select(on(signal, [](std::monostate) { return true; }),
                            on(sleep, [](std::monostate) { return false; }));
}

asio::awaitable<void> periodic_wake_up(EpistradRunner& runner) {
  (void)runner.drain_announce_events();
  // Both refreshes can suspend. Draining link packets after them lets the tick see packets that
  // were queued during the wait.
  co_await runner.refresh_route_hops_from_transport();
  co_await runner.refresh_blackholed_identities_from_transport();
  runner.drain_link_packets();
  runner.tick();
}

// The runner, clock and probe are held by reference or pointer across every suspension, so the
// caller must keep them alive until the loop returns.
asio::awaitable<void> run_main_loop(EpistradRunner& runner, cvn::platform::ShutdownSignal shutdown,
                                    const cvn::platform::Clock& clock, const MainLoopProbe* probe) {
  // A signal already triggered only suppresses this message. The loop is still entered, and other
  // ready sources may be served before the shutdown is picked.
  if (!shutdown.is_triggered()) log::info("EPISTRA Daemon running. Press Ctrl+C to stop.");
  // A handler that holds the loop for 100 ms spans four fast periods of 25 ms, so each interval is
  // told what to do with ticks missed meanwhile.
  cvn::platform::Interval fast(kFastInterval, cvn::platform::MissedTickBehavior::Skip, clock);
  cvn::platform::Interval periodic(kPeriodicInterval, cvn::platform::MissedTickBehavior::Delay, clock);
  auto& rx = runner.receivers();
  auto inbound_raw = open_items(rx.inbound_raw);
  auto link_packets = open_items(rx.link_packets);
  auto delivery_accounting = open_items(rx.delivery_accounting);
  auto resource_events = open_items(rx.resource_events);
  auto propagation_packets = open_items(rx.propagation_packets);
  auto propagation_accounting = open_items(rx.propagation_accounting);
  auto validation_results = open_items(rx.validation_results);
  auto packet_validation_results = open_items(rx.packet_validation_results);
  auto store_commits = open_items(rx.store_commits);
  auto served_messages = open_items(rx.served_messages);
  SyncTraffic sync_traffic(runner);
  // A random start keeps a constantly busy channel from shutting out the sources listed after it.
  cvn::platform::Selector select(cvn::platform::SelectOrder::RandomStart);
  for (;;) {
    const bool stop = co_await select(
        on(shutdown, [](std::monostate) { return true; }),
        on(fast,
           [&](Instant at) {
             // Both the probe and its callback may be unset, and calling an empty std::function
             // would throw.
             if (probe != nullptr && probe->on_fast) probe->on_fast(at);
             runner.drive_propagation_sync();
             // Proofs of written messages leave within one fast interval.
             runner.settle_inbound_writes();
             return false;
           }),
        // A resource window is answered as soon as its request arrives, not on the next fast tick.
        on(sync_traffic,
           [&](std::monostate) {
             if (probe != nullptr && probe->on_sync_traffic) probe->on_sync_traffic(clock.now());
             // The source took nothing from the channel, so this drive has to empty it; traffic
             // left there would make the source ready again at once.
             runner.drive_propagation_sync();
             return false;
           }),
        on(periodic,
           [&](Instant at) -> asio::awaitable<bool> {
             if (probe != nullptr && probe->on_periodic) probe->on_periodic(at);
             // Awaited inside the handler, so a shutdown signalled during the refreshes is noticed
             // only after the tick.
             co_await periodic_wake_up(runner);
             co_return false;
           }),
        on(inbound_raw,
           [&](cvn::Bytes packet) {
             runner.handle_inbound_packet(std::move(packet));
             return false;
           }),
        on(link_packets,
           [&](EpistradRunner::LinkPacket packet) {
             runner.handle_link_delivered_data(std::move(packet.first));
             runner.drain_link_packets();
             return false;
           }),
        on(delivery_accounting,
           [&](cvn::linkengine::LinkManagerAccountingEvent event) {
             runner.handle_delivery_accounting_event(std::move(event));
             runner.drain_link_packets();
             return false;
           }),
        on(resource_events,
           [&](cvn::linkengine::LinkResourceEvent event) {
             runner.handle_link_resource_event(std::move(event));
             runner.drain_link_packets();
             return false;
           }),
        on(propagation_packets,
           [&](cvn::linkengine::InboundLinkPacket packet) {
             runner.handle_propagation_packet(std::move(packet));
             runner.drain_link_packets();
             return false;
           }),
        on(propagation_accounting,
           [&](cvn::linkengine::LinkManagerAccountingEvent event) {
             runner.handle_propagation_accounting_event(std::move(event));
             runner.drain_link_packets();
             return false;
           }),
        on(validation_results,
           [&](PnValidationWorkerResult result) {
             runner.handle_propagation_validation_result(std::move(result));
             runner.drain_link_packets();
             return false;
           }),
        on(packet_validation_results,
           [&](PnPacketValidationWorkerResult result) {
             runner.handle_propagation_packet_validation_result(std::move(result));
             runner.drain_link_packets();
             return false;
           }),
        on(store_commits,
           [&](PropagationStoreCommitResult result) {
             // The node is passed as a raw pointer and stays owned by the runner. The time comes
             // from the runner's clock, not from this function's `clock` argument.
             apply_propagation_store_commit(runner.router(), runner.propagation_node().get(), std::move(result),
                                            runner.clock());
             runner.drain_link_packets();
             return false;
           }),
        on(served_messages, [&](std::uint64_t count) {
          // One item carries a count, so it can stand for several served messages.
          runner.add_served_messages(count);
          return false;
        }));
    // Leaves without draining the channels; whatever is still queued is left to the caller's
    // shutdown sequence.
    if (stop) break;
  }
}

}  // namespace epistra::daemon
