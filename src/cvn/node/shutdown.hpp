// The runtime's orderly end: one drain per runtime, started by whoever asks first (the shutdown
// watcher, a failed start-up, the daemon's main task, or the routing actor stopping on its own),
// and the markers that tell waiters the routing actor and the drain have ended.
#pragma once

#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/platform/wait_queue.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/transport/messages.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace cvn::node {

// How long the drain gives all radio-modem drivers together to stop on request.
inline constexpr std::chrono::seconds kDrainDriverGrace{10};
// How long the drain gives what the routing actor was asked to send before the stop (a link close)
// to reach the interfaces and leave through them, before the interfaces are stopped.
inline constexpr std::chrono::seconds kDrainEgressGrace{2};

// Set once, when the routing actor's task has ended.
class TransportCompletion {
 public:
  void complete();
  bool is_completed() const { return completed_.load(std::memory_order_acquire); }
  asio::awaitable<void> wait();

 private:
  platform::detail::EventCount notifier_;
  std::atomic<bool> completed_{false};
};

using SharedTransportCompletion = std::shared_ptr<TransportCompletion>;

struct RuntimeShutdownInner {
  RuntimeShutdownInner(platform::ShutdownSignal s, transport::TransportMessageSender t, SharedTransportCompletion c,
                       InterfaceControls ic, InterfaceRegistry r)
      : shutdown(std::move(s)), transport(std::move(t)), completion(std::move(c)), interface_controls(std::move(ic)),
        registry(std::move(r)) {}

  platform::ShutdownSignal shutdown;
  transport::TransportMessageSender transport;
  SharedTransportCompletion completion;
  InterfaceControls interface_controls;
  InterfaceRegistry registry;
  platform::detail::EventCount finished_notifier;
  std::mutex pump_mu;
  std::optional<platform::JoinHandle<void>> accepted_child_pump;
  std::mutex control_mu;
  std::optional<platform::JoinHandle<void>> control_task;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
};

// Cheap clones share one coordinator.
class RuntimeShutdownCoordinator {
 public:
  RuntimeShutdownCoordinator(platform::ShutdownSignal shutdown, transport::TransportMessageSender transport,
                             SharedTransportCompletion completion, InterfaceControls interface_controls,
                             InterfaceRegistry registry);

  // Each replaces (and detaches) a handle stored before.
  void install_accepted_child_pump(platform::JoinHandle<void> pump) const;
  void install_owned_control_task(platform::JoinHandle<void> task) const;

  // Triggers the signal (every call); the first call of all also starts the drain task.
  void start() const;
  // Returns once the drain has finished; starts nothing.
  asio::awaitable<void> wait() const;
  asio::awaitable<void> start_and_wait() const;

  bool started() const { return inner_->started.load(std::memory_order_acquire); }
  bool finished() const { return inner_->finished.load(std::memory_order_acquire); }
  const std::shared_ptr<RuntimeShutdownInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<RuntimeShutdownInner> inner_;
};

// Lives in the routing actor's task. When that task ends it marks the actor completed and, if no
// drain was asked for yet, logs why and starts one.
class TransportActorCompletionGuard {
 public:
  TransportActorCompletionGuard(SharedTransportCompletion completion, RuntimeShutdownCoordinator coordinator)
      : completion_(std::move(completion)), coordinator_(std::move(coordinator)),
        exceptions_at_start_(std::uncaught_exceptions()) {}
  TransportActorCompletionGuard(const TransportActorCompletionGuard&) = delete;
  TransportActorCompletionGuard& operator=(const TransportActorCompletionGuard&) = delete;
  ~TransportActorCompletionGuard();

 private:
  SharedTransportCompletion completion_;
  RuntimeShutdownCoordinator coordinator_;
  int exceptions_at_start_;
};

// Waits for the shutdown signal, then starts the drain (once, whoever else also asks) and ends.
asio::awaitable<void> run_shutdown_watcher(platform::ShutdownSignal shutdown, RuntimeShutdownCoordinator coordinator);

}  // namespace cvn::node
