// The single registration transaction, its roll-backs and the requester's wait. Neither the registry
// lock nor the control map's lock is ever held across a wait.
#include "cvn/node/registration.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/node/teardown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace cvn::node {

namespace log = platform::log;
using transport::TransportMessage;

namespace {

// Ends the process when a prepared registration is asked for a part it no longer holds, which is a
// programming error and not a runtime condition.
[[noreturn]] void registration_fatal(const char* message) {
  log::error(message);
  std::abort();
}

// Accepts a handle without a flag. The release store makes earlier writes visible to a reader that
// loads the flag with acquire order.
void set_offline(const OnlineFlag& online) {
  if (online) online->store(false, std::memory_order_release);
}

// What the two prepare forms differ in.
struct PrepareParams {
  transport::InterfaceRole role = transport::InterfaceRole::normal;
  InterfaceKind kind = InterfaceKind::Standard;
  transport::IngressOverrides overrides;
  // Null means no access code; ifac_size is then ignored, whatever its value.
  SharedIfacKey key;
  std::uint64_t ifac_size = 0;
  std::optional<std::string> network_name;
  // Borrowed from the caller, so it must outlive the awaited prepare_interface call.
  const InterfacePostInit* post_init = nullptr;  // absent for role-based registrations
};

// Draining and Closed give the same error: in both cases the runtime takes no new interfaces.
InterfaceRegistrationError rejection_error(RegistryRejection reason, std::uint64_t id) {
  switch (reason) {
    case RegistryRejection::DuplicateId: return InterfaceRegistrationError::DuplicateInterfaceId{id};
    case RegistryRejection::InconsistentExactDriver:
      return InterfaceRegistrationError::InconsistentExactDriverOwnership{id};
    case RegistryRejection::Draining:
    case RegistryRejection::Closed: break;
  }
  return InterfaceRegistrationError::RuntimeDraining{id};
}

// Fills the entry from the handle first and then lets the post-init settings override it. A
// role-based registration has no post-init, so the fields set in the last block keep the entry's
// defaults.
transport::InterfaceEntry build_entry(const interface::InterfaceHandle& h, const PrepareParams& p, bool access_active,
                                      transport::IngressController ingress) {
  transport::InterfaceEntry e(h.interface_id, h.outbound_queue, h.owner);
  e.name = h.name;
  e.role = p.role;
  e.mode = interface::to_transport_mode(h.mode);
  // Both sides must agree: a handle that allows outbound traffic still gives false when the
  // post-init says outgoing is off. Without a post-init the handle decides alone.
  e.outbound = h.allows_outbound && (p.post_init == nullptr || p.post_init->outgoing);
  e.clear_mtu = h.packet_capacity.clear_mtu;
  e.wire_mtu = h.packet_capacity.wire_mtu;
  e.hardware_mtu = h.packet_capacity.wire_mtu;
  e.link_mtu_growth = h.packet_capacity.link_mtu_growth;
  if (access_active) e.access_code = transport::InterfaceAccessCode{p.ifac_size, p.key};
  e.bitrate = h.bitrate;
  e.online = h.online;
  // The entry's own counters stay in place when the handle brings none.
  if (h.rx_bytes) e.rx_bytes = h.rx_bytes;
  if (h.tx_bytes) e.tx_bytes = h.tx_bytes;
  e.inspection = h.inspection;
  e.ingress = std::move(ingress);
  if (const InterfacePostInit* post = p.post_init) {
    // A configured bitrate wins over the one the handle reported.
    if (post->bitrate) e.bitrate = *post->bitrate;
    // The 0.02 fallback applies only to registrations with a post-init.
    e.announce_cap = post->announce_cap.value_or(0.02);
    if (post->announce_rate_target) e.announce_rate_target = static_cast<double>(*post->announce_rate_target);
    if (post->announce_rate_penalty) e.announce_rate_penalty = static_cast<double>(*post->announce_rate_penalty);
    e.announce_rate_grace = post->announce_rate_grace;
    e.recursive_path_requests = post->recursive_prs;
    e.passes_internal_announces = post->announces_from_internal;
  }
  return e;
}

// Validates first, then reserves the id, then publishes the control metadata. Until the
// reservation the handle still owns its task and driver, so each early failure must stop them
// through rollback_unreserved_interface; afterwards they belong to the reservation. On success
// nothing has been sent to the transport yet: the caller does that with the returned entry.
asio::awaitable<PrepareResult> prepare_interface(OwnedInterfaceHandle owned, PrepareParams p,
                                                 InterfaceControls controls, InterfaceRegistry registry) {
  const platform::Clock& clock = registry.clock();
  interface::InterfaceHandle& h = owned.handle;
  const std::uint64_t id = h.interface_id;

  auto ingress = transport::ingress_for_role(p.role, p.overrides, clock);
  if (!ingress) {
    std::string key = ingress.error().key();
    co_await rollback_unreserved_interface(std::move(owned), clock);
    co_return std::unexpected(InterfaceRegistrationError::InvalidIngressOverride{std::move(key)});
  }
  const bool access_active = p.key != nullptr;
  // The size is checked only with a key present: a key with size 0 or 65 is refused, while size 0
  // without a key passes.
  if (access_active && (p.ifac_size < 1 || p.ifac_size > 64)) {
    co_await rollback_unreserved_interface(std::move(owned), clock);
    co_return std::unexpected(InterfaceRegistrationError::InvalidCapacity{"active IFAC size must be 1..=64"});
  }
  // Without a key the size counts as 0, so a leftover ifac_size has no influence on the capacity
  // check.
  if (auto capacity = h.packet_capacity.effective_clear_mtu(access_active ? p.ifac_size : 0); !capacity) {
    std::string text = capacity.error().message();
    co_await rollback_unreserved_interface(std::move(owned), clock);
    co_return std::unexpected(InterfaceRegistrationError::InvalidCapacity{std::move(text)});
  }

  // The task and driver change hands here. On success the reservation holds them; on rejection
  // they come back inside the error and are stopped below. The remaining fields of h stay usable.
  auto reserved = registry.reserve_with_online(id, p.kind, std::move(h.task), std::move(owned.driver), h.online);
  // A moved-from optional still counts as engaged, so it is emptied explicitly.
  owned.driver.reset();
  if (!reserved) {
    set_offline(h.online);
    // The reason is read before the rejected task is consumed. The task has been stopped and
    // waited for by the time the requester sees the error.
    const RegistryRejection reason = reserved.error().reason;
    co_await std::move(reserved.error().rejected).stop_and_wait(id, clock);
    co_return std::unexpected(rejection_error(reason, id));
  }
  // Tells this registration from a later one under the same id; the metadata carries it so that a
  // late roll-back removes only its own record.
  const std::uint64_t generation = reserved->generation();

  InterfaceControlMetadata metadata;
  metadata.ingress_overrides = p.overrides;
  if (access_active) metadata.network_name = p.network_name;
  metadata.owner = h.owner;
  metadata.generation = generation;
  metadata.ifac_size = access_active ? p.ifac_size : 0;
  metadata.ifac_key = p.key;
  metadata.role = p.role;
  // Done only after the reservation succeeded, so a rejected duplicate id never overwrites the
  // metadata of the interface that holds it.
  controls.insert(id, std::move(metadata));

  // The id, generation, owner, name and online flag are kept beside the entry and the reservation,
  // because roll-backs and logging still need them after those two have been taken out.
  PreparedInterfaceRegistration prepared{
      .entry = build_entry(h, p, access_active, std::move(*ingress)),
      .registration = std::move(*reserved),
      .online = h.online,
      .name = h.name,
      .id = id,
      .generation = generation,
      .owner = h.owner,
      .outbound = h.outbound_queue,
  };
  co_return prepared;
}

// Prepares the interface, sends its entry to the transport and then commits the reservation. The
// point reached decides the roll-back: before the entry is sent, stopping and releasing is enough;
// after it, the transport must also be told to withdraw the interface. `cancel` is held by
// reference, so the caller keeps it alive until this coroutine finishes.
asio::awaitable<RegistrationOutcome> register_single(std::variant<SingleRegistrationSpec::WithPostInit,
                                                                  SingleRegistrationSpec::WithRole>
                                                         spec,
                                                     RegistrationCancellation& cancel,
                                                     transport::TransportMessageSender tx, InterfaceControls controls,
                                                     InterfaceRegistry registry) {
  const platform::Clock& clock = registry.clock();
  std::optional<PrepareResult> result;
  if (auto* with_post = std::get_if<SingleRegistrationSpec::WithPostInit>(&spec)) {
    auto r = co_await prepare_interface_with_post_init(std::move(with_post->handle), with_post->post_init,
                                                       with_post->ifac_key, with_post->kind, controls, registry);
    result.emplace(std::move(r));
  } else {
    auto& with_role = std::get<SingleRegistrationSpec::WithRole>(spec);
    auto r = co_await prepare_interface_with_role(std::move(with_role.handle), std::move(with_role.parts), controls,
                                                  registry);
    result.emplace(std::move(r));
  }
  // Nothing to undo here: prepare has already stopped the task on each of its failure paths.
  if (!*result) co_return std::unexpected(result->error());
  PreparedInterfaceRegistration p = std::move(**result);
  result.reset();
  const std::uint64_t id = p.id;

  // Must come before send_register, which watches these reservations for a cancel request while it
  // waits for room in the channel.
  cancel.set_reservations({{p.id, p.generation}});
  TransportMessage message = p.take_register_message();
  const SendRegisterOutcome sent = co_await cancel.send_register(tx, std::move(message));
  // The entry never left this coroutine, so no withdrawal is sent.
  if (sent == SendRegisterOutcome::Cancelled) {
    co_await rollback_prepared_interface(std::move(p), controls, clock);
    co_return std::unexpected(InterfaceRegistrationError::ReservationLost{id});
  }
  if (sent == SendRegisterOutcome::TransportClosed) {
    log::error("RegisterInterface failed — transport actor gone", {{"name", p.name}, {"id", id}});
    co_await rollback_prepared_interface(std::move(p), controls, clock);
    co_return std::unexpected(InterfaceRegistrationError::TransportClosed{id});
  }

  InterfaceRegistration registration = p.take_registration();
  // The transport already has the entry from here on. A cancellation that arrived during or after
  // the send is caught here, before the commit makes the interface permanent for the worker.
  if (!cancel.is_cancelled()) {
    auto committed = std::move(registration).commit();
    if (committed) {
      const std::uint64_t generation = p.generation;
      co_return std::vector<CommittedInterfaceToken>{{id, generation}};
    }
    // A failed commit hands the registration back. It goes into p again so that the roll-back can
    // stop the task and release the id.
    p.registration.emplace(std::move(committed.error()));
  } else {
    p.registration.emplace(std::move(registration));
  }
  // The roll-back works on batches, so the single interface travels as a batch of one.
  std::vector<PreparedInterfaceRegistration> published;
  published.push_back(std::move(p));
  co_await rollback_published_interfaces(std::move(published), tx, controls, clock);
  // Cancellation and a failed commit both end here and give the requester the same error.
  co_return std::unexpected(InterfaceRegistrationError::ReservationLost{id});
}

}  // namespace

