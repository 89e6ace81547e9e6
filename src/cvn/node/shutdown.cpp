// The drain runs its steps strictly one after another in one detached task; no lock is held across
// any of its waits, and every wait is woken by a notifier or a join, never by polling.
#include "cvn/node/shutdown.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace cvn::node {

namespace log = platform::log;
using platform::detail::async_wait;
using platform::detail::throw_if_cancelled;
using transport::TransportMessage;

void TransportCompletion::complete() {
  completed_.store(true, std::memory_order_release);
  notifier_.notify();
}

asio::awaitable<void> TransportCompletion::wait() {
  for (;;) {
    const auto seen = notifier_.epoch();
    if (is_completed()) co_return;
    co_await async_wait(notifier_, seen);
    co_await throw_if_cancelled();
  }
}

namespace {

using Inner = RuntimeShutdownInner;

// Waits until `ready` holds, re-checking after every change the registry announces.
template <class Pred>
asio::awaitable<void> wait_on_registry(const InterfaceRegistry& registry, Pred ready) {
  for (;;) {
    const auto seen = registry.notifier().epoch();
    if (ready()) co_return;
    co_await async_wait(registry.notifier(), seen);
    co_await throw_if_cancelled();
  }
}

asio::awaitable<void> join_discarding(std::optional<platform::JoinHandle<void>> task) {
  if (task && task->valid()) (void)co_await task->join();
}

// The interfaces that were online: every driver is asked to stop first, then each task is given
// what is left of one shared grace (driver) or aborted at once (no driver).
asio::awaitable<void> stop_claimed_tasks(std::vector<InterfaceShutdown>& shutdowns, const platform::Clock& clock) {
  for (const InterfaceShutdown& claim : shutdowns) {
    if (claim.driver()) claim.driver()->request_shutdown();
  }
  const platform::Instant deadline = clock.now() + kDrainDriverGrace;
  for (InterfaceShutdown& claim : shutdowns) {
    claim.mark_offline();
    const bool had_driver = claim.take_driver().has_value();
    std::optional<InterfaceTask> task = claim.take_task();
    if (!task || !task->valid()) continue;
    if (had_driver) {
      const platform::Instant now = clock.now();
      const platform::Duration left = deadline > now ? deadline - now : platform::Duration::zero();
      auto joined = co_await platform::timeout(left, task->join(), clock);
      if (joined) continue;
      log::warn("exact Ferrox driver did not stop before the runtime drain deadline; aborting task",
                {{"interface_id", claim.id()}});
    }
    task->abort();
    (void)co_await task->join();
  }
}

platform::Duration left_until(platform::Instant deadline, const platform::Clock& clock) {
  const platform::Instant now = clock.now();
  return deadline > now ? deadline - now : platform::Duration::zero();
}

// First of all, while the interfaces are still online (the drain's first step takes them all
// offline, and a shared-instance client's interface refuses packets then): the routing actor
// handles every message queued for it before the drain (a link close sent just before the stop),
// then each online interface whose queue still holds packets is given until the deadline to take
// them. A queue that does not empty in time, or an actor that does not answer, is left as it is
// when the deadline passes.
asio::awaitable<void> flush_egress(const std::shared_ptr<Inner>& inner, const platform::Clock& clock) {
  if (inner->completion->is_completed()) co_return;
  const platform::Instant deadline = clock.now() + kDrainEgressGrace;
  auto reply = platform::oneshot::channel<std::vector<transport::InterfaceOutboundSender>>();
  TransportMessage flush(TransportMessage::FlushEgress{std::move(reply.first)});
  auto sender = inner->transport;
  auto sent = co_await platform::timeout(left_until(deadline, clock), sender.send(std::move(flush)), clock);
  if (!sent || !*sent) co_return;
  auto queues = co_await platform::timeout(left_until(deadline, clock), reply.second.recv(), clock);
  if (!queues || !*queues) co_return;
  std::size_t left_full = 0;
  for (const transport::InterfaceOutboundSender& queue : **queues) {
    auto emptied = co_await platform::timeout(left_until(deadline, clock), queue.emptied(), clock);
    if (!emptied) ++left_full;
  }
  if (left_full > 0) {
    log::debug("interface queues not emptied before the runtime drain deadline", {{"interfaces", left_full}});
  }
}

// A pending registration or a teardown in progress finishes on its own; one that gave up leaves
// an abandoned record for the drain.
asio::awaitable<void> finish_drain_when_owned(const InterfaceRegistry& registry, InterfaceGeneration pair,
                                              std::vector<InterfaceGeneration>& abandoned) {
  bool gave_up = false;
  co_await wait_on_registry(registry, [&] {
    auto view = registry.record(pair.first);
    if (!view || view->generation != pair.second) return true;
    if (view->state == InterfaceRecordState::Abandoned) {
      gave_up = true;
      return true;
    }
    return false;
  });
  if (gave_up) abandoned.push_back(pair);
}

asio::awaitable<void> finish(std::shared_ptr<Inner> inner) {
  inner->finished.store(true, std::memory_order_release);
  inner->finished_notifier.notify();
  co_return;
}

asio::awaitable<void> run_drain(std::shared_ptr<Inner> inner) {
  const InterfaceRegistry& registry = inner->registry;
  co_await flush_egress(inner, registry.clock());
  auto begun = registry.begin_drain();
  if (!begun) {
    // Someone else closes the registry; only the actor's end is left to see.
    co_await inner->completion->wait();
    co_await finish(inner);
    co_return;
  }
  InterfaceDrain drain = std::move(*begun);
  inner->shutdown.trigger();

  std::optional<platform::JoinHandle<void>> pump;
  {
    std::lock_guard lock(inner->pump_mu);
    pump = std::exchange(inner->accepted_child_pump, std::nullopt);
  }
  co_await join_discarding(std::move(pump));

  co_await wait_on_registry(registry, [&] { return registry.spawn_permit_count() == 0; });

  std::optional<platform::JoinHandle<void>> control;
  {
    std::lock_guard lock(inner->control_mu);
    control = std::exchange(inner->control_task, std::nullopt);
  }
  co_await join_discarding(std::move(control));

  co_await stop_claimed_tasks(drain.shutdowns, registry.clock());

  for (const InterfaceGeneration& pair : drain.waiting) {
    co_await finish_drain_when_owned(registry, pair, drain.abandoned);
  }

  // Abandoned records may still be known to the actor under their own owner.
  for (const auto& [id, generation] : drain.abandoned) {
    auto owner = remove_interface_control_if_owner(inner->interface_controls, id, generation);
    if (owner && !inner->completion->is_completed()) {
      transport::InterfaceTransportSender stamped(std::move(*owner), inner->transport, id);
      TransportMessage deregister = stamped.event(TransportMessage::DeregisterInterface{id});
      auto sender = inner->transport;
      (void)co_await sender.send(std::move(deregister));
    }
    registry.remove_exact(id, generation);
  }

  if (!inner->completion->is_completed()) {
    auto sender = inner->transport;
    (void)co_await sender.send(TransportMessage::Shutdown{});
  }
  co_await inner->completion->wait();

  std::vector<InterfaceGeneration> claimed;
  claimed.reserve(drain.shutdowns.size());
  for (const InterfaceShutdown& claim : drain.shutdowns) claimed.emplace_back(claim.id(), claim.generation());
  co_await wait_on_registry(registry, [&] { return registry.try_finish_drain(claimed); });

  inner->interface_controls.clear();
  drain.shutdowns.clear();
  co_await finish(inner);
}

void spawn_drain(const std::shared_ptr<Inner>& inner) { (void)platform::spawn_detached_if_current(run_drain(inner)); }

}  // namespace

