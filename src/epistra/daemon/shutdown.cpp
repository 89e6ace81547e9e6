#include "epistra/daemon/shutdown.hpp"

#include <utility>
#include <vector>

#include "cvn/platform/log.hpp"
#include "epistra/daemon/epistrad_pn.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;

asio::awaitable<void> close_and_join(PnGetWorkers& workers) { co_await PnGetWorkers::close_and_join(workers); }

asio::awaitable<void> run_shutdown_sequence(EpistradRunner& runner, std::optional<std::int32_t>& send_status) {
  log::info("EPISTRA Daemon shutting down");
  co_await runner.close_announce_subscriptions();
  co_await close_and_join(runner.get_workers());

  // Nothing more reaches the relay packets; those queued go unanswered.
  auto& rx = runner.receivers();
  rx.propagation_packets.close();
  while (rx.propagation_packets.try_recv()) {
  }
  // The pool sees its job channel close once the last job sender goes, finishes what it holds and ends.
  {
    auto replacement = mpsc::channel<PnPacketValidationJob>(1);
    if (replacement) runner.senders().packet_validation_jobs = std::move(replacement->first);
  }
  if (auto pool = std::exchange(runner.packet_validation_pool(), std::nullopt)) (void)co_await pool->join();
  while (auto result = rx.packet_validation_results.try_recv()) {
    runner.handle_propagation_packet_validation_result(std::move(*result));
  }
  co_await runner.close_downloads();
  // Pushed resources are proved to their senders once complete: those still queued or validating
  // are validated and written now, or their messages would be lost with nobody to send them again.
  while (auto event = rx.propagation_accounting.try_recv()) runner.handle_propagation_accounting_event(std::move(*event));
  const auto validating = [&runner] {
    return runner.pn_ingress() &&
           !runner.pn_ingress()->with([](PnInboundRuntime& r) { return r.pending_validations().empty(); });
  };
  while (validating()) {
    auto result = co_await rx.validation_results.recv();
    if (!result) break;
    runner.handle_propagation_validation_result(std::move(*result));
  }
  // Relay store writes still running finish and report their commits before these are credited.
  for (auto& task : std::exchange(runner.store_write_tasks(), {})) (void)co_await task.join();
  while (auto commit = rx.store_commits.try_recv()) {
    apply_propagation_store_commit(runner.router(), runner.propagation_node().get(), std::move(*commit),
                                   runner.clock());
  }

  // A periodic checkpoint still writing holds an older snapshot of the same files: it must land
  // before the final saves, or it would put back state (delivered message ids among it) from before.
  for (PeriodicJobSlot* slot : {&runner.checkpoint, &runner.relay_maintenance}) {
    if (auto task = std::exchange(slot->task, std::nullopt)) {
      log::debug("waiting for a running background job before the final saves");
      (void)co_await task->job.join();
    }
  }

  // Writes of received messages that ended are applied first: a failed one must not be saved as delivered.
  runner.settle_inbound_writes();
  if (auto saved = runner.save_crypto_state(); !saved) {
    log::warn("crypto checkpoint did not commit on shutdown", {{"error", saved.error().message()}});
    if (send_status) send_status = 1;
  }
  const std::string dir = runner.paths().epistra_storage_dir.string();
  if (runner.node_policies_unread) {
    log::warn("propagation node policies left as found on shutdown: they could not be read at start-up");
    // This run's policies are not kept: a one-shot send must not report that as a clean end.
    if (send_status) send_status = 1;
  } else if (auto saved = message::persist::save_node_policies(dir, runner.node_policies()); !saved) {
    log::warn("failed to persist propagation node policies", {{"error", saved.error().message()}});
    if (send_status) send_status = 1;
  }
  if (runner.router_state_unread) {
    log::warn("router state left as found on shutdown: it could not be read at start-up");
    if (send_status) send_status = 1;
  } else if (auto saved = runner.router_state_snapshot().save_state(dir); !saved) {
    log::warn("Failed to save router state on shutdown: " + saved.error().message());
    if (send_status) send_status = 1;
  }
  log::info("EPISTRA Daemon stopped");
}

}  // namespace epistra::daemon