// Can be called once: the entry moves into the message, and a second call aborts the process. The
// copies of id, owner and generation remain valid.
TransportMessage PreparedInterfaceRegistration::take_register_message() {
  if (!entry) registration_fatal("prepared interface owns an entry");
  TransportMessage message = TransportMessage::RegisterInterface{std::move(*entry)};
  // Moving from the value leaves the optional engaged; without the reset the check above would not
  // notice a second call.
  entry.reset();
  return message;
}

// Hands the reservation over in the same one-time way. A caller whose commit fails has to put it
// back before rolling back, or the roll-back finds no task to stop.
InterfaceRegistration PreparedInterfaceRegistration::take_registration() {
  if (!registration) registration_fatal("prepared interface owns a reservation");
  InterfaceRegistration taken = std::move(*registration);
  registration.reset();
  return taken;
}

// --- control metadata -------------------------------------------------------------------------

void InterfaceControls::insert(std::uint64_t id, InterfaceControlMetadata metadata) const {
  // Declared before the lock so that it is destroyed after the unlock: the old record's key and
  // owner are then released outside the critical section.
  std::optional<InterfaceControlMetadata> replaced;
  std::lock_guard lock(inner_->mu);
  // When the id is already present, try_emplace leaves its argument unmoved, which is why metadata
  // can still be assigned below.
  auto [it, inserted] = inner_->map.try_emplace(id, std::move(metadata));
  if (!inserted) {
    replaced.emplace(std::move(it->second));
    it->second = std::move(metadata);
  }
}

