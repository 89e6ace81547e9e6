// The cursor reader. Every length read from the input is compared with what remains before it is
// used, so a forged length costs nothing; nesting is bounded, so recursion is too.
#include "epistra/message/reader.hpp"

#include <algorithm>
#include <cstring>

namespace epistra::message {
namespace {

// Reads MessagePack values from the front of a cursor, a view that shrinks as bytes are taken.
// Typed readers take a marker, then a big-endian length or value, and return views into the input,
// which must outlive them. Skips recurse through `skip_bounded` and `skip_many_bounded`, which
// carry the depth and its limit. The stamp and text readers peek at the marker first, then hand
// over to a typed reader or a skip. A failed read may already have consumed bytes, so its cursor
// is not fit for a retry.
constexpr const char* kTruncatedText = "truncated MessagePack attachment field";

std::unexpected<MessageError> reader_failure(const char* text) {
  return std::unexpected(MessageError::unpack_failed(text));
}

// Big-endian unsigned integer of `width` bytes.
std::expected<std::uint64_t, MessageError> read_be(Cursor& cursor, std::size_t width) {
  auto bytes = take_msgpack(cursor, width);
  if (!bytes) return std::unexpected(bytes.error());
  std::uint64_t v = 0;
  // The bytes 0x01 0x02 give 1 x 256 + 2 = 258; callers pass widths of at most 8, which fit the
  // result.
  for (std::uint8_t b : *bytes) v = (v << 8) | b;
  return v;
}

// The marker is consumed even if the caller then rejects it.
std::expected<std::uint8_t, MessageError> take_marker(Cursor& cursor) {
  if (cursor.empty()) return reader_failure(kTruncatedText);
  const std::uint8_t m = cursor.front();
  cursor = cursor.subspan(1);
  return m;
}

// A skip with its own nesting bound: the public skip uses 64; the id rule's re-reading of the first
// four elements looks at field values one level deeper than the parser does and allows one more.
std::expected<void, MessageError> skip_bounded(Cursor& cursor, std::size_t depth, std::size_t limit);

std::expected<void, MessageError> skip_many_bounded(Cursor& cursor, std::size_t depth, std::uint64_t count,
                                                    std::size_t limit) {
  // A huge claimed count does not run on: each value needs at least one byte, so the loop fails as
  // soon as the input ends.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (auto r = skip_bounded(cursor, depth + 1, limit); !r) return r;
  }
  return {};
}

std::expected<void, MessageError> skip_bytes(Cursor& cursor, std::uint64_t n) {
  // Compared in 64 bits before the narrowing cast, so an oversized length cannot wrap to a small
  // one.
  if (n > cursor.size()) return reader_failure(kTruncatedText);
  cursor = cursor.subspan(static_cast<std::size_t>(n));
  return {};
}

// `extra` covers bytes the length prefix leaves out; prefixes here are at most 4 bytes wide, so
// the 64-bit sum cannot overflow.
std::expected<void, MessageError> skip_sized(Cursor& cursor, std::size_t width, std::uint64_t extra) {
  auto n = read_be(cursor, width);
  if (!n) return std::unexpected(n.error());
  return skip_bytes(cursor, *n + extra);
}

std::expected<void, MessageError> skip_bounded(Cursor& cursor, std::size_t depth, std::size_t limit) {
  // Checked before the marker is read, so scalars count as a level too: with limit 64, 64 nested
  // arrays pass when the innermost is empty, but an element inside it is refused.
  if (depth >= limit) return reader_failure("MessagePack nesting exceeds limit");
  auto marker = take_marker(cursor);
  if (!marker) return std::unexpected(marker.error());
  const std::uint8_t m = *marker;
  // Small integers, nil and the booleans are complete in their marker.
  if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) return {};
  if (m >= 0xa0 && m <= 0xbf) return skip_bytes(cursor, m & 0x1fu);
  if (m >= 0x90 && m <= 0x9f) return skip_many_bounded(cursor, depth, m & 0x0fu, limit);
  // A map holds a key and a value per entry, so 0x82 skips four values.
  if (m >= 0x80 && m <= 0x8f) return skip_many_bounded(cursor, depth, 2u * (m & 0x0fu), limit);
  switch (m) {
    case 0xc1:
      return reader_failure("reserved MessagePack marker");
    case 0xcc: case 0xd0: return skip_bytes(cursor, 1);
    // Counts for the fixed extension markers include their type byte: 0xd4 is 1 + 1 = 2 bytes,
    // 0xd8 is 1 + 16 = 17.
    case 0xcd: case 0xd1: case 0xd4: return skip_bytes(cursor, 2);
    case 0xd5: return skip_bytes(cursor, 3);
    case 0xca: case 0xce: case 0xd2: return skip_bytes(cursor, 4);
    case 0xd6: return skip_bytes(cursor, 5);
    case 0xcb: case 0xcf: case 0xd3: return skip_bytes(cursor, 8);
    case 0xd7: return skip_bytes(cursor, 9);
    case 0xd8: return skip_bytes(cursor, 17);
    case 0xc4: case 0xd9: return skip_sized(cursor, 1, 0);
    case 0xc5: case 0xda: return skip_sized(cursor, 2, 0);
    case 0xc6: case 0xdb: return skip_sized(cursor, 4, 0);
    // An extension's length leaves out the type byte that follows it, hence the extra 1.
    case 0xc7: return skip_sized(cursor, 1, 1);
    case 0xc8: return skip_sized(cursor, 2, 1);
    case 0xc9: return skip_sized(cursor, 4, 1);
    case 0xdc: case 0xdd: {
      auto n = read_be(cursor, m == 0xdc ? 2 : 4);
      if (!n) return std::unexpected(n.error());
      return skip_many_bounded(cursor, depth, *n, limit);
    }
    case 0xde: case 0xdf: {
      auto n = read_be(cursor, m == 0xde ? 2 : 4);
      if (!n) return std::unexpected(n.error());
      // Key and value per entry; a doubled map 32 count past 32 bits reads as the largest one.
      const std::uint64_t items = std::min<std::uint64_t>(2 * *n, 0xffffffffu);
      return skip_many_bounded(cursor, depth, items, limit);
    }
    default:
      // Not reached: the tests and cases above cover each marker value.
      return {};
  }
}

}  // namespace

