// The interface registry: bookkeeping under one mutex, never held across a wait, a send or a join;
// waiters use the notifier in register-inspect-wait order; stopping tasks runs on the runtime.
#include "cvn/node/interface_registry.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

namespace cvn::node {

namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// How long a Ferrox driver gets to wind down on its own before `stop_owned_task` aborts the task.
// The same value is logged as `grace_ms`, so 10 s appears there as 10000.
constexpr auto kDriverGrace = 10s;

// For broken bookkeeping, not for bad input. The callers hold the registry mutex, and one of them
// is a destructor, so the process ends here rather than an exception unwinding with the counts or
// records half changed.
[[noreturn]] void fatal(const char* message) {
  log::error(message);
  std::abort();
}

// CancelRequested still counts as pending: the cancel is just a request, and the registration
// keeps owning the record until it releases it or gives it up.
bool is_pending(InterfaceRecordState s) {
  return s == InterfaceRecordState::Pending || s == InterfaceRecordState::CancelRequested;
}

// A moved-from optional stays engaged; owners hand their slots on through this so the source is
// really empty afterwards.
template <class T>
std::optional<T> take(std::optional<T>& slot) {
  return std::exchange(slot, std::nullopt);
}

// The parameters are taken by value so that the coroutine frame owns them: the destructor that
// started this has long returned when the task finally ends. `claim` tells a shutdown claim from a
// registration and picks the matching mark.
asio::awaitable<void> stop_then_mark_abandoned(std::shared_ptr<RegistryInner> registry, std::uint64_t id,
                                               std::uint64_t generation, std::optional<InterfaceTask> task,
                                               std::optional<FerroxDriverHandle> driver, bool claim) {
  co_await stop_owned_task(id, task, driver, registry->clock());
  if (claim) registry->mark_abandoned_shutdown(id, generation);
  else registry->mark_abandoned_pending(id, generation);
}

// What an owner that goes away unfinished leaves behind: its task is stopped before its record is
// marked abandoned, so no running task is ever left without a record that names it.
void abandon(std::shared_ptr<RegistryInner> registry, std::uint64_t id, std::uint64_t generation,
             std::optional<InterfaceTask> task, std::optional<FerroxDriverHandle> driver, bool claim) {
  // An engaged slot can hold a handle without a task behind it. Treating it as empty lets the
  // record be marked at once below, instead of starting a coroutine that has nothing to stop.
  if (task && !task->valid()) task.reset();
  if (!task && !driver) {
    if (claim) registry->mark_abandoned_shutdown(id, generation);
    else registry->mark_abandoned_pending(id, generation);
    return;
  }
  // `abandon` is reached from destructors and move assignments, which cannot await. The stop
  // therefore runs as a detached coroutine, and the record keeps its old state, and its id stays
  // taken, until that coroutine marks it.
  if (platform::Runtime::current() != nullptr) {
    platform::spawn_detached_if_current(
        stop_then_mark_abandoned(std::move(registry), id, generation, std::move(task), std::move(driver), claim));
    return;
  }
  // Process teardown: nothing can wait for the task any more; the record stays as it is.
  if (driver) driver->request_shutdown();
  else if (task) task->abort();
}

// A rejected task has no record to mark, so nothing is awaited here. Both slots end up empty,
// which makes a second call do nothing.
void drop_rejected(std::optional<InterfaceTask>& task, std::optional<FerroxDriverHandle>& driver) {
  if (driver) driver->request_shutdown();
  else if (task) task->abort();
  task.reset();
  driver.reset();
}

}  // namespace

// --- RegistryInner ----------------------------------------------------------------------------

std::uint64_t RegistryInner::draw_generation() {
  // The counter starts at 0, so the first draw returns 1. When it holds the largest 64-bit value,
  // the sum wraps to 0, which is skipped, and the next round returns 1. Relaxed order is enough
  // because just the uniqueness of the number matters, not its order against other memory.
  for (;;) {
    std::uint64_t g = next_generation_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (g != 0) return g;
  }
}