// Returns a copy, so the caller may use it without the lock while the stored record changes or
// disappears.
std::optional<InterfaceControlMetadata> InterfaceControls::get(std::uint64_t id) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->map.find(id);
  if (it == inner_->map.end()) return std::nullopt;
  return it->second;
}

bool InterfaceControls::contains(std::uint64_t id) const {
  std::lock_guard lock(inner_->mu);
  return inner_->map.contains(id);
}

std::size_t InterfaceControls::size() const {
  std::lock_guard lock(inner_->mu);
  return inner_->map.size();
}

// Removes the record only if it still belongs to the given generation. With generation 5 stored, a
// late roll-back for generation 4 gets nothing and leaves the newer record alone.
std::optional<transport::InterfaceOwner> InterfaceControls::remove_if_owner(std::uint64_t id,
                                                                            std::uint64_t generation) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->map.find(id);
  if (it == inner_->map.end() || it->second.generation != generation) return std::nullopt;
  // The owner is moved out first, because erasing destroys the record it lives in.
  transport::InterfaceOwner owner = std::move(it->second.owner);
  inner_->map.erase(it);
  return owner;
}

// Ignores the generation, so it also removes a record that a newer registration put there; use
// remove_if_owner when undoing one particular registration.
std::optional<transport::InterfaceOwner> InterfaceControls::remove_any(std::uint64_t id) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->map.find(id);
  if (it == inner_->map.end()) return std::nullopt;
  transport::InterfaceOwner owner = std::move(it->second.owner);
  inner_->map.erase(it);
  return owner;
}

