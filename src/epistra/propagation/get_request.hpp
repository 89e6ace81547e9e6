// The body of a "/get" request read strictly: the wanted and had id lists and the optional size
// limit. Owned by epistra_propagation; pure (no clock, no I/O, no locks), so it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "epistra/propagation/sync.hpp"

namespace epistra::propagation {

// Reply bytes a list or get reply needs at the least (its array header and room for nil).
inline constexpr std::uint64_t kGetMinimumBound = 5;

struct GetRequest {
  std::optional<std::vector<TransientId>> wanted;  // absent: nil on the wire
  std::optional<std::vector<TransientId>> had;
  std::optional<double> limit_bytes;  // the client's size limit, kilobytes x 1000

  bool is_list() const { return !wanted && !had; }
};

namespace parse_get_request {

struct IdList {
  std::optional<std::vector<TransientId>> ids;  // absent: the list was nil
  std::size_t consumed = 0;                      // bytes of `input` the list used
};

// One id list at the start of `input`: nil, or an array of 32-byte binaries whose count fits the
// bytes after its header at 34 each (checked before any room is reserved). Nothing: invalid.
std::optional<IdList> ids(cvn::ByteSpan input);

// The whole body under a reply bound; nothing when the request is to be answered with nil.
std::optional<GetRequest> parse(cvn::ByteSpan body, std::uint64_t reply_bound);

}  // namespace parse_get_request

}  // namespace epistra::propagation
