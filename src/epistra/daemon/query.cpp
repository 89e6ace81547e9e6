// The control query mode.
#include "epistra/daemon/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <utility>

#include "cvn/identity/identity.hpp"
#include "cvn/linkengine/destination_resolver.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/node/lifecycle.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/stack/startup.hpp"
#include "epistra/daemon/control_report.hpp"
#include "epistra/daemon/entry.hpp"
#include "epistra/daemon/epistrad_control.hpp"
#include "epistra/message/discovery_stamper.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using cvn::platform::Duration;
using cvn::transport::TransportQuery;
using cvn::transport::TransportQueryResponse;

// --status and --peers ask the same question; which parts are printed is decided from the flags
// only when the reply is formatted.
std::optional<ControlOperation> control_query_kind(const Args& args) {
  if (args.status || args.peers) return ControlOperation::Stats;
  if (args.sync) return ControlOperation::Sync;
  if (args.unpeer) return ControlOperation::Unpeer;
  return std::nullopt;
}

// Goes by the chosen question and not by which option is set: with both --status and --sync given,
// the result is nothing.
std::optional<std::string> control_query_peer_text(const Args& args) {
  const auto kind = control_query_kind(args);
  if (kind == ControlOperation::Sync) return args.sync;
  if (kind == ControlOperation::Unpeer) return args.unpeer;
  return std::nullopt;
}

std::string_view control_query_path(ControlOperation kind) {
  switch (kind) {
    case ControlOperation::Sync:
      return query::kSyncPath;
    case ControlOperation::Unpeer:
      return query::kUnpeerPath;
    case ControlOperation::Stats:
    default:
      return query::kStatsPath;
  }
}