void InterfaceControls::clear() const {
  // The records are swapped out under the lock and destroyed after it is released, so their
  // destructors do not run while other callers wait.
  std::unordered_map<std::uint64_t, InterfaceControlMetadata> gone;
  {
    std::lock_guard lock(inner_->mu);
    gone.swap(inner_->map);
  }
}

std::optional<transport::InterfaceOwner> remove_interface_control_if_owner(const InterfaceControls& controls,
                                                                           std::uint64_t id,
                                                                           std::uint64_t generation) {
  return controls.remove_if_owner(id, generation);
}

// --- errors and the cancellation pair ---------------------------------------------------------

std::string InterfaceRegistrationError::message() const {
  using E = InterfaceRegistrationError;
  // The final branch takes any alternative not named above it, so a new error kind added without
  // its own branch would be reported as a stopped worker.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::InvalidCapacity>) {
          return fmt::format("invalid interface capacity: {}", v.text);
        } else if constexpr (std::is_same_v<V, E::InvalidIngressOverride>) {
          return fmt::format("invalid ingress override {}", v.key);
        } else if constexpr (std::is_same_v<V, E::DuplicateInterfaceId>) {
          return fmt::format("duplicate interface ID {}", v.id);
        } else if constexpr (std::is_same_v<V, E::InconsistentExactDriverOwnership>) {
          return fmt::format("interface {} has inconsistent exact-driver ownership", v.id);
        } else if constexpr (std::is_same_v<V, E::RuntimeDraining>) {
          return fmt::format("runtime is draining; interface {} was not admitted", v.id);
        } else if constexpr (std::is_same_v<V, E::TransportClosed>) {
          return fmt::format("transport closed while registering interface {}", v.id);
        } else if constexpr (std::is_same_v<V, E::ReservationLost>) {
          return fmt::format("interface {} lost its runtime reservation", v.id);
        } else {
          return fmt::format("interface {} registration worker stopped", v.id);
        }
      },
      v_);
}