// The generation guards against a late caller: if id 5 was removed and reserved again, a removal
// for the old generation leaves the new record alone.
void RegistryInner::remove_exact(std::uint64_t id, std::uint64_t generation) {
  // Declared outside the lock scope so that an extracted record, with the task and driver it may
  // hold, is destroyed after the mutex is released.
  std::unordered_map<std::uint64_t, InterfaceRecord>::node_type removed;
  {
    std::lock_guard lock(mu_);
    auto it = state_.records.find(id);
    if (it != state_.records.end() && it->second.generation == generation) removed = state_.records.extract(it);
  }
  if (removed) notifier_.notify();
}

// Does nothing unless the record is still pending under this generation, so a mark that arrives
// after a removal is harmless.
void RegistryInner::mark_abandoned_pending(std::uint64_t id, std::uint64_t generation) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto it = state_.records.find(id);
    if (it != state_.records.end() && it->second.generation == generation && is_pending(it->second.state)) {
      it->second.abandoned = true;
      // While the registry is open, the record keeps its pending state and carries just the flag,
      // which is enough to make `commit` and `commit_batch` refuse it. `begin_drain` turns such
      // flagged records into Abandoned; once it has run, nobody would do that later, so the state
      // is set here.
      if (state_.phase != RegistryPhase::Open) it->second.state = InterfaceRecordState::Abandoned;
      changed = true;
    }
  }
  if (changed) notifier_.notify();
}

// Unlike the pending variant this changes the state in every phase and leaves the `abandoned` flag
// alone. The record still occupies its id, so a new reservation is refused as a duplicate until
// `remove_exact` takes it out.
void RegistryInner::mark_abandoned_shutdown(std::uint64_t id, std::uint64_t generation) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto it = state_.records.find(id);
    if (it != state_.records.end() && it->second.generation == generation &&
        it->second.state == InterfaceRecordState::ShuttingDown) {
      it->second.state = InterfaceRecordState::Abandoned;
      changed = true;
    }
  }
  if (changed) notifier_.notify();
}

// --- RejectedInterfaceRegistration ------------------------------------------------------------

RejectedInterfaceRegistration::RejectedInterfaceRegistration(RejectedInterfaceRegistration&& o) noexcept
    : task_(take(o.task_)), driver_(take(o.driver_)) {}

// What this object holds is dropped before the slots are overwritten; otherwise its driver would
// not be told to stop and its task would not be aborted.
RejectedInterfaceRegistration& RejectedInterfaceRegistration::operator=(RejectedInterfaceRegistration&& o) noexcept {
  if (this != &o) {
    drop_rejected(task_, driver_);
    task_ = take(o.task_);
    driver_ = take(o.driver_);
  }
  return *this;
}

RejectedInterfaceRegistration::~RejectedInterfaceRegistration() { drop_rejected(task_, driver_); }

// Task and driver move into the coroutine frame as soon as the body runs, so the destructor of the
// rejected object then finds nothing to drop. The object has to live until the awaitable is first
// awaited.
asio::awaitable<void> RejectedInterfaceRegistration::stop_and_wait(std::uint64_t id, const platform::Clock& clock) && {
  auto task = take(task_);
  auto driver = take(driver_);
  co_await stop_owned_task(id, task, driver, clock);
}

// --- InterfaceRegistration --------------------------------------------------------------------

InterfaceRegistration::InterfaceRegistration(InterfaceRegistration&& o) noexcept
    : registry_(std::move(o.registry_)), id_(o.id_), generation_(o.generation_), task_(take(o.task_)),
      driver_(take(o.driver_)), done_(std::exchange(o.done_, true)) {}

// The old reservation is given up while `id_` and `generation_` still name it. The source ends
// with `done_` set and no registry, so its destructor does nothing.
InterfaceRegistration& InterfaceRegistration::operator=(InterfaceRegistration&& o) noexcept {
  if (this != &o) {
    give_up();
    registry_ = std::move(o.registry_);
    id_ = o.id_;
    generation_ = o.generation_;
    task_ = take(o.task_);
    driver_ = take(o.driver_);
    done_ = std::exchange(o.done_, true);
  }
  return *this;
}

InterfaceRegistration::~InterfaceRegistration() { give_up(); }

// `done_` is set before the hand-over, so a reservation is abandoned at most once. Committed,
// released and moved-from registrations leave at the first line.
void InterfaceRegistration::give_up() {
  if (!registry_ || done_) return;
  done_ = true;
  abandon(std::move(registry_), id_, generation_, take(task_), take(driver_), false);
}

