// The client side of queries through the shared instance: one control-RPC exchange per query
// (the wire's own client call), with requests, answers and failures mapped in both directions.
#include "cvn/control/control_query.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "cvn/rpc/client.hpp"
#include "cvn/control/rpc_server.hpp"
#include "cvn/transport/transport.hpp"

namespace cvn::control {

namespace {

using transport::TransportQuery;
using transport::TransportQueryResponse;
using R = rpc::RpcRequest;
using P = rpc::RpcResponse;

// Copies all N bytes of a fixed-size hash into the variable-length form the RPC requests carry,
// with no prefix or trimming.
template <std::size_t N>
Bytes control_bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Copies a row field by field because the two records name the same values differently, for
// example mtu and hardware_mtu. A field added to both records must be added here too; if left out,
// it keeps its default in the answer and nothing reports the gap.
transport::InterfaceStatRpcEntry control_interface_row(const rpc::InterfaceStatEntry& e) {
  transport::InterfaceStatRpcEntry r;
  r.interface_id = e.id;
  r.name = e.name;
  r.mode = e.mode;
  r.role = e.role;
  r.online = e.online;
  r.rx_bytes = e.rx_bytes;
  r.tx_bytes = e.tx_bytes;
  r.rx_rate = e.rx_rate;
  r.tx_rate = e.tx_rate;
  r.bitrate = e.bitrate;
  r.hardware_mtu = e.mtu;
  // A missing size becomes 0, so readers of the result cannot tell an absent size from a reported
  // 0.
  r.access_code_size = e.ifac_size.value_or(0);
  r.announce_cap = e.announce_cap;
  r.announce_rate_target = e.announce_rate_target;
  r.announce_rate_penalty = e.announce_rate_penalty;
  r.announce_rate_grace = e.announce_rate_grace;
  r.announce_queue_length = e.announce_queue;
  r.held_announces = e.held_announces;
  r.incoming_announce_frequency = e.incoming_announce_frequency;
  r.outgoing_announce_frequency = e.outgoing_announce_frequency;
  r.incoming_path_request_frequency = e.incoming_pr_frequency;
  r.outgoing_path_request_frequency = e.outgoing_pr_frequency;
  r.announce_burst_active = e.burst_active;
  r.announce_burst_activated = e.burst_activated;
  r.path_request_burst_active = e.pr_burst_active;
  r.path_request_burst_activated = e.pr_burst_activated;
  r.tx_drops = e.tx_drops;
  // The snapshot is created when the row carries at least one of the two values. A row with
  // neither leaves inspection unset, which keeps "not reported" apart from an empty snapshot.
  if (e.clients || e.blocked_ips) r.inspection = transport::InterfaceInspectionSnapshot{e.clients, e.blocked_ips};
  return r;
}

}  // namespace

// Picks the request at compile time from the query's type, so each branch is built for one
// alternative. Query types not named here fall to the last branch and give nullopt, which
// query_control_result turns into Unsupported. A newly added query type therefore still compiles
// and is refused at run time until it gets a branch.
std::optional<rpc::RpcRequest> transport_query_to_rpc_request(const TransportQuery& query,
                                                              const platform::Clock& clock) {
  return std::visit(
      [&](const auto& q) -> std::optional<rpc::RpcRequest> {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, TransportQuery::GetPathTable>) return R::GetPathTable{std::nullopt};
        else if constexpr (std::is_same_v<Q, TransportQuery::GetInterfaceStats>) return R::GetInterfaceStats{};
        else if constexpr (std::is_same_v<Q, TransportQuery::GetRateTable>) return R::GetRateTable{};
        else if constexpr (std::is_same_v<Q, TransportQuery::GetLinkCount>) return R::GetLinkCount{};
        else if constexpr (std::is_same_v<Q, TransportQuery::GetNextHop>) return R::GetNextHop{control_bytes(q.dest.bytes)};
        else if constexpr (std::is_same_v<Q, TransportQuery::GetNextHopIfName>)
          return R::GetNextHopIfName{control_bytes(q.dest.bytes)};
        else if constexpr (std::is_same_v<Q, TransportQuery::GetPacketRssi>)
          return R::GetPacketRssi{control_bytes(q.packet_hash)};
        else if constexpr (std::is_same_v<Q, TransportQuery::GetPacketSnr>)
          return R::GetPacketSnr{control_bytes(q.packet_hash)};
        else if constexpr (std::is_same_v<Q, TransportQuery::GetPacketQ>) return R::GetPacketQ{control_bytes(q.packet_hash)};
        else if constexpr (std::is_same_v<Q, TransportQuery::FirstHopTimeout>)
          return R::GetFirstHopTimeout{control_bytes(q.dest.bytes)};
        else if constexpr (std::is_same_v<Q, TransportQuery::GetBlackholedIdentities>) return R::GetBlackholedIdentities{};
        else if constexpr (std::is_same_v<Q, TransportQuery::IsBlackholed>) return R::IsBlackholed{control_bytes(q.hash.bytes)};
        else if constexpr (std::is_same_v<Q, TransportQuery::DropPath>) return R::DropPath{control_bytes(q.dest.bytes)};
        else if constexpr (std::is_same_v<Q, TransportQuery::DropAllVia>) return R::DropAllVia{control_bytes(q.next_hop)};
        else if constexpr (std::is_same_v<Q, TransportQuery::DropAnnounceQueues>) return R::DropAnnounceQueues{};
        else if constexpr (std::is_same_v<Q, TransportQuery::BlackholeIdentity>) {
          // The query holds a lifetime in seconds but the request holds a point in time: with the
          // clock at 1000.0 and a ttl of 60.0, until is 1060.0. Without a ttl it stays empty and
          // the request names no expiry.
          std::optional<double> until;
          if (q.ttl) until = transport::now_f64(clock) + *q.ttl;
          // A label given by the caller wins over the name of the enum reason, so the request
          // carries some reason text in either case.
          std::string reason = q.reason_label ? *q.reason_label : std::string(transport::blackhole_reason_name(q.reason));
          return R::BlackholeIdentity{control_bytes(q.hash.bytes), until, std::move(reason)};
        } else if constexpr (std::is_same_v<Q, TransportQuery::UnblackholeIdentity>)
          return R::UnblackholeIdentity{control_bytes(q.hash.bytes)};
        else if constexpr (std::is_same_v<Q, TransportQuery::UseDestination>)
          return R::DestinationDataUsed{control_bytes(q.dest.bytes)};
        else if constexpr (std::is_same_v<Q, TransportQuery::RetainDestination>)
          return R::DestinationDataRetain{control_bytes(q.dest.bytes)};
        else if constexpr (std::is_same_v<Q, TransportQuery::UnretainDestination>)
          return R::DestinationDataUnretain{control_bytes(q.dest.bytes)};
        else if constexpr (std::is_same_v<Q, TransportQuery::RetainIdentity>)
          return R::IdentityDataRetain{control_bytes(q.identity_hash.bytes)};
        else
          return std::nullopt;
      },
      query.value);
}

