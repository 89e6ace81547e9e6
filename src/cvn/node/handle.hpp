// The application handle: a program's cloneable hold on one running stack runtime (senders into
// the routing actor, shared runtime state, the settings it started with), its transport queries
// and the process-wide handle slot. Start-up builds it; programs copy it into their tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/identity/identity.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/config/settings.hpp"
#include "cvn/node/configured_interfaces.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/shutdown.hpp"
#include "cvn/node/interface_factory.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/node/shared_instance_state.hpp"
#include "cvn/platform/variant_alternative.hpp"
#include "cvn/transport/actor/path_recovery.hpp"
#include "cvn/transport/announce_dispatch.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::node {

class AnnounceSubscription;
class AnnounceSubscriptionError;
// Defined in discovery_runtime.hpp; the handle only shares it.
struct DiscoveryRuntime;

// How a started runtime takes part in the host's shared instance; fixed at start-up.
enum class InstanceMode : std::uint8_t { Shared = 0, Client = 1, Standalone = 2 };
std::string_view to_string(InstanceMode mode);

// Why a transport query asked through the handle has no answer.
class ControlError {
 public:
  // The shared instance cannot be reached or used (no key, no connection, an I/O failure).
  struct Unavailable {};
  struct AuthenticationFailed {};
  // A request or answer that does not encode or decode, or the shared instance's own error text.
  struct Rpc {
    std::string text;
  };
  // The query has no control-RPC form.
  struct Unsupported {};
  // The routing actor's channel is closed, or the actor dropped the reply unanswered.
  struct TransportUnavailable {};
  // The time limit that applied passed first.
  struct Timeout {
    platform::Duration limit{};
  };
  using Variant = std::variant<Unavailable, AuthenticationFailed, Rpc, Unsupported, TransportUnavailable, Timeout>;

  ControlError(Variant v);  // NOLINT(google-explicit-constructor)
  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  ControlError(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in handle.cpp: copying, moving and destroying visit every alternative, and every
  // fallible call passes the error on, so that code is generated once there.
  ControlError(const ControlError&);
  ControlError& operator=(const ControlError&);
  ControlError(ControlError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  ControlError& operator=(ControlError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~ControlError();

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

 private:
  Variant v_;
};

using TransportQueryResult = std::expected<transport::TransportQueryResponse, ControlError>;

inline constexpr platform::Duration kTransportQueryLimit = std::chrono::seconds(5);

// A copy is a clone: the actor senders, counters, maps, registry, signal, identities, discovery
// state and coordinator are shared; directories, configurations, failures and settings are copied.
// The handle runs no task and takes no lock of its own.
struct CorvaneHandle {
  transport::TransportMessageSender transport;
  platform::mpsc::Sender<transport::PathRecoveryRequest> path_recovery;
  transport::LinkEndpointDispatchHandle link_endpoint_dispatch;
  transport::AnnounceDispatchHandle announce_dispatch;
  std::filesystem::path config_dir;
  std::vector<InterfaceConfig> interface_configs;
  interface::SharedCounter next_interface_id;
  interface::AcceptedSender accepted_interfaces;
  InterfaceControls interface_controls;
  InterfaceRegistry interface_registry;
  std::filesystem::path socket_dir;
  config::CorvaneConfig config;
  std::shared_ptr<std::atomic<bool>> transport_active;
  platform::ShutdownSignal shutdown;
  std::shared_ptr<const identity::Identity> identity;
  std::shared_ptr<const identity::Identity> network_identity;  // null when not configured
  std::shared_ptr<DiscoveryRuntime> discovery;
  std::vector<StartupFerroxRuntime> ferrox_runtimes;
  std::vector<std::pair<std::string, std::string>> interface_failures;  // interface name, error text
  RuntimeShutdownCoordinator shutdown_coordinator;
  platform::Instant started_at{};
  InstanceMode instance_mode = InstanceMode::Standalone;
  // What the queries' time limits and durations are measured on (the runtime's clock).
  const platform::Clock* clock = &platform::system_clock();
  // The attachment state an authenticated shared-instance client publishes; kept for the life of
  // the handle, absent for every other kind of start.
  std::optional<SharedInstanceStateReceiver> shared_instance_state{};

  // Asks the routing actor one query, waiting for a channel slot and the answer within `limit`.
  // Logs "transport query slow or failed" on any failure and on answers that took over 1 s.
  asio::awaitable<TransportQueryResult> query_transport_result_with_timeout(transport::TransportQuery query,
                                                                           platform::Duration limit) const;
  asio::awaitable<TransportQueryResult> query_transport_result(transport::TransportQuery query) const;
  // The answer, or nothing on any failure.
  asio::awaitable<std::optional<transport::TransportQueryResponse>> query_transport(
      transport::TransportQuery query) const;

  // The query answered by whoever owns the routing tables: this process's actor, or, for a
  // shared-instance client, the shared instance over its control RPC.
  asio::awaitable<TransportQueryResult> query_control_result(transport::TransportQuery query) const;

  // A first-hop timeout answered through the shared instance, raised by the time 500 bytes take at
  // the forced shared-instance bitrate; every other answer unchanged.
  transport::TransportQueryResponse apply_shared_instance_latency(const transport::TransportQuery& query,
                                                                  transport::TransportQueryResponse answer) const;

  // Opens a bounded stream of the announces the actor accepts (`filter`: a full destination name).
  asio::awaitable<std::expected<AnnounceSubscription, AnnounceSubscriptionError>> subscribe_announces_with_capacity(
      std::optional<std::string> filter, bool include_path_responses, std::size_t capacity) const;

  // Triggers the shutdown signal, starts the drain if none runs yet, and completes when it has finished.
  asio::awaitable<void> shutdown_and_wait() const;
};

// For plain threads only (a blocking job, or a thread outside the runtime): places the query
// without waiting and blocks until the actor answers. Nothing at once when the channel is full or
// closed, nothing when the actor drops the reply. No time limit. Refused on a thread that runs tasks.
std::optional<transport::TransportQueryResponse> blocking_transport_query(transport::TransportMessageSender transport,
                                                                          transport::TransportQuery query);

// 2 to 7, from one byte of operating-system randomness.
std::uint8_t generate_local_hops_delta();

// The process-wide, set-once handle slot: the first offer is kept (true), later ones are released.
bool offer_instance(const CorvaneHandle& handle);

}  // namespace cvn::node