// Polls without waiting. A value and a closed channel both count as cancelled; only Pending means
// the requester is still interested.
bool RegistrationCancellation::is_cancelled() {
  if (cancelled_) return true;
  auto r = rx_.try_recv();
  if (!r && r.error() == platform::oneshot::TryRecvError::Pending) return false;
  // Remembered because a one-shot channel delivers once; later calls must not depend on receiving
  // again.
  cancelled_ = true;
  return true;
}

// Waits for room in the transport channel, but gives up when the requester cancels or a cancel is
// requested for one of the reservations. The message is handed over only once a slot is held, so
// Cancelled and TransportClosed both mean that the transport never saw it.
asio::awaitable<SendRegisterOutcome> RegistrationCancellation::send_register(transport::TransportMessageSender tx,
                                                                             TransportMessage message) {
  if (cancelled_) co_return SendRegisterOutcome::Cancelled;
  auto slot = tx.free_slot();
  // Built from the reservations given by set_reservations; without that earlier call there would
  // be nothing here to watch.
  InterfaceRegistry::CancelRequestedSource requested(registry_, reservations_);
  // The slot is listed last, after both cancel sources, and index 2 below refers to this position.
  // Reordering the arguments means changing the index as well.
  auto won = co_await platform::select(rx_, requested, slot);
  if (won.index() != 2) {
    cancelled_ = true;
    co_return SendRegisterOutcome::Cancelled;
  }
  auto& permit = std::get<2>(won);
  if (!permit) co_return SendRegisterOutcome::TransportClosed;  // the message is dropped here
  permit->send(std::move(message));
  co_return SendRegisterOutcome::Sent;
}

// Runs whenever the requester leaves without disarming, including when its coroutine is destroyed
// in the middle of a wait. The result is ignored because the worker may have ended already.
RegistrationCancelGuard::~RegistrationCancelGuard() {
  if (tx_) (void)std::move(*tx_).send(std::monostate{});
}

// Drops the sender without a value. The worker sees a closed channel, which it also treats as a
// cancellation, so this is correct only after the acknowledgement has been sent.
void RegistrationCancelGuard::disarm() && { tx_.reset(); }

// Both alternatives carry an owned handle, so one visitor serves them. Read it before the spec is
// moved away.
std::uint64_t SingleRegistrationSpec::interface_id() const {
  return std::visit([](const auto& v) { return v.handle.handle.interface_id; }, value);
}

// --- prepare and roll-backs -------------------------------------------------------------------

asio::awaitable<PrepareResult> prepare_interface_with_post_init(OwnedInterfaceHandle handle,
                                                                const InterfacePostInit& post_init,
                                                                SharedIfacKey ifac_key, InterfaceKind kind,
                                                                InterfaceControls controls,
                                                                InterfaceRegistry registry) {
  PrepareParams p;
  p.role = transport::InterfaceRole::normal;
  p.kind = kind;
  p.overrides = post_init.ingress_overrides;
  // An explicit size wins over the interface type's default: unset with a default of 16 gives 16,
  // while an explicit 8 gives 8.
  p.ifac_size = post_init.ifac_size.value_or(post_init.default_ifac_size);
  p.key = std::move(ifac_key);
  p.network_name = post_init.network_name;
  // A plain pointer is enough because the call below is awaited before post_init can go out of
  // scope in the awaiting caller.
  p.post_init = &post_init;
  co_return co_await prepare_interface(std::move(handle), std::move(p), std::move(controls), std::move(registry));
}

asio::awaitable<PrepareResult> prepare_interface_with_role(OwnedInterfaceHandle handle, RoleRegistrationParts parts,
                                                           InterfaceControls controls, InterfaceRegistry registry) {
  // post_init stays null, so outbound traffic depends on the handle alone and the announce
  // settings keep the entry's defaults.
  PrepareParams p;
  p.role = parts.role;
  p.kind = parts.kind;
  p.overrides = std::move(parts.ingress_overrides);
  p.key = std::move(parts.ifac_key);
  p.ifac_size = parts.ifac_size;
  p.network_name = std::move(parts.network_name);
  co_return co_await prepare_interface(std::move(handle), std::move(p), std::move(controls), std::move(registry));
}