// Turns list answers over row by row in their received order, and wraps single values directly.
// The final branch reads a text member, so a new answer type without one stops the build here,
// unlike the request mapping, which lets unknown types through.
TransportQueryResponse rpc_response_to_transport_response(const rpc::RpcResponse& response,
                                                           const platform::Clock& clock) {
  return std::visit(
      [&](const auto& a) -> TransportQueryResponse {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, P::PathTable>) {
          TransportQueryResponse::PathList out;
          for (const auto& row : a.rows) {
            auto dest = rpc_server::hash_to_array(row.hash);
            // A row without a usable destination cannot be addressed, so it is dropped while the
            // rest of the table is kept.
            if (!dest) continue;
            transport::PathTableRpcEntry e;
            e.destination = wire::DestHash(*dest);
            // Here an unusable hash costs only the next hop: the row stays, with next_hop empty,
            // just as when the server sent no via.
            if (row.via) e.next_hop = rpc_server::hash_to_array(*row.via);
            e.timestamp = row.timestamp;
            e.expires = row.expires;
            e.hops = row.hops;
            e.interface_name = row.interface;
            out.entries.push_back(std::move(e));
          }
          return out;
        } else if constexpr (std::is_same_v<A, P::InterfaceStats>) {
          TransportQueryResponse::InterfaceStatList out;
          for (const auto& row : a.rows) out.entries.push_back(control_interface_row(row));
          return out;
        } else if constexpr (std::is_same_v<A, P::RateTable>) {
          TransportQueryResponse::RateList out;
          for (const auto& row : a.rows) {
            auto dest = rpc_server::hash_to_array(row.hash);
            if (!dest) continue;
            transport::RateTableRpcEntry e;
            e.destination = wire::DestHash(*dest);
            e.timestamps = row.timestamps;
            e.rate = row.rate;
            e.last = row.last;
            e.blocked_until = row.blocked_until;
            e.violations = row.rate_violations;
            out.entries.push_back(std::move(e));
          }
          return out;
        } else if constexpr (std::is_same_v<A, P::StringResult>) {
          return TransportQueryResponse::OptionalText{a.value};
        } else if constexpr (std::is_same_v<A, P::HashResult>) {
          TransportQueryResponse::OptionalHash out;
          // The value ends up empty both when the server had no hash and when the hash it sent
          // does not convert; callers see the same result for the two.
          if (a.value) out.value = rpc_server::hash_to_array(*a.value);
          return out;
        } else if constexpr (std::is_same_v<A, P::FloatResult>) {
          return TransportQueryResponse::OptionalFloat{a.value};
        } else if constexpr (std::is_same_v<A, P::IntResult>) {
          // A count cannot be negative; a server that says so counts nothing.
          return TransportQueryResponse::Count{a.value < 0 ? 0 : static_cast<std::uint64_t>(a.value)};
        } else if constexpr (std::is_same_v<A, P::BoolResult>) {
          return TransportQueryResponse::Flag{a.value};
        } else if constexpr (std::is_same_v<A, P::BlackholeList>) {
          TransportQueryResponse::BlackholeList out;
          // Read once before the loop so that all rows are measured against the same instant. With
          // now at 1000.0, an expiry of 1060.0 gives a ttl of 60.0, and one of 990.0 gives 0.0
          // instead of a negative lifetime. Rows without an expiry get no ttl assigned.
          const double now = transport::now_f64(clock);
          for (const auto& row : a.rows) {
            auto identity = rpc_server::hash_to_array(row.identity_hash);
            if (!identity) continue;
            transport::BlackholeRpcEntry e;
            e.identity_hash = wire::IdentityHash(*identity);
            if (row.source) {
              // A source that does not convert is left unset and the entry is still listed, since
              // the identity alone decides whether a row is kept.
              if (auto source = rpc_server::hash_to_array(*row.source)) e.source = wire::IdentityHash(*source);
            }
            // A NaN expiry reads as already over rather than as a lifetime that is no number.
            if (row.until) e.ttl = std::isnan(*row.until) ? 0.0 : std::max(*row.until - now, 0.0);
            e.reason_label = row.reason;
            // The original text is kept in reason_label beside the parsed value, so wording that
            // has no enum reason of its own is not lost. A row without a reason counts as Manual.
            e.reason = row.reason ? transport::parse_blackhole_reason(*row.reason) : transport::BlackholeReason::Manual;
            out.entries.push_back(std::move(e));
          }
          return out;
        } else if constexpr (std::is_same_v<A, P::Ok>) {
          return TransportQueryResponse::Done{};
        } else {
          return TransportQueryResponse::Failed{a.text};
        }
      },
      response.variant());
}