// The caller holds the mutex and has checked that the record is this registration's clean Pending
// one. The registration must still own its task: `stop_task_and_wait` empties the slot, so a
// commit after it would end the process here.
void InterfaceRegistration::commit_locked(InterfaceRecord& record) {
  if (!task_ || !task_->valid()) fatal("pending registration owns a task");
  record.task = take(task_);
  record.driver = take(driver_);
  record.state = InterfaceRecordState::Online;
  done_ = true;
}

// The checks and the move into the record happen under one lock, so a cancel or a drain comes
// either before the commit, which then refuses, or after it and finds an Online record. No notify
// is needed for the waits in this file, as Pending and Online look the same to them.
std::expected<void, InterfaceRegistration> InterfaceRegistration::commit() && {
  {
    std::lock_guard lock(registry_->mu_);
    auto& st = registry_->state_;
    if (st.phase == RegistryPhase::Open) {
      auto it = st.records.find(id_);
      if (it != st.records.end() && it->second.generation == generation_ &&
          it->second.state == InterfaceRecordState::Pending && !it->second.abandoned) {
        commit_locked(it->second);
        return {};
      }
    }
  }
  return std::unexpected(std::move(*this));
}

// Frees the id at once but does not stop the task. A caller that must not leave it running awaits
// `stop_task_and_wait` first.
void InterfaceRegistration::release() && {
  registry_->remove_exact(id_, generation_);
  done_ = true;
  task_.reset();  // detaches the task
  driver_.reset();
}

// The slots are passed by reference, so this registration has to outlive the awaitable. Afterwards
// it can be released or dropped, but no longer committed.
asio::awaitable<void> InterfaceRegistration::stop_task_and_wait() {
  co_await stop_owned_task(id_, task_, driver_, registry_->clock());
}

// --- InterfaceSpawnPermit ---------------------------------------------------------------------

InterfaceSpawnPermit::~InterfaceSpawnPermit() {
  // A moved-from permit has no registry and counts as released, so moving a permit along does not
  // lower the count twice.
  if (!registry_ || released_) return;
  {
    std::lock_guard lock(registry_->mu_);
    // The count is unsigned: decrementing 0 would wrap to a huge number, and `try_finish_drain`,
    // which needs exactly 0, could not succeed any more.
    if (registry_->state_.spawn_permits == 0) fatal("interface spawn permit count underflowed");
    --registry_->state_.spawn_permits;
    released_ = true;
  }
  // The last permit may be what a drain is held up by, so waiters on the notifier are woken to try
  // again. This happens after the unlock so that they do not run straight into a held mutex.
  registry_->notifier_.notify();
}

// --- InterfaceShutdown ------------------------------------------------------------------------

InterfaceShutdown::InterfaceShutdown(std::shared_ptr<RegistryInner> registry, std::uint64_t id, InterfaceRecord& record,
                                     std::optional<std::uint64_t> registered_generation)
    : registered_generation_(registered_generation), registry_(std::move(registry)), id_(id),
      generation_(record.generation), task_(take(record.task)), online_(record.online),
      driver_(take(record.driver)), exact_driver_(record.exact_driver), kind_(record.kind) {}

InterfaceShutdown::InterfaceShutdown(InterfaceShutdown&& o) noexcept
    : registered_generation_(o.registered_generation_), registry_(std::move(o.registry_)), id_(o.id_),
      generation_(o.generation_), task_(take(o.task_)), online_(std::move(o.online_)), driver_(take(o.driver_)),
      exact_driver_(o.exact_driver_), finished_(std::exchange(o.finished_, true)), kind_(o.kind_) {}

// The claim held so far is abandoned first, while the fields still name its record; overwriting
// them would leave that record in ShuttingDown with no owner.
InterfaceShutdown& InterfaceShutdown::operator=(InterfaceShutdown&& o) noexcept {
  if (this != &o) {
    give_up();
    registered_generation_ = o.registered_generation_;
    registry_ = std::move(o.registry_);
    id_ = o.id_;
    generation_ = o.generation_;
    task_ = take(o.task_);
    online_ = std::move(o.online_);
    driver_ = take(o.driver_);
    exact_driver_ = o.exact_driver_;
    finished_ = std::exchange(o.finished_, true);
    kind_ = o.kind_;
  }
  return *this;
}

