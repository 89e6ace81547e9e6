// Runtime start-up: turns a configuration directory into a running stack runtime (settings, the
// routing actor and its companions, the node identities, the instance mode, the configured
// interfaces, the local services) and hands back the application handle. One asynchronous
// operation on the caller's runtime; a failure after the runtime objects exist tears them down.
#pragma once

#include "cvn/config/config.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/node/configured_interfaces.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/stack/startup_error.hpp"
#include "cvn/node/shutdown.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

namespace cvn::interface {
struct FerroxStartupOptions;
}  // namespace cvn::interface

namespace cvn::stack {

// Callers that pick the policy or the radio-modem start-up flags include instance_mode.hpp and
// interface/ferrox.hpp; the rest start the stack without the interfaces' and the shared
// instance's headers.
struct InstancePolicy;

// The pause after writing the first-run configuration file.
inline constexpr std::chrono::milliseconds kFirstRunGrace{1500};

// The caller's runtime inputs.
struct RuntimeInputs {
  std::optional<std::filesystem::path> config_dir;  // resolved when absent
  std::optional<std::filesystem::path> socket_dir;  // the system's temporary directory when absent
  // The configuration file as the caller already read it (the daemon reads it once, for its log
  // set-up too); start-up then reads no file. Absent: start-up reads it, or writes the first-run file.
  std::optional<config::Config> config;
  platform::ShutdownSignal shutdown;
  // True while the routing actor is to run normally; shared with the actor, interfaces and handle.
  std::shared_ptr<std::atomic<bool>> transport_active = std::make_shared<std::atomic<bool>>(true);
  // What every timer of the runtime runs on.
  const platform::Clock* clock = &platform::system_clock();
};

struct SharingOptions {
  // The runtime must end up attached to a running shared instance; it never serves one.
  bool require_shared_instance = false;
  // Replaces the settings' carrier choice when given: true for abstract Unix sockets.
  std::optional<bool> shared_instance_unix;
};

// Held from the moment the drain coordinator exists until start-up succeeds: dropped armed, it
// triggers the shutdown signal and starts the drain in the background (without waiting for it).
class InitShutdownGuard {
 public:
  explicit InitShutdownGuard(node::RuntimeShutdownCoordinator coordinator) : coordinator_(std::move(coordinator)) {}
  InitShutdownGuard(const InitShutdownGuard&) = delete;
  InitShutdownGuard& operator=(const InitShutdownGuard&) = delete;
  ~InitShutdownGuard();

  void disarm() { coordinator_.reset(); }
  bool armed() const { return coordinator_.has_value(); }

 private:
  std::optional<node::RuntimeShutdownCoordinator> coordinator_;
};

// The whole start-up with every input and the policy.
asio::awaitable<std::expected<node::CorvaneHandle, StartupError>> init_with_policy(RuntimeInputs inputs,
                                                                             SharingOptions sharing,
                                                                             interface::FerroxStartupOptions ferrox_startup_options,
                                                                             InstancePolicy policy);

// Policy FollowConfig; a shared-instance error becomes CorvaneError::Interface with its text.
asio::awaitable<std::expected<node::CorvaneHandle, node::CorvaneError>> init_with_options_and_ferrox_startup_options(
    RuntimeInputs inputs, SharingOptions sharing, interface::FerroxStartupOptions ferrox_startup_options);
// Both radio-modem start-up flags off.
asio::awaitable<std::expected<node::CorvaneHandle, node::CorvaneError>> init_with_options(RuntimeInputs inputs,
                                                                              SharingOptions sharing);
// Sharing options at their defaults.
asio::awaitable<std::expected<node::CorvaneHandle, node::CorvaneError>> init(RuntimeInputs inputs);

}  // namespace cvn::stack
