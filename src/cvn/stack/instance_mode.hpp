// How a starting runtime takes part in the host's shared instance: the caller's policy, and the
// three procedures (automatic choice, hosting, attaching) that start and register the
// shared-instance interface the chosen mode needs. Run once by start-up, between the identities and
// the configured interfaces.
#pragma once

#include "cvn/interface/traits.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/config/settings.hpp"
#include "cvn/node/configured_interfaces.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/shutdown.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/control/shared_instance.hpp"
#include "cvn/node/shared_instance_state.hpp"
#include "cvn/stack/startup_error.hpp"
#include "cvn/transport/messages.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace cvn::stack {

// The caller's choice about the shared instance.
struct InstancePolicy {
  // Serve when nothing runs, attach when something does, alone when sharing is off.
  struct FollowConfig {};
  // Sharing off, then as FollowConfig.
  struct DisableSharing {};
  // Serve at the configured endpoint; failing to bind it is an error.
  struct HostShared {};
  struct HostSharedAt {
    control::SharedInstanceEndpoint endpoint;
  };
  // Attach with these credentials; failing to attach is an error.
  struct AttachShared {
    control::SharedInstanceCredentials credentials;
  };
  std::variant<FollowConfig, DisableSharing, HostShared, HostSharedAt, AttachShared> value{FollowConfig{}};

  bool is_follow_config() const { return std::holds_alternative<FollowConfig>(value); }
};

// What the procedures work with; all supplied by start-up.
struct InstanceChoiceContext {
  bool require_shared_instance = false;
  transport::TransportMessageSender transport;
  interface::SharedCounter next_interface_id;
  interface::AcceptedSender accepted_interfaces;
  node::InterfaceControls interface_controls;
  node::InterfaceRegistry interface_registry;
  platform::ShutdownSignal shutdown;
  node::RuntimeShutdownCoordinator coordinator;
  const platform::Clock* clock = &platform::system_clock();
};

struct InstanceChoice {
  node::InstanceMode mode = node::InstanceMode::Standalone;
  // Only the attaching steps yield one.
  std::optional<node::SharedInstanceStateReceiver> shared_instance_state;
};

// Runs the procedure the policy selects. `settings` is complete (policy applied, RPC key chosen).
// `permit` is the spawn permit start-up took for the shared-instance interface; a procedure that
// uses it moves it out, so start-up releases what is left.
asio::awaitable<std::expected<InstanceChoice, StartupError>> choose_instance_mode(
    const InstancePolicy& policy, const config::CorvaneConfig& settings, std::optional<node::InterfaceSpawnPermit>& permit,
    InstanceChoiceContext context);

}  // namespace cvn::stack
