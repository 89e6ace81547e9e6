/*
 * Runs the daemon's slow upkeep from a tick that must not block. Each drive function first reads
 * the outcome of its previous job, returns if that is still pending, and starts another only when
 * one is due. Jobs work on values captured before they start and answer over a one-shot channel,
 * so the tick alone changes the slots, the client's flags and the maps. The crypto cache cleanup
 * is different: it works directly in the caller, disk pass included.
 */
#include "epistra/daemon/background_jobs.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cvn/platform/log.hpp"
#include "epistra/propagation/propagation_client/client.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/relay/persist/suppression.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
namespace oneshot = cvn::platform::oneshot;

// A success leaves the last time where the drive function set it, at the job's start, so the
// period runs from start to start. After a false return the slot is empty and the caller may start
// a new job in the same tick.
bool PeriodicJobSlot::settle(double now, std::string_view failure) {
  if (!task) return false;
  auto answer = task->outcome.try_recv();
  if (!answer && answer.error() == oneshot::TryRecvError::Pending) return true;
  if (!answer) {
    // With now at 1000 the last time becomes 760, and due needs more than 300 seconds since then,
    // so the next try comes just after 1060.
    last_run = now - kFailedJobRewindSeconds;
  } else if (!*answer) {
    log::warn(failure, {{"error", answer->error().message()}});
    last_run = now - kFailedJobRewindSeconds;
  }
  task.reset();
  return false;
}

// Overwrites the slot, so callers settle it and check that it is due first. If the job is dropped
// before it answers, the reply sender goes with it and settle sees a closed channel instead of a
// pending one.
void PeriodicJobSlot::start(cvn::platform::Runtime& runtime,
                            std::function<std::expected<void, cvn::platform::IoError>()> body) {
  auto [reply, outcome] = oneshot::channel<std::expected<void, cvn::platform::IoError>>();
  auto job = runtime.spawn_blocking([body = std::move(body), reply = std::move(reply)]() mutable {
    // A runner that is gone drops the outcome.
    (void)std::move(reply).send(body());
  });
  task = DaemonCheckpointTask{std::move(job), std::move(outcome)};
}

void drive_relay_maintenance(PeriodicJobSlot& slot, double now, cvn::platform::Runtime& runtime,
                             message::EpmRouter& router,
                             const std::function<std::optional<propagation::PropagationRetirementPlan>()>& plan) {
  if (slot.settle(now, "relay maintenance remains pending")) return;
  if (!slot.due(now)) return;
  router.cull_stamp_costs();
  if (plan) {
    if (auto retirement = plan(); retirement && !retirement->empty()) {
      slot.start(runtime, [retirement = std::move(*retirement)] { return retirement.persist(); });
    }
  }
  // Set even when there was no plan or nothing to retire, so the cull too waits a full period
  // before it runs again.
  slot.last_run = now;
}

void drive_daemon_checkpoint(PeriodicJobSlot& slot, double now, cvn::platform::Runtime& runtime,
                             const std::function<DaemonCheckpoint()>& snapshot) {
  if (slot.settle(now, "daemon checkpoint did not commit")) return;
  if (!slot.due(now)) return;
  // The snapshot is made here, in the tick, while the capture is built; only the writing happens
  // on the blocking pool.
  slot.start(runtime, [checkpoint = snapshot()] { return checkpoint.persist(); });
  slot.last_run = now;
}

void SuppressionPersistence::drive(cvn::platform::Runtime& runtime, const cvn::platform::Clock& clock,
                                   propagation::propagation_client::PropagationClient& client, const std::string& storage_directory) {
  const auto now = clock.now();
  if (task) {
    auto answer = task->outcome.try_recv();
    if (!answer && answer.error() == oneshot::TryRecvError::Pending) return;
    // Emptied whatever the answer was, so that the check below can start the next save in this
    // same call.
    task.reset();
    if (!answer || !answer->outcome) {
      if (answer) {
        log::warn("suppression persistence failed; pausing wants until retry",
                  {{"error", answer->outcome.error().message()}});
      }
      client.suppression_unavailable = true;
      // The ledger stays marked as changed, so reaching this time is enough to start another save.
      retry_due = cvn::platform::saturating_add(now, kSuppressionRetryDelay);
    } else if (answer->revision == client.suppression_revision()) {
      client.suppression_unavailable = false;
      client.suppression_dirty = false;
    }
  }
  if (task || !client.suppression_dirty || now < retry_due) return;
  auto [reply, outcome] = oneshot::channel<SuppressionPersistResult>();
  // The ledger and its revision are captured together, so the revision in the result names exactly
  // the state that was written.
  auto job = runtime.spawn_blocking([ledger = client.suppression_ledger(), directory = storage_directory,
                                     revision = client.suppression_revision(), reply = std::move(reply)]() mutable {
    (void)std::move(reply).send(SuppressionPersistResult{revision, relay::persist::save_suppression(directory, ledger)});
  });
  task = SuppressionPersistTask{std::move(job), std::move(outcome)};
}

// With 10,005 identities, of which 3 have no ratchet, the first pass removes those 3, the second
// removes the 2 with the oldest ratchets, and the result is 5.
std::size_t prune_known_identities(KnownIdentities& known, const ReceivedRatchets& received) {
  if (known.size() <= kKnownIdentityLimit) return 0;
  std::size_t removed = 0;
  std::size_t excess = known.size() - kKnownIdentityLimit;
  for (auto it = known.begin(); it != known.end() && removed < excess;) {
    if (received.contains(it->first)) {
      ++it;
      continue;
    }
    it = known.erase(it);
    ++removed;
  }
  // Still above the limit means the first pass reached the end of the map, so each identity left
  // has a ratchet to be ordered by.
  if (known.size() <= kKnownIdentityLimit) return removed;
  std::vector<std::pair<double, KnownIdentities::iterator>> by_age;
  by_age.reserve(known.size());
  for (auto it = known.begin(); it != known.end(); ++it) {
    if (auto r = received.find(it->first); r != received.end()) by_age.emplace_back(r->second.received(), it);
  }
  excess = known.size() - kKnownIdentityLimit;
  const std::size_t take = std::min(excess, by_age.size());
  // Only the entries to be removed need sorting. The strong order gives doubles a total order, NaN
  // included, which the sort requires of its comparison.
  std::ranges::partial_sort(by_age, by_age.begin() + static_cast<std::ptrdiff_t>(take),
                            [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) < 0; });
  for (std::size_t i = 0; i < take; ++i) known.erase(by_age[i].second);
  return removed + take;
}

void clean_crypto_cache(ReceivedRatchets& received, const std::filesystem::path& ratchets_dir, KnownIdentities& known,
                        const cvn::platform::Clock& clock) {
  // Comes before the pruning, so an identity whose ratchet has just expired counts as having none
  // and is among the first to go.
  const std::size_t mem_dropped =
      std::erase_if(received, [&](const auto& entry) { return entry.second.is_expired(clock); });
  const std::size_t disk_dropped = cvn::identity::clean_received_ratchets_dir(ratchets_dir.string(), clock);
  const std::size_t ids_dropped = prune_known_identities(known, received);
  if (mem_dropped != 0 || disk_dropped != 0 || ids_dropped != 0) {
    log::debug("crypto cache cleanup pass: removed expired entries",
               {{"mem_dropped", mem_dropped}, {"disk_dropped", disk_dropped}, {"ids_dropped", ids_dropped}});
  }
}

}  // namespace epistra::daemon