// Only the first 16 bytes of the buffer are filled; `bytes` uses the kind to leave out the rest.
RecipientStamp RecipientStamp::ticket(std::span<const std::uint8_t, 16> bytes) {
  RecipientStamp s;
  s.kind_ = Kind::Ticket;
  std::copy(bytes.begin(), bytes.end(), s.bytes_.begin());
  return s;
}

RecipientStamp RecipientStamp::proof_of_work(std::span<const std::uint8_t, 32> bytes) {
  RecipientStamp s;
  s.kind_ = Kind::ProofOfWork;
  std::copy(bytes.begin(), bytes.end(), s.bytes_.begin());
  return s;
}

// The view points into this object, so it must not outlive the stamp.
ByteSpan RecipientStamp::bytes() const {
  switch (kind_) {
    case Kind::Ticket: return ByteSpan(bytes_.data(), 16);
    case Kind::ProofOfWork: return ByteSpan(bytes_.data(), 32);
    case Kind::None: break;
  }
  return {};
}

bool is_msgpack_map_marker(std::uint8_t marker) {
  return (marker >= 0x80 && marker <= 0x8f) || marker == 0xde || marker == 0xdf;
}

// On failure the cursor is left where it was; on success the result is a view, not a copy.
std::expected<ByteSpan, MessageError> take_msgpack(Cursor& cursor, std::size_t n) {
  if (n > cursor.size()) return reader_failure(kTruncatedText);
  ByteSpan out = cursor.first(n);
  cursor = cursor.subspan(n);
  return out;
}

// Leaves the cursor at the first element. The count is what the input claims and is not compared
// with the bytes that remain.
std::expected<std::uint32_t, MessageError> read_msgpack_array_len(Cursor& cursor) {
  auto marker = take_marker(cursor);
  if (!marker) return std::unexpected(marker.error());
  if (*marker >= 0x90 && *marker <= 0x9f) return *marker & 0x0fu;
  if (*marker == 0xdc || *marker == 0xdd) {
    auto n = read_be(cursor, *marker == 0xdc ? 2 : 4);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
  }
  return reader_failure("expected MessagePack array");
}

