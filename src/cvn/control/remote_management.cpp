// The remote management responder's set-up and its request handler: the identity gate, the two
// paths and the conversion of the routing actor's answers into the responder's wire records.
#include "cvn/control/remote_management.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/interface/connection_caps.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/node/handle.hpp"

#include <algorithm>
#include <utility>

namespace cvn::control::remote_management {

namespace log = platform::log;
namespace msgpack = platform::msgpack;
namespace schema = remote_management_schema;
using transport::TransportQuery;
using transport::TransportQueryResponse;

namespace {

// Answers requests from identified peers by querying the routing actor and encoding what it
// returns. build_remote_management registers the destination, creates the link manager and
// installs a handler; start_remote_management_with_ifac then runs that manager on the current
// runtime. Each request goes through handle_request, which checks the link's proved identity, then
// the allow list, then the path hash, before handle_status or handle_path blocks on the actor. An
// empty result at any stage means the peer gets no response. Handler calls share one constant
// state, in which only the refusal counter and the manager's map of identified links change.
link::PathHash rm_path_hash(std::string_view path) {
  return crypto::truncated_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

}  // namespace

bool peer_allowed(const std::vector<wire::IdentityHash>& allowed, const wire::IdentityHash& hash) {
  return std::find(allowed.begin(), allowed.end(), hash) != allowed.end();
}

// Consumes the sender it is given, so the handlers pass a copy for each query and keep their own
// for the next one.
std::optional<TransportQueryResponse> blocking_query(transport::TransportMessageSender transport,
                                                     TransportQuery query) {
  return node::blocking_transport_query(std::move(transport), std::move(query));
}

// Names are matched exactly, case included. Two spellings share code 3, and every name not listed
// falls through to 1, so a 1 on the wire does not tell which name was reported.
std::uint8_t mode_code(std::string_view mode_name) {
  if (mode_name == "PointToPoint") return 2;
  if (mode_name == "AccessPoint" || mode_name == "Access") return 3;
  if (mode_name == "Roaming") return 4;
  if (mode_name == "Boundary") return 5;
  if (mode_name == "Gateway") return 6;
  return 1;
}

// Builds the wire record from the actor's row, plus the access-code details when the caller has
// them. The row's name fills both name fields and the type is one fixed text. Optional fields not
// set here are left out of the encoded map.
schema::InterfaceStats interface_stats_from_rpc(const transport::InterfaceStatRpcEntry& row,
                                                const node::InterfaceIfacStats* details) {
  schema::InterfaceStats s;
  s.name = row.name;
  s.short_name = row.name;
  s.type = "Interface";
  s.rxb = row.rx_bytes;
  s.txb = row.tx_bytes;
  s.incoming_announce_frequency = row.incoming_announce_frequency;
  s.outgoing_announce_frequency = row.outgoing_announce_frequency;
  s.incoming_pr_frequency = row.incoming_path_request_frequency;
  s.outgoing_pr_frequency = row.outgoing_path_request_frequency;
  s.held_announces = row.held_announces;
  s.burst_active = row.announce_burst_active;
  s.burst_activated = row.announce_burst_activated;
  s.pr_burst_active = row.path_request_burst_active;
  s.pr_burst_activated = row.path_request_burst_activated;
  s.status = row.online;
  s.mode = mode_code(row.mode);
  s.bitrate = row.bitrate;
  s.rxs = row.rx_rate;
  s.txs = row.tx_rate;
  s.announce_queue = row.announce_queue_length;
  // Only rows with inspection data report clients and blocked addresses; for the others both stay
  // empty, which a peer can tell apart from a count of zero.
  if (row.inspection) {
    s.clients = row.inspection->connected_clients;
    s.blocked_ips = row.inspection->blocked_addresses;
  }
  // The size decides for all three fields: details without a size add nothing, even if they hold a
  // network name or a signature.
  if (details != nullptr && details->ifac_size) {
    s.ifac_size = details->ifac_size;
    s.ifac_netname = details->ifac_netname;
    s.ifac_signature = details->ifac_signature;
  }
  return s;
}

schema::PathEntry path_entry_from_rpc(const transport::PathTableRpcEntry& row) {
  return schema::PathEntry{.hash = row.destination.bytes,
                           .timestamp = row.timestamp,
                           .via = row.next_hop,
                           .hops = row.hops,
                           .expires = row.expires,
                           .interface = row.interface_name};
}

schema::RateEntry rate_entry_from_rpc(const transport::RateTableRpcEntry& row) {
  return schema::RateEntry{.hash = row.destination.bytes, .rate = row.rate};
}

// The listing and the link count come from two separate blocking queries, so they are not one
// snapshot: links may open or close between the two answers.
std::optional<Bytes> handle_status(transport::TransportMessageSender transport, ByteSpan data,
                                   const std::optional<node::InterfaceControls>& ifac) {
  // Data that cannot be decoded reads as a request without the link count, so the peer still gets
  // the statistics.
  const bool want_link_count = schema::decode_status_request(data).want_link_count;
  auto listing = blocking_query(transport, TransportQuery::GetInterfaceStats{});
  if (!listing) return std::nullopt;
  const auto* rows = listing->get_if<TransportQueryResponse::InterfaceStatList>();
  // An answer of another kind is treated like no answer at all.
  if (rows == nullptr) return std::nullopt;

  std::optional<std::uint64_t> link_count;
  // The count is queried only on request. No answer from the actor drops the whole response,
  // whereas an answer of an unexpected kind only leaves the count out.
  if (want_link_count) {
    auto count = blocking_query(transport, TransportQuery::GetLinkCount{});
    if (!count) return std::nullopt;
    if (const auto* n = count->get_if<TransportQueryResponse::Count>()) link_count = n->value;
  }

  schema::TransportStats stats;
  stats.interfaces.reserve(rows->entries.size());
  // The node's totals are derived from the rows and not queried: two interfaces with 100 and 250
  // received bytes give a total of 350.
  for (const auto& row : rows->entries) {
    // Unsigned sums wrap on overflow.
    stats.rxb += row.rx_bytes;
    stats.txb += row.tx_bytes;
    stats.rxs += row.rx_rate;
    stats.txs += row.tx_rate;
    // Declared inside the loop so that one interface's details cannot carry over to the next; it
    // also has to outlive the call below, which gets a plain pointer into it.
    std::optional<node::InterfaceIfacStats> details;
    if (ifac) details = node::InterfaceIfacStats::lookup(*ifac, row.interface_id);
    stats.interfaces.push_back(interface_stats_from_rpc(row, details ? &*details : nullptr));
  }
  return schema::encode_status(stats, link_count);
}

std::optional<Bytes> handle_path(transport::TransportMessageSender transport, ByteSpan data) {
  auto request = schema::decode_path_request(data);
  if (!request) return std::nullopt;
  // These are references into request, which therefore has to stay alive until the filtering is
  // done.
  const auto& filter = request->filter;
  const auto& max_hops = request->max_hops;

  if (request->command == "table") {
    auto answer = blocking_query(transport, TransportQuery::GetPathTable{});
    if (!answer) return std::nullopt;
    const auto* rows = answer->get_if<TransportQueryResponse::PathList>();
    if (rows == nullptr) return std::nullopt;
    std::vector<schema::PathEntry> kept;
    for (const auto& row : rows->entries) {
      // Both conditions must hold, and an absent one lets every row through. The hop limit is
      // inclusive: with a limit of 3, a row at 3 hops is kept and one at 4 is skipped. If no row
      // is left, the peer gets an empty list, not silence.
      if (filter && row.destination.bytes != *filter) continue;
      if (max_hops && row.hops > *max_hops) continue;
      kept.push_back(path_entry_from_rpc(row));
    }
    return schema::encode_path_entries(kept);
  }
  if (request->command == "rates") {
    auto answer = blocking_query(transport, TransportQuery::GetRateTable{});
    if (!answer) return std::nullopt;
    const auto* rows = answer->get_if<TransportQueryResponse::RateList>();
    if (rows == nullptr) return std::nullopt;
    std::vector<schema::RateEntry> kept;
    // Rate rows have no hop count to compare, so a hop limit sent with this command has no effect.
    for (const auto& row : rows->entries) {
      if (filter && row.destination.bytes != *filter) continue;
      kept.push_back(rate_entry_from_rpc(row));
    }
    return schema::encode_rate_entries(kept);
  }
  return std::nullopt;
}

std::optional<Bytes> handle_request(const RequestHandlerState& state, const wire::LinkId& link_id,
                                    const link::PathHash& path_hash, ByteSpan data) {
  std::optional<wire::IdentityHash> peer;
  if (state.identified_peers) {
    // The lock covers only the lookup, and the identity is copied out under it. The queries
    // further down can block for long, and holding the mutex through them would stall everyone
    // else who uses the map.
    std::lock_guard lock(state.identified_peers->mutex);
    auto it = state.identified_peers->links.find(link_id);
    if (it != state.identified_peers->links.end()) peer = it->second;
  }
  if (!peer) {
    log::debug("remote management: request before identification — dropping", {{"link_id", link_id.to_hex()}});
    return std::nullopt;
  }
  // A missing list refuses everyone, just as an empty one does.
  if (!state.allowed || !peer_allowed(*state.allowed, *peer)) {
    // The increment returns the new value, so the first refusal is number 1 and jobs running at
    // the same time get different numbers. Without a counter each refusal counts as the first.
    const std::uint64_t nth = state.refusals ? ++*state.refusals : 1;
    if (interface::worth_warning(nth)) {
      log::warn("remote management: peer not in allowed list — rejecting",
                {{"link_id", link_id.to_hex()}, {"peer", peer->to_hex()}, {"refusals", nth}});
    }
    return std::nullopt;
  }
  // Requests carry only the hash of the path, so it is compared with the two hashes computed once
  // when the state was built.
  if (path_hash == state.status_path_hash) return handle_status(state.transport, data, state.ifac);
  if (path_hash == state.path_path_hash) return handle_path(state.transport, data);
  log::debug("remote management: unknown request path — dropping",
             {{"link_id", link_id.to_hex()}, log::Field::hex("path_hash", path_hash)});
  return std::nullopt;
}

std::function<std::optional<Bytes>(const wire::LinkId&, const link::PathHash&, Bytes)> request_handler(
    std::shared_ptr<const RequestHandlerState> state) {
  // Copies of the handler share one state, and with it the refusal count. The data is taken by
  // value and so stays alive while handle_request works on a view of it.
  return [state = std::move(state)](const wire::LinkId& link_id, const link::PathHash& path_hash, Bytes data) {
    return handle_request(*state, link_id, path_hash, data);
  };
}

std::expected<std::unique_ptr<linkengine::LinkManager>, std::string> build_remote_management(
    transport::TransportMessageSender transport, const identity::Identity& identity,
    std::vector<wire::IdentityHash> allowed, std::optional<node::InterfaceControls> ifac,
    const platform::Clock& clock) {
  // Fetched before anything is registered, so that an identity without a signing key leaves no
  // trace with the routing actor.
  auto signing_key = identity.get_signing_key();
  if (!signing_key) return std::unexpected(std::string("No signing key available for remote management"));

  const std::string name(kDestinationName);
  // Derived from the same name and identity that the manager receives below, so the hash
  // registered and the one the manager serves belong together.
  const wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, identity.hash());
  auto events = linkengine::link_manager::register_destination(transport, dest, name);
  auto manager = linkengine::LinkManager::with_destination(transport, std::move(events), identity, name, std::move(signing_key),
                                               clock);
  // Peers only ask; nothing they send as an ordinary resource is wanted.
  manager->set_resource_strategy(linkengine::resource_strategy::kAcceptNone);
  // Both requests fit one packet: a request resource could only be a peer making the manager
  // decode megabytes before the identity check.
  manager->accept_request_resources = false;
  manager->link_limit = kMaxLinks;