InterfaceShutdown::~InterfaceShutdown() { give_up(); }

// The final `true` selects `mark_abandoned_shutdown`. If the task and driver were already taken
// out through `take_task` and `take_driver`, there is nothing left to stop and the record is
// marked at once.
void InterfaceShutdown::give_up() {
  if (!registry_ || finished_) return;
  finished_ = true;
  abandon(std::move(registry_), id_, generation_, take(task_), take(driver_), true);
}

// The flag is null for a placeholder claim. `begin_shutdown` and `begin_shutdown_exact` do not
// clear it themselves, whereas `begin_drain` already has for its claims.
void InterfaceShutdown::mark_offline() const {
  if (online_) online_->store(false, std::memory_order_release);
}

asio::awaitable<void> InterfaceShutdown::stop_task_and_wait() {
  co_await stop_owned_task(id_, task_, driver_, registry_->clock());
}

// Removes the record but does not stop a task still held here, so `stop_task_and_wait` belongs
// before it. After a successful `try_finish_drain` the record is already gone and the removal
// finds nothing.
void InterfaceShutdown::finish() && {
  registry_->remove_exact(id_, generation_);
  finished_ = true;
  task_.reset();
  driver_.reset();
}

// --- InterfaceRegistry ------------------------------------------------------------------------

bool InterfaceRegistry::is_open() const { return phase() == RegistryPhase::Open; }

// The answer is a snapshot that may be stale once the lock is released. Admission does not rest on
// it: permits, reservations and commits check the phase again under their own lock.
RegistryPhase InterfaceRegistry::phase() const {
  std::lock_guard lock(inner_->mu_);
  return inner_->state_.phase;
}

std::size_t InterfaceRegistry::record_count() const {
  std::lock_guard lock(inner_->mu_);
  return inner_->state_.records.size();
}

// Copies plain values out so that no reference into the map leaves the lock. `has_task` is false
// for a Pending or ShuttingDown record, because the task then sits in the registration or in the
// claim.
std::optional<InterfaceRecordView> InterfaceRegistry::record(std::uint64_t id) const {
  std::lock_guard lock(inner_->mu_);
  auto it = inner_->state_.records.find(id);
  if (it == inner_->state_.records.end()) return std::nullopt;
  const auto& r = it->second;
  return InterfaceRecordView{r.generation, r.state, r.abandoned, r.kind, r.task.has_value(), r.driver.has_value()};
}

std::size_t InterfaceRegistry::spawn_permit_count() const {
  std::lock_guard lock(inner_->mu_);
  return inner_->state_.spawn_permits;
}

// Refused from the moment a drain begins, so the permit count can only fall from then on and a
// drain can reach zero.
std::expected<InterfaceSpawnPermit, RegistryAdmission> InterfaceRegistry::acquire_spawn_permit() const {
  std::lock_guard lock(inner_->mu_);
  auto& st = inner_->state_;
  if (st.phase == RegistryPhase::Draining) return std::unexpected(RegistryAdmission::Draining);
  if (st.phase == RegistryPhase::Closed) return std::unexpected(RegistryAdmission::Closed);
  if (st.spawn_permits == std::numeric_limits<std::size_t>::max()) fatal("interface spawn permit count overflowed");
  ++st.spawn_permits;
  return InterfaceSpawnPermit(inner_);
}

