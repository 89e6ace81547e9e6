// The runtime's book of interface ids: which exist, in which phase of their life each one is, and
// which task and radio-modem driver each owns; also the count of interface spawns in flight.
// One registry per runtime, shared by cheap clones; the state sits behind one short-held mutex.
#pragma once

#include "cvn/platform/clock.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/wait_queue.hpp"
#include "cvn/node/ferrox_driver.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace cvn::node {

enum class InterfaceKind : std::uint8_t { Standard = 0, Ferrox = 1, FerroxMulti = 2 };
enum class RegistryPhase : std::uint8_t { Open = 0, Draining = 1, Closed = 2 };
enum class InterfaceRecordState : std::uint8_t {
  Pending = 0,
  CancelRequested = 1,
  Online = 2,
  ShuttingDown = 3,
  Abandoned = 4,
};
enum class RegistryRejection : std::uint8_t { DuplicateId = 0, InconsistentExactDriver = 1, Draining = 2, Closed = 3 };
enum class RegistryAdmission : std::uint8_t { Draining = 0, Closed = 1 };
enum class DrainRefusal : std::uint8_t { AlreadyDraining = 0, AlreadyClosed = 1 };

using InterfaceTask = platform::JoinHandle<void>;
// The interface's own online flag; the registry only ever clears it.
using OnlineFlag = std::shared_ptr<std::atomic<bool>>;
// An (interface id, registration generation) pair.
using InterfaceGeneration = std::pair<std::uint64_t, std::uint64_t>;

struct InterfaceRecord {
  std::uint64_t generation = 0;
  std::optional<InterfaceTask> task;
  OnlineFlag online;
  std::optional<FerroxDriverHandle> driver;
  InterfaceRecordState state = InterfaceRecordState::Pending;
  bool abandoned = false;
  InterfaceKind kind = InterfaceKind::Standard;
  bool exact_driver = false;
};

struct RegistryState {
  std::unordered_map<std::uint64_t, InterfaceRecord> records;
  std::size_t spawn_permits = 0;
  RegistryPhase phase = RegistryPhase::Open;
};

// What a reader may see of one record.
struct InterfaceRecordView {
  std::uint64_t generation;
  InterfaceRecordState state;
  bool abandoned;
  InterfaceKind kind;
  bool has_task;
  bool has_driver;
};

class RegistryInner {
 public:
  explicit RegistryInner(const platform::Clock& clock) : clock_(&clock) {}

  // Removes the record when it has this generation, whatever its state; notifies only on removal.
  void remove_exact(std::uint64_t id, std::uint64_t generation);
  void mark_abandoned_pending(std::uint64_t id, std::uint64_t generation);
  void mark_abandoned_shutdown(std::uint64_t id, std::uint64_t generation);
  // Advanced outside the lock; never 0.
  std::uint64_t draw_generation();

  const platform::Clock& clock() const { return *clock_; }
  platform::detail::EventCount& notifier() { return notifier_; }

 private:
  friend class InterfaceRegistry;
  friend class InterfaceRegistration;
  friend class InterfaceSpawnPermit;
  friend class InterfaceShutdown;

  const platform::Clock* clock_;
  platform::detail::EventCount notifier_;
  std::atomic<std::uint64_t> next_generation_{0};
  std::mutex mu_;
  RegistryState state_;
};

// What a refused reservation hands back so the caller can stop what it spawned.
class RejectedInterfaceRegistration {
 public:
  RejectedInterfaceRegistration(std::optional<InterfaceTask> task, std::optional<FerroxDriverHandle> driver)
      : task_(std::move(task)), driver_(std::move(driver)) {}
  RejectedInterfaceRegistration(RejectedInterfaceRegistration&& o) noexcept;
  RejectedInterfaceRegistration& operator=(RejectedInterfaceRegistration&& o) noexcept;
  // Without `stop_and_wait`: the driver is told to stop and the task detached, or aborted when
  // there is no driver.
  ~RejectedInterfaceRegistration();

  asio::awaitable<void> stop_and_wait(std::uint64_t id, const platform::Clock& clock = platform::system_clock()) &&;
  bool has_task() const { return task_.has_value(); }
  bool has_driver() const { return driver_.has_value(); }

 private:
  std::optional<InterfaceTask> task_;
  std::optional<FerroxDriverHandle> driver_;
};

struct ReservationRefused {
  RejectedInterfaceRegistration rejected;
  RegistryRejection reason;
};

