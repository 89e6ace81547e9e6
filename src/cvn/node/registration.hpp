// Registration of running interfaces with the routing actor: one cancellable transaction per
// interface (reserve, record control metadata, publish, commit, acknowledge) that undoes exactly
// what it did when any step fails, and the shared control metadata every registered interface has.
#pragma once

#include "cvn/identity/ifac.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/node/ferrox_driver.hpp"
#include "cvn/node/interface_factory.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/transport/ingress.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace cvn::node {

using SharedIfacKey = std::shared_ptr<const identity::ifac::IfacKey>;

// What the runtime keeps of each registered (or registering) interface beside the actor's record.
struct InterfaceControlMetadata {
  transport::IngressOverrides ingress_overrides;  // with the two optional control flags
  std::optional<std::string> network_name;        // only while an access code is active
  transport::InterfaceOwner owner;
  std::uint64_t generation = 0;  // of the registry reservation
  std::uint64_t ifac_size = 0;   // bytes
  SharedIfacKey ifac_key;        // null when no access code is active
  transport::InterfaceRole role = transport::InterfaceRole::normal;
};

// The shared map from interface id to its control metadata; clones share one map. The lock is held
// for one lookup or change at a time, never across a wait.
class InterfaceControls {
 public:
  InterfaceControls() : inner_(std::make_shared<Inner>()) {}

  // Inserts, replacing any entry under the same id.
  void insert(std::uint64_t id, InterfaceControlMetadata metadata) const;
  std::optional<InterfaceControlMetadata> get(std::uint64_t id) const;
  bool contains(std::uint64_t id) const;
  std::size_t size() const;
  // Removes the id's entry only when it belongs to `generation`; the removed owner, if any.
  std::optional<transport::InterfaceOwner> remove_if_owner(std::uint64_t id, std::uint64_t generation) const;
  // Removes the id's entry whatever its generation; the removed owner, if any.
  std::optional<transport::InterfaceOwner> remove_any(std::uint64_t id) const;
  // Removes every entry.
  void clear() const;
  bool same_map(const InterfaceControls& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    std::mutex mu;
    std::unordered_map<std::uint64_t, InterfaceControlMetadata> map;
  };
  std::shared_ptr<Inner> inner_;
};

std::optional<transport::InterfaceOwner> remove_interface_control_if_owner(const InterfaceControls& controls,
                                                                           std::uint64_t id,
                                                                           std::uint64_t generation);

// A spawned interface and, for an exact radio-modem interface, its driver.
struct OwnedInterfaceHandle {
  interface::InterfaceHandle handle;
  std::optional<FerroxDriverHandle> driver;
};

class InterfaceRegistrationError {
 public:
  struct InvalidCapacity {
    std::string text;
  };
  struct InvalidIngressOverride {
    std::string key;
  };
  struct DuplicateInterfaceId {
    std::uint64_t id;
  };
  struct InconsistentExactDriverOwnership {
    std::uint64_t id;
  };
  struct RuntimeDraining {
    std::uint64_t id;
  };
  struct TransportClosed {
    std::uint64_t id;
  };
  struct ReservationLost {
    std::uint64_t id;
  };
  struct WorkerStopped {
    std::uint64_t id;
  };
  using Variant = std::variant<InvalidCapacity, InvalidIngressOverride, DuplicateInterfaceId,
                               InconsistentExactDriverOwnership, RuntimeDraining, TransportClosed, ReservationLost,
                               WorkerStopped>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  InterfaceRegistrationError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

struct CommittedInterfaceToken {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const CommittedInterfaceToken&, const CommittedInterfaceToken&) = default;
};

using RegistrationOutcome = std::expected<std::vector<CommittedInterfaceToken>, InterfaceRegistrationError>;
using Acknowledgement = platform::oneshot::Sender<std::monostate>;

// The worker's answer; a success carries the sender the requester acknowledges it on.
struct RegistrationWorkerReply {
  RegistrationOutcome outcome;
  std::optional<Acknowledgement> ack;
};