std::expected<InterfaceRegistration, ReservationRefused> InterfaceRegistry::reserve_with_online(
    std::uint64_t id, InterfaceKind kind, InterfaceTask task, std::optional<FerroxDriverHandle> driver,
    OnlineFlag online) const {
  // Hands task and driver back to the caller instead of dropping them. It moves out of the
  // parameters, so it is called just on paths that return straight away.
  auto refuse = [&](RegistryRejection reason) {
    return std::unexpected(ReservationRefused{
        RejectedInterfaceRegistration(std::optional<InterfaceTask>(std::move(task)), take(driver)), reason});
  };
  // A Ferrox interface must come with a driver and the other kinds, FerroxMulti included, must
  // come without one. The check comes before the phase, so a mismatched request gets this reason
  // even while draining.
  if ((kind == InterfaceKind::Ferrox) != driver.has_value()) return refuse(RegistryRejection::InconsistentExactDriver);
  const std::uint64_t generation = inner_->draw_generation();
  {
    std::lock_guard lock(inner_->mu_);
    auto& st = inner_->state_;
    if (st.phase == RegistryPhase::Draining) return refuse(RegistryRejection::Draining);
    if (st.phase == RegistryPhase::Closed) return refuse(RegistryRejection::Closed);
    // Any record blocks the id, whatever its state: pending, abandoned and placeholder records
    // count as much as online ones.
    if (st.records.contains(id)) return refuse(RegistryRejection::DuplicateId);
    InterfaceRecord record;
    record.generation = generation;
    record.online = std::move(online);
    record.state = InterfaceRecordState::Pending;
    record.kind = kind;
    record.exact_driver = kind == InterfaceKind::Ferrox;
    st.records.emplace(id, std::move(record));
  }
  // The new record holds neither task nor driver; they stay with the registration until it
  // commits. If a drain cancels the record right after the unlock, the later commit is refused and
  // the owner still has the task to stop.
  return InterfaceRegistration(inner_, id, generation, std::optional<InterfaceTask>(std::move(task)), take(driver));
}

std::expected<void, std::vector<InterfaceRegistration>> InterfaceRegistry::commit_batch(
    std::vector<InterfaceRegistration> batch) const {
  std::lock_guard lock(inner_->mu_);
  auto& st = inner_->state_;
  // The phase is tested before the empty list, so even an empty batch is refused once the registry
  // is draining or closed.
  if (st.phase != RegistryPhase::Open) return std::unexpected(std::move(batch));
  if (batch.empty()) return {};
  for (const auto& member : batch) {
    if (member.registry_ != inner_ || member.done_) return std::unexpected(std::move(batch));
    auto it = st.records.find(member.id_);
    if (it == st.records.end() || it->second.generation != member.generation_ ||
        it->second.state != InterfaceRecordState::Pending || it->second.abandoned)
      return std::unexpected(std::move(batch));
  }
  // The mutex has been held since the checks, so each record found above is still there and
  // unchanged. The refusals all lie before this loop, which is what makes the batch all or
  // nothing.
  for (auto& member : batch) {
    auto it = st.records.find(member.id_);
    if (it == st.records.end()) fatal("batch reservation was validated");
    member.commit_locked(it->second);
  }
  return {};
}

// Acts on one registration and not on whatever holds the id now: another generation gives
// NotOnline. A pending record is left untouched, where `begin_shutdown` would ask it to cancel.
ExactShutdownClaim InterfaceRegistry::begin_shutdown_exact(std::uint64_t id, std::uint64_t generation) const {
  std::lock_guard lock(inner_->mu_);
  auto& st = inner_->state_;
  auto it = st.records.find(id);
  if (it == st.records.end() || it->second.generation != generation) return shutdown_claim::NotOnline{};
  auto& rec = it->second;
  switch (rec.state) {
    case InterfaceRecordState::Online:
      rec.state = InterfaceRecordState::ShuttingDown;
      return shutdown_claim::Begun{InterfaceShutdown(inner_, id, rec, rec.generation)};
    case InterfaceRecordState::ShuttingDown:
    case InterfaceRecordState::Abandoned:
      return shutdown_claim::InProgress{rec.generation};
    case InterfaceRecordState::Pending:
    case InterfaceRecordState::CancelRequested:
      break;
  }
  return shutdown_claim::NotOnline{};
}

