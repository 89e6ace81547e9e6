// Accepted connections become registered child interfaces, strictly one at a time.
#include "cvn/node/accepted_pump.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/node/bootstrap.hpp"
#include "cvn/node/teardown.hpp"

#include <utility>
#include <variant>

namespace cvn::node {

namespace log = platform::log;

namespace {

// Watches an accepted child's own task, which is the one registered (so stopping the
// registration stops and waits for the child itself): when that task ends on its own (the peer
// closed), runs the exact teardown of the child's registration, so neither its record nor its
// control metadata outlive the connection. A task that was stopped is being torn down already.
asio::awaitable<void> tear_down_when_ended(platform::TaskEndWatch own, std::uint64_t id,
                                           platform::oneshot::Receiver<std::uint64_t> registered_generation,
                                           transport::TransportMessageSender transport, InterfaceControls controls,
                                           InterfaceRegistry registry) {
  co_await own.finished();
  // Nothing comes when the registration did not go through.
  auto generation = co_await registered_generation.recv();
  if (!generation || own.abort_requested()) co_return;
  co_await teardown_interface_exact_transaction(id, *generation, std::move(transport), std::move(controls),
                                                std::move(registry));
}

}  // namespace

asio::awaitable<void> run_accepted_child_registration_pump(interface::AcceptedReceiver accepted,
                                                           transport::TransportMessageSender transport,
                                                           InterfaceControls interface_controls,
                                                           InterfaceRegistry registry, platform::ShutdownSignal shutdown,
                                                           std::optional<std::uint64_t> forced_bitrate) {
  for (;;) {
    std::optional<interface::InterfaceHandle> next;
    // The signal is checked first, so a shutdown wins over handles already waiting.
    const bool stop = co_await platform::select(
        platform::on(shutdown, [](std::monostate) { return true; }),
        platform::on(accepted, [&next](std::optional<interface::InterfaceHandle> item) {
          if (!item) return true;
          next = std::move(item);
          return false;
        }));
    if (stop) break;

    RoleRegistrationParts parts = child_registration_from_parent(interface_controls, next->parent_interface_id);
    if (parts.role == transport::InterfaceRole::local_client) {
      apply_forced_shared_instance_bitrate(*next, forced_bitrate);
    }
    const std::uint64_t id = next->interface_id;
    auto [generation_tx, generation_rx] = platform::oneshot::channel<std::uint64_t>();
    if (next->task.valid()) {
      platform::spawn(tear_down_when_ended(next->task.end_watch(), id, std::move(generation_rx), transport,
                                           interface_controls, registry))
          .detach();
    }
    auto registered = co_await register_interface_handle_with_role_and_overrides(
        std::move(*next), std::move(parts), transport, interface_controls, registry);
    if (registered) {
      if (auto record = registry.record(id)) (void)std::move(generation_tx).send(record->generation);
      continue;
    }
    const InterfaceRegistrationError& error = registered.error();
    log::warn("failed to register accepted child interface", {{"error", error.message()}});
    if (error.is<InterfaceRegistrationError::RuntimeDraining>() ||
        error.is<InterfaceRegistrationError::TransportClosed>()) {
      break;
    }
  }

  // Handles handed over before the close still arrive; none of them is registered.
  accepted.close();
  for (;;) {
    std::optional<interface::InterfaceHandle> child = co_await accepted.recv();
    if (!child) break;
    if (child->online) child->online->store(false, std::memory_order_release);
    std::optional<InterfaceTask> task(std::move(child->task));
    co_await stop_unregistered_task(std::move(task), std::nullopt, child->interface_id, registry.clock());
  }
}

}  // namespace cvn::node