enum class SendRegisterOutcome { Cancelled, Sent, TransportClosed };

// The worker's view of its requester's interest, and of the registry's cancel requests for the
// transaction's own reservations.
class RegistrationCancellation {
 public:
  RegistrationCancellation(platform::oneshot::Receiver<std::monostate> rx, InterfaceRegistry registry)
      : rx_(std::move(rx)), registry_(std::move(registry)) {}

  // The reservations whose cancel requests count (set once they exist).
  void set_reservations(std::vector<InterfaceGeneration> pairs) { reservations_ = std::move(pairs); }
  // True once the requester sent the cancellation or dropped its side; never waits.
  bool is_cancelled();
  // Races, in this order on every wake-up: the requester's cancellation, a cancel request of the
  // registry, and a free slot on the actor's channel for `message`.
  asio::awaitable<SendRegisterOutcome> send_register(transport::TransportMessageSender tx,
                                                     transport::TransportMessage message);
  platform::oneshot::Receiver<std::monostate>& receiver() { return rx_; }

 private:
  platform::oneshot::Receiver<std::monostate> rx_;
  InterfaceRegistry registry_;
  std::vector<InterfaceGeneration> reservations_;
  bool cancelled_ = false;
};

// The requester's side: dropped while armed it cancels the transaction.
class RegistrationCancelGuard {
 public:
  explicit RegistrationCancelGuard(platform::oneshot::Sender<std::monostate> tx) : tx_(std::move(tx)) {}
  RegistrationCancelGuard(RegistrationCancelGuard&& o) noexcept : tx_(std::exchange(o.tx_, std::nullopt)) {}
  RegistrationCancelGuard& operator=(RegistrationCancelGuard&&) = delete;
  ~RegistrationCancelGuard();
  // Gives up the sending side without cancelling.
  void disarm() &&;

 private:
  std::optional<platform::oneshot::Sender<std::monostate>> tx_;
};

// The role-based registration parts: an accepted child, a shared-instance interface.
struct RoleRegistrationParts {
  transport::InterfaceRole role = transport::InterfaceRole::normal;
  InterfaceKind kind = InterfaceKind::Standard;
  transport::IngressOverrides ingress_overrides;
  SharedIfacKey ifac_key;  // the access code is active exactly when a key is present
  std::uint64_t ifac_size = 0;
  std::optional<std::string> network_name;  // the parent's, recorded when an access code is active
};

struct SingleRegistrationSpec {
  struct WithPostInit {
    OwnedInterfaceHandle handle;
    InterfacePostInit post_init;  // finalised
    SharedIfacKey ifac_key;       // derived from the post-init's network name and passphrase
    InterfaceKind kind = InterfaceKind::Standard;
  };
  struct WithRole {
    OwnedInterfaceHandle handle;
    RoleRegistrationParts parts;
  };
  std::variant<WithPostInit, WithRole> value;
  std::optional<InterfaceSpawnPermit> permit;

  std::uint64_t interface_id() const;
};

// One interface reserved and described, not yet committed. Dropping it closes the interface's
// outbound queue and gives up an unfinished reservation (its task is stopped first).
struct PreparedInterfaceRegistration {
  std::optional<transport::InterfaceEntry> entry;  // taken when published
  std::optional<InterfaceRegistration> registration;
  OnlineFlag online;
  std::string name;
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  transport::InterfaceOwner owner;
  transport::InterfaceOutboundSender outbound;

  // The actor's RegisterInterface message, taken once when the interface is published.
  transport::TransportMessage take_register_message();
  // The registry reservation, taken once when the interface is committed.
  InterfaceRegistration take_registration();
};

using PrepareResult = std::expected<PreparedInterfaceRegistration, InterfaceRegistrationError>;

// The prepare step of a configured interface: ingress controller, access code size, packet
// capacity, reservation, control metadata (role normal) and the actor's entry. A failure has
// already been rolled back when it is returned.
asio::awaitable<PrepareResult> prepare_interface_with_post_init(OwnedInterfaceHandle handle,
                                                                const InterfacePostInit& post_init,
                                                                SharedIfacKey ifac_key, InterfaceKind kind,
                                                                InterfaceControls controls,
                                                                InterfaceRegistry registry);
