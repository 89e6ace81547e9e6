// The hook outbox: the on-inbound hook of messages admitted from relay downloads, run one at a time
// until the admission store records it as completed, and the hourly cleanup of the store's
// metadata. Both run as blocking jobs the tick starts and keeps one of each.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/runtime.hpp"
#include "epistra/relay/admission_store/store.hpp"

namespace epistra::daemon {

inline constexpr std::chrono::seconds kHookMaintenanceInterval{3600};
inline constexpr std::chrono::seconds kHookRetryDelay{60};

// One pending hook: the hook with `EPISTRA_EVENT_ID` set to the event's 64 hexadecimal digits, then
// its completion recorded in the store. False (the hook stays pending) when either fails.
bool run_pending_hook(const std::string& command, const relay::admission_store::Id32& event,
                      const std::string& archive_path, relay::admission_store::FileAdmissionStore store);

// The store's metadata cleanup at `wall_now` (Unix seconds); a failure is warned about.
void run_admission_maintenance(relay::admission_store::FileAdmissionStore store, double wall_now);

struct HookOutbox {
  std::optional<cvn::platform::JoinHandle<void>> hook_job;
  std::optional<cvn::platform::JoinHandle<void>> maintenance_job;
  cvn::platform::Instant maintenance_due{};
  cvn::platform::Instant scan_due{};

  // The tick's step: maintenance when due, the completion reports (a failure delays the next scan
  // by a minute), then the first pending hook when no hook job runs. Never waits.
  void drive(cvn::platform::Runtime& runtime, const cvn::platform::Clock& clock,
             const std::optional<relay::admission_store::FileAdmissionStore>& store,
             const std::optional<std::string>& on_inbound, cvn::platform::mpsc::UnboundedReceiver<bool>& completions,
             const cvn::platform::mpsc::UnboundedSender<bool>& completion_sender);
};

}  // namespace epistra::daemon
