// Interface teardown by exact registration and by id; neither lock is held across the task stop,
// the deregistration send or a wait.
#include "cvn/node/teardown.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"

namespace cvn::node {

namespace log = platform::log;
using transport::TransportMessage;

std::string_view to_string(InterfaceKind kind) {
  switch (kind) {
    case InterfaceKind::Standard: return "Standard";
    case InterfaceKind::Ferrox: return "Ferrox";
    case InterfaceKind::FerroxMulti: return "FerroxMulti";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a kind is added.
  return "Standard";
}

// Runs a won claim to its end in a fixed order: offline, task stopped, controls removed,
// deregistration sent, claim finished. The transport is told only after the task has stopped, and
// a failed send must return before finish().
asio::awaitable<void> finish_interface_shutdown(InterfaceShutdown claim, transport::TransportMessageSender tx,
                                                InterfaceControls controls) {
  const std::uint64_t id = claim.id();
  log::debug("stopping owned interface", {{"id", id}, {"kind", std::string(to_string(claim.kind()))}});
  claim.mark_offline();
  co_await claim.stop_task_and_wait();

  // A placeholder claim knows no generation: whatever metadata the id has goes.
  std::optional<transport::InterfaceOwner> owner;
  // Matching on the generation leaves alone any controls that belong to a different registration
  // under the same id.
  if (auto registered = claim.registered_generation()) owner = controls.remove_if_owner(id, *registered);
  else owner = controls.remove_any(id);

  // With no metadata removed there is no owner to stamp a message with, so nothing is sent and the
  // claim is still finished.
  if (owner) {
    transport::InterfaceTransportSender stamped(std::move(*owner), tx, id);
    TransportMessage deregister = stamped.event(TransportMessage::DeregisterInterface{id});
    auto sender = tx;
    auto sent = co_await sender.send(std::move(deregister));
    if (!sent) {
      log::warn("transport closed before interface deregistration; retaining ID tombstone", {{"id", id}});
      co_return;  // the unfinished claim marks the record abandoned as it goes
    }
  }
  std::move(claim).finish();
  log::info("interface deregistered", {{"id", id}});
}

asio::awaitable<void> teardown_interface_exact_transaction(std::uint64_t id, std::uint64_t generation,
                                                           transport::TransportMessageSender tx,
                                                           InterfaceControls controls, InterfaceRegistry registry) {
  // The claim concerns this generation only. The caller that gets Begun does the teardown; one
  // that gets InProgress waits for work already under way.
  ExactShutdownClaim claim = registry.begin_shutdown_exact(id, generation);
  if (auto* begun = std::get_if<shutdown_claim::Begun>(&claim)) {
    InterfaceShutdown shutdown = std::move(begun->shutdown);
    co_await finish_interface_shutdown(std::move(shutdown), std::move(tx), std::move(controls));
    co_return;
  }
  if (std::holds_alternative<shutdown_claim::InProgress>(claim)) {
    co_await registry.wait_until_not_owner(id, generation);
  }
  // NotOnline: a registration still pending is left to go on.
}

asio::awaitable<void> teardown_interface_transaction(std::uint64_t id, transport::TransportMessageSender tx,
                                                     InterfaceControls controls, InterfaceRegistry registry,
                                                     platform::oneshot::Sender<std::monostate> done) {
  // Unlike the exact form, this takes whichever registration holds the id and can ask a pending
  // one to cancel. The waits below use the generation from the claim, so they follow that
  // registration and not a successor under the same id.
  ShutdownClaim claim = registry.begin_shutdown(id);
  if (auto* begun = std::get_if<shutdown_claim::Begun>(&claim)) {
    InterfaceShutdown shutdown = std::move(begun->shutdown);
    co_await finish_interface_shutdown(std::move(shutdown), std::move(tx), std::move(controls));
  } else if (auto* pending = std::get_if<shutdown_claim::CancelRequested>(&claim)) {
    log::debug("interface registration is pending; waiting for cancellation rollback", {{"id", id}});
    co_await registry.wait_until_not_owner(id, pending->generation);
  } else if (auto* in_progress = std::get_if<shutdown_claim::InProgress>(&claim)) {
    log::debug("interface teardown is in progress; waiting", {{"id", id}});
    co_await registry.wait_until_not_owner(id, in_progress->generation);
  } else {
    // There is no wait here: the caller is released at once, possibly before the drain has
    // finished with this interface.
    log::debug("runtime drain already owns interface teardown", {{"id", id}});
  }
  (void)std::move(done).send(std::monostate{});
}

// The work runs as its own task and this coroutine only awaits its signal, so a caller that goes
// away abandons the wait, not a half-done teardown.
asio::awaitable<void> teardown_interface(transport::TransportMessageSender tx, InterfaceControls controls,
                                         InterfaceRegistry registry, std::uint64_t id) {
  auto done = platform::oneshot::channel<std::monostate>();
  (void)platform::spawn(
      teardown_interface_transaction(id, std::move(tx), std::move(controls), std::move(registry), std::move(done.first)));
  // A transaction that ended without its unit counts as finished too.
  (void)co_await done.second.recv();
}

}  // namespace cvn::node