// The count is of entries, not values: 0x82 returns 2, with four values to follow.
std::expected<std::uint32_t, MessageError> read_msgpack_map_len(Cursor& cursor) {
  auto marker = take_marker(cursor);
  if (!marker) return std::unexpected(marker.error());
  if (*marker >= 0x80 && *marker <= 0x8f) return *marker & 0x0fu;
  if (*marker == 0xde || *marker == 0xdf) {
    auto n = read_be(cursor, *marker == 0xde ? 2 : 4);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
  }
  return reader_failure("expected MessagePack map");
}

// Takes either float width but no integers. NaN and infinities come back as they are, so a caller
// needing a finite time must check.
std::expected<double, MessageError> read_msgpack_float(Cursor& cursor) {
  auto marker = take_marker(cursor);
  if (!marker) return std::unexpected(marker.error());
  if (*marker == 0xca) {
    auto bits = read_be(cursor, 4);
    if (!bits) return std::unexpected(bits.error());
    const auto b32 = static_cast<std::uint32_t>(*bits);
    float f;
    // `read_be` has already put the bits in host order, so copying them gives the float without
    // breaking aliasing rules.
    std::memcpy(&f, &b32, sizeof f);
    return static_cast<double>(f);
  }
  if (*marker == 0xcb) {
    auto bits = read_be(cursor, 8);
    if (!bits) return std::unexpected(bits.error());
    double d;
    std::memcpy(&d, &*bits, sizeof d);
    return d;
  }
  return reader_failure("timestamp is not float");
}

std::expected<FieldId, MessageError> read_msgpack_integer(Cursor& cursor) {
  auto marker = take_marker(cursor);
  if (!marker) return std::unexpected(marker.error());
  const std::uint8_t m = *marker;
  if (m <= 0x7f) return static_cast<FieldId>(m);
  // The marker is itself the value as a signed byte: 0xff is -1 and 0xe0 is -32.
  if (m >= 0xe0) return static_cast<FieldId>(static_cast<std::int8_t>(m));
  std::size_t width = 0;
  bool is_signed = false;
  switch (m) {
    case 0xcc: width = 1; break;
    case 0xcd: width = 2; break;
    case 0xce: width = 4; break;
    case 0xcf: width = 8; break;
    case 0xd0: width = 1; is_signed = true; break;
    case 0xd1: width = 2; is_signed = true; break;
    case 0xd2: width = 4; is_signed = true; break;
    case 0xd3: width = 8; is_signed = true; break;
    default: return reader_failure("expected MessagePack integer");
  }
  auto raw = read_be(cursor, width);
  if (!raw) return std::unexpected(raw.error());
  if (!is_signed) return static_cast<FieldId>(*raw);
  // Sign-extend from `width` bytes.
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  // Moves the sign bit to the top, then shifts back arithmetically: 0xfe at width 1 shifts by 56
  // and gives -2. At width 8 the shift is 0.
  const auto v = static_cast<std::int64_t>(*raw << shift) >> shift;
  return static_cast<FieldId>(v);
}

// Strings are refused here; `read_msgpack_string_or_binary` takes both.
std::expected<ByteSpan, MessageError> read_msgpack_binary(Cursor& cursor) {
  auto marker = take_marker(cursor);
  if (!marker) return std::unexpected(marker.error());
  std::size_t width = 0;
  switch (*marker) {
    case 0xc4: width = 1; break;
    case 0xc5: width = 2; break;
    case 0xc6: width = 4; break;
    default: return reader_failure("expected MessagePack binary value");
  }
  auto n = read_be(cursor, width);
  if (!n) return std::unexpected(n.error());
  return take_msgpack(cursor, static_cast<std::size_t>(*n));
}

std::expected<ByteSpan, MessageError> read_msgpack_string_or_binary(Cursor& cursor) {
  auto marker = take_marker(cursor);
  if (!marker) return std::unexpected(marker.error());
  const std::uint8_t m = *marker;
  if (m >= 0xa0 && m <= 0xbf) return take_msgpack(cursor, m & 0x1fu);
  std::size_t width = 0;
  switch (m) {
    // Binary and string markers of the same length width differ only in the marker, so they share
    // a case.
    case 0xc4: case 0xd9: width = 1; break;
    case 0xc5: case 0xda: width = 2; break;
    case 0xc6: case 0xdb: width = 4; break;
    default: return reader_failure("expected MessagePack string or binary value");
  }
  auto n = read_be(cursor, width);
  if (!n) return std::unexpected(n.error());
  return take_msgpack(cursor, static_cast<std::size_t>(*n));
}

