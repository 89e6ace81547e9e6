// The status tool's remote mode.
#include "cvn/tools/commands/cvnstatus/remote_session.hpp"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/stack/startup.hpp"
#include "cvn/tools/commands/cvnstatus/remote_report.hpp"
#include "cvn/tools/hash.hpp"

namespace cvn::tools::cvnstatus {

namespace log = platform::log;

// Runs the remote mode of the status tool: it starts a stack runtime inside the process, sends
// status requests over a link, and stops the runtime again. RemoteSession::open must succeed first
// and yields the only way to get a session; query_and_print may then be called repeatedly, as it
// changes no member, and stop ends the runtime. Each step reports failure as a process exit status
// after writing its message to the error stream. The free functions prepare the request (timeout
// and payload) and word the errors.
platform::Duration remote_timeout(std::optional<std::uint64_t> secs) {
  const std::uint64_t wanted = secs.value_or(kRemoteTimeoutSecs);
  // Compared while still unsigned, before the cast: a value above the signed 64-bit range would
  // otherwise turn negative. The cap is 100 mean years, 3155695200 seconds, so 3155695199 passes
  // unchanged and anything larger than that gives the cap.
  if (wanted >= static_cast<std::uint64_t>(kLongestRemoteWait.count())) return kLongestRemoteWait;
  return std::chrono::seconds(static_cast<std::int64_t>(wanted));
}

Bytes status_request_data(bool link_stats) {
  // Hand-written msgpack: 0x91 opens an array of one element, 0xC3 is true and 0xC2 is false. The
  // two bytes are the whole payload.
  return Bytes{0x91, static_cast<std::uint8_t>(link_stats ? 0xC3 : 0xC2)};
}

std::string remote_err(const linkengine::LinkClientError& error) {
  using E = linkengine::LinkClientError;
  // The step name is carried into the text, for example "timeout while waiting for response";
  // remote_timeout_hint later branches on the same name.
  if (const auto* timeout = error.get<E::Timeout>()) return "timeout while waiting for " + timeout->step;
  if (error.is<E::IdentityUnknown>()) {
    return "remote node not discovered (no announce received). Verify the transport hash and that the local cvnd "
           "has connectivity.";
  }
  return error.message();
}

std::string remote_timeout_hint(std::string_view step, const wire::IdentityHash& presented) {
  // This literal must equal the step name the link client puts in its Timeout error. If the two
  // differed, the hint would fall through to the advice about a missing path.
  if (step == "response") {
    return fmt::format(
        "The node took the link but sent no answer: it may not allow identity {} (its remote_management_allowed), "
        "or the answer was lost.",
        presented.to_hex());
  }
  return "The node did not answer: there may be no path to it (is the local cvnd connected?), or the hash is not its "
         "remote management identity (cvnid -i <its configdir>/storage/remote_management_identity -p).";
}

std::string identity_error_debug(const identity::IdentityError& error) {
  using E = identity::IdentityError;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time because the alternatives have different members.
        // The last branch takes whatever is left and reads source.kind(), so a new alternative
        // without that member fails to compile here instead of printing a wrong name.
        if constexpr (std::is_same_v<T, E::InvalidPrivateKeyLength>) {
          return fmt::format("InvalidPrivateKeyLength({})", v.length);
        } else if constexpr (std::is_same_v<T, E::InvalidPublicKeyLength>) {
          return fmt::format("InvalidPublicKeyLength({})", v.length);
        } else if constexpr (std::is_same_v<T, E::VerificationFailed>) {
          return "VerificationFailed";
        } else if constexpr (std::is_same_v<T, E::DecryptionFailed>) {
          return "DecryptionFailed";
        } else if constexpr (std::is_same_v<T, E::Ed25519>) {
          return fmt::format("Ed25519(\"{}\")", v.source.message());
        } else {
          return fmt::format("Io({}: \"{}\")", platform::to_string(v.source.kind()), v.source.message());
        }
      },
      error.variant());
}

