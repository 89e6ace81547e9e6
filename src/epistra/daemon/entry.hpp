// The daemon's start-up after the command line: the storage namespace, the configuration, the stack
// runtime, the runner, its announce subscriptions and lists, the start-up announces, then the main
// loop and the orderly shutdown. Runs on the program's main task.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/transport/messages.hpp"
#include "epistra/daemon/epistrad_cli.hpp"
#include "epistra/daemon/epistrad_runtime.hpp"

namespace cvn::node {
struct CorvaneHandle;
}
namespace epistra::message {
class EpistraDiscoveryStamper;
}

namespace epistra::daemon {

class EpistradRunner;

inline constexpr int kStartupAnnounceAttempts = 30;
inline constexpr std::chrono::seconds kStartupAnnounceAttemptTime{1};

// The stack's on-network interface discovery with the daemon's stamper.
asio::awaitable<void> enable_network_discovery(const cvn::node::CorvaneHandle& handle,
                                               std::shared_ptr<message::EpistraDiscoveryStamper> stamper);

// The start-up delivery announce: up to 30 one-second attempts that ask the routing actor for its
// interfaces and announce as soon as one is online; without one, a warning and the announce anyway.
asio::awaitable<void> send_startup_announce(EpistradRunner& runner, cvn::transport::TransportMessageSender transport,
                                            cvn::platform::ShutdownSignal shutdown,
                                            const cvn::platform::Clock& clock = cvn::platform::system_clock());

// The stack the daemon's modes run on, started from `dirs.stack_dir` and stopped by `shutdown`,
// with on-network discovery enabled; a stack that does not start ends the process with status 1,
// or with `stopped_status` when `signalled` (the operator's stop) was triggered before the start
// was through.
asio::awaitable<cvn::node::CorvaneHandle> start_daemon_stack(const ConfigDirs& dirs,
                                                           cvn::platform::ShutdownSignal shutdown,
                                                           cvn::platform::ShutdownSignal signalled,
                                                           int stopped_status = 1);

// Daemon mode from the storage namespace on; the process status (ends the process itself for 1).
asio::awaitable<int> run_daemon(const Args& args, const ConfigDirs& dirs);

// Flushes the log and the standard streams and ends the process with `status`: nothing is released
// or waited for.
[[noreturn]] void end_process(int status);

}  // namespace epistra::daemon