// Sorts failures from the most specific to the least. Encoding and decoding errors keep their
// message, while authentication and timeout become their own kinds. Whatever is left, including
// I/O errors other than a timeout, becomes Unavailable and its text is dropped. The step is not
// measured here: it is the limit the caller passed, echoed in the Timeout.
node::ControlError control_error_from_rpc(const rpc::RpcError& error, platform::Duration step) {
  using E = rpc::RpcError;
  if (error.is<E::Serialization>() || error.is<E::Deserialization>()) return node::ControlError::Rpc{error.message()};
  if (error.is<E::AuthenticationFailed>()) return node::ControlError::AuthenticationFailed{};
  if (const platform::IoError* io = error.io_error(); io != nullptr && io->kind() == platform::IoError::Kind::TimedOut)
    return node::ControlError::Timeout{step};
  return node::ControlError::Unavailable{};
}

}  // namespace cvn::control

// The application handle's control query lives here, beside the RPC conversions it uses.
namespace cvn::node {

// Asks the shared instance when this handle is a client; in other modes the query goes to
// query_transport_result instead. The checks run before any connection is opened: a query without
// an RPC form gives Unsupported even if no key is set, and a missing key gives Unavailable. After
// that comes one exchange, whose failure, error answer or result is mapped in turn.
asio::awaitable<node::TransportQueryResult> CorvaneHandle::query_control_result(transport::TransportQuery query) const {
  if (instance_mode != node::InstanceMode::Client) co_return co_await query_transport_result(std::move(query));
  // Built from a reference, not by moving the query, because the query is needed once more after
  // the answer arrives.
  auto request = control::transport_query_to_rpc_request(query, *clock);
  if (!request) co_return std::unexpected(node::ControlError(node::ControlError::Unsupported{}));
  if (!config.rpc_key) co_return std::unexpected(node::ControlError(node::ControlError::Unavailable{}));
  // A wiped copy that lives as long as the exchange, whatever becomes of this handle's settings.
  const config::RpcKey key = *config.rpc_key;
  // Held as a local value because unix_endpoint below points into it.
  const config::SharedInstanceRpcEndpoint endpoint = config.shared_rpc_endpoint();

  // Starts empty since there is no result to hold before the exchange. Both branches must fill it,
  // as the code after them dereferences it without a check.
  std::optional<std::expected<rpc::RpcResponse, rpc::RpcError>> exchanged;
  rpc::RpcRequest named = std::move(*request);
  if (const auto* unix_endpoint = std::get_if<config::SharedInstanceRpcEndpoint::Unix>(&endpoint.value)) {
    Bytes path(unix_endpoint->name.begin(), unix_endpoint->name.end());
    auto r = co_await rpc::connect_unix_and_request(std::move(path), key.span(), std::move(named), kTransportQueryLimit, *clock);
    exchanged.emplace(std::move(r));
  } else {
    // With the Unix form ruled out this must be the TCP form; std::get would throw if the endpoint
    // ever gained a third alternative.
    const std::uint16_t port = std::get<config::SharedInstanceRpcEndpoint::Tcp>(endpoint.value).port;
    auto r = co_await rpc::connect_and_request(port, key.span(), std::move(named), kTransportQueryLimit, *clock);
    exchanged.emplace(std::move(r));
  }
  // Reports the same limit that was given to the exchange, so a Timeout names the bound that
  // really applied.
  if (!*exchanged) co_return std::unexpected(control::control_error_from_rpc(exchanged->error(), kTransportQueryLimit));
  // This has to come before the conversion, which would turn the error into a Failed answer and
  // return it to the caller as a success.
  if (const auto* failed = (*exchanged)->get_if<rpc::RpcResponse::Error>())
    co_return std::unexpected(node::ControlError(node::ControlError::Rpc{failed->text}));
  auto answer = control::rpc_response_to_transport_response(**exchanged, *clock);
  co_return apply_shared_instance_latency(query, std::move(answer));
}

}  // namespace cvn::node