// The reservation of one id, owned by one registration transaction until it commits or releases.
class InterfaceRegistration {
 public:
  InterfaceRegistration(InterfaceRegistration&& o) noexcept;
  // Assigning over an unfinished registration gives that one up first, as its destruction would.
  InterfaceRegistration& operator=(InterfaceRegistration&& o) noexcept;
  // Unfinished: the owned task is stopped (on the runtime, driver first) before the record is
  // marked abandoned; with no runtime the task is only stopped and the record stays as it is.
  ~InterfaceRegistration();

  std::uint64_t id() const { return id_; }
  std::uint64_t generation() const { return generation_; }

  // Succeeds only from an open registry's clean Pending record of this generation; otherwise the
  // registration comes back unchanged.
  std::expected<void, InterfaceRegistration> commit() &&;
  void release() &&;
  // Stops the registration's own task and driver; the reservation stays pending.
  asio::awaitable<void> stop_task_and_wait();

 private:
  friend class InterfaceRegistry;
  InterfaceRegistration(std::shared_ptr<RegistryInner> registry, std::uint64_t id, std::uint64_t generation,
                        std::optional<InterfaceTask> task, std::optional<FerroxDriverHandle> driver)
      : registry_(std::move(registry)), id_(id), generation_(generation), task_(std::move(task)),
        driver_(std::move(driver)) {}
  // Moves task and driver into the locked record and marks the registration done.
  void commit_locked(InterfaceRecord& record);
  void give_up();

  std::shared_ptr<RegistryInner> registry_;
  std::uint64_t id_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<InterfaceTask> task_;
  std::optional<FerroxDriverHandle> driver_;
  bool done_ = false;
};

// One interface spawn in flight; released exactly once, on destruction.
class InterfaceSpawnPermit {
 public:
  InterfaceSpawnPermit(InterfaceSpawnPermit&& o) noexcept
      : registry_(std::move(o.registry_)), released_(std::exchange(o.released_, true)) {}
  InterfaceSpawnPermit& operator=(InterfaceSpawnPermit&&) = delete;
  ~InterfaceSpawnPermit();

 private:
  friend class InterfaceRegistry;
  explicit InterfaceSpawnPermit(std::shared_ptr<RegistryInner> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<RegistryInner> registry_;
  bool released_ = false;
};

// The claim of one interface being stopped.
class InterfaceShutdown {
 public:
  InterfaceShutdown(InterfaceShutdown&& o) noexcept;
  InterfaceShutdown& operator=(InterfaceShutdown&& o) noexcept;
  // Unfinished: like an unfinished registration, ending in `mark_abandoned_shutdown`.
  ~InterfaceShutdown();

  // Present when the record was Online; absent for a placeholder claim of an id without a record.
  std::optional<std::uint64_t> registered_generation() const { return registered_generation_; }
  std::uint64_t id() const { return id_; }
  std::uint64_t generation() const { return generation_; }
  bool exact_driver() const { return exact_driver_; }
  InterfaceKind kind() const { return kind_; }
  bool has_task() const { return task_.has_value(); }
  bool has_driver() const { return driver_.has_value(); }

  void mark_offline() const;
  std::optional<InterfaceTask> take_task() { return std::exchange(task_, std::nullopt); }
  std::optional<FerroxDriverHandle> take_driver() { return std::exchange(driver_, std::nullopt); }
  const std::optional<FerroxDriverHandle>& driver() const { return driver_; }
  // Stops the claimed task and driver (driver first, bounded grace, then abort).
  asio::awaitable<void> stop_task_and_wait();
  // Removes the record of this generation.
  void finish() &&;

 private:
  friend class InterfaceRegistry;
  InterfaceShutdown(std::shared_ptr<RegistryInner> registry, std::uint64_t id, InterfaceRecord& record,
                    std::optional<std::uint64_t> registered_generation);
  void give_up();

  std::optional<std::uint64_t> registered_generation_;
  std::shared_ptr<RegistryInner> registry_;
  std::uint64_t id_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<InterfaceTask> task_;
  OnlineFlag online_;
  std::optional<FerroxDriverHandle> driver_;
  bool exact_driver_ = false;
  bool finished_ = false;
  InterfaceKind kind_ = InterfaceKind::Standard;
};

struct InterfaceDrain {
  std::vector<InterfaceShutdown> shutdowns;
  std::vector<InterfaceGeneration> waiting;
  std::vector<InterfaceGeneration> abandoned;
};

// Outcomes of the shutdown claims.
namespace shutdown_claim {
struct Begun {
  InterfaceShutdown shutdown;
};
struct CancelRequested {
  std::uint64_t generation;
};
struct InProgress {
  std::uint64_t generation;
};
struct NotOnline {};
struct RegistryClosed {};
}  // namespace shutdown_claim

using ExactShutdownClaim = std::variant<shutdown_claim::Begun, shutdown_claim::InProgress, shutdown_claim::NotOnline>;
using ShutdownClaim = std::variant<shutdown_claim::Begun, shutdown_claim::CancelRequested, shutdown_claim::InProgress,
                                   shutdown_claim::RegistryClosed>;

class InterfaceRegistry {
 public:
  // A new open registry: no records, no permits. Its bounded joins run on `clock`.
  explicit InterfaceRegistry(const platform::Clock& clock = platform::system_clock())
      : inner_(std::make_shared<RegistryInner>(clock)) {}

