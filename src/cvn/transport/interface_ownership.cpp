/*
 * Gives every interface owner an identity and stamps it on the messages sent to the routing actor.
 * An owner and its copies share one registration state; marking it registered or closing it wakes
 * the waiters, which then read the state again. Sending first waits for that state to settle, then
 * queues the wrapped message, and returns the bare message if the channel is gone. The capacity
 * functions at the end are separate arithmetic that derives usable packet and link sizes from an
 * interface's limits.
 */
#include "cvn/transport/interface_ownership.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/transport/messages.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace cvn::transport {

namespace {

// The first id issued is 0, which is also the default in InterfaceRegistrationStamp, so 0 does not
// mean "no owner".
std::atomic<InterfaceOwnerId> g_next_owner_id{0};

}  // namespace

std::string_view to_string(InterfaceRole role) {
  switch (role) {
    case InterfaceRole::normal: return "normal";
    case InterfaceRole::shared_server: return "shared_server";
    case InterfaceRole::local_client: return "local_client";
    case InterfaceRole::shared_instance_peer: return "shared_instance_peer";
  }
  // Reached for a value outside the enumerators, which the fixed underlying type can hold.
  return "normal";
}

// A compare-exchange loop rather than a plain increment, so the counter stops at its maximum
// instead of wrapping and reissuing ids. A failed exchange reloads `id`, and the limit is tested
// again. Relaxed order is enough because uniqueness needs just the atomic update.
InterfaceOwnerId next_interface_owner_id() {
  InterfaceOwnerId id = g_next_owner_id.load(std::memory_order_relaxed);
  for (;;) {
    if (id == ~InterfaceOwnerId{0}) {
      platform::log::error("interface registration identity exhausted");
      std::abort();
    }
    if (g_next_owner_id.compare_exchange_weak(id, id + 1, std::memory_order_relaxed)) return id;
  }
}

// Moving the counter back below ids already issued makes them repeat.
void set_next_owner_id_for_testing(InterfaceOwnerId next) { g_next_owner_id.store(next); }

void RegistrationState::close() {
  // Stored before the notify, so a woken waiter finds the flag set.
  closed_.store(true, std::memory_order_release);
  changed_.notify();
}

void RegistrationState::raise_registered(std::uint64_t generation) {
  std::uint64_t seen = registered_generation_.load(std::memory_order_acquire);
  // kNoGeneration is the largest value, so the comparison alone would never replace it. From that
  // state generation 0 is stored; raising to 0 again leaves the loop at once.
  while (seen == kNoGeneration || seen < generation) {
    if (registered_generation_.compare_exchange_weak(seen, generation, std::memory_order_acq_rel)) break;
  }
}

InterfaceOwner::InterfaceOwner()
    : registration_(std::make_shared<RegistrationState>()), owner_id_(next_interface_owner_id()) {}

bool InterfaceOwner::is_current() const {
  return !registration_->is_closed() && registration_->current_generation() == generation_;
}

bool InterfaceOwner::is_registered() const {
  return is_current() && registration_->registered_generation() == registration_->current_generation();
}

bool InterfaceOwner::mark_registered() const {
  if (registration_->is_closed()) return false;
  std::uint64_t current = registration_->current_generation();
  if (current != generation_) return false;
  registration_->raise_registered(current);
  registration_->notify_waiters();
  // Checked again because the registration may have been closed since the first test.
  return is_registered();
}

// An empty result means still pending: current, but not yet marked registered.
std::optional<bool> InterfaceOwner::RegisteredSource::select_try() const {
  if (owner_->is_registered()) return true;
  if (!owner_->is_current()) return false;
  return std::nullopt;
}

// The coroutine refers to this owner, which must outlive the wait.
asio::awaitable<bool> InterfaceOwner::wait_registered() const {
  auto& ec = registration_->changes();
  for (;;) {
    // The epoch is taken before the state is read; taken afterwards, it could hide a change that
    // came between the check and the wait.
    auto seen = ec.epoch();
    if (is_registered()) co_return true;
    if (!is_current()) co_return false;
    co_await platform::detail::async_wait(ec, seen);
    co_await platform::detail::throw_if_cancelled();
  }
}

// Default-constructs the owner, so this creates a new registration and uses up an owner id; the
// overload below joins an existing one.
InterfaceTransportSender::InterfaceTransportSender(std::uint64_t interface_id,
                                                   platform::mpsc::Sender<TransportMessage> main)
    : main_(std::move(main)), interface_id_(interface_id) {}

InterfaceTransportSender::InterfaceTransportSender(InterfaceOwner owner, platform::mpsc::Sender<TransportMessage> main,
                                                   std::uint64_t interface_id)
    : owner_(std::move(owner)), main_(std::move(main)), interface_id_(interface_id) {}

