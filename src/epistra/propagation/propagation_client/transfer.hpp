// The propagation client's one outbound "/get" request and the response to it: the request while it
// travels (as one packet or as a resource), the response resource being received (one resource or
// numbered segments) and the tables of its inbound transfers. Owned by the propagation client.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "cvn/link/request.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/propagation/propagation_client/get_responses.hpp"
#include "epistra/propagation/propagation_client/link.hpp"

namespace epistra::propagation::propagation_client {

using ResourceHash = cvn::protocol::ResourceHash;

// The response resource being received.
struct ResponseResource {
  cvn::platform::Instant last_activity{};
  ResourceHash key{};  // the original hash of a split response, else its resource hash
  std::uint64_t total_segments = 1;
  std::uint64_t next_segment = 1;
  std::uint64_t total_size = 0;
  std::uint64_t received_bytes = 0;
  bool segment_in_progress = false;
  ResourceHash segment_hash{};
};

struct OutboundRequest {
  GetRequestKind kind = GetRequestKind::List;
  std::uint64_t id_count = 0;
  std::optional<cvn::protocol::OutboundTransfer> transfer;  // while the request travels as a resource
  cvn::platform::Duration timeout{};
  std::optional<ResponseResource> response;
  std::optional<cvn::platform::Instant> sent_at;
  cvn::wire::LinkId link_id;
  std::uint64_t sequence = 0;
  cvn::link::RequestId request_id{};
  bool sending = true;
};

// What `finish_request` hands back.
struct FinishedRequest {
  GetRequestKind kind = GetRequestKind::List;
  std::uint64_t id_count = 0;
};

// One request as sent, in the client's log of its latest requests.
struct SentGetRequest {
  GetRequestKind kind = GetRequestKind::List;
  std::uint64_t id_count = 0;
  cvn::link::RequestId request_id{};  // the id its response must carry
};
inline constexpr std::size_t kSentRequestRecords = 256;

struct SegmentRoute {
  ResourceHash original_hash{};
  std::uint64_t segment_index = 0;
};

// A request's response timeout is never shorter than this.
inline constexpr std::chrono::seconds kMinRequestTimeout{60};

struct ClientTransfer {
  std::optional<OutboundRequest> request;
  std::uint64_t request_sequence = 0;
  std::vector<SentGetRequest> sent;  // the latest requests, oldest first
  // The response tables.
  std::map<ResourceHash, cvn::protocol::InboundTransfer> inbound_transfers;
  std::map<ResourceHash, cvn::protocol::MultiSegmentInbound> reassemblies;
  std::map<ResourceHash, SegmentRoute> segment_routes;
  // The request state that was current when a response resource began.
  std::optional<std::uint8_t> saved_state;
};

}  // namespace epistra::propagation::propagation_client
