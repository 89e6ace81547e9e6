// The tick's slow periodic work, each kind on the blocking pool at most one at a time: saving the
// retry-suppression ledger, retiring relay entries, the daemon checkpoint, and the in-memory crypto
// cache upkeep. Outcomes come back on one-shot channels that a later tick reads without waiting;
// a failure is retried a minute later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/runtime.hpp"
#include "epistra/daemon/checkpoint.hpp"

namespace epistra::propagation {
class PropagationRetirementPlan;
namespace propagation_client {
class PropagationClient;
}
}  // namespace epistra::propagation

namespace epistra::daemon {

inline constexpr double kPeriodicJobSeconds = 300.0;
// A failed periodic job's last time is set this far back, so it runs again a minute later.
inline constexpr double kFailedJobRewindSeconds = 240.0;
inline constexpr double kCryptoCleanupSeconds = 900.0;
inline constexpr std::size_t kKnownIdentityLimit = 10'000;
inline constexpr std::chrono::seconds kSuppressionRetryDelay{60};

// A retirement or checkpoint job: its handle and its outcome.
struct DaemonCheckpointTask {
  cvn::platform::JoinHandle<void> job;
  cvn::platform::oneshot::Receiver<std::expected<void, cvn::platform::IoError>> outcome;
};

struct SuppressionPersistResult {
  std::uint64_t revision = 0;
  std::expected<void, cvn::platform::IoError> outcome;
};

struct SuppressionPersistTask {
  cvn::platform::JoinHandle<void> job;
  cvn::platform::oneshot::Receiver<SuppressionPersistResult> outcome;
};

// A slot holding a finished, failed or vanished job is emptied; a pending one stays.
struct PeriodicJobSlot {
  std::optional<DaemonCheckpointTask> task;
  double last_run = 0.0;

  // True while the job has not answered. A failure (warned with `failure`) or a job that vanished
  // rewinds the last time so the next try comes a minute later.
  bool settle(double now, std::string_view failure);
  bool due(double now) const { return !task && now - last_run > kPeriodicJobSeconds; }
  void start(cvn::platform::Runtime& runtime, std::function<std::expected<void, cvn::platform::IoError>()> body);
};

// The retry-suppression ledger's save. Reads the last save's outcome (a failure or a vanished job
// pauses the client's wants and retries a minute later; a save of the current revision clears both
// flags), then starts a save when the ledger has unsaved changes and the retry time has come.
struct SuppressionPersistence {
  std::optional<SuppressionPersistTask> task;
  cvn::platform::Instant retry_due{};

  void drive(cvn::platform::Runtime& runtime, const cvn::platform::Clock& clock,
             propagation::propagation_client::PropagationClient& client, const std::string& storage_directory);
};

// Relay maintenance: the stamp-cost cull, then a retirement job for the plan `plan` makes (none
// without a relay node or when nothing is to retire).
void drive_relay_maintenance(PeriodicJobSlot& slot, double now, cvn::platform::Runtime& runtime,
                             message::EpmRouter& router,
                             const std::function<std::optional<propagation::PropagationRetirementPlan>()>& plan);

// The daemon checkpoint: a job writing the snapshot `snapshot` makes.
void drive_daemon_checkpoint(PeriodicJobSlot& slot, double now, cvn::platform::Runtime& runtime,
                             const std::function<DaemonCheckpoint()>& snapshot);

// Expired received ratchets (in memory and on disk) and known identities beyond the limit; logs the
// counts when any is not zero.
void clean_crypto_cache(ReceivedRatchets& received, const std::filesystem::path& ratchets_dir,
                        KnownIdentities& known, const cvn::platform::Clock& clock);

// Above the limit: identities without a received ratchet first (in map order), then those whose
// ratchet is oldest, until the limit is left. The number removed.
std::size_t prune_known_identities(KnownIdentities& known, const ReceivedRatchets& received);

}  // namespace epistra::daemon
