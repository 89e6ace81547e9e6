// The status tool's remote mode: the node's hash, the identity the tool presents, a stack runtime
// started inside the tool and a one-shot link client, and the "/status" request each report sends.
// Opened once by the main loop (for one report or a whole monitor run) and stopped by its signal.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/linkengine/link_client.hpp"
#include "cvn/node/shutdown.hpp"
#include "cvn/tools/commands/cvnstatus/args.hpp"
#include "cvn/tools/commands/cvnstatus/console.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::identity {
class IdentityError;
}  // namespace cvn::identity

namespace cvn::tools::cvnstatus {

inline constexpr std::string_view kRemoteManagementName = "cvntransport.remote.management";
inline constexpr std::string_view kRemoteStatusPath = "/status";
inline constexpr std::uint8_t kRemoteHops = 8;
inline constexpr std::uint64_t kRemoteTimeoutSecs = 30;
// How long the tool waits for its stack runtime to wind down before it ends anyway: the drain
// sends what the last report left queued (the link's close) before the interfaces stop.
inline constexpr std::chrono::seconds kRemoteStopWait{5};
// The longest wait a remote query is given: the link client derives each step's deadline from what
// is left, so the overall deadline must stay far from the end of the clock's range.
inline constexpr std::chrono::seconds kLongestRemoteWait = std::chrono::duration_cast<std::chrono::seconds>(
    std::chrono::years(100));

// -w seconds (absent: 30), at most kLongestRemoteWait.
platform::Duration remote_timeout(std::optional<std::uint64_t> secs);

// The request data of "/status": a one-element array holding the link-count flag.
Bytes status_request_data(bool link_stats);

// The text shown after "cvnstatus: remote query failed: ".
std::string remote_err(const linkengine::LinkClientError& error);

// The line after a time-out's message: what may have happened, by the step that ran out of time.
// A node that refuses `presented` answers nothing at all, so its refusal looks like a time-out.
std::string remote_timeout_hint(std::string_view step, const wire::IdentityHash& presented);

// The variant's name, followed by its contents in parentheses when it has any.
std::string identity_error_debug(const identity::IdentityError& error);

class RemoteSession {
 public:
  // Gives the session, or the exit status (2 for a bad -R or a missing -i, else 1) after printing
  // its message. Starts the stack runtime; nothing is printed on success.
  static asio::awaitable<std::expected<RemoteSession, std::uint8_t>> open(const Args& args, Console& console);

  // One "/status" request over a fresh link and its report: 0 printed, 124 the exchange ran out of
  // time, 1 any other failure (reported).
  asio::awaitable<std::uint8_t> query_and_print(const Args& args, Console& console,
                                                const platform::Clock& clock = platform::system_clock()) const;

  const wire::IdentityHash& node_hash() const { return node_hash_; }
  platform::Duration timeout() const { return timeout_; }
  // The stop signal of the stack runtime the session started; the runtime holds a clone.
  platform::ShutdownSignal shutdown_signal() const { return shutdown_; }
  // Stops the stack runtime and waits for its drain, at most kRemoteStopWait of `clock`.
  asio::awaitable<void> stop(const platform::Clock& clock = platform::system_clock()) const;

 private:
  RemoteSession(wire::IdentityHash node_hash, linkengine::LinkClient client, platform::ShutdownSignal shutdown,
                node::RuntimeShutdownCoordinator coordinator, platform::Duration timeout)
      : node_hash_(node_hash),
        client_(std::move(client)),
        shutdown_(std::move(shutdown)),
        coordinator_(std::move(coordinator)),
        timeout_(timeout) {}

  wire::IdentityHash node_hash_;
  linkengine::LinkClient client_;
  platform::ShutdownSignal shutdown_;
  node::RuntimeShutdownCoordinator coordinator_;
  platform::Duration timeout_;
};

}  // namespace cvn::tools::cvnstatus
