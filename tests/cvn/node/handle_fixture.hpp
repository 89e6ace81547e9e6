// An application handle around a given routing-actor channel, for the handle's tests: the other
// actor channels are throwaway ones, the rest is what start-up would make.
#pragma once

#include <memory>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/node/discovery_runtime.hpp"
#include "cvn/node/handle.hpp"

namespace cvn::node::handle_fixture {

using namespace cvn::node;

// Builds a complete handle around the caller's main sender, so a test that keeps the matching
// receiver sees what the handle sends. The clock is stored by address and read once here for the
// start time, so it must outlive the handle and its copies.
inline CorvaneHandle make_handle(transport::TransportMessageSender main, const platform::Clock& clock,
                                 InstanceMode mode = InstanceMode::Standalone) {
  // The receiving ends of these small channels are locals and die when the function returns. The
  // handle keeps senders without a receiver, so a test that wants an answer has to use the main
  // channel instead.
  auto path_recovery = platform::mpsc::channel<transport::PathRecoveryRequest>(1).value();
  auto dispatch = platform::mpsc::channel<transport::LinkEndpointDispatchRequest>(1).value();
  auto announces = platform::mpsc::channel<transport::AnnounceDispatchRequest>(1).value();
  auto accepted = interface::make_accepted_channel();
  platform::ShutdownSignal shutdown;
  InterfaceControls controls;
  InterfaceRegistry registry(clock);
  // The coordinator is built from the same signal, sender, controls and registry that go into the
  // handle below, so it acts on that handle's own parts. This is why they are named locals created
  // before it.
  RuntimeShutdownCoordinator coordinator(shutdown, main, std::make_shared<TransportCompletion>(), controls, registry);
  return CorvaneHandle{
      .transport = main,
      .path_recovery = path_recovery.first,
      .link_endpoint_dispatch = transport::LinkEndpointDispatchHandle(dispatch.first),
      .announce_dispatch = transport::AnnounceDispatchHandle(announces.first),
      .config_dir = "/nonexistent/config",
      .interface_configs = {},
      .next_interface_id = interface::make_interface_id_counter(),
      .accepted_interfaces = accepted.first,
      .interface_controls = controls,
      .interface_registry = registry,
      .socket_dir = "/nonexistent/sockets",
      .config = config::CorvaneConfig{},
      .transport_active = std::make_shared<std::atomic<bool>>(true),
      .shutdown = shutdown,
      .identity = std::make_shared<const identity::Identity>(identity::Identity::generate()),
      .network_identity = nullptr,
      .discovery = std::make_shared<DiscoveryRuntime>(),
      .ferrox_runtimes = {},
      .interface_failures = {},
      .shutdown_coordinator = coordinator,
      .started_at = clock.now(),
      .instance_mode = mode,
      .clock = &clock,
  };
}

}  // namespace cvn::node::handle_fixture
