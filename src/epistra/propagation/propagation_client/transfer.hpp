// The propagation client's one outbound "/get" request and the response to it. Owned by the
// propagation client. Minimal so far: a request is recorded with its kind and ids and answered by
// the caller through the client's response handlers; packets and resources come with the transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/propagation/propagation_client/get_responses.hpp"

namespace epistra::propagation::propagation_client {

struct OutboundRequest {
  GetRequestKind kind = GetRequestKind::List;
  std::uint64_t id_count = 0;
  std::uint64_t sequence = 0;
  bool sending = true;
  std::optional<cvn::platform::Instant> sent_at;
};

// What `finish_request` hands back.
struct FinishedRequest {
  GetRequestKind kind = GetRequestKind::List;
  std::uint64_t id_count = 0;
};

// One request as the minimal sender recorded it.
struct SentGetRequest {
  GetRequestKind kind = GetRequestKind::List;
  std::uint64_t id_count = 0;
  cvn::Bytes body;
};

// The minimal sender keeps this many of the latest requests.
inline constexpr std::size_t kSentRequestRecords = 256;

struct ClientTransfer {
  std::optional<OutboundRequest> request;
  std::uint64_t request_sequence = 0;
  std::vector<SentGetRequest> sent;  // minimal form: the latest requests, for the caller to answer
};

}  // namespace epistra::propagation::propagation_client
