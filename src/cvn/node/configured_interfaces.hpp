// The configured interfaces of `[interfaces]`: typed configurations in file order, each one's
// common options with the defaults of its kind and of `[corvane]`, its access code key, and the
// all-or-nothing registration of every handle one configured interface produced.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/config/config.hpp"
#include "cvn/config/settings.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/ferrox_driver.hpp"
#include "cvn/node/interface_factory.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/platform/variant_alternative.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace cvn::node {

// Start-up's error.
class CorvaneError {
 public:
  struct Config {
    config::ConfigError error;
  };
  struct Io {
    platform::IoError error;
  };
  struct AlreadyInitialized {};
  struct RequiredSharedInstanceUnavailable {};
  struct Transport {
    std::string text;
  };
  struct Interface {
    std::string text;
  };
  using Variant = std::variant<Config, Io, AlreadyInitialized, RequiredSharedInstanceUnavailable, Transport, Interface>;

  CorvaneError(Variant v);  // NOLINT(google-explicit-constructor)
  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  CorvaneError(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in configured_interfaces.cpp: copying, moving and destroying visit every alternative, and every
  // fallible call passes the error on, so that code is generated once there.
  CorvaneError(const CorvaneError&);
  CorvaneError& operator=(const CorvaneError&);
  CorvaneError(CorvaneError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  CorvaneError& operator=(CorvaneError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~CorvaneError();
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  std::string message() const;
  // The variant's name, with the payload's debug form in parentheses where there is one.
  std::string debug() const;

 private:
  Variant v_;
};

// Every enabled subsection of `[interfaces]` in file order. A rejected one is skipped with a
// warning, or ends start-up when `panic_on_interface_error` is set.
std::expected<std::vector<InterfaceConfig>, CorvaneError> synthesize_interfaces(const config::Config& config,
                                                                               bool panic_on_interface_error);

// The access code size of a kind when `ifac_size` is not set (bytes).
std::size_t default_ifac_size_for(const InterfaceConfig& config);
// The registry kind of the handles a configured interface produces.
InterfaceKind interface_kind(const InterfaceConfig& config);

std::expected<InterfacePostInit, InterfaceFactoryError> get_post_init_for_config(const config::Config& config,
                                                                                 const InterfaceConfig& iface);
// Fills what the interface left unset from the stack-wide settings.
void finalize_post_init(InterfacePostInit& post_init, const config::CorvaneConfig& settings);
// Null when neither a network name nor a passphrase is set.
SharedIfacKey derive_ifac_key_from_post_init(const InterfacePostInit& post_init);
bool interface_bootstrap_only(const config::Config& config, const InterfaceConfig& iface);
inline InterfacePostInit clone_interface_post_init(const InterfacePostInit& post_init) { return post_init; }

// A radio modem spawned at start-up, kept only once its registration committed.
struct StartupFerroxRuntime {
  std::string name;
  FerroxDriverHandle driver;
  std::uint64_t interface_id = 0;
};

struct PendingConfiguredFerroxRuntime {
  std::string name;
  FerroxDriverHandle driver;
  std::uint64_t interface_id = 0;

  // Kept when the interface committed; otherwise the driver reference is let go (which does not
  // stop the driver).
  std::optional<StartupFerroxRuntime> commit(std::span<const std::uint64_t> committed_ids) &&;
};

std::optional<PendingConfiguredFerroxRuntime> pending_configured_ferrox_runtime(const InterfaceConfig& config,
                                                                                const OwnedInterfaceHandle& handle);
// The same given the configured name and kind.
std::optional<PendingConfiguredFerroxRuntime> pending_configured_ferrox_runtime(const std::string& name,
                                                                                InterfaceKind kind,
                                                                                const OwnedInterfaceHandle& handle);

// Everything one batch needs.
struct BatchRegistrationRequest {
  std::vector<OwnedInterfaceHandle> handles;
  InterfacePostInit post_init;  // finalised
  SharedIfacKey ifac_key;
  InterfaceKind kind = InterfaceKind::Standard;
  std::optional<InterfaceSpawnPermit> permit;
  transport::TransportMessageSender tx;
  InterfaceControls controls;
  InterfaceRegistry registry;
  RegistrationCancellation cancel;
  platform::oneshot::Sender<RegistrationWorkerReply> reply;
};

// The batch transaction itself: every handle is committed and registered, or none is and every
// task is stopped.
asio::awaitable<RegistrationOutcome> register_interfaces_with_post_init_batch_transaction(
    std::vector<OwnedInterfaceHandle> handles, const InterfacePostInit& post_init, SharedIfacKey ifac_key,
    InterfaceKind kind, RegistrationCancellation& cancel, transport::TransportMessageSender tx,
    InterfaceControls controls, InterfaceRegistry registry);

// The batch's worker task: the transaction, the permit's release, then the reply and its
// acknowledgement as for a single registration.
asio::awaitable<void> batch_registration_worker(BatchRegistrationRequest request);

// The requester: starts the worker detached and waits for its reply (dropping the caller cancels).
asio::awaitable<RegistrationOutcome> run_batch_registration_worker(std::vector<OwnedInterfaceHandle> handles,
                                                                   InterfacePostInit post_init,
                                                                   SharedIfacKey ifac_key, InterfaceKind kind,
                                                                   std::optional<InterfaceSpawnPermit> permit,
                                                                   transport::TransportMessageSender tx,
                                                                   InterfaceControls controls,
                                                                   InterfaceRegistry registry);

}  // namespace cvn::node