TransportMessage InterfaceTransportSender::event(TransportMessage message) const {
  return TransportMessage::InterfaceEvent{owner_.registration(), owner_.owner_id(), owner_.generation(),
                                          interface_id_, std::make_unique<TransportMessage>(std::move(message))};
}

asio::awaitable<InterfaceTransportSender::Readiness> InterfaceTransportSender::ready() const {
  auto closed = main_.closed_source();
  InterfaceOwner::RegisteredSource registered(owner_);
  // The closed channel is checked first: a message for a gone actor cannot be delivered anyway.
  co_return co_await platform::select(
      platform::on(closed, [](std::monostate) { return Readiness::ChannelClosed; }),
      platform::on(registered, [](bool ok) { return ok ? Readiness::Registered : Readiness::NotCurrent; }));
}

asio::awaitable<std::expected<void, TransportMessage>> InterfaceTransportSender::send(TransportMessage message) const {
  // NotCurrent does not stop the send: the message is still queued, carrying the stamp of its
  // outdated registration.
  if (co_await ready() == Readiness::ChannelClosed) co_return std::unexpected(std::move(message));
  auto sender = main_;
  auto sent = co_await sender.send(event(std::move(message)));
  // Unwrapped so that both failure paths return the caller's own message, which can be sent again
  // without a second wrapping.
  if (!sent) co_return std::unexpected(unwrap_event(std::move(sent.error().value)));
  co_return std::expected<void, TransportMessage>();
}

// Removes one layer, and an event must hold a non-null inner message.
TransportMessage unwrap_event(TransportMessage message) {
  if (auto* ev = std::get_if<TransportMessage::InterfaceEvent>(&message.value)) {
    std::unique_ptr<TransportMessage> inner = std::move(ev->inner);
    return std::move(*inner);
  }
  return message;
}

std::string InterfaceCapacityError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ZeroCapacity>) {
          return "interface packet capacity must be nonzero";
        } else if constexpr (std::is_same_v<V, IfacSizeOutOfRange>) {
          return "active IFAC size must be 1..=64 bytes";
        } else if constexpr (std::is_same_v<V, IfacExceedsCapacity>) {
          return fmt::format("IFAC size {} exceeds wire packet capacity {}", v.ifac_size, v.wire_mtu);
        } else {
          // The remaining alternative is LinkBudgetTooSmall; a newly added one would also land in
          // this branch.
          return fmt::format("interface {} has {} clear bytes, Links require {}", v.interface_id, v.clear_bytes,
                             v.required);
        }
      },
      v_);
}

std::expected<std::uint32_t, InterfaceCapacityError> InterfacePacketCapacity::effective_clear_mtu(
    std::size_t ifac_size) const {
  if (clear_mtu == 0 || wire_mtu == 0) return std::unexpected<InterfaceCapacityError>(InterfaceCapacityError::ZeroCapacity{});
  if (ifac_size > constants::kIfacMaxSize) return std::unexpected<InterfaceCapacityError>(InterfaceCapacityError::IfacSizeOutOfRange{});
  std::uint32_t w = wire_mtu;
  // The cap applies only when an access code is present. With clear 500, wire 400, a 16-byte code
  // and a cap of at least 400, the result is min(400 - 16, 500) = 384.
  if (ifac_size > 0) w = std::min(w, constants::kIfacWireCap);
  // Keeps the unsigned subtraction below from wrapping. The error reports the uncapped wire size.
  if (ifac_size > w) return std::unexpected<InterfaceCapacityError>(InterfaceCapacityError::IfacExceedsCapacity{wire_mtu, ifac_size});
  auto a = static_cast<std::uint32_t>(ifac_size);
  // A code that fills the packet exactly, such as 16 bytes of 16, leaves nothing to carry.
  if (w - a == 0) return std::unexpected<InterfaceCapacityError>(InterfaceCapacityError::ZeroCapacity{});
  return std::min(w - a, clear_mtu);
}

std::expected<std::uint32_t, InterfaceCapacityError> InterfacePacketCapacity::link_ceiling(
    std::uint64_t interface_id, std::size_t ifac_size) const {
  auto c = effective_clear_mtu(ifac_size);
  if (!c) return c;
  if (*c < constants::kLinkMtuFloor) {
    return std::unexpected<InterfaceCapacityError>(InterfaceCapacityError::LinkBudgetTooSmall{*c, constants::kLinkMtuFloor, interface_id});
  }
  // Without growth the result is exactly the floor, however much more would fit.
  return link_mtu_growth ? std::min(*c, constants::kLinkMtuMax) : constants::kLinkMtuFloor;
}

}  // namespace cvn::transport
