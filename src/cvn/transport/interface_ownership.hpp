// Interface ownership: the registration identity that stamps every event an interface sends to the
// routing actor, and the packet-size arithmetic of an interface. Shared by the actor and interfaces.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/platform/wait_queue.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace cvn::transport {

struct TransportMessage;

using InterfaceOwnerId = std::uint64_t;

// One registration of an interface: its owner id and the generation it was registered at. Link
// endpoints are bound under it and destinations see the receiving interface's.
struct InterfaceRegistrationStamp {
  InterfaceOwnerId owner_id = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const InterfaceRegistrationStamp&, const InterfaceRegistrationStamp&) = default;
};

// What an interface is to the actor. The names are their text form in logs.
enum class InterfaceRole : std::uint8_t { normal = 0, shared_server = 1, local_client = 2, shared_instance_peer = 3 };

std::string_view to_string(InterfaceRole role);

// One per registration, shared by the actor and every clone of the interface's sender. Only the
// actor closes it or raises the registered generation; every change wakes all waiters.
class RegistrationState {
 public:
  static constexpr std::uint64_t kNoGeneration = ~std::uint64_t{0};

  std::uint64_t current_generation() const { return current_generation_.load(std::memory_order_acquire); }
  std::uint64_t registered_generation() const { return registered_generation_.load(std::memory_order_acquire); }
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // Closes the registration for good and wakes every waiter.
  void close();
  // Raises the registered generation to `generation` unless it is already there or higher.
  void raise_registered(std::uint64_t generation);
  // Wakes every waiter (after a change).
  void notify_waiters() { changed_.notify(); }

  platform::detail::EventCount& changes() { return changed_; }

 private:
  platform::detail::EventCount changed_;
  std::atomic<std::uint64_t> current_generation_{0};
  std::atomic<std::uint64_t> registered_generation_{kNoGeneration};
  std::atomic<bool> closed_{false};
};

// The registration identity of one interface: its shared state, a process-unique owner id and the
// generation it was created with.
class InterfaceOwner {
 public:
  // A fresh registration with a new owner id and generation 0.
  InterfaceOwner();

  const std::shared_ptr<RegistrationState>& registration() const { return registration_; }
  InterfaceOwnerId owner_id() const { return owner_id_; }
  std::uint64_t generation() const { return generation_; }

  bool is_current() const;
  bool is_registered() const;
  // Called by the actor when it accepts the registration; false when closed or stale.
  bool mark_registered() const;
  // True once registered; false as soon as the registration stops being current.
  asio::awaitable<bool> wait_registered() const;

  // select source over the registration: ready with true once registered, false once not current.
  class RegisteredSource {
   public:
    explicit RegisteredSource(const InterfaceOwner& owner) : owner_(&owner) {}
    using select_item = bool;
    using select_arm = platform::detail::EcArm;
    std::optional<bool> select_try() const;
    void select_start(select_arm& a, const std::shared_ptr<platform::detail::SelectWaker>& w) const {
      a.start(owner_->registration_->changes(), w);
    }

   private:
    const InterfaceOwner* owner_;
  };

 private:
  std::shared_ptr<RegistrationState> registration_;
  InterfaceOwnerId owner_id_;
  std::uint64_t generation_ = 0;
};

// Issues the next process-wide owner id; running out is fatal ("interface registration identity
// exhausted"). `next_owner_id_for_testing` moves the counter so that end can be tested.
InterfaceOwnerId next_interface_owner_id();
void set_next_owner_id_for_testing(InterfaceOwnerId next);

// How an interface reaches the actor: every message it sends is stamped with its registration.
class InterfaceTransportSender {
 public:
  InterfaceTransportSender(std::uint64_t interface_id, platform::mpsc::Sender<TransportMessage> main);
  // A sender for an existing registration: what registration roll-backs and teardown use to stamp
  // the deregistration of an interface they no longer hold the sender of.
  InterfaceTransportSender(InterfaceOwner owner, platform::mpsc::Sender<TransportMessage> main,
                           std::uint64_t interface_id);

  const InterfaceOwner& owner() const { return owner_; }
  std::uint64_t interface_id() const { return interface_id_; }
  const platform::mpsc::Sender<TransportMessage>& main_sender() const { return main_; }

  // Wraps `message` in an event stamped with this sender's registration and interface id.
  TransportMessage event(TransportMessage message) const;

  // Waits for the registration to settle, then sends the stamped message, waiting for a slot. When
  // the actor is gone the (unwrapped) message comes back.
  asio::awaitable<std::expected<void, TransportMessage>> send(TransportMessage message) const;

  enum class Readiness { Registered, NotCurrent, ChannelClosed };
  asio::awaitable<Readiness> ready() const;

  bool is_closed() const { return main_.is_closed(); }

 private:
  InterfaceOwner owner_;
  platform::mpsc::Sender<TransportMessage> main_;
  std::uint64_t interface_id_;
};

// The inner message of an interface event (releasing its registration reference); any other
// message unchanged.
TransportMessage unwrap_event(TransportMessage message);

class InterfaceCapacityError {
 public:
  struct ZeroCapacity {};
  struct IfacSizeOutOfRange {};
  struct IfacExceedsCapacity {
    std::uint32_t wire_mtu;
    std::size_t ifac_size;
  };
  struct LinkBudgetTooSmall {
    std::uint32_t clear_bytes;
    std::uint32_t required;
    std::uint64_t interface_id;
  };
  using Variant = std::variant<ZeroCapacity, IfacSizeOutOfRange, IfacExceedsCapacity, LinkBudgetTooSmall>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  InterfaceCapacityError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

// An interface's packet sizes: the largest packet before the access code is added (clear), the
// medium's capacity (wire), and whether links may grow their MTU beyond the floor.
struct InterfacePacketCapacity {
  std::uint32_t clear_mtu = 0;
  std::uint32_t wire_mtu = 0;
  bool link_mtu_growth = false;

  // The largest clear packet once an access code of `ifac_size` bytes is added.
  std::expected<std::uint32_t, InterfaceCapacityError> effective_clear_mtu(std::size_t ifac_size) const;
  // The largest link MTU this interface can carry.
  std::expected<std::uint32_t, InterfaceCapacityError> link_ceiling(std::uint64_t interface_id,
                                                                    std::size_t ifac_size) const;
};

}  // namespace cvn::transport