// For handles that the registry has not accepted. The interface is marked offline first, then its
// task and driver are stopped; a handle without a valid task passes none on.
asio::awaitable<void> rollback_unreserved_interface(OwnedInterfaceHandle handle, const platform::Clock& clock) {
  set_offline(handle.handle.online);
  std::optional<InterfaceTask> task;
  if (handle.handle.task.valid()) task.emplace(std::move(handle.handle.task));
  // The exchange leaves the handle's driver empty, so ownership is in one place while the stop is
  // awaited.
  std::optional<FerroxDriverHandle> driver = std::exchange(handle.driver, std::nullopt);
  co_await stop_unregistered_task(std::move(task), std::move(driver), handle.handle.interface_id, clock);
}

// For an interface whose entry the transport never received. It goes offline, loses its control
// record and has its task stopped before the id is released, so a new interface cannot take the id
// while the old task is still running.
asio::awaitable<void> rollback_prepared_interface(PreparedInterfaceRegistration prepared, InterfaceControls controls,
                                                  const platform::Clock&) {
  set_offline(prepared.online);
  (void)controls.remove_if_owner(prepared.id, prepared.generation);
  if (prepared.registration) {
    co_await prepared.registration->stop_task_and_wait();
    // The reservation is moved out because release consumes it.
    InterfaceRegistration registration = std::move(*prepared.registration);
    prepared.registration.reset();
    std::move(registration).release();
  }
}

// Works in two passes: first every interface is taken offline and its task stopped, then the
// published ones are withdrawn and the ids released. No withdrawal is sent while a task of the
// batch is still running. `published` lists the ids whose entries reached the transport.
asio::awaitable<void> rollback_batch_interfaces(std::vector<PreparedInterfaceRegistration> prepared,
                                                std::vector<std::uint64_t> published,
                                                transport::TransportMessageSender tx, InterfaceControls controls,
                                                const platform::Clock&) {
  for (auto& p : prepared) {
    set_offline(p.online);
    (void)controls.remove_if_owner(p.id, p.generation);
    if (p.registration) co_await p.registration->stop_task_and_wait();
  }
  for (auto& slot : prepared) {
    PreparedInterfaceRegistration p = std::move(slot);
    // True from the start, since an unpublished interface has nothing to withdraw and its id may
    // be released at once.
    bool withdrawn = true;
    // With 7, 8 and 9 prepared and only 7 published, 7 gets a deregister message while 8 and 9 go
    // straight to the release.
    if (std::find(published.begin(), published.end(), p.id) != published.end()) {
      // Uses the owner copied at prepare time, as the entry that held it has gone to the
      // transport.
      transport::InterfaceTransportSender stamped(p.owner, tx, p.id);
      TransportMessage deregister = stamped.event(TransportMessage::DeregisterInterface{p.id});
      auto sender = tx;
      // This wait is not tied to the requester's cancellation: the withdrawal must go through even
      // though the requester may be gone.
      auto sent = co_await sender.send(std::move(deregister));
      withdrawn = sent.has_value();
    }
    if (p.registration) {
      InterfaceRegistration registration = std::move(*p.registration);
      p.registration.reset();
      // A withdrawal that never reached the actor leaves the id taken (a tombstone) until the drain.
      if (withdrawn) std::move(registration).release();
    }
  }
}

asio::awaitable<void> rollback_published_interfaces(std::vector<PreparedInterfaceRegistration> prepared,
                                                    transport::TransportMessageSender tx, InterfaceControls controls,
                                                    const platform::Clock& clock) {
  // Every interface passed in counts as published. The ids are collected first because the vector
  // itself is moved into the call.
  std::vector<std::uint64_t> ids;
  ids.reserve(prepared.size());
  for (const auto& p : prepared) ids.push_back(p.id);
  co_await rollback_batch_interfaces(std::move(prepared), std::move(ids), std::move(tx), std::move(controls), clock);
}

