// Transport queries of a shared-instance client, answered by the shared instance over its control
// RPC: the mapping of queries to requests and of answers and failures back to the handle's terms.
#pragma once

#include <optional>

#include "cvn/platform/clock.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/rpc/error.hpp"
#include "cvn/rpc/records.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::control {

// The control-RPC request for a query, or nothing when the query has none. A blackhole lifetime
// becomes an expiry on `clock`'s wall time.
std::optional<rpc::RpcRequest> transport_query_to_rpc_request(const transport::TransportQuery& query,
                                                              const platform::Clock& clock = platform::system_clock());

// The actor-shaped answer for a decoded control-RPC answer. Rows whose hashes are too short are left
// out; blackhole expiries become remaining lifetimes on `clock`'s wall time. An `Error` answer
// becomes `Failed` with its text (the handle reports it as a control error before converting).
transport::TransportQueryResponse rpc_response_to_transport_response(
    const rpc::RpcResponse& response, const platform::Clock& clock = platform::system_clock());

// A control-RPC failure in the handle's terms; a step that ran out of time is `Timeout(step)`.
node::ControlError control_error_from_rpc(const rpc::RpcError& error, platform::Duration step);

}  // namespace cvn::control
