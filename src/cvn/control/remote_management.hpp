// The remote management responder: a link manager for "cvntransport.remote.management" whose one
// catch-all request handler lets identified peers on the allow list read the node's interface
// statistics ("/status") and its path and announce-rate tables ("/path"). Started by the runtime.
#pragma once

#include "cvn/identity/identity.hpp"
#include "cvn/link/request.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/node/ifac_stats.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/linkengine/identified_links.hpp"
#include "cvn/control/remote_management_schema.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::linkengine {
class LinkManager;
}  // namespace cvn::linkengine

namespace cvn::control::remote_management {

inline constexpr std::string_view kDestinationName = "cvntransport.remote.management";
inline constexpr std::string_view kStatusPath = "/status";
inline constexpr std::string_view kPathPath = "/path";
// Links the responder holds at once; a link request beyond them is refused.
inline constexpr std::size_t kMaxLinks = 64;

// What the request handler holds; never changed after the handler is built.
struct RequestHandlerState {
  // The link manager's map of identities peers proved on their links.
  std::shared_ptr<linkengine::IdentifiedLinks> identified_peers;
  std::shared_ptr<const std::vector<wire::IdentityHash>> allowed;
  transport::TransportMessageSender transport;
  link::PathHash status_path_hash{};
  link::PathHash path_path_hash{};
  std::optional<node::InterfaceControls> ifac;
  // Requests refused for a peer not allowed: any peer with a link can send them at will, so the
  // warning is thinned by this count (shared by the handler jobs that run at once).
  std::shared_ptr<std::atomic<std::uint64_t>> refusals = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// True when `hash` is one of the allowed identities; false for an empty list.
bool peer_allowed(const std::vector<wire::IdentityHash>& allowed, const wire::IdentityHash& hash);

// Places the query without waiting and blocks until the routing actor answers: nothing at once
// when its channel is full or closed, nothing when it drops the reply; no time limit. For the
// blocking pool only (the link manager runs its catch-all handler there).
std::optional<transport::TransportQueryResponse> blocking_query(transport::TransportMessageSender transport,
                                                                transport::TransportQuery query);

// The answers of the two paths; nothing for malformed requests or when the actor gives none.
std::optional<Bytes> handle_status(transport::TransportMessageSender transport, ByteSpan data,
                                   const std::optional<node::InterfaceControls>& ifac);
std::optional<Bytes> handle_path(transport::TransportMessageSender transport, ByteSpan data);

// The request handler: gates on the identity proved on the link and the allow list, then answers
// by path. Nothing means no response at all.
std::optional<Bytes> handle_request(const RequestHandlerState& state, const wire::LinkId& link_id,
                                    const link::PathHash& path_hash, ByteSpan data);
std::function<std::optional<Bytes>(const wire::LinkId&, const link::PathHash&, Bytes)> request_handler(
    std::shared_ptr<const RequestHandlerState> state);

// The mode name the actor reports as its one-byte code (1 for names it does not know).
std::uint8_t mode_code(std::string_view mode_name);
remote_management_schema::InterfaceStats interface_stats_from_rpc(const transport::InterfaceStatRpcEntry& row,
                                                                  const node::InterfaceIfacStats* details);
remote_management_schema::PathEntry path_entry_from_rpc(const transport::PathTableRpcEntry& row);
remote_management_schema::RateEntry rate_entry_from_rpc(const transport::RateTableRpcEntry& row);

// Registers the destination of `identity` with the routing actor and builds its link manager (no
// inbound resources beyond requests) with the request handler installed; the manager is not started.
std::expected<std::unique_ptr<linkengine::LinkManager>, std::string> build_remote_management(
    transport::TransportMessageSender transport, const identity::Identity& identity,
    std::vector<wire::IdentityHash> allowed, std::optional<node::InterfaceControls> ifac,
    const platform::Clock& clock = platform::system_clock());

// `build_remote_management`, then the manager started as a task of the current runtime, not
// awaited. The destination hash, or the error's text.
std::expected<wire::DestHash, std::string> start_remote_management_with_ifac(
    transport::TransportMessageSender transport, const identity::Identity& identity,
    std::vector<wire::IdentityHash> allowed, std::optional<node::InterfaceControls> ifac,
    const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::control::remote_management