RuntimeShutdownCoordinator::RuntimeShutdownCoordinator(platform::ShutdownSignal shutdown,
                                                       transport::TransportMessageSender transport,
                                                       SharedTransportCompletion completion,
                                                       InterfaceControls interface_controls, InterfaceRegistry registry)
    : inner_(std::make_shared<Inner>(std::move(shutdown), std::move(transport), std::move(completion),
                                     std::move(interface_controls), std::move(registry))) {}

void RuntimeShutdownCoordinator::install_accepted_child_pump(platform::JoinHandle<void> pump) const {
  std::optional<platform::JoinHandle<void>> previous;
  std::lock_guard lock(inner_->pump_mu);
  previous = std::exchange(inner_->accepted_child_pump, std::move(pump));
}

void RuntimeShutdownCoordinator::install_owned_control_task(platform::JoinHandle<void> task) const {
  std::optional<platform::JoinHandle<void>> previous;
  std::lock_guard lock(inner_->control_mu);
  previous = std::exchange(inner_->control_task, std::move(task));
}

void RuntimeShutdownCoordinator::start() const {
  inner_->shutdown.trigger();
  bool expected = false;
  if (inner_->started.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) spawn_drain(inner_);
}

asio::awaitable<void> RuntimeShutdownCoordinator::wait() const {
  auto inner = inner_;
  for (;;) {
    const auto seen = inner->finished_notifier.epoch();
    if (inner->finished.load(std::memory_order_acquire)) co_return;
    co_await async_wait(inner->finished_notifier, seen);
    co_await throw_if_cancelled();
  }
}

asio::awaitable<void> RuntimeShutdownCoordinator::start_and_wait() const {
  start();
  co_await wait();
}

TransportActorCompletionGuard::~TransportActorCompletionGuard() {
  const auto& inner = coordinator_.inner();
  const bool was_started = inner->started.load(std::memory_order_acquire);
  completion_->complete();
  if (was_started) return;
  if (std::uncaught_exceptions() > exceptions_at_start_) {
    log::error("transport actor unwound; draining runtime ownership");
  } else {
    log::debug("transport command channel closed; draining runtime ownership");
  }
  inner->shutdown.trigger();
  bool expected = false;
  if (inner->started.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) spawn_drain(inner);
}

asio::awaitable<void> run_shutdown_watcher(platform::ShutdownSignal shutdown, RuntimeShutdownCoordinator coordinator) {
  co_await shutdown.wait();
  coordinator.start();
}

}  // namespace cvn::node