ShutdownClaim InterfaceRegistry::begin_shutdown(std::uint64_t id) const {
  std::uint64_t cancelled = 0;
  {
    std::lock_guard lock(inner_->mu_);
    auto& st = inner_->state_;
    auto it = st.records.find(id);
    if (it == st.records.end()) {
      // Once draining has begun no placeholder is added, since `try_finish_drain` compares the
      // number of records with its caller's list and a late extra record would make it fail.
      if (st.phase != RegistryPhase::Open) return shutdown_claim::RegistryClosed{};
      // A placeholder keeps the id taken while the caller tears down what it knows of it.
      InterfaceRecord placeholder;
      placeholder.generation = inner_->draw_generation();
      placeholder.state = InterfaceRecordState::ShuttingDown;
      auto& rec = st.records.emplace(id, std::move(placeholder)).first->second;
      // The empty registered generation tells the caller that no registration stood behind this
      // claim. The claim still has to be finished, or the placeholder keeps the id taken.
      return shutdown_claim::Begun{InterfaceShutdown(inner_, id, rec, std::nullopt)};
    }
    auto& rec = it->second;
    switch (rec.state) {
      case InterfaceRecordState::Online:
        rec.state = InterfaceRecordState::ShuttingDown;
        return shutdown_claim::Begun{InterfaceShutdown(inner_, id, rec, rec.generation)};
      case InterfaceRecordState::ShuttingDown:
      case InterfaceRecordState::Abandoned:
        return shutdown_claim::InProgress{rec.generation};
      case InterfaceRecordState::Pending:
      case InterfaceRecordState::CancelRequested:
        // Nothing is stopped here, because the task belongs to the registration. Its owner learns
        // of the request from a refused commit or from waiting on the notifier. Asking twice gives
        // the same result.
        rec.state = InterfaceRecordState::CancelRequested;
        cancelled = rec.generation;
        break;
    }
  }
  inner_->notifier_.notify();
  return shutdown_claim::CancelRequested{cancelled};
}

// The phase change and the sorting of the records share one lock, so no reservation or commit can
// slip in between. Each record lands in exactly one list: claims the caller must now finish,
// records another owner still holds, or abandoned ones.
std::expected<InterfaceDrain, DrainRefusal> InterfaceRegistry::begin_drain() const {
  InterfaceDrain drain;
  {
    std::lock_guard lock(inner_->mu_);
    auto& st = inner_->state_;
    if (st.phase == RegistryPhase::Draining) return std::unexpected(DrainRefusal::AlreadyDraining);
    if (st.phase == RegistryPhase::Closed) return std::unexpected(DrainRefusal::AlreadyClosed);
    st.phase = RegistryPhase::Draining;
    for (auto& [id, rec] : st.records) {
      if (rec.online) rec.online->store(false, std::memory_order_release);
      switch (rec.state) {
        case InterfaceRecordState::Pending:
        case InterfaceRecordState::CancelRequested:
          // The owner went away while the registry was open and left just the flag. Putting such a
          // record under `waiting` would make the drain wait for somebody who no longer exists.
          if (rec.abandoned) {
            rec.state = InterfaceRecordState::Abandoned;
            drain.abandoned.emplace_back(id, rec.generation);
          } else {
            rec.state = InterfaceRecordState::CancelRequested;
            drain.waiting.emplace_back(id, rec.generation);
          }
          break;
        case InterfaceRecordState::Online:
          rec.state = InterfaceRecordState::ShuttingDown;
          // Growing the vector under the lock is fine: the claims are moved, and the destructor of
          // a moved-from claim returns before it could lock the same mutex again.
          drain.shutdowns.push_back(InterfaceShutdown(inner_, id, rec, rec.generation));
          break;
        case InterfaceRecordState::ShuttingDown:
          drain.waiting.emplace_back(id, rec.generation);
          break;
        case InterfaceRecordState::Abandoned:
          drain.abandoned.emplace_back(id, rec.generation);
          break;
      }
    }
  }
  inner_->notifier_.notify();
  return drain;
}

// Closes the registry if the listed claims are exactly what is left. With records 7 and 9 and both
// listed, it can close; if record 12 is also present, the sizes 3 and 2 differ and it returns
// false with nothing changed. The pairs must be distinct, because the size comparison is what
// rules out unlisted records.
bool InterfaceRegistry::try_finish_drain(std::span<const InterfaceGeneration> shutdowns) const {
  // Receives the records by swap so that they are destroyed after the mutex is released.
  std::unordered_map<std::uint64_t, InterfaceRecord> cleared;
  {
    std::lock_guard lock(inner_->mu_);
    auto& st = inner_->state_;
    if (st.records.size() != shutdowns.size() || st.spawn_permits != 0) return false;
    for (const auto& [id, generation] : shutdowns) {
      auto it = st.records.find(id);
      if (it == st.records.end() || it->second.generation != generation ||
          it->second.state != InterfaceRecordState::ShuttingDown || it->second.task || it->second.driver)
        return false;
    }
    st.phase = RegistryPhase::Closed;
    cleared.swap(st.records);
  }
  inner_->notifier_.notify();
  return true;
}