Duration control_query_timeout(std::optional<double> timeout_secs, ControlOperation kind) {
  const double secs = timeout_secs.value_or(kind == ControlOperation::Stats ? query::kStatsTimeoutSecs
                                                                             : query::kPeerCommandTimeoutSecs);
  // NaN needs its own test: it compares false with everything, so it would pass both range checks
  // and reach the cast.
  if (std::isnan(secs) || secs <= 0.0) return Duration::zero();
  // Capped before the cast, because a very large or infinite double does not fit the integer
  // duration. Infinity gives 100 years, 2.5 gives two and a half seconds.
  if (secs >= static_cast<double>(query::kLongestQueryWait.count())) return query::kLongestQueryWait;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

asio::awaitable<bool> wait_for_online_interface(const cvn::node::CorvaneHandle& handle, Duration timeout,
                                                const cvn::platform::Clock& clock) {
  // A timeout of 10 s is cut to 5 s here. With 0 the deadline is already now: one look of up to
  // 100 ms is made, then the result is false.
  const auto deadline = clock.now() + std::min<Duration>(timeout, query::kInterfaceWaitLimit);
  for (;;) {
    // Each look gets at least one poll interval, so a zero wait still looks once.
    const Duration left = std::max<Duration>(deadline - clock.now(), query::kInterfacePollInterval);
    // Because of the minimum above, a look begun just before the deadline can end up to 100 ms
    // after it.
    auto answer = co_await cvn::platform::timeout(
        left, handle.query_control_result(TransportQuery(TransportQuery::GetInterfaceStats{})), clock);
    // The outer test is for the time limit, the inner one for the query itself. Either failure
    // counts as "not online yet" and the loop tries again.
    if (answer && *answer) {
      if (const auto* stats = (*answer)->get_if<TransportQueryResponse::InterfaceStatList>()) {
        for (const auto& entry : stats->entries) {
          if (entry.online) co_return true;
        }
      }
    }
    const auto now = clock.now();
    if (now >= deadline) co_return false;
    // Never sleeps past the deadline, so the last look falls close to it.
    co_await cvn::platform::sleep(std::min<Duration>(deadline - now, query::kInterfacePollInterval), clock);
  }
}

asio::awaitable<std::optional<cvn::wire::IdentityHash>> resolve_remote_identity_hash(
    cvn::transport::TransportMessageSender transport, cvn::wire::DestHash remote, const cvn::platform::Clock& clock) {
  // `remote` may be any destination of the daemon, so it cannot be queried as it stands. Its
  // public key is recalled, and the identity hash derived from that key is what `query_control`
  // takes as target. An unresolved destination and an unusable key both give nothing.
  auto recalled = co_await cvn::linkengine::destination_resolver::resolve_destination_on_transport(
      std::move(transport), remote, query::kRemoteResolveTimeout, false, false, clock);
  if (!recalled) co_return std::nullopt;
  auto identity = cvn::identity::Identity::from_public_key(recalled->public_key);
  if (!identity) co_return std::nullopt;
  co_return identity->hash();
}

asio::awaitable<std::expected<cvn::Bytes, cvn::linkengine::LinkClientError>> query_control(
    cvn::transport::TransportMessageSender transport, const cvn::identity::Identity& identity,
    cvn::wire::IdentityHash target, std::string_view path, cvn::ByteSpan peer, Duration timeout) {
  // The request body is a single msgpack value. `path` and `peer` are views and `identity` a
  // reference, so what they refer to must live until the returned awaitable has finished.
  cvn::platform::msgpack::Writer payload;
  if (peer.empty()) {
    payload.nil();
  } else {
    payload.bin(peer);
  }
  // The client gets its own clone of the identity, and lives in this coroutine's frame until the
  // exchange is over.
  const cvn::linkengine::LinkClient client(std::move(transport), identity.clone());
  co_return co_await client.query(std::string(query::kControlDestinationName), target, std::string(path),
                                  payload.take(), std::max(timeout, Duration::zero()), query::kQueryLinkHops);
}

namespace {

std::string_view control_failure_text(ControlOperation op) {
  switch (op) {
    case ControlOperation::Sync:
      return "Requesting epistrad peer sync timed out, exiting now";
    case ControlOperation::Unpeer:
      return "Requesting epistrad peering break timed out, exiting now";
    case ControlOperation::Stats:
      break;
  }
  return "Getting epistrad statistics timed out, exiting now";
}

// Returns `status` unchanged so that callers can print and return in one expression. The flush
// puts the text out before the status is acted on.
int print_line(std::string_view text, int status) {
  std::cout << text << '\n' << std::flush;
  return status;
}

}  // namespace

int print_control_link_error(ControlOperation op) { return print_line(control_failure_text(op), 200); }

std::optional<int> exit_for_control_response(ControlOperation op, const ControlResponse& response) {
  // Emptiness is tested first, then the error code; a reply with neither goes back to the caller
  // as nothing.
  if (response.is_empty()) return print_line("Empty response received", 207);
  const auto* code = response.code();
  if (code == nullptr) return std::nullopt;
  switch (code->code) {
    case kControlNoIdentity:
      return print_line("Remote received no identity", 203);
    case kControlAccessDenied:
      return print_line("Access denied", 204);
    case kControlBadPayload:
      return print_line("Invalid data received by remote", 205);
    case kControlUnknownPeer:
      return print_line("The requested peer was not found", 206);
    default:
      // An error code not listed above ends like a failed link: the operation's timeout text and
      // status 200.
      return print_control_link_error(op);
  }
}

int finish_control_query(ControlOperation kind,
                         const std::expected<cvn::Bytes, cvn::linkengine::LinkClientError>& outcome, const Args& args,
                         const std::optional<cvn::wire::DestHash>& peer, double now) {
  // The order matters: a failed exchange has no bytes to decode, and error replies must be ruled
  // out before a sync or unpeer is reported as done. For those two, any other reply counts as
  // success, whatever its form.
  if (!outcome) return print_control_link_error(kind);
  const ControlResponse response = decode_control_response(*outcome);
  if (const auto status = exit_for_control_response(kind, response)) return *status;
  const std::string peer_hex = peer ? peer->to_hex() : std::string();
  switch (kind) {
    case ControlOperation::Sync:
      return print_line(fmt::format("Sync requested for peer <{}>", peer_hex), 0);
    case ControlOperation::Unpeer:
      return print_line(fmt::format("Broke peering with <{}>", peer_hex), 0);
    case ControlOperation::Stats:
      break;
  }
  const auto* stats = response.stats();
  // Statistics need a map; a reply of another form that is no error code ends here with 207, just
  // like an empty one.
  if (stats == nullptr) return print_line("Empty response received", 207);
  std::cout << format_remote_status(stats->map, args.status, args.peers, now) << std::flush;
  return 0;
}

// Leaves through `end_process` with 4, 200 or the status of the finished query, and never by
// `co_return`. The steps rely on that call not returning, since the lines after each failure
// branch use the value just tested.
asio::awaitable<int> run_control_query(const Args& args, const ConfigDirs& dirs, const ControlPreflight& checked) {
  const auto kind = control_query_kind(args).value_or(ControlOperation::Stats);
  DaemonConfig config = load_daemon_config(dirs.daemon_dir);
  if (args.propagation_node) config.enable_node = true;
  if (args.on_inbound) config.on_inbound = *args.on_inbound;
  log::info("EPISTRA Daemon starting");
  if (config.display_name) log::info("Display name: " + *config.display_name);

  cvn::platform::ShutdownSignal shutdown;
  const auto stop = cvn::node::lifecycle::install_operator_stop(shutdown);  // kept, its notices unread
  auto handle = std::make_optional(co_await start_daemon_stack(dirs, shutdown, stop.signalled));

  auto identity = cvn::identity::Identity::from_file(checked.identity_path.string());
  if (!identity) {
    std::cout << fmt::format("Could not load the Primary Identity from {}\n", checked.identity_path.string());
    end_process(query::kIdentityUnreadableExit);
  }
  // The same time is used twice: for the interface wait, cut to 5 s, and then in full for the
  // exchange. With --timeout 10 and a remote to resolve, the waits can add up to about 5 + 5 + 10
  // = 20 s.
  const Duration t = control_query_timeout(args.timeout, kind);
  if (!co_await wait_for_online_interface(*handle, t)) {
    std::cout << query::kNoInterface << "\n";
    end_process(query::kQueryFailedExit);
  }
  // Without a remote, the target is the identity loaded here, so the query reaches a daemon
  // running under the same identity file.
  cvn::wire::IdentityHash target = identity->hash();
  if (checked.remote) {
    auto resolved = co_await resolve_remote_identity_hash(handle->transport, *checked.remote);
    if (!resolved) {
      std::cout << query::kRemoteUnresolved << "\n";
      end_process(query::kQueryFailedExit);
    }
    target = *resolved;
  }
  // A view into `checked`, which outlives the request. No peer gives an empty span, which is sent
  // as nil.
  const cvn::ByteSpan peer = checked.peer ? checked.peer->span() : cvn::ByteSpan();
  auto outcome = co_await query_control(handle->transport, *identity, target, control_query_path(kind), peer, t);
  const int status = finish_control_query(kind, outcome, args, checked.peer, cvn::platform::now_f64());
  (void)stop;
  end_process(status);
}

}  // namespace epistra::daemon