// The checks run from cheap to costly: arguments first (status 2), then the identity file, then
// the runtime (status 1). A bad argument or unreadable identity therefore returns before any
// runtime has been started that would need stopping.
asio::awaitable<std::expected<RemoteSession, std::uint8_t>> RemoteSession::open(const Args& args, Console& console) {
  auto node = hash::parse_dest_hash(args.remote.value_or(""));
  if (!node) {
    console.err << "cvnstatus: --remote: " << node.error() << "\n";
    co_return std::unexpected(std::uint8_t{2});
  }
  if (!args.identity) {
    console.err << "cvnstatus: --remote requires --identity <path>.\n";
    co_return std::unexpected(std::uint8_t{2});
  }
  auto identity = identity::Identity::from_file(args.identity->string());
  if (!identity) {
    console.err << fmt::format("cvnstatus: could not load identity from {}: {}\n", args.identity->string(),
                               identity_error_debug(identity.error()));
    co_return std::unexpected(std::uint8_t{1});
  }

  stack::RuntimeInputs inputs;
  if (args.config) inputs.config_dir = std::filesystem::path(*args.config);
  inputs.transport_active = std::make_shared<std::atomic<bool>>(true);
  // Copied before `inputs` is moved into init, since the member cannot be relied on afterwards.
  // This copy is what lets the session trigger the runtime's stop later.
  platform::ShutdownSignal shutdown = inputs.shutdown;
  auto started = co_await stack::init(std::move(inputs));
  if (!started) {
    console.err << "cvnstatus: failed to initialize Corvane runtime: " << started.error().debug() << "\n";
    co_return std::unexpected(std::uint8_t{1});
  }
  // The identity moves into the client, and query_and_print reads its hash back from there for the
  // time-out hint.
  linkengine::LinkClient client(started->transport, std::move(*identity));
  // The handle itself is not kept: the runtime runs on until its signal or the process ends.
  co_return RemoteSession(wire::IdentityHash(*node), std::move(client), std::move(shutdown),
                          started->shutdown_coordinator, remote_timeout(args.timeout));
}

asio::awaitable<void> RemoteSession::stop(const platform::Clock& clock) const {
  platform::ShutdownSignal signal = shutdown_;  // a clone of the runtime's signal
  // The trigger comes before the wait, so the runtime has been told to stop by the time its drain
  // is awaited.
  signal.trigger();
  // A drain that overruns the limit is only logged at debug level and does not change the exit
  // status.
  auto drained = co_await platform::timeout(kRemoteStopWait, coordinator_.start_and_wait(), clock);
  if (!drained) log::debug("stack runtime still draining when the status tool ends");
}

asio::awaitable<std::uint8_t> RemoteSession::query_and_print(const Args& args, Console& console,
                                                             const platform::Clock& clock) const {
  auto reply = co_await client_.query(std::string(kRemoteManagementName), node_hash_, std::string(kRemoteStatusPath),
                                      status_request_data(args.link_stats), timeout_, kRemoteHops);
  if (!reply) {
    console.err << "cvnstatus: remote query failed: " << remote_err(reply.error()) << "\n";
    // Only time-outs get a second line, because a node that refuses the identity stays silent and
    // the bare message would not reveal that.
    if (const auto* timeout = reply.error().get<linkengine::LinkClientError::Timeout>()) {
      console.err << remote_timeout_hint(timeout->step, client_.identity->hash()) << "\n";
    }
    // Status 124 keeps a time-out distinguishable from other failures, which give 1; it is also
    // what the coreutils timeout command returns.
    co_return reply.error().is<linkengine::LinkClientError::Timeout>() ? 124 : 1;
  }
  const int status = print_remote_status(*reply, args, console.out, console.err, clock);
  // Flushed after each report, so the output does not linger in the buffer while a caller waits
  // before the next query.
  console.out << std::flush;
  co_return static_cast<std::uint8_t>(status);
}

}  // namespace cvn::tools::cvnstatus