// The same for a role-based registration.
asio::awaitable<PrepareResult> prepare_interface_with_role(OwnedInterfaceHandle handle, RoleRegistrationParts parts,
                                                           InterfaceControls controls, InterfaceRegistry registry);

// Roll-backs, each undoing exactly what its step had made.
asio::awaitable<void> rollback_unreserved_interface(OwnedInterfaceHandle handle, const platform::Clock& clock);
asio::awaitable<void> rollback_prepared_interface(PreparedInterfaceRegistration prepared, InterfaceControls controls,
                                                  const platform::Clock& clock);
// Stops every member first, then withdraws the published ones from the actor (under their own
// owners) and releases their reservations; a member whose withdrawal cannot reach the actor is
// left as a tombstone.
asio::awaitable<void> rollback_batch_interfaces(std::vector<PreparedInterfaceRegistration> prepared,
                                                std::vector<std::uint64_t> published,
                                                transport::TransportMessageSender tx, InterfaceControls controls,
                                                const platform::Clock& clock);
asio::awaitable<void> rollback_published_interfaces(std::vector<PreparedInterfaceRegistration> prepared,
                                                    transport::TransportMessageSender tx, InterfaceControls controls,
                                                    const platform::Clock& clock);

// Replies and, for a success, waits for the acknowledgement; a success nobody acknowledges is torn
// down again.
asio::awaitable<void> finish_registration_worker(RegistrationOutcome outcome,
                                                 platform::oneshot::Sender<RegistrationWorkerReply> reply,
                                                 RegistrationCancellation cancel, transport::TransportMessageSender tx,
                                                 InterfaceControls controls, InterfaceRegistry registry);
asio::awaitable<void> cleanup_committed_interfaces(std::vector<CommittedInterfaceToken> tokens,
                                                   transport::TransportMessageSender tx, InterfaceControls controls,
                                                   InterfaceRegistry registry);

asio::awaitable<void> single_registration_worker(SingleRegistrationSpec spec, RegistrationCancellation cancel,
                                                 platform::oneshot::Sender<RegistrationWorkerReply> reply,
                                                 transport::TransportMessageSender tx, InterfaceControls controls,
                                                 InterfaceRegistry registry);

// The requester's wait shared by single and batch registrations: acknowledges a success before it
// disarms the guard; a reply channel closed without a reply is `WorkerStopped` for `id`.
asio::awaitable<RegistrationOutcome> await_registration_reply(
    std::uint64_t id, RegistrationCancelGuard guard, platform::oneshot::Receiver<RegistrationWorkerReply> reply);

// Runs the worker as a detached task and waits for its reply. Dropping the caller while it waits
// cancels the transaction.
asio::awaitable<RegistrationOutcome> run_single_registration_worker(transport::TransportMessageSender tx,
                                                                    InterfaceControls controls,
                                                                    InterfaceRegistry registry,
                                                                    SingleRegistrationSpec spec);

asio::awaitable<std::expected<void, InterfaceRegistrationError>> register_interface_handle_with_role_and_spawn_permit(
    interface::InterfaceHandle handle, transport::InterfaceRole role, std::optional<InterfaceSpawnPermit> permit,
    transport::TransportMessageSender tx, InterfaceControls controls, InterfaceRegistry registry);
asio::awaitable<std::expected<void, InterfaceRegistrationError>> register_interface_handle_with_role_and_overrides(
    interface::InterfaceHandle handle, RoleRegistrationParts parts, transport::TransportMessageSender tx,
    InterfaceControls controls, InterfaceRegistry registry);

// What an accepted connection inherits from its server interface.
RoleRegistrationParts child_registration_from_parent(const InterfaceControls& controls,
                                                     std::optional<std::uint64_t> parent_id);

}  // namespace cvn::node
