// The "/get" bodies the propagation client sends and the checks of the node's responses.
#include "epistra/propagation/propagation_client/get_responses.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/msgpack.hpp"
#include "epistra/message/reader.hpp"

namespace epistra::propagation::propagation_client::get_responses {
namespace {

// Encodes ids as MessagePack and decodes the node's replies over a view that shrinks as elements
// are read. The builders and body_len have to agree byte for byte, because bounded_chunk picks its
// count from body_len alone and only then builds the body. The array parsers take the header, peek
// at an element, check that its bytes are present and then step past it. No state is kept between
// calls, and offsets or views in results refer to the caller's buffer.
std::size_t array_header_len(std::size_t n) { return n < 16 ? 1 : (n <= 0xFFFF ? 3 : 5); }

// The thresholds must match array_header_len, or body_len would misstate the size. 300 ids are
// written as dc 01 2c.
void put_array_header(cvn::Bytes& out, std::size_t n) {
  if (n < 16) {
    out.push_back(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {0xdc, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0xdd, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
}

// Two header bytes and 32 id bytes make the 34 bytes per id that body_len counts as kMinIdElement.
void put_ids(cvn::Bytes& out, std::span<const TransientId> ids) {
  put_array_header(out, ids.size());
  for (const auto& id : ids) {
    out.push_back(0xc4);
    out.push_back(0x20);
    out.insert(out.end(), id.begin(), id.end());
  }
}

// Big-endian: 01 2c gives 1 * 256 + 44 = 300. The caller has checked that `n` bytes are there, and
// `n` is at most 4, so the value fits.
std::uint32_t read_be(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A fix, 16- or 32-bit array header at the front of `cur`; advances past it.
std::optional<std::uint32_t> take_array_header(cvn::ByteSpan& cur) {
  if (cur.empty()) return std::nullopt;
  const std::uint8_t m = cur[0];
  std::size_t len = 0;
  std::uint32_t count = 0;
  if ((m & 0xF0) == 0x90) {
    len = 1;
    count = m & 0x0F;
  } else if (m == 0xdc || m == 0xdd) {
    len = m == 0xdc ? 3 : 5;
    // A header cut short is refused before its count is read, and `cur` is left as it was.
    if (cur.size() < len) return std::nullopt;
    count = read_be(cur.data() + 1, len - 1);
  } else {
    return std::nullopt;
  }
  cur = cur.subspan(len);
  return count;
}

// The length and header size of a str or bin at the front of `cur` (any of their headers), if it
// is one and its header is whole.
struct StrOrBin {
  // The marker byte plus its length bytes, so the payload starts this far into the view.
  std::size_t header = 0;
  std::uint32_t length = 0;
};
// Reports only what the header claims. Callers must still compare `length` with cur.size() -
// header, which cannot wrap because the header is known to be whole.
std::optional<StrOrBin> peek_str_or_bin(cvn::ByteSpan cur, bool bin_only) {
  if (cur.empty()) return std::nullopt;
  const std::uint8_t m = cur[0];
  std::size_t width = 0;
  if (!bin_only && (m & 0xE0) == 0xA0) return StrOrBin{1, static_cast<std::uint32_t>(m & 0x1F)};
  switch (m) {
    case 0xc4: width = 1; break;
    case 0xc5: width = 2; break;
    case 0xc6: width = 4; break;
    // With `bin_only` the str markers keep width 0 and are refused below just like an unknown
    // marker.
    case 0xd9: width = bin_only ? 0 : 1; break;
    case 0xda: width = bin_only ? 0 : 2; break;
    case 0xdb: width = bin_only ? 0 : 4; break;
    default: break;
  }
  if (width == 0 || cur.size() < 1 + width) return std::nullopt;
  return StrOrBin{1 + width, read_be(cur.data() + 1, width)};
}

}  // namespace

std::string_view to_string(ResponseError e) {
  switch (e) {
    case ResponseError::Empty: return "empty response";
    case ResponseError::TooLarge: return "response too large";
    case ResponseError::NotArray: return "response is not an array";
    case ResponseError::CountTooLarge: return "response array count too large";
    case ResponseError::BadElement: return "malformed response element";
    case ResponseError::UnrequestedId: return "response message was not requested";
    case ResponseError::RepeatedId: return "response message repeated";
    case ResponseError::TrailingBytes: return "trailing bytes after response";
    case ResponseError::NotEmptyArray: return "report response is not an empty array";
    case ResponseError::OutOfMemory: return "response ids could not be reserved";
  }
  // Reached only by a value that matches none of the enumerators.
  return "invalid response";
}

cvn::Bytes list_body() { return {0x92, 0xc0, 0xc0}; }

// The body is [nil, ids]. The marker and the nil are the 2 that body_len adds for both report
// kinds.
cvn::Bytes report_body(std::span<const TransientId> ids) {
  cvn::Bytes out;
  out.reserve(body_len(GetRequestKind::ReportHeld, ids.size(), false));
  out.push_back(0x92);
  out.push_back(0xc0);
  put_ids(out, ids);
  return out;
}

cvn::Bytes want_body(std::span<const TransientId> ids, std::optional<double> transfer_limit) {
  cvn::Bytes out;
  out.reserve(body_len(GetRequestKind::Want, ids.size(), transfer_limit.has_value()));
  // The outer count has to equal the elements written below: ids, an empty array and, if given,
  // the limit.
  out.push_back(transfer_limit ? 0x93 : 0x92);
  put_ids(out, ids);
  out.push_back(0x90);
  if (transfer_limit) {
    out.push_back(0xcb);
    const auto bits = std::bit_cast<std::uint64_t>(*transfer_limit);
    // Sends the bits of the double from the top byte down, so 1.0 goes out as 3f f0 and six zero
    // bytes. With the marker that is the 9 in body_len.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return out;
}

// Has to change together with the builders. A want for 20 ids with a limit is 1 + (3 + 20 * 34) +
// 1 + 9 = 694 bytes.
std::size_t body_len(GetRequestKind kind, std::size_t n, bool with_limit) {
  const std::size_t ids = array_header_len(n) + n * kMinIdElement;
  switch (kind) {
    case GetRequestKind::List: return 3;
    case GetRequestKind::ReportHeld:
    case GetRequestKind::ReportAdmitted: return 2 + ids;
    case GetRequestKind::Want: return 1 + ids + 1 + (with_limit ? 9 : 0);
  }
  return 0;
}

Chunk bounded_chunk(GetRequestKind kind, std::span<const TransientId> ids, std::optional<double> transfer_limit) {
  // The overhead counts a one-byte nil where the body goes, so that byte is given back: 1,048,576
  // - 29 leaves 1,048,547 bytes for the body.
  const std::size_t budget = kMaxPackedRequest + 1 - kRequestOverhead;
  const auto fits = [&](std::size_t n) { return body_len(kind, n, transfer_limit.has_value()) <= budget; };
  std::size_t lo = 0;
  std::size_t hi = std::min(kMaxChunkIds, ids.size());
  // Relies on body_len growing with n: counts above `hi` are ruled out, and `lo` is 0 or a count
  // that fitted.
  while (lo < hi) {
    // Rounding up keeps the loop moving. With lo 3 and hi 4 it tests 4, while rounding down would
    // test 3 again without end. It also keeps `mid` at 1 or more, so mid - 1 cannot wrap.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  const auto head = ids.first(lo);
  return Chunk{lo, kind == GetRequestKind::Want ? want_body(head, transfer_limit) : report_body(head)};
}

std::expected<AvailableIds, ResponseError> parse_available_message_ids(cvn::ByteSpan value) {
  if (value.empty()) return std::unexpected(ResponseError::Empty);
  if (value.size() >= kMaxListResponse) return std::unexpected(ResponseError::TooLarge);
  cvn::ByteSpan cur = value;
  const auto count = take_array_header(cur);
  if (!count) return std::unexpected(ResponseError::NotArray);
  // An element takes at least one byte, so a larger count cannot be true and is refused before the
  // loop.
  if (*count > cur.size()) return std::unexpected(ResponseError::CountTooLarge);
  AvailableIds out;
  // The count is bounded only by the bytes after it; an id needs 34 of them, so a list of
  // one-byte elements never reserves more than the bytes could hold.
  out.reserved = std::min<std::size_t>(*count, cur.size() / kMinIdElement);
  try {
    out.ids.reserve(out.reserved);
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (const auto sb = peek_str_or_bin(cur, false)) {
        // Must come before the copy and the step below, which both trust the claimed length.
        if (cur.size() - sb->header < sb->length) return std::unexpected(ResponseError::BadElement);
        // A str or bin of another length is not an error; it is stepped over without yielding an
        // id.
        if (sb->length == 32) {
          TransientId& id = out.ids.emplace_back();
          std::memcpy(id.data(), cur.data() + sb->header, 32);
        }
        cur = cur.subspan(sb->header + sb->length);
        continue;
      }
      // Takes the other value types, and also a str or bin whose header is cut short, since the
      // peek gives nothing for it.
      if (!message::skip_msgpack_value(cur, kListElementDepth)) return std::unexpected(ResponseError::BadElement);
    }
  } catch (const std::bad_alloc&) {
    // A failed allocation becomes an error value, so the caller has one way of failing to handle.
    return std::unexpected(ResponseError::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(ResponseError::OutOfMemory);
  }
  if (!cur.empty()) return std::unexpected(ResponseError::TrailingBytes);
  return out;
}

std::expected<void, ResponseError> check_report_response(cvn::ByteSpan value) {
  static constexpr std::uint8_t kFix[] = {0x90};
  static constexpr std::uint8_t k16[] = {0xdc, 0, 0};
  static constexpr std::uint8_t k32[] = {0xdd, 0, 0, 0, 0};
  for (cvn::ByteSpan form : {cvn::ByteSpan(kFix), cvn::ByteSpan(k16), cvn::ByteSpan(k32)}) {
    // Comparing the whole value also refuses empty input and trailing bytes: 90 passes, 90 00 does
    // not.
    if (std::ranges::equal(value, form)) return {};
  }
  return std::unexpected(ResponseError::NotEmptyArray);
}

// Fewer messages than requested is no error, and an empty array gives an empty result, so the
// caller has to compare the ids itself. Empty input is reported as NotArray.
std::expected<std::vector<WantedMessage>, ResponseError> check_want_response(cvn::ByteSpan value,
                                                                           std::span<const TransientId> requested) {
  cvn::ByteSpan cur = value;
  const auto count = take_array_header(cur);
  if (!count) return std::unexpected(ResponseError::NotArray);
  // Checked before the reserve below, so the node's count cannot ask for more room than the
  // request justifies.
  if (*count > kMaxChunkIds || *count > requested.size()) return std::unexpected(ResponseError::CountTooLarge);
  // A sorted copy allows a binary search per message and leaves the caller's order alone.
  std::vector<TransientId> sorted(requested.begin(), requested.end());
  std::ranges::sort(sorted);
  std::vector<bool> seen(sorted.size(), false);
  std::vector<WantedMessage> out;
  out.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto b = peek_str_or_bin(cur, true);
    if (!b || cur.size() - b->header < b->length) return std::unexpected(ResponseError::BadElement);
    WantedMessage m;
    // Counted from the start of `value`, not of `cur`. After a one-byte array header, a c4 bin's
    // bytes start at 1 + 2 = 3.
    m.offset = static_cast<std::size_t>(cur.data() - value.data()) + b->header;
    m.length = b->length;
    // The id is computed from the received bytes, so altered content cannot match a requested id.
    m.id = cvn::crypto::sha256(cur.subspan(b->header, b->length));
    const auto it = std::ranges::lower_bound(sorted, m.id);
    if (it == sorted.end() || *it != m.id) return std::unexpected(ResponseError::UnrequestedId);
    // lower_bound finds the first of equal entries, so an id listed twice in `requested` still has
    // one slot and may be answered once.
    const auto slot = static_cast<std::size_t>(it - sorted.begin());
    if (seen[slot]) return std::unexpected(ResponseError::RepeatedId);
    seen[slot] = true;
    out.push_back(m);
    cur = cur.subspan(b->header + b->length);
  }
  if (!cur.empty()) return std::unexpected(ResponseError::TrailingBytes);
  return out;
}

std::optional<LinkResponse> parse_link_response(cvn::ByteSpan response) {
  cvn::ByteSpan cur = response;
  const auto count = take_array_header(cur);
  if (!count || *count != 2) return std::nullopt;
  const auto id = peek_str_or_bin(cur, true);
  if (!id || id->length != 16 || cur.size() - id->header < 16) return std::nullopt;
  LinkResponse out;
  std::copy_n(cur.data() + id->header, 16, out.request_id.begin());
  // Bytes consumed so far plus the id: for 92 c4 10 and the id this is 1 + 2 + 16 = 19. It may
  // equal the response size, so the caller must allow for an empty value.
  out.value_offset = response.size() - cur.size() + id->header + 16;
  return out;
}

std::optional<HashmapUpdateFrame> parse_hashmap_update_frame(cvn::ByteSpan frame) {
  namespace mp = cvn::platform::msgpack;
  using Type = mp::Value::Type;
  if (frame.size() < 32) return std::nullopt;
  HashmapUpdateFrame out;
  std::copy_n(frame.data(), 32, out.resource_hash.begin());
  const cvn::ByteSpan body = frame.subspan(32);
  mp::PullReader reader(body, mp::Limits{body.size(), kHashmapUpdateDepth});
  auto top = reader.next(0);
  if (!top || top->type != Type::Array || top->count < 2) return std::nullopt;
  auto segment = reader.next(1);
  if (!segment || segment->type != Type::Int) return std::nullopt;
  const auto n = segment->scalar.as_u64();
  if (!n) return std::nullopt;
  out.segment = *n;
  auto hashes = reader.next(1);
  if (!hashes || (hashes->type != Type::Bin && hashes->type != Type::Str)) return std::nullopt;
  // Not copied, so the caller must keep the frame alive while this is used.
  out.map_hashes = hashes->bytes;
  // Extra elements carry no meaning here but must still be readable, so a frame cut off inside one
  // is refused.
  if (top->count > 2 && !reader.skip(1, top->count - 2)) return std::nullopt;
  return out;
}

}  // namespace epistra::propagation::propagation_client::get_responses
