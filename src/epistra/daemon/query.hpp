// The control query mode: one question to a running message daemon (its statistics, or a peer to
// sync with or break with) asked over a fresh link from a stack runtime started for it, and the
// process status that results. Owned by epistra_daemon; runs on the program's main task.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/linkengine/link_client.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/daemon/epistrad_cli.hpp"
#include "epistra/daemon/epistrad_control.hpp"
#include "epistra/daemon/epistrad_runtime.hpp"

namespace cvn::identity {
class Identity;
}
namespace cvn::node {
struct CorvaneHandle;
}

namespace epistra::daemon {

namespace query {

inline constexpr std::string_view kControlDestinationName = "epistra.propagation.control";
inline constexpr std::string_view kStatsPath = "/pn/get/stats";
inline constexpr std::string_view kSyncPath = "/pn/peer/sync";
inline constexpr std::string_view kUnpeerPath = "/pn/peer/unpeer";

inline constexpr double kStatsTimeoutSecs = 5.0;
inline constexpr double kPeerCommandTimeoutSecs = 10.0;
// The link client derives each step's deadline from what is left, so the overall deadline must
// stay far from the end of the clock's range (the status tool caps its remote wait the same way).
inline constexpr std::chrono::seconds kLongestQueryWait =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::years(100));
inline constexpr std::chrono::seconds kInterfaceWaitLimit{5};
inline constexpr std::chrono::milliseconds kInterfacePollInterval{100};
inline constexpr std::chrono::seconds kRemoteResolveTimeout{5};
// The hop count the query's link assumes before it has measured anything.
inline constexpr std::uint8_t kQueryLinkHops = 8;

inline constexpr int kIdentityUnreadableExit = 4;
inline constexpr int kQueryFailedExit = 200;

inline constexpr std::string_view kNoInterface = "No online Corvane interface became available, exiting now";
inline constexpr std::string_view kRemoteUnresolved = "Resolving remote identity timed out, exiting now";

}  // namespace query

// Which question is asked. --status and --peers win over --sync, --sync over --break; the values
// are those of the control codec's operation.
enum class ControlOperation : std::uint8_t { Stats = 0, Sync = 1, Unpeer = 2 };

// The question the options ask, or nothing when they ask none (daemon mode).
std::optional<ControlOperation> control_query_kind(const Args& args);

// The peer text the chosen question uses: never the text of an option that lost.
std::optional<std::string> control_query_peer_text(const Args& args);

// The request path of each question.
std::string_view control_query_path(ControlOperation kind);

// The whole exchange's time: --timeout when given, else 5 s for statistics and 10 s for a peer
// command. NaN and negative values count as 0; infinite or overly large ones as 100 years.
cvn::platform::Duration control_query_timeout(std::optional<double> timeout_secs, ControlOperation kind);

// Polls the stack's interface statistics until one interface is online: true then, false once
// min(`timeout`, 5 s) has passed. Looks at least once, even with a zero time.
asio::awaitable<bool> wait_for_online_interface(const cvn::node::CorvaneHandle& handle, cvn::platform::Duration timeout,
                                                const cvn::platform::Clock& clock = cvn::platform::system_clock());

// The identity hash of the daemon that announced `remote` (any destination of its identity),
// resolved within 5 s; nothing when it cannot be.
asio::awaitable<std::optional<cvn::wire::IdentityHash>> resolve_remote_identity_hash(
    cvn::transport::TransportMessageSender transport, cvn::wire::DestHash remote,
    const cvn::platform::Clock& clock = cvn::platform::system_clock());

// One control request over a fresh link to the control destination of `target`, identified as
// `identity`: the reply's bytes, or the link client's error. `peer` empty sends nil, else its bytes.
asio::awaitable<std::expected<cvn::Bytes, cvn::linkengine::LinkClientError>> query_control(
    cvn::transport::TransportMessageSender transport, const cvn::identity::Identity& identity,
    cvn::wire::IdentityHash target, std::string_view path, cvn::ByteSpan peer, cvn::platform::Duration timeout);

// The operation's failure text on standard output; the status 200 the query ends with. Every
// failure of the link exchange ends this way (the link client's error itself is not shown).
int print_control_link_error(ControlOperation op);

// For an empty reply or an error code: its text on standard output and the status the query ends
// with; nothing for a map or a reply of another form, with which the query goes on.
std::optional<int> exit_for_control_response(ControlOperation op, const ControlResponse& response);

// What the query mode does with the exchange's outcome: prints and gives the process status.
// The reply is the raw bytes the control destination answered.
int finish_control_query(ControlOperation kind,
                         const std::expected<cvn::Bytes, cvn::linkengine::LinkClientError>& outcome, const Args& args,
                         const std::optional<cvn::wire::DestHash>& peer, double now);

// The query mode after its preflight: configuration, stack, identity, interface wait, target,
// request, output. The process status.
asio::awaitable<int> run_control_query(const Args& args, const ConfigDirs& dirs, const ControlPreflight& checked);

}  // namespace epistra::daemon
