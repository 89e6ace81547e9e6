// One local run of the status tool: the settings of the local stack, where its control RPC listens
// and with which key, the interface-statistics (and link-count) exchange, and the report. Each run
// reads everything afresh and holds nothing afterwards.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/config/settings.hpp"
#include "cvn/config/rpc_endpoint.hpp"
#include "cvn/rpc/error.hpp"
#include "cvn/rpc/records.hpp"
#include "cvn/tools/commands/cvnstatus/args.hpp"
#include "cvn/tools/commands/cvnstatus/console.hpp"

namespace cvn::tools::cvnstatus {

inline constexpr std::uint64_t kLocalTimeoutSecs = 5;

// Whole seconds as a duration; a count no duration holds gives the largest one, which the
// exchange's deadlines then clamp to the latest instant (a wait without a deadline).
platform::Duration seconds_to_wait(std::uint64_t secs);

// The configured key, copied as it is; else the key derived from the transport identity's private
// key in the storage tree; nothing when neither is there.
std::optional<config::RpcKey> local_rpc_key(const std::filesystem::path& configdir,
                                             const config::CorvaneConfig& settings);

// One authenticated exchange with the daemon's control endpoint; every step bounded by `step`.
asio::awaitable<std::expected<rpc::RpcResponse, rpc::RpcError>> local_rpc_request(
    config::SharedInstanceRpcEndpoint endpoint, ByteSpan key, rpc::RpcRequest request,
    platform::Duration step, const platform::Clock& clock = platform::system_clock());

// What the user is told for a failed exchange (without the "cvnstatus: " prefix).
std::string local_rpc_failure_message(const config::SharedInstanceRpcEndpoint& endpoint,
                                      const std::filesystem::path& configdir, const rpc::RpcError& error);

// Text from the control endpoint as the terminal gets it: at most `kLocalPeerTextLimit` bytes of
// it (cut at a character boundary, then "…"), control characters and bad UTF-8 escaped as in the
// reports, so whatever owns the control port cannot drive the operator's terminal or flood it.
inline constexpr std::size_t kLocalPeerTextLimit = 1024;
std::string local_peer_text(std::string_view text);

// The whole local run: 0 after a printed report, 1 after a failure reported on `console.err`.
asio::awaitable<std::uint8_t> run_local_once(const Args& args, Console& console,
                                             const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::tools::cvnstatus