namespace {

// Pending and Online are undisturbed; anything else, or a missing record of the generation, is not.
bool any_disturbed(RegistryState& state, std::span<const InterfaceGeneration> pairs) {
  for (const auto& [id, generation] : pairs) {
    auto it = state.records.find(id);
    if (it == state.records.end() || it->second.generation != generation ||
        (it->second.state != InterfaceRecordState::Pending && it->second.state != InterfaceRecordState::Online)) {
      return true;
    }
  }
  return false;
}

}  // namespace

asio::awaitable<void> InterfaceRegistry::wait_for_any_cancel_requested(std::vector<InterfaceGeneration> pairs) const {
  // The local copy keeps the shared state alive in the coroutine frame even if the registry object
  // is destroyed during the wait.
  auto inner = inner_;
  for (;;) {
    // The epoch is read before the records are inspected. A notify that falls between the
    // inspection and the wait then moves the epoch past `seen`, so the wait does not sleep through
    // it.
    const auto seen = inner->notifier_.epoch();
    bool disturbed = false;
    {
      std::lock_guard lock(inner->mu_);
      disturbed = any_disturbed(inner->state_, pairs);
    }
    if (disturbed) co_return;
    co_await platform::detail::async_wait(inner->notifier_, seen);
    co_await platform::detail::throw_if_cancelled();
  }
}

// Polling consumes nothing and can be repeated. Once ready it stays so, because a cancelled record
// does not go back to Pending and a removed one does not return under its old generation.
std::optional<std::monostate> InterfaceRegistry::CancelRequestedSource::select_try() const {
  std::lock_guard lock(inner_->mu_);
  if (any_disturbed(inner_->state_, pairs_)) return std::monostate{};
  return std::nullopt;
}

// Looks at the generation alone and not at the state, so an abandoned record still counts as the
// owner. It completes when `remove_exact` or `try_finish_drain` takes the record out, or when the
// id belongs to a newer generation.
asio::awaitable<void> InterfaceRegistry::wait_until_not_owner(std::uint64_t id, std::uint64_t generation) const {
  auto inner = inner_;
  for (;;) {
    const auto seen = inner->notifier_.epoch();
    bool owner = false;
    {
      std::lock_guard lock(inner->mu_);
      auto it = inner->state_.records.find(id);
      owner = it != inner->state_.records.end() && it->second.generation == generation;
    }
    if (!owner) co_return;
    co_await platform::detail::async_wait(inner->notifier_, seen);
    co_await platform::detail::throw_if_cancelled();
  }
}

// --- stopping owned tasks ---------------------------------------------------------------------

asio::awaitable<void> stop_owned_task(std::uint64_t id, std::optional<InterfaceTask>& task_slot,
                                      std::optional<FerroxDriverHandle>& driver_slot, const platform::Clock& clock) {
  bool had_driver = false;
  // Both slots are emptied before the first suspension, so the owner sees them empty while the
  // stop is under way and the references are not used after it.
  if (auto driver = take(driver_slot)) {
    driver->request_shutdown();
    had_driver = true;
  }
  auto task = take(task_slot);
  // With a driver but no valid task, the shutdown request has been sent and there is nothing to
  // wait for.
  if (!task || !task->valid()) co_return;
  if (had_driver) {
    // A task that ends 4 s after the request returns here at 4 s. One still running after 10 s
    // falls through to the warning and the abort, and is then joined a second time so that it has
    // really ended on return.
    auto joined = co_await platform::timeout(kDriverGrace, task->join(), clock);
    if (joined) co_return;  // its result, or its failure, is of no interest here
    log::warn("exact Ferrox driver did not stop before the bounded join deadline; aborting task",
              {{"interface_id", id},
               {"grace_ms", static_cast<std::int64_t>(std::chrono::milliseconds(kDriverGrace).count())}});
  }
  task->abort();
  (void)co_await task->join();
}

// Takes task and driver by value because `stop_owned_task` works on references: this coroutine's
// frame keeps the slots alive while it runs.
asio::awaitable<void> stop_unregistered_task(std::optional<InterfaceTask> task,
                                             std::optional<FerroxDriverHandle> driver, std::uint64_t id,
                                             const platform::Clock& clock) {
  co_await stop_owned_task(id, task, driver, clock);
}

}  // namespace cvn::node
