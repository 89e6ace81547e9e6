// The propagation client's "/get" exchange without a link: the request bodies it sends (list,
// report, want), the bounded chunk of ids one request carries, and the checks of the node's list,
// report and want responses. Owned by epistra_propagation; pure, so the fuzz build takes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "epistra/propagation/sync.hpp"

namespace epistra::propagation::propagation_client {

// The tag of the client's outbound request; the numbers are part of the type.
enum class GetRequestKind : std::uint8_t { List = 0, ReportHeld = 1, Want = 2, ReportAdmitted = 3 };

namespace get_responses {

// A packed request (the request array around the body) stays at or below this many bytes.
inline constexpr std::size_t kMaxPackedRequest = 1'048'575;
// The request array around a body: [0.0 as float 64, a 16-byte bin, nil] without the body.
inline constexpr std::size_t kRequestOverhead = 29;
// Ids in one request at the most, and ids of one report or want chunk considered at the most.
inline constexpr std::size_t kMaxChunkIds = 4'096;
inline constexpr std::size_t kMaxChunkCandidates = 32'767;
// A list response is shorter than this.
inline constexpr std::size_t kMaxListResponse = 134'217'728;
// The smallest element of a list that yields an id: a bin or str header of two bytes and 32 bytes.
inline constexpr std::size_t kMinIdElement = 34;
// Nesting bound of a skipped list element (the list itself is the top level).
inline constexpr std::size_t kListElementDepth = 1;

enum class ResponseError : std::uint8_t {
  Empty,            // no bytes
  TooLarge,         // a list response of 134,217,728 bytes or more
  NotArray,         // no fix, 16- or 32-bit array header
  CountTooLarge,    // more elements than the bytes or the request allow
  BadElement,       // an element that cannot be read or skipped, or a want element that is no bin
  UnrequestedId,    // a want element whose SHA-256 the request did not carry
  RepeatedId,       // a want element whose id came before
  TrailingBytes,    // bytes after the last element
  NotEmptyArray,    // a report response other than an empty array
  OutOfMemory,      // room for the ids could not be reserved
};
std::string_view to_string(ResponseError e);

// The three bodies, array headers in their shortest form, ids as `c4 20` bins.
cvn::Bytes list_body();
cvn::Bytes report_body(std::span<const TransientId> ids);
// Without a transfer limit the body has only its first two elements.
cvn::Bytes want_body(std::span<const TransientId> ids, std::optional<double> transfer_limit);
// The encoded length of the body of `kind` for `n` ids, without building it.
std::size_t body_len(GetRequestKind kind, std::size_t n, bool with_limit);

struct Chunk {
  std::size_t count = 0;
  cvn::Bytes body;
};
// The largest count of leading ids (at most 4,096 and at most ids.size()) whose body fits within
// the packed request bound together with the request's overhead; a binary search testing the
// upper middle. `kind` is ReportHeld, ReportAdmitted or Want.
Chunk bounded_chunk(GetRequestKind kind, std::span<const TransientId> ids, std::optional<double> transfer_limit);

struct AvailableIds {
  std::vector<TransientId> ids;  // in list order
  std::size_t reserved = 0;      // ids room was first reserved for (at most bytes left / 34)
};
// The list response: an array of elements of which each str or bin of exactly 32 bytes is an id
// and every other well-formed value is passed over.
std::expected<AvailableIds, ResponseError> parse_available_message_ids(cvn::ByteSpan value);

// A report response: an empty array (any of its three headers) and nothing after it.
std::expected<void, ResponseError> check_report_response(cvn::ByteSpan value);

struct WantedMessage {
  std::size_t offset = 0;  // of the message bytes within the value
  std::size_t length = 0;
  TransientId id{};
};
// A want response: an array of at most 4,096 and at most requested.size() bins, each hashing
// (SHA-256) to a requested id, no id twice, nothing after the last. Response order is kept.
std::expected<std::vector<WantedMessage>, ResponseError> check_want_response(cvn::ByteSpan value,
                                                                           std::span<const TransientId> requested);

// A link response as the client accepts it: an array of exactly two elements (fix, 16- or 32-bit
// header) whose first is a bin (8, 16 or 32) of exactly 16 bytes, present in full. The value is
// everything after the id, not read here.
struct LinkResponse {
  std::array<std::uint8_t, 16> request_id{};
  std::size_t value_offset = 0;
};
std::optional<LinkResponse> parse_link_response(cvn::ByteSpan response);

// A hash-map update frame: the 32-byte resource hash, then one value (nested at most 1,024 deep)
// that is an array of at least two elements, the first a non-negative integer (the segment), the
// second a bin or str (the map hashes, a view into the frame). Further elements are read and passed
// over; bytes after the value are not looked at.
struct HashmapUpdateFrame {
  std::array<std::uint8_t, 32> resource_hash{};
  std::uint64_t segment = 0;
  cvn::ByteSpan map_hashes;
};
inline constexpr std::size_t kHashmapUpdateDepth = 1'024;
std::optional<HashmapUpdateFrame> parse_hashmap_update_frame(cvn::ByteSpan frame);

}  // namespace get_responses
}  // namespace epistra::propagation::propagation_client