  bool is_open() const;
  RegistryPhase phase() const;
  std::size_t record_count() const;
  std::optional<InterfaceRecordView> record(std::uint64_t id) const;
  std::size_t spawn_permit_count() const;
  // The wake-all notifier: register (take its epoch), inspect, then wait.
  platform::detail::EventCount& notifier() const { return inner_->notifier(); }
  bool same_registry(const InterfaceRegistry& other) const { return inner_ == other.inner_; }
  // The clock the bounded driver joins run on; registration hands it to what it builds.
  const platform::Clock& clock() const { return inner_->clock(); }

  std::expected<InterfaceSpawnPermit, RegistryAdmission> acquire_spawn_permit() const;

  std::expected<InterfaceRegistration, ReservationRefused> reserve_with_online(
      std::uint64_t id, InterfaceKind kind, InterfaceTask task, std::optional<FerroxDriverHandle> driver,
      OnlineFlag online) const;

  // All or nothing: every member is checked before any is committed; on refusal the whole list
  // comes back untouched.
  std::expected<void, std::vector<InterfaceRegistration>> commit_batch(std::vector<InterfaceRegistration> batch) const;

  void remove_exact(std::uint64_t id, std::uint64_t generation) const { inner_->remove_exact(id, generation); }
  void mark_abandoned_pending(std::uint64_t id, std::uint64_t generation) const {
    inner_->mark_abandoned_pending(id, generation);
  }
  void mark_abandoned_shutdown(std::uint64_t id, std::uint64_t generation) const {
    inner_->mark_abandoned_shutdown(id, generation);
  }

  ExactShutdownClaim begin_shutdown_exact(std::uint64_t id, std::uint64_t generation) const;
  ShutdownClaim begin_shutdown(std::uint64_t id) const;

  std::expected<InterfaceDrain, DrainRefusal> begin_drain() const;
  bool try_finish_drain(std::span<const InterfaceGeneration> shutdowns) const;

  // Completes once any listed pair has no record of its generation or is CancelRequested,
  // ShuttingDown or Abandoned; never with an empty list.
  asio::awaitable<void> wait_for_any_cancel_requested(std::vector<InterfaceGeneration> pairs) const;
  asio::awaitable<void> wait_until_not_owner(std::uint64_t id, std::uint64_t generation) const;

  // `wait_for_any_cancel_requested` as a select source, so a send can race it without losing
  // anything: ready (and staying ready) once any listed pair is disturbed.
  class CancelRequestedSource {
   public:
    CancelRequestedSource(const InterfaceRegistry& registry, std::vector<InterfaceGeneration> pairs)
        : inner_(registry.inner_), pairs_(std::move(pairs)) {}
    using select_item = std::monostate;
    using select_arm = platform::detail::EcArm;
    std::optional<select_item> select_try() const;
    void select_start(select_arm& a, const std::shared_ptr<platform::detail::SelectWaker>& w) const {
      a.start(inner_->notifier(), w);
    }

   private:
    std::shared_ptr<RegistryInner> inner_;
    std::vector<InterfaceGeneration> pairs_;
  };

 private:
  std::shared_ptr<RegistryInner> inner_;
};

// Stops one owned task: the driver (if any) is told to stop and the task gets 10 s on `clock`
// before it is aborted; without a driver the task is aborted at once. Waits for the task's end.
asio::awaitable<void> stop_owned_task(std::uint64_t id, std::optional<InterfaceTask>& task,
                                      std::optional<FerroxDriverHandle>& driver,
                                      const platform::Clock& clock = platform::system_clock());
// The same for a task that never got a record.
asio::awaitable<void> stop_unregistered_task(std::optional<InterfaceTask> task,
                                             std::optional<FerroxDriverHandle> driver, std::uint64_t id,
                                             const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::node