  // The map is shared with the manager, so identities proved after this point are visible to the
  // handler. The handler owns only the map and not the manager that holds it, which avoids an
  // ownership cycle. The sender is moved here, after its last other use.
  auto state = std::make_shared<const RequestHandlerState>(RequestHandlerState{
      .identified_peers = manager->identified_links,
      .allowed = std::make_shared<const std::vector<wire::IdentityHash>>(std::move(allowed)),
      .transport = std::move(transport),
      .status_path_hash = rm_path_hash(kStatusPath),
      .path_path_hash = rm_path_hash(kPathPath),
      .ifac = std::move(ifac)});
  manager->set_request_handler(request_handler(std::move(state)));
  return manager;
}

std::expected<wire::DestHash, std::string> start_remote_management_with_ifac(
    transport::TransportMessageSender transport, const identity::Identity& identity,
    std::vector<wire::IdentityHash> allowed, std::optional<node::InterfaceControls> ifac,
    const platform::Clock& clock) {
  // Checked before building, because building already registers the destination and without a
  // runtime nothing would serve it.
  platform::Runtime* runtime = platform::Runtime::current();
  if (runtime == nullptr) return std::unexpected(std::string("no runtime to run remote management on"));
  auto manager = build_remote_management(std::move(transport), identity, std::move(allowed), std::move(ifac), clock);
  if (!manager) return std::unexpected(std::move(manager.error()));
  // Read now, since the manager is moved into its task below.
  const wire::DestHash dest = (*manager)->destination_hash;
  // Detached: the manager ends when the actor drops the destination.
  (void)linkengine::LinkManager::spawn(*runtime, std::move(*manager));
  log::info("remote management destination registered", {log::Field::hex("dest", dest.bytes)});
  return dest;
}

}  // namespace cvn::control::remote_management
