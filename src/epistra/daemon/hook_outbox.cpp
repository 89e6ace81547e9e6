/*
 * Runs the inbound hook for messages the admission store lists as pending, and cleans up the
 * store's metadata at intervals. Each call of drive may start one blocking job of either kind; a
 * hook job sends its result through the completion channel, and a later drive turns it into the
 * time of the next scan. The store itself is the record of what is left to do, so a failed hook is
 * found again.
 */
#include "epistra/daemon/hook_outbox.hpp"

#include <cmath>
#include <utility>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/daemon/daemon.hpp"
#include "epistra/relay/admission/suppression.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using relay::admission_store::FileAdmissionStore;

bool run_pending_hook(const std::string& command, const relay::admission_store::Id32& event,
                      const std::string& archive_path, FileAdmissionStore store) {
  const std::string event_hex = cvn::platform::hex::encode(event);
  if (auto ran = execute_on_inbound_with_event(command, archive_path, event_hex); !ran) {
    log::warn("inbound hook failed; retained for retry", {{"error", ran.error().message()}, {"event", event_hex}});
    return false;
  }
  // Recorded after the hook succeeded, so a failure between the two steps makes the hook run again
  // with the same event id: a hook must tolerate repeats.
  if (auto recorded = store.complete_hook(event); !recorded) {
    log::warn("hook completion persistence failed; event may replay", {{"error", recorded.error().message()}});
    return false;
  }
  return true;
}

void run_admission_maintenance(FileAdmissionStore store, double wall_now) {
  if (auto done = store.maintain(relay::admission::whole_seconds(wall_now)); !done) {
    log::warn("admission metadata cleanup pending", {{"error", done.error().message()}});
  }
}

void HookOutbox::drive(cvn::platform::Runtime& runtime, const cvn::platform::Clock& clock,
                       const std::optional<FileAdmissionStore>& store, const std::optional<std::string>& on_inbound,
                       cvn::platform::mpsc::UnboundedReceiver<bool>& completions,
                       const cvn::platform::mpsc::UnboundedSender<bool>& completion_sender) {
  const auto now = clock.now();
  if (now >= maintenance_due && (!maintenance_job || maintenance_job->is_finished())) {
    // Moved on before the job runs, so a failed cleanup waits for the next interval.
    maintenance_due = cvn::platform::saturating_add(now, kHookMaintenanceInterval);
    if (store) {
      maintenance_job = runtime.spawn_blocking(
          [store = *store, wall = clock.now_f64()] { run_admission_maintenance(store, wall); });
    }
  }
  // Reports are taken before the scan test: a success makes the scan due at once, a failure
  // postpones it. If the reporting job has not quite finished, the next tick starts the following
  // hook.
  while (auto completed = completions.try_recv()) {
    scan_due = *completed ? now : cvn::platform::saturating_add(now, kHookRetryDelay);
  }
  if ((hook_job && !hook_job->is_finished()) || now < scan_due || !store || !on_inbound) return;
  auto pending = store->pending_hooks();
  if (pending.empty()) return;
  auto [event, path] = std::move(pending.front());
  hook_job = runtime.spawn_blocking([command = *on_inbound, event, path = std::move(path), store = *store,
                                     sender = completion_sender]() mutable {
    const bool completed = run_pending_hook(command, event, path, std::move(store));
    (void)sender.send(completed);
  });
}

}  // namespace epistra::daemon