// --- the worker and its requester -------------------------------------------------------------

asio::awaitable<void> cleanup_committed_interfaces(std::vector<CommittedInterfaceToken> tokens,
                                                   transport::TransportMessageSender tx, InterfaceControls controls,
                                                   InterfaceRegistry registry) {
  // Each teardown names both id and generation, so an interface registered later under the same id
  // is not meant by it. They run one after another.
  for (const auto& token : tokens) {
    co_await teardown_interface_exact_transaction(token.id, token.generation, tx, controls, registry);
  }
}

// Hands the outcome to the requester and, on success, stays until the requester acknowledges it.
// If the reply cannot be delivered, or the requester goes away before acknowledging, the committed
// interfaces are torn down again, so none stays registered without someone knowing of it. A failed
// outcome needs no acknowledgement, as its roll-back is already complete.
asio::awaitable<void> finish_registration_worker(RegistrationOutcome outcome,
                                                 platform::oneshot::Sender<RegistrationWorkerReply> reply,
                                                 RegistrationCancellation cancel, transport::TransportMessageSender tx,
                                                 InterfaceControls controls, InterfaceRegistry registry) {
  if (!outcome) {
    (void)std::move(reply).send(RegistrationWorkerReply{std::move(outcome), std::nullopt});
    co_return;
  }
  // Copied before the outcome moves into the reply, because the cleanup below still needs the
  // tokens.
  std::vector<CommittedInterfaceToken> tokens = *outcome;
  auto ack = platform::oneshot::channel<std::monostate>();
  // The sending half of the acknowledgement travels with the reply; the receiving half stays here.
  auto delivered = std::move(reply).send(RegistrationWorkerReply{std::move(outcome), std::move(ack.first)});
  if (delivered) {
    // The acknowledgement is looked at first, so a requester that acknowledged and then disarmed
    // is never taken for one that cancelled.
    auto won = co_await platform::select(ack.second, cancel.receiver());
    // Index 0 without a value means that the requester dropped the acknowledgement unused, which
    // leads to the cleanup just as a cancellation does.
    if (won.index() == 0 && std::get<0>(won).has_value()) co_return;
  }
  co_await cleanup_committed_interfaces(std::move(tokens), std::move(tx), std::move(controls), std::move(registry));
}

// Runs one registration from start to finish, independently of the requester. `cancel` is lent to
// register_single and only afterwards moved on to the final handshake.
asio::awaitable<void> single_registration_worker(SingleRegistrationSpec spec, RegistrationCancellation cancel,
                                                 platform::oneshot::Sender<RegistrationWorkerReply> reply,
                                                 transport::TransportMessageSender tx, InterfaceControls controls,
                                                 InterfaceRegistry registry) {
  // Taken out of the spec so that it stays held across the whole registration, even though
  // spec.value is moved away.
  std::optional<InterfaceSpawnPermit> permit = std::move(spec.permit);
  spec.permit.reset();
  RegistrationOutcome outcome = co_await register_single(std::move(spec.value), cancel, tx, controls, registry);
  // Released before the handshake, so a slow requester does not keep the permit occupied.
  permit.reset();
  co_await finish_registration_worker(std::move(outcome), std::move(reply), std::move(cancel), std::move(tx),
                                      std::move(controls), std::move(registry));
}

asio::awaitable<RegistrationOutcome> await_registration_reply(
    std::uint64_t id, RegistrationCancelGuard guard, platform::oneshot::Receiver<RegistrationWorkerReply> reply) {
  // An empty result means that the worker ended without replying. The guard is still armed then
  // and fires as this coroutine ends.
  auto got = co_await reply.recv();
  if (!got) co_return std::unexpected(InterfaceRegistrationError::WorkerStopped{id});
  // The acknowledgement must precede the disarm: dropping the cancel sender first could look like
  // a cancellation to the worker and have it tear down a good registration.
  if (got->ack) (void)std::move(*got->ack).send(std::monostate{});
  std::move(guard).disarm();
  co_return std::move(got->outcome);
}