// A caller already inside containers passes its own depth, so those levels count against the limit
// as well.
std::expected<void, MessageError> skip_msgpack_value(Cursor& cursor, std::size_t depth) {
  return skip_bounded(cursor, depth, kMaxMsgpackDepth);
}

// `depth` is that of the container: its values are checked one level deeper. For a map, `count`
// must be twice the entry count.
std::expected<void, MessageError> skip_msgpack_values(Cursor& cursor, std::size_t depth, std::uint64_t count) {
  return skip_many_bounded(cursor, depth, count, kMaxMsgpackDepth);
}

// A value that is neither string nor binary is skipped whole and gives an empty range, the same as
// empty text; only malformed input is an error.
std::expected<ByteSpan, MessageError> read_text_range(Cursor& cursor) {
  if (cursor.empty()) return reader_failure(kTruncatedText);
  const std::uint8_t m = cursor.front();
  const bool text = (m >= 0xa0 && m <= 0xbf) || m == 0xd9 || m == 0xda || m == 0xdb || m == 0xc4 || m == 0xc5 ||
                    m == 0xc6;
  if (text) return read_msgpack_string_or_binary(cursor);
  if (auto r = skip_msgpack_value(cursor, 0); !r) return std::unexpected(r.error());
  return cursor.first(0);
}

// The length alone decides the kind: 16 bytes make a ticket, 32 a proof of work. Well-formed
// values of other shapes give none, with the cursor past them so that reading can go on.
std::expected<RecipientStamp, MessageError> read_recipient_stamp(Cursor& cursor) {
  if (cursor.empty()) return reader_failure("missing MessagePack stamp");
  const std::uint8_t m = cursor.front();
  if (m == 0xc4 || m == 0xc5 || m == 0xc6) {
    auto bin = read_msgpack_binary(cursor);
    if (!bin) return std::unexpected(bin.error());
    if (bin->size() == 16) return RecipientStamp::ticket(bin->first<16>());
    if (bin->size() == 32) return RecipientStamp::proof_of_work(bin->first<32>());
    return RecipientStamp::none();
  }
  if ((m >= 0x90 && m <= 0x9f) || m == 0xdc || m == 0xdd) {
    auto n = read_msgpack_array_len(cursor);
    if (!n) return std::unexpected(n.error());
    if (*n != 16 && *n != 32) {
      // The elements must still be consumed, or the next read would start inside this array.
      if (auto r = skip_msgpack_values(cursor, 0, *n); !r) return std::unexpected(r.error());
      return RecipientStamp::none();
    }
    std::array<std::uint8_t, 32> bytes{};
    bool all_bytes = true;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto v = read_msgpack_integer(cursor);
      // In an array of 16 or 32, an element that is not an integer fails the read, while an
      // integer outside 0 to 255 only turns the stamp into none.
      if (!v) return std::unexpected(v.error());
      if (*v < 0 || *v > 255)
        all_bytes = false;
      else
        bytes[i] = static_cast<std::uint8_t>(*v);
    }
    if (!all_bytes) return RecipientStamp::none();
    if (*n == 16) return RecipientStamp::ticket(std::span<const std::uint8_t, 16>(bytes.data(), 16));
    return RecipientStamp::proof_of_work(bytes);
  }
  if (auto r = skip_msgpack_value(cursor, 0); !r) return std::unexpected(r.error());
  return RecipientStamp::none();
}

// Gives the encoded bytes of the first four elements, without the array header: 0x95 01 02 03 04
// c0 yields 01 02 03 04. Fewer than five elements give nothing. What follows the fourth is not
// looked at, so a result does not prove the payload well formed.
std::optional<ByteSpan> first_four_msgpack_array_body(ByteSpan payload) {
  Cursor cursor = payload;
  auto n = read_msgpack_array_len(cursor);
  if (!n || *n < 5) return std::nullopt;
  const std::uint8_t* start = cursor.data();
  for (int i = 0; i < 4; ++i) {
    if (!skip_bounded(cursor, 0, kMaxMsgpackDepth + 1)) return std::nullopt;
  }
  // Both pointers lie in `payload`, so the result is a view that lasts only as long as its buffer.
  return ByteSpan(start, static_cast<std::size_t>(cursor.data() - start));
}

}  // namespace epistra::message