// Separates the registration from its requester. The worker runs in its own task, and this
// coroutine only waits for the reply, holding a guard that tells the worker to undo its work if
// the wait is abandoned.
asio::awaitable<RegistrationOutcome> run_single_registration_worker(transport::TransportMessageSender tx,
                                                                    InterfaceControls controls,
                                                                    InterfaceRegistry registry,
                                                                    SingleRegistrationSpec spec) {
  // Read now, because the spec moves into the worker and the id is still needed for the
  // WorkerStopped error.
  const std::uint64_t id = spec.interface_id();
  auto cancel_channel = platform::oneshot::channel<std::monostate>();
  // Armed before the worker starts, so there is no moment at which an abandoned request would go
  // unnoticed.
  RegistrationCancelGuard guard(std::move(cancel_channel.first));
  RegistrationCancellation cancel(std::move(cancel_channel.second), registry);
  auto reply_channel = platform::oneshot::channel<RegistrationWorkerReply>();
  // Detached: the worker runs to its end whatever becomes of this requester.
  (void)platform::spawn(single_registration_worker(std::move(spec), std::move(cancel), std::move(reply_channel.first),
                                                   std::move(tx), std::move(controls), std::move(registry)));
  co_return co_await await_registration_reply(id, std::move(guard), std::move(reply_channel.second));
}

asio::awaitable<std::expected<void, InterfaceRegistrationError>> register_interface_handle_with_role_and_spawn_permit(
    interface::InterfaceHandle handle, transport::InterfaceRole role, std::optional<InterfaceSpawnPermit> permit,
    transport::TransportMessageSender tx, InterfaceControls controls, InterfaceRegistry registry) {
  // Only the role is set: the interface gets no access key and no ingress overrides, and the
  // handle comes without an exact driver.
  RoleRegistrationParts parts;
  parts.role = role;
  SingleRegistrationSpec spec{SingleRegistrationSpec::WithRole{OwnedInterfaceHandle{std::move(handle), std::nullopt},
                                                               std::move(parts)},
                              std::move(permit)};
  auto outcome = co_await run_single_registration_worker(std::move(tx), std::move(controls), std::move(registry),
                                                         std::move(spec));
  // On success the committed tokens are dropped; the caller learns only that the registration
  // held.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::expected<void, InterfaceRegistrationError>();
}

asio::awaitable<std::expected<void, InterfaceRegistrationError>> register_interface_handle_with_role_and_overrides(
    interface::InterfaceHandle handle, RoleRegistrationParts parts, transport::TransportMessageSender tx,
    InterfaceControls controls, InterfaceRegistry registry) {
  // Differs from the permit form in taking complete parts, including key and overrides, and in
  // holding no spawn permit.
  SingleRegistrationSpec spec{SingleRegistrationSpec::WithRole{OwnedInterfaceHandle{std::move(handle), std::nullopt},
                                                               std::move(parts)},
                              std::nullopt};
  auto outcome = co_await run_single_registration_worker(std::move(tx), std::move(controls), std::move(registry),
                                                         std::move(spec));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::expected<void, InterfaceRegistrationError>();
}

// Derives the settings of a child interface from its parent's control record. No parent id, or a
// parent whose record is gone, yields default parts, which means no access key.
RoleRegistrationParts child_registration_from_parent(const InterfaceControls& controls,
                                                     std::optional<std::uint64_t> parent_id) {
  RoleRegistrationParts parts;
  if (!parent_id) return parts;
  // A copy, so the parent may be removed while the child's parts are being built.
  auto parent = controls.get(*parent_id);
  if (!parent) return parts;
  parts.ingress_overrides = parent->ingress_overrides;
  parts.ifac_key = parent->ifac_key;
  parts.ifac_size = parent->ifac_size;
  parts.network_name = parent->network_name;
  // A child of a shared_server becomes local_client; a child of any other role becomes normal and
  // does not inherit the parent's role.
  parts.role = parent->role == transport::InterfaceRole::shared_server ? transport::InterfaceRole::local_client
                                                                       : transport::InterfaceRole::normal;
  return parts;
}

}  // namespace cvn::node
